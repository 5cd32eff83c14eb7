/*
 * Keeps the backend up from the shell's side: one launch attempt at start-up, then a loop that
 * relaunches an exited child through ensure_desktop_backend every period, reporting each failure
 * as a diagnostic line and going on.
 */
#include <thread>

#include "backend/backend.h"

namespace quenda {

void launch_desktop_backend(AppContext context, std::shared_ptr<DesktopBackendState> state) {
    if (auto started = ensure_desktop_backend(state, context); !started) {
        write_backend_diagnostic("[desktop-backend] startup failed: " + started.error());
    }
}

void run_backend_health_check(AppContext context, std::shared_ptr<DesktopBackendState> state) {
    run_backend_health_check(std::move(context), std::move(state), kBackendHealthCheckPeriod);
}

void run_backend_health_check(AppContext context, std::shared_ptr<DesktopBackendState> state,
                              std::chrono::milliseconds period) {
    for (;;) {
        // Sleeps before it checks the flag, so a stop is noticed up to one period late, and the
        // first check comes one period after start-up.
        std::this_thread::sleep_for(period);
        if (state->shutting_down.load()) break;
        if (auto checked = ensure_desktop_backend(state, context); !checked) {
            write_backend_diagnostic("[desktop-backend] health check failed: " + checked.error());
        }
    }
}

}  // namespace quenda
