/*
 * Backs every window, service and lifecycle call with state recorded under one mutex, and runs
 * posted closures on a thread of its own that starts at construction. Tests set the public control
 * fields, then read copies of what was recorded. post and on_main both feed one FIFO queue that
 * serve() drains in order, so when flush() returns, every closure queued before it has run.
 * Destruction stops the thread only once the queue is empty, so work still queued at that point
 * runs before the join.
 */
#pragma once
// A fake application handle for unit tests. It has a real "main thread" (a queue served by a
// thread of its own) so posting and waiting behave as in the program, records every window
// operation, and can be told to fail. Tests above the platform use FakeApp (fake_app.h), which
// carries the program's own identity.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"
#include "platform/folder_dialog.h"
#include "platform/notifications.h"
#include "platform/tray.h"

namespace quenda::testing {

// Thrown by the fake where the real program would end the process.
struct FakeProcessEnd {
    // Tells which call threw it; code is 0 for restart and the requested code for exit_now.
    std::string kind;  // "restart" or "exit_now"
    int code = 0;
};

class FakeAppHandle : public AppHandle, public MainWindow, public EventLoop, public AppLifecycle {
public:
    explicit FakeAppHandle(AppIdentity identity = {})
        : identity_record(std::move(identity)), main_([this] { serve(); }) {}
    // stopping_ is set under the lock before the notify, so serve() cannot miss the wake-up
    // between its check and its wait.
    ~FakeAppHandle() override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        main_.join();
    }

    // --- test controls -------------------------------------------------------------------
    AppIdentity identity_record;
    // These stay null unless a test sets them; while one is null, its accessor (tray(),
    // notifications() or dialogs()) throws std::logic_error.
    TrayService* tray_service = nullptr;
    NotificationService* notification_service = nullptr;
    FolderDialogService* dialog_service = nullptr;
    // When false, every recorded window operation returns false and records nothing.
    bool main_window_exists = true;
    bool refuse_posts = false;             // post returns false
    bool drop_posts = false;               // accepted but never run (closure destroyed)
    // Keyed by the short op name ("set_size", not "set_size 800x600"); an entry mapped to false
    // behaves as if it were absent.
    std::map<std::string, bool> fail_ops;  // op name -> fail
    std::string emit_error;                // non-empty: emit_to fails with it
    // These getters return their field as it stands, so a test stores std::unexpected here to make
    // that call fail.
    std::expected<std::filesystem::path, std::string> resource_dir_result = std::filesystem::path("/tmp");
    std::expected<std::filesystem::path, std::string> executable_result =
        std::filesystem::path("/opt/quenda/quenda-code");
    std::expected<PhysicalSize, std::string> inner = PhysicalSize{1200, 800};
    std::expected<PhysicalSize, std::string> outer = PhysicalSize{1200, 800};
    std::expected<std::optional<MonitorInfo>, std::string> monitor = std::optional<MonitorInfo>(MonitorInfo{});
    std::expected<bool, std::string> maximized = false;

    struct Emitted {
        std::string label, event, payload;
    };

    // Returns a copy under the lock, so a test can read while the fake main thread is still
    // recording.
    std::vector<std::string> ops() {
        std::lock_guard<std::mutex> l(mutex_);
        return ops_;
    }
    std::vector<Emitted> emitted() {
        std::lock_guard<std::mutex> l(mutex_);
        return emitted_;
    }
    std::vector<int> exit_requests() {
        std::lock_guard<std::mutex> l(mutex_);
        return exits_;
    }
    // Runs fn on the fake main thread and waits.
    void on_main(std::function<void()> fn) {
        // fn and done are captured by reference, which holds because this call blocks until the
        // closure has run. Calling it from the fake main thread would wait forever, since that
        // thread is the only one that serves the queue.
        std::promise<void> done;
        enqueue([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }
    // Waits until everything posted so far has run.
    void flush() {
        // The empty closure goes to the back of the same FIFO queue, so its completion means
        // everything ahead of it has finished.
        on_main([] {});
    }

    // --- AppHandle ------------------------------------------------------------------------
    StateStore& state() override { return store_; }
    const AppIdentity& identity() const override { return identity_record; }
    MainWindow& main_window() override { return *this; }
    EventLoop& loop() override { return *this; }
    AppLifecycle& lifecycle() override { return *this; }

    // --- MainWindow -----------------------------------------------------------------------
    bool exists() override { return main_window_exists; }
    bool show() override { return op("show"); }
    bool unminimize() override { return op("unminimize"); }
    bool set_focus() override { return op("set_focus"); }
    bool hide() override { return op("hide"); }
    bool center() override { return op("center"); }
    bool set_size(LogicalSize s) override { return op("set_size " + fmt(s.width) + "x" + fmt(s.height), "set_size"); }
    bool set_icon(RgbaImage icon) override {
        return op("set_icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height), "set_icon");
    }
    bool set_title(std::string title) override { return op("set_title " + title, "set_title"); }
    bool minimize() override { return op("minimize"); }
    bool toggle_maximize() override { return op("toggle_maximize"); }
    bool start_drag() override { return op("start_drag"); }
    bool close() override { return op("close"); }
    std::expected<bool, std::string> is_maximized() override { return maximized; }
    std::expected<PhysicalSize, std::string> inner_size() override { return inner; }
    std::expected<PhysicalSize, std::string> outer_size() override { return outer; }
    std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override { return monitor; }

    // --- services -------------------------------------------------------------------------
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!emit_error.empty()) return std::unexpected(emit_error);
        emitted_.push_back({std::string(label), std::string(event), std::string(payload)});
        return {};
    }
    TrayService& tray() override { return *require(tray_service, "tray"); }
    NotificationService& notifications() override { return *require(notification_service, "notifications"); }
    FolderDialogService& dialogs() override { return *require(dialog_service, "dialogs"); }

    // --- EventLoop ------------------------------------------------------------------------
    bool is_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
    // refuse_posts takes precedence when both flags are set.
    bool post(std::function<void()> fn) override {
        if (refuse_posts) return false;
        if (drop_posts) return true;  // fn is destroyed unrun
        enqueue(std::move(fn));
        return true;
    }

    // --- AppLifecycle ---------------------------------------------------------------------
    void request_exit(int code) override {
        // Only records the code; nothing is thrown, so the test keeps running.
        std::lock_guard<std::mutex> l(mutex_);
        exits_.push_back(code);
    }
    [[noreturn]] void restart() override { throw FakeProcessEnd{"restart", 0}; }
    [[noreturn]] void exit_now(int code) override { throw FakeProcessEnd{"exit_now", code}; }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return resource_dir_result; }
    std::expected<std::filesystem::path, std::string> executable_path() override { return executable_result; }

private:
    template <class T>
    static T* require(T* p, const char* what) {
        if (!p) throw std::logic_error(std::string("FakeApp: no fake ") + what + " service set");
        return p;
    }
    // std::to_string prints six decimals, and this trims them: 1200.0 gives "1200.000000", then
    // "1200." once the zeros go, then "1200"; 12.5 ends as "12.5" and 0.0 as "0".
    static std::string fmt(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    // text is what gets recorded; name, when given, is the key looked up in fail_ops, so
    // operations that carry arguments can be failed by name alone.
    bool op(const std::string& text, const std::string& name = "") {
        std::lock_guard<std::mutex> l(mutex_);
        const std::string key = name.empty() ? text : name;
        // Checked before recording, so operations on a missing window leave no trace in ops().
        if (!main_window_exists) return false;
        ops_.push_back(text);
        auto it = fail_ops.find(key);
        return it == fail_ops.end() || !it->second;
    }
    void enqueue(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    void serve() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> l(mutex_);
                // Wakes for new work or for shutdown; once stopping_ is set it keeps taking
                // closures and returns only when the queue is empty.
                cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock, so a closure may post, record ops or emit without deadlocking
            // on mutex_.
            fn();
        }
    }

    StateStore store_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::string> ops_;
    std::vector<Emitted> emitted_;
    std::vector<int> exits_;
    std::thread main_;  // last: starts after the members it uses
};

}  // namespace quenda::testing
