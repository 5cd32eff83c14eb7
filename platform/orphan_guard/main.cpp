// quenda-code-guard: kills the process groups of the program's children once the program is gone,
// however it went (SIGKILL and the OOM killer included).
//
// Standard input is one end of a socket pair whose other end only the program holds. The program
// sends a group id (a 32-bit number) for each group it starts and the negated id once it has
// killed that group and is about to reap its leader. When the program dies, the kernel closes its
// end; the guard then kills every group still on its list and ends. Nothing else ends it but
// SIGKILL, and the program replaces a guard that ends before it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

int main() {
    // Its work ends only when the program's end of the socket closes: a logout, a terminal's
    // hang-up or a stray kill must not end it first. Set before the fork, so the guard has it
    // by the time the program learns that it runs.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, SIG_IGN);

    // The program waits for this first process; the guard itself goes on detached, in a session
    // of its own: no child of the program, and out of reach of signals sent to the program's
    // group or terminal.
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid > 0) return 0;
    ::setsid();

    std::vector<pid_t> groups;
    for (;;) {
        std::int32_t message = 0;
        ssize_t n = ::recv(STDIN_FILENO, &message, sizeof message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the program is gone
        if (n != sizeof message) continue;
        if (message > 0) {
            groups.push_back(message);
        } else if (message < 0) {
            std::erase(groups, -message);
        }
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    return 0;
}
