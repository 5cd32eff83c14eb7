// Placeholders until the desktop services land; each definition moves to its own file then.
#include "shell/services.h"

namespace quenda {
namespace {
// The one error text that every failing stub below returns.
std::string pending() { return "this desktop service is not available in this build"; }
}  // namespace

// Queued actions are dropped, so the drain below always finds none and the JSON is an empty array.
void queue_desktop_action(AppHandle&, DesktopAction) {}
std::vector<DesktopAction> drain_desktop_actions(DesktopActionState&) { return {}; }
std::string write_desktop_actions_json(const std::vector<DesktopAction>&) { return "[]"; }
std::string update_item_label(const UpdateStatus&) { return "Check for Updates..."; }
// Fixed text, whatever the update status or hub health.
std::string tray_status_text(const UpdateStatus&, bool) { return "Status: Healthy"; }
std::expected<void, std::string> build_tray(AppHandle&, std::shared_ptr<MenuItemHandle>) { return {}; }
void handle_tray_menu_event(AppHandle&, const std::string&) {}
// Unlike build_tray, which succeeds without doing anything, this always fails with the text above.
std::expected<void, std::string> set_tray_status(AppHandle&, TrayMenuState&, std::shared_ptr<UpdateState>, bool,
                                                 std::uint32_t) {
    return std::unexpected(pending());
}
std::expected<void, std::string> show_session_notification(AppHandle&, const std::string&, const std::string&,
                                                           const std::string&, const std::optional<std::string>&) {
    return std::unexpected(pending());
}
std::expected<std::string, std::string> open_mcp_settings_file() { return std::unexpected(pending()); }
std::expected<bool, std::string> set_app_icon(AppHandle&, const std::string&) { return std::unexpected(pending()); }
// Returns no folder, the same result as a cancelled dialog.
std::optional<std::string> pick_workspace_directory(AppHandle&, std::optional<std::string>) { return std::nullopt; }

}  // namespace quenda
