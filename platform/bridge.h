#pragma once
// The command bridge between the pages of a window and the application, whatever the web
// engine: the message format, its limits, the permission check, the page's event listeners,
// and the routing of calls to the application's commands. The transport (platform/gtk) only
// carries messages and answers and runs scripts in the page.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.h"

namespace quenda {

// Answers one call of the page. Thread-safe; only the first answer that is delivered counts.
class Responder {
public:
    virtual ~Responder() = default;
    // Resolves the call with a JSON text.
    void resolve_json(std::string json) { answer(true, std::move(json)); }
    // Rejects the call with an error text (the page receives it unchanged).
    void reject(std::string error) { answer(false, std::move(error)); }
    bool answered() const { return answered_.load(); }

protected:
    // Hands the answer over; throws only when nothing was handed over.
    virtual void deliver(bool ok, std::string text) = 0;

private:
    void answer(bool ok, std::string text) {
        if (answered_.exchange(true)) return;
        try {
            deliver(ok, std::move(text));
        } catch (...) {
            answered_.store(false);  // not delivered (out of memory): the error it causes still answers
            throw;
        }
    }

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

// What one call may cost is bounded before anything reads it: its arguments are read into a
// tree of JSON values on the main thread, and such a tree can take 40 times the bytes of its
// text (60 MB of empty objects took 2.2 GB and seconds). The front end's calls carry a few KiB.
// The id and the command name; a name is a few dozen bytes.
inline constexpr std::size_t kMaxBridgeHeadBytes = 4096;
// The arguments' text: 250 times what a call carries, read in a few milliseconds.
inline constexpr std::size_t kMaxArgumentBytes = 1u << 20;
// Values in the arguments (the whole, every array element and every object member): with the
// bytes, keeps the tree of one call to a few MiB.
inline constexpr std::size_t kMaxArgumentValues = 1u << 16;
// Deeper arguments are refused as well: writing JSON out again recurses once per level, and no
// front end nests anywhere near this far.
inline constexpr std::size_t kMaxArgumentDepth = 128;

// A message longer than this in UTF-16 units is refused whatever it holds: its UTF-8 has at least
// as many bytes, so either its head is not within kMaxBridgeHeadBytes or more than
// kMaxArgumentBytes follow the head. Its first kBridgeCutUnits units give the answer, and the
// rest is never read: the transport hands over only those.
inline constexpr std::size_t kBridgeCutUnits = kMaxBridgeHeadBytes + 1;
inline constexpr std::size_t kMaxBridgeMessageUnits = kBridgeCutUnits + kMaxArgumentBytes;

// What the transport hands over of a message, as UTF-8 with an unpaired surrogate as U+FFFD: all
// of it, or (cut) its first kBridgeCutUnits units, when it was longer than kMaxBridgeMessageUnits.
enum class MessageExtent { whole, cut };

// Reads one message of the page: a call, or the error to answer it with (memory that runs out
// while its arguments are read included). Other failures of memory are thrown. A cut message is
// always refused, with the answer the whole message gets; its arguments are never read.
std::expected<BridgeCall, BridgeCallError> parse_bridge_call(std::string_view message,
                                                             MessageExtent extent = MessageExtent::whole);
// The id a message's first line gives, 0 when it gives none.
long long bridge_call_id(std::string_view message);

// Whether reading a JSON text would stay within bounds, found in one pass over its bytes that
// allocates nothing and stops at the first bound passed. Strings are skipped; the text need
// not be valid JSON. Values are counted as the tree would hold them (see kMaxArgumentValues).
enum class JsonExtent { within, too_deep, too_many_values };
JsonExtent json_extent(std::string_view text, std::size_t max_depth, std::size_t max_values);

// The arguments of a call as a JSON object; an empty object for anything else (raw bytes,
// unreadable JSON, another JSON value), so lenient readers see every key as absent.
const nlohmann::json& invoke_args_object(const InvokeArgs& args);
// The string member `key` of object, if it has one.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

// What the bridge's own event commands ("plugin:event|…") read from their arguments.
struct EventCommandArgs {
    std::optional<std::string> event;   // every event command
    std::optional<long long> handler;   // listen
    std::optional<long long> event_id;  // unlisten
    std::string payload_json = "null";  // emit, emit_to: the payload as JSON text
};
// Fails with the call's answer when a required argument is missing or of the wrong type.
std::expected<EventCommandArgs, std::string> read_event_command_args(const std::string& command,
                                                                     const InvokeArgs& args);

struct Invoke {
    std::string command;
    InvokeArgs args;
    std::shared_ptr<Responder> responder;
    std::string window_label;
};

// The texts a page receives for a name no command has, and for a command that failed.
std::string command_not_found_text(std::string_view command);
std::string command_failed_text(std::string_view command, std::string_view why);

// Compact JSON text of a string (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// The answer to call `id` as the page's script reads it: {"id":…,"ok":<the JSON text>} or
// {"id":…,"err":<the error as a JSON string>}.
std::string bridge_answer_text(long long id, bool ok, std::string_view text);
// The script that hands an event to the page's listeners.
std::string bridge_event_script(std::string_view event, std::string_view payload_json);

// Where a call comes from.
struct CallOrigin {
    std::string_view window_label;
    bool own_origin = false;    // a page of the application's own origin
    std::string_view page_url;  // the address of the page shown
};
// Lets a call through, or gives the text it is refused with.
using PermissionCheck = std::function<std::expected<void, std::string>(std::string_view command, const CallOrigin&)>;
// Hands a call to the application's commands; false (the call left unanswered) when none has
// the name.
using CommandDispatcher = std::function<bool(AppHandle&, Invoke)>;

// The bridge of one window. Used on the main thread only; answers may come from any thread
// (they are handed to the main thread).
class Bridge {
public:
    // Sends an answer text to the page.
    using Reply = std::function<void(std::string answer)>;
    // Evaluates a script in the window's page.
    using ScriptRunner = std::function<void(const std::string& script)>;

    Bridge(AppHandle& app, std::string window_label, PermissionCheck permission, CommandDispatcher dispatcher,
           ScriptRunner run_script);

    // One message of the page: the call is parsed, checked and handled, or answered with why not.
    // Whatever fails, memory included, answers the call; nothing is thrown.
    void receive(std::string_view message, MessageExtent extent, Reply reply) noexcept;
    // Hands an event to the page when it is the application's own and listens to it.
    void emit(std::string_view event, std::string_view payload_json);

    // The page shown: its address, and whether it is of the application's own origin.
    void page_changed(std::string url, bool own_origin);
    // A new document: it has no listeners yet.
    void document_committed();
    // The window is gone: no page any more.
    void page_closed();

    bool page_is_own_origin() const { return own_origin_; }
    bool is_listening(std::string_view event) const { return listened_events_.contains(event); }

private:
    void run_event_command(const std::string& command, const InvokeArgs& args, Responder& responder);

    AppHandle& app_;
    std::string window_label_;
    PermissionCheck permission_;
    CommandDispatcher dispatcher_;
    ScriptRunner run_script_;
    std::string page_url_;
    bool own_origin_ = false;
    std::set<std::string, std::less<>> listened_events_;
    std::map<long long, std::string> listeners_;  // handler id -> event
};

// A request to close a window (its close button, or the close command). The listener keeps
// the window open with prevent_close().
struct CloseRequest {
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

enum class RunEvent { Ready, ExitRequested, Exit };

}  // namespace quenda
