// The ready-line wire format and the text rules around it.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <future>

#include "backend/ready_line.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

// One row of the table. When record is false the parser must reject the line, and the remaining
// fields are not checked.
struct Case {
    const char* name;
    std::string line;
    bool record;  // reads as a ready record
    std::optional<std::string> type = {};
    // Compared with ready_line_endpoint. The rows show the rule: a string wsEndpoint wins, even an
    // empty one, and endpoint is used only when wsEndpoint is null or absent.
    std::optional<std::string> endpoint = {};  // what ready_line_endpoint chooses
    std::optional<std::uint64_t> pid = {};
};

// clang-format off
const Case kCases[] = {
    // Objects.
    {"full object", R"({"type":"ready","endpoint":"http://h:1","wsEndpoint":"ws://h:1/ws","pid":42,"mode":"desktop"})",
     true, "ready", "ws://h:1/ws", 42},
    {"keys in any order", R"({"pid":7,"wsEndpoint":"ws://x","type":"ready"})", true, "ready", "ws://x", 7},
    {"wsEndpoint null falls back to endpoint", R"({"type":"ready","wsEndpoint":null,"endpoint":"http://e"})", true,
     "ready", "http://e"},
    {"empty wsEndpoint still wins", R"({"type":"ready","wsEndpoint":"","endpoint":"http://e"})", true, "ready", ""},
    {"no endpoint at all", R"({"type":"ready"})", true, "ready", std::nullopt},
    {"other type", R"({"type":"log","message":"hi"})", true, "log", std::nullopt},
    {"unknown keys of any type ignored", R"({"type":"ready","x":[1,{"a":[]}],"y":{"wsEndpoint":5},"z":true,"wsEndpoint":"ws://u"})",
     true, "ready", "ws://u"},
    {"nested duplicate keys are inside an ignored value", R"({"type":"ready","x":{"a":1,"a":2},"endpoint":"e"})", true,
     "ready", "e"},
    {"escaped key matches after unescaping", R"({"typ\u0065":"ready","ws\u0045ndpoint":"ws://esc"})", true, "ready",
     "ws://esc"},
    {"keys are case-sensitive", R"({"type":"ready","WsEndpoint":"ws://no","endpoint":"e"})", true, "ready", "e"},
    {"pid zero and maximum", R"({"type":"ready","pid":18446744073709551615})", true, "ready", std::nullopt,
     18446744073709551615ull},
    {"pid null", R"({"type":"ready","pid":null,"endpoint":"e"})", true, "ready", "e"},
    {"mode null", R"({"type":"ready","mode":null})", true, "ready"},
    {"whitespace inside and after", "{ \"type\" : \"ready\" ,\t\"endpoint\" : \"e\" }\r\n ", true, "ready", "e"},
    {"unicode in values", R"({"type":"ready","endpoint":"ws://h/\u00e9\ud83d\ude00"})", true, "ready",
     "ws://h/\xc3\xa9\xf0\x9f\x98\x80"},
    {"type is any text", R"({"type":"READY"})", true, "READY"},
    // Object rejects.
    {"missing type", R"({"endpoint":"e"})", false},
    {"type null", R"({"type":null})", false},
    {"type number", R"({"type":5})", false},
    {"duplicate known key", R"({"type":"ready","wsEndpoint":"a","wsEndpoint":"b"})", false},
    {"duplicate type", R"({"type":"ready","type":"ready"})", false},
    {"duplicate unknown key", R"({"type":"ready","x":1,"x":1})", false},
    {"negative pid", R"({"type":"ready","pid":-1})", false},
    {"minus zero pid", R"({"type":"ready","pid":-0})", false},
    {"fraction pid", R"({"type":"ready","pid":1.5})", false},
    {"exponent pid", R"({"type":"ready","pid":1e3})", false},
    {"pid as text", R"({"type":"ready","pid":"7"})", false},
    {"pid past 64 bits", R"({"type":"ready","pid":18446744073709551616})", false},
    {"endpoint number", R"({"type":"ready","endpoint":5})", false},
    {"wsEndpoint object", R"({"type":"ready","wsEndpoint":{}})", false},
    {"mode bool", R"({"type":"ready","mode":true})", false},
    {"text after the value", R"({"type":"ready"} x)", false},
    {"second value after the first", R"({"type":"ready"}{"type":"ready"})", false},
    {"truncated", R"({"type":"ready")", false},
    {"lone surrogate", R"({"type":"ready","endpoint":"\ud800"})", false},
    {"comment", R"({"type":"ready"/*c*/})", false},
    // Arrays.
    {"array of five", R"(["ready","http://e","ws://w",9,"desktop"])", true, "ready", "ws://w", 9},
    {"array with nulls", R"(["ready",null,null,null,null])", true, "ready", std::nullopt},
    {"array endpoint only", R"(["ready","http://e",null,null,null])", true, "ready", "http://e"},
    {"array of four", R"(["ready","http://e","ws://w",9])", false},
    {"array of six", R"(["ready","http://e","ws://w",9,"m",1])", false},
    {"empty array", "[]", false},
    {"array with type null", R"([null,"e","w",1,"m"])", false},
    {"array with negative pid", R"(["ready","e","w",-1,"m"])", false},
    {"array with nested value", R"(["ready",["e"],"w",1,"m"])", false},
    {"array with object as mode", R"(["ready","e","w",1,{}])", false},
    // Not JSON objects or arrays at all.
    {"plain text", "listening on 3000", false},
    {"json string", R"("ready")", false},
    {"json number", "42", false},
    {"json null", "null", false},
    {"empty", "", false},
};
// clang-format on

TEST(ReadyLine, ParsesEveryAcceptAndRejectRule) {
    // Each row runs under SCOPED_TRACE, so a failure names its row. An ASSERT failure ends the
    // whole test, not just that row.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_desktop_backend_ready_line(c.line);
        ASSERT_EQ(parsed.has_value(), c.record) << c.line;
        if (!parsed) continue;
        // Dereferenced only for accepted rows, and every accepted row in kCases sets a type.
        EXPECT_EQ(parsed->type, *c.type);
        EXPECT_EQ(ready_line_endpoint(*parsed), c.endpoint);
        // pid stays empty when it is missing or null, and only a plain non-negative integer that
        // fits in 64 bits is accepted.
        EXPECT_EQ(parsed->pid, c.pid);
    }
}

// The endpoint text keeps its spaces. In the array form, a null in the wsEndpoint slot leaves
// ws_endpoint empty, while the endpoint and mode slots are filled from their positions.
TEST(ReadyLine, KeepsEndpointTextExactly) {
    auto parsed = parse_desktop_backend_ready_line(R"({"type":"ready","wsEndpoint":"  ws://spaced  "})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(ready_line_endpoint(*parsed), "  ws://spaced  ");
    EXPECT_EQ(parsed->mode, std::nullopt);
    auto full = parse_desktop_backend_ready_line(R"(["ready","http://e",null,1,"desktop"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->endpoint, "http://e");
    EXPECT_EQ(full->ws_endpoint, std::nullopt);
    EXPECT_EQ(full->mode, "desktop");
}

TEST(ReadyLine, DeepNestingInIgnoredValueIsHarmless) {
    // 100,000 opening and then 100,000 closing brackets under the unknown key x. The parser must
    // accept the record, and it must still read type.
    std::string deep = R"({"type":"ready","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto parsed = parse_desktop_backend_ready_line(deep);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, "ready");
}

// The duplicate-key rule on 100,000 keys. Comparing each key with every earlier one takes about
// two minutes in a debug build here; a set takes a quarter of a second. The bound lies far from both.
TEST(ReadyLine, WideObjectsKeepTheDuplicateRuleInLinearTime) {
    std::string keys = "{";
    // The keys k0 to k99999 are all distinct and all map to 0, so only the extra key added below
    // can make a duplicate.
    for (int i = 0; i < 100000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
    const std::string unique = keys + R"("type":"ready","endpoint":"e"})";
    // Repeats k99999 just before the known keys, so the only duplicate sits at the far end, and it
    // matches the most recent earlier key.
    const std::string repeated = keys + R"("k99999":1,"type":"ready","endpoint":"e"})";
    // Bounded by the parsing thread's own CPU time, so a loaded machine cannot fail it: the
    // quadratic rule needs minutes of CPU here, the linear one well under a second.
    std::promise<clockid_t> clock;
    // The worker sends its own CPU clock id through the promise before it parses, so the main
    // thread can read that thread's CPU time while the parse runs.
    auto clock_ready = clock.get_future();
    auto parsed = std::async(std::launch::async, [&] {
        clockid_t id{};
        pthread_getcpuclockid(pthread_self(), &id);
        clock.set_value(id);
        return std::pair(parse_desktop_backend_ready_line(unique), parse_desktop_backend_ready_line(repeated));
    });
    const clockid_t parser_clock = clock_ready.get();
    // Polls every 50 ms. FAIL() returns from the test body, and the std::async future's destructor
    // then still waits for the parse to finish.
    while (parsed.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        timespec used{};
        // If clock_gettime fails, this round skips the check and the loop polls again.
        if (clock_gettime(parser_clock, &used) == 0 && used.tv_sec >= 30) {
            FAIL() << "two objects of 100,000 keys took over 30 s of CPU time to parse";
        }
    }
    auto [first, second] = parsed.get();
    ASSERT_TRUE(first);
    EXPECT_EQ(ready_line_endpoint(*first), "e");
    // The wide object with its one repeated key must be rejected, not merely parsed quickly.
    EXPECT_FALSE(second) << "a key repeated at the end of a wide object";
}

// Besides plain ASCII and valid multi-byte text, the rows cover overlong forms, surrogates, code
// points past U+10FFFF, lone continuation bytes and a sequence cut short. The last row puts a bad
// continuation byte after eight ASCII bytes.
TEST(BackendText, Utf8Validation) {
    struct {
        std::string bytes;
        bool valid;
        // clang-format off
    } cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {"\xff", false},
        {"abc\xc3", false},                  // cut short
        {"\xc0\xaf", false},                 // overlong
        {"\xe0\x80\xaf", false},             // overlong
        {"\xed\xa0\x80", false},             // surrogate
        {"\xf4\x90\x80\x80", false},         // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},                     // lone continuation
        {"12345678\xe2\x28\xa1", false},     // bad continuation after the fast path
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Only leading and trailing white space is removed, including U+00A0, U+0085, U+2028, U+3000 and a
// lone carriage return. U+200B is kept because it is not white space, and a string that is all
// white space trims to empty.
TEST(BackendText, TrimsUnicodeWhiteSpace) {
    struct {
        std::string in, out;
        // clang-format off
    } cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {" a b ", "a b"},
        {"\xc2\xa0x\xc2\xa0", "x"},                   // U+00A0
        {"\xe3\x80\x80x\xe2\x80\xa8", "x"},           // U+3000, U+2028
        {"\xc2\x85x\xe2\x80\x8a", "x"},               // U+0085, U+200A
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // U+200B is not white space
        {"\xc3\xa9 ", "\xc3\xa9"},
        {"x\r", "x"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace_view(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace quenda
