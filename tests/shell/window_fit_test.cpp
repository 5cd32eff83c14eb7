/*
 * Tests fit_main_window_to_monitor on FakeApp, which supplies the monitor, outer size and inner
 * size and records the window operations asked of it. Going by the cases, the function turns
 * physical pixels into logical ones by dividing by the scale, subtracts the frame (outer minus
 * inner) from the work area, and shrinks any axis that does not fit, then centres. A missing or
 * failed query, an invalid scale, or a frame that leaves no room results in no operations.
 */
#include "shell/window_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/fake_app.h"

namespace quenda {
namespace {

using testing::FakeApp;
using Ops = std::vector<std::string>;

// Builds a monitor whose work area is in physical pixels; only the scale and the size affect the
// result.
MonitorInfo monitor(double scale, std::uint32_t w, std::uint32_t h) {
    MonitorInfo m;
    m.scale_factor = scale;
    m.work_area_x = 100;  // the position plays no part
    m.work_area_y = 50;
    m.work_area = {w, h};
    return m;
}

// outer and inner are physical sizes; expected lists the recorded operations in order, and an
// empty list means the window is left alone.
struct Case {
    const char* name;
    MonitorInfo monitor;
    PhysicalSize outer, inner;
    Ops expected;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Example, frame is subtracted: the frame is 10x30, so the room is 1270x690 and the window becomes
// 1200x690; at scale 1.5 a work area of 1920x1032 is 1280x688 logical, so an 1800x1200 window
// (1200x800) becomes 1200x688.
TEST(FitMainWindow, TableOfMonitors) {
    // clang-format off
    const Case cases[] = {
        {"fits both axes", monitor(1, 1920, 1040), {1200, 800}, {1200, 800}, {}},
        {"scale 1.5, too tall", monitor(1.5, 1920, 1032), {1800, 1200}, {1800, 1200},
         {"set_size 1200x688", "center"}},
        {"scale 2, too tall", monitor(2, 2560, 1400), {2400, 1600}, {2400, 1600}, {"set_size 1200x700", "center"}},
        {"only too wide", monitor(1, 1000, 1040), {1200, 800}, {1200, 800}, {"set_size 1000x800", "center"}},
        {"frame is subtracted", monitor(1, 1280, 720), {1210, 830}, {1200, 800}, {"set_size 1200x690", "center"}},
        {"fractional scale", monitor(1.25, 1366, 728), {1500, 1000}, {1500, 1000},
         {"set_size 1092.8x582.4", "center"}},
        {"exactly the available area", monitor(1, 1210, 830), {1210, 830}, {1200, 800}, {}},
        {"outer smaller than inner counts as no frame", monitor(1, 1200, 800), {1000, 700}, {1200, 800}, {}},
        {"no lower bound", monitor(1, 300, 200), {1200, 800}, {1200, 800}, {"set_size 300x200", "center"}},
        {"frame fills the height", monitor(1, 1920, 1000), {1200, 1800}, {1200, 800}, {}},
        {"frame larger than the width", monitor(1, 900, 1040), {2200, 800}, {1200, 800}, {}},
        {"empty work area", monitor(1, 0, 0), {1200, 800}, {1200, 800}, {}},
        {"scale NaN", monitor(kNaN, 800, 600), {1200, 800}, {1200, 800}, {}},
        {"scale infinite", monitor(kInf, 800, 600), {1200, 800}, {1200, 800}, {}},
        {"scale zero", monitor(0, 800, 600), {1200, 800}, {1200, 800}, {}},
        {"scale negative", monitor(-1, 800, 600), {1200, 800}, {1200, 800}, {}},
        {"scale subnormal", monitor(std::numeric_limits<double>::denorm_min(), 800, 600), {1200, 800}, {1200, 800},
         {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp app;
        // Sets a present monitor; the failure test uses an empty optional or an error instead.
        app.monitor = std::optional<MonitorInfo>(c.monitor);
        app.outer = c.outer;
        app.inner = c.inner;
        fit_main_window_to_monitor(app);
        EXPECT_EQ(app.ops(), c.expected);
    }
}

// Each failure leaves the other queries answering, with a monitor small enough that a resize would
// otherwise happen.
TEST(FitMainWindow, FailedOrEmptyQueriesChangeNothing) {
    const MonitorInfo small = monitor(1, 800, 600);  // would shrink the window if the queries answered
    struct Failure {
        const char* name;
        std::function<void(FakeApp&)> apply;
        // clang-format off
    } failures[] = {
        {"no monitor", [](FakeApp& a) { a.monitor = std::optional<MonitorInfo>(); }},
        {"monitor query fails", [](FakeApp& a) { a.monitor = std::unexpected(std::string("gone")); }},
        {"outer size fails", [](FakeApp& a) { a.outer = std::unexpected(std::string("gone")); }},
        {"inner size fails", [](FakeApp& a) { a.inner = std::unexpected(std::string("gone")); }},
    };
    // clang-format on
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        FakeApp app;
        app.monitor = std::optional<MonitorInfo>(small);
        f.apply(app);
        fit_main_window_to_monitor(app);
        EXPECT_TRUE(app.ops().empty());
    }
}

// Whichever operation fails, both are still requested in the same order, so a failed set_size does
// not stop the centring.
TEST(FitMainWindow, CentresEvenWhenResizingFailsAndIgnoresFailures) {
    for (const char* failing : {"set_size", "center"}) {
        SCOPED_TRACE(failing);
        FakeApp app;
        app.monitor = std::optional<MonitorInfo>(monitor(1, 800, 600));
        app.fail_ops[failing] = true;
        fit_main_window_to_monitor(app);
        EXPECT_EQ(app.ops(), (Ops{"set_size 800x600", "center"}));
    }
}

}  // namespace
}  // namespace quenda
