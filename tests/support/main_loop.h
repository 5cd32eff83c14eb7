#pragma once
// Runs the default GLib main loop on the test's thread until a condition holds.
#include <glib.h>

#include <chrono>

namespace quenda::testing {

// Iterates the default main loop on this thread until pred holds or the timeout passes.
template <class Pred>
bool pump_main_loop_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

}  // namespace quenda::testing
