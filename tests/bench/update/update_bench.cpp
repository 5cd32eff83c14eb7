// Times the update service's download into memory and its signature check. Run through
// tests/bench/update/run.sh, which makes the package, the keys and the loopback server.
// Usage: update_bench <package-url> <ca-file> <pubkey-file> <minisig-file> <package-file> <rounds>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/updater.h"

using namespace quenda;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const char* path) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <package-url> <ca-file> <pubkey-file> <minisig-file> <package-file> <rounds>\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1], ca = argv[2];
    const std::string pubkey = b64(slurp(argv[3])), signature = b64(slurp(argv[4]));
    const std::string package = slurp(argv[5]);
    const int rounds = std::max(1, std::atoi(argv[6]));

    auto updater = make_updater({"https://127.0.0.1/unused"}, pubkey, *parse_semver("0.0.76"), ca);
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().c_str());
        return 1;
    }
    const Release release{"9.9.9", *parse_semver("9.9.9"), {}, {}, url, signature};

    // The transfer alone, into a buffer grown like the updater's (no signature check).
    HttpConfig http{.user_agent = "quenda-code/0.0.76", .ca_file = ca};
    std::vector<double> download_only, download_verified, verify_only;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        std::vector<std::uint8_t> buffer;
        auto raw = http_get(http, url, {"Accept: application/octet-stream"},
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
        download_only.push_back(seconds_since(t));
        if (!raw || buffer.size() != package.size()) {
            std::fprintf(stderr, "raw download failed\n");
            return 1;
        }
        buffer = {};

        t = Clock::now();
        auto bytes = updater->download(release, [](std::size_t, std::optional<std::uint64_t>) {});
        download_verified.push_back(seconds_since(t));
        if (!bytes || bytes->size() != package.size()) {
            std::fprintf(stderr, "download failed: %s\n", bytes ? "size differs" : bytes.error().c_str());
            return 1;
        }
        t = Clock::now();
        auto ok = minisign_verify(pubkey, signature, *bytes);
        verify_only.push_back(seconds_since(t));
        if (!ok) {
            std::fprintf(stderr, "verification failed: %s\n", ok.error().c_str());
            return 1;
        }
    }
    const double mb = package.size() / 1e6;
    std::printf("download-only %.3f s (%.0f MB/s)\n", median(download_only), mb / median(download_only));
    std::printf("download+verify %.3f s (%.0f MB/s)\n", median(download_verified), mb / median(download_verified));
    std::printf("verify-in-memory %.3f s (%.0f MB/s)\n", median(verify_only), mb / median(verify_only));
    return 0;
}
