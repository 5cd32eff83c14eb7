#pragma once
// System notifications: show one, then await its single response on a thread of the caller's.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenda {

struct NotificationAction {
    std::string id;
    std::string label;
};

struct NotificationRequest {
    std::string title;
    std::string body;
    bool auto_icon = false;  // the icon named after the executable
    std::vector<NotificationAction> actions;
    std::optional<std::string> sound;   // sound name; none = the service's default
    std::optional<std::string> app_id;  // the desktop entry the server attributes it to
};

struct NotificationResponse {
    enum class Kind { Activated, ActionActivated, Dismissed, Failed };
    Kind kind = Kind::Dismissed;
    std::string detail;  // the action's id, the dismissal reason or the failure text
};

class NotificationHandle {
public:
    virtual ~NotificationHandle() = default;
    // Blocks until the notification's one response; an error when none can come any more.
    // Call once, on any thread but the event loop's (responses arrive through it).
    virtual std::expected<NotificationResponse, std::string> wait() = 0;
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    virtual std::expected<std::unique_ptr<NotificationHandle>, std::string> show(
        const NotificationRequest& request) = 0;
};

}  // namespace quenda
