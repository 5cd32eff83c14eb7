// Times the update service's download into memory and its signature check against the curl
// and minisign command-line tools, round by round in turn so that both see the same machine
// load. Run through tests/bench/update/run.sh, which makes the package, keys and server.
// Usage: update_bench <package-url> <ca-file> <pubkey-file> <minisig-file> <package-file> <rounds>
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
#include <sstream>
#include <string>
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

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

struct Series {
    const char* name;
    std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <package-url> <ca-file> <pubkey-file> <minisig-file> <package-file> <rounds>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1], ca = argv[2], pub_file = argv[3], sig_file = argv[4], package_file = argv[5];
    const std::string pubkey = b64(slurp(pub_file)), signature = b64(slurp(sig_file));
    const std::uint64_t size = slurp(package_file).size();
    const int rounds = std::max(1, std::atoi(argv[6]));

    auto updater = make_updater({"https://127.0.0.1/unused"}, pubkey, *parse_semver("0.0.76"), ca);
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 1;
    }
    const Release release{"9.9.9", *parse_semver("9.9.9"), {}, {}, url, signature};
    const HttpConfig http{.user_agent = "quenda-code/0.0.76", .ca_file = ca};

    Series curl_null{"curl -o /dev/null", {}}, discarded{"ours, bytes dropped", {}}, downloaded{"ours, into memory", {}},
        download_verified{"ours, download (verifying while streaming)", {}}, verified{"ours, verify in memory", {}},
        minisign{"minisign -V", {}};
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s failed\n", what);
        return 1;
    };

    for (int i = 0; i < rounds; ++i) {
        std::string out;
        if (!run_tool({"curl", "-sS", "--fail", "--cacert", ca, "-o", "/dev/null", "-w", "%{time_total}", url}, out))
            return fail("curl");
        curl_null.seconds.push_back(std::stod(out));

        auto t = Clock::now();
        std::uint64_t dropped = 0;
        auto r = http_get(http, url, {"Accept: application/octet-stream"},
                          [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                              dropped += chunk.size();
                              return {};
                          });
        discarded.seconds.push_back(seconds_since(t));
        if (!r || dropped != size) return fail("transfer");

        // Into a buffer grown as the updater grows its own, without the signature check.
        t = Clock::now();
        std::vector<std::uint8_t> buffer;
        r = http_get(http, url, {"Accept: application/octet-stream"},
                     [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length) -> std::expected<void, std::string> {
                         if (buffer.empty() && length) {
                             buffer.reserve(*length);
                             const auto huge = std::uintptr_t{2} << 20;
                             const auto b = (reinterpret_cast<std::uintptr_t>(buffer.data()) + huge - 1) & ~(huge - 1);
                             const auto e = (reinterpret_cast<std::uintptr_t>(buffer.data()) + *length) & ~(huge - 1);
                             if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
                         }
                         buffer.insert(buffer.end(), chunk.begin(), chunk.end());
                         return {};
                     });
        downloaded.seconds.push_back(seconds_since(t));
        if (!r || buffer.size() != size) return fail("download into memory");
        buffer = {};

        t = Clock::now();
        auto bytes = updater->download(release, [](std::size_t, std::optional<std::uint64_t>) {});
        download_verified.seconds.push_back(seconds_since(t));
        if (!bytes) return fail(bytes.error().c_str());

        t = Clock::now();
        auto ok = minisign_verify(pubkey, signature, *bytes);
        verified.seconds.push_back(seconds_since(t));
        if (!ok) return fail(ok.error().c_str());
        bytes = {};

        t = Clock::now();
        out.clear();
        if (!run_tool({"minisign", "-V", "-q", "-p", pub_file, "-m", package_file, "-x", sig_file}, out)) return fail("minisign");
        minisign.seconds.push_back(seconds_since(t));
    }

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("%.0f MB, %d rounds, medians:\n", mb, rounds);
    for (const Series* s : {&curl_null, &discarded, &downloaded, &download_verified, &verified, &minisign})
        std::printf("  %-44s %7.3f s %6.0f MB/s\n", s->name, median(s->seconds), mb / median(s->seconds));
    std::printf("  download into memory / curl speed: %.2fx; verification speed vs minisign: %.2fx\n",
                median(curl_null.seconds) / median(downloaded.seconds), median(minisign.seconds) / median(verified.seconds));
    return 0;
}
