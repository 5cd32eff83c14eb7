/*
 * Carries the page's calls from the web view transport to the application and answers them.
 * receive reads each message's id, command name and JSON arguments with parse_bridge_call and
 * checks them with the permission hook against the window label, the page address and whether that
 * page is the app's own. It then handles the four event commands itself and hands the rest to the
 * dispatcher. Every answer goes through BridgeResponder, which formats it with bridge_answer_text
 * and delivers it on the main thread. Listeners live per document: page_changed records the
 * address and origin, document_committed forgets every listener, and emit runs a script only for
 * an own-origin page that listens.
 */
#include "platform/bridge.h"

#include <charconv>
#include <limits>
#include <new>

namespace quenda {
namespace {

using json = nlohmann::json;

// A call of the page, answered through the transport's reply on the main thread.
class BridgeResponder final : public Responder {
public:
    BridgeResponder(AppHandle& app, long long id, Bridge::Reply reply) : app_(app), id_(id), reply_(std::move(reply)) {}

protected:
    // On the main thread the transport's reply runs at once; from any other thread a copy of it is
    // posted with the finished answer, so the reply itself always runs on the main loop.
    void deliver(bool ok, std::string text) override {
        std::string answer = bridge_answer_text(id_, ok, text);
        if (app_.loop().is_main_thread()) {
            reply_(std::move(answer));
            return;
        }
        app_.loop().post([reply = reply_, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    }

private:
    AppHandle& app_;
    long long id_;
    Bridge::Reply reply_;
};

// The commands the bridge answers from its own listener tables instead of passing them to the
// dispatcher.
bool is_event_command(std::string_view command) {
    return command == "plugin:event|listen" || command == "plugin:event|unlisten" || command == "plugin:event|emit" ||
           command == "plugin:event|emit_to";
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string command_failed_text(std::string_view command, std::string_view why) {
    return "command " + std::string(command) + " failed: " + std::string(why);
}

// Dumps the text as a JSON string literal without escaping non-ASCII; bytes that are not valid
// UTF-8 are replaced instead of throwing, so any input gives a result.
std::string json_string(std::string_view text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An ok text is spliced in as raw JSON, an error text is quoted: id 7, ok, "[1]" gives
// {"id":7,"ok":[1]}, while id 7, failed, "no" gives {"id":7,"err":"no"}.
std::string bridge_answer_text(long long id, bool ok, std::string_view text) {
    std::string answer = "{\"id\":" + std::to_string(id);
    if (ok) answer.append(",\"ok\":").append(text);
    else answer.append(",\"err\":").append(json_string(text));
    answer += '}';
    return answer;
}

// The payload reaches the page as a string holding the JSON text, not as a parsed value; a page
// that has not defined the handler runs nothing.
std::string bridge_event_script(std::string_view event, std::string_view payload_json) {
    return "window.__QUENDA_EVENT__ && window.__QUENDA_EVENT__(" + json_string(event) + ", " +
           json_string(payload_json) + ");";
}

Bridge::Bridge(AppHandle& app, std::string window_label, PermissionCheck permission, CommandDispatcher dispatcher,
               ScriptRunner run_script)
    : app_(app),
      window_label_(std::move(window_label)),
      permission_(std::move(permission)),
      dispatcher_(std::move(dispatcher)),
      run_script_(std::move(run_script)) {}

void Bridge::receive(std::string_view message, MessageExtent extent, Reply reply) noexcept {
    // Every failure of this call, an allocation's included, answers the call and nothing else;
    // none leaves here, where the transport's C frames would have to unwind it.
    const long long id = bridge_call_id(message);
    // Made first inside the try, so a failure after it answers through the responder and its
    // main-thread delivery, and one before it answers through the reply directly with the id read
    // from the message.
    std::shared_ptr<BridgeResponder> responder;
    std::string command;  // once known
    // Before the command name is known the error says the message could not be read; afterwards it
    // names the command.
    auto fail = [&](const char* why) noexcept {
        try {
            std::string text = command.empty() ? std::string("command message could not be read: ") + why
                                               : command_failed_text(command, why);
            if (responder) responder->reject(std::move(text));
            else reply(bridge_answer_text(id, false, text));
        } catch (...) {
            // No memory even for the error: the transport still holds the call.
        }
    };
    try {
        responder = std::make_shared<BridgeResponder>(app_, id, reply);
        auto call = parse_bridge_call(message, extent);
        if (!call) {
            responder->reject(std::move(call.error().message));
            return;
        }
        command = call->command;
        if (permission_) {
            auto allowed = permission_(command, CallOrigin{window_label_, own_origin_, page_url_});
            if (!allowed) {
                responder->reject(std::move(allowed.error()));
                return;
            }
        }
        if (is_event_command(command)) {
            run_event_command(command, call->args, *responder);
            return;
        }
        Invoke invoke{command, std::move(call->args), responder, window_label_};
        // An absent dispatcher, or one that returns false, makes every non-event command "not
        // found".
        if (!dispatcher_ || !dispatcher_(app_, std::move(invoke))) responder->reject(command_not_found_text(command));
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
}

void Bridge::run_event_command(const std::string& command, const InvokeArgs& args, Responder& responder) {
    auto read = read_event_command_args(command, args);
    if (!read) {
        responder.reject(read.error());
        return;
    }
    const EventCommandArgs& a = *read;
    if (command == "plugin:event|listen") {
        // A handler id that is listened with again now maps to the new event; the answer is the
        // handler id as a JSON number.
        listened_events_.insert(*a.event);
        listeners_[*a.handler] = *a.event;
        responder.resolve_json(std::to_string(*a.handler));
    } else if (command == "plugin:event|unlisten") {
        // Without eventId nothing changes, yet the call still resolves to null. The event name
        // leaves the listened set only when it is given and no remaining handler maps to it.
        if (a.event_id) {
            listeners_.erase(*a.event_id);
            bool still = false;
            for (const auto& [_, e] : listeners_) still = still || (a.event && e == *a.event);
            if (a.event && !still) listened_events_.erase(*a.event);
        }
        responder.resolve_json("null");
    } else {  // emit, emit_to: the page's own window is the only one
        emit(*a.event, a.payload_json);
        responder.resolve_json("null");
    }
}

void Bridge::emit(std::string_view event, std::string_view payload_json) {
    // No script runs for a page of another origin, for an event no handler listens to, or without
    // a script runner.
    if (!own_origin_ || !is_listening(event) || !run_script_) return;
    run_script_(bridge_event_script(event, payload_json));
}

void Bridge::page_changed(std::string url, bool own_origin) {
    page_url_ = std::move(url);
    own_origin_ = own_origin;
}

void Bridge::document_committed() {
    listened_events_.clear();
    listeners_.clear();
}

void Bridge::page_closed() { page_changed({}, false); }

// Bounds JSON text without parsing it. A value is counted at the start of the text, after each
// opening bracket, and at each comma; "[1,[2]]" counts 4 (outer array, 1, inner array, 2) at depth
// 2. Characters inside strings are skipped, a backslash skipping the one after it.
JsonExtent json_extent(std::string_view text, std::size_t max_depth, std::size_t max_values) {
    std::size_t depth = 0;
    std::size_t values = 0;
    bool in_string = false;
    // Every value is the whole, the first one in its array or object, or follows a comma.
    bool first_value = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (first_value) {
            first_value = false;
            // An empty array or object adds no value for its inside.
            if (c != ']' && c != '}' && ++values > max_values) return JsonExtent::too_many_values;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return JsonExtent::too_deep;
            first_value = true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' && ++values > max_values) {
            return JsonExtent::too_many_values;
        }
    }
    return JsonExtent::within;
}

long long bridge_call_id(std::string_view message) {
    const std::string_view head = message.substr(0, kMaxBridgeHeadBytes);
    long long id = 0;
    // Only digits (and a leading minus) at the very start are read; a message without them, or a
    // number that overflows long long, gives id 0.
    std::from_chars(head.data(), head.data() + head.size(), id);  // no number: 0
    return id;
}

std::expected<BridgeCall, BridgeCallError> parse_bridge_call(std::string_view message, MessageExtent extent) {
    using nlohmann::json;
    // A cut message begins with the whole one's first kMaxBridgeHeadBytes bytes (every unit is at
    // least a byte), and the byte after them is a newline in both or in neither (a pair split by
    // the cut is none): the head and the id are the whole message's.
    const bool cut = extent == MessageExtent::cut;
    BridgeCall call;
    call.id = bridge_call_id(message);
    // The head is looked for in its first bytes only: a longer one is not read.
    const std::string_view head = message.substr(0, kMaxBridgeHeadBytes + 1);
    const auto first = head.find('\n');
    const auto second = first == std::string_view::npos ? first : head.find('\n', first + 1);
    // Fewer than two newlines in the head: a cut or longer message is reported as too large, a
    // short one as malformed.
    if (second == std::string_view::npos) {
        if (cut || message.size() > kMaxBridgeHeadBytes)
            return std::unexpected(BridgeCallError{call.id, "command message too large"});
        return std::unexpected(BridgeCallError{call.id, "malformed command message"});
    }

    const std::string_view name = message.substr(first + 1, second - first - 1);
    std::string reason;
    // A maximum depth of 0 rejects any bracket, so only a scalar reaches json::parse and only a
    // JSON string is accepted as the name.
    if (json_extent(name, 0, std::numeric_limits<std::size_t>::max()) != JsonExtent::within) {
        reason = "command name is not a string";  // and is not parsed
    } else {
        try {
            json parsed = json::parse(name);
            if (parsed.is_string()) call.command = parsed.get<std::string>();
            else reason = "command name is not a string";
        } catch (const json::exception& e) {
            reason = e.what();
        }
    }
    if (!reason.empty()) return std::unexpected(BridgeCallError{call.id, "malformed command name: " + reason});

    auto refuse = [&](const std::string& why) {
        return std::unexpected(BridgeCallError{call.id, "invalid args for command `" + call.command + "`: " + why});
    };
    const std::string_view body = message.substr(second + 1);
    // The whole message had more than kMaxArgumentBytes after this head.
    if (cut || body.size() > kMaxArgumentBytes)
        return refuse("larger than " + std::to_string(kMaxArgumentBytes) + " bytes");
    // The literal body raw selects RawBytesArgs rather than JSON arguments.
    if (body == "raw") {
        call.args = RawBytesArgs{};
        return call;
    }
    switch (json_extent(body, kMaxArgumentDepth, kMaxArgumentValues)) {
        case JsonExtent::too_deep:
            return refuse("nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels");
        case JsonExtent::too_many_values:
            return refuse("more than " + std::to_string(kMaxArgumentValues) + " values");
        case JsonExtent::within:
            break;
    }
    try {
        call.args = json::parse(body);
    } catch (const json::exception& e) {
        // Text within the bounds that is not valid JSON is not refused here; the parser's message
        // travels as UnreadableArgs for the command to answer.
        call.args = UnreadableArgs{e.what()};
    } catch (const std::bad_alloc& e) {
        // Within the bounds: the machine's memory ran out, not the call's allowance.
        return std::unexpected(BridgeCallError{call.id, command_failed_text(call.command, e.what())});
    }
    return call;
}

// Arguments that are not a JSON object read as one empty static object, so every member lookup
// simply finds nothing.
const nlohmann::json& invoke_args_object(const InvokeArgs& args) {
    static const json empty = json::object();
    const json* value = std::get_if<json>(&args);
    return value && value->is_object() ? *value : empty;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<EventCommandArgs, std::string> read_event_command_args(const std::string& command,
                                                                     const InvokeArgs& args) {
    const json& a = invoke_args_object(args);
    // Only JSON integers count; 1.5 or "1" read as absent.
    auto integer = [&](const char* name) -> std::optional<long long> {
        auto it = a.find(name);
        if (it == a.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long long>();
    };

    EventCommandArgs out;
    out.event = string_member(a, "event");
    if (command == "plugin:event|listen") {
        out.handler = integer("handler");
        if (!out.event || !out.handler)
            return std::unexpected("invalid args for command " + command + ": expected event and handler");
    } else if (command == "plugin:event|unlisten") {
        out.event_id = integer("eventId");
    } else if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        if (!out.event) return std::unexpected("invalid args for command " + command + ": expected event");
        // The payload is dumped back to compact JSON text; without one, payload_json keeps its
        // default.
        if (auto payload = a.find("payload"); payload != a.end())
            out.payload_json = payload->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out;
}

}  // namespace quenda
