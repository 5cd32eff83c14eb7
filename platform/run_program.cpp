/*
 * Starts a program with posix_spawnp and reads its standard output through a pipe until end of
 * file. It then reaps the child and returns the exit code with the captured bytes.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quenda {

std::expected<CapturedRun, std::string> run_program_captured(const std::string& program,
                                                             const std::vector<std::string>& args) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on descriptor 1 survives
    // exec.
    if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read sees end of file once the child is done.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return std::unexpected(std::string(std::strerror(rc)));
    }

    CapturedRun run;
    char buffer[4096];
    // A read error other than EINTR stops capture and keeps what was already read.
    for (;;) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    close(out[0]);

    int status = 0;
    // Waiting only after draining the pipe keeps a child with large output from blocking on a full
    // pipe.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace quenda
