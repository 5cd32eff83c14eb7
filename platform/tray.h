#pragma once
// Tray icon and menus. Every creation and change runs on the event-loop thread; callers on
// other threads wait for the result, and get the window shell's error when the loop cannot
// take the request or no reply comes back.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace quenda {

// A text item of a tray menu, reachable after the menu is built. The menu holds one
// reference and the caller another; a change through the handle shows in the menu at once.
class MenuItemHandle {
public:
    virtual ~MenuItemHandle() = default;
    virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
    virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

// One entry of a menu being built: a new enabled text item, an existing item, or a separator.
struct TrayMenuEntry {
    enum class Kind { Text, Item, Separator };
    Kind kind = Kind::Separator;
    std::string id;
    std::string label;
    std::shared_ptr<MenuItemHandle> item;

    static TrayMenuEntry text(std::string id, std::string label) {
        return {Kind::Text, std::move(id), std::move(label), nullptr};
    }
    static TrayMenuEntry existing(std::shared_ptr<MenuItemHandle> item) {
        return {Kind::Item, {}, {}, std::move(item)};
    }
    static TrayMenuEntry separator() { return {}; }
};

// A built menu, ready to be attached to a tray icon.
class TrayMenu {
public:
    virtual ~TrayMenu() = default;
};

// Runs on the event-loop thread once per activated entry, with the entry's id. An item that
// create_text_item made without an id gets one the tray makes up; nothing keeps a caller's
// own id from being the same.
using TrayMenuHandler = std::function<void(AppHandle& app, const std::string& id)>;

struct TrayIconSpec {
    std::string id;
    std::optional<RgbaImage> icon;  // one the tray cannot use leaves it without an icon
    std::shared_ptr<TrayMenu> menu;
    std::string tooltip;
    TrayMenuHandler on_menu_event;
};

// A tray icon registered with the window shell for the rest of the process.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
    // The short text shown beside the icon; none clears it.
    virtual std::expected<void, std::string> set_title(const std::optional<std::string>& title) = 0;
};

class TrayService {
public:
    virtual ~TrayService() = default;
    // A text item without an accelerator; without an id the component assigns one.
    virtual std::expected<std::shared_ptr<MenuItemHandle>, std::string> create_text_item(std::optional<std::string> id,
                                                                                         const std::string& label,
                                                                                         bool enabled) = 0;
    // Refused when an existing item is not one of this tray's.
    virtual std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(std::vector<TrayMenuEntry> entries) = 0;
    // Shows the icon and keeps it registered under its id.
    virtual std::expected<void, std::string> build_tray(TrayIconSpec spec) = 0;
    // The icon registered under id, or none.
    virtual std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) = 0;
};

}  // namespace quenda
