/*
 * Turns one stdout line into a ready record by streaming it through nlohmann's SAX parser with
 * ReadyLineReader as the handler, so no DOM is built. The reader tracks nesting depth: only values
 * directly inside the top-level object or array are inspected, deeper values are skipped, and a
 * container under a known field fails the parse. Any callback returning false stops sax_parse.
 * parse_desktop_backend_ready_line then checks the array length, or that a type was seen, before
 * handing out the record.
 */
#include "backend/ready_line.h"

#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace quenda {
namespace {

enum class Field { Type, Endpoint, WsEndpoint, Pid, Mode, Other };

// Matches are exact and case-sensitive, so "Type" maps to Other: its value is ignored, yet a
// second "Type" still fails as a duplicate key.
Field field_for_key(const std::string& key) {
    if (key == "type") return Field::Type;
    if (key == "endpoint") return Field::Endpoint;
    if (key == "wsEndpoint") return Field::WsEndpoint;
    if (key == "pid") return Field::Pid;
    if (key == "mode") return Field::Mode;
    return Field::Other;
}

// SAX reader: the DOM parser would silently keep the last of two equal keys, and duplicates
// must make the line no ready record.
class ReadyLineReader {
public:
    using json = nlohmann::json;

    DesktopBackendReadyLine record;
    bool have_type = false;
    bool is_array = false;
    // Counts the depth-1 scalars of a top-level array; the parse accepts exactly five.
    std::size_t array_size = 0;

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool) { return scalar(Kind::Other); }
    bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }  // negative
    bool number_unsigned(json::number_unsigned_t value) {
        unsigned_value_ = value;
        return scalar(Kind::Unsigned);
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
    bool binary(json::binary_t&) { return false; }
    bool string(json::string_t& value) {
        string_value_ = &value;
        return scalar(Kind::String);
    }

    bool start_object(std::size_t) {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // A container as the value of a known field fails, e.g. {"pid":{}}. In an array every
        // position maps to a known field, so any nested container there fails.
        if (depth_ == 1 && current_field() != Field::Other) return false;
        ++depth_;
        return true;
    }
    bool key(json::string_t& key) {
        if (depth_ != 1) return true;  // keys of an ignored value
        key_field_ = field_for_key(key);
        // A set, not a list: a wide object would otherwise cost keys x keys comparisons.
        return seen_keys_.insert(std::move(key)).second;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            depth_ = 1;
            is_array = true;
            return true;
        }
        if (depth_ == 1 && current_field() != Field::Other) return false;
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Kind { Null, String, Unsigned, Other };

    static constexpr std::array<Field, 5> kArrayOrder = {Field::Type, Field::Endpoint, Field::WsEndpoint, Field::Pid,
                                                         Field::Mode};

    // The field a value at depth 1 belongs to; for arrays, a sixth element has none.
    Field current_field() const {
        if (!is_array) return key_field_;
        // A position past the fifth maps to Type rather than Other, so a nested container there is
        // rejected by start_object and start_array too.
        return array_size < kArrayOrder.size() ? kArrayOrder[array_size] : Field::Type;
    }

    bool scalar(Kind kind) {
        if (depth_ == 0) return false;  // a bare scalar is no record
        if (depth_ > 1) return true;    // inside an ignored value
        // A sixth scalar stops the parse here, so array_size never exceeds five.
        if (is_array && array_size >= kArrayOrder.size()) return false;
        Field field = current_field();
        if (is_array) ++array_size;
        switch (field) {
            case Field::Type:
                if (kind != Kind::String) return false;
                // string_value_ was set by string() just before this call, so it points at the
                // value being reported.
                record.type = std::move(*string_value_);
                have_type = true;
                return true;
            case Field::Endpoint:
                return optional_text(kind, record.endpoint);
            case Field::WsEndpoint:
                return optional_text(kind, record.ws_endpoint);
            case Field::Mode:
                return optional_text(kind, record.mode);
            case Field::Pid:
                // Null leaves pid empty; a negative number arrives through number_integer as Other
                // and fails here.
                if (kind == Kind::Null) return true;
                if (kind != Kind::Unsigned) return false;
                record.pid = unsigned_value_;
                return true;
            case Field::Other:
                return true;
        }
        return false;
    }

    bool optional_text(Kind kind, std::optional<std::string>& slot) {
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return false;
        slot = std::move(*string_value_);
        return true;
    }

    int depth_ = 0;
    Field key_field_ = Field::Other;
    std::unordered_set<std::string> seen_keys_;
    json::string_t* string_value_ = nullptr;
    json::number_unsigned_t unsigned_value_ = 0;
};

}  // namespace

std::optional<DesktopBackendReadyLine> parse_desktop_backend_ready_line(std::string_view line) {
    // Only an object or an array can be a record; skip the parser for ordinary log text.
    if (line.empty() || (line.front() != '{' && line.front() != '[')) return std::nullopt;
    ReadyLineReader reader;
    bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                        /*strict=*/true);
    if (!ok) return std::nullopt;
    // An array's first element already had to be a string, so only its length is checked:
    // ["ready","h:1",null,42,"dev"] passes, while a four-element array gives nullopt. An object
    // needs a "type" key.
    if (reader.is_array) {
        if (reader.array_size != 5) return std::nullopt;
    } else if (!reader.have_type) {
        return std::nullopt;
    }
    return std::move(reader.record);
}

std::optional<std::string> ready_line_endpoint(const DesktopBackendReadyLine& line) {
    // Returns a copy; with both fields absent the result is nullopt.
    if (line.ws_endpoint) return line.ws_endpoint;
    return line.endpoint;
}

}  // namespace quenda
