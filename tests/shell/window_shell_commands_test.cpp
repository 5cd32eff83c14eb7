// The window shell's own commands on the fake application: what each asks of the window or
// the notification service, what it answers, and how it fails.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/window_shell_commands.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_notifications.h"
#include "tests/support/recording_responder.h"

namespace quenda {
namespace {

using json = nlohmann::json;
using testing::FakeApp;
using testing::FakeNotifications;
using testing::RecordingResponder;

struct Outcome {
    bool handled = false;
    std::optional<RecordingResponder::Answer> answer;  // none: left unanswered
};

Outcome run(AppHandle& app, const std::string& command, const char* args) {
    auto responder = std::make_shared<RecordingResponder>();
    Invoke invoke{command, json::parse(args), responder, std::string(kMainWindowLabel)};
    Outcome out;
    out.handled = dispatch_window_shell_command(app, invoke);
    if (responder->answered()) out.answer = responder->wait();
    return out;
}

TEST(WindowShellCommands, EachCommandAsksTheWindowShellAndAnswers) {
    struct Case {
        std::string command;
        const char* args;
        std::function<void(FakeApp&, FakeNotifications&)> arrange;
        bool ok;
        std::string answer;
        std::vector<std::string> ops;
    };
    auto none = [](FakeApp&, FakeNotifications&) {};
    const std::string set_title_error = "invalid args `value` for command set_title: expected a string";
    // clang-format off
    const std::vector<Case> cases{
        {"plugin:window|start_dragging", "{}", none, true, "null", {"start_drag"}},
        {"plugin:window|toggle_maximize", "{}", none, true, "null", {"toggle_maximize"}},
        {"plugin:window|internal_toggle_maximize", "{}", none, true, "null", {"toggle_maximize"}},
        {"plugin:window|minimize", "{}", none, true, "null", {"minimize"}},
        {"plugin:window|close", "{}", none, true, "null", {"close"}},
        {"plugin:window|set_title", R"({"value":"T \"1\""})", none, true, "null", {"set_title T \"1\""}},
        {"plugin:window|set_title", "{}", none, false, set_title_error, {}},
        {"plugin:window|set_title", R"({"value":3})", none, false, set_title_error, {}},
        // The window's state, and a window that is gone, which is not maximized.
        {"plugin:window|is_maximized", "{}", [](FakeApp& a, FakeNotifications&) { a.maximized = true; }, true, "true", {}},
        {"plugin:window|is_maximized", "{}", none, true, "false", {}},
        {"plugin:window|is_maximized", "{}",
         [](FakeApp& a, FakeNotifications&) { a.maximized = std::unexpected(std::string("window main is gone")); }, true,
         "false", {}},
        // A failing window operation still answers: the page has nothing to do about it.
        {"plugin:window|minimize", "{}", [](FakeApp& a, FakeNotifications&) { a.main_window_exists = false; }, true,
         "null", {}},
        {"plugin:app|name", "{}", none, true, R"("Quenda \"Code\"")", {}},
        {"plugin:app|version", "{}", none, true, R"("1.2.3-beta.1")", {}},
        {"plugin:notification|is_permission_granted", "{}", none, true, "true", {}},
        {"plugin:notification|request_permission", "{}", none, true, R"("granted")", {}},
        {"plugin:notification|notify", R"({"options":{"title":"T","body":"B"}})", none, true, "null", {}},
        {"plugin:notification|notify", R"({"options":{"title":"T","body":"B"}})",
         [](FakeApp&, FakeNotifications& n) { n.show_error = "no server"; }, false, "failed showing notification: no server",
         {}},
        {"plugin:notification|notify", "{}",
         [](FakeApp& a, FakeNotifications&) { a.executable_result = std::unexpected(std::string("gone")); }, false,
         "failed resolving the app executable: gone", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        FakeApp app;
        FakeNotifications notifications;
        app.notification_service = &notifications;
        app.identity_record.product_name = "Quenda \"Code\"";
        app.identity_record.version = *parse_semver("1.2.3-beta.1");
        c.arrange(app, notifications);
        const Outcome out = run(app, c.command, c.args);
        EXPECT_TRUE(out.handled);
        ASSERT_TRUE(out.answer.has_value());
        EXPECT_EQ(out.answer->ok, c.ok);
        EXPECT_EQ(out.answer->text, c.answer);
        EXPECT_EQ(app.ops(), c.ops);
    }
}

// The page's notification goes the way of the session notifications: the application's icon,
// and its desktop entry unless it runs from a build tree.
TEST(WindowShellCommands, NotifyShowsTheApplicationsOwnNotification) {
    for (const char* executable : {"/opt/quenda/quenda-code", "/src/quenda/target/debug/quenda-code"}) {
        SCOPED_TRACE(executable);
        FakeApp app;
        FakeNotifications notifications;
        app.notification_service = &notifications;
        app.executable_result = std::filesystem::path(executable);
        const Outcome out = run(app, "plugin:notification|notify", R"({"options":{"title":"Done","body":"It ran"}})");
        ASSERT_TRUE(out.answer && out.answer->ok);
        const auto shown = notifications.requests();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Done");
        EXPECT_EQ(shown[0].body, "It ran");
        EXPECT_TRUE(shown[0].auto_icon);
        const bool installed = std::string_view(executable).starts_with("/opt");
        EXPECT_EQ(shown[0].app_id, installed ? std::optional(app.identity().identifier) : std::nullopt);
        EXPECT_TRUE(shown[0].actions.empty());
    }
}

// Both tables have one runner: a body that throws answers its call, here a notification
// without a notification service.
TEST(WindowShellCommands, ABodyThatThrowsAnswersWithItsError) {
    FakeApp app;
    const Outcome out = run(app, "plugin:notification|notify", "{}");
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answer.has_value());
    EXPECT_FALSE(out.answer->ok);
    EXPECT_EQ(out.answer->text,
              "command plugin:notification|notify failed: FakeApp: no fake notifications service set");
}

// Names the table does not have are left to the bridge (which answers "not found"); the
// application's own commands go to their dispatcher, the window shell's to this table.
TEST(WindowShellCommands, UnknownNamesAreLeftUnansweredAndCallsAreRoutedByPrefix) {
    FakeApp app;
    for (const char* command : {"plugin:window|set_size", "plugin:event|listen", "plugin:window|Close", "quit_app"}) {
        const Outcome out = run(app, command, "{}");
        EXPECT_FALSE(out.handled) << command;
        EXPECT_FALSE(out.answer.has_value()) << command;
    }

    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(dispatch_call(app, Invoke{"plugin:window|set_size", json::object(), responder, "main"}));
    EXPECT_FALSE(responder->answered());
    EXPECT_TRUE(dispatch_call(app, Invoke{"plugin:window|minimize", json::object(), responder, "main"}));
    EXPECT_EQ(app.ops(), std::vector<std::string>{"minimize"});
    responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(dispatch_call(app, Invoke{"minimize", json::object(), responder, "main"}));
    responder = std::make_shared<RecordingResponder>();
    app.on_main([&] {
        EXPECT_TRUE(dispatch_call(app, Invoke{"drain_desktop_actions", json::object(), responder, "main"}));
    });
}

}  // namespace
}  // namespace quenda
