#pragma once
// Image decoding for window and tray icons.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/app.h"

namespace quenda {

// Decodes PNG bytes (any colour type) into RGBA, four bytes per pixel. Anything that is not
// a complete PNG fails with the decoder's text.
std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes);

}  // namespace quenda
