#pragma once
// Desktop services called by setup and by the command dispatcher. Each is implemented in its
// own file under shell/; this header only gathers their entry points.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/env.h"
#include "platform/guarded.h"
#include "platform/notifications.h"
#include "platform/tray.h"
#include "updates/update_state.h"

namespace quenda {

// Unminimizes, shows and focuses window "main", ignoring failures (the window lifecycle's).
void show_main_window(AppHandle& app);

// Desktop action queue.
enum class DesktopActionKind {
    NewSession,
    OpenSettings,
    CheckForUpdates,
    ExportDiagnostics,
    ZoomIn,
    ZoomOut,
    ZoomReset,
    OpenSession
};
struct DesktopAction {
    DesktopActionKind kind;
    std::string session_id;  // open-session only
};
struct DesktopActionState {
    Guarded<std::deque<DesktopAction>> pending_actions;
};
void queue_desktop_action(AppHandle& app, DesktopAction action);
std::vector<DesktopAction> drain_desktop_actions(DesktopActionState& state);
std::string write_desktop_actions_json(const std::vector<DesktopAction>& actions);

// Tray.
inline constexpr const char* kTrayId = "tarvo-code";
struct TrayMenuState {
    std::shared_ptr<MenuItemHandle> status_item;
    std::shared_ptr<MenuItemHandle> sessions_item;
    std::shared_ptr<MenuItemHandle> update_item;  // only when updates are configured
    Guarded<bool> hub_healthy{true};
};
std::string update_item_label(const UpdateStatus& status);
std::string tray_status_text(const UpdateStatus& status, bool hub_healthy);
std::string tray_sessions_text(std::uint32_t running_sessions);
// Shows an update status in the tray's status line and update item, waiting for each change;
// nothing before the tray is built. The update manager's on_status.
void show_update_status(AppHandle& app, const UpdateStatus& status);
// The tray icon and its menu; the update entry only with_update_item.
std::expected<void, std::string> build_tray(AppHandle& app, bool with_update_item);
void handle_tray_menu_event(AppHandle& app, const std::string& id);
std::expected<void, std::string> set_tray_status(AppHandle& app, TrayMenuState& tray_menu,
                                                 std::shared_ptr<UpdateState> update_state, bool hub_healthy,
                                                 std::uint32_t running_sessions);

// Notifications of this application: its icon and desktop entry (none for a build tree).
std::expected<NotificationRequest, std::string> app_notification_request(AppHandle& app, std::string title,
                                                                         std::string body);
// Session notifications, MCP settings, app icon, folder picker.
std::expected<void, std::string> show_session_notification(AppHandle& app, const std::string& title,
                                                           const std::string& body, const std::string& session_id,
                                                           const std::optional<std::string>& sound);
std::expected<std::string, std::string> open_mcp_settings_file();
// The settings file's path from the environment; env gives a variable's raw value or none.
std::expected<std::filesystem::path, std::string> mcp_settings_path(const EnvLookup& env);
std::expected<bool, std::string> set_app_icon(AppHandle& app, const std::string& icon);
std::expected<std::filesystem::path, std::string> resolve_app_icon_path(AppHandle& app, const std::string& icon);
std::optional<std::string> pick_workspace_directory(AppHandle& app, std::optional<std::string> initial_path);

}  // namespace quenda
