#include "shell/window_fit.h"

#include <algorithm>
#include <cmath>

namespace quenda {

namespace {

struct AxisFit {
    double current;  // inner size, logical
    double target;
    double available;
};

AxisFit fit_axis(double s, std::uint32_t work_px, std::uint32_t outer_px, std::uint32_t inner_px) {
    AxisFit a{};
    a.current = inner_px / s;
    const double frame = std::max(outer_px / s - a.current, 0.0);
    a.available = work_px / s - frame;
    a.target = std::isnan(a.available) ? a.current : std::min(a.current, a.available);
    return a;
}

}  // namespace

void fit_main_window_to_monitor(AppHandle& app) {
    auto monitor = app.main_window().current_monitor();
    if (!monitor || !*monitor) return;
    const double s = (*monitor)->scale_factor;
    // Every size is divided by s: zero, subnormal, infinite or NaN would only produce nonsense.
    if (!std::isnormal(s) || s < 0) return;

    auto outer = app.main_window().outer_size();
    if (!outer) return;
    auto inner = app.main_window().inner_size();
    if (!inner) return;

    const PhysicalSize work = (*monitor)->work_area;
    const AxisFit w = fit_axis(s, work.width, outer->width, inner->width);
    const AxisFit h = fit_axis(s, work.height, outer->height, inner->height);
    if (w.available <= 0 || h.available <= 0) return;  // the frame alone fills the work area

    if (w.current > w.target || h.current > h.target) {
        // Failures are ignored: the window then keeps its size, and centring is still worth a try.
        app.main_window().set_size(LogicalSize{w.target, h.target});
        app.main_window().center();
    }
}

}  // namespace quenda
