// Measures the embedded table against the folder it was built from: lookups, and serving a
// request (decode) against reading the same file from disk. Prints a report; asserts nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config/assets.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The best a file server could do: one buffer of the file's size, filled by read().
std::vector<std::uint8_t> read_from_disk(const std::string& path) {
    std::vector<std::uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        for (ssize_t n; got < out.size() && (n = ::read(fd, out.data() + got, out.size() - got)) > 0;) got += n;
        out.resize(got);
    }
    ::close(fd);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    using namespace quenda;
    const EmbeddedAssetTable& table = embedded_frontend_table();
    const std::string dir = QUENDA_BENCH_FRONTEND_DIR;
    const auto listed = list_embedded_assets(table);

    std::size_t stored = 0, distinct_stored = 0, input = 0;
    std::vector<const std::uint8_t*> seen;
    for (const auto& [path, data] : listed) {
        stored += data.size();
        if (std::find(seen.begin(), seen.end(), data.data()) == seen.end()) {
            seen.push_back(data.data());
            distinct_stored += data.size();
        }
        input += read_from_disk(dir + std::string(path)).size();
    }
    std::printf("table: %zu files, %zu distinct streams, %zu displacement pairs, %zu script hashes\n", listed.size(),
                seen.size(), table.assets.displacements.size(), table.global_hashes.size());
    std::printf("size:  %zu input bytes -> %zu stored bytes over all entries, %zu in distinct streams (%.1f%%)\n",
                input, stored, distinct_stored, input ? 100.0 * distinct_stored / input : 0.0);

    // Lookups: every path, and as many absent keys.
    std::vector<std::string> absent;
    for (const auto& [path, data] : listed) absent.push_back(std::string(path) + "x");
    const int rounds = 2000;
    std::size_t found = 0;
    const std::size_t allocations_before = g_allocations;
    auto t = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& [path, data] : listed) found += find_asset_entry(table.assets, path) != nullptr;
    }
    const double hit_ns = seconds_since(t) * 1e9 / (double(rounds) * listed.size());
    t = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& key : absent) found += find_asset_entry(table.assets, key) != nullptr;
    }
    const double miss_ns = seconds_since(t) * 1e9 / (double(rounds) * absent.size());
    const std::size_t lookup_allocations = g_allocations - allocations_before;
    std::printf("find_asset_entry: %.1f ns per hit, %.1f ns per miss, %zu allocations in %zu lookups (%zu found)\n",
                hit_ns, miss_ns, lookup_allocations, 2 * rounds * listed.size(), found);

    // Serving every file as a request, against reading it from disk (page cache warm).
    std::vector<double> serve, disk;
    double serve_total = 0, disk_total = 0;
    std::size_t largest = 0;
    std::string largest_path;
    double largest_serve = 0, largest_disk = 0;
    std::size_t mismatches = 0;
    const int passes = 5;
    for (int pass = 0; pass < passes; ++pass) {
        for (const auto& [path, data] : listed) {
            const std::string uri = "quenda://localhost" + std::string(path);
            auto t0 = Clock::now();
            const AssetResponse r = resolve_asset_request(table, uri, "quenda://localhost");
            const double s = seconds_since(t0);
            t0 = Clock::now();
            const auto d = read_from_disk(dir + std::string(path));
            const double ds = seconds_since(t0);
            if (pass == 0 && !std::string(path).ends_with(".html") && r.body != d) ++mismatches;
            serve.push_back(s);
            disk.push_back(ds);
            serve_total += s;
            disk_total += ds;
            if (d.size() >= largest) {
                if (d.size() > largest) largest_serve = largest_disk = 1e9;
                largest = d.size();
                largest_path = path;
                largest_serve = std::min(largest_serve, s);
                largest_disk = std::min(largest_disk, ds);
            }
        }
    }
    const double n = double(passes) * listed.size();
    std::printf("serve (resolve_asset_request): mean %.1f us, median %.1f us per request, %.0f MB/s\n",
                serve_total / n * 1e6, median(serve) * 1e6, input * passes / serve_total / 1e6);
    std::printf("disk read (page cache):        mean %.1f us, median %.1f us per file,    %.0f MB/s\n",
                disk_total / n * 1e6, median(disk) * 1e6, input * passes / disk_total / 1e6);
    std::printf("largest file (%zu bytes): serve %.2f ms, disk %.2f ms\n", largest, largest_serve * 1e3,
                largest_disk * 1e3);
    // The decode alone, for the stream of the largest file.
    const std::span<const std::uint8_t> largest_stream = find_asset_entry(table.assets, largest_path)->data;
    std::size_t largest_size = 0;
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        const auto decoded = decode_asset_stream(largest_stream);
        best = std::min(best, seconds_since(t0));
        largest_size = decoded ? decoded->size() : 0;
    }
    std::printf("decode_asset_stream alone, largest stream (%zu -> %zu bytes): %.2f ms (%.0f MB/s)\n",
                largest_stream.size(), largest_size, best * 1e3, largest_size / best / 1e6);
    std::printf("bodies differing from disk (non-HTML): %zu\n", mismatches);
    return mismatches == 0 ? 0 : 1;
}
