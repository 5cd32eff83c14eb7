#pragma once
// Owners of GDK handles for the GTK implementation. The GLib and GObject owners live in
// platform/glib_handles.h; their names are declared here as well.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <memory>

#include "platform/app.h"
#include "platform/glib_handles.h"

namespace quenda::gtk {

using quenda::GBytesPtr;
using quenda::GCharPtr;
using quenda::GErrorPtr;
using quenda::GObjectPtr;
using quenda::GVariantPtr;
using quenda::LoopObjectPtr;
using quenda::LoopReleaser;
using quenda::ref_object;
using quenda::release_when_idle;
using quenda::Releaser;
using quenda::share_object;
using quenda::take_error_message;

using GdkEventPtr = std::unique_ptr<GdkEvent, Releaser<gdk_event_free>>;

// A pixbuf sharing a copy of the image's pixels.
inline GObjectPtr<GdkPixbuf> pixbuf_from_rgba(const RgbaImage& image) {
    GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
    return GObjectPtr<GdkPixbuf>(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4));
}

}  // namespace quenda::gtk
