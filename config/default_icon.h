/*
 * Declares the default window icon's side length and its RGBA pixel bytes.
 */
#pragma once
#include <array>
#include <cstdint>

namespace quenda {

inline constexpr std::uint32_t kDefaultWindowIconSize = 16;
extern const std::array<std::uint8_t, 1024> kDefaultWindowIconRgba;

}  // namespace quenda
