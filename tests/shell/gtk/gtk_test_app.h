/*
 * Implements the app handle, main window, event loop and lifecycle interfaces in one object, so
 * shell code under test can be handed it wherever it takes any of them. The constructor sets up
 * GTK, registers the generated context, desktop-action state and update state in its store, and
 * builds the three platform services against the object itself. Window calls, emitted events and
 * exit requests are appended under one mutex and read back as copies, while restart and exit_now
 * throw ProcessEnd instead of ending the process. pump_until, pump_for and on_worker keep the GTK
 * main loop turning on the test's thread while it waits or while blocking work runs on another
 * thread.
 */
#pragma once
// A test application handle over a real GTK main loop on the test's main thread, with the
// real GTK tray, notification and folder-dialog services. Window operations are recorded
// (window "main" itself belongs to the window shell's own tests).
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/context.h"
#include "platform/gtk/services.h"
#include "shell/services.h"
#include "tests/support/main_loop.h"

// Passed to posix_spawnp so the program run by run_program inherits this process's environment.
extern char** environ;

namespace quenda::testing {

// Thrown by restart and exit_now so a test can catch them; kind names the call, and code is
// exit_now's code, 0 for restart.
struct ProcessEnd {
    std::string kind;
    int code = 0;
};

class GtkTestApp : public AppHandle, public MainWindow, public EventLoop, public AppLifecycle {
public:
    // identity_ is built from context_, which works because context_ is declared, and so
    // initialised, before identity_; main_thread_ records the constructing thread as the loop's
    // main thread.
    GtkTestApp()
        : context_(build_generated_context(EmbeddedAssetTable{})),
          identity_(app_identity(context_)),
          main_thread_(std::this_thread::get_id()) {
        gtk_init(nullptr, nullptr);
        state_.manage<GeneratedContextRef>(&context_);
        tray_ = gtk::make_tray_service(*this);
        notifications_ = gtk::make_notification_service(*this);
        dialogs_ = gtk::make_folder_dialog_service();
        state_.manage<DesktopActionState>();
        state_.manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
    }

    // Returned by executable_path; a test may reassign it between calls, as the notification test
    // does with a development build path.
    std::filesystem::path executable = "/opt/quenda/quenda-code";
    std::filesystem::path resources = "/nonexistent";

    template <class Pred>
    bool pump_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return pump_main_loop_until(pred, timeout);
    }
    void pump_for(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        // The predicate turns true once the duration has passed; the timeout is one second longer
        // so the pump ends on the predicate, not on the timeout.
        pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
    }
    // Runs fn on a worker thread while the main loop keeps running here.
    template <class F>
    auto on_worker(F fn) -> decltype(fn()) {
        // launch::async forces a separate thread, so fn may block on something only this thread's
        // main loop can answer, such as a D-Bus call into this process.
        auto result = std::async(std::launch::async, std::move(fn));
        // Readiness is polled without waiting; if fn is still running after 60 seconds, get below
        // blocks until it ends.
        pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                   std::chrono::seconds(60));
        return result.get();
    }

    // A copy is taken under the lock, so callers can read it while other threads keep appending.
    std::vector<std::string> ops() {
        std::lock_guard<std::mutex> l(mutex_);
        return ops_;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(mutex_);
        return events_;
    }
    std::vector<int> exits() {
        std::lock_guard<std::mutex> l(mutex_);
        return exits_;
    }
    std::string drain_json() {
        // Each call empties the queued desktop actions and returns them as JSON, "[]" when none
        // are pending; the DesktopActionState it dereferences is registered in the constructor.
        return write_desktop_actions_json(drain_desktop_actions(*state_.try_get<DesktopActionState>()));
    }

    // --- AppHandle ------------------------------------------------------------------------
    StateStore& state() override { return state_; }
    const AppIdentity& identity() const override { return identity_; }
    MainWindow& main_window() override { return *this; }
    EventLoop& loop() override { return *this; }
    AppLifecycle& lifecycle() override { return *this; }

    // --- MainWindow -----------------------------------------------------------------------
    bool exists() override { return true; }
    bool show() override { return record("show"); }
    bool unminimize() override { return record("unminimize"); }
    bool set_focus() override { return record("set_focus"); }
    bool hide() override { return record("hide"); }
    bool center() override { return record("center"); }
    bool set_size(LogicalSize) override { return record("set_size"); }
    bool set_icon(RgbaImage icon) override {
        return record("set_icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
    }
    bool set_title(std::string title) override { return record("set_title " + title); }
    bool minimize() override { return record("minimize"); }
    bool toggle_maximize() override { return record("toggle_maximize"); }
    bool start_drag() override { return record("start_drag"); }
    bool close() override { return record("close"); }
    std::expected<bool, std::string> is_maximized() override { return false; }
    std::expected<PhysicalSize, std::string> inner_size() override { return PhysicalSize{}; }
    std::expected<PhysicalSize, std::string> outer_size() override { return PhysicalSize{}; }
    std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override {
        return std::optional<MonitorInfo>();
    }

    // --- services -------------------------------------------------------------------------
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload) override {
        std::lock_guard<std::mutex> l(mutex_);
        // Events are logged as label, event and payload joined by single spaces, for example "main
        // desktop-action-pending null".
        events_.push_back(std::string(label) + " " + std::string(event) + " " + std::string(payload));
        return {};
    }
    TrayService& tray() override { return *tray_; }
    NotificationService& notifications() override { return *notifications_; }
    FolderDialogService& dialogs() override { return *dialogs_; }

    // --- EventLoop ------------------------------------------------------------------------
    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    // fn is moved to the heap and run once from a GLib idle source on the default main context;
    // posting always reports success.
    bool post(std::function<void()> fn) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                // Returning G_SOURCE_REMOVE drops the source after one run, and GLib then calls
                // the destroy function below, which deletes the heap copy.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        return true;
    }

    // --- AppLifecycle ---------------------------------------------------------------------
    void request_exit(int code) override {
        std::lock_guard<std::mutex> l(mutex_);
        exits_.push_back(code);
    }
    [[noreturn]] void restart() override { throw ProcessEnd{"restart", 0}; }
    [[noreturn]] void exit_now(int code) override { throw ProcessEnd{"exit_now", code}; }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return resources; }
    std::expected<std::filesystem::path, std::string> executable_path() override { return executable; }

private:
    bool record(std::string op) {
        std::lock_guard<std::mutex> l(mutex_);
        ops_.push_back(std::move(op));
        return true;
    }

    StateStore state_;
    GeneratedContext context_;
    AppIdentity identity_;
    std::thread::id main_thread_;
    std::unique_ptr<TrayService> tray_;
    std::unique_ptr<NotificationService> notifications_;
    std::unique_ptr<FolderDialogService> dialogs_;
    std::mutex mutex_;
    std::vector<std::string> ops_;
    std::vector<std::string> events_;
    std::vector<int> exits_;
};

// Runs a program (argv, no shell) to completion; its exit code, or -1.
inline int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quenda::testing
