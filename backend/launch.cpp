#include <cstdlib>
#include <system_error>

#include "backend/backend.h"
#include "platform/process.h"
#include "platform/tasks.h"

namespace quenda {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCliVariable = "TARVO_DESKTOP_CLI_BIN";
constexpr const char* kBundleVariable = "TARVO_DESKTOP_BACKEND_BUNDLE";
constexpr const char* kCliStem = "tarvo-cli";
constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";
// Beside the executable; kills the backend's group when the shell dies without stopping it.
constexpr const char* kOrphanGuard = "quenda-code-guard";

std::atomic<std::uint64_t> next_launch_id{1};

// The child starts in the bundle's folder, so a relative path would be read from the wrong place.
fs::path anchored(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

// Before every launch: without the guard the backend still starts, but a shell that dies without
// stopping it (SIGKILL, the OOM killer) would leave it running. A guard that ended is replaced at
// once by the platform; one that could not be replaced then is tried again here. That no guard
// could be started is said once.
void start_guard() {
    static std::atomic<bool> failure_said{false};
    auto exe = own_executable();
    auto started =
        exe ? start_orphan_guard(exe->parent_path() / kOrphanGuard,
                                 [](std::string what) { write_backend_diagnostic("[desktop-backend] " + what); })
            : std::expected<void, std::string>(std::unexpected(exe.error()));
    if (!started && !failure_said.exchange(true))
        write_backend_diagnostic("[desktop-backend] orphan guard not started: " + started.error());
}

// A child that cannot be stored is not left running or unreaped.
void discard(ChildProcess& child) {
    (void)child.kill();
    (void)child.wait();
}

}  // namespace

fs::path development_bin_dir(const std::string& workspace_root) {
    return fs::path(workspace_root) / "resources" / "bin";
}

bool is_regular_backend_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);  // follows links
    if (ec) return false;
    return fs::exists(status) && !fs::is_directory(status);
}

std::vector<fs::path> cli_candidates(const std::string& workspace_root,
                                     const std::optional<fs::path>& executable_path) {
    std::vector<fs::path> candidates;
    if (auto from_env = read_env_path(kCliVariable)) candidates.push_back(*from_env);
    const std::string names[] = {std::string(kCliStem), std::string(kCliStem) + "-" + kTargetTriple};
    fs::path dev = development_bin_dir(workspace_root);
    for (const auto& name : names) {
        if (executable_path && executable_path->has_parent_path()) {
            candidates.push_back(executable_path->parent_path() / name);
        }
        candidates.push_back(dev / name);
    }
    return candidates;
}

std::vector<fs::path> bundle_candidates(const AppContext& context) {
    std::vector<fs::path> candidates;
    if (auto from_env = read_env_path(kBundleVariable)) candidates.push_back(*from_env);
    candidates.push_back(context.resource_dir / "bin" / "desktop-backend" / "index.js");
    candidates.push_back(development_bin_dir(context.workspace_root) / "desktop-backend" / "index.js");
    return candidates;
}

std::expected<BackendLocation, std::string> find_desktop_backend(const AppContext& context,
                                                                 const std::optional<fs::path>& executable_path) {
    auto first_file = [](const std::vector<fs::path>& candidates) -> std::optional<fs::path> {
        for (const auto& candidate : candidates) {
            if (is_regular_backend_file(candidate)) return candidate;
        }
        return std::nullopt;
    };
    std::optional<fs::path> cli = first_file(cli_candidates(context.workspace_root, executable_path));
    std::optional<fs::path> bundle = first_file(bundle_candidates(context));
    if (!cli || !bundle) {
        return std::unexpected("desktop backend not found: needs the bundled Tarvo CLI (" +
                               std::string(cli ? "found" : "missing") +
                               ") and backend bundle. checked under workspace_root=" + context.workspace_root +
                               " and launch_cwd=" + context.launch_cwd);
    }
    return BackendLocation{*cli, *bundle};
}

std::expected<void, std::string> ensure_desktop_backend(const std::shared_ptr<DesktopBackendState>& state,
                                                        const AppContext& context,
                                                        const BackendLaunchOptions& options) {
    if (state->shutting_down.load()) return {};
    // Held for the whole call: concurrent callers wait here and then find the child running.
    auto process = state->process.lock();
    if (process.broken()) return std::unexpected(std::string("failed to lock desktop backend process state"));
    if (state->shutting_down.load()) return {};

    if (*process) {
        auto status = (*process)->process.try_wait();
        if (status && !status->has_value()) return {};  // still running
        process->reset();
        // Process lock first, endpoint lock second.
        auto endpoint = state->backend_endpoint.lock();
        if (!endpoint.broken()) endpoint->reset();
    }

    auto executable = own_executable();
    auto location = find_desktop_backend(context, executable ? std::optional(*executable) : std::nullopt);
    if (!location) return std::unexpected(location.error());
    fs::path cli = anchored(location->cli);
    fs::path bundle = anchored(location->bundle);

    SpawnOptions spawn;
    spawn.program = cli;
    spawn.args = {"run", "--use-system-ca", "--no-env-file", bundle.string()};
    spawn.working_directory = bundle.parent_path();
    spawn.env_set = {
        {"BUN_BE_BUN", "1"},
        {"TARVO_DESKTOP_WORKSPACE_ROOT", context.workspace_root},
        {"TARVO_REMOTE_HELPER_DIRECTORY", (context.resource_dir / "bin" / "remote-helpers").string()},
        {"TARVO_DESKTOP_CLI_PATH", cli.string()},
    };
    spawn.stdin_mode = StdioMode::Null;
    spawn.stdout_mode = StdioMode::Pipe;
    spawn.stderr_mode = StdioMode::Pipe;
    spawn.own_process_group = true;
    spawn.stdout_pipe_size = kBackendStdoutPipeSize;

    start_guard();
    auto child = ChildProcess::spawn(spawn);
    if (!child) return std::unexpected("failed to start desktop backend: " + child.error());

    std::optional<UniqueFd> out = child->take_stdout();
    if (!out) {
        discard(*child);
        return std::unexpected(std::string("failed to capture desktop backend stdout"));
    }
    std::optional<UniqueFd> err = child->take_stderr();
    if (!err) {
        discard(*child);
        return std::unexpected(std::string("failed to capture desktop backend stderr"));
    }

    std::uint64_t launch_id = next_launch_id.fetch_add(1);
    ReaderThreadStarter start = options.start_reader ? options.start_reader : [](std::function<void()> fn) {
        return spawn_thread("", 0, std::move(fn));
    };
    // std::function must be copyable, so the pipe ends travel behind shared pointers; a thread that
    // never starts drops its closure and with it the pipe end.
    auto out_fd = std::make_shared<UniqueFd>(std::move(*out));
    auto err_fd = std::make_shared<UniqueFd>(std::move(*err));
    auto started = start([state, out_fd, launch_id] { read_backend_stdout(state, std::move(*out_fd), launch_id); });
    if (started) started = start([err_fd] { read_backend_stderr(std::move(*err_fd)); });
    if (!started) {
        err_fd.reset();
        out_fd.reset();
        discard(*child);
        return std::unexpected("failed to start desktop backend: cannot start an output reader: " + started.error());
    }

    *process = std::make_shared<BackendChild>(BackendChild{.process = std::move(*child), .launch_id = launch_id});
    return {};
}

}  // namespace quenda
