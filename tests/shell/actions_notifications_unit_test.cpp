// The desktop action queue and session notifications, against a fake app and service.
#include <gtest/gtest.h>

#include "tests/support/services_fixture.h"

namespace quenda::testing {
namespace {

using Kind = DesktopActionKind;

TEST(DesktopActionsJson, KindsKeysAndEscaping) {
    struct Case {
        std::vector<DesktopAction> actions;
        std::string json;
    };
    // clang-format off
    const Case cases[] = {
        {{}, "[]"},
        {{{Kind::NewSession, {}}, {Kind::OpenSettings, {}}, {Kind::CheckForUpdates, {}}, {Kind::ExportDiagnostics, {}},
          {Kind::ZoomIn, {}}, {Kind::ZoomOut, {}}, {Kind::ZoomReset, {}}},
         R"([{"type":"new-session"},{"type":"open-settings"},{"type":"check-for-updates"},)"
         R"({"type":"export-diagnostics"},{"type":"zoom-in"},{"type":"zoom-out"},{"type":"zoom-reset"}])"},
        // A session id only for open-session, even when another kind carries one.
        {{{Kind::NewSession, "ignored"}, {Kind::OpenSession, "s-1"}},
         R"([{"type":"new-session"},{"type":"open-session","sessionId":"s-1"}])"},
        {{{Kind::OpenSession, "a\"b\\c\nd\re\tf\bg\fh"}},
         R"([{"type":"open-session","sessionId":"a\"b\\c\nd\re\tf\bg\fh"}])"},
        {{{Kind::OpenSession, std::string("\x01\x1f\x7f/", 4)}},
         R"([{"type":"open-session","sessionId":"\u0001\u001f)" "\x7f" R"(/"}])"},
        {{{Kind::OpenSession, "séance ✓ 😀"}}, R"([{"type":"open-session","sessionId":"séance ✓ 😀"}])"},
        {{{Kind::OpenSession, ""}}, R"([{"type":"open-session","sessionId":""}])"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(write_desktop_actions_json(c.actions), c.json);
}

// Each queued action shows the main window with unminimize, show and set_focus, then emits one
// null "desktop-action-pending" event to "main". Three queues give nine ops and three events, and
// the repeated new-session is kept twice.
TEST(DesktopActionQueue, QueueShowsWindowEmitsAndDrainsInOrder) {
    ServicesFixture f;
    queue_desktop_action(f.app, {Kind::OpenSession, "one"});
    queue_desktop_action(f.app, {Kind::NewSession, {}});
    queue_desktop_action(f.app, {Kind::NewSession, {}});  // never merged

    const std::vector<std::string> shown = {"unminimize", "show", "set_focus"};
    std::vector<std::string> ops;
    for (int i = 0; i < 3; ++i) ops.insert(ops.end(), shown.begin(), shown.end());
    EXPECT_EQ(f.app.ops(), ops);
    auto emitted = f.app.emitted();
    ASSERT_EQ(emitted.size(), 3u);
    for (const auto& e : emitted) {
        EXPECT_EQ(e.label, "main");
        EXPECT_EQ(e.event, "desktop-action-pending");
        EXPECT_EQ(e.payload, "null");
    }
    // Draining returns the actions in queue order and leaves the queue empty, as the second drain
    // shows.
    EXPECT_EQ(f.drain_json(),
              R"([{"type":"open-session","sessionId":"one"},{"type":"new-session"},{"type":"new-session"}])");
    EXPECT_EQ(f.drain_json(), "[]");
}

// Once break_lock has been called on the pending list, queueing and draining still go through, and
// the action queued before the break is not lost.
TEST(DesktopActionQueue, BrokenLockIsUsedByQueueAndDrain) {
    ServicesFixture f;
    queue_desktop_action(f.app, {Kind::ZoomIn, {}});
    f.actions().pending_actions.break_lock();
    queue_desktop_action(f.app, {Kind::ZoomOut, {}});
    EXPECT_EQ(f.drain_json(), R"([{"type":"zoom-in"},{"type":"zoom-out"}])");
    queue_desktop_action(f.app, {Kind::ZoomReset, {}});
    EXPECT_EQ(f.drain_json(), R"([{"type":"zoom-reset"}])");
}

// When emitting fails, the action stays queued and one "[desktop]" line is logged; the failure to
// show the window adds nothing to standard error.
TEST(DesktopActionQueue, FailedEmitIsLoggedAndActionStaysQueued) {
    ServicesFixture f;
    f.app.emit_error = "window is gone";
    f.app.main_window_exists = false;  // showing fails too; ignored
    StderrCapture err;
    queue_desktop_action(f.app, {Kind::OpenSettings, {}});
    EXPECT_EQ(err.text(), "[desktop] failed to signal pending action: window is gone\n");
    EXPECT_EQ(f.drain_json(), R"([{"type":"open-settings"}])");
}

// Four threads each queue 50 actions, so exactly 4 × 50 = 200 must be drained.
TEST(DesktopActionQueue, ConcurrentQueuesLoseNothing) {
    ServicesFixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) queue_desktop_action(f.app, {Kind::OpenSession, std::to_string(t)});
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(drain_desktop_actions(f.actions()).size(), 200u);
}

// --- session notifications ---------------------------------------------------------------

TEST(SessionNotification, RequiredFieldsAfterTrimming) {
    // Each field is trimmed before the check, and Unicode spaces such as U+3000 count as
    // whitespace, so a field left empty rejects the whole call before any request is made.
    struct Case {
        std::string title, body, session;
    };
    const Case cases[] = {
        {" \t\n", "body", "s"},
        {"title", "", "s"},
        {"title", "body", "\u3000 "},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        ServicesFixture f;
        auto r = show_session_notification(f.app, c.title, c.body, c.session, "ping");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "notification title, body, and session ID are required");
        EXPECT_TRUE(f.notifications.requests().empty());
    }
}

// A sound that is missing, empty or only whitespace becomes no sound; otherwise it is trimmed.
// Title and body lose surrounding whitespace, including U+00A0, but inner quotes and backslashes
// stay.
TEST(SessionNotification, RequestCarriesTrimmedTextsActionAndSound) {
    struct Case {
        std::optional<std::string> sound;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {" \t ", std::nullopt},
        {"", std::nullopt},
        {"  message-new-instant ", "message-new-instant"},
    };
    for (const auto& c : cases) {
        ServicesFixture f;
        ASSERT_TRUE(
            show_session_notification(f.app, "  Task done\n", "\u00a0All \"tests\" pass \\o/ ", " s-1 ", c.sound)
                .has_value());
        auto requests = f.notifications.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.title, "Task done");
        EXPECT_EQ(r.body, "All \"tests\" pass \\o/");
        EXPECT_TRUE(r.auto_icon);
        ASSERT_EQ(r.actions.size(), 1u);
        EXPECT_EQ(r.actions[0].id, "open-session");
        EXPECT_EQ(r.actions[0].label, "Open");
        EXPECT_EQ(r.sound, c.expected);
        // Answering with a dismissal lets the waiter for notification 0 finish, and wait_released
        // confirms this before the fixture is destroyed.
        f.notifications.respond(0, NotificationResponse{NotificationResponse::Kind::Dismissed, "expired"});
        ASSERT_TRUE(f.notifications.wait_released(0));
    }
}

// The app id is left out only when the executable's folder is exactly "debug" or "release"
// directly inside a folder exactly named "target". A different case, a longer name or a deeper
// folder keeps the id.
TEST(SessionNotification, ApplicationIdUnlessRunFromABuildTree) {
    struct Case {
        std::string executable;
        std::optional<std::string> app_id;
    };
    // clang-format off
    const Case cases[] = {
        {"/opt/quenda/quenda-code", "app.quenda.code"},
        {"/work/main/target/debug/quenda-code", std::nullopt},
        {"/work/main/target/release/quenda-code", std::nullopt},
        {"/work/main/mytarget/debug/quenda-code", "app.quenda.code"},
        {"/work/main/Target/debug/quenda-code", "app.quenda.code"},
        {"/work/main/target/Debug/quenda-code", "app.quenda.code"},
        {"/work/main/target/debug/sub/quenda-code", "app.quenda.code"},
        {"quenda-code", "app.quenda.code"},  // a relative path's folder is empty
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        f.app.executable_result = std::filesystem::path(c.executable);
        ASSERT_TRUE(show_session_notification(f.app, "t", "b", "s", std::nullopt).has_value()) << c.executable;
        EXPECT_EQ(f.notifications.requests().at(0).app_id, c.app_id) << c.executable;
        f.notifications.respond(0, NotificationResponse{NotificationResponse::Kind::Dismissed, ""});
        ASSERT_TRUE(f.notifications.wait_released(0));
    }
}

// An executable that cannot be resolved, a path with no parent ("/" or empty) and a failed show
// each return the prefixed error, and no request is recorded.
TEST(SessionNotification, ErrorsShowNothingAndStartNoWaiter) {
    struct Case {
        std::function<void(ServicesFixture&)> arrange;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {[](ServicesFixture& f) { f.app.executable_result = std::unexpected(std::string("no /proc")); },
         "failed resolving the app executable: no /proc"},
        {[](ServicesFixture& f) { f.app.executable_result = std::filesystem::path("/"); },
         "the app executable has no parent directory"},
        {[](ServicesFixture& f) { f.app.executable_result = std::filesystem::path(""); },
         "the app executable has no parent directory"},
        {[](ServicesFixture& f) { f.notifications.show_error = "no server"; }, "failed showing notification: no server"},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        c.arrange(f);
        auto r = show_session_notification(f.app, "t", "b", "s", std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(f.notifications.requests().empty());
    }
}

// Plain activation and any action id, not just open-session, queue open-session with the trimmed
// id; dismissal and toast failure queue nothing. An error while waiting logs one "[notification]"
// line.
TEST(SessionNotification, ResponsesTable) {
    using R = NotificationResponse::Kind;
    struct Case {
        std::expected<NotificationResponse, std::string> response;
        std::string drained;
        std::string stderr_text;
    };
    const std::string opened = R"([{"type":"open-session","sessionId":"s \"1\""}])";
    // clang-format off
    const Case cases[] = {
        {NotificationResponse{R::Activated, ""}, opened, ""},
        {NotificationResponse{R::ActionActivated, "open-session"}, opened, ""},
        {NotificationResponse{R::ActionActivated, "anything"}, opened, ""},
        {NotificationResponse{R::Dismissed, "dismissed by the user"}, "[]", ""},
        {NotificationResponse{R::Failed, "toast failed"}, "[]", ""},
        {std::unexpected(std::string("the server left")), "[]",
         "[notification] failed waiting for a notification response: the server left\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        StderrCapture err;
        // The session id is trimmed to s "1", whose inner quotes come out escaped in the drained
        // JSON.
        ASSERT_TRUE(show_session_notification(f.app, "t", "b", "  s \"1\"\t", std::nullopt).has_value());
        f.notifications.respond(0, c.response);
        ASSERT_TRUE(f.notifications.wait_released(0));
        f.app.flush();
        EXPECT_EQ(f.drain_json(), c.drained);
        EXPECT_EQ(err.text(), c.stderr_text);
    }
}

// Two notifications for the same session get separate waiters, so notification 1 is released while
// notification 0 is still unanswered. Each activation queues one action and emits one pending
// event, two in total.
TEST(SessionNotification, EachNotificationHasItsOwnWaiter) {
    ServicesFixture f;
    ASSERT_TRUE(show_session_notification(f.app, "t", "b", "same", std::nullopt).has_value());
    ASSERT_TRUE(show_session_notification(f.app, "t", "b", "same", std::nullopt).has_value());
    // The second is answered first: its waiter does not wait for the first one's.
    f.notifications.respond(1, NotificationResponse{NotificationResponse::Kind::Activated, ""});
    ASSERT_TRUE(f.notifications.wait_released(1));
    EXPECT_EQ(f.drain_json(), R"([{"type":"open-session","sessionId":"same"}])");
    f.notifications.respond(0, NotificationResponse{NotificationResponse::Kind::ActionActivated, "open-session"});
    ASSERT_TRUE(f.notifications.wait_released(0));
    EXPECT_EQ(f.drain_json(), R"([{"type":"open-session","sessionId":"same"}])");
    EXPECT_EQ(f.app.emitted().size(), 2u);
}

}  // namespace
}  // namespace quenda::testing
