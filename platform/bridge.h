#pragma once
// What the command bridge hands to the application: invokes with their responder, and the
// window and run events of the event loop.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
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
