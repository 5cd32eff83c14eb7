#pragma once
// A fake of the native hooks beneath the application core (platform/native_app.h). Its loop
// runs on the thread that calls run_loop or pump (the test's, which made the core and so is its
// main thread); every hook is recorded as one line, and the window's geometry and monitor are
// whatever the test sets.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_core.h"
#include "tests/support/fake_app_handle.h"

namespace quenda::testing {

class FakeAppNative : public NativeApp {
public:
    FakeAppNative() {
        window_geometry.width = 800;
        window_geometry.height = 600;
    }

    // --- test controls -------------------------------------------------------------------
    bool display = true;
    bool drop_posts = false;  // posted work is freed unrun
    NativeGeometry window_geometry;
    std::optional<NativeMonitor> window_monitor;
    struct Created {
        std::string title, scheme, start_uri, allow_pattern;
    };
    std::optional<Created> created;
    NativeWindowEvents* events = nullptr;  // set when the window is created
    std::function<void()> end_request, display_lost;

    // Adds a line of the test's own, so that the order of both shows in calls().
    void note(std::string line) { record(std::move(line)); }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }
    // Runs what was posted so far on this thread.
    void pump() {
        for (auto fn = next(); fn; fn = next()) run_posted_work(fn);
    }

    // --- NativeApp ---------------------------------------------------------------------------
    bool open_display() override {
        record("open_display");
        return display;
    }
    void post(std::function<void()> fn) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!drop_posts) queue_.push_back(std::move(fn));
    }
    // Serves the queue until quit_loop; an empty queue ends it too, so a test that forgot to
    // quit fails rather than hangs.
    void run_loop() override {
        record("run_loop");
        while (!quit_) {
            auto fn = next();
            if (!fn) break;
            run_posted_work(fn);
        }
    }
    void quit_loop() override {
        record("quit_loop");
        quit_ = true;
    }
    void on_end_request(std::function<void()> fn) override { end_request = std::move(fn); }
    void on_display_lost(std::function<void()> fn) override { display_lost = std::move(fn); }
    NativeServices make_services(AppHandle&) override { return {}; }

    void create_window(const NativeWindowSpec& spec, NativeWindowEvents& window_events) override {
        record("create_window");
        created = Created{spec.settings.title, spec.scheme, spec.start_uri, spec.allow_pattern};
        events = &window_events;
    }
    void destroy_window() override { record("destroy_window"); }
    void act(WindowAction action) override {
        static constexpr const char* kNames[] = {"show",     "hide",     "unminimize", "focus",
                                                 "minimize", "maximize", "unmaximize", "start_drag"};
        record(kNames[static_cast<int>(action)]);
    }
    void set_title(const std::string& title) override { record("set_title " + title); }
    void set_icon(const RgbaImage& icon) override {
        record("set_icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
    }
    void resize(int width, int height) override {
        record("resize " + std::to_string(width) + "x" + std::to_string(height));
    }
    void move(int x, int y) override { record("move " + std::to_string(x) + "," + std::to_string(y)); }
    NativeGeometry geometry() override { return window_geometry; }
    std::optional<NativeMonitor> monitor() override { return window_monitor; }
    void run_script(const std::string& script) override { record("script " + script); }
    // "scheme://host[:port]" of an address with one, as an engine reads it.
    std::string origin_of(std::string_view uri) override {
        const auto scheme_end = uri.find("://");
        if (scheme_end == uri.npos) return {};
        return std::string(uri.substr(0, uri.find('/', scheme_end + 3)));
    }

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(std::move(call));
    }
    std::function<void()> next() {
        std::lock_guard<std::mutex> l(mutex_);
        if (queue_.empty()) return {};
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        return fn;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::string> calls_;
    bool quit_ = false;
};

// Process hooks that end nothing: an end throws FakeProcessEnd, a start again is recorded.
struct FakeProcess {
    std::mutex mutex;
    std::vector<std::vector<std::string>> started;
    bool start_fails = false;
    std::function<SingleInstance(std::string_view, SecondInstanceCallback)> acquire =
        [](std::string_view, SecondInstanceCallback) { return SingleInstance{}; };

    ProcessHooks hooks() {
        return {
            .acquire_single_instance = [this](std::string_view id,
                                              SecondInstanceCallback on_second) { return acquire(id, on_second); },
            .start_again = [this](const std::vector<std::string>& argv) -> std::expected<pid_t, std::string> {
                std::lock_guard<std::mutex> l(mutex);
                started.push_back(argv);
                if (start_fails) return std::unexpected(std::string("no such file"));
                return 4242;
            },
            .end =
                [](int code) {
                    throw FakeProcessEnd{"exit_now", code};
                },
        };
    }
};

}  // namespace quenda::testing
