// Notifications through libnotify (org.freedesktop.Notifications). Responses arrive as D-Bus
// signals on the main loop; each notification's waiter blocks on its own one-shot channel.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gtk/handles.h"
#include "platform/gtk/services.h"

namespace quenda::gtk {
namespace {

// The freedesktop convention for a click on the notification's body; servers show no button.
constexpr const char* kDefaultAction = "default";

// One notification's response, set once on the main loop and taken once by its waiter.
class ResponseSlot {
public:
    void deliver(std::expected<NotificationResponse, std::string> response) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (result_) return;
            result_ = std::move(response);
        }
        cv_.notify_all();
    }
    std::expected<NotificationResponse, std::string> take() {
        std::unique_lock<std::mutex> l(mutex_);
        cv_.wait(l, [&] { return result_.has_value(); });
        return *result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::expected<NotificationResponse, std::string>> result_;
};

// Owned by the notification object (its signal data); keeps the object alive until a response.
struct Shown {
    std::shared_ptr<ResponseSlot> slot;
    NotifyNotification* keep_alive = nullptr;
};

void release_keep_alive(Shown* shown) {
    // Not during the signal emission that delivered the response.
    release_when_idle(std::exchange(shown->keep_alive, nullptr));
}

void on_action(NotifyNotification*, char* action, gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    NotificationResponse response;
    if (g_strcmp0(action, kDefaultAction) == 0) {
        response.kind = NotificationResponse::Kind::Activated;
    } else {
        response.kind = NotificationResponse::Kind::ActionActivated;
        response.detail = action ? action : "";
    }
    shown->slot->deliver(std::move(response));
    release_keep_alive(shown);
}

void on_closed(NotifyNotification* n, gpointer data) {
    auto* shown = static_cast<Shown*>(data);
    NotificationResponse response;
    response.kind = NotificationResponse::Kind::Dismissed;
    switch (notify_notification_get_closed_reason(n)) {
        case 1:
            response.detail = "expired";
            break;
        case 2:
            response.detail = "dismissed by the user";
            break;
        case 3:
            response.detail = "closed by the application";
            break;
        default:
            response.detail = "closed";
            break;
    }
    shown->slot->deliver(std::move(response));
    release_keep_alive(shown);
}

class LibnotifyHandle final : public NotificationHandle {
public:
    explicit LibnotifyHandle(std::shared_ptr<ResponseSlot> slot) : slot_(std::move(slot)) {}
    std::expected<NotificationResponse, std::string> wait() override { return slot_->take(); }

private:
    std::shared_ptr<ResponseSlot> slot_;
};

class LibnotifyService final : public NotificationService {
public:
    explicit LibnotifyService(AppHandle& app) : app_(app) {}
    // Waiters still blocked stay so until the process ends.
    ~LibnotifyService() override {
        if (watch_id_) g_bus_unwatch_name(watch_id_);
    }

    std::expected<std::unique_ptr<NotificationHandle>, std::string> show(const NotificationRequest& request) override {
        using Result = std::expected<std::unique_ptr<NotificationHandle>, std::string>;
        // libnotify delivers responses on the main context of the thread that showed.
        auto shown = run_on_main_and_wait(app_.loop(), [&]() -> Result { return show_on_main(request); });
        if (!shown) return std::unexpected(std::string("the event loop did not accept the request"));
        return std::move(*shown);
    }

private:
    std::expected<std::unique_ptr<NotificationHandle>, std::string> show_on_main(const NotificationRequest& request) {
        if (!notify_is_initted() && !notify_init(app_.identity().product_name.c_str()))
            return std::unexpected(std::string("the notification library could not start"));
        watch_server();

        std::string icon;
        if (request.auto_icon) {
            if (auto exe = app_.lifecycle().executable_path()) icon = exe->filename().string();
        }
        GObjectPtr<NotifyNotification> notification(notify_notification_new(request.title.c_str(), request.body.c_str(),
                                                                            icon.empty() ? nullptr : icon.c_str()));
        NotifyNotification* n = notification.get();
        auto* shown = new Shown{std::make_shared<ResponseSlot>(), nullptr};
        // The data lives as long as the notification; the first callback frees nothing.
        g_object_set_data_full(G_OBJECT(n), "quenda-shown", shown, [](gpointer p) { delete static_cast<Shown*>(p); });

        const std::string default_label = request.actions.empty() ? std::string("Open") : request.actions.front().label;
        notify_notification_add_action(n, kDefaultAction, default_label.c_str(), on_action, shown, nullptr);
        for (const auto& action : request.actions)
            notify_notification_add_action(n, action.id.c_str(), action.label.c_str(), on_action, shown, nullptr);
        if (request.sound) notify_notification_set_hint_string(n, "sound-name", request.sound->c_str());
        if (request.app_id) notify_notification_set_hint_string(n, "desktop-entry", request.app_id->c_str());
        g_signal_connect(n, "closed", G_CALLBACK(on_closed), shown);

        GError* error = nullptr;
        if (!notify_notification_show(n, &error))
            return std::unexpected(take_error_message(error, "the notification server did not answer"));
        // Kept until its response.
        shown->keep_alive = notification.release();
        {
            std::lock_guard<std::mutex> l(mutex_);
            std::erase_if(pending_, [](const std::weak_ptr<ResponseSlot>& w) { return w.expired(); });
            pending_.push_back(shown->slot);
        }
        return std::make_unique<LibnotifyHandle>(shown->slot);
    }

    // A server that leaves the bus never answers the notifications it showed. Until the name
    // has been seen, "vanished" only means a server is still being started for us.
    void watch_server() {
        if (watch_id_) return;
        watch_id_ = g_bus_watch_name(
            G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<LibnotifyService*>(self)->server_seen_ = true;
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* service = static_cast<LibnotifyService*>(self);
                if (!service->server_seen_) return;
                service->server_seen_ = false;
                service->fail_pending("the notification server left the session bus");
            },
            this, nullptr);
    }

    void fail_pending(const std::string& why) {
        std::vector<std::weak_ptr<ResponseSlot>> pending;
        {
            std::lock_guard<std::mutex> l(mutex_);
            pending.swap(pending_);
        }
        for (auto& weak : pending)
            if (auto slot = weak.lock()) slot->deliver(std::unexpected(why));
    }

    AppHandle& app_;
    guint watch_id_ = 0;
    bool server_seen_ = false;  // main thread only
    std::mutex mutex_;
    std::vector<std::weak_ptr<ResponseSlot>> pending_;
};

}  // namespace

std::unique_ptr<NotificationService> make_notification_service(AppHandle& app) {
    return std::make_unique<LibnotifyService>(app);
}

}  // namespace quenda::gtk
