// Window events, run events, second launches and the two ending commands.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "shell/lifecycle.h"
#include "tests/support/fake_app.h"

namespace quenda {
namespace {

using testing::FakeApp;
using testing::FakeProcessEnd;

// Each case gets a fresh FakeApp, so ops() holds only what one close request caused. The "Main"
// case shows that the label match is case-sensitive.
TEST(CloseRequests, OnlyACloseRequestOfMainIsTurnedIntoHiding) {
    struct Case {
        std::string label;
        bool prevented;
        std::vector<std::string> ops;
    };
    // clang-format off
    const Case cases[] = {
        {"main", true, {"hide"}},
        {"other", false, {}},
        {"Main", false, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        FakeApp app;
        CloseRequest request;
        handle_close_request(app, c.label, request);
        EXPECT_EQ(request.close_prevented, c.prevented) << c.label;
        EXPECT_EQ(app.ops(), c.ops) << c.label;
    }
    // A failed hide still keeps the window from closing.
    FakeApp app;
    // Making hide fail checks that close_prevented is set whatever hide returns, so a window
    // labelled main is never closed through this path.
    app.fail_ops["hide"] = true;
    CloseRequest request;
    handle_close_request(app, "main", request);
    EXPECT_TRUE(request.close_prevented);
}

TEST(RunEvents, BothExitEventsStopTheBackendAndNothingElseDoes) {
    // Ready is the control case. Only ExitRequested and Exit should set shutting_down on the
    // managed backend state.
    for (RunEvent event : {RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}) {
        FakeApp app;
        auto backend = std::make_shared<DesktopBackendState>();
        // on_run_event receives only the app, so the backend state it stops is the one managed
        // here.
        app.state().manage<std::shared_ptr<DesktopBackendState>>(backend);
        on_run_event(app, event);
        const bool exit_event = event == RunEvent::ExitRequested || event == RunEvent::Exit;
        EXPECT_EQ(backend->shutting_down.load(), exit_event);
    }
}

TEST(ShowMainWindow, UnminimizesShowsAndFocusesInOrderWhateverFails) {
    FakeApp app;
    // Both early steps fail, yet all three ops are still recorded in order. A second launch,
    // whatever its arguments and folder, leads to the same sequence.
    app.fail_ops["unminimize"] = true;
    app.fail_ops["show"] = true;
    on_second_instance(app, {"/usr/bin/quenda-code", "--flag"}, "/somewhere");
    EXPECT_EQ(app.ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));

    FakeApp without;
    // With no main window, show_main_window records nothing at all.
    without.main_window_exists = false;
    show_main_window(without);
    EXPECT_TRUE(without.ops().empty());

    // From another thread the operations are posted and carried out in order.
    FakeApp posted;
    // Called from another thread, the three ops appear in order once flush() carries out what was
    // posted.
    std::thread([&] { show_main_window(posted); }).join();
    posted.flush();
    EXPECT_EQ(posted.ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(EndingCommands, QuitRequestsExitZeroAndRelaunchStopsTheBackendFirst) {
    FakeApp app;
    quit_app(app);
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});

    auto backend = std::make_shared<DesktopBackendState>();
    // In the fake, relaunch_app throws FakeProcessEnd with kind "restart" instead of returning.
    // Reaching FAIL means it returned.
    try {
        relaunch_app(app, backend);
        FAIL() << "relaunch returned";
    } catch (const FakeProcessEnd& end) {
        EXPECT_EQ(end.kind, "restart");
    }
    // This is checked after the throw, so the backend was marked as shutting down before the
    // restart ended the process.
    EXPECT_TRUE(backend->shutting_down.load());
}

}  // namespace
}  // namespace quenda
