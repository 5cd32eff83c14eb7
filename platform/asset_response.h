#pragma once
// The answer to a web view's request for one of the application's own pages, and the function
// that gives it: the window shell serves its scheme through the resolver the shell hands in.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda {

// The body is the answer's only allocation; the texts are constants, or the app origin given
// to the resolver, which must outlive the response.
struct AssetResponse {
    using Header = std::pair<std::string_view, std::string_view>;
    int status = 200;
    std::string_view content_type;
    std::vector<std::uint8_t> body;
    std::array<Header, 2> headers;  // "Content-Type", "Access-Control-Allow-Origin"
};

// Answers a request for `uri` (a full address such as "quenda://localhost/a?b#c") of a window
// whose own origin is `app_origin`. Called on any thread.
using AssetResolver = std::function<AssetResponse(std::string_view uri, std::string_view app_origin)>;

}  // namespace quenda
