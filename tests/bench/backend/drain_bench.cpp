// Drain throughput of the backend's stdout: the shell's own launch and readers (the stdout reader
// looks at every line and echoes it to the shell's stderr) against `cat` on the same stream.
//   backend_drain_bench [bytes=1000000000] [line_length=100] [rounds=7]
//
// Every side starts the same producer (this program, started with "run") the same way, with
// posix_spawn and a stdout pipe; it writes the lines in 1 MiB writes and ends with the line
// "drain-end". Three sides per round, in a rotating order: cat on a pipe of the system's default
// size (what `producer | cat` gets), cat on a pipe of the size the launch asks for the backend,
// and the shell (ensure_desktop_backend with this program as the backend). Each echoes to
// /dev/null and, in a second run, to a real pipe of the default size that a thread here reads:
//   /dev/null: cat is done when it has ended; the shell when its stdout reader has reached the
//              end of the stream and all of its echo has been written.
//   pipe:      done when the echo of "drain-end" comes out of the pipe. The shell drops echo
//              lines that the pipe does not take in time (it never waits for its stderr); the
//              report says when, and how much of the echo came through.
// The report gives, per echo target, the median and the range of the per-round ratio
// cat time / shell time (above 1: the shell drains faster than cat), the CPU time of each side
// and the load average.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "platform/cat.h"

extern char** environ;

using namespace quenda;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEndLine = "drain-end";

// CPU seconds used so far by this process and by its waited-for children.
double cpu_seconds() {
    auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self) + seconds(children);
}

long long env_number(const char* name, long long fallback) {
    const char* value = std::getenv(name);
    return value ? std::stoll(value) : fallback;
}

// Producer: DRAIN_BYTES bytes of DRAIN_LINE-byte lines on stdout in 1 MiB writes, then the end line.
int produce() {
    long long bytes = env_number("DRAIN_BYTES", 1'000'000'000LL);
    const int line_length = static_cast<int>(env_number("DRAIN_LINE", 100));
    std::string chunk;
    while (chunk.size() < (1u << 20)) {
        chunk.append(static_cast<std::size_t>(line_length - 1), 'x');
        chunk.push_back('\n');
    }
    auto write_all = [](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(STDOUT_FILENO, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    while (bytes > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
        if (!write_all(chunk.data(), n)) return 1;
        bytes -= static_cast<long long>(n);
    }
    std::string end = std::string("\n") + kEndLine + "\n";
    return write_all(end.data(), end.size()) ? 0 : 1;
}

std::string self_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

pid_t spawn(const std::string& program, std::vector<std::string> args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void reap(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Reads the echo pipe on a thread and notes when the end line has come out, and how many notes of
// dropped echo lines came with it.
class EchoDrain {
public:
    explicit EchoDrain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~EchoDrain() { join(); }
    // Once the stream has ended: everything that came out is counted.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // The time the end line came out; none when `source_done` held for a second without it (its
    // echo was dropped).
    template <class Done>
    std::optional<Clock::time_point> wait_end(Done source_done) {
        while (!ended_.load(std::memory_order_acquire)) {
            if (!source_done_at_ && source_done()) source_done_at_ = Clock::now();
            if (source_done_at_ && Clock::now() - *source_done_at_ > std::chrono::seconds(1)) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return end_at_;
    }
    Clock::time_point source_done_at() const { return source_done_at_.value_or(Clock::now()); }
    int drop_notes() const { return drop_notes_.load(); }
    long long bytes() const { return bytes_.load(); }

private:
    void run() {
        const std::string marker = std::string(kEndLine) + "\n";
        const std::string note = " lines of backend output were dropped";
        std::vector<char> buffer(1 << 20);
        std::string seen;  // the last bytes of the previous read, then this read
        for (;;) {
            ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) break;
            bytes_ += n;
            seen.append(buffer.data(), static_cast<std::size_t>(n));
            for (auto at = seen.find(note); at != std::string::npos; at = seen.find(note, at + 1)) ++drop_notes_;
            if (!ended_.load(std::memory_order_relaxed) && seen.find(marker) != std::string::npos) {
                end_at_ = Clock::now();
                ended_.store(true, std::memory_order_release);
            }
            if (seen.size() > 64) seen.erase(0, seen.size() - 64);
        }
    }
    int fd_;
    std::atomic<bool> ended_{false};
    std::atomic<int> drop_notes_{0};
    std::atomic<long long> bytes_{0};
    Clock::time_point end_at_;
    std::optional<Clock::time_point> source_done_at_;
    std::thread thread_;
};

UniqueFd pipe_end_pair(UniqueFd& write_end, int size) {
    auto pipe = make_pipe();
    if (!pipe) std::abort();
    if (size > 0) ::fcntl(pipe->first.get(), F_SETPIPE_SZ, size);
    write_end = std::move(pipe->second);
    return std::move(pipe->first);
}

struct Target {
    const char* name;
    bool pipe;
};

// The producer into a pipe read by cat: of the system's default size, or sized as the launch sizes
// the backend's.
struct Run {
    double seconds = 0;
    double cpu = 0;  // of every process and thread on that side
};

Run run_cat(const std::string& self, const Target& target, int pipe_size) {
    UniqueFd source_write;
    UniqueFd source_read = pipe_end_pair(source_write, pipe_size);
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd echo_write;
    UniqueFd echo_read;
    if (target.pipe) echo_read = pipe_end_pair(echo_write, 0);
    const double cpu_before = cpu_seconds();
    auto start = Clock::now();
    pid_t producer = spawn(self, {"run", "--use-system-ca", "--no-env-file", "bench"}, -1, source_write.get());
    pid_t cat = spawn("/bin/cat", {}, source_read.get(), target.pipe ? echo_write.get() : devnull.get());
    source_write.reset();
    source_read.reset();
    echo_write.reset();
    Clock::time_point end;
    if (target.pipe) {
        EchoDrain drain(echo_read.get());
        end = *drain.wait_end([] { return false; });  // cat drops nothing
        reap(cat);
    } else {
        reap(cat);
        end = Clock::now();
    }
    reap(producer);
    return {std::chrono::duration<double>(end - start).count(), cpu_seconds() - cpu_before};
}

long long bytes_written_by_this_process() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        long long value;
        io >> value;
        if (key == "wchar:") return value;
    }
    return 0;
}

struct ShellRun {
    double seconds = 0;
    double cpu = 0;
    bool echo_complete = true;  // the whole echo went out, no line dropped
    double delivered = 1;       // the share of the echo that came out of the pipe
};

// The shell's own road: ensure_desktop_backend starts the producer as the backend, with its readers.
// Done once the echo of every line has been written: into the pipe, seen by the drain; to
// /dev/null, counted in this process's written bytes. `echo_bytes` is what the whole echo takes.
ShellRun run_shell(const AppContext& context, const Target& target, long long echo_bytes, int devnull) {
    UniqueFd echo_write;
    UniqueFd echo_read;
    if (target.pipe) {
        echo_read = pipe_end_pair(echo_write, 0);
        ::dup2(echo_write.get(), STDERR_FILENO);
        echo_write.reset();
    }
    auto state = std::make_shared<DesktopBackendState>();
    // The stdout reader holds its reference until the end of the stream.
    auto reader_done = [&] { return state.use_count() == 1; };
    ShellRun run;
    const long long written_before = bytes_written_by_this_process();
    const double cpu_before = cpu_seconds();
    auto start = Clock::now();
    Clock::time_point end;
    {
        std::optional<EchoDrain> drain;
        if (target.pipe) drain.emplace(echo_read.get());
        if (auto started = ensure_desktop_backend(state, context); !started) {
            std::printf("cannot start the producer: %s\n", started.error().c_str());
            std::abort();
        }
        if (target.pipe) {
            auto echoed = drain->wait_end(reader_done);
            run.echo_complete = echoed.has_value();
            end = echoed ? *echoed : drain->source_done_at();  // its end line was dropped
        } else {
            // Cheap checks while the reader reads; the written bytes only once it has ended.
            while (!reader_done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto done_at = Clock::now();
            while (bytes_written_by_this_process() - written_before < echo_bytes) {
                if (Clock::now() - done_at > std::chrono::seconds(1)) {
                    run.echo_complete = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            end = run.echo_complete ? Clock::now() : done_at;
        }
        stop_desktop_backend(*state);
        ::dup2(devnull, STDERR_FILENO);  // the drain's stream ends with the write in flight
        if (drain) {
            drain->join();
            run.delivered = std::min(1.0, static_cast<double>(drain->bytes()) / static_cast<double>(echo_bytes));
            if (drain->drop_notes() > 0) run.echo_complete = false;
        }
    }
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.cpu = cpu_seconds() - cpu_before;
    return run;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* name, const char* cat_pipe, std::vector<double> ratios, const std::vector<double>& cat,
            const std::vector<double>& shell, double megabytes) {
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "  echo to %-9s  cat (%s) / shell: median %.2fx, range %.2fx-%.2fx   (median cat %.0f MB/s, shell %.0f MB/s)\n",
        name, cat_pipe, median(ratios), ratios.front(), ratios.back(), megabytes / median(cat),
        megabytes / median(shell));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "run") return produce();
    const long long bytes = argc > 1 ? std::stoll(argv[1]) : 1'000'000'000LL;
    const int line_length = argc > 2 ? std::stoi(argv[2]) : 100;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
    const std::string self = self_path();

    // The shell finds its "companion tool" (this program) and a bundle through the variables.
    char bundle_dir[] = "/tmp/quenda-drain-XXXXXX";
    if (!::mkdtemp(bundle_dir)) return 1;
    const std::string bundle = std::string(bundle_dir) + "/index.js";
    std::ofstream(bundle) << "";
    ::setenv("TARVO_DESKTOP_CLI_BIN", self.c_str(), 1);
    ::setenv("TARVO_DESKTOP_BACKEND_BUNDLE", bundle.c_str(), 1);
    ::setenv("DRAIN_BYTES", std::to_string(bytes).c_str(), 1);
    ::setenv("DRAIN_LINE", std::to_string(line_length).c_str(), 1);
    AppContext context{bundle_dir, bundle_dir, bundle_dir};
    // Every line comes back as "[desktop-backend] " and the line; the empty line before the end
    // line is not echoed.
    const long long lines = bytes / line_length;
    const long long echo_bytes = lines * (18 + line_length) + 18 + static_cast<long long>(std::strlen(kEndLine)) + 1;
    // The shell's echo goes to stderr: /dev/null between and after the rounds, so that nothing of
    // it reaches the terminal. This report goes to stdout.
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(devnull.get(), STDERR_FILENO);

    std::printf("drain of %.0f MB in %d-byte lines, %d interleaved rounds, load average before: %s\n",
                static_cast<double>(bytes) / 1e6, line_length, rounds, load_average().c_str());
    std::fflush(stdout);
    for (Target target : {Target{"/dev/null", false}, Target{"a pipe", true}}) {
        // Three sides per round, in a rotating order: cat on a default pipe, cat on a pipe of the
        // launch's size, the shell.
        std::vector<double> cat, cat_sized, shell, ratios, ratios_sized, cpu_cat, cpu_cat_sized, cpu_shell;
        int incomplete = 0;
        double least_delivered = 1;
        for (int round = 0; round < rounds; ++round) {
            Run c, cs;
            ShellRun s;
            for (int k = 0; k < 3; ++k) {
                switch ((round + k) % 3) {
                    case 0:
                        c = run_cat(self, target, 0);
                        break;
                    case 1:
                        cs = run_cat(self, target, kBackendStdoutPipeSize);
                        break;
                    default:
                        s = run_shell(context, target, echo_bytes, devnull.get());
                        break;
                }
            }
            cat.push_back(c.seconds);
            cat_sized.push_back(cs.seconds);
            shell.push_back(s.seconds);
            ratios.push_back(c.seconds / s.seconds);
            ratios_sized.push_back(cs.seconds / s.seconds);
            cpu_cat.push_back(c.cpu);
            cpu_cat_sized.push_back(cs.cpu);
            cpu_shell.push_back(s.cpu);
            incomplete += !s.echo_complete;
            least_delivered = std::min(least_delivered, s.delivered);
        }
        report(target.name, "default pipe", ratios, cat, shell, static_cast<double>(bytes) / 1e6);
        report(target.name, "1 MiB pipe", ratios_sized, cat_sized, shell, static_cast<double>(bytes) / 1e6);
        std::printf(
            "    CPU seconds per run, median: cat (default pipe) %.2f, cat (1 MiB pipe) %.2f, shell %.2f"
            " (producer included)\n",
            median(cpu_cat), median(cpu_cat_sized), median(cpu_shell));
        if (incomplete > 0) {
            std::printf("    (in %d rounds the echo took less than the shell read: lines dropped%s)\n", incomplete,
                        target.pipe
                            ? quenda::cat(", at least ", static_cast<int>(least_delivered * 100), "% delivered").c_str()
                            : "");
        }
        std::fflush(stdout);
    }
    std::printf("load average after: %s   (goal: median >= 1.00x)\n", load_average().c_str());
    std::remove(bundle.c_str());
    ::rmdir(bundle_dir);
    return 0;
}
