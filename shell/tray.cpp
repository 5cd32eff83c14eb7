// The tray icon, its menu and what a click on a menu entry does.
#include "config/context.h"
#include "platform/exit_codes.h"
#include "platform/semver.h"
#include "shell/services.h"
#include "updates/update_manager.h"

namespace quenda {
namespace {

constexpr const char* kTrayOpen = "tray-open";
constexpr const char* kTrayNewSession = "tray-new-session";
constexpr const char* kTraySettings = "tray-settings";
constexpr const char* kCheckForUpdates = "check-for-updates";
constexpr const char* kTrayQuit = "tray-quit";

// The update state is managed as a shared reference (commands and tasks hold it too).
UpdateState* managed_update_state(AppHandle& app) {
    if (auto* shared = app.state().try_get<std::shared_ptr<UpdateState>>()) return shared->get();
    return app.state().try_get<UpdateState>();
}

}  // namespace

std::expected<void, std::string> build_tray(AppHandle& app, std::shared_ptr<MenuItemHandle> update_item) {
    TrayService& tray = app.tray();
    auto status_item = tray.create_text_item(std::nullopt, "Status: Healthy", false);
    if (!status_item) return std::unexpected(status_item.error());
    auto sessions_item = tray.create_text_item(std::nullopt, "0 sessions running", false);
    if (!sessions_item) return std::unexpected(sessions_item.error());

    const auto& package = app.context().package_info;
    std::vector<TrayMenuEntry> entries;
    entries.push_back(TrayMenuEntry::text(kTrayOpen, package.name + " v" + to_string(package.version)));
    entries.push_back(TrayMenuEntry::existing(*status_item));
    if (update_item) entries.push_back(TrayMenuEntry::existing(update_item));
    entries.push_back(TrayMenuEntry::separator());
    entries.push_back(TrayMenuEntry::text(kTrayNewSession, "New Session"));
    entries.push_back(TrayMenuEntry::existing(*sessions_item));
    entries.push_back(TrayMenuEntry::separator());
    entries.push_back(TrayMenuEntry::text(kTraySettings, "Settings"));
    entries.push_back(TrayMenuEntry::separator());
    entries.push_back(TrayMenuEntry::text(kTrayQuit, "Quit"));
    auto menu = tray.build_menu(std::move(entries));
    if (!menu) return std::unexpected(menu.error());

    const auto& icon = app.context().default_window_icon;
    if (!icon) return std::unexpected(std::string("missing app icon"));

    TrayIconSpec spec;
    spec.id = kTrayId;
    spec.icon = *icon;
    spec.menu = *menu;
    spec.tooltip = package.name;
    spec.on_menu_event = [](AppHandle& handler_app, const std::string& id) { handle_tray_menu_event(handler_app, id); };
    auto built = tray.build_tray(std::move(spec));
    if (!built) return std::unexpected(built.error());

    // Should one already be managed, the first stays.
    app.state().manage<TrayMenuState>(*status_item, *sessions_item, std::move(update_item));
    return {};
}

void handle_tray_menu_event(AppHandle& app, const std::string& id) {
    if (id == kTrayOpen) {
        show_main_window(app);
    } else if (id == kTrayNewSession) {
        queue_desktop_action(app, {DesktopActionKind::NewSession, {}});
    } else if (id == kTraySettings) {
        queue_desktop_action(app, {DesktopActionKind::OpenSettings, {}});
    } else if (id == kCheckForUpdates) {
        UpdateState* updates = managed_update_state(app);
        if (updates && get_ready_update_version(*updates)) install_ready_update(app);
        queue_desktop_action(app, {DesktopActionKind::CheckForUpdates, {}});
    } else if (id == kTrayQuit) {
        app.request_exit(kExitSuccess);
    }
}

}  // namespace quenda
