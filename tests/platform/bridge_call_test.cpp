// The bridge's message envelope: what a page's text turns into before any command sees it.
#include <gtest/gtest.h>

#include <string>

#include "platform/bridge.h"

namespace quenda {
namespace {

using json = nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeCall, TableOfMessages) {
    struct Case {
        const char* name;
        std::string message;
        std::string error;  // empty: a call
        long long id;
        std::string command;
        std::string args;  // dump of JSON arguments, "raw", or "unreadable"
        // clang-format off
    } cases[] = {
        {"ordinary", "12\n\"set_app_icon\"\n{\"icon\":\"chip\"}", "", 12, "set_app_icon", R"({"icon":"chip"})"},
        {"raw bytes", "3\n\"show_session_notification\"\nraw", "", 3, "show_session_notification", "raw"},
        {"unreadable arguments", "4\n\"x\"\n{\"a\":", "", 4, "x", "unreadable"},
        {"arguments not an object", "5\n\"x\"\n[1,2]", "", 5, "x", "[1,2]"},
        {"newline inside the arguments", "6\n\"x\"\n{\"a\":\n1}", "", 6, "x", R"({"a":1})"},
        {"no second line", "7\n\"x\"", "malformed command message", 7, "", ""},
        {"nothing", "", "malformed command message", 0, "", ""},
        {"id not a number", "x\n\"y\"\n{}", "", 0, "y", "{}"},
        {"name not JSON", "8\nquit_app\n{}", "malformed command name: ", 8, "", ""},
        {"name not a string", "9\n[\"quit_app\"]\n{}", "malformed command name: command name is not a string", 9, "", ""},
        {"name nested deep", "10\n" + nested(100000) + "\n{}", "malformed command name: command name is not a string", 10,
         "", ""},
        {"at the depth limit", "11\n\"x\"\n" + nested(kMaxArgumentDepth), "", 11, "x", "nested"},
        {"one level too deep", "12\n\"x\"\n" + nested(kMaxArgumentDepth + 1),
         "invalid args for command `x`: nested deeper than 128 levels", 12, "", ""},
        {"far too deep", "13\n\"plugin:event|emit\"\n{\"event\":\"e\",\"payload\":" + nested(100000) + "}",
         "invalid args for command `plugin:event|emit`: nested deeper than 128 levels", 13, "", ""},
        {"brackets in strings do not nest", "14\n\"x\"\n{\"a\":\"" + std::string(1000, '[') + "\\\"{{\"}", "", 14, "x",
         "strings"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = parse_bridge_call(c.message);
        if (!c.error.empty()) {
            ASSERT_FALSE(call.has_value());
            EXPECT_EQ(call.error().message.substr(0, c.error.size()), c.error) << call.error().message;
            EXPECT_EQ(call.error().id, c.id);
            continue;
        }
        ASSERT_TRUE(call.has_value()) << call.error().message;
        EXPECT_EQ(call->id, c.id);
        EXPECT_EQ(call->command, c.command);
        if (c.args == "raw") {
            EXPECT_TRUE(std::holds_alternative<RawBytesArgs>(call->args));
        } else if (c.args == "unreadable") {
            ASSERT_TRUE(std::holds_alternative<UnreadableArgs>(call->args));
            EXPECT_FALSE(std::get<UnreadableArgs>(call->args).reason.empty());
        } else if (c.args == "nested") {
            EXPECT_TRUE(std::get<json>(call->args).is_array());
        } else if (c.args == "strings") {
            EXPECT_EQ(std::get<json>(call->args)["a"], std::string(1000, '[') + "\"{{");
        } else {
            EXPECT_EQ(std::get<json>(call->args).dump(), c.args);
        }
    }
}

TEST(BridgeCall, TooLargeAMessageIsRefusedUnread) {
    std::string message = "1\n\"set_app_icon\"\n{\"icon\":\"" + std::string(kMaxBridgeMessageBytes, 'x') + "\"}";
    auto call = parse_bridge_call(message);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().message, "command message too large");
    EXPECT_EQ(call.error().id, 1);
}

}  // namespace
}  // namespace quenda
