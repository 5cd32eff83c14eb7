#pragma once
// Joins texts and integers into one string (std::format is not in this standard library yet).
#include <concepts>
#include <string>
#include <string_view>

namespace quenda {

namespace cat_detail {
inline void append_to(std::string& s, std::string_view v) { s += v; }
template <std::integral I>
void append_to(std::string& s, I v) {
    s += std::to_string(v);
}
}  // namespace cat_detail

template <class... A>
std::string cat(const A&... a) {
    std::string s;
    (cat_detail::append_to(s, a), ...);
    return s;
}

}  // namespace quenda
