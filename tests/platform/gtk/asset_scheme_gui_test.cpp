// The window shell's own scheme in a real web view: where each answer is made. A page fetches
// large files, which the resolver holds back, and small ones behind them. Runs under
// tests/support/run-gui.sh.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/app_gtk.h"
#include "tests/support/helpers.h"
#include "tests/support/main_loop.h"

namespace quenda::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPage = R"(<!DOCTYPE html><html><body><script>
(async () => {
  const large = Promise.all([0, 1, 2, 3, 4, 5].map(async (i) =>
    (await (await fetch('/large-' + i)).arrayBuffer()).byteLength));
  for (let i = 0; i < 5; i++) await (await fetch('/small-' + i)).text();
  await fetch('/after-small');
  await fetch('/after-large?' + (await large).join(','));
})();
</script></body></html>)";
constexpr std::size_t kLargeSize = 1 << 20;

struct Served {
    std::string path;
    bool on_main_thread = false;
    pid_t thread = 0;
    int large_done = 0;  // large answers made before this one was asked for
};

// Answers every request; answers to "/large-…" are not quick, and wait until released.
class Site {
public:
    explicit Site(std::thread::id main_thread) : main_thread_(main_thread) {}

    AssetResolver resolver() {
        return {
            .resolve = [this](std::string_view uri, std::string_view origin) { return resolve(uri, origin); },
            .is_quick = [](std::string_view uri, std::string_view) { return uri.find("/large-") == uri.npos; },
        };
    }

    void release_large() {
        std::lock_guard<std::mutex> l(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<Served> served() {
        std::lock_guard<std::mutex> l(mutex_);
        return served_;
    }
    std::optional<Served> find(std::string_view prefix) {
        for (const Served& s : served()) {
            if (s.path.starts_with(prefix)) return s;
        }
        return std::nullopt;
    }

private:
    AssetResponse resolve(std::string_view uri, std::string_view origin) {
        const std::string path(uri.substr(origin.size()));
        const bool large = path.starts_with("/large-");
        std::unique_lock<std::mutex> l(mutex_);
        served_.push_back({path, std::this_thread::get_id() == main_thread_, gettid(), large_done_});
        AssetResponse response;
        if (large) {
            // Bounded, so that a shell that made this answer on the main loop fails the test
            // rather than hanging it.
            cv_.wait_for(l, 60s, [this] { return released_; });
            ++large_done_;
            response.body.assign(kLargeSize, 'x');
        } else if (path == "/" || path == "/index.html") {
            response.body.assign(kPage.begin(), kPage.end());
        } else {
            response.body.assign(path.begin(), path.end());
        }
        response.content_type = large ? "application/octet-stream" : "text/html";
        response.headers = {{{"Content-Type", response.content_type}, {"Access-Control-Allow-Origin", origin}}};
        return response;
    }

    const std::thread::id main_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int large_done_ = 0;
    std::vector<Served> served_;
};

TEST(AssetScheme, SmallAnswersAreMadeAtOnceAndLargeOnesOnAFewWorkers) {
    TempDir instance_dir("quenda-scheme");
    ScopedEnv instance("QUENDA_SINGLE_INSTANCE_DIR", instance_dir.path.string());
    static Site site(std::this_thread::get_id());  // the application, which uses it, is never destroyed
    AppBuilder builder;
    builder.identity.product_name = "Scheme test";
    builder.identity.identifier = "app.quenda.scheme-test";
    builder.identity.main_window.label = "main";
    builder.identity.main_window.title = "Scheme test";
    builder.assets = site.resolver();
    ASSERT_TRUE(gtk::build_application(std::move(builder)));

    // The main loop goes on answering while every large answer is held back.
    ASSERT_TRUE(pump_main_loop_until([&] { return site.find("/after-small").has_value(); })) << "small answers stalled";
    EXPECT_EQ(site.find("/after-small")->large_done, 0);

    site.release_large();
    ASSERT_TRUE(pump_main_loop_until([&] { return site.find("/after-large").has_value(); }));
    EXPECT_EQ(site.find("/after-large")->path, "/after-large?1048576,1048576,1048576,1048576,1048576,1048576");

    std::set<pid_t> large_threads;
    int large = 0;
    for (const Served& s : site.served()) {
        SCOPED_TRACE(s.path);
        if (s.path.starts_with("/large-")) {
            EXPECT_FALSE(s.on_main_thread);
            large_threads.insert(s.thread);
            ++large;
        } else {
            // No thread of its own, and no trip back to the main loop.
            EXPECT_TRUE(s.on_main_thread);
        }
    }
    EXPECT_EQ(large, 6);
    // Thread ids are handed out anew for every thread started: a thread per request shows six.
    EXPECT_LT(large_threads.size(), 6u);
}

}  // namespace
}  // namespace quenda::testing
