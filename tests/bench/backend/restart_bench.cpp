// Restart latency of the stand-in backend (tarvo-cli + Node.js): from its death (SIGKILL) to
// the new endpoint being served, with a waiting endpoint request and with the health check alone.
//   backend_restart_bench <source root> [rounds=10] [health_period_ms=5000]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "backend/backend.h"

using namespace quenda;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> stored(DesktopBackendState& state) { return *state.backend_endpoint.lock(); }

pid_t child_pid(DesktopBackendState& state) {
    auto lock = state.process.lock();
    return *lock ? (*lock)->process.id() : -1;
}

void report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("  %-34s mean %8.1f ms  median %8.1f ms  max %8.1f ms  (n=%zu)\n", name, sum / ms.size(),
                ms[ms.size() / 2], ms.back(), ms.size());
}

std::string wait_for_new_endpoint(DesktopBackendState& state, const std::string& old) {
    for (;;) {
        auto now = stored(state);
        if (now && *now != old) return *now;
        std::this_thread::sleep_for(200us);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <source root> [rounds] [health_period_ms]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 10;
    const auto period = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 5000);
    ::unsetenv("TARVO_DESKTOP_CLI_BIN");
    ::unsetenv("TARVO_DESKTOP_BACKEND_BUNDLE");
    AppContext context{root, root, root + "/resources"};

    std::printf("restart latency of the stand-in backend, %d rounds\n", rounds);

    // Cold start: nothing running to the first endpoint.
    {
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) {
            auto state = std::make_shared<DesktopBackendState>();
            auto start = Clock::now();
            auto endpoint = get_desktop_backend_endpoint(state, context);
            if (!endpoint) {
                std::fprintf(stderr, "no endpoint: %s\n", endpoint.error().c_str());
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            stop_desktop_backend(*state);
        }
        report("first start (request)", ms);
    }

    // A request arrives at the death and asks until it gets the new endpoint.
    {
        auto state = std::make_shared<DesktopBackendState>();
        std::vector<double> ms;
        auto endpoint = get_desktop_backend_endpoint(state, context);
        for (int r = 0; r < rounds && endpoint; ++r) {
            auto killed_at = Clock::now();
            ::kill(child_pid(*state), SIGKILL);
            std::string old = *endpoint;
            do {
                endpoint = get_desktop_backend_endpoint(state, context);
            } while (endpoint && *endpoint == old);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed_at).count());
        }
        stop_desktop_backend(*state);
        if (!endpoint) {
            std::fprintf(stderr, "request failed: %s\n", endpoint.error().c_str());
            return 1;
        }
        report("death -> endpoint (waiting request)", ms);
    }

    // Only the health check notices.
    {
        auto state = std::make_shared<DesktopBackendState>();
        launch_desktop_backend(context, state);
        std::thread health([&] { run_backend_health_check(context, state, period); });
        std::vector<double> ms;
        std::string current = wait_for_new_endpoint(*state, "");
        for (int r = 0; r < rounds; ++r) {
            auto killed_at = Clock::now();
            ::kill(child_pid(*state), SIGKILL);
            current = wait_for_new_endpoint(*state, current);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - killed_at).count());
            // Kill at a different phase of the period each round.
            std::this_thread::sleep_for(period * ((r * 37) % 100) / 100);
        }
        stop_desktop_backend(*state);
        health.join();
        char name[64];
        std::snprintf(name, sizeof name, "death -> endpoint (health, %lld ms)", static_cast<long long>(period.count()));
        report(name, ms);
    }
    return 0;
}
