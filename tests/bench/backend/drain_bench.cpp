// Drain throughput: a backend writing lines to stdout, read by the shell's stdout reader,
// against `cat > /dev/null` on the same stream in the same run. Prints a report.
//   backend_drain_bench [bytes=1000000000] [line_length=100] [rounds=5]
// The backend is this program itself in writer mode (--write), so the stream costs one pipe.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"

using namespace quenda;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Writer mode: bytes of line_length-byte lines on stdout, in 1 MiB writes.
int write_lines(long long bytes, int line_length) {
    std::string chunk;
    while (chunk.size() < (1u << 20)) {
        chunk.append(static_cast<std::size_t>(line_length - 1), 'x');
        chunk.push_back('\n');
    }
    while (bytes > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
        const char* p = chunk.data();
        while (n > 0) {
            ssize_t w = ::write(STDOUT_FILENO, p, n);
            if (w <= 0) return 1;
            p += w;
            n -= static_cast<std::size_t>(w);
            bytes -= w;
        }
    }
    return 0;
}

std::string self_path() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string generator(long long bytes, int line_length) {
    std::string command = "'";
    command += self_path();
    command += "' --write ";
    command += std::to_string(bytes);
    command += ' ';
    command += std::to_string(line_length);
    return command;
}

double run_cat(const std::string& gen) {
    auto start = Clock::now();
    auto child = ChildProcess::spawn({.program = "/bin/sh",
                                      .args = {"-c", gen + " | cat > /dev/null"},
                                      .stdout_mode = StdioMode::Null,
                                      .stderr_mode = StdioMode::Inherit});
    if (!child || !child->wait()) std::abort();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ReaderRun {
    double seconds;
    long rss_growth_kib;
};

ReaderRun run_reader(const std::string& gen) {
    UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto state = std::make_shared<DesktopBackendState>();
    long rss_before = rss_kib();
    std::atomic<bool> done{false};
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
        while (!done) {
            rss_peak = std::max(rss_peak.load(), rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = Clock::now();
    auto child = ChildProcess::spawn({.program = "/bin/sh",
                                      .args = {"-c", "exec " + gen},
                                      .stdout_mode = StdioMode::Pipe,
                                      .stderr_mode = StdioMode::Inherit});
    if (!child) std::abort();
    {
        EchoOutput echo(devnull.get());
        read_backend_stdout(state, std::move(*child->take_stdout()), 0, echo);
    }
    (void)child->wait();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    return {seconds, rss_peak - rss_before};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--write") return write_lines(std::stoll(argv[2]), std::stoi(argv[3]));
    long long bytes = argc > 1 ? std::stoll(argv[1]) : 1'000'000'000LL;
    int line_length = argc > 2 ? std::stoi(argv[2]) : 100;
    int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
    const std::string gen = generator(bytes, line_length);
    const double mb = static_cast<double>(bytes) / 1e6;

    std::vector<double> cat_times, reader_times;
    long worst_growth = 0;
    for (int r = 0; r < rounds; ++r) {
        cat_times.push_back(run_cat(gen));
        auto run = run_reader(gen);
        reader_times.push_back(run.seconds);
        worst_growth = std::max(worst_growth, run.rss_growth_kib);
    }
    // Rounds alternate between the two so that load from elsewhere hits both alike.
    std::printf("drain throughput: %.0f MB in %d-byte lines, echo to /dev/null, %d rounds each\n", mb, line_length,
                rounds);
    std::printf("                        median               best\n");
    std::printf("  cat > /dev/null      %7.3f s %7.0f MB/s  %7.3f s %7.0f MB/s\n", median(cat_times),
                mb / median(cat_times), best(cat_times), mb / best(cat_times));
    std::printf("  stdout reader        %7.3f s %7.0f MB/s  %7.3f s %7.0f MB/s\n", median(reader_times),
                mb / median(reader_times), best(reader_times), mb / best(reader_times));
    std::printf("  reader / cat         %7.2fx               %7.2fx   (goal >= 0.80x)\n",
                median(cat_times) / median(reader_times), best(cat_times) / best(reader_times));
    std::printf("  reader RSS growth    %7ld KiB at the peak of any round\n", worst_growth);
    return 0;
}
