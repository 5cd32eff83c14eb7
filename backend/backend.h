#pragma once
// The backend supervisor: the one backend child, its endpoint and its lifecycle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/echo_output.h"
#include "config/app_context.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/guarded.h"

namespace quenda {

// The running child. It holds no pipe end: those belong to its two reader threads.
struct BackendChild {
    ChildProcess process;
    // Names this launch for its stdout reader; unlike a pid it is never reused.
    std::uint64_t launch_id = 0;
};

struct DesktopBackendState {
    Guarded<std::optional<std::string>> backend_endpoint;
    Guarded<std::shared_ptr<BackendChild>> process;
    std::atomic<bool> shutting_down{false};

    DesktopBackendState() = default;
    ~DesktopBackendState();
};

// Stops the backend for good: flag first, then kill and wait for the child, then clear the endpoint.
void stop_desktop_backend(DesktopBackendState& state);

// --- Discovery and launch -------------------------------------------------------------------

// Where a checkout keeps the companion tool and the bundle: <workspace_root>/resources/bin.
std::filesystem::path development_bin_dir(const std::string& workspace_root);

// Exists (links followed) and is not a folder.
bool is_regular_backend_file(const std::filesystem::path& path);

struct BackendLocation {
    std::filesystem::path cli;
    std::filesystem::path bundle;
};

// The candidates in the order they are tried. executable_path is the running program's path
// (none when it cannot be obtained).
std::vector<std::filesystem::path> cli_candidates(const std::string& workspace_root,
                                                  const std::optional<std::filesystem::path>& executable_path);
std::vector<std::filesystem::path> bundle_candidates(const AppContext& context);

// The first CLI and bundle candidates that are regular files, or the not-found text.
std::expected<BackendLocation, std::string> find_desktop_backend(
    const AppContext& context, const std::optional<std::filesystem::path>& executable_path);

// Starts a detached reader thread; the error is the system's text.
using ReaderThreadStarter = std::function<std::expected<void, std::string>(std::function<void()>)>;

struct BackendLaunchOptions {
    // Unset: spawn_thread with no name and the default stack.
    ReaderThreadStarter start_reader;
};

// Makes sure the backend runs: reaps an exited child, finds the CLI and the bundle, starts the
// child with its two readers and stores it. Never waits for the ready line.
std::expected<void, std::string> ensure_desktop_backend(const std::shared_ptr<DesktopBackendState>& state,
                                                        const AppContext& context,
                                                        const BackendLaunchOptions& options = {});

// --- Output readers ---------------------------------------------------------------------------

// The size asked for the child's stdout pipe: a chatty backend writes on while a read is handled.
inline constexpr int kBackendStdoutPipeSize = 1024 * 1024;

// Reads the child's stdout until the end of the stream: stores the endpoint of ready lines while
// its launch is the stored, running child, and echoes every other line with "[desktop-backend] ".
// At the end it clears the endpoint if its own launch is still the stored child.
void read_backend_stdout(std::shared_ptr<DesktopBackendState> state, UniqueFd pipe, std::uint64_t launch_id,
                         EchoOutput& echo = EchoOutput::standard_error());
// Echoes the child's stderr lines with "[desktop-backend:err] ".
void read_backend_stderr(UniqueFd pipe, EchoOutput& echo = EchoOutput::standard_error());

// --- Endpoint for the front end ---------------------------------------------------------------

struct EndpointWaitTimings {
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds restart_spacing{2'000};
};

std::expected<std::string, std::string> wait_for_desktop_backend_endpoint(
    DesktopBackendState& state, std::chrono::milliseconds timeout, std::chrono::milliseconds poll_interval,
    std::chrono::milliseconds restart_spacing, const std::function<std::expected<void, std::string>()>& restart);

std::expected<std::string, std::string> resolve_desktop_backend_endpoint(AppContext context,
                                                                         std::shared_ptr<DesktopBackendState> state,
                                                                         EndpointWaitTimings timings = {});

// Body of the command get_desktop_backend_endpoint (runs on a task; may wait).
std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState> state,
                                                                     AppContext context);
std::expected<std::string, std::string> get_desktop_backend_endpoint(std::shared_ptr<DesktopBackendState> state,
                                                                     AppContext context, EndpointWaitTimings timings);

// --- Start-up launch and health check ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kBackendHealthCheckPeriod{5'000};

// Start-up launch job and the health-check loop, started by the setup step.
void launch_desktop_backend(AppContext context, std::shared_ptr<DesktopBackendState> state);
void run_backend_health_check(AppContext context, std::shared_ptr<DesktopBackendState> state);
void run_backend_health_check(AppContext context, std::shared_ptr<DesktopBackendState> state,
                              std::chrono::milliseconds period);

// One diagnostic line on stderr, written whole, through the echo: it never waits for stderr.
void write_backend_diagnostic(std::string_view line);

}  // namespace quenda
