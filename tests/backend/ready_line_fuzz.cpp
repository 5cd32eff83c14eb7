// libFuzzer target: the ready-line parser must never crash, and what it accepts must survive a
// round trip through a freshly written record.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/ready_line.h"
#include "platform/utf8.h"

namespace {

// Turns an absent optional into JSON null and a present one into a JSON string, so the rewritten
// record shows the same absence the parser reported.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Compares the five fields a record carries, so a round trip that loses or changes any of type,
// endpoint, wsEndpoint, pid or mode counts as a mismatch.
bool same(const quenda::DesktopBackendReadyLine& a, const quenda::DesktopBackendReadyLine& b) {
    return a.type == b.type && a.endpoint == b.endpoint && a.ws_endpoint == b.ws_endpoint && a.pid == b.pid &&
           a.mode == b.mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    if (!quenda::is_valid_utf8(raw)) return 0;  // the reader never parses such a line
    // Trims the same way the reader does before it parses, so the fuzzer parses exactly what the
    // reader would.
    std::string_view line = quenda::trim_unicode_whitespace_view(raw);
    auto parsed = quenda::parse_desktop_backend_ready_line(line);
    if (!parsed) return 0;
    // Whatever the parser accepts must open with an object or array bracket once trimmed; anything
    // else aborts, and libFuzzer keeps that input.
    if (line.front() != '{' && line.front() != '[') std::abort();

    // Rewrites the record as an object; ordered_json keeps the insertion order type, endpoint,
    // wsEndpoint, pid, mode.
    nlohmann::ordered_json object = {{"type", parsed->type},
                                     {"endpoint", optional_json(parsed->endpoint)},
                                     {"wsEndpoint", optional_json(parsed->ws_endpoint)},
                                     {"pid", parsed->pid ? nlohmann::ordered_json(*parsed->pid) : nullptr},
                                     {"mode", optional_json(parsed->mode)}};
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // The array form takes the values in that same key order, which matches the positions of the
    // five-element array form (type, endpoint, wsEndpoint, pid, mode).
    for (const auto& [key, value] : object.items()) array.push_back(value);
    // Both written forms must parse back to a record equal to the first parse; a failure or a
    // difference aborts.
    for (const auto& written : {object.dump(), array.dump()}) {
        auto again = quenda::parse_desktop_backend_ready_line(written);
        if (!again || !same(*again, *parsed)) std::abort();
    }
    return 0;
}
