#pragma once
#include <expected>
#include <functional>
#include <string>

#include "platform/app.h"
#include "platform/tasks.h"

namespace quenda {

// Starts fn on a thread of its own; the error is the system's text.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

// Where the setup step starts its background work; tests record or refuse the starts.
struct BackgroundStarters {
    ThreadStarter job = spawn_task;   // the first backend launch
    ThreadStarter task = spawn_task;  // the automatic update task
    ThreadStarter thread = [](std::function<void()> fn) { return spawn_thread("", 0, std::move(fn)); };  // health check
};

// The setup step: runs once on the main thread when the event loop is ready. A piece of
// background work that cannot be started stops the program (after the backend).
std::expected<void, std::string> setup_app(AppHandle& app, std::string launch_cwd, std::string workspace_root,
                                           const BackgroundStarters& start = {});

}  // namespace quenda
