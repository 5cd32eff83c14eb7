#include "platform/bridge.h"

#include <charconv>

namespace quenda {

bool json_nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::expected<BridgeCall, BridgeCallError> parse_bridge_call(std::string_view message) {
    using nlohmann::json;
    const auto first = message.find('\n');
    const auto second = first == std::string_view::npos ? first : message.find('\n', first + 1);
    BridgeCall call;
    const std::string_view id_text = message.substr(0, first);
    std::from_chars(id_text.data(), id_text.data() + id_text.size(), call.id);  // no number: 0
    if (second == std::string_view::npos) return std::unexpected(BridgeCallError{call.id, "malformed command message"});
    if (message.size() > kMaxBridgeMessageBytes) {
        return std::unexpected(BridgeCallError{call.id, "command message too large"});
    }

    const std::string_view name = message.substr(first + 1, second - first - 1);
    std::string reason;
    if (json_nests_deeper_than(name, 0)) {
        reason = "command name is not a string";  // and is not parsed, however deep it goes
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

    const std::string_view body = message.substr(second + 1);
    if (body == "raw") {
        call.args = RawBytesArgs{};
    } else if (json_nests_deeper_than(body, kMaxArgumentDepth)) {
        return std::unexpected(BridgeCallError{
            call.id, "invalid args for command `" + call.command + "`: nested deeper than " +
                         std::to_string(kMaxArgumentDepth) + " levels"});
    } else {
        try {
            call.args = json::parse(body);
        } catch (const json::exception& e) {
            call.args = UnreadableArgs{e.what()};
        }
    }
    return call;
}

std::expected<WindowShellArgs, std::string> read_window_shell_args(const std::string& command, const InvokeArgs& args) {
    using nlohmann::json;
    static const json empty = json::object();
    const json& a = std::holds_alternative<json>(args) && std::get<json>(args).is_object() ? std::get<json>(args) : empty;
    auto text = [&](const json& object, const char* name) -> std::optional<std::string> {
        auto it = object.find(name);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* name) -> std::optional<long long> {
        auto it = a.find(name);
        if (it == a.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<long long>();
    };

    WindowShellArgs out;
    if (command == "plugin:event|listen") {
        out.event = text(a, "event");
        out.handler = integer("handler");
        if (!out.event || !out.handler) return std::unexpected("invalid args for command " + command + ": expected event and handler");
    } else if (command == "plugin:event|unlisten") {
        out.event = text(a, "event");
        out.event_id = integer("eventId");
    } else if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
        out.event = text(a, "event");
        if (!out.event) return std::unexpected("invalid args for command " + command + ": expected event");
        if (auto payload = a.find("payload"); payload != a.end())
            out.payload_json = payload->dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (command == "plugin:window|set_title") {
        out.value = text(a, "value");
        if (!out.value) return std::unexpected(std::string("invalid args `value` for command set_title: expected a string"));
    } else if (command == "plugin:notification|notify") {
        if (auto options = a.find("options"); options != a.end() && options->is_object()) {
            out.title = text(*options, "title").value_or("");
            out.body = text(*options, "body").value_or("");
        }
    }
    return out;
}

}  // namespace quenda
