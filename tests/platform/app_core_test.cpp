// The application core against a fake of the native hooks: the run order and how the process
// ends, the single-instance hand-over, the close rule, the window's operations and their checks,
// the one monitor lookup behind both the monitor query and centring, the origin the pages must
// have, and where the scheme's answers are made.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_core.h"
#include "tests/support/fake_app_native.h"
#include "tests/support/helpers.h"

namespace quenda {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppNative;
using testing::FakeProcess;
using testing::FakeProcessEnd;
using Calls = std::vector<std::string>;

// Builds the result a fake acquire hook hands back: a role, plus the problem text that the
// unguarded role prints.
SingleInstance with_role(SingleInstanceRole role, std::string problem = "") {
    SingleInstance out;
    out.role = role;
    out.problem = std::move(problem);
    return out;
}

// The shared builder: restart must pass `argv` back unchanged, the guard is keyed by `identifier`,
// and `set_size` raises sizes to the 600×400 minimum.
AppBuilder test_builder() {
    AppBuilder b;
    b.argv = {"/opt/quenda/quenda-code", "--flag"};
    b.identity.identifier = "app.quenda.core-test";
    b.identity.main_window.label = "main";
    b.identity.main_window.title = "Core";
    b.identity.main_window.min_width = 600;
    b.identity.main_window.min_height = 400;
    return b;
}

// One application core on the fake hooks; the thread that makes it is its main thread.
struct Harness {
    // Records each native call in order; tests compare that record with expected `Calls` lists.
    FakeAppNative native;
    FakeProcess process;
    // Held by pointer so one harness can build a fresh core on the same fakes, and `reset` it
    // before the next one (as the restart test does).
    std::unique_ptr<AppCore> core;

    // Only constructs the core. Unless other hooks are given, the fake process's hooks are used,
    // so any process exit arrives as a thrown `FakeProcessEnd`.
    AppCore& make(AppBuilder builder = test_builder(), std::optional<ProcessHooks> hooks = std::nullopt) {
        core = std::make_unique<AppCore>(std::move(builder), native, hooks.value_or(process.hooks()));
        return *core;
    }
    AppCore& built(AppBuilder builder = test_builder()) {
        AppCore& app = make(std::move(builder));
        EXPECT_TRUE(app.build());
        return app;
    }
    // The code the process ended with.
    int run_to_end(AppCore& app) {
        // The fake process ends by throwing `FakeProcessEnd`, so `run` never returns normally
        // here; the catch is the only path that yields the exit code.
        try {
            app.run([this](AppHandle&, RunEvent event) {
                // Indexed by the enum's value, so these names must stay in the order Ready,
                // ExitRequested, Exit.
                static constexpr const char* kNames[] = {"Ready", "ExitRequested", "Exit"};
                native.note(kNames[static_cast<int>(event)]);
                // Lets a case act from inside the run callback, for example on the Exit event.
                if (on_event) on_event(event);
            });
        } catch (const FakeProcessEnd& end) {
            return end.code;
        }
    }
    // Runs fn on another thread while this one, the main thread, serves the loop.
    template <class F>
    auto off_main(F fn) {
        // `launch::async` forces a real second thread, so `fn` runs off the main thread.
        auto result = std::async(std::launch::async, std::move(fn));
        // The main thread keeps pumping the fake loop until the future is ready. A call in `fn`
        // that waits for the loop's answer would otherwise never complete.
        EXPECT_TRUE(testing::eventually([&] {
            native.pump();
            return result.wait_for(0s) == std::future_status::ready;
        }));
        return result.get();
    }
    std::function<void(RunEvent)> on_event;
};

TEST(AppCore, RunsSetupThenTheLoopAndEndsTheProcessAfterTheExitEvents) {
    // Every run that builds well starts the same way: build opens the display, creates the window
    // and runs setup; `run` then reports Ready and enters the loop.
    const Calls built_calls{"open_display", "create_window", "setup", "Ready", "run_loop"};
    auto then = [&](Calls more) {
        Calls all = built_calls;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::string name;
        std::function<void(Harness&)> during_loop;
        std::function<void(Harness&, RunEvent)> on_event;
        bool setup_fails = false;
        Calls calls;
        int code;
        std::string error;
    };
    const std::vector<Case> cases{
        // A second request while exiting changes nothing; the code is the request's.
        {"quit",
         [](Harness& c) {
             // The second request changes nothing: the expected calls hold one ExitRequested and
             // one `quit_loop`.
             c.core->lifecycle().request_exit(3);
             c.core->lifecycle().request_exit(3);
         },
         nullptr, false, then({"ExitRequested", "quit_loop", "Exit"}), 3, ""},
        {"the session ends", [](Harness& c) { c.native.end_request(); }, nullptr, false,
         then({"ExitRequested", "quit_loop", "Exit"}), 0, ""},
        // The display's loss runs the exit event at once; the port then ends the process.
        {"display lost",
         [](Harness& c) {
             // The loss reports Exit and the error line right away; the exit request that follows
             // still goes through the usual ExitRequested, `quit_loop`, Exit path.
             c.native.display_lost();
             c.core->lifecycle().request_exit(0);
         },
         nullptr, false, then({"Exit", "ExitRequested", "quit_loop", "Exit"}), 0,
         "lost the connection to the display\n"},
        // Once the loop has ended nothing can be delivered to it: the process ends at once.
        {"exit requested after the loop", nullptr,
         [](Harness& c, RunEvent event) {
             // A request made during the Exit event adds no `quit_loop`; the process ends with
             // code 5 straight away.
             if (event == RunEvent::Exit) c.core->lifecycle().request_exit(5);
         },
         false, then({"Exit"}), 5, ""},
        {"setup fails",
         nullptr,
         nullptr,
         true,
         {"open_display", "create_window", "setup"},
         101,
         "error while running the application: setup failed: no tray\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness fixture;
        AppBuilder builder = test_builder();
        const bool fails = c.setup_fails;
        // `fails` is captured by value so the lambda does not depend on the case. The check
        // confirms setup runs on the main thread.
        builder.setup = [&fixture, fails](AppHandle& app) -> std::expected<void, std::string> {
            EXPECT_TRUE(app.loop().is_main_thread());
            fixture.native.note("setup");
            if (fails) return std::unexpected(std::string("no tray"));
            return {};
        };
        AppCore& app = fixture.built(std::move(builder));
        // Posted rather than called, so the action runs only once the loop is being pumped, after
        // Ready.
        if (c.during_loop) fixture.native.post([&fixture, &c] { c.during_loop(fixture); });
        if (c.on_event) fixture.on_event = [&fixture, &c](RunEvent event) { c.on_event(fixture, event); };
        // The capture starts before `run` so the exit messages written during it are seen.
        testing::StderrCapture err;
        EXPECT_EQ(fixture.run_to_end(app), c.code);
        EXPECT_EQ(fixture.native.calls(), c.calls);
        EXPECT_EQ(err.text(), c.error);
    }
}

TEST(AppCore, ASecondLaunchHandsOverBeforeTheDisplayAndTheFirstHearsOfItOnTheLoop) {
    Harness h;
    // A launch that hands over must end with code 0 inside `build`, before any native call.
    h.process.acquire = [](std::string_view, SecondInstanceCallback) {
        return with_role(SingleInstanceRole::handed_over);
    };
    try {
        h.make().build();
        // Reaching this line means `build` returned, which a handed-over launch must not do.
        ADD_FAILURE() << "a launch that handed over went on";
    } catch (const FakeProcessEnd& end) {
        EXPECT_EQ(end.code, 0);
    }
    EXPECT_EQ(h.native.calls(), Calls{}) << "nothing native before the hand-over";

    // Nobody to hand over to and no guard: the launch runs as it is, saying why.
    h.process.acquire = [](std::string_view, SecondInstanceCallback) {
        return with_role(SingleInstanceRole::unguarded, "no folder for the guard");
    };
    {
        testing::StderrCapture err;
        // An unguarded launch builds normally and prints the problem text as one line on stderr.
        EXPECT_TRUE(h.make().build());
        EXPECT_EQ(err.text(), "no folder for the guard\n");
    }

    // The running instance: a later launch's message, from the guard's thread, reaches the
    // shell on the main loop.
    SecondInstanceCallback deliver;
    // Keeps the guard's callback so the test can play a later launch by calling it from another
    // thread.
    h.process.acquire = [&](std::string_view identifier, SecondInstanceCallback callback) {
        EXPECT_EQ(identifier, "app.quenda.core-test");
        deliver = std::move(callback);
        return with_role(SingleInstanceRole::first);
    };
    std::vector<std::string> heard;
    AppBuilder builder = test_builder();
    builder.on_second_instance = [&](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
        EXPECT_TRUE(app.loop().is_main_thread());
        heard = args;
        heard.push_back(cwd);
    };
    h.built(std::move(builder));
    // The callback runs on a joined foreign thread; `heard` stays empty until the pump, which
    // shows the delivery is posted to the main loop rather than run in place.
    std::thread([&] { deliver({"quenda-code", "a"}, "/home/u"); }).join();
    EXPECT_TRUE(heard.empty());
    h.native.pump();
    EXPECT_EQ(heard, (std::vector<std::string>{"quenda-code", "a", "/home/u"}));
}

TEST(AppCore, RestartLetsGoOfTheGuardBeforeItStartsTheProgramAgainAndEndsWithZero) {
    Harness h;
    testing::TempDir folder("quenda-core-guard");
    const std::string id = "app.quenda.core-restart";
    for (bool start_fails : {false, true}) {
        SCOPED_TRACE(start_fails);
        std::vector<std::string> started;
        ProcessHooks hooks = h.process.hooks();
        // Uses the real guard in a temporary folder, so the probe below can tell whether the guard
        // is still held.
        hooks.acquire_single_instance = [&](std::string_view identifier, SecondInstanceCallback callback) {
            return acquire_single_instance(identifier, std::move(callback), folder.path);
        };
        hooks.start_again = [&](const std::vector<std::string>& argv) -> std::expected<pid_t, std::string> {
            // The new process must be able to become the running instance.
            auto probe = acquire_single_instance(
                id, [](auto, auto) {}, folder.path, 100ms);
            EXPECT_EQ(probe.role, SingleInstanceRole::first);
            started = argv;
            if (start_fails) return std::unexpected(std::string("no such file"));
            return 4242;
        };
        AppBuilder builder = test_builder();
        builder.identity.identifier = id;
        AppCore& app = h.make(std::move(builder), hooks);
        ASSERT_TRUE(app.build());
        testing::StderrCapture err;
        try {
            // In both cases restart ends the process with 0. When the start fails, the only trace
            // is the stderr line.
            app.lifecycle().restart();
        } catch (const FakeProcessEnd& end) {
            EXPECT_EQ(end.code, 0);
        }
        EXPECT_EQ(started, (std::vector<std::string>{"/opt/quenda/quenda-code", "--flag"}));
        EXPECT_EQ(err.text(), start_fails ? "failed to start the application again\n" : "");
        // Destroying the core before the next loop pass releases its guard, so the next core can
        // take the same identifier.
        h.core.reset();
    }
}

TEST(AppCore, AClosedWindowIsGoneUnlessTheListenerKeepsItOpen) {
    for (bool keep_open : {true, false}) {
        for (bool by_command : {false, true}) {
            SCOPED_TRACE(std::string(keep_open ? "kept" : "closed") +
                         (by_command ? " by the command" : " by its button"));
            Harness fixture;
            std::vector<std::string> asked;
            AppBuilder builder = test_builder();
            builder.close_listener = [&](AppHandle&, const std::string& label, CloseRequest& request) {
                asked.push_back(label);
                if (keep_open) request.prevent_close();
            };
            AppCore& app = fixture.built(std::move(builder));
            // Closing by command and closing by the window's button must behave the same way.
            if (by_command) EXPECT_TRUE(app.main_window().close());
            else fixture.native.events->on_close_requested();
            EXPECT_EQ(asked, std::vector<std::string>{"main"});
            // A prevented close leaves the window in place. Otherwise it is destroyed, and later
            // calls fail: `show` returns false and `is_maximized` reports that the window is gone.
            EXPECT_EQ(app.main_window().exists(), keep_open);
            EXPECT_EQ(app.main_window().show(), keep_open);
            auto maximized = app.main_window().is_maximized();
            if (keep_open) EXPECT_TRUE(maximized.has_value());
            else EXPECT_EQ(maximized.error(), "window main is gone");
            // After build, exactly one native call follows: `show` when the window was kept,
            // `destroy_window` when it was closed.
            Calls expected{"open_display", "create_window"};
            expected.push_back(keep_open ? "show" : "destroy_window");
            EXPECT_EQ(fixture.native.calls(), expected);
        }
    }
}

TEST(AppCore, WindowOperationsRunOnTheMainLoopAndRefuseWhatTheWindowCannotTake) {
    Harness h;
    AppCore& app = h.built();
    MainWindow& window = app.main_window();
    // 16 bytes: a 2×2 RGBA image.
    const std::vector<std::uint8_t> pixels(2 * 2 * 4);
    const Calls at_build{"open_display", "create_window"};
    // Refused before anything is asked of the window.
    EXPECT_FALSE(window.set_size({NAN, 300}));
    EXPECT_FALSE(window.set_size({800, INFINITY}));
    EXPECT_FALSE(window.set_size({0.5, 300}));
    // 16 bytes do not fill 3×2×4 = 24, and a 0×0 image is refused too.
    EXPECT_FALSE(window.set_icon(RgbaImage{pixels, 3, 2, nullptr}));
    EXPECT_FALSE(window.set_icon(RgbaImage{{}, 0, 0, nullptr}));
    // The call record is unchanged, which shows each refusal happened before the native side was
    // asked.
    EXPECT_EQ(h.native.calls(), at_build);

    // On the main thread at once; from another thread posted, not awaited.
    EXPECT_TRUE(window.set_icon(RgbaImage{pixels, 2, 2, nullptr}));
    // From another thread `set_title` returns true at once, but its native call only appears after
    // the pump; until then the last call is still `set_icon`.
    EXPECT_TRUE(std::async(std::launch::async, [&] { return window.set_title("T"); }).get());
    EXPECT_EQ(h.native.calls().back(), "set_icon 2x2");
    h.native.pump();
    EXPECT_EQ(h.native.calls().back(), "set_title T");

    // A toggle goes by the window's state; a query from another thread waits for the loop.
    h.native.window_geometry.maximized = true;
    // The toggle reads the current state: the window is maximized, so the call sent is
    // `unmaximize`.
    EXPECT_TRUE(window.toggle_maximize());
    EXPECT_EQ(h.native.calls().back(), "unmaximize");
    EXPECT_EQ(h.off_main([&] { return window.is_maximized(); }), true);

    // A loop that drops the work answers no query.
    h.native.drop_posts = true;
    // With posts dropped, the query returns an error instead of waiting for ever.
    EXPECT_EQ(h.off_main([&] { return window.is_maximized(); }).error(), "the event loop did not answer");
}

TEST(AppCore, OneMonitorLookupAnswersTheMonitorQueryAndPlacesTheCentredWindow) {
    Harness h;
    AppCore& app = h.built();
    MainWindow& window = app.main_window();
    h.native.window_geometry = {.width = 400,
                                .height = 300,
                                .scale = 2,
                                .frame = LogicalRect{0, 0, 410, 330},
                                .border_width = 10,
                                .border_height = 30,
                                .maximized = false};
    // The monitor's logical work area is 100,50 with size 1000×700, at scale 2.
    h.native.window_monitor = NativeMonitor{{100, 50, 1000, 700}, 2};

    auto monitor = window.current_monitor();
    ASSERT_TRUE(monitor && *monitor);
    EXPECT_EQ((*monitor)->scale_factor, 2.0);
    // Values are reported in physical pixels: 100×2 = 200, 50×2 = 100, 1000×2 = 2000 and 700×2 =
    // 1400.
    EXPECT_EQ((*monitor)->work_area_x, 200);
    EXPECT_EQ((*monitor)->work_area_y, 100);
    EXPECT_EQ((*monitor)->work_area.width, 2000u);
    EXPECT_EQ((*monitor)->work_area.height, 1400u);
    // Inner size is 400 × scale 2 = 800; outer height is the frame's 330 × 2 = 660.
    EXPECT_EQ(window.inner_size()->width, 800u);
    EXPECT_EQ(window.outer_size()->height, 660u);

    // Centred frame included: 100 + (1000 - 410) / 2, 50 + (700 - 330) / 2.
    EXPECT_TRUE(window.center());
    EXPECT_EQ(h.native.calls().back(), "move 395,235");
    // A size asked for counts (raised to the window's minimum) until the window system confirms it.
    EXPECT_TRUE(window.set_size({500.4, 280}));
    // 500.4 is sent as 500. Centring then uses the pending size raised to the 600×400 minimum plus
    // the 10×30 border, so 610×430: 100 + (1000 − 610)/2 = 295 and 50 + (700 − 430)/2 = 185.
    EXPECT_EQ(h.native.calls().back(), "resize 500x280");
    window.center();
    EXPECT_EQ(h.native.calls().back(), "move 295,185");
    // Once the window system confirms the size, the pending request no longer counts, and centring
    // goes back to the 410×330 frame.
    h.native.events->on_configured(600, 400);
    window.center();
    EXPECT_EQ(h.native.calls().back(), "move 395,235");
    // Wider than the work area: the left edge stays inside it.
    h.native.window_geometry.width = 1500;
    // The centred x would fall left of the work area, so it is held at the left edge, 100; y stays
    // 235.
    window.center();
    EXPECT_EQ(h.native.calls().back(), "move 100,235");

    // No monitor: none to report, nowhere to centre.
    h.native.window_monitor.reset();
    // A missing monitor is a successful empty answer, not an error. `center` then returns true
    // without sending a move.
    EXPECT_FALSE(window.current_monitor().value().has_value());
    const std::size_t before = h.native.calls().size();
    EXPECT_TRUE(window.center());
    EXPECT_EQ(h.native.calls().size(), before);
}

TEST(AppCore, OnlyPagesOfTheApplicationsOwnOriginCallAsItsOwn) {
    struct Case {
        bool development;
        std::string development_url;
        std::string scheme, start, allow;
        std::vector<std::pair<std::string, bool>> pages;  // address, own
    };
    const std::vector<Case> cases{
        {false,
         "",
         "quenda",
         "quenda://localhost/index.html",
         "quenda://localhost/*",
         {{"quenda://localhost/index.html", true}, {"https://example.com/", false}, {"", false}}},
        // The pattern carries no port; the page's own origin does.
        {true,
         "http://127.0.0.1:3125/",
         "",
         "http://127.0.0.1:3125/",
         "http://127.0.0.1/*",
         {{"http://127.0.0.1:3125/app", true}, {"http://127.0.0.1:3126/app", false}, {"quenda://localhost/", false}}},
        {true, "", "", "", "/*", {{"http://127.0.0.1:3125/", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.development_url);
        Harness fixture;
        std::vector<bool> own;
        AppBuilder builder = test_builder();
        builder.development_build = c.development;
        builder.identity.development_url = c.development_url;
        // The hook records whether the caller counted as own, then refuses, so the `quit_app` call
        // never ends the process.
        builder.permission = [&](std::string_view, const CallOrigin& origin) -> std::expected<void, std::string> {
            own.push_back(origin.own_origin);
            return std::unexpected(std::string("refused"));
        };
        fixture.built(std::move(builder));
        ASSERT_TRUE(fixture.native.created);
        EXPECT_EQ(fixture.native.created->scheme, c.scheme);
        EXPECT_EQ(fixture.native.created->start_uri, c.start);
        EXPECT_EQ(fixture.native.created->allow_pattern, c.allow);
        for (const auto& [page, is_own] : c.pages) {
            fixture.native.events->on_page_address(page);
            // Sends a whole script message naming `quit_app` after each page change, so the
            // permission hook sees the origin of that page.
            fixture.native.events->on_script_message("1\n\"quit_app\"\n{}", MessageExtent::whole, [](std::string) {});
            ASSERT_FALSE(own.empty());
            EXPECT_EQ(own.back(), is_own) << page;
        }
        // A file dropped onto the window never replaces the page.
        EXPECT_FALSE(fixture.native.events->allows_navigation("file:///home/u/notes.txt"));
        EXPECT_TRUE(fixture.native.events->allows_navigation("quenda://localhost/settings"));
    }
}

TEST(AppCore, QuickAnswersAreMadeAtOnceAndOthersOnAWorkerThenFinishedOnTheLoop) {
    Harness h;
    const std::thread::id main = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> made;  // path, on the main thread
    AppBuilder builder = test_builder();
    // `resolve` records each path after the origin and whether it ran on the main thread. Only
    // addresses ending in "large" count as not quick.
    builder.assets = {
        .resolve =
            [&](std::string_view uri, std::string_view origin) {
                // A lock is needed because `resolve` also runs on a worker thread.
                std::lock_guard<std::mutex> l(mutex);
                made.emplace_back(std::string(uri.substr(origin.size())), std::this_thread::get_id() == main);
                AssetResponse response;
                response.status = uri.ends_with("large") ? 200 : 204;
                return response;
            },
        .is_quick = [](std::string_view uri, std::string_view) { return !uri.ends_with("large"); },
    };
    h.built(std::move(builder));
    std::vector<std::pair<int, bool>> finished;  // status, on the main thread
    auto finish = [&](AssetResponse response) {
        finished.emplace_back(response.status, std::this_thread::get_id() == main);
    };

    h.native.events->on_asset_request("quenda://localhost/small", finish);
    // A quick request is answered at once, on the main thread, before `on_asset_request` returns.
    EXPECT_EQ(finished, (std::vector<std::pair<int, bool>>{{204, true}}));
    h.native.events->on_asset_request("quenda://localhost/large", finish);
    // The slow request is resolved on a worker, and its answer is only delivered once the main
    // loop is pumped.
    ASSERT_TRUE(testing::eventually([&] {
        h.native.pump();
        return finished.size() == 2;
    }));
    EXPECT_EQ(finished.back(), std::pair(200, true));
    // The quick path resolved on the main thread and the slow one off it.
    EXPECT_EQ(made, (std::vector<std::pair<std::string, bool>>{{"/small", true}, {"/large", false}}));
}

TEST(AppCore, PostedWorkThatFailsIsReportedAndTheLoopGoesOn) {
    Harness h;
    AppCore& app = h.built();
    bool after = false;
    EXPECT_TRUE(app.loop().post([] { throw std::runtime_error("broke"); }));
    EXPECT_TRUE(app.loop().post([&] { after = true; }));
    testing::StderrCapture err;
    h.native.pump();
    EXPECT_TRUE(after);
    // The exception from the first posted task is reported with this prefix, and the second task
    // still ran.
    EXPECT_EQ(err.text(), "[desktop] posted work failed: broke\n");
    // Emitting to a label that has no window fails with the label in the message.
    EXPECT_EQ(app.emit_to("other", "e", "null").error(), "no window with label other");
}

}  // namespace
}  // namespace quenda
