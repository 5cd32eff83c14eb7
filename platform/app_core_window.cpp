// Window "main" of the application core: its operations from any thread, its queries, its
// centring in the monitor's work area, and what a close request does.
#include <algorithm>
#include <cmath>

#include "platform/app_core.h"

namespace quenda {

// Runs at once on the main thread, else is posted; a window that is gone by then is left alone.
template <class F>
bool AppCore::window_op(F fn) {
    if (is_main_thread()) {
        if (!window_open_.load()) return false;
        fn();
        return true;
    }
    return post([this, fn] {
        if (window_open_.load()) fn();
    });
}

template <class F>
auto AppCore::window_query(F fn) -> std::expected<decltype(fn()), std::string> {
    using R = decltype(fn());
    auto result = run_on_main_and_wait(loop(), [this, fn]() -> std::expected<R, std::string> {
        if (!window_open_.load()) return std::unexpected("window " + label_ + " is gone");
        return fn();
    });
    if (!result) return std::unexpected(std::string("the event loop did not answer"));
    return *result;
}

bool AppCore::act(WindowAction action) {
    return window_op([this, action] { native_.act(action); });
}
bool AppCore::show() { return act(WindowAction::show); }
bool AppCore::unminimize() { return act(WindowAction::unminimize); }
bool AppCore::set_focus() { return act(WindowAction::focus); }
bool AppCore::hide() { return act(WindowAction::hide); }
bool AppCore::minimize() { return act(WindowAction::minimize); }
bool AppCore::start_drag() { return act(WindowAction::start_drag); }
bool AppCore::toggle_maximize() {
    return window_op(
        [this] { native_.act(native_.geometry().maximized ? WindowAction::unmaximize : WindowAction::maximize); });
}
bool AppCore::center() {
    return window_op([this] { center_now(); });
}
bool AppCore::close() {
    return window_op([this] { on_close_requested(); });
}

bool AppCore::set_size(LogicalSize size) {
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 1 || size.height < 1) return false;
    return window_op([this, size] {
        const int width = static_cast<int>(std::lround(size.width)),
                  height = static_cast<int>(std::lround(size.height));
        native_.resize(width, height);
        // The window takes the size only when the window system confirms it; until then its
        // own size answers the old one, so centring goes by what the window will be given.
        pending_size_.emplace(std::max(width, min_width_), std::max(height, min_height_));
    });
}

void AppCore::on_configured(int width, int height) {
    if (pending_size_ && *pending_size_ == std::pair(width, height)) pending_size_.reset();
}

bool AppCore::set_icon(RgbaImage icon) {
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t(icon.width) * icon.height * 4)
        return false;
    return window_op([this, icon] { native_.set_icon(icon); });
}

bool AppCore::set_title(std::string title) {
    return window_op([this, title = std::move(title)] { native_.set_title(title); });
}

std::expected<bool, std::string> AppCore::is_maximized() {
    return window_query([this] { return native_.geometry().maximized; });
}

std::expected<PhysicalSize, std::string> AppCore::inner_size() {
    return window_query([this] {
        const NativeGeometry g = native_.geometry();
        return PhysicalSize{std::uint32_t(g.width * g.scale), std::uint32_t(g.height * g.scale)};
    });
}

std::expected<PhysicalSize, std::string> AppCore::outer_size() {
    return window_query([this] {
        const NativeGeometry g = native_.geometry();
        const int width = g.frame ? g.frame->width : g.width, height = g.frame ? g.frame->height : g.height;
        return PhysicalSize{std::uint32_t(width * g.scale), std::uint32_t(height * g.scale)};
    });
}

std::expected<std::optional<MonitorInfo>, std::string> AppCore::current_monitor() {
    return window_query([this]() -> std::optional<MonitorInfo> {
        const auto monitor = native_.monitor();
        if (!monitor) return std::nullopt;
        const LogicalRect& area = monitor->work_area;
        const int scale = monitor->scale;
        return MonitorInfo{double(scale), area.x * scale, area.y * scale,
                           PhysicalSize{std::uint32_t(area.width * scale), std::uint32_t(area.height * scale)}};
    });
}

// Centres the window, frame included, in its monitor's work area. A window larger than the
// work area keeps its top left corner inside it, so its title bar stays reachable.
void AppCore::center_now() {
    const auto monitor = native_.monitor();
    if (!monitor) return;
    const NativeGeometry g = native_.geometry();
    const auto [width, height] = pending_size_.value_or(std::pair(g.width, g.height));
    const int outer_width = width + g.border_width, outer_height = height + g.border_height;
    const LogicalRect& area = monitor->work_area;
    native_.move(area.x + std::max((area.width - outer_width) / 2, 0),
                 area.y + std::max((area.height - outer_height) / 2, 0));
}

void AppCore::on_close_requested() {
    CloseRequest request;
    if (builder_.close_listener) builder_.close_listener(*this, label_, request);
    if (request.close_prevented) return;
    // Nothing kept it open: the window goes away for good.
    window_open_.store(false);
    bridge_.page_closed();
    native_.destroy_window();
}

}  // namespace quenda
