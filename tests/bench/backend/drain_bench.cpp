// Drain throughput of the backend's stdout: the shell's own launch and readers (the stdout reader
// looks at every line and echoes it to the shell's stderr) against `cat` on the same stream.
//   backend_drain_bench [bytes=1000000000] [data=typical|identical] [rounds=7]
//
// Data: `typical` is log lines as a backend writes them (a time stamp, a level, a source and a
// message of words; 82 bytes a line on average, 3 % indented, 0.7 % with bytes >= 0x80, 0.5 %
// JSON records); `identical` is 100-byte lines of one letter, the best case of any reader.
// Every side starts the same producer (this program, started with "run") the same way, with a
// stdout pipe; it writes the lines in 1 MiB writes from a buffer of whole lines it made once, and
// ends with the line "drain-end". Three sides per round, in a rotating order: cat on a pipe of the system's
// default size (what a user's `producer | cat` gets), cat on a pipe of the size the launch asks
// for the backend, and the shell (ensure_desktop_backend with this program as the backend). Each
// echoes to /dev/null and, in a second run, to a pipe of the default size that a thread here
// reads:
//   /dev/null: cat is done when it has ended; the shell when its stdout reader has reached the
//              end of the stream and all of its echo has been written (the bytes written by the
//              threads that live now: a reaped child's writes join the process's own count).
//   pipe:      done when the echo of "drain-end" comes out of the pipe. The shell drops echo
//              lines that the pipe does not take in time (it never waits for its stderr); such a
//              round is incomplete and is not ranked: the report says how many there were and
//              what share of the echo they delivered.
// Per echo target and baseline, one line: the median and the range of the per-round ratio
// cat time / shell time over the complete rounds (above 1: the shell drains faster than cat),
// the rounds, the 1-minute load average over the rounds, the pipe sizes of both sides, MB/s, and
// CPU seconds per GB of each side's reader (cat's process; the shell's threads) and of the
// producer. The goal line says whether the goal is met.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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
constexpr double kGoal = 1.0;

double seconds_of(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_of(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds_of(usage);
}

long long env_number(const char* name, long long fallback) {
    const char* value = std::getenv(name);
    return value ? std::stoll(value) : fallback;
}

// Log lines of one kind, whole, about 1 MiB of them; made the same way by the producer and by
// this side, which counts the echo they make.
std::string log_block(const std::string& kind) {
    std::string block;
    if (kind == "identical") {
        while (block.size() + 100 <= (1u << 20)) block.append(99, 'x').push_back('\n');
        return block;
    }
    static constexpr const char* kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static constexpr const char* kSources[] = {"[hub]", "[session]", "[ws]", "[mcp]", "[git]", "[fs]"};
    static constexpr const char* kWords[] = {
        "session", "started",   "request", "completed", "in",        "ms",
        "tool",    "call",      "file",    "read",      "write",     "the",
        "agent",   "connected", "to",      "workspace", "token",     "refresh",
        "queued",  "message",   "sent",    "received",  "bytes",     "status",
        "ok",      "retry",     "after",   "timeout",   "id=7f3a9c", "path=src/main.ts",
        "model",   "stream",    "closed",  "opened",    "cache",     "hit"};
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&](std::uint64_t below) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % below;
    };
    for (unsigned n = 0;; ++n) {
        std::string line;
        const std::uint64_t kind_roll = next(1000);
        if (kind_roll < 30) line.append(2 + next(3), ' ');  // a continuation line, indented
        const unsigned ms = static_cast<unsigned>(n % 1000);
        const std::string time =
            cat("2026-12-15T04:", 10 + n / 60000 % 50, ":", 10 + n / 1000 % 50, ".", 100 + ms % 900, "Z");
        if (kind_roll >= 30 && kind_roll < 37) {
            // A record of a structured logger, which the stdout reader reads as JSON.
            line += cat(R"({"time":")", time, R"(","type":"log","level":"info","session":"s-)", next(100000),
                        R"(","ms":)", next(5000), R"(,"msg":"tool call completed"})");
        } else {
            line += time;
            line += ' ';
            line += kLevels[next(6)];
            line += ' ';
            line += kSources[next(6)];
            // Words up to a length of about 40 to 240 bytes, 82 on average.
            const std::size_t target = line.size() + next(36) + next(36) + (next(8) == 0 ? next(120) : 0);
            while (line.size() < target) {
                line += ' ';
                line += kWords[next(std::size(kWords))];
            }
            if (kind_roll >= 37 && kind_roll < 45) line += " caf\xc3\xa9 \xe2\x86\x92 done";  // bytes >= 0x80
        }
        if (block.size() + line.size() + 1 > (1u << 20)) return block;
        block += line;
        block += '\n';
    }
}

// The bytes of the shell's echo of a block: every line trimmed, behind its prefix.
long long echo_bytes_of(const std::string& block) {
    long long bytes = 0;
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find('\n', start);
        std::size_t first = start;
        while (first < end && block[first] == ' ') ++first;
        if (first < end) bytes += 18 + static_cast<long long>(end - first) + 1;
        start = end + 1;
    }
    return bytes;
}

// Producer: the blocks of DRAIN_DATA lines on stdout until DRAIN_BYTES are written, in 1 MiB
// writes, then the end line.
int produce() {
    const long long blocks = env_number("DRAIN_BLOCKS", 1000);
    const std::string block = log_block(std::getenv("DRAIN_DATA") ? std::getenv("DRAIN_DATA") : "typical");
    auto write_all = [](const char* p, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(STDOUT_FILENO, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    };
    for (long long i = 0; i < blocks; ++i) {
        if (!write_all(block.data(), block.size())) return 1;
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

// Waits for the process; its CPU seconds.
double reap(pid_t pid) {
    int status;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    return seconds_of(usage);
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
    // After join().
    int drop_notes() const { return drop_notes_; }
    long long bytes() const { return bytes_; }
    double cpu() const { return cpu_; }

private:
    void run() {
        const std::string marker = std::string(kEndLine) + "\n";
        const std::string note = " lines of backend output were dropped";
        constexpr std::size_t kSize = 1 << 20;
        auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
        std::string seen;  // the last bytes of the previous read, then this read
        for (;;) {
            ssize_t n = ::read(fd_, buffer.get(), kSize);
            if (n <= 0) break;
            bytes_ += n;
            seen.append(buffer.get(), static_cast<std::size_t>(n));
            for (auto at = seen.find(note); at != std::string::npos; at = seen.find(note, at + 1)) ++drop_notes_;
            if (!ended_.load(std::memory_order_relaxed) && seen.find(marker) != std::string::npos) {
                end_at_ = Clock::now();
                ended_.store(true, std::memory_order_release);
            }
            if (seen.size() > 64) seen.erase(0, seen.size() - 64);
        }
        cpu_ = cpu_of(RUSAGE_THREAD);
    }
    int fd_;
    std::atomic<bool> ended_{false};
    int drop_notes_ = 0;
    long long bytes_ = 0;
    double cpu_ = 0;
    Clock::time_point end_at_;
    std::optional<Clock::time_point> source_done_at_;
    std::thread thread_;
};

// A pipe of the given size (0: the system's default); the read end, and the write end in `write_end`.
UniqueFd pipe_end_pair(UniqueFd& write_end, int size) {
    auto pipe = make_pipe();
    if (!pipe) std::abort();
    if (size > 0) ::fcntl(pipe->first.get(), F_SETPIPE_SZ, size);
    write_end = std::move(pipe->second);
    return std::move(pipe->first);
}

// The size a pipe gets when `size` is asked for (0: the default).
int pipe_size(int size) {
    UniqueFd write_end;
    UniqueFd read_end = pipe_end_pair(write_end, size);
    return ::fcntl(read_end.get(), F_GETPIPE_SZ);
}

struct Target {
    const char* name;
    bool pipe;
};

// One side of one round.
struct Run {
    double seconds = 0;
    double reader_cpu = 0;    // cat's process, or the shell's threads
    double producer_cpu = 0;  // the producer's process
    bool complete = true;     // every echo line came out
    double delivered = 1;     // the share of the echo that came out
};

// The producer into a pipe of `source_pipe` bytes (0: default) read by cat.
Run run_cat(const std::string& self, const Target& target, int source_pipe) {
    UniqueFd source_write;
    UniqueFd source_read = pipe_end_pair(source_write, source_pipe);
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd echo_write;
    UniqueFd echo_read;
    if (target.pipe) echo_read = pipe_end_pair(echo_write, 0);
    Run run;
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
        run.reader_cpu = reap(cat);
    } else {
        run.reader_cpu = reap(cat);
        end = Clock::now();
    }
    run.producer_cpu = reap(producer);
    run.seconds = std::chrono::duration<double>(end - start).count();
    return run;
}

// The bytes written by the threads of this process that live now. Unlike the process's own count,
// it takes in no writes of children reaped meanwhile (the producers of earlier rounds).
long long bytes_written_by_live_threads() {
    long long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream io(task.path() / "io");
        for (std::string key; io >> key;) {
            long long value;
            io >> value;
            if (key == "wchar:") total += value;
        }
    }
    return total;
}

// The shell's own road: ensure_desktop_backend starts the producer as the backend, with its readers.
// Done once the echo of every line has been written: into the pipe, seen by the drain; to
// /dev/null, counted in this process's written bytes. `echo_bytes` is what the whole echo takes.
// The shell's CPU is this process's, less this thread's and the drain's; the producer's is that of
// the children reaped meanwhile (the stop reaps it).
Run run_shell(const AppContext& context, const Target& target, long long echo_bytes, int devnull) {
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
    Run run;
    const long long written_before = bytes_written_by_live_threads();
    const double self_before = cpu_of(RUSAGE_SELF);
    const double thread_before = cpu_of(RUSAGE_THREAD);
    const double children_before = cpu_of(RUSAGE_CHILDREN);
    double drain_cpu = 0;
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
            run.complete = echoed.has_value();
            end = echoed ? *echoed : drain->source_done_at();  // its end line was dropped
        } else {
            // Cheap checks while the reader reads; the written bytes only once it has ended.
            while (!reader_done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto done_at = Clock::now();
            long long written = 0;
            while ((written = bytes_written_by_live_threads() - written_before) < echo_bytes) {
                if (Clock::now() - done_at > std::chrono::seconds(1)) {
                    run.complete = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            end = run.complete ? Clock::now() : done_at;
            run.delivered = std::min(1.0, static_cast<double>(written) / static_cast<double>(echo_bytes));
        }
        stop_desktop_backend(*state);
        ::dup2(devnull, STDERR_FILENO);  // the drain's stream ends with the write in flight
        if (drain) {
            drain->join();
            drain_cpu = drain->cpu();
            run.delivered = std::min(1.0, static_cast<double>(drain->bytes()) / static_cast<double>(echo_bytes));
            if (drain->drop_notes() > 0) run.complete = false;
        }
    }
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.reader_cpu = (cpu_of(RUSAGE_SELF) - self_before) - (cpu_of(RUSAGE_THREAD) - thread_before) - drain_cpu;
    run.producer_cpu = cpu_of(RUSAGE_CHILDREN) - children_before;
    return run;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string kib(int bytes) { return cat(bytes / 1024, " KiB"); }

struct Conditions {
    double gigabytes;
    int shell_pipe;    // the shell's source pipe, as the launch gets it
    int default_pipe;  // a pipe of the system's default size
    double load_low;
    double load_high;
};

// One line: the shell against one cat baseline, over the rounds in which the shell's echo was
// complete.
void report(const Target& target, const char* baseline, int cat_pipe, const std::vector<Run>& cat,
            const std::vector<Run>& shell, const Conditions& c, bool goal) {
    std::vector<double> ratios, cat_seconds, shell_seconds, delivered, cat_cpu, shell_cpu, producer_cat, producer_shell;
    for (std::size_t i = 0; i < shell.size(); ++i) {
        cat_cpu.push_back(cat[i].reader_cpu / c.gigabytes);
        shell_cpu.push_back(shell[i].reader_cpu / c.gigabytes);
        producer_cat.push_back(cat[i].producer_cpu / c.gigabytes);
        producer_shell.push_back(shell[i].producer_cpu / c.gigabytes);
        cat_seconds.push_back(cat[i].seconds);
        delivered.push_back(shell[i].delivered * c.gigabytes * 1e3 / shell[i].seconds);
        if (!shell[i].complete) continue;
        ratios.push_back(cat[i].seconds / shell[i].seconds);
        shell_seconds.push_back(shell[i].seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  echo to %s, shell (source pipe %s) vs %s (source pipe %s):", target.name, kib(c.shell_pipe).c_str(),
                baseline, kib(cat_pipe).c_str());
    if (ratios.empty()) {
        std::printf(" no complete round: no ratio");
    } else {
        std::printf(" median %.2fx, range %.2fx-%.2fx", median(ratios), ratios.front(), ratios.back());
    }
    std::printf(" over %zu of %zu rounds (complete), load %.1f-%.1f\n", ratios.size(), shell.size(), c.load_low,
                c.load_high);
    std::printf(
        "    MB/s median: shell %.0f over the complete rounds, %.0f delivered over all (echo that came out, as source "
        "MB per second), cat %.0f   CPU s/GB median: shell %.2f, cat %.2f; producer %.2f (shell), %.2f (cat)\n",
        shell_seconds.empty() ? 0.0 : c.gigabytes * 1e3 / median(shell_seconds), median(delivered),
        c.gigabytes * 1e3 / median(cat_seconds), median(shell_cpu), median(cat_cpu), median(producer_shell),
        median(producer_cat));
    if (goal) {
        const bool met = !ratios.empty() && ratios.size() * 2 > shell.size() && median(ratios) >= kGoal;
        std::printf("    goal: median >= %.2fx of cat as a user's pipeline runs it, echo to /dev/null: %s\n", kGoal,
                    met ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "run") return produce();
    const long long bytes = argc > 1 ? std::stoll(argv[1]) : 1'000'000'000LL;
    const std::string data = argc > 2 ? argv[2] : "typical";
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 7;
    const std::string self = self_path();
    const std::string block = log_block(data);
    const long long blocks = std::max(1LL, bytes / static_cast<long long>(block.size()));

    // The shell finds its "companion tool" (this program) and a bundle through the variables.
    char bundle_dir[] = "/tmp/quenda-drain-XXXXXX";
    if (!::mkdtemp(bundle_dir)) return 1;
    const std::string bundle = std::string(bundle_dir) + "/index.js";
    std::ofstream(bundle) << "";
    ::setenv("TARVO_DESKTOP_CLI_BIN", self.c_str(), 1);
    ::setenv("TARVO_DESKTOP_BACKEND_BUNDLE", bundle.c_str(), 1);
    ::setenv("DRAIN_BLOCKS", std::to_string(blocks).c_str(), 1);
    ::setenv("DRAIN_DATA", data.c_str(), 1);
    AppContext context{bundle_dir, bundle_dir, bundle_dir};
    // Every line comes back trimmed behind "[desktop-backend] "; the empty line before the end
    // line is not echoed.
    const long long echo_bytes = blocks * echo_bytes_of(block) + 18 + static_cast<long long>(std::strlen(kEndLine)) + 1;
    std::size_t lines = 0, high = 0, indented = 0, records = 0;
    for (std::size_t start = 0; start < block.size(); start = block.find('\n', start) + 1) {
        const std::string_view line(block.data() + start, block.find('\n', start) - start);
        ++lines;
        high += std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        indented += line.starts_with(' ');
        records += line.starts_with('{');
    }
    // The shell's echo goes to stderr: /dev/null between and after the rounds, so that nothing of
    // it reaches the terminal. This report goes to stdout.
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::dup2(devnull.get(), STDERR_FILENO);

    const int default_pipe = pipe_size(0);
    const int shell_pipe = pipe_size(kBackendStdoutPipeSize);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::string placement;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (!placement.empty()) placement += ',';
        placement += std::to_string(cpu);
    }
    std::printf(
        "drain of %.0f MB of %s lines (%zu lines a MiB block: mean %.0f bytes, %.1f %% indented, %.1f %% with "
        "bytes >= 0x80, %.1f %% JSON), %d interleaved rounds; producer: 1 MiB writes; echo pipe %s\n"
        "  CPUs: %u on the machine; this run and its children may use %d of them (%s), placed by the scheduler\n",
        static_cast<double>(blocks * static_cast<long long>(block.size())) / 1e6, data.c_str(), lines,
        static_cast<double>(block.size()) / static_cast<double>(lines) - 1,
        100.0 * static_cast<double>(indented) / static_cast<double>(lines),
        100.0 * static_cast<double>(high) / static_cast<double>(lines),
        100.0 * static_cast<double>(records) / static_cast<double>(lines), rounds, kib(default_pipe).c_str(),
        std::thread::hardware_concurrency(), CPU_COUNT(&allowed), placement.c_str());
    std::fflush(stdout);
    for (Target target : {Target{"/dev/null", false}, Target{"a pipe", true}}) {
        // Three sides per round, in a rotating order: cat on a default pipe, cat on a pipe of the
        // launch's size, the shell.
        std::vector<Run> cat, cat_sized, shell;
        Conditions conditions{static_cast<double>(blocks * static_cast<long long>(block.size())) / 1e9, shell_pipe,
                              default_pipe, 1e9, 0};
        for (int round = 0; round < rounds; ++round) {
            const double load = load_average();
            conditions.load_low = std::min(conditions.load_low, load);
            conditions.load_high = std::max(conditions.load_high, load);
            Run c, cs, s;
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
            cat.push_back(c);
            cat_sized.push_back(cs);
            shell.push_back(s);
        }
        report(target, "cat as a user's pipeline runs it", default_pipe, cat, shell, conditions, !target.pipe);
        report(target, "cat on a pipe of the shell's size", shell_pipe, cat_sized, shell, conditions, false);
        int incomplete = 0;
        double least = 1;
        for (const Run& s : shell) {
            if (s.complete) continue;
            ++incomplete;
            least = std::min(least, s.delivered);
        }
        if (incomplete > 0) {
            std::printf(
                "    in %d of %d rounds the shell dropped echo lines (%s took less than it read): at least %d%% "
                "delivered; those rounds are not ranked\n",
                incomplete, rounds, target.name, static_cast<int>(least * 100));
        }
        std::fflush(stdout);
    }
    std::printf("load average after: %.2f\n", load_average());
    std::remove(bundle.c_str());
    ::rmdir(bundle_dir);
    return 0;
}
