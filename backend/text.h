#pragma once
// Text helpers shared by the supervisor: UTF-8 checks and Unicode white-space trimming.
#include <string_view>

namespace quenda::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Trims the Unicode White_Space characters at both ends. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace quenda::text
