#pragma once
// The window shell on GTK and WebKitGTK: builds the application (single-instance guard,
// window "main" with its web view and command bridge) and runs the event loop.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/context.h"
#include "platform/app.h"
#include "platform/bridge.h"

namespace quenda::gtk {

struct AppBuilder {
    std::vector<std::string> argv;
    bool development_build = false;  // load the development address instead of the embedded table
    std::function<void(AppHandle&, const std::vector<std::string>&, const std::string&)> on_second_instance;
    std::function<void(StateStore&)> register_state;
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    std::function<void(AppHandle&, const std::string&, WindowEvent&)> window_event_listener;
    std::function<bool(AppHandle&, Invoke)> dispatcher;
};

class Application;

// Builds the application, which lives until the process ends; a second instance hands over
// to the running one and ends the process with code 0 inside this call.
std::expected<Application*, std::string> build_application(AppBuilder builder, GeneratedContext context);

// Runs the event loop on this thread until an exit request; then ends the process.
[[noreturn]] void run_application(Application* app, std::function<void(AppHandle&, RunEvent)> on_run_event);

}  // namespace quenda::gtk
