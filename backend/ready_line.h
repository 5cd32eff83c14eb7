#pragma once
// The record a backend prints on stdout to announce where it listens.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenda {

struct DesktopBackendReadyLine {
    std::string type;
    std::optional<std::string> endpoint;
    std::optional<std::string> ws_endpoint;  // "wsEndpoint" on the wire
    std::optional<std::uint64_t> pid;
    std::optional<std::string> mode;
};

// Reads one trimmed stdout line as a ready record: a JSON object with the keys "type",
// "endpoint", "wsEndpoint", "pid", "mode" (others ignored, none repeated), or an array of exactly
// those five values in that order. None when the line is anything else.
std::optional<DesktopBackendReadyLine> parse_desktop_backend_ready_line(std::string_view line);

// The endpoint a ready line announces: "wsEndpoint" when present (even empty), else "endpoint".
std::optional<std::string> ready_line_endpoint(const DesktopBackendReadyLine& line);

}  // namespace quenda
