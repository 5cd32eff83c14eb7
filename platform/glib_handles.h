#pragma once
// Owners of GLib and GObject handles: each releases its handle with the function the library
// names for it, once, when the owner goes. Whatever keeps a GLib handle holds it in one of these.
#include <glib-object.h>

#include <memory>
#include <string>
#include <thread>

namespace quenda {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* handle) const {
        if (handle) Release(handle);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using GDirPtr = std::unique_ptr<GDir, Releaser<g_dir_close>>;
using GCharPtr = std::unique_ptr<gchar, Releaser<g_free>>;
using GVariantPtr = std::unique_ptr<GVariant, Releaser<g_variant_unref>>;

// A new reference of an object the caller does not own.
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// Shared ownership of a reference, for closures that are copied (std::function).
template <class T>
std::shared_ptr<T> share_object(GObjectPtr<T> object) {
    return std::shared_ptr<T>(object.release(), Releaser<g_object_unref>());
}

// The message of an error that a call reported through GError** (the error is freed), or the
// fallback when the call failed without one.
inline std::string take_error_message(GError* error, const char* fallback) {
    const GErrorPtr owned(error);
    return owned && owned->message ? owned->message : fallback;
}

// Lets go of a reference from the main loop when it is idle: not within the signal emission
// that the object is delivering, nor on a thread other than the loop's.
inline void release_when_idle(gpointer object) {
    if (!object) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
            g_object_unref(p);
            return G_SOURCE_REMOVE;
        },
        object, nullptr);
}

// Releases an object's reference on the loop's thread (the thread the owner was made on), from
// wherever the last owner lets go.
struct LoopReleaser {
    std::thread::id loop_thread = std::this_thread::get_id();
    void operator()(gpointer object) const {
        if (!object) return;
        if (std::this_thread::get_id() == loop_thread) g_object_unref(object);
        else release_when_idle(object);
    }
};
template <class T>
using LoopObjectPtr = std::unique_ptr<T, LoopReleaser>;

}  // namespace quenda
