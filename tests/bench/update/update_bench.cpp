// Times the program's own update download, Updater::download (transfer, hashing and the
// signature check it always does; it never keeps an unverified package), against
// `curl -o /dev/null` on the same loopback address, and its in-memory verification against
// `minisign -V`. Rounds are interleaved and alternate which side goes first, so both see the
// same load. Run through tests/bench/update/run.sh, which makes the package, keys and server.
//
// The download holds the whole package in memory; curl keeps none. On virtual machines that
// hand freed memory back to the host (free page reporting, about 2 s after it is freed),
// touching hundreds of megabytes anew costs the host's faults, up to a second here. So the
// prehashed download is timed twice a round: right after the bench has touched and freed as
// much memory as the package takes ("memory warm", as on a host that keeps it), and after
// 3 s without allocating ("memory cold").
// Usage: update_bench <package-url> <ca-file> <pubkey-file> <ED-minisig> <Ed-minisig> <package-file> <rounds>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater.h"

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

// Runs argv with stdout into a string; false unless it exits with 0.
bool run_tool(const std::vector<std::string>& argv, std::string& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Leaves `bytes` of freshly touched memory to the kernel's free lists (untimed).
void warm_free_memory(std::size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, bytes, MADV_HUGEPAGE);
    madvise(p, bytes, MADV_POPULATE_WRITE);
    munmap(p, bytes);
}

double seconds_of(const std::function<bool()>& step) {
    const auto t = Clock::now();
    if (!step()) return -1;
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One compared pair: the reference tool's time over the program's, per round.
struct Ratio {
    const char* name;
    const char* goal;
    std::vector<double> ours, theirs;
    void add(double our_seconds, double their_seconds) {
        ours.push_back(our_seconds);
        theirs.push_back(their_seconds);
    }
    void print() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(theirs[i] / ours[i]);
        std::sort(r.begin(), r.end());
        const double median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
        std::printf("  %-48s median %.2fx, range %.2fx to %.2fx%s\n", name, median, r.front(), r.back(), goal);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(
            stderr,
            "usage: %s <package-url> <ca-file> <pubkey-file> <ED-minisig> <Ed-minisig> <package-file> <rounds>\n",
            argv[0]);
        return 2;
    }
    const std::string url = argv[1], ca = argv[2], pub_file = argv[3], package_file = argv[6];
    const std::string sig_files[2] = {argv[4], argv[5]};
    const std::string pubkey = b64(slurp(pub_file));
    const std::string signatures[2] = {b64(slurp(sig_files[0])), b64(slurp(sig_files[1]))};
    const std::uint64_t size = slurp(package_file).size();
    const int rounds = std::max(1, std::atoi(argv[7]));

    auto updater = make_updater({"https://127.0.0.1/unused"}, pubkey, *parse_semver("0.0.76"), ca);
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 1;
    }
    auto release = [&](int alg) { return Release{"9.9.9", *parse_semver("9.9.9"), {}, {}, url, signatures[alg]}; };
    const HttpConfig http{.user_agent = "quenda-code/0.0.76", .ca_file = ca};

    auto curl = [&] {
        std::string out;
        if (!run_tool({"curl", "-sS", "--fail", "--cacert", ca, "-o", "/dev/null", "-w", "%{time_total}", url}, out))
            return -1.0;
        return std::stod(out);  // curl's own count: its process start is not charged to it
    };
    auto download = [&](int alg) {
        return seconds_of([&] {
            auto bytes = updater->download(release(alg), [](std::size_t, std::optional<std::uint64_t>) {});
            if (!bytes) std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
            return bytes && bytes->size() == size;
        });
    };
    auto transfer_only = [&] {
        return seconds_of([&] {
            std::uint64_t n = 0;
            auto r = http_get(
                http, url, {},
                [&](std::span<const std::uint8_t> c, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                    n += c.size();
                    return {};
                });
            return r && n == size;
        });
    };
    const std::string package = slurp(package_file);
    const std::span package_bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());

    Ratio warm{"Updater::download, ED, memory warm / curl", "  (goal >= 0.90x)", {}, {}};
    Ratio cold{"Updater::download, ED, memory cold / curl", "  (goal >= 0.90x)", {}, {}};
    Ratio legacy{"Updater::download, Ed (legacy), memory warm / curl", "  (no goal)", {}, {}};
    Ratio transfer{"http_get, bytes dropped / curl", "  (the transfer alone)", {}, {}};
    Ratio verify_ed{"minisign_verify in memory, ED / minisign -V", "", {}, {}};

    const std::string load_before = load_average();
    std::printf("%.0f MB package, %d rounds, %ld CPUs online, load average %s\n", static_cast<double>(size) / 1e6,
                rounds, sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str());
    std::printf(
        "round first  curl     ED warm  ratio  ED cold  ratio  Ed warm  ratio  transfer  verify-ED minisign-V\n");
    for (int i = 0; i < rounds; ++i) {
        const bool curl_first = i % 2 == 0;
        double c = 0, ed_warm = 0, ed_cold = 0, ed_legacy = 0, t = 0, v = 0, m = 0;
        if (curl_first) c = curl();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ed_cold = download(0);
        warm_free_memory(size + (std::size_t{4} << 20));
        ed_warm = download(0);
        warm_free_memory(size + (std::size_t{4} << 20));
        ed_legacy = download(1);
        t = transfer_only();
        if (!curl_first) c = curl();
        v = seconds_of([&] { return minisign_verify(pubkey, signatures[0], package_bytes).has_value(); });
        m = seconds_of([&] {
            std::string out;
            return run_tool({"minisign", "-V", "-q", "-p", pub_file, "-m", package_file, "-x", sig_files[0]}, out);
        });
        if (c < 0 || ed_warm < 0 || ed_cold < 0 || ed_legacy < 0 || t < 0 || v < 0 || m < 0) {
            std::fprintf(stderr, "round %d failed\n", i + 1);
            return 1;
        }
        std::printf("%5d %-6s %.3f s  %.3f s  %.2fx  %.3f s  %.2fx  %.3f s  %.2fx  %.3f s   %.3f s    %.3f s\n", i + 1,
                    curl_first ? "curl" : "ours", c, ed_warm, c / ed_warm, ed_cold, c / ed_cold, ed_legacy,
                    c / ed_legacy, t, v, m);
        warm.add(ed_warm, c);
        cold.add(ed_cold, c);
        legacy.add(ed_legacy, c);
        transfer.add(t, c);
        verify_ed.add(v, m);
    }
    std::printf("speed ratios (the reference's time over ours; above 1 = ours is faster):\n");
    for (const Ratio* r : {&warm, &cold, &legacy, &transfer, &verify_ed}) r->print();
    std::printf("load average: %s before, %s after\n", load_before.c_str(), load_average().c_str());
    return 0;
}
