#pragma once
// The backend supervisor: the one backend child, its endpoint and its lifecycle.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.h"
#include "shell/app_context.h"

namespace quenda {

struct BackendChild;  // the running child process with its handles

struct DesktopBackendState {
    Guarded<std::optional<std::string>> backend_endpoint;
    Guarded<std::shared_ptr<BackendChild>> process;
    std::atomic<bool> shutting_down{false};

    DesktopBackendState() = default;
    ~DesktopBackendState();
};

// Stops the backend for good: flag first, then kill and wait for the child, then clear the endpoint.
void stop_desktop_backend(DesktopBackendState& state);

// Start-up launch job and the health-check loop, started by the setup step.
void launch_desktop_backend(AppContext context, std::shared_ptr<DesktopBackendState> state);
void run_backend_health_check(AppContext context, std::shared_ptr<DesktopBackendState> state);

// Body of the command get_desktop_backend_endpoint (runs on a task; may wait).
std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState> state,
                                                                     AppContext context);

}  // namespace quenda
