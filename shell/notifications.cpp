// Session notifications: shown on request of the front end; activating one opens the session.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/notifications.h"
#include "platform/tasks.h"
#include "platform/utf8.h"
#include "shell/services.h"

namespace quenda {
namespace {

// Everything the waiter thread needs: it owns the notification handle, while app is borrowed and
// must outlive the wait.
struct PendingSessionNotification {
    std::unique_ptr<NotificationHandle> handle;
    AppHandle* app;
    std::string session_id;
};

void open_session_from_notification(const NotificationResponse& response, AppHandle& app, std::string session_id) {
    switch (response.kind) {
        // Both a click on the notification and its "Open" action queue the session for opening;
        // dismissal and failure do nothing.
        case NotificationResponse::Kind::Activated:
        case NotificationResponse::Kind::ActionActivated:
            queue_desktop_action(app, {DesktopActionKind::OpenSession, std::move(session_id)});
            break;
        case NotificationResponse::Kind::Dismissed:
        case NotificationResponse::Kind::Failed:
            break;
    }
}

void await_notification_response(PendingSessionNotification pending) {
    // Blocks this waiter thread until the notification gets a response.
    auto response = pending.handle->wait();
    if (!response) {
        std::fprintf(stderr, "[notification] failed waiting for a notification response: %s\n",
                     response.error().c_str());
        return;
    }
    open_session_from_notification(*response, *pending.app, std::move(pending.session_id));
}

// A build tree (".../target/debug" or ".../target/release") has no installed desktop entry.
bool is_development_build_dir(const std::string& folder) {
    // E.g. "/home/u/proj/target/debug" matches, while "/usr/bin" does not.
    return folder.ends_with("/target/debug") || folder.ends_with("/target/release");
}

}  // namespace

std::expected<NotificationRequest, std::string> app_notification_request(AppHandle& app, std::string title,
                                                                         std::string body) {
    NotificationRequest request;
    request.title = std::move(title);
    request.body = std::move(body);
    request.auto_icon = true;
    auto executable = app.lifecycle().executable_path();
    if (!executable) return std::unexpected("failed resolving the app executable: " + executable.error());
    // A path with only a root, such as "/", has no relative part and so no parent folder to test.
    if (!executable->has_relative_path())
        return std::unexpected(std::string("the app executable has no parent directory"));
    const std::string folder = lossy_utf8(executable->parent_path().string());
    // Only an installed location gets the app identifier; a build tree leaves app_id unset.
    if (!is_development_build_dir(folder)) request.app_id = app.identity().identifier;
    return request;
}

std::expected<void, std::string> show_session_notification(AppHandle& app, const std::string& title,
                                                           const std::string& body, const std::string& session_id,
                                                           const std::optional<std::string>& sound) {
    const std::string trimmed_title(trim_unicode_whitespace(title));
    const std::string trimmed_body(trim_unicode_whitespace(body));
    std::string trimmed_session(trim_unicode_whitespace(session_id));
    // Whitespace-only values count as empty, e.g. a title of "  " is refused.
    if (trimmed_title.empty() || trimmed_body.empty() || trimmed_session.empty())
        return std::unexpected(std::string("notification title, body, and session ID are required"));

    auto request = app_notification_request(app, trimmed_title, trimmed_body);
    if (!request) return std::unexpected(request.error());
    request->actions.push_back({"open-session", "Open"});
    if (sound) {
        const std::string trimmed_sound(trim_unicode_whitespace(*sound));
        // A blank sound is dropped, leaving sound as the request had it.
        if (!trimmed_sound.empty()) request->sound = trimmed_sound;
    }

    auto handle = app.notifications().show(*request);
    if (!handle) return std::unexpected("failed showing notification: " + handle.error());

    // The struct holds a unique_ptr and cannot be copied; sharing it keeps the thread's closure
    // copyable, and the closure moves the contents out on its one run.
    auto pending = std::make_shared<PendingSessionNotification>(PendingSessionNotification{
        .handle = std::move(*handle), .app = &app, .session_id = std::move(trimmed_session)});
    auto started = spawn_thread("", 0, [pending] { await_notification_response(std::move(*pending)); });
    if (!started) {
        std::fprintf(stderr, "failed to spawn notification waiter thread: %s\n", started.error().c_str());
        // A failed thread start aborts the process rather than returning an error to the caller.
        std::abort();
    }
    return {};
}

}  // namespace quenda
