#pragma once
// HTTPS GET on libcurl. Only https is spoken, on the first request and on every redirect, and
// the server's certificate is always verified (there is deliberately no switch to turn that
// off; a test build points ca_file at its own CA instead).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

struct HttpConfig {
    std::string user_agent;
    // CA bundle the server is verified against; empty = the system's bundle. When set, it is
    // the only trust anchor (libcurl ignores CURL_CA_BUNDLE and SSL_CERT_FILE, so this is the
    // one way to change it).
    std::string ca_file;
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole request, connection included; zero = no limit (a large download may take long).
    std::chrono::milliseconds total_timeout{0};
    // A transfer whose speed stays below low_speed_bytes per second for low_speed_time fails,
    // so a stalled or trickling server cannot hold a request forever.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
    // The most body bytes accepted; checked against the announced length and while streaming.
    std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
};

// Receives each chunk of a 2xx response body with the length the server announced (none when
// it announced none). An error aborts the transfer and becomes the request's error.
using HttpBodySink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t> chunk,
                                                                    std::optional<std::uint64_t> content_length)>;

struct HttpResponse {
    long status = 0;  // the final response's status, after redirects
};

// GET url with the extra header lines ("Name: value"). Any status is a successful exchange:
// callers judge it (libcurl does not fail on HTTP errors). Only 2xx bodies reach the sink;
// reading stops at the first bytes of any other body. Errors: transport, TLS, protocol, size or sink errors,
// as "failed to fetch <url>: <reason>" (the sink's own error text is returned unchanged).
std::expected<HttpResponse, std::string> http_get(const HttpConfig& config, std::string_view url,
                                                  const std::vector<std::string>& headers, const HttpBodySink& sink);

}  // namespace quenda
