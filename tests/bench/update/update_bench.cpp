// Times the program's update download, Updater::download (the transfer, BLAKE2b while the bytes
// arrive and the signature check; the verified package is held in memory, as the ready update
// holds it), against what a user does by hand with the same address and file:
//   curl -o <file> && minisign -Vm <file>   the goal: ours at >= 1.0x of it
//   curl -o /dev/null                       the transfer alone, kept nowhere (reported beside it)
// Rounds are interleaved and the order of the three sides turns each round, so all see the same
// load. Each round runs under two conditions, prepared before every side (untimed):
//   warm  the served file is in the page cache, and as much memory as the package takes was
//         just touched and freed;
//   cold  the served file is evicted from the page cache and nothing allocates for 3 s: virtual
//         machines that hand free memory back to the host (free page reporting, about 2 s after
//         it is freed) then fault every new page in from the host, the program's buffer and the
//         page cache of curl's output file alike.
// curl's times are its own count (%{time_total}: its process start is not charged to it);
// minisign's are from its start to its exit. CPU seconds are the processes' user + system time.
// Run through tests/bench/update/run.sh, which makes the package, keys and server.
// Usage: update_bench <package-url> <ca-file> <pubkey-file> <ED-minisig> <Ed-minisig> <package-file> <rounds>
//        <work-dir>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/minisign.h"
#include "updates/updater.h"

extern char** environ;

using namespace quenda;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string b64(const std::string& bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

std::string load_average() {
    std::string s = slurp("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}
double load_1min() { return std::stod(slurp("/proc/loadavg")); }

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    double seconds = -1;  // < 0: failed
    double cpu = 0;
};

// Runs argv with stdout into `out`; wall time from the start to the exit, and its CPU time.
Measure run_tool(const std::vector<std::string>& argv, std::string& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {};
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    rusage usage{};
    wait4(pid, &st, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return {};
    return {wall, cpu_seconds(usage)};
}

// Times a step of this process: wall and CPU (all its threads).
Measure measure(const std::function<bool()>& step) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t = Clock::now();
    const bool ok = step();
    const double wall = std::chrono::duration<double>(Clock::now() - t).count();
    getrusage(RUSAGE_SELF, &after);
    if (!ok) return {};
    return {wall, cpu_seconds(after) - cpu_seconds(before)};
}

// Leaves `bytes` of freshly touched memory to the kernel's free lists.
void warm_free_memory(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, bytes, MADV_POPULATE_WRITE);
    munmap(p, bytes);
}

// Share of the file's pages in the page cache, 0 to 1.
double cached_share(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const off_t size = lseek(fd, 0, SEEK_END);
    void* p = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return -1;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((static_cast<std::size_t>(size) + page - 1) / page);
    std::size_t cached = 0;
    if (mincore(p, static_cast<std::size_t>(size), in.data()) == 0)
        for (unsigned char c : in) cached += c & 1;
    munmap(p, static_cast<std::size_t>(size));
    return in.empty() ? 0 : static_cast<double>(cached) / static_cast<double>(in.size());
}

void cache_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char buf[1 << 16];
    while (read(fd, buf, sizeof buf) > 0) {}
    close(fd);
}

void evict_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

struct Stats {
    double median, low, high;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

enum Side { kOurs, kDevNull, kByHand, kSides };
constexpr const char* kSideNames[kSides] = {"ours (Updater::download, ED)", "curl -o /dev/null",
                                            "curl -o <file> && minisign -Vm <file>"};

struct Condition {
    const char* name;
    const char* what;
    std::array<std::vector<double>, kSides> seconds, cpu;
    std::vector<double> served_cached;  // share of the served file cached when a side started
    void add(Side side, const Measure& m) {
        seconds[side].push_back(m.seconds);
        cpu[side].push_back(m.cpu);
    }
};

// One compared pair, per round: the reference's time over ours (above 1 = ours is faster).
void print_ratio(const char* label, const std::vector<double>& ours, const std::vector<double>& theirs,
                 const char* goal_text, double goal) {
    std::vector<double> r;
    int below = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        r.push_back(theirs[i] / ours[i]);
        if (goal > 0 && r.back() < goal) ++below;
    }
    const Stats s = stats(r);
    std::printf("    %-44s median %.2fx, range %.2fx to %.2fx", label, s.median, s.low, s.high);
    if (goal <= 0) {
        std::printf("  (%s)\n", goal_text);
        return;
    }
    if (s.median >= goal) std::printf("  goal %s: MET (%d of %zu rounds below it)\n", goal_text, below, r.size());
    else
        std::printf("  goal %s: MISSED, median %.2fx (%d of %zu rounds below it)\n", goal_text, s.median, below,
                    r.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr,
                     "usage: %s <package-url> <ca-file> <pubkey-file> <ED-minisig> <Ed-minisig> <package-file> "
                     "<rounds> <work-dir>\n",
                     argv[0]);
        return 2;
    }
    const std::string url = argv[1], ca = argv[2], pub_file = argv[3], package_file = argv[6];
    const std::string sig_files[2] = {argv[4], argv[5]};
    const std::string out_file = (std::filesystem::path(argv[8]) / "downloaded").string();
    const std::string pubkey = b64(slurp(pub_file));
    const std::string signatures[2] = {b64(slurp(sig_files[0])), b64(slurp(sig_files[1]))};
    const std::string package = slurp(package_file);
    const std::uint64_t size = package.size();
    const std::span package_bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    const int rounds = std::max(1, std::atoi(argv[7]));

    auto updater = make_updater({"https://127.0.0.1/unused"}, pubkey, *parse_semver("0.0.76"), ca);
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 1;
    }
    auto release = [&](int alg) {
        return Release{.version = "9.9.9", .semver = *parse_semver("9.9.9"), .url = url, .signature = signatures[alg]};
    };
    const HttpConfig http{.user_agent = "quenda-code/0.0.76", .ca_file = ca};

    auto ours = [&](int alg) {
        // The program keeps the package as the ready update; it is freed after the timed step.
        std::expected<PackageBytes, std::string> bytes;
        return measure([&] {
            bytes = updater->download(release(alg), [](std::size_t, std::optional<std::uint64_t>) {});
            if (!bytes) std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
            return bytes && bytes->size() == size;
        });
    };
    auto curl_to = [&](const std::string& target) {
        std::string out;
        Measure m = run_tool({"curl", "-sS", "--fail", "--cacert", ca, "-o", target, "-w", "%{time_total}", url}, out);
        if (m.seconds >= 0) m.seconds = std::stod(out);  // curl's own count
        return m;
    };
    auto by_hand = [&](int alg) {
        Measure c = curl_to(out_file);
        std::string out;
        Measure v = c.seconds < 0
                        ? Measure{}
                        : run_tool({"minisign", "-Vm", out_file, "-q", "-p", pub_file, "-x", sig_files[alg]}, out);
        std::filesystem::remove(out_file);  // untimed; its pages are dropped, not written back
        if (v.seconds < 0) return Measure{};
        return Measure{c.seconds + v.seconds, c.cpu + v.cpu};
    };

    Condition conditions[2] = {
        {"warm",
         "served file in the page cache, the package's worth of memory touched and freed just before",
         {},
         {},
         {}},
        {"cold", "served file evicted from the page cache, 3 s without allocating before each side", {}, {}, {}},
    };
    std::vector<double> legacy_ours, legacy_devnull, transfer, verify_ours, verify_minisign, loads;

    const std::string load_before = load_average();
    std::printf("update download: %.0f MB package (random bytes), %d rounds, %ld CPUs online, load average %s\n",
                static_cast<double>(size) / 1e6, rounds, sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str());
    std::printf(
        "server: tests/support/https_server.py on 127.0.0.1 (TLS, Content-Length); every side fetches the "
        "same address\n");
    std::string curl_version, minisign_version;
    run_tool({"curl", "--version"}, curl_version);
    run_tool({"minisign", "-v"}, minisign_version);
    std::printf("tools: %s; %s\n", curl_version.substr(0, curl_version.find(" (")).c_str(),
                minisign_version.substr(0, minisign_version.find('\n')).c_str());
    const std::string cpuinfo = slurp("/proc/cpuinfo");
    const std::size_t model = cpuinfo.find("model name");
    std::printf(
        "machine: %s, kernel %s",
        model == std::string::npos
            ? "?"
            : cpuinfo.substr(cpuinfo.find(": ", model) + 2, cpuinfo.find('\n', model) - cpuinfo.find(": ", model) - 2)
                  .c_str(),
        slurp("/proc/sys/kernel/osrelease").c_str());
    std::printf("curl's output file: %s (deleted after each round, untimed)\n\n", out_file.c_str());
    std::printf("round cond order  ours    cpu   | /dev/null cpu   | file+minisign cpu   | vs by hand  vs /dev/null\n");
    for (int i = 0; i < rounds; ++i) {
        for (Condition& cond : conditions) {
            const bool cold = &cond == &conditions[1];
            auto prepare = [&] {
                if (cold) {
                    evict_file(package_file);
                    cond.served_cached.push_back(cached_share(package_file));
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                } else {
                    cache_file(package_file);
                    cond.served_cached.push_back(cached_share(package_file));
                    warm_free_memory(size + (std::size_t{4} << 20));
                }
            };
            Measure m[kSides];
            std::string order;
            for (int k = 0; k < kSides; ++k) {
                const Side side = static_cast<Side>((i + k) % kSides);
                order += "odh"[side];
                prepare();
                m[side] = side == kOurs ? ours(0) : side == kDevNull ? curl_to("/dev/null") : by_hand(0);
                if (m[side].seconds < 0) {
                    std::fprintf(stderr, "round %d (%s): %s failed\n", i + 1, cond.name, kSideNames[side]);
                    return 1;
                }
                cond.add(side, m[side]);
            }
            std::printf("%5d %-4s %-5s %.3f s %.2f | %.3f s %.2f | %.3f s %.2f | %.2fx       %.2fx\n", i + 1, cond.name,
                        order.c_str(), m[kOurs].seconds, m[kOurs].cpu, m[kDevNull].seconds, m[kDevNull].cpu,
                        m[kByHand].seconds, m[kByHand].cpu, m[kByHand].seconds / m[kOurs].seconds,
                        m[kDevNull].seconds / m[kOurs].seconds);
        }
        // Parts of the picture, warm: the legacy signature, the transfer alone, the check alone.
        cache_file(package_file);
        warm_free_memory(size + (std::size_t{4} << 20));
        const Measure legacy = ours(1);
        const Measure devnull = curl_to("/dev/null");
        const Measure t = measure([&] {
            std::uint64_t n = 0;
            auto r = http_get(
                http, url, {},
                [&](std::span<const std::uint8_t> c, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                    n += c.size();
                    return {};
                });
            return r && n == size;
        });
        const Measure v = measure([&] { return minisign_verify(pubkey, signatures[0], package_bytes).has_value(); });
        std::string out;
        const Measure mv = run_tool({"minisign", "-Vm", package_file, "-q", "-p", pub_file, "-x", sig_files[0]}, out);
        if (legacy.seconds < 0 || devnull.seconds < 0 || t.seconds < 0 || v.seconds < 0 || mv.seconds < 0) {
            std::fprintf(stderr, "round %d (parts) failed\n", i + 1);
            return 1;
        }
        legacy_ours.push_back(legacy.seconds);
        legacy_devnull.push_back(devnull.seconds);
        transfer.push_back(t.seconds);
        verify_ours.push_back(v.seconds);
        verify_minisign.push_back(mv.seconds);
        loads.push_back(load_1min());
    }

    std::printf(
        "\norder: o = ours, d = curl -o /dev/null, h = by hand; ratios are the reference's time over ours "
        "(above 1 = ours is faster)\n");
    for (const Condition& cond : conditions) {
        const Stats cached = stats(cond.served_cached);
        std::printf("\n%s: %s (served file cached when a side started: %.0f%% to %.0f%%), %d rounds\n", cond.name,
                    cond.what, cached.low * 100, cached.high * 100, rounds);
        for (int s = 0; s < kSides; ++s) {
            const Stats t = stats(cond.seconds[s]), c = stats(cond.cpu[s]);
            std::printf("    %-44s median %.3f s (%.3f to %.3f), CPU %.2f s\n", kSideNames[s], t.median, t.low, t.high,
                        c.median);
        }
        print_ratio("ours vs curl -o <file> && minisign -Vm <file>", cond.seconds[kOurs], cond.seconds[kByHand],
                    ">= 1.00x", 1.0);
        print_ratio("ours vs curl -o /dev/null", cond.seconds[kOurs], cond.seconds[kDevNull],
                    "no goal: keeps nothing, checks nothing", 0);
    }
    std::printf("\nparts, warm, %d rounds:\n", rounds);
    print_ratio("legacy Ed signature (whole package) vs /dev/null", legacy_ours, legacy_devnull, "no goal", 0);
    print_ratio("http_get, bytes dropped vs curl -o /dev/null", transfer, legacy_devnull, "the transfer alone", 0);
    print_ratio("minisign_verify in memory vs minisign -Vm", verify_ours, verify_minisign, "the check alone", 0);
    const Stats l = stats(loads);
    std::printf("\nload average: %s before, %s after; 1-min load after each round %.1f to %.1f\n", load_before.c_str(),
                load_average().c_str(), l.low, l.high);
    return 0;
}
