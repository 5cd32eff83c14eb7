#pragma once
// How window "main" and the application live and end.
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"

namespace quenda {

struct DesktopBackendState;

// A close request of window "main" hides it instead.
void handle_close_request(AppHandle& app, const std::string& label, CloseRequest& request);
void on_run_event(AppHandle& app, RunEvent event);
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Unminimizes, shows and focuses window "main"; callable from any thread; never fails.
void show_main_window(AppHandle& app);
void quit_app(AppHandle& app);
[[noreturn]] void relaunch_app(AppHandle& app, std::shared_ptr<DesktopBackendState> backend);

// The program cannot go on without a thread that could not be started: the backend, which may
// already run, is stopped first, then the line goes to standard error and the process ends
// with kExitStartupFailure (through the window shell when there is one yet).
[[noreturn]] void stop_for_unstarted_thread(AppHandle* app, DesktopBackendState& backend, const std::string& line);

}  // namespace quenda
