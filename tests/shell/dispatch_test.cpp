// The dispatcher: names, argument types, the order in which parameters are obtained, and
// where each command runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/dispatch.h"
#include "shell/services.h"
#include "tests/support/fake_app.h"
#include "tests/support/recording_responder.h"
#include "updates/update_state.h"

namespace quenda {
namespace {

using json = nlohmann::json;
using testing::FakeApp;
using testing::RecordingResponder;

// Builds InvokeArgs from JSON text; every literal passed here must be well formed, since a parse
// failure throws and aborts the test instead of reaching a reader.
InvokeArgs args(const char* text) { return json::parse(text); }

// Each row names the argument text, which reader to call, whether it accepts, and the JSON dump
// expected. Optional readers treat a missing key and null alike as "none", while required readers
// reject both. u32 rejects 2.0 and 2e0 even though they are whole numbers. 4294967295 is the
// largest value accepted, and 4294967296 is one past it.
TEST(ArgumentTypes, TableOfAcceptedAndRejectedValues) {
    struct Case {
        const char* args;
        const char* type;  // text, opt_text, bool, opt_bool, u32
        bool accepted;
        const char* value;  // dump of the accepted value ("none" for an absent optional)
    };
    // clang-format off
    const Case cases[] = {
        {R"({"k":"a b "})", "text", true, R"("a b ")"},
        {R"({})", "text", false, ""},
        {R"({"k":null})", "text", false, ""},
        {R"({"k":1})", "text", false, ""},
        {R"({"k":"x"})", "opt_text", true, R"("x")"},
        {R"({})", "opt_text", true, "none"},
        {R"({"k":null})", "opt_text", true, "none"},
        {R"({"k":false})", "opt_text", false, ""},
        {R"({"k":true})", "bool", true, "true"},
        {R"({})", "bool", false, ""},
        {R"({"k":null})", "bool", false, ""},
        {R"({"k":1})", "bool", false, ""},
        {R"({"k":"true"})", "bool", false, ""},
        {R"({"k":false})", "opt_bool", true, "false"},
        {R"({"k":null})", "opt_bool", true, "none"},
        {R"({})", "opt_bool", true, "none"},
        {R"({"k":0})", "opt_bool", false, ""},
        {R"({"k":0})", "u32", true, "0"},
        {R"({"k":4294967295})", "u32", true, "4294967295"},
        {R"({"k":4294967296})", "u32", false, ""},
        {R"({"k":-1})", "u32", false, ""},
        {R"({"k":2.0})", "u32", false, ""},
        {R"({"k":2e0})", "u32", false, ""},
        {R"({"k":"2"})", "u32", false, ""},
        {R"({"k":null})", "u32", false, ""},
        {R"({})", "u32", false, ""},
        {R"([1,2])", "opt_text", true, "none"},  // not an object: every argument is absent
        {R"("k")", "text", false, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Tags any failure with the reader and the argument text, so the failing row of the table
        // can be identified.
        SCOPED_TRACE(std::string(c.type) + " " + c.args);
        InvokeArgs a = args(c.args);
        std::expected<std::string, std::string> got;
        const std::string type = c.type;
        // Turns the five readers' different result types into one string. An error passes through
        // unchanged. If the value is itself an optional (detected by whether it has has_value()),
        // an empty one becomes "none". Otherwise the value is dumped as JSON, so "x" becomes
        // "\"x\"" and true becomes "true".
        auto show = [](auto&& v) -> std::expected<std::string, std::string> {
            if (!v) return std::unexpected(v.error());
            if constexpr (requires { v->has_value(); }) {
                if (!v->has_value()) return std::string("none");
                return json(**v).dump();
            } else {
                return json(*v).dump();
            }
        };
        // Any type not matched by the earlier branches falls through to the u32 reader.
        if (type == "text") got = show(read_text_arg(a, "k", "cmd"));
        else if (type == "opt_text") got = show(read_optional_text_arg(a, "k", "cmd"));
        else if (type == "bool") got = show(read_bool_arg(a, "k", "cmd"));
        else if (type == "opt_bool") got = show(read_optional_bool_arg(a, "k", "cmd"));
        else got = show(read_u32_arg(a, "k", "cmd"));
        // On a mismatch, the message shows the accepted value or the rejection text, whichever was
        // produced.
        EXPECT_EQ(got.has_value(), c.accepted) << (got ? *got : got.error());
        if (got && c.accepted) {
            EXPECT_EQ(*got, c.value);
        }
        // Every rejection must name both the argument key and the command, each in backticks.
        if (!got) {
            EXPECT_NE(got.error().find("`k`"), std::string::npos) << got.error();
            EXPECT_NE(got.error().find("`cmd`"), std::string::npos) << got.error();
        }
    }
}

// Unlike JSON without the key, raw bytes and unreadable input are rejected even by optional
// readers. The unary + turns each captureless lambda into a function pointer, so both share one
// type in the initializer list.
TEST(ArgumentTypes, RawBytesFailEveryArgumentAndUnreadableJsonSaysWhy) {
    for (auto read : {+[](const InvokeArgs& a) { return read_optional_text_arg(a, "sound", "c").has_value(); },
                      +[](const InvokeArgs& a) { return read_optional_bool_arg(a, "approve", "c").has_value(); }}) {
        EXPECT_FALSE(read(RawBytesArgs{}));
        EXPECT_FALSE(read(UnreadableArgs{"bad surrogate"}));
    }
    // A raw-bytes rejection says so, and an unreadable-input rejection carries the reason text it
    // was built with.
    auto error = read_text_arg(RawBytesArgs{}, "title", "show_session_notification").error();
    EXPECT_NE(error.find("raw bytes"), std::string::npos);
    EXPECT_NE(read_text_arg(UnreadableArgs{"bad surrogate"}, "icon", "set_app_icon").error().find("bad surrogate"),
              std::string::npos);
}

// Registers UpdateState (held through a shared_ptr) and DesktopActionState for every test.
// TrayMenuState is left out so that tests can observe a missing state parameter.
struct DispatchFixture : ::testing::Test {
    FakeApp app;
    DispatchFixture() {
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        app.state().manage<DesktopActionState>();
    }
    // Dispatches on the fake main thread and checks whether the name was handled. An unhandled
    // call returns a placeholder without waiting. Otherwise it blocks until the answer arrives,
    // which for task commands comes later, and requires exactly one delivery.
    RecordingResponder::Answer call(const std::string& name, InvokeArgs a, bool expect_handled = true) {
        auto responder = std::make_shared<RecordingResponder>();
        bool handled = false;
        app.on_main([&] { handled = dispatch_invoke(app, Invoke{name, std::move(a), responder, "main"}); });
        EXPECT_EQ(handled, expect_handled);
        if (!handled) return {false, "<unhandled>"};
        auto answer = responder->wait();
        EXPECT_EQ(responder->deliveries, 1);
        return answer;
    }
};

// Case, a trailing space, a hyphen, the empty name and a plugin-style name all go unhandled. The
// responder is never touched and no exit is requested.
TEST_F(DispatchFixture, NamesMatchExactly) {
    for (const char* name : {"Quit_app", "quit_app ", "quit-app", "", "plugin:window|close"}) {
        auto responder = std::make_shared<RecordingResponder>();
        bool handled = true;
        app.on_main([&] { handled = dispatch_invoke(app, Invoke{name, json::object(), responder, "main"}); });
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(responder->answered());
    }
    EXPECT_TRUE(app.exit_requests().empty());
}

// Parameters are obtained in their declared order and the first failure is the answer. The state
// parameter is checked before any argument. hubHealthy is reported before the malformed
// runningSessions because it is obtained first.
TEST_F(DispatchFixture, FirstFailingParameterDecidesAndTheBodyDoesNotRun) {
    // No TrayMenuState is registered yet: the state parameter fails before any argument.
    auto answer = call("set_tray_status", args(R"({"runningSessions": 2.5})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("trayMenu"), std::string::npos) << answer.text;

    app.state().manage<TrayMenuState>();
    answer = call("set_tray_status", args(R"({"runningSessions": 2.5})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("hubHealthy"), std::string::npos) << answer.text;
    // With hubHealthy present, the error moves on to runningSessions, whose 4294967296 is one past
    // the u32 maximum.
    answer = call("set_tray_status", args(R"({"hubHealthy": true, "runningSessions": 4294967296})"));
    EXPECT_NE(answer.text.find("runningSessions"), std::string::npos) << answer.text;

    // title is obtained before sound, so its absence is reported first. Once title is given, the
    // non-string sound is what fails.
    answer = call("show_session_notification", args(R"({"body": "b", "sessionId": "s", "sound": 3})"));
    EXPECT_NE(answer.text.find("`title`"), std::string::npos) << answer.text;
    answer = call("show_session_notification", args(R"({"title": "t", "body": "b", "sessionId": "s", "sound": 3})"));
    EXPECT_NE(answer.text.find("`sound`"), std::string::npos) << answer.text;
}

// Commands that read no JSON arguments ignore null, arrays, unrelated objects, bare numbers and
// even raw bytes. The expected update status is a fresh UpdateState, serialized as idle with null
// fields.
TEST_F(DispatchFixture, CommandsWithoutJsonParametersIgnoreTheArguments) {
    for (const char* a : {"null", "[1,2]", R"({"x":1})", "7"}) {
        auto answer = call("drain_desktop_actions", args(a));
        EXPECT_TRUE(answer.ok) << a;
        EXPECT_EQ(answer.text, "[]");
        answer = call("get_update_status", args(a));
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.text, R"({"state":"idle","version":null,"error":null,"progress":null})");
    }
    auto answer = call("drain_desktop_actions", RawBytesArgs{});
    EXPECT_TRUE(answer.ok);
}

// quit_app records a single exit request with code 0 and still answers null to the caller.
TEST_F(DispatchFixture, QuitAnswersNullAfterRequestingTheExit) {
    auto answer = call("quit_app", json::object());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

// The dispatcher accepts the call at once. The rejection of the missing icon argument comes from
// the task, and no icon operation is recorded.
TEST_F(DispatchFixture, AsynchronousCommandsAnswerFromTheirTask) {
    // Accepted at once; the task then rejects the missing argument without touching the icon.
    auto answer = call("set_app_icon", json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("`icon`"), std::string::npos) << answer.text;
    EXPECT_TRUE(app.ops().empty());

    // AppContext is registered by setup; before that the endpoint command names it.
    answer = call("get_desktop_backend_endpoint", json::object());
    // Without its registered state, the endpoint command fails and its error names backendState.
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("backendState"), std::string::npos) << answer.text;
}

// Where each body runs, seen from outside: a main-thread command has answered (or ended the
// process) on the event loop's thread before the dispatcher returns; a task answers from a
// thread of its own. Nothing is registered, so every body stops early and touches nothing.
TEST(DispatchKinds, EachCommandRunsWhereTheTableSays) {
    // Expected execution place for each command: answered on the dispatching thread before the
    // dispatcher returns, or answered later from another thread.
    enum Kind { main_thread, task };
    const struct {
        const char* name;
        Kind kind;
        // clang-format off
    } commands[] = {
        {"quit_app", main_thread},
        {"relaunch_app", main_thread},
        {"set_app_icon", task},
        {"set_tray_status", main_thread},
        {"drain_desktop_actions", main_thread},
        {"open_mcp_settings_file", main_thread},
        {"pick_workspace_directory", task},
        {"show_session_notification", main_thread},
        {"get_desktop_backend_endpoint", task},
        {"get_update_status", main_thread},
        {"check_for_update_now", task},
        {"approve_update", task},
        {"restart_to_apply_update", main_thread},
    };
    // clang-format on
    // The settings file's body fails before it writes or opens anything.
    for (const char* name : {"TARVO_MCP_SETTINGS_PATH", "TARVO_DATA_DIR", "TARVO_DIR", "HOME", "USERPROFILE"}) {
        ::unsetenv(name);
    }
    // Each command gets a fresh FakeApp and raw-bytes arguments, so any body that reads an
    // argument fails at once.
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        auto responder = std::make_shared<RecordingResponder>();
        std::thread::id main_id;
        bool answered_before_return = false;
        bool process_ended = false;
        app.on_main([&] {
            main_id = std::this_thread::get_id();
            try {
                // Every name in the table must be handled. The restarting commands end the process
                // through FakeProcessEnd instead of returning.
                EXPECT_TRUE(dispatch_invoke(app, Invoke{c.name, RawBytesArgs{}, responder, "main"}));
            } catch (const testing::FakeProcessEnd&) {
                process_ended = true;  // the restarting commands end the process instead of answering
            }
            answered_before_return = responder->answered();
        });
        // A main-thread command must have answered, or ended the process, before on_main returns.
        // If it answered, the answer must have been delivered on the same thread that ran the
        // dispatcher.
        if (c.kind == main_thread) {
            EXPECT_TRUE(answered_before_return || process_ended);
            if (answered_before_return) {
                EXPECT_EQ(responder->delivered_on, main_id);
            }
        } else {
            EXPECT_FALSE(process_ended);
            // For a task command, wait blocks until the answer arrives, and that answer must come
            // from a thread other than the main one.
            responder->wait();
            EXPECT_NE(responder->delivered_on, main_id);
        }
    }
}

// A body that throws (here the fake, which has no notification service and manages no
// configuration) answers its call with the error, on the main thread and on a task alike, and the next call is served
// as usual.
TEST_F(DispatchFixture, ABodyThatThrowsAnswersWithItsError) {
    // All three required arguments are present, so argument reading succeeds and the failure comes
    // from the body. The thrown message is prefixed with "command <name> failed: ".
    auto answer = call("show_session_notification", args(R"({"title": "t", "body": "b", "sessionId": "s"})"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "command show_session_notification failed: FakeApp: no fake notifications service set");
    // approve_update is a task command, so this checks the same error wrapping on a task thread.
    answer = call("approve_update", json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "command approve_update failed: the application manages no generated context");
    // After both failures, an ordinary command is still answered successfully.
    EXPECT_TRUE(call("get_update_status", json::object()).ok);
}

TEST_F(DispatchFixture, StringAnswersAreJsonEscaped) {
    // The quote, backslash and newline are escaped, and valid UTF-8 (é as C3 A9) passes through
    // unchanged.
    EXPECT_EQ(json_string("a\"b\\c\n\xC3\xA9"), "\"a\\\"b\\\\c\\n\xC3\xA9\"");
    // The invalid byte 0xFF is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(json_string("bad \xFF byte"), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace quenda
