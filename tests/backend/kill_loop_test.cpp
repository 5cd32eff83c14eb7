// The backend killed 200 times while requests run: it always comes back, one child at a time,
// with no zombies and no growing descriptor count.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<pid_t> endpoint_pid(const std::optional<std::string>& endpoint) {
    if (!endpoint) return std::nullopt;
    auto at = endpoint->rfind("pid=");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(endpoint->substr(at + 4)));
}

TEST(KillLoop, BackendAlwaysComesBackAlone) {
    constexpr auto kPeriod = 50ms;
    constexpr int kKills = 200;
    FakeBackend backend("ready-object");
    const std::size_t fds_at_start = open_fd_count();
    auto state = std::make_shared<DesktopBackendState>();

    std::atomic<bool> requests_on{true};
    std::atomic<std::size_t> most_children{0};
    std::atomic<int> request_failures{0};
    // The helper threads pace themselves on `done`, so they end as soon as it is set.
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
    auto pause_unless_done = [&](std::chrono::milliseconds pace) {
        std::unique_lock lock(done_mutex);
        return !done_changed.wait_for(lock, pace, [&] { return done; });
    };

    launch_desktop_backend(backend.context, state);
    std::thread health([&] { run_backend_health_check(backend.context, state, kPeriod); });
    std::thread monitor([&] {
        do {
            std::size_t live = live_children();
            if (live > most_children) most_children = live;
        } while (pause_unless_done(1ms));
    });
    std::vector<std::thread> requesters;
    for (int i = 0; i < 3; ++i) {
        requesters.emplace_back([&] {
            do {
                if (requests_on) {
                    auto endpoint =
                        get_desktop_backend_endpoint(state, backend.context, {.timeout = 10s, .poll_interval = 10ms});
                    if (!endpoint && !state->shutting_down) ++request_failures;
                }
            } while (pause_unless_done(5ms));
        });
    }

    Clock::duration slowest{}, total{};
    std::size_t most_fds = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // The second half runs without requests: only the health check brings it back.
        requests_on = kill < kKills / 2;
        std::optional<pid_t> pid;
        ASSERT_TRUE(eventually([&] {
            pid = endpoint_pid(stored_endpoint(*state));
            return pid.has_value() && pid == stored_child_pid(*state);
        })) << "kill "
            << kill << ": no endpoint";
        auto killed_at = Clock::now();
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
        ASSERT_TRUE(eventually(
            [&] {
                auto now = endpoint_pid(stored_endpoint(*state));
                return now && *now != *pid;
            },
            60s))
            << "kill " << kill << ": not back";
        slowest = std::max(slowest, Clock::now() - killed_at);
        total += Clock::now() - killed_at;
        for (const auto& child : children_of_self()) {
            EXPECT_NE(child.state, 'Z') << "kill " << kill << ": zombie " << child.pid;
        }
        most_fds = std::max(most_fds, open_fd_count());
    }

    stop_desktop_backend(*state);
    {
        std::lock_guard lock(done_mutex);
        done = true;
    }
    done_changed.notify_all();
    for (auto& t : requesters) t.join();
    monitor.join();
    health.join();

    EXPECT_EQ(request_failures.load(), 0);
    EXPECT_LE(most_children.load(), 1u) << "two children ran at once";
    EXPECT_TRUE(eventually([] { return children_of_self().empty(); }));
    // One child holds three descriptors (pidfd and two pipe ends); an old reader may still be
    // closing its pipe when the new child is up, and the monitor holds a couple under /proc.
    EXPECT_LE(most_fds, fds_at_start + 3 + 8);
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_at_start; }))
        << open_fd_count() << " descriptors open, " << fds_at_start << " at the start";
    std::printf("back after a kill: mean %.1f ms, slowest %.1f ms (health period %lld ms)\n",
                std::chrono::duration<double, std::milli>(total).count() / kKills,
                std::chrono::duration<double, std::milli>(slowest).count(), static_cast<long long>(kPeriod.count()));
}

}  // namespace
}  // namespace quenda
