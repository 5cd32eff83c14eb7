/*
 * Checks, repairs and trims UTF-8 text held in string_views. is_valid_utf8 scans byte by byte with
 * an eight-byte ASCII shortcut. lossy_utf8 walks the input through sequence_length, copying valid
 * sequences and writing one U+FFFD for each invalid run it reports. The trim functions assume
 * valid input: they size each character with lead_length, turn it into a code point with decode,
 * test it with is_unicode_space, and return a view into the caller's buffer.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace quenda {
namespace {

// Length of the valid sequence starting at i, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // For multibyte leads, lo and hi bound only the second byte; this is what rules out overlong
    // forms, surrogates and values above U+10FFFF. For example, E0 needs A0..BF and F4 needs
    // 80..8F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char d = byte(i + k);
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
        // bad counts the bytes matched so far, so a failure at byte k, including running off the
        // end, replaces k bytes. For E2 82 41: E2 and 82 match, 41 fails, bad is 2, and 41 is then
        // read again as ASCII.
        bad = k + 1;
    }
    return need + 1;
}

// Assembles the code point from the payload bits of len bytes; E2 82 AC gives (2<<12)|(2<<6)|0x2C
// = 0x20AC. Any len other than 1..3 is treated as 4.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Length of the UTF-8 sequence starting with lead byte b (valid input assumed).
std::size_t lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

// True exactly for the code points of the Unicode White_Space property, including the controls
// 09..0D and NEL.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: backend output is mostly ASCII.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // When every byte of the word has its top bit clear, masking with 0x80 in each byte
            // gives zero whatever the byte order; memcpy avoids an unaligned read.
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= need) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
        }
        p += need + 1;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace_view(std::string_view text) {
    auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    // Bytes 0x21..0x7F are neither white space nor part of a multibyte sequence, so such ends need
    // no decoding.
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;  // the common case
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = lead_length(static_cast<unsigned char>(text[start]));
        // A sequence running past the end stops the scan. All-space text leaves start at size, so
        // the result is empty.
        if (start + len > text.size() || !is_unicode_space(decode(text, start, len))) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the lead byte of the last character.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        std::size_t len = lead_length(static_cast<unsigned char>(text[lead]));
        // lead + len must land exactly on end, or the bytes are not one whole character and
        // trimming stops.
        if (lead + len != end || !is_unicode_space(decode(text, lead, len))) break;
        end = lead;
    }
    // For C2 A0 'a' 'b' ' ', start ends at 2, end ends at 4, and the result is "ab".
    return text.substr(start, end - start);
}

std::string trim_unicode_whitespace(std::string_view text) { return std::string(trim_unicode_whitespace_view(text)); }

}  // namespace quenda
