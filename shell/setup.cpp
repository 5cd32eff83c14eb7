/*
 * Prepares the application once its loop is ready. It records the launch folders and resource
 * folder as AppContext, fits window "main", builds the tray and wires the update state to the tray
 * and the backend. It then starts the backend launch, the update task when updates are configured,
 * and the health check.
 */
#include "shell/setup.h"

#include <memory>

#include "backend/backend.h"
#include "config/app_context.h"
#include "platform/tasks.h"
#include "platform/tray.h"
#include "shell/lifecycle.h"
#include "shell/services.h"
#include "shell/window_fit.h"
#include "updates/update_manager.h"

namespace quenda {

std::expected<void, std::string> setup_app(AppHandle& app, std::string launch_cwd, std::string workspace_root,
                                           const BackgroundStarters& start) {
    auto resource_dir = app.lifecycle().resource_dir();
    if (!resource_dir) return std::unexpected(resource_dir.error());
    app.state().manage<AppContext>(AppContext{.launch_cwd = std::move(launch_cwd),
                                              .workspace_root = std::move(workspace_root),
                                              .resource_dir = *resource_dir});

    if (app.main_window().exists()) fit_main_window_to_monitor(app);

    const bool updates_configured = is_updater_configured(app);
    if (auto tray = build_tray(app, updates_configured); !tray) return std::unexpected(tray.error());

    // These three states must already be managed, so the unchecked dereferences hold: AppContext
    // just above, and the other two by the application's state registration.
    const AppContext& context = *app.state().try_get<AppContext>();
    auto backend = *app.state().try_get<std::shared_ptr<DesktopBackendState>>();
    auto updates = *app.state().try_get<std::shared_ptr<UpdateState>>();
    // The hooks are set before any background work starts, so the update task sees them from its
    // first run.
    updates->on_status = [&app](const UpdateStatus& status) { show_update_status(app, status); };
    updates->stop_backend = [backend] { stop_desktop_backend(*backend); };

    auto require = [&](std::expected<void, std::string> started, const char* what) {
        // stop_for_unstarted_thread does not return, so a start failure never reaches the return
        // below.
        if (!started)
            stop_for_unstarted_thread(&app, *backend,
                                      std::string("failed to spawn the ") + what + ": " + started.error());
    };
    require(start.job([context, backend] { launch_desktop_backend(context, backend); }), "backend launch job");
    if (updates_configured)
        require(start.task([&app, updates] { run_auto_update(app, updates); }), "automatic update task");
    require(start.thread([context, backend] { run_backend_health_check(context, backend); }),
            "backend health-check thread");
    return {};
}

}  // namespace quenda
