#pragma once
// The application handle: what the shell's logic may ask of the window shell.
// The application core implements it (platform/app_core.h); unit tests hand in a fake.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver.h"
#include "platform/state_store.h"

namespace quenda {

class TrayService;
class NotificationService;
class FolderDialogService;

// Four bytes per pixel (red, green, blue, alpha), rows one after another.
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> owner;  // empty when pixels are constant data

    static RgbaImage owned(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        return RgbaImage{std::span<const std::uint8_t>(*data), width, height, data};
    }
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct MonitorInfo {
    double scale_factor = 1.0;
    std::int32_t work_area_x = 0;
    std::int32_t work_area_y = 0;
    PhysicalSize work_area;
};

// The window the window shell creates at start.
struct WindowSpec {
    std::string label;
    bool create = true;
    std::string url = "index.html";  // the start page, under the application's own origin
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool devtools = false;
    bool javascript = true;
};

// Who the application is, as far as the window shell needs to know.
struct AppIdentity {
    std::string product_name;
    SemVer version;
    std::string identifier;  // names the single-instance guard and the desktop entry
    std::optional<RgbaImage> window_icon;
    WindowSpec main_window;
    std::string development_url;  // what a development build shows instead ("" = none)
};

// Window "main", the application's one window, with its web view. Operations without an answer
// are posted to the main loop (run at once on the main thread) and not awaited; false when they
// could not be delivered or failed. Queries wait for their answer.
class MainWindow {
public:
    virtual ~MainWindow() = default;

    // Whether the window is there (it is gone once closed for good).
    virtual bool exists() = 0;
    virtual bool show() = 0;
    virtual bool unminimize() = 0;
    virtual bool set_focus() = 0;
    virtual bool hide() = 0;
    virtual bool center() = 0;
    virtual bool set_size(LogicalSize size) = 0;
    virtual bool set_icon(RgbaImage icon) = 0;
    virtual bool set_title(std::string title) = 0;
    virtual bool minimize() = 0;
    virtual bool toggle_maximize() = 0;
    // Moves the window with the pointer, from the last button press in it.
    virtual bool start_drag() = 0;
    // As the window's close button: the close request's listener may keep it open.
    virtual bool close() = 0;
    virtual std::expected<bool, std::string> is_maximized() = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
    virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
    virtual std::expected<std::optional<MonitorInfo>, std::string> current_monitor() = 0;
};

// The event loop; the thread that runs it is the main thread.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    virtual bool is_main_thread() const = 0;
    // Queues fn on the main loop; false (fn dropped) when the loop refuses it.
    virtual bool post(std::function<void()> fn) = 0;
};

// How the process ends, and where it runs from.
class AppLifecycle {
public:
    virtual ~AppLifecycle() = default;

    // An exit request runs the exit events, ends the loop and the process with code.
    virtual void request_exit(int code) = 0;
    // Releases what the process holds, starts the executable again with the same arguments
    // and ends this process with code 0.
    [[noreturn]] virtual void restart() = 0;
    // Ends the process at once with code, after the window shell's own clean-up.
    [[noreturn]] virtual void exit_now(int code) = 0;

    virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
    virtual std::expected<std::filesystem::path, std::string> executable_path() = 0;
};

// The application handle: what the shell's logic may ask of the window shell, by concern.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual StateStore& state() = 0;
    virtual const AppIdentity& identity() const = 0;

    virtual MainWindow& main_window() = 0;
    virtual EventLoop& loop() = 0;
    virtual AppLifecycle& lifecycle() = 0;

    // Services.
    virtual TrayService& tray() = 0;
    virtual NotificationService& notifications() = 0;
    virtual FolderDialogService& dialogs() = 0;
    // Emits an event with a JSON payload to the pages of the window labelled `label`.
    virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                     std::string_view payload_json) = 0;
};

// Runs fn on the main thread and waits for its result; none when the loop refused it or the
// queued closure was dropped unrun. On the main thread fn runs at once.
template <class F>
auto run_on_main_and_wait(EventLoop& loop, F fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    static_assert(!std::is_void_v<R>, "return a value to wait for");
    if (loop.is_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = loop.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (!posted) return std::nullopt;
    promise.reset();  // a dropped closure breaks the promise instead of leaving us waiting
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace quenda
