#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/error_text.h"

extern char** environ;

namespace quenda {
namespace {

ExitStatus status_from(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // The child starts with no signal blocked and every signal at its default action; the flags to set.
    short reset_signals() {
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
};

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C++ linkage guards.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int signal_pidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& env_set) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view item(*entry);
        std::string_view name = item.substr(0, item.find('='));
        bool replaced = false;
        for (const auto& [key, value] : env_set) {
            if (key == name) {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.emplace_back(item);
    }
    for (const auto& [key, value] : env_set) env.push_back(key + "=" + value);
    return env;
}

// The orphan guard of this process: one at a time, replaced when it ends. Never destroyed: its
// watcher thread may outlive everything else.
struct OrphanGuard {
    std::mutex mutex;
    UniqueFd socket;                // this process's end; none while no guard runs
    std::set<pid_t> groups;         // own groups not reaped yet: every new guard hears of them
    std::filesystem::path program;  // what the last start was given
    std::function<void(std::string)> notice;
};

OrphanGuard& orphan_guard() {
    static OrphanGuard* guard = new OrphanGuard;
    return *guard;
}

// Never waits: a guard that does not read is stuck, and the caller must not be stuck with it.
void send_to_guard(int fd, std::int32_t message) {
    while (::send(fd, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {}
}

// A group id to watch, or its negation to forget.
void tell_guard(std::int32_t message) {
    OrphanGuard& guard = orphan_guard();
    std::lock_guard lock(guard.mutex);
    if (message > 0) {
        guard.groups.insert(message);
    } else {
        guard.groups.erase(-message);
    }
    if (guard.socket.valid()) send_to_guard(guard.socket.get(), message);
}

std::expected<void, std::string> launch_guard(OrphanGuard& guard);

// Waits for the guard's end of the socket to close (the guard never writes), then puts a new
// guard in its place at once: a group that lost its guard must not wait for the next launch.
void watch_guard(int fd) {
    pollfd hang_up{fd, POLLIN, 0};
    while (::poll(&hang_up, 1, -1) < 0 && errno == EINTR) {}
    OrphanGuard& guard = orphan_guard();
    std::string line;
    std::function<void(std::string)> notice;
    {
        std::lock_guard lock(guard.mutex);
        guard.socket.reset();  // fd itself: one guard runs at a time
        auto started = launch_guard(guard);
        line = started ? std::string("orphan guard ended; started a new one")
                       : "orphan guard ended; not started again: " + started.error();
        notice = guard.notice;
    }
    if (notice) notice(std::move(line));
}

// With the guard's lock held: starts guard.program, hands it every live group, and watches it.
std::expected<void, std::string> launch_guard(OrphanGuard& guard) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(error_text(errno));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    posix_spawnattr_setflags(&setup.attr, setup.reset_signals());
    std::string path = guard.program.string();
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, envp);
    if (rc != 0) return std::unexpected(error_text(rc));
    // The first process only forks the guard off and ends, so the guard is nobody's child of ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {}
    if (info.si_code != CLD_EXITED || info.si_status != 0) {
        return std::unexpected(std::string("the orphan guard did not start"));
    }
    theirs.reset();  // only the guard holds its end now, so the hang-up of ours means its end
    guard.socket = std::move(ours);
    for (pid_t group : guard.groups) send_to_guard(guard.socket.get(), group);
    // Without a watcher the guard still works; only its end would go unnoticed.
    const int fd = guard.socket.get();
    try {
        std::thread([fd] { watch_guard(fd); }).detach();
    } catch (const std::system_error&) {}
    return {};
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    SpawnSetup setup;

    // The child's ends are dup'ed onto 0/1/2; the originals and the parent's ends stay close-on-exec.
    std::optional<UniqueFd> out_read, err_read;
    UniqueFd out_write, err_write;
    auto plan = [&](StdioMode mode, int target, std::optional<UniqueFd>& parent_end,
                    UniqueFd& child_end) -> std::expected<void, std::string> {
        switch (mode) {
            case StdioMode::Inherit:
                return {};
            case StdioMode::Null: {
                int flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
                int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0);
                if (rc != 0) return std::unexpected(error_text(rc));
                return {};
            }
            case StdioMode::Pipe: {
                auto pipe = make_pipe();
                if (!pipe) return std::unexpected(pipe.error());
                if (target == STDOUT_FILENO && options.stdout_pipe_size > 0) {
                    (void)::fcntl(pipe->first.get(), F_SETPIPE_SZ, options.stdout_pipe_size);
                }
                if (target == STDIN_FILENO) {
                    child_end = std::move(pipe->first);
                    parent_end = std::move(pipe->second);
                } else {
                    parent_end = std::move(pipe->first);
                    child_end = std::move(pipe->second);
                }
                int rc = posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
                if (rc != 0) return std::unexpected(error_text(rc));
                return {};
            }
        }
        return {};
    };
    std::optional<UniqueFd> in_write;
    UniqueFd in_read;
    if (auto r = plan(options.stdin_mode, STDIN_FILENO, in_write, in_read); !r) return std::unexpected(r.error());
    if (auto r = plan(options.stdout_mode, STDOUT_FILENO, out_read, out_write); !r) return std::unexpected(r.error());
    if (auto r = plan(options.stderr_mode, STDERR_FILENO, err_read, err_write); !r) return std::unexpected(r.error());

    // Nothing else of ours leaks into the child, even descriptors other libraries opened without O_CLOEXEC.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (options.working_directory) {
        int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
        if (rc != 0) return std::unexpected(error_text(rc));
    }

    short flags = setup.reset_signals();
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    } else if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    std::string program = options.program.string();
    std::string arg0 = options.arg0.value_or(program);
    std::vector<char*> argv;
    argv.push_back(arg0.data());
    std::vector<std::string> args = options.args;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = build_environment(options.env_set);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
    int rc = spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // A program written just before may still be open for writing in a child that another
    // thread forked meanwhile; that copy closes at the child's exec.
    for (int attempt = 0; rc == ETXTBSY && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rc = spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    }
    if (rc != 0) return std::unexpected(error_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    child.own_group_ = options.own_process_group;
    child.stdin_ = std::move(in_write);
    child.stdout_ = std::move(out_read);
    child.stderr_ = std::move(err_read);
    // Only we reap this child, so its pid cannot be reused before the pidfd exists.
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        return std::unexpected(error_text(err));
    }
    child.pidfd_.reset(pidfd);
    if (child.own_group_) tell_guard(pid);
    return child;
}

std::optional<UniqueFd> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }

std::optional<UniqueFd> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }

std::optional<UniqueFd> ChildProcess::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    if (status_) return status_;
    siginfo_t info{};
    int pidfd = pidfd_.get();
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return std::unexpected(error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    auto status = reap_ended();
    if (!status) return std::unexpected(status.error());
    return std::optional<ExitStatus>(*status);
}

std::expected<ExitStatus, std::string> ChildProcess::wait() {
    if (status_) return *status_;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(error_text(errno));
    return reap_ended();
}

std::expected<ExitStatus, std::string> ChildProcess::reap_ended() {
    if (own_group_) {
        // Helpers the child left behind would otherwise run on, holding its pipes open.
        ::kill(-pid_, SIGKILL);
        tell_guard(-pid_);
    }
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(error_text(errno));
    status_ = status_from(info);
    return *status_;
}

std::expected<void, std::string> ChildProcess::kill() {
    if (status_) return {};  // already reaped: nothing left to signal, and the pid may be someone else's
    if (signal_pidfd(pidfd_.get(), SIGKILL) != 0 && errno != ESRCH) {
        return std::unexpected(error_text(errno));
    }
    // The unreaped leader keeps its group id reserved, so this reaches only our own group.
    if (own_group_) ::kill(-pid_, SIGKILL);
    return {};
}

std::expected<void, std::string> start_orphan_guard(const std::filesystem::path& program,
                                                    std::function<void(std::string)> notice) {
    OrphanGuard& guard = orphan_guard();
    std::lock_guard lock(guard.mutex);
    guard.program = program;
    guard.notice = std::move(notice);
    if (guard.socket.valid()) return {};
    return launch_guard(guard);
}

}  // namespace quenda
