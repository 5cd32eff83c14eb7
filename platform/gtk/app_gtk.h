#pragma once
// The window shell on GTK and WebKitGTK: builds the application (single-instance guard,
// window "main" with its web view and command bridge) and runs the event loop.
#include <expected>
#include <functional>
#include <string>

#include "platform/app_builder.h"

namespace quenda::gtk {

class Application;

// Builds the application, which lives until the process ends; a second instance hands over
// to the running one and ends the process with code 0 inside this call.
std::expected<Application*, std::string> build_application(AppBuilder builder);

// Runs the event loop on this thread until an exit request; then ends the process.
[[noreturn]] void run_application(Application* app, std::function<void(AppHandle&, RunEvent)> on_run_event);

}  // namespace quenda::gtk
