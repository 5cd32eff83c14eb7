#include "platform/stderr_line.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/pipe_io.h"
#include "platform/unique_fd.h"

namespace quenda {

void write_stderr_line_now(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    struct stat info {};
    if (::fstat(STDERR_FILENO, &info) != 0) return;
    if (S_ISSOCK(info.st_mode)) {
        while (::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {}
        return;
    }
    // A pipe or a terminal is opened once more, without blocking: a new open file description,
    // so the inherited one keeps blocking for the others who write to it. A regular file never
    // keeps a writer waiting, and opening it again would write from its start.
    UniqueFd reopened;
    int fd = STDERR_FILENO;
    if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        reopened.reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!reopened.valid()) return;  // a pipe whose reader has gone says ENXIO here
        fd = reopened.get();
    }
    // The reader may still go between the open and the write; its SIGPIPE is taken off again.
    SigpipeHeld held;
    // A line shorter than PIPE_BUF goes into a pipe whole or not at all.
    while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {}
}

}  // namespace quenda
