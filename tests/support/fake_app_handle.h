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

// The fake's one window, labelled as the program's main window.
inline constexpr std::string_view kFakeWindowLabel = "main";

// Thrown by the fake where the real program would end the process.
struct FakeProcessEnd {
    std::string kind;  // "restart" or "exit_now"
    int code = 0;
};

class FakeAppHandle : public AppHandle {
public:
    explicit FakeAppHandle(AppIdentity identity = {})
        : identity_record(std::move(identity)), main_([this] { serve(); }) {}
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
    TrayService* tray_service = nullptr;
    NotificationService* notification_service = nullptr;
    FolderDialogService* dialog_service = nullptr;
    bool main_window_exists = true;
    bool refuse_posts = false;             // post_to_main returns false
    bool drop_posts = false;               // accepted but never run (closure destroyed)
    std::map<std::string, bool> fail_ops;  // op name -> fail
    std::string emit_error;                // non-empty: emit_to fails with it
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
        std::promise<void> done;
        enqueue([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }
    // Waits until everything posted so far has run.
    void flush() {
        on_main([] {});
    }

    // --- AppHandle ------------------------------------------------------------------------
    StateStore& state() override { return store_; }
    const AppIdentity& identity() const override { return identity_record; }
    bool has_window(std::string_view label) override { return label == kFakeWindowLabel && main_window_exists; }
    bool window_show(std::string_view l) override { return op("show", l); }
    bool window_unminimize(std::string_view l) override { return op("unminimize", l); }
    bool window_set_focus(std::string_view l) override { return op("set_focus", l); }
    bool window_hide(std::string_view l) override { return op("hide", l); }
    bool window_center(std::string_view l) override { return op("center", l); }
    bool window_set_size(std::string_view l, LogicalSize s) override {
        return op("set_size " + fmt(s.width) + "x" + fmt(s.height), l, "set_size");
    }
    bool window_set_icon(std::string_view l, RgbaImage icon) override {
        return op("set_icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height), l, "set_icon");
    }
    bool window_set_title(std::string_view l, std::string title) override {
        return op("set_title " + title, l, "set_title");
    }
    bool window_minimize(std::string_view l) override { return op("minimize", l); }
    bool window_toggle_maximize(std::string_view l) override { return op("toggle_maximize", l); }
    bool window_start_drag(std::string_view l) override { return op("start_drag", l); }
    bool window_close(std::string_view l) override { return op("close", l); }
    std::expected<bool, std::string> window_is_maximized(std::string_view) override { return maximized; }
    std::expected<PhysicalSize, std::string> window_inner_size(std::string_view) override { return inner; }
    std::expected<PhysicalSize, std::string> window_outer_size(std::string_view) override { return outer; }
    std::expected<std::optional<MonitorInfo>, std::string> window_current_monitor(std::string_view) override {
        return monitor;
    }
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string_view payload) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!emit_error.empty()) return std::unexpected(emit_error);
        emitted_.push_back({std::string(label), std::string(event), std::string(payload)});
        return {};
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
    bool post_to_main(std::function<void()> fn) override {
        if (refuse_posts) return false;
        if (drop_posts) return true;  // fn is destroyed unrun
        enqueue(std::move(fn));
        return true;
    }
    void request_exit(int code) override {
        std::lock_guard<std::mutex> l(mutex_);
        exits_.push_back(code);
    }
    [[noreturn]] void restart() override { throw FakeProcessEnd{"restart", 0}; }
    [[noreturn]] void exit_now(int code) override { throw FakeProcessEnd{"exit_now", code}; }
    std::expected<std::filesystem::path, std::string> resource_dir() override { return resource_dir_result; }
    std::expected<std::filesystem::path, std::string> executable_path() override { return executable_result; }
    TrayService& tray() override { return *require(tray_service, "tray"); }
    NotificationService& notifications() override { return *require(notification_service, "notifications"); }
    FolderDialogService& dialogs() override { return *require(dialog_service, "dialogs"); }

private:
    template <class T>
    static T* require(T* p, const char* what) {
        if (!p) throw std::logic_error(std::string("FakeApp: no fake ") + what + " service set");
        return p;
    }
    static std::string fmt(double v) {
        std::string s = std::to_string(v);
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
        return s;
    }
    bool op(const std::string& text, std::string_view label, const std::string& name = "") {
        std::lock_guard<std::mutex> l(mutex_);
        const std::string key = name.empty() ? text : name;
        if (label != kFakeWindowLabel || !main_window_exists) return false;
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
                cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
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
