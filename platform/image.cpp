/*
 * Decodes an in-memory PNG into a tightly packed RGBA buffer. All bytes go to a gdk-pixbuf loader
 * fixed to PNG, which is then closed to finish decoding. reaches_end_chunk then checks on its own
 * that the chunk sequence gets to IEND, because the loader accepts cut-off files. The decoded
 * pixbuf is given an alpha channel, and its rows are copied without gdk-pixbuf's row padding.
 */
#include "platform/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <vector>

#include "platform/glib_handles.h"

namespace quenda {
namespace {

// The incremental loader hands out whatever rows arrived from a cut-off file; a complete
// stream runs chunk by chunk up to its IEND chunk.
bool reaches_end_chunk(std::span<const std::uint8_t> bytes) {
    // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte CRC. For
    // example, a 13-byte IHDR at offset 8 moves at to 8 + 8 + 13 + 4 = 33.
    std::size_t at = 8;  // after the signature
    while (at + 8 <= bytes.size()) {
        const std::uint64_t length = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                                     (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
        const bool end = std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0;
        at += 8 + length + 4;  // header, data, CRC
        // A chunk that claims more bytes than remain means the data was cut off, even when that
        // chunk is IEND.
        if (at > bytes.size()) return false;
        if (end) return true;
    }
    return false;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes) {
    GError* error = nullptr;
    // Bound to the PNG loader, so another format under a .png name is refused.
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", &error));
    if (!loader) return std::unexpected(take_error_message(error, "no PNG decoder available"));
    // On a failed write the loader is still closed before release; that close's own error is freed
    // and dropped, so the message returned is the write error.
    if (!bytes.empty() && !gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error)) {
        GError* ignored = nullptr;
        gdk_pixbuf_loader_close(loader.get(), &ignored);
        const GErrorPtr dropped(ignored);
        return std::unexpected(take_error_message(error, "invalid PNG data"));
    }
    if (!gdk_pixbuf_loader_close(loader.get(), &error))
        return std::unexpected(take_error_message(error, "invalid PNG data"));
    // Checked only after a successful close, since the loader can succeed on a file that is
    // missing its tail.
    if (!reaches_end_chunk(bytes)) return std::unexpected(std::string("the PNG data is truncated"));
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return std::unexpected(std::string("the PNG data holds no image"));

    // FALSE turns off colour keying, so the new pixbuf only gains an alpha channel. The checks
    // confirm the 8-bit, four-channel layout that the copy below assumes.
    const GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4)
        return std::unexpected(std::string("the PNG image cannot be converted to RGBA"));

    const int width = gdk_pixbuf_get_width(rgba.get());
    const int height = gdk_pixbuf_get_height(rgba.get());
    // The rowstride can exceed width * 4 because of padding, so rows are copied one by one: at
    // width 3 a row is 12 bytes, and with a stride of 16 the last 4 bytes of each source row are
    // skipped.
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* src = gdk_pixbuf_read_pixels(rgba.get());
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> pixels(row * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(pixels.data() + row * static_cast<std::size_t>(y), src + static_cast<std::size_t>(stride) * y, row);
    return RgbaImage::owned(std::move(pixels), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace quenda
