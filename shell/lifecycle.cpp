/*
 * Keeps window "main" alive behind close requests and second launches, and stops the desktop
 * backend before the process ends, whether through the run loop's exit events, a restart, or a
 * thread that could not start.
 */
#include "shell/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "backend/backend.h"
#include "config/configuration.h"
#include "platform/exit_codes.h"
#include "platform/stderr_line.h"

namespace quenda {

void handle_close_request(AppHandle& app, const std::string& label, CloseRequest& request) {
    // Other windows close normally; only "main" is kept and hidden.
    if (label != kMainWindowLabel) return;
    request.prevent_close();
    app.main_window().hide();  // a failure leaves the window open
}

void on_run_event(AppHandle& app, RunEvent event) {
    if (event != RunEvent::ExitRequested && event != RunEvent::Exit) return;
    // Does nothing when no backend state was registered.
    if (auto* backend = app.state().try_get<std::shared_ptr<DesktopBackendState>>()) stop_desktop_backend(**backend);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void show_main_window(AppHandle& app) {
    if (!app.main_window().exists()) return;
    app.main_window().unminimize();
    app.main_window().show();
    app.main_window().set_focus();
}

void quit_app(AppHandle& app) { app.lifecycle().request_exit(kExitSuccess); }

void relaunch_app(AppHandle& app, std::shared_ptr<DesktopBackendState> backend) {
    stop_desktop_backend(*backend);
    app.lifecycle().restart();
    std::abort();  // restart() does not return
}

void stop_for_unstarted_thread(AppHandle* app, DesktopBackendState& backend, const std::string& line) {
    stop_desktop_backend(backend);
    write_stderr_line_now(line);
    // app is null when no application exists yet; if exit_now returns, the _exit below still ends
    // the process.
    if (app) app->lifecycle().exit_now(kExitStartupFailure);
    // Detached threads may be running: no exit handlers or static destructors under their feet.
    std::fflush(stdout);
    // _exit does not flush stdio buffers, so buffered output is flushed by hand just before it.
    std::fflush(stderr);
    _exit(kExitStartupFailure);
}

}  // namespace quenda
