#pragma once
// The application as every platform runs it: the run order, exit and restart, the
// single-instance hand-over, the main window's operations and close rule, the origin the pages
// must have to call, and the answers of the application's own scheme. A port (platform/gtk)
// supplies only the native hooks of platform/native_app.h.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app_builder.h"
#include "platform/native_app.h"
#include "platform/single_instance.h"
#include "platform/tasks.h"

namespace quenda {

// The origin of the application's own pages, served from its scheme.
inline constexpr const char* kAppScheme = "quenda";
inline constexpr const char* kAppOrigin = "quenda://localhost";

// What the core asks of the process itself; tests replace them.
struct ProcessHooks {
    std::function<SingleInstance(std::string_view identifier, SecondInstanceCallback on_second_instance)>
        acquire_single_instance;
    // Starts the executable again with argv.
    std::function<std::expected<pid_t, std::string>(const std::vector<std::string>& argv)> start_again;
    // Ends the process with code at once; does not return.
    std::function<void(int code)> end;
};
// The process's own: the guard of platform/single_instance.h, a spawn of /proc/self/exe, _exit.
ProcessHooks system_process_hooks();

class AppCore final : public AppHandle,
                      private MainWindow,
                      private EventLoop,
                      private AppLifecycle,
                      private NativeWindowEvents {
public:
    // The thread that makes the core is the main thread.
    AppCore(AppBuilder builder, NativeApp& native, ProcessHooks process = system_process_hooks());

    // Becomes the running instance, or hands this launch over to it and ends the process with
    // code 0 (before any display is needed); then connects to the display and builds the
    // managed state, the services and window "main".
    std::expected<void, std::string> build();
    // Runs setup and the event loop until an exit request; then ends the process.
    [[noreturn]] void run(std::function<void(AppHandle&, RunEvent)> on_run_event);

    // --- AppHandle ---------------------------------------------------------------------------
    StateStore& state() override { return state_; }
    const AppIdentity& identity() const override { return builder_.identity; }
    MainWindow& main_window() override { return *this; }
    EventLoop& loop() override { return *this; }
    AppLifecycle& lifecycle() override { return *this; }
    TrayService& tray() override { return *services_.tray; }
    NotificationService& notifications() override { return *services_.notifications; }
    FolderDialogService& dialogs() override { return *services_.dialogs; }
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload_json) override;

private:
    // --- MainWindow (app_core_window.cpp) ---------------------------------------------------
    bool exists() override { return window_open_.load(); }
    bool show() override;
    bool unminimize() override;
    bool set_focus() override;
    bool hide() override;
    bool center() override;
    bool set_size(LogicalSize size) override;
    bool set_icon(RgbaImage icon) override;
    bool set_title(std::string title) override;
    bool minimize() override;
    bool toggle_maximize() override;
    bool start_drag() override;
    bool close() override;
    std::expected<bool, std::string> is_maximized() override;
    std::expected<PhysicalSize, std::string> inner_size() override;
    std::expected<PhysicalSize, std::string> outer_size() override;
    std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override;

    // --- EventLoop ---------------------------------------------------------------------------
    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    bool post(std::function<void()> fn) override;

    // --- AppLifecycle ------------------------------------------------------------------------
    void request_exit(int code) override;
    [[noreturn]] void restart() override;
    [[noreturn]] void exit_now(int code) override;
    std::expected<std::filesystem::path, std::string> resource_dir() override;
    std::expected<std::filesystem::path, std::string> executable_path() override;

    // --- NativeWindowEvents ------------------------------------------------------------------
    void on_close_requested() override;
    void on_configured(int width, int height) override;
    void on_script_message(std::string_view text, MessageExtent extent, Bridge::Reply reply) noexcept override;
    void on_page_address(std::string_view uri) override;
    void on_document_committed() override;
    bool allows_navigation(std::string_view uri) override;
    void on_asset_request(std::string_view uri, AssetFinish finish) override;

    void take_single_instance();
    void create_main_window();
    void begin_exit();
    template <class F>
    bool window_op(F fn);
    bool act(WindowAction action);
    template <class F>
    auto window_query(F fn) -> std::expected<decltype(fn()), std::string>;
    void center_now();

    AppBuilder builder_;
    NativeApp& native_;
    ProcessHooks process_;
    std::string label_;  // of the one window
    StateStore state_;
    std::thread::id main_thread_;
    std::string app_origin_;  // "" in a development build without an address: no page is the app's own
    std::unique_ptr<SingleInstanceGuard> guard_;
    NativeServices services_;
    // Read from any thread (exists, posted operations); written on the main thread only.
    std::atomic<bool> window_open_{false};
    int min_width_ = 0;  // the window's own minimum, which a size asked for is raised to
    int min_height_ = 0;
    std::optional<std::pair<int, int>> pending_size_;  // asked for, not yet confirmed
    Bridge bridge_;
    std::function<void(AppHandle&, RunEvent)> on_run_event_;
    // Makes the answers that are too large to make on the main loop.
    WorkerPool asset_workers_{"asset-worker", 2};
    std::atomic<bool> loop_ended_{false};
    bool exiting_ = false;
    int exit_code_ = 0;
    std::once_flag exe_once_;
    std::expected<std::filesystem::path, std::string> exe_ = std::unexpected(std::string("unresolved"));
};

}  // namespace quenda
