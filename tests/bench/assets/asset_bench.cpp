// Measures the embedded table against the folder it was built from, in this process: lookups,
// and making an answer (resolve_asset_request: lookup and decode) against reading the same file
// from disk, in interleaved rounds, both into uninitialised buffers. The request as the program
// serves it, in a web view, is window_bench.py's. Every heap allocation is counted (malloc and
// its kin, which operator new and the brotli decoder end up in). Prints a report; asserts no time.
//
//   quenda_asset_bench [rounds, default 9]
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/assets.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<std::size_t> g_allocations{0};

void* counted(void* p) {
    if (p != nullptr) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

}  // namespace

// Replaces the C library's allocator entry points for the whole process, shared libraries
// included, so nothing allocates behind the counter.
extern "C" {
void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, std::size_t n) { return counted(__libc_realloc(p, n)); }
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    void* p = counted(__libc_memalign(align, n));
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The best a file server could do: one buffer of the file's size, not zero-filled first (as the
// decoder's is not), filled by read().
quenda::AssetBytes read_from_disk(const std::string& path) {
    quenda::AssetBytes out;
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
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The 1-minute load average, taken at every round.
std::vector<double> g_round_load;

void sample_load() {
    double load = 0;
    if (getloadavg(&load, 1) == 1) g_round_load.push_back(load);
}

// "median 0.52, range 0.49-0.55 over 9 rounds, load 3.10-3.40": the median of the per-round
// figures, their range, and the load over the rounds.
void print_spread(const char* what, const std::vector<double>& per_round, const char* unit, int digits) {
    const auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
    const auto [load_lo, load_hi] = std::minmax_element(g_round_load.begin(), g_round_load.end());
    std::printf("%-46s median %.*f%s, range %.*f-%.*f over %zu rounds, load %.2f-%.2f\n", what, digits,
                median(per_round), unit, digits, *lo, digits, *hi, per_round.size(),
                g_round_load.empty() ? 0.0 : *load_lo, g_round_load.empty() ? 0.0 : *load_hi);
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    if (getloadavg(load, 3) == 3) {
        std::printf("load average %s: %.2f %.2f %.2f (%ld cores online, this run on %d of them)\n", when, load[0],
                    load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&cpus));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quenda;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const EmbeddedAssetTable& table = embedded_frontend_table();
    const std::string dir = QUENDA_BENCH_FRONTEND_DIR;
    const auto listed = list_embedded_assets(table);
    print_load("at start");

    std::size_t stored = 0, distinct_stored = 0, input = 0;
    std::vector<const std::uint8_t*> seen;
    std::vector<std::string> disk_paths, uris;
    for (const auto& [path, data] : listed) {
        stored += data.size();
        if (std::find(seen.begin(), seen.end(), data.data()) == seen.end()) {
            seen.push_back(data.data());
            distinct_stored += data.size();
        }
        disk_paths.push_back(dir + std::string(path));
        uris.push_back("quenda://localhost" + std::string(path));
        input += read_from_disk(disk_paths.back()).size();
    }
    std::printf("table: %zu files, %zu distinct streams, %zu displacement pairs, %zu script hashes\n", listed.size(),
                seen.size(), table.assets.displacements.size(), table.global_hashes.size());
    std::printf("size:  %zu input bytes -> %zu stored bytes over all entries, %zu in distinct streams (%.1f%%)\n",
                input, stored, distinct_stored, input ? 100.0 * distinct_stored / input : 0.0);

    // Correctness first: a fast wrong answer is no answer.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const AssetResponse r = resolve_asset_request(table, uris[i], "quenda://localhost");
        if (r.status != 200 || r.body != read_from_disk(disk_paths[i])) ++mismatches;
    }

    std::vector<std::string> absent;
    for (const auto& [path, data] : listed) absent.push_back(std::string(path) + "x");
    std::size_t found = 0, lookup_allocations = 0;
    std::vector<double> hit_ns, miss_ns;
    std::vector<double> ratio, serve_us, disk_us, serve_mbps, disk_mbps, largest_ratio, allocs_beyond_body;
    std::size_t max_allocs = 0;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (read_from_disk(disk_paths[i]).size() > read_from_disk(disk_paths[largest]).size()) largest = i;
    }

    for (int round = 0; round < rounds; ++round) {
        sample_load();
        // Lookups: every path, then as many absent keys.
        const std::size_t before = g_allocations;
        auto t = Clock::now();
        for (int r = 0; r < 200; ++r) {
            for (const auto& [path, data] : listed) found += find_asset_entry(table.assets, path) != nullptr;
        }
        hit_ns.push_back(seconds_since(t) * 1e9 / (200.0 * listed.size()));
        t = Clock::now();
        for (int r = 0; r < 200; ++r) {
            for (const auto& key : absent) found += find_asset_entry(table.assets, key) != nullptr;
        }
        miss_ns.push_back(seconds_since(t) * 1e9 / (200.0 * absent.size()));
        lookup_allocations += g_allocations - before;

        // Every file served as a request and read from disk, one after the other; which goes
        // first alternates between rounds.
        double serve_total = 0, disk_total = 0;
        std::vector<double> serve_each, disk_each;
        std::size_t allocs = 0;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            double s = 0, d = 0;
            for (int k = 0; k < 2; ++k) {
                if ((k == 0) == (round % 2 == 0)) {
                    const std::size_t a0 = g_allocations;
                    const auto t0 = Clock::now();
                    const AssetResponse r = resolve_asset_request(table, uris[i], "quenda://localhost");
                    s = seconds_since(t0);
                    const std::size_t n = g_allocations - a0;
                    allocs += n;
                    max_allocs = std::max(max_allocs, n);
                } else {
                    const auto t0 = Clock::now();
                    const auto body = read_from_disk(disk_paths[i]);
                    d = seconds_since(t0);
                }
            }
            serve_each.push_back(s);
            disk_each.push_back(d);
            serve_total += s;
            disk_total += d;
        }
        ratio.push_back(disk_total / serve_total);
        serve_us.push_back(median(serve_each) * 1e6);
        disk_us.push_back(median(disk_each) * 1e6);
        serve_mbps.push_back(input / serve_total / 1e6);
        disk_mbps.push_back(input / disk_total / 1e6);
        largest_ratio.push_back(disk_each[largest] / serve_each[largest]);
        // The body is the one allocation a served request needs (it is handed to the web view).
        allocs_beyond_body.push_back(double(allocs) / listed.size() - 1.0);
    }

    std::printf(
        "\nserve = resolve_asset_request alone (lookup + decode into an uninitialised buffer, in this process);\n"
        "disk = open+fstat+read of the decoded file into an uninitialised buffer of its size (page cache warm);\n"
        "each file one after the other on this thread, which side goes first alternating between rounds\n");
    print_spread("serve throughput / disk throughput:", ratio, "x", 2);
    print_spread("  serve throughput", serve_mbps, " MB/s", 0);
    print_spread("  disk throughput", disk_mbps, " MB/s", 0);
    print_spread("  serve, median request", serve_us, " us", 1);
    print_spread("  disk, median file", disk_us, " us", 1);
    char what[128];
    std::snprintf(what, sizeof what,
                  "largest file (%s) serve/disk throughput:", std::string(listed[largest].first).c_str());
    print_spread(what, largest_ratio, "x", 2);
    print_spread("allocations per request beyond the body:", allocs_beyond_body, "", 2);
    std::printf("%-46s %zu\n", "most allocations in one request:", max_allocs);
    print_spread("find_asset_entry, hit:", hit_ns, " ns", 1);
    print_spread("find_asset_entry, miss:", miss_ns, " ns", 1);
    std::printf("%-46s %zu (%zu found)\n", "allocations in all lookups:", lookup_allocations, found);

    // The decode alone: the largest file, and the largest that the program decodes on its main
    // loop (answers up to kQuickAssetBytes), which must take well under a millisecond.
    const AssetEntry* largest_quick = nullptr;
    for (const AssetEntry& e : table.assets.entries) {
        if (e.size <= kQuickAssetBytes && (largest_quick == nullptr || e.size > largest_quick->size))
            largest_quick = &e;
    }
    for (const AssetEntry* entry : {find_asset_entry(table.assets, listed[largest].first), largest_quick}) {
        if (entry == nullptr) continue;
        std::vector<double> decode_ms;
        for (int round = 0; round < rounds; ++round) {
            const auto t0 = Clock::now();
            const auto decoded = read_embedded_asset(table, entry->path);
            decode_ms.push_back(seconds_since(t0) * 1e3);
            if (!decoded || decoded->size() != entry->size) ++mismatches;
        }
        std::snprintf(what, sizeof what, "read_embedded_asset alone, %s (%zu -> %zu B):",
                      entry == largest_quick ? "largest made at once" : "largest", entry->data.size(), entry->size);
        print_spread(what, decode_ms, " ms", 3);
    }
    std::printf("bodies differing from disk: %zu\n", mismatches);
    print_load("at end");
    return mismatches == 0 ? 0 : 1;
}
