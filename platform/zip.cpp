/*
 * Reads single-part ZIP archives held wholly in memory. for_each_zip_entry finds the end record by
 * scanning backward, checks it, and walks the central directory, handing each parsed ZipEntry to
 * the callback. read_zip_entry follows an entry's offset to its local header and returns the
 * stored bytes as a copy, or inflates them through inflate_raw. Entry names are views into the
 * archive span, so the span must outlive them. le16 and le32 read little-endian and check no
 * bounds, so callers check offsets first.
 */
#include "platform/zip.h"

#include <gio/gio.h>

#include <optional>

#include "platform/cat.h"
#include "platform/glib_handles.h"

namespace quenda {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Raw deflate through GIO's zlib converter; the output must be exactly `size` bytes.
std::expected<Bytes, std::string> inflate_raw(std::span<const std::uint8_t> in, std::size_t size) {
    const GObjectPtr<GZlibDecompressor> conv(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_RAW));
    Bytes out(size + 1);  // one spare byte shows an entry longer than declared
    std::size_t in_pos = 0, out_pos = 0;
    std::string error;
    while (true) {
        if (out_pos == out.size()) {
            error = "the entry is larger than declared";
            break;
        }
        gsize read = 0, written = 0;
        GError* err = nullptr;
        GConverterResult r =
            g_converter_convert(G_CONVERTER(conv.get()), in.data() + in_pos, in.size() - in_pos, out.data() + out_pos,
                                out.size() - out_pos, G_CONVERTER_INPUT_AT_END, &read, &written, &err);
        in_pos += read;
        out_pos += written;
        if (r == G_CONVERTER_ERROR) {
            const GErrorPtr failure(err);
            // GIO reports NO_SPACE when the full output buffer blocks progress, which here means
            // the same overflow.
            if (failure && g_error_matches(failure.get(), G_IO_ERROR, G_IO_ERROR_NO_SPACE))
                error = "the entry is larger than declared";
            else error = failure && failure->message ? failure->message : "unknown error";
            break;
        }
        if (r == G_CONVERTER_FINISHED) break;
        // No progress without FINISHED means the deflate stream stops before its end marker.
        if (read == 0 && written == 0) {
            error = "the compressed data ends early";
            break;
        }
    }
    if (!error.empty()) return std::unexpected(error);
    // Even a clean finish must give exactly size bytes; a declared 10 that inflates to 7 fails
    // here.
    if (out_pos != size) return std::unexpected(cat("the entry holds ", out_pos, " bytes, not the declared ", size));
    out.resize(size);
    return out;
}

}  // namespace

std::expected<void, std::string> for_each_zip_entry(std::span<const std::uint8_t> zip,
                                                    const std::function<bool(const ZipEntry&)>& on_entry) {
    auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
    constexpr std::size_t kEocd = 22;
    if (zip.size() < kEocd) return fail("too short");
    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    std::optional<std::size_t> eocd;
    // The scan starts at size - 22 and goes down. A candidate counts only if its comment length,
    // at offset 20, makes the record end exactly at the end of the data; in a 100-byte archive
    // with no comment, offset 78 matches.
    const std::size_t lowest = zip.size() > kEocd + 0xFFFF ? zip.size() - kEocd - 0xFFFF : 0;
    for (std::size_t i = zip.size() - kEocd + 1; i-- > lowest;) {
        if (le32(zip, i) == 0x06054b50 && i + kEocd + le16(zip, i + 20) == zip.size()) {
            eocd = i;
            break;
        }
    }
    if (!eocd) return fail("no end of central directory");
    const std::uint32_t entries = le16(zip, *eocd + 10), cd_size = le32(zip, *eocd + 12),
                        cd_offset = le32(zip, *eocd + 16);
    // All-ones counts and offsets are the ZIP64 markers.
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF)
        return fail("ZIP64 archives are not supported");
    // Offsets 4 and 6 hold the disk numbers, and both are 0 in a single-part archive.
    if (le16(zip, *eocd + 4) != 0 || le16(zip, *eocd + 6) != 0) return fail("multi-part archives are not supported");
    // Summed in 64 bits so two 32-bit fields cannot wrap; the directory must end at or before the
    // end record.
    if (std::uint64_t(cd_offset) + cd_size > *eocd) return fail("the central directory lies outside the archive");

    const std::size_t cd_end = std::size_t(cd_offset) + cd_size;
    std::size_t pos = cd_offset;
    for (std::uint32_t n = 0; n < entries; ++n) {
        // Each central header has 46 fixed bytes before its name, and the bounds check comes
        // before the signature read.
        if (pos + 46 > cd_end || le32(zip, pos) != 0x02014b50) return fail("corrupt central directory");
        const std::uint32_t name_len = le16(zip, pos + 28), extra_len = le16(zip, pos + 30),
                            comment_len = le16(zip, pos + 32);
        if (pos + 46 + name_len > cd_end) return fail("corrupt central directory");
        const ZipEntry entry{
            .name = std::string_view(reinterpret_cast<const char*>(zip.data() + pos + 46), name_len),
            .flags = le16(zip, pos + 8),
            .method = le16(zip, pos + 10),
            .compressed_size = le32(zip, pos + 20),
            .size = le32(zip, pos + 24),
            .local_header = le32(zip, pos + 42),
        };
        // A false from the callback ends the walk as a success.
        if (!on_entry(entry)) return {};
        pos += 46 + name_len + extra_len + comment_len;
    }
    return {};
}

std::expected<Bytes, std::string> read_zip_entry(std::span<const std::uint8_t> zip, const ZipEntry& e,
                                                 std::uint64_t max_size, std::string_view what) {
    auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
    // Bit 0 of the general-purpose flags marks encryption.
    if (e.flags & 1) return fail(cat(what, " is encrypted"));
    if (e.compressed_size == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.local_header == 0xFFFFFFFF)
        return fail("ZIP64 archives are not supported");
    // Checked before any allocation, so max_size bounds what inflate_raw allocates (size + 1
    // bytes).
    if (e.size > max_size) return fail(cat(what, " is too large"));
    if (std::size_t(e.local_header) + 30 > zip.size() || le32(zip, e.local_header) != 0x04034b50)
        return fail("corrupt local header");
    // The local header has 30 fixed bytes. Its own name and extra lengths, at 26 and 28, are used
    // because they may differ from the central directory's.
    const std::size_t data =
        std::size_t(e.local_header) + 30 + le16(zip, e.local_header + 26) + le16(zip, e.local_header + 28);
    if (data + e.compressed_size > zip.size()) return fail(cat(what, " lies outside the archive"));
    const auto packed = zip.subspan(data, e.compressed_size);
    if (e.method == 0) {
        if (e.compressed_size != e.size) return fail("stored entry sizes disagree");
        return Bytes(packed.begin(), packed.end());
    }
    if (e.method == 8) {
        // Deflate cannot expand more than about 1032 to 1: a larger declared size is a lie.
        if (e.size > std::uint64_t(e.compressed_size) * 1032 + 1024)
            return fail(cat(what, "'s declared size is impossible"));
        return inflate_raw(packed, e.size);
    }
    return fail(cat("unsupported compression method ", e.method));
}

}  // namespace quenda
