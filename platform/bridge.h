#pragma once
// What the command bridge hands to the application: invokes with their responder, and the
// window and run events of the event loop.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda {

// Answers one call of the page. Thread-safe; only the first answer counts.
class Responder {
public:
    virtual ~Responder() = default;
    // Resolves the call with a JSON text.
    void resolve_json(std::string json) {
        if (!answered_.exchange(true)) deliver(true, std::move(json));
    }
    // Rejects the call with an error text (the page receives it unchanged).
    void reject(std::string error) {
        if (!answered_.exchange(true)) deliver(false, std::move(error));
    }
    bool answered() const { return answered_.load(); }

protected:
    virtual void deliver(bool ok, std::string text) = 0;

private:
    std::atomic<bool> answered_{false};
};

struct RawBytesArgs {};
// The arguments text could not be read as JSON; the text says why.
struct UnreadableArgs {
    std::string reason;
};
using InvokeArgs = std::variant<nlohmann::json, RawBytesArgs, UnreadableArgs>;

// One call of the page as the bridge carries it:
// "<id>\n<command name as a JSON string>\n<arguments as JSON text, or the word raw>".
struct BridgeCall {
    long long id = 0;
    std::string command;
    InvokeArgs args;
};
// A message that cannot be a call; it is answered under its id with the text.
struct BridgeCallError {
    long long id = 0;
    std::string message;
};

inline constexpr std::size_t kMaxBridgeMessageBytes = 64u << 20;
// Deeper arguments are refused before anything walks them: writing JSON out again recurses
// once per level, and no front end nests anywhere near this far.
inline constexpr std::size_t kMaxArgumentDepth = 128;

std::expected<BridgeCall, BridgeCallError> parse_bridge_call(std::string_view message);

// True when arrays and objects in the JSON text nest deeper than limit (strings are skipped;
// the text need not be valid JSON).
bool json_nests_deeper_than(std::string_view text, std::size_t limit);

// What the window shell's own commands read from their arguments, by key and type.
struct WindowShellArgs {
    std::optional<std::string> event;   // the event commands
    std::optional<long long> handler;   // listen
    std::optional<long long> event_id;  // unlisten
    std::string payload_json = "null";  // emit, emit_to: the payload as JSON text
    std::optional<std::string> value;   // set_title
    std::string title, body;            // notify: the options' title and body
};
// Fails with the call's answer when a required argument is missing or of the wrong type.
std::expected<WindowShellArgs, std::string> read_window_shell_args(const std::string& command, const InvokeArgs& args);

struct Invoke {
    std::string command;
    InvokeArgs args;
    std::shared_ptr<Responder> responder;
    std::string window_label;
};

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    // Set by a listener to keep the window open after a close request.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

enum class RunEvent { Ready, ExitRequested, Exit, Other };

}  // namespace quenda
