/*
 * Gives the backend tests filesystem and environment fixtures and a read-only view of process
 * state. The /proc helpers parse each stat file's text after the last ')', which holds the state
 * letter and then the parent pid. stored_endpoint and stored_child_pid copy values out of a
 * DesktopBackendState while holding its locks. FakeBackend builds a temporary workspace and sets
 * two scoped variables that point the backend at a fixture script and a stub bundle.
 */
#pragma once
// Helpers for the supervisor's tests: temp folders, env variables, captured stderr, and a look
// at this process's children and descriptors through /proc.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "tests/support/helpers.h"

namespace quenda::test {

namespace fs = std::filesystem;
using quenda::testing::eventually;
using quenda::testing::read_file;
using quenda::testing::reset_peak_rss;
using quenda::testing::ScopedEnv;
using quenda::testing::status_kib;
using quenda::testing::StderrCapture;
using quenda::testing::StderrTo;
using quenda::testing::TempDir;
using quenda::testing::write_file;

inline fs::path fixture(const std::string& name) { return fs::path(QUENDA_BACKEND_FIXTURES) / name; }
inline fs::path source_root() { return fs::path(QUENDA_SOURCE_ROOT); }

struct ChildInfo {
    pid_t pid;
    char state;  // 'Z' for a zombie
};

// This process's direct children, from /proc.
inline std::vector<ChildInfo> children_of_self() {
    std::vector<ChildInfo> children;
    pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are processes; entries such as "self" are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        // The command name in parentheses may contain ')' or spaces, so the last ')' is used. For
        // "42 (a) b) S 7 …", substr(close + 2) starts at "S", giving state 'S' and ppid 7.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) children.push_back({static_cast<pid_t>(std::stol(name)), state});
    }
    return children;
}

inline std::size_t live_children() {
    std::size_t n = 0;
    // Zombies still appear in /proc but are not counted as live.
    for (const auto& c : children_of_self()) n += c.state != 'Z';
    return n;
}

// No such process any more, or only its zombie (which nobody here may reap).
inline bool process_gone(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // No ')' (an empty or unreadable stat) counts as gone; otherwise the state letter right after
    // ") " decides.
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

inline std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(read_file(file));
    // Stops at the first token that is not a number.
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

inline std::size_t open_fd_count() {
    std::size_t n = 0;
    std::error_code ec;
    // The count includes the descriptor this iteration opens itself, so compare only counts taken
    // this way. On an error, the iterator is at its end and the count is 0.
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

inline std::optional<std::string> stored_endpoint(DesktopBackendState& state) {
    auto lock = state.backend_endpoint.lock();
    // Copies the value while the lock is held, so the caller keeps no reference into the guarded
    // state.
    return *lock;
}

inline std::optional<pid_t> stored_child_pid(DesktopBackendState& state) {
    auto lock = state.process.lock();
    if (!*lock) return std::nullopt;
    return (*lock)->process.id();
}

// A workspace whose bundle exists, with TARVO_DESKTOP_CLI_BIN naming a fixture script.
class FakeBackend {
public:
    // dir_ is declared before cli_ and bundle_, so its path already exists when bundle_'s value is
    // built; reordering the members would break this.
    explicit FakeBackend(const std::string& fixture_name)
        : cli_("TARVO_DESKTOP_CLI_BIN", fixture(fixture_name).string()),
          bundle_("TARVO_DESKTOP_BACKEND_BUNDLE", (dir_.path / "bundle" / "desktop-backend" / "index.js").string()) {
        write_file(dir_.path / "bundle" / "desktop-backend" / "index.js", "// the fixture ignores its bundle\n");
        context.launch_cwd = dir_.path.string();
        context.workspace_root = (dir_.path / "workspace").string();
        context.resource_dir = dir_.path / "resources";
    }
    const fs::path& dir() const { return dir_.path; }
    fs::path bundle() const { return dir_.path / "bundle" / "desktop-backend" / "index.js"; }

    AppContext context;

private:
    TempDir dir_;
    ScopedEnv cli_;
    ScopedEnv bundle_;
};

}  // namespace quenda::test
