#pragma once
// Child processes: started with posix_spawn from an argv array (never through a shell),
// tracked through a pidfd so that status, kill and wait can never hit a reused pid.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace quenda {

enum class StdioMode { Null, Pipe, Inherit };

struct SpawnOptions {
    std::filesystem::path program{};
    std::vector<std::string> args{};                             // without argv[0]
    std::optional<std::string> arg0{};                           // argv[0]; unset: the program's path
    std::optional<std::filesystem::path> working_directory{};    // unset: the caller's
    std::vector<std::pair<std::string, std::string>> env_set{};  // added to or replacing the inherited environment
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Pipe;
    StdioMode stderr_mode = StdioMode::Pipe;
    // The child leads a group of its own, and that group lives no longer than the child: kill()
    // reaches everything in it, reaping the child first kills what is left of it, and while the
    // orphan guard runs, the group is killed when this process dies.
    bool own_process_group = true;
    // The child starts a session of its own (and with it a group): it lives on, unreached by
    // signals to this process's group or terminal. Not together with own_process_group.
    bool new_session = false;
    // A program name without "/" is looked up on PATH.
    bool search_path = false;
    // 0 keeps the system's pipe size; a larger size lets a chatty child write more before it waits
    // (a refusal, for example over the user's pipe limit, keeps the default).
    int stdout_pipe_size = 0;
};

struct ExitStatus {
    int code = -1;   // exit code when the child exited normally
    int signal = 0;  // terminating signal, 0 when it exited normally
    bool success() const { return signal == 0 && code == 0; }
};

class ChildProcess {
public:
    // Starts the program. The error is the system's text (for example "No such file or directory").
    static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    // Closes the handles; never kills. A child that was not waited for stays a zombie.
    ~ChildProcess() = default;

    pid_t id() const { return pid_; }

    // The parent's ends of the piped streams; each can be taken once.
    std::optional<UniqueFd> take_stdin();
    std::optional<UniqueFd> take_stdout();
    std::optional<UniqueFd> take_stderr();

    // Status without waiting: none while it runs. Reaps the child once it has ended.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // Waits without a time limit until the child has ended and reaps it.
    std::expected<ExitStatus, std::string> wait();
    // SIGKILL to the child and, when it leads its own group, to the group. A child that has
    // already ended counts as killed (its group was killed when it was reaped).
    std::expected<void, std::string> kill();

private:
    ChildProcess() = default;
    // The child has ended but is not reaped yet: its zombie still holds the group id, so the
    // group can be killed without reaching anybody else's processes.
    std::expected<ExitStatus, std::string> reap_ended();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<UniqueFd> stdin_;
    std::optional<UniqueFd> stdout_;
    std::optional<UniqueFd> stderr_;
    std::optional<ExitStatus> status_;
    bool own_group_ = false;
};

// The orphan guard: `program` (a small executable of ours) detaches from this process and kills
// every group of an own_process_group child that is still alive when this process dies, however
// it dies (SIGKILL and the OOM killer included): the kernel closes this process's end of a socket,
// which is all the guard waits for. Starts a guard unless one runs, and hands it every group
// started so far and not reaped. When a guard ends while this process lives, a new one takes its
// place at once with every live group, and `notice` hears one line about it (on the watching
// thread; it must not wait). The error is the system's text; a later call tries again.
std::expected<void, std::string> start_orphan_guard(const std::filesystem::path& program,
                                                    std::function<void(std::string)> notice = {});

}  // namespace quenda
