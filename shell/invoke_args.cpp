/*
 * Reads one named argument of a page's call at a time and turns every failure into the bridge's
 * invalid-arguments text. Each reader first asks member for the key's JSON value. That step fails
 * for raw-byte or unreadable payloads, and it yields nullptr when the key is absent or the payload
 * is not an object. The reader then checks presence and type and builds any error from
 * invalid_args, missing or wrong_type, with describe naming the offending value.
 */
#include "shell/invoke_args.h"

namespace quenda {
namespace {

using json = nlohmann::json;

// Every argument error has this frame: key "path", command "open" and reason "x" give "invalid
// args `path` for command `open`: x".
std::string invalid_args(const char* key, const std::string& command, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason;
}

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::string:
            // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so
            // describing a bad string cannot itself fail; the quotes come from dump.
            return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        // Reached for the remaining JSON kinds, such as binary values.
        default:
            return "unsupported value";
    }
}

// Finds the member for key: the value, nullptr when absent (or the args are not an object),
// or an error for raw bytes and unreadable JSON.
std::expected<const json*, std::string> member(const InvokeArgs& args, const char* key, const std::string& command) {
    if (std::holds_alternative<RawBytesArgs>(args))
        return std::unexpected(invalid_args(key, command, "the call carried raw bytes instead of a JSON object"));
    if (auto* unreadable = std::get_if<UnreadableArgs>(&args))
        return std::unexpected(invalid_args(key, command, unreadable->reason));
    const json& value = std::get<json>(args);
    // A non-object payload, such as an array, is treated as if every key were absent, so the
    // required readers report the key as missing.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::string missing(const char* key, const std::string& command) {
    return invalid_args(key, command, "command " + command + " missing required key " + key);
}

std::string wrong_type(const char* key, const std::string& command, const json& value, const char* expected) {
    return invalid_args(key, command, "invalid type: " + describe(value) + ", expected " + expected);
}

}  // namespace

std::string state_not_managed_error(const std::string& parameter, const std::string& command) {
    return "state not managed for parameter `" + parameter + "` of command `" + command + "`";
}

std::expected<std::string, std::string> read_text_arg(const InvokeArgs& args, const char* key,
                                                      const std::string& command) {
    auto m = member(args, key, command);
    if (!m) return std::unexpected(m.error());
    // A present null is not absent: {"path": null} fails below as "invalid type: null, expected a
    // string".
    if (!*m) return std::unexpected(missing(key, command));
    if (!(*m)->is_string()) return std::unexpected(wrong_type(key, command, **m, "a string"));
    return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text_arg(const InvokeArgs& args, const char* key,
                                                                              const std::string& command) {
    auto m = member(args, key, command);
    if (!m) return std::unexpected(m.error());
    // Here absent and null both give an empty optional; only a present non-null value must be a
    // string.
    if (!*m || (*m)->is_null()) return std::optional<std::string>();
    if (!(*m)->is_string()) return std::unexpected(wrong_type(key, command, **m, "a string"));
    return std::optional<std::string>((*m)->get<std::string>());
}

std::expected<bool, std::string> read_bool_arg(const InvokeArgs& args, const char* key, const std::string& command) {
    auto m = member(args, key, command);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(missing(key, command));
    if (!(*m)->is_boolean()) return std::unexpected(wrong_type(key, command, **m, "a boolean"));
    return (*m)->get<bool>();
}

std::expected<std::optional<bool>, std::string> read_optional_bool_arg(const InvokeArgs& args, const char* key,
                                                                       const std::string& command) {
    auto m = member(args, key, command);
    if (!m) return std::unexpected(m.error());
    if (!*m || (*m)->is_null()) return std::optional<bool>();
    if (!(*m)->is_boolean()) return std::unexpected(wrong_type(key, command, **m, "a boolean"));
    return std::optional<bool>((*m)->get<bool>());
}

std::expected<std::uint32_t, std::string> read_u32_arg(const InvokeArgs& args, const char* key,
                                                       const std::string& command) {
    auto m = member(args, key, command);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::unexpected(missing(key, command));
    const json& v = **m;
    // Non-negative JSON integers are parsed as unsigned, so this branch takes them: 4294967295
    // passes, while 4294967296 fails as out of range.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
        return std::unexpected(invalid_args(key, command, "invalid value: integer `" + v.dump() + "`, expected u32"));
    }
    // What remains here are negative integers, e.g. -1 gives "invalid value: integer `-1`,
    // expected u32"; a float such as 3.0 falls through to the type error below.
    if (v.is_number_integer())
        return std::unexpected(invalid_args(key, command, "invalid value: integer `" + v.dump() + "`, expected u32"));
    return std::unexpected(wrong_type(key, command, v, "u32"));
}

}  // namespace quenda
