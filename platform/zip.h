#pragma once
// Reading single-part ZIP archives held in memory: the entries of the central directory and
// the bytes of one entry, stored or deflated. No ZIP64, no encryption; CRCs are not checked
// (callers verify the archive as a whole).
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

// One entry of the central directory, as the archive states it.
struct ZipEntry {
    std::string_view name;  // points into the archive
    std::uint32_t flags = 0;
    std::uint32_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t compressed_size = 0;
    std::uint32_t size = 0;
    std::uint32_t local_header = 0;  // offset of the entry's local header
};

// Hands each entry of the central directory to on_entry in order, until it returns false.
// Errors: "too short", "no end of central directory", "ZIP64 archives are not supported",
// "multi-part archives are not supported", "the central directory lies outside the archive",
// "corrupt central directory".
std::expected<void, std::string> for_each_zip_entry(std::span<const std::uint8_t> zip,
                                                    const std::function<bool(const ZipEntry&)>& on_entry);

// The bytes of entry, which must be at most max_size long. `what` names the entry in the
// errors ("<what> is encrypted", "<what> is too large", "<what> lies outside the archive",
// "<what>'s declared size is impossible"); other errors say what is wrong with the data.
std::expected<std::vector<std::uint8_t>, std::string> read_zip_entry(std::span<const std::uint8_t> zip,
                                                                     const ZipEntry& entry, std::uint64_t max_size,
                                                                     std::string_view what);

}  // namespace quenda
