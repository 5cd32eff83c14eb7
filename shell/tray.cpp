// The tray icon, its menu and what a click on a menu entry does.
#include <array>
#include <string_view>

#include "platform/exit_codes.h"
#include "platform/semver.h"
#include "shell/services.h"
#include "updates/update_manager.h"

namespace quenda {
namespace {

// The update state is managed as a shared reference (commands and tasks hold it too).
UpdateState* managed_update_state(AppHandle& app) {
    if (auto* shared = app.state().try_get<std::shared_ptr<UpdateState>>()) return shared->get();
    return app.state().try_get<UpdateState>();
}

void install_or_check_for_updates(AppHandle& app) {
    UpdateState* updates = managed_update_state(app);
    if (updates && get_ready_update_version(*updates)) install_ready_update(app);
    queue_desktop_action(app, {DesktopActionKind::CheckForUpdates, {}});
}

// One entry of the menu, top to bottom. The status, update and sessions items change later
// (TrayMenuState keeps them) and only the update item of those three is clickable; they start
// with the texts of no update, a healthy hub and no session.
struct TrayRow {
    enum class Kind { action, status, update, sessions, separator };
    Kind kind = Kind::separator;
    std::string_view id;  // empty: the tray gives the item an id of its own
    std::string (*label)(AppHandle&) = nullptr;
    void (*on_click)(AppHandle&) = nullptr;
};
using Kind = TrayRow::Kind;

constexpr auto kTrayMenu = std::to_array<TrayRow>({
    {Kind::action, "tray-open",
     [](AppHandle& app) { return app.identity().product_name + " v" + to_string(app.identity().version); },
     show_main_window},
    {Kind::status, "", [](AppHandle&) { return tray_status_text(UpdateStatus{}, true); }},
    {Kind::update, "check-for-updates", [](AppHandle&) { return update_item_label(UpdateStatus{}); },
     install_or_check_for_updates},
    {},
    {Kind::action, "tray-new-session", [](AppHandle&) -> std::string { return "New Session"; },
     [](AppHandle& app) {
         queue_desktop_action(app, {DesktopActionKind::NewSession, {}});
     }},
    {Kind::sessions, "", [](AppHandle&) { return tray_sessions_text(0); }},
    {},
    {Kind::action, "tray-settings", [](AppHandle&) -> std::string { return "Settings"; },
     [](AppHandle& app) {
         queue_desktop_action(app, {DesktopActionKind::OpenSettings, {}});
     }},
    {},
    {Kind::action, "tray-quit", [](AppHandle&) -> std::string { return "Quit"; },
     [](AppHandle& app) { app.lifecycle().request_exit(kExitSuccess); }},
});

}  // namespace

std::expected<void, std::string> build_tray(AppHandle& app, bool with_update_item) {
    TrayService& tray = app.tray();
    std::shared_ptr<MenuItemHandle> status_item, sessions_item, update_item;
    std::vector<TrayMenuEntry> entries;
    for (const TrayRow& row : kTrayMenu) {
        if (row.kind == Kind::separator) {
            entries.push_back(TrayMenuEntry::separator());
        } else if (row.kind == Kind::action) {
            entries.push_back(TrayMenuEntry::text(std::string(row.id), row.label(app)));
        } else if (row.kind != Kind::update || with_update_item) {
            std::optional<std::string> id;
            if (!row.id.empty()) id = std::string(row.id);
            auto item = tray.create_text_item(std::move(id), row.label(app), row.on_click != nullptr);
            if (!item) return std::unexpected(item.error());
            (row.kind == Kind::status ? status_item : row.kind == Kind::update ? update_item : sessions_item) = *item;
            entries.push_back(TrayMenuEntry::existing(*item));
        }
    }
    auto menu = tray.build_menu(std::move(entries));
    if (!menu) return std::unexpected(menu.error());

    const auto& icon = app.identity().window_icon;
    if (!icon) return std::unexpected(std::string("missing app icon"));

    TrayIconSpec spec;
    spec.id = kTrayId;
    spec.icon = *icon;
    spec.menu = *menu;
    spec.tooltip = app.identity().product_name;
    spec.on_menu_event = [](AppHandle& handler_app, const std::string& id) { handle_tray_menu_event(handler_app, id); };
    auto built = tray.build_tray(std::move(spec));
    if (!built) return std::unexpected(built.error());

    // Should one already be managed, the first stays.
    app.state().manage<TrayMenuState>(std::move(status_item), std::move(sessions_item), std::move(update_item));
    return {};
}

void handle_tray_menu_event(AppHandle& app, const std::string& id) {
    for (const TrayRow& row : kTrayMenu) {
        if (!row.id.empty() && row.id == id && row.on_click) return row.on_click(app);
    }
}

}  // namespace quenda
