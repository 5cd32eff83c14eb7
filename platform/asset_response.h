#pragma once
// The answer to a web view's request for one of the application's own pages, and the functions
// that give it: the window shell serves its scheme through the resolver the shell hands in.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace quenda {

// Leaves the elements of a new or grown buffer uninitialised: a body is written in full
// (decoded or read into) before anyone reads it, so zero-filling it first is wasted work.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using AssetBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

inline bool operator==(const AssetBytes& a, const std::vector<std::uint8_t>& b) { return std::ranges::equal(a, b); }

// The body is the answer's only allocation; the texts are constants, or the app origin given
// to the resolver, which must outlive the response.
struct AssetResponse {
    using Header = std::pair<std::string_view, std::string_view>;
    int status = 200;
    std::string_view content_type;
    AssetBytes body;
    std::array<Header, 2> headers;  // "Content-Type", "Access-Control-Allow-Origin"
};

// Requests for `uri` (a full address such as "quenda://localhost/a?b#c") of a window whose own
// origin is `app_origin`.
struct AssetResolver {
    // Makes the answer. Called on any thread.
    std::function<AssetResponse(std::string_view uri, std::string_view app_origin)> resolve;
    // Whether the answer takes well under a millisecond to make, told without making it: such
    // a request is answered at once on the thread that received it, the others on a worker.
    // Unset: no answer counts as quick.
    std::function<bool(std::string_view uri, std::string_view app_origin)> is_quick;
};

}  // namespace quenda
