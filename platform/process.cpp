/*
 * Each kind of start becomes SpawnOptions handed to ChildProcess::spawn. run serves run_and_wait
 * and run_captured, and it keeps the child in this process's group and reaps it. detached serves
 * spawn_detached and spawn_own_executable and never waits. What the process knows of itself is
 * read from /proc/self and getcwd.
 */
#include "platform/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace quenda {
namespace {

// The kernel's link to the running executable: it reaches the file even once it was replaced.
constexpr const char* kOwnExecutable = "/proc/self/exe";

std::expected<CapturedRun, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                            bool capture) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    options.search_path = true;
    options.own_process_group = false;
    options.stdout_mode = capture ? StdioMode::Pipe : StdioMode::Inherit;
    // When capturing, only standard output is piped, and standard error goes to the null device.
    options.stderr_mode = capture ? StdioMode::Null : StdioMode::Inherit;
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(child.error());

    CapturedRun result;
    if (auto out = child->take_stdout()) {
        char buffer[4096];
        for (;;) {
            // The pipe is read to its end before waiting, so a child that fills the pipe is never
            // left blocked while we wait for it. EINTR retries the read; any other error stops it,
            // keeping what was read.
            ssize_t n = ::read(out->get(), buffer, sizeof buffer);
            if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

std::expected<pid_t, std::string> detached(const std::filesystem::path& program, std::optional<std::string> arg0,
                                           const std::vector<std::string>& args, DetachedSession session) {
    SpawnOptions options;
    options.program = program;
    options.arg0 = std::move(arg0);
    options.args = args;
    options.own_process_group = false;
    // Only DetachedSession::own starts a new session; same keeps this process's session and group.
    options.new_session = session == DetachedSession::own;
    options.stdout_mode = StdioMode::Inherit;
    options.stderr_mode = StdioMode::Inherit;
    auto child = ChildProcess::spawn(options);
    if (!child) return std::unexpected(child.error());
    return child->id();  // dropped unreaped: nobody waits for it
}

}  // namespace

std::expected<std::filesystem::path, std::string> own_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink(kOwnExecutable, ec);
    if (ec) return std::unexpected("failed to resolve the executable path: " + ec.message());
    if (path.empty()) return std::unexpected(std::string("failed to resolve the executable path"));
    return path;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // For example, "a\0\0b\0" gives "a", "", "b": an empty argument is kept, the final NUL adds
    // nothing, and a last piece with no NUL is still taken.
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

std::optional<std::string> working_directory() {
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            // getcwd ends the path with a NUL; the string is cut back to that length.
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        // Sizes double from 4096, so the largest tried is 2 MiB; after that, or after any error
        // other than ERANGE, none is returned.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::expected<ExitStatus, std::string> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
    auto ran = run(program, args, false);
    if (!ran) return std::unexpected(ran.error());
    // Output was not captured, so only the status is returned.
    return ran->status;
}

std::expected<CapturedRun, std::string> run_captured(const std::string& program, const std::vector<std::string>& args) {
    return run(program, args, true);
}

std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, DetachedSession session) {
    return detached(program, std::nullopt, args, session);
}

std::expected<pid_t, std::string> spawn_own_executable(const std::vector<std::string>& argv) {
    // With no argv, no arg0 is given and no arguments are passed.
    if (argv.empty()) return detached(kOwnExecutable, std::nullopt, {}, DetachedSession::same);
    // argv[0] becomes arg0, and the remaining elements become the arguments.
    return detached(kOwnExecutable, argv.front(), {argv.begin() + 1, argv.end()}, DetachedSession::same);
}

}  // namespace quenda
