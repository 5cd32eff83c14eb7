#pragma once
#include <string>
#include <string_view>

namespace quenda {

bool is_valid_utf8(std::string_view bytes);
// Replaces every invalid sequence by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace_view(std::string_view text);
std::string trim_unicode_whitespace(std::string_view text);

}  // namespace quenda
