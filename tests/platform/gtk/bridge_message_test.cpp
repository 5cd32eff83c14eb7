// The transport's read of a relay message out of the script engine that holds it: which values
// are messages, when one is cut, and that a long one is never copied out whole. Needs no display.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "platform/gtk/bridge_message.h"
#include "tests/support/helpers.h"

namespace quenda::gtk {
namespace {

using quenda::testing::reset_peak_rss;
using quenda::testing::status_kib;

constexpr std::size_t kCut = kBridgeCutUnits;
const std::string kWhole = std::to_string(kMaxBridgeMessageUnits);

std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

struct Engine {
    GObjectPtr<JSCContext> context{jsc_context_new()};

    GObjectPtr<JSCValue> eval(const std::string& code) {
        GObjectPtr<JSCValue> value(jsc_context_evaluate(context.get(), code.c_str(), -1));
        EXPECT_EQ(jsc_context_get_exception(context.get()), nullptr) << code;
        return value;
    }
};

TEST(BridgeMessage, StringsAreReadWholeUpToTheBoundAndCutPastIt) {
    const std::string e = "\u00e9";
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string script;
        std::optional<std::string> text;  // none: no message
        MessageExtent extent = MessageExtent::whole;
    } cases[] = {
        {"'1\\n\"x\"\\n{}'", "1\n\"x\"\n{}"},
        {"''", ""},
        {"'a\\0b'", std::string("a\0b", 3)},
        // Converting stops at an unpaired surrogate; here it reads as U+FFFD and the rest follows.
        {"'a\\ud800b\\udc00c'", "a" + replacement + "b" + replacement + "c"},
        {"'\\u00e9'.repeat(" + kWhole + ")", repeat(e, kMaxBridgeMessageUnits)},
        {"'\\u00e9'.repeat(" + kWhole + " + 1)", repeat(e, kCut), MessageExtent::cut},
        // The cut falls between the halves of a pair.
        {"'x'.repeat(" + std::to_string(kCut - 1) + ") + '\\ud83d\\ude00'.repeat(" + kWhole + ")",
         repeat("x", kCut - 1) + replacement, MessageExtent::cut},
        // The relay's cut head, and one longer than the relay would cut.
        {"['1\\n\"x\"\\n{}']", "1\n\"x\"\n{}", MessageExtent::cut},
        {"['\\u00e9'.repeat(5e6)]", repeat(e, kCut), MessageExtent::cut},
        {"[]", std::nullopt},
        {"['a', 'b']", std::nullopt},
        {"[1]", std::nullopt},
        {"[['x']]", std::nullopt},
        {"42", std::nullopt},
        {"null", std::nullopt},
        {"undefined", std::nullopt},
        {"({length: 1, 0: 'x'})", std::nullopt},
    };
    Engine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script.substr(0, 80));
        auto value = engine.eval(c.script);
        ASSERT_TRUE(value);
        const BridgeMessageText message = read_bridge_message(value.get());
        EXPECT_EQ(message.bytes != nullptr, c.text.has_value());
        EXPECT_EQ(message.text(), c.text.value_or(""));
        EXPECT_EQ(message.extent, c.extent);
        EXPECT_EQ(jsc_context_get_exception(engine.context.get()), nullptr);
    }
}

// 60 million units, 120 MB of UTF-8, as a string and as the relay's array: the read copies out
// its head alone. Converting the whole would take at least those 120 MB.
TEST(BridgeMessage, AHugeMessageIsNotCopiedOutWhole) {
    Engine engine;
    auto huge = engine.eval("'\\u00e9'.repeat(60e6)");
    ASSERT_TRUE(huge);
    GObjectPtr<JSCValue> array(jsc_value_new_array(engine.context.get(), JSC_TYPE_VALUE, huge.get(), G_TYPE_NONE));
    for (JSCValue* value : {huge.get(), array.get()}) {
        SCOPED_TRACE(jsc_value_is_array(value) ? "array" : "string");
        reset_peak_rss();
        const long before = status_kib("VmRSS:");
        ASSERT_GT(before, 0);
        const BridgeMessageText message = read_bridge_message(value);
        const long peak = status_kib("VmHWM:");
        EXPECT_EQ(message.extent, MessageExtent::cut);
        EXPECT_EQ(message.text().size(), 2 * kCut);
        EXPECT_LT(peak - before, 16 * 1024) << "the peak RSS grew by " << (peak - before) / 1024 << " MiB";
    }
}

}  // namespace
}  // namespace quenda::gtk
