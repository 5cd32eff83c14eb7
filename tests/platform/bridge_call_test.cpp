// The bridge's message envelope: what a page's text turns into before any command sees it.
#include <gtest/gtest.h>

#include <string>

#include "platform/bridge.h"

namespace quenda {
namespace {

using json = nlohmann::json;

// Depth opening brackets then as many closing ones, so nested(2) is "[[]]", two arrays deep in 2 ×
// depth bytes of text.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An array of count elements, each the text element.
std::string array_of(std::size_t count, const std::string& element) {
    std::string out = "[";
    // Exactly the final length: count elements, count − 1 commas and two brackets, so three "{}"
    // give "[{},{},{}]", 10 = 3 × 3 + 1 bytes.
    out.reserve(count * (element.size() + 1) + 1);
    // A comma goes only before elements after the first, so a count of 0 yields "[]".
    for (std::size_t i = 0; i < count; ++i) out.append(i ? "," : "").append(element);
    return out + "]";
}

// Arguments whose text is exactly size bytes long.
std::string args_of_size(std::size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }

// Each case is one message through parse_bridge_call; the expected error, when not empty, decides
// whether a refusal or a call is checked.
TEST(BridgeCall, TableOfMessages) {
    struct Case {
        const char* name;
        std::string message;
        std::string error;  // empty: a call
        // Expected in the refusal too; 0 where the first line holds no number, as in "nothing" and
        // "id not a number".
        long long id;
        std::string command;
        // Besides a JSON dump, the other words select the checks made in the loop below.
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
        {"name nested deep", "10\n" + nested(2000) + "\n{}", "malformed command name: command name is not a string", 10,
         "", ""},
        {"at the depth limit", "11\n\"x\"\n" + nested(kMaxArgumentDepth), "", 11, "x", "nested"},
        {"one level too deep", "12\n\"x\"\n" + nested(kMaxArgumentDepth + 1),
         "invalid args for command `x`: nested deeper than 128 levels", 12, "", ""},
        {"far too deep", "13\n\"plugin:event|emit\"\n{\"event\":\"e\",\"payload\":" + nested(100000) + "}",
         "invalid args for command `plugin:event|emit`: nested deeper than 128 levels", 13, "", ""},
        {"brackets in strings do not nest", "14\n\"x\"\n{\"a\":\"" + std::string(1000, '[') + "\\\"{{\"}", "", 14, "x",
         "strings"},
        {"arguments of the largest size", "15\n\"x\"\n" + args_of_size(kMaxArgumentBytes), "", 15, "x", "largest"},
        {"arguments one byte larger", "16\n\"x\"\n" + args_of_size(kMaxArgumentBytes + 1),
         "invalid args for command `x`: larger than 1048576 bytes", 16, "", ""},
        // 60 MB that would be 20 million values: the size alone refuses it.
        {"far too large", "17\n\"set_tray_status\"\n{\"a\":" + array_of(20'000'000, "{}") + "}",
         "invalid args for command `set_tray_status`: larger than 1048576 bytes", 17, "", ""},
        // The whole and its elements.
        {"as many values as allowed", "18\n\"x\"\n" + array_of(kMaxArgumentValues - 1, "{}"), "", 18, "x", "many"},
        {"one value more", "19\n\"x\"\n" + array_of(kMaxArgumentValues, "{}"),
         "invalid args for command `x`: more than 65536 values", 19, "", ""},
        {"members count as values", "20\n\"x\"\n{\"a\":" + array_of(kMaxArgumentValues - 2, "0") + "}", "", 20, "x",
         "many"},
        {"one member more", "21\n\"x\"\n{\"b\":1,\"a\":" + array_of(kMaxArgumentValues - 2, "0") + "}",
         "invalid args for command `x`: more than 65536 values", 21, "", ""},
        {"a long head", "22\n\"" + std::string(kMaxBridgeHeadBytes, 'x') + "\"\n{}", "command message too large", 22, "",
         ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Failures inside the loop are reported with the case's name.
        SCOPED_TRACE(c.name);
        auto call = parse_bridge_call(c.message);
        if (!c.error.empty()) {
            ASSERT_FALSE(call.has_value());
            // Only a prefix is compared, because some answers end in text from the JSON parser, as
            // "malformed command name: " does.
            EXPECT_EQ(call.error().message.substr(0, c.error.size()), c.error) << call.error().message;
            // A refused call still carries the id read from its first line, so its answer can be
            // matched to it.
            EXPECT_EQ(call.error().id, c.id);
            continue;
        }
        // The streamed message is built only when the assertion fails, that is when there is an
        // error to read.
        ASSERT_TRUE(call.has_value()) << call.error().message;
        EXPECT_EQ(call->id, c.id);
        EXPECT_EQ(call->command, c.command);
        if (c.args == "raw") {
            // Arguments that do not begin as JSON, like "raw", stay as raw bytes rather than being
            // refused.
            EXPECT_TRUE(std::holds_alternative<RawBytesArgs>(call->args));
        } else if (c.args == "unreadable") {
            // Unparsable arguments still make a call, holding a non-empty reason instead of a
            // tree.
            ASSERT_TRUE(std::holds_alternative<UnreadableArgs>(call->args));
            EXPECT_FALSE(std::get<UnreadableArgs>(call->args).reason.empty());
        } else if (c.args == "nested") {
            // At exactly kMaxArgumentDepth levels the outermost value is parsed as an array.
            EXPECT_TRUE(std::get<json>(call->args).is_array());
        } else if (c.args == "strings") {
            // The brackets and braces inside the string value were not counted as nesting.
            EXPECT_EQ(std::get<json>(call->args)["a"], std::string(1000, '[') + "\"{{");
        } else if (c.args == "largest") {
            // The string is 8 bytes shorter than the arguments because {"a":""} itself is 8 bytes.
            EXPECT_EQ(std::get<json>(call->args)["a"].get_ref<const std::string&>().size(), kMaxArgumentBytes - 8);
        } else if (c.args == "many") {
            // Only checked non-empty; comparing a dump of 65535 values would add nothing.
            EXPECT_FALSE(std::get<json>(call->args).empty());
        } else {
            // The dump is compared, so the case with a newline inside the arguments comes back as
            // {"a":1}.
            EXPECT_EQ(std::get<json>(call->args).dump(), c.args);
        }
    }
}

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// The UTF-16 units of a UTF-8 text.
std::size_t units_of(std::string_view utf8) {
    // Counts one unit per byte that is not a continuation byte (10xxxxxx), two for a lead byte of
    // 0xF0 or more; "é" (C3 A9) is one unit, the smile's four bytes are two.
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// What the transport hands over of a message longer than kMaxBridgeMessageUnits: the UTF-8 of
// its first kBridgeCutUnits units, a pair split by the cut as U+FFFD.
std::string cut_of(std::string_view message) {
    // Follows the test's own reading of the transport, to build the head that a cut message
    // carries.
    std::string out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < message.size() && units < kBridgeCutUnits;) {
        const auto lead = static_cast<unsigned char>(message[i]);
        // The length of a character comes from its lead byte: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A four-byte character needs two units; with only one left it becomes the replacement
        // character's three bytes and the head ends there.
        if (length == 4 && units + 2 > kBridgeCutUnits) {
            out += "\xEF\xBF\xBD";
            break;
        }
        out.append(message.substr(i, length));
        // Four-byte characters advance the count by two, matching units_of.
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return out;
}

// A message too long to cross whole crosses as its head: the answer is exactly the one the
// whole message gets, whatever the head holds.
TEST(BridgeCall, ACutMessageGetsTheAnswerOfTheWholeOne) {
    // Every expected refusal for arguments ends with this suffix.
    const std::string larger = ": larger than 1048576 bytes";
    const std::string smile = "\U0001F600";  // two units
    struct Case {
        const char* name;
        std::string head;
        std::string filler;  // repeated until the message is too long to cross whole
        // Compared as a prefix, since the last case ends in the parser's own message.
        std::string error;   // the answer begins with it
        // clang-format off
    } cases[] = {
        {"plain name", "17\n\"set_tray_status\"\n", "\u00e9", "invalid args for command `set_tray_status`" + larger},
        {"accented name", "17\n\"set_tray_statu\u00e9\"\n", "\u00e9", "invalid args for command `set_tray_statu\u00e9`" + larger},
        {"escaped name", "17\n\"set_tray\\\\status\"\n", "x", "invalid args for command `set_tray\\status`" + larger},
        {"name with a unicode escape", "17\n\"set_tray_statu\\u00e9\"\n", "x", "invalid args for command `set_tray_statu\u00e9`" + larger},
        {"no id", "x\n\"y\"\n", "\u00e9", "invalid args for command `y`" + larger},
        {"raw", "3\n\"y\"\nraw", "\u00e9", "invalid args for command `y`" + larger},
        {"arguments cut inside a pair", "1\n\"x\"\n", smile, "invalid args for command `x`" + larger},
        {"head ending at the last byte read", "1\n\"" + std::string(kMaxBridgeHeadBytes - 4, 'x') + "\"\n", "x",
         "invalid args for command `xxx"},
        {"head ending a byte later", "1\n\"" + std::string(kMaxBridgeHeadBytes - 3, 'x') + "\"\n", "x", "command message too large"},
        {"head within the units but not the bytes", "1\n\"" + repeat("\u00e9", 3000) + "\"\n", "x", "command message too large"},
        {"head cut inside a pair", "12\n\"", smile, "command message too large"},
        {"no second line", "5\n", "\u00e9", "command message too large"},
        {"no line at all", "", "\u00e9", "command message too large"},
        {"name not a string", "9\n[\"quit_app\"]\n", "\u00e9", "malformed command name: command name is not a string"},
        {"name nested deep", "10\n" + nested(2000) + "\n", "x", "malformed command name: command name is not a string"},
        {"name not JSON", "8\n\"set_tray\\q\"\n", "\u00e9", "malformed command name: [json.exception.parse_error"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Adds one repeat more than the units left after the head, so the whole passes
        // kMaxBridgeMessageUnits: a 20-unit head with "é" gets limit − 20 + 1 fillers, limit + 1
        // units.
        const std::string whole =
            c.head + repeat(c.filler, (kMaxBridgeMessageUnits - units_of(c.head)) / units_of(c.filler) + 1);
        // These two assertions check the test's own setup, not the parser.
        ASSERT_GT(units_of(whole), kMaxBridgeMessageUnits);
        const std::string cut = cut_of(whole);
        ASSERT_LE(units_of(cut), kBridgeCutUnits);
        const auto of_whole = parse_bridge_call(whole);
        // The same head parsed as cut must give the same refusal and id as the whole message,
        // whatever its head holds.
        const auto of_cut = parse_bridge_call(cut, MessageExtent::cut);
        ASSERT_FALSE(of_whole.has_value());
        ASSERT_FALSE(of_cut.has_value());
        EXPECT_EQ(of_cut.error().message, of_whole.error().message);
        EXPECT_EQ(of_cut.error().id, of_whole.error().id);
        EXPECT_EQ(of_cut.error().message.substr(0, c.error.size()), c.error) << of_cut.error().message;
    }
}

// Whatever a message that claims to be cut holds, it is refused, with an answer a whole message
// could get; its arguments are never read.
TEST(BridgeCall, ACutMessageIsNeverACall) {
    // Each message is parsed as cut; error is the expected prefix of its refusal.
    struct Case {
        std::string message;
        std::string error;
    } cases[] = {
        {"1\n\"quit_app\"\n{}", "invalid args for command `quit_app`: larger than 1048576 bytes"},
        {"2\n\"show_session_notification\"\nraw",
         "invalid args for command `show_session_notification`: larger than 1048576 bytes"},
        {"3\n\"x\"\n" + nested(kMaxArgumentDepth + 1), "invalid args for command `x`: larger than 1048576 bytes"},
        {"4\n\"x\"\n", "invalid args for command `x`: larger than 1048576 bytes"},
        {"5\n\"x\"", "command message too large"},
        {"", "command message too large"},
        {"7\nquit_app\n{}", "malformed command name: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Even an ordinary call such as quit_app with {} is refused as too large once it is marked
        // cut.
        const auto call = parse_bridge_call(c.message, MessageExtent::cut);
        ASSERT_FALSE(call.has_value());
        EXPECT_EQ(call.error().message.substr(0, c.error.size()), c.error) << call.error().message;
    }
}

// Counts a value as 1 plus the counts of its elements, and iterating an object visits its member
// values, so {"a":1,"b":[true,null]} gives 1 + 1 + (1 + 2) = 5.
std::size_t tree_values(const json& value) {
    std::size_t count = 1;
    if (value.is_structured())
        for (const auto& element : value) count += tree_values(element);
    return count;
}

// The values are counted as the tree holds them, before it is built: every array element and
// object member, and the whole.
TEST(BridgeCall, JsonExtentCountsTheValuesOfTheTree) {
    struct Case {
        const char* text;
        // An empty text holds no value, so 0 suffices for it.
        std::size_t values;  // as many as the tree holds; one bound less is too many
        // The depth of arrays and objects, with any scalar at 0; one less must give too_deep.
        std::size_t depth;
    } cases[] = {
        {"", 0, 0},
        {"1", 1, 0},
        {"\"a,b,[{\"", 1, 0},
        {"[]", 1, 1},
        {" [ 1 , 2 ,\t3\n] ", 4, 1},
        {"[{},[],{ },[ ]]", 5, 2},
        {"{\"a\":1,\"b\":[true,null]}", 5, 2},
        {"{\"a\\\",\":{\"b\":{}}}", 3, 3},
        {"[[[\"]]]\"]]]", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty text is skipped here because json::parse throws on it; json_extent is still
        // checked.
        if (*c.text) {
            EXPECT_EQ(tree_values(json::parse(c.text)), c.values);
        }
        // At exactly the counted bounds the text is within, including "\"a,b,[{\"", whose commas
        // and brackets sit inside a string.
        EXPECT_EQ(json_extent(c.text, c.depth, c.values), JsonExtent::within);
        if (c.values > 0) {
            // One bound below the count must be refused as too many values, showing each value is
            // counted.
            EXPECT_EQ(json_extent(c.text, c.depth, c.values - 1), JsonExtent::too_many_values);
        }
        if (c.depth > 0) {
            // Likewise one level less than the depth is refused, which is checked only where there
            // is nesting.
            EXPECT_EQ(json_extent(c.text, c.depth - 1, c.values), JsonExtent::too_deep);
        }
    }
}

}  // namespace
}  // namespace quenda
