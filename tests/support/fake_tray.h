/*
 * FakeTray stands in for the TrayService. create_text_item hands out FakeMenuItem objects and
 * keeps them in items, build_menu keeps its entries in menu, and build_tray registers a
 * FakeTrayIcon under the spec's id, which tray_by_id then returns. Each step fails through a
 * non-empty error string or through fail_item_at, and a failing step returns before it records
 * anything. Only the menu items lock their state; the icons and the tray itself do not.
 */
#pragma once
// A fake tray for unit tests: records items, menus, icons and changes; each step can fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace quenda::testing {

// Holds the text and enabled flag that tray code sets; a failing setter leaves the stored value as
// it was.
class FakeMenuItem : public MenuItemHandle {
public:
    FakeMenuItem(std::optional<std::string> id, std::string text, bool enabled)
        : id(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

    const std::optional<std::string> id;
    std::string fail_text;     // non-empty: set_text fails with it
    std::string fail_enabled;  // non-empty: set_enabled fails with it

    std::string text() {
        // Reads take the same mutex as the setters, so a test can read while another thread sets.
        std::lock_guard<std::mutex> l(mutex_);
        return text_;
    }
    bool enabled() {
        std::lock_guard<std::mutex> l(mutex_);
        return enabled_;
    }
    std::expected<void, std::string> set_text(const std::string& text) override {
        std::lock_guard<std::mutex> l(mutex_);
        // The failure returns before text_ changes, so text() still gives the previous text.
        if (!fail_text.empty()) return std::unexpected(fail_text);
        text_ = text;
        return {};
    }
    std::expected<void, std::string> set_enabled(bool enabled) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (!fail_enabled.empty()) return std::unexpected(fail_enabled);
        enabled_ = enabled;
        return {};
    }

private:
    std::mutex mutex_;
    std::string text_;
    bool enabled_;
};

class FakeTrayMenu : public TrayMenu {
public:
    // Keeps the entries exactly as passed, in order, so tests can inspect the menu's layout.
    explicit FakeTrayMenu(std::vector<TrayMenuEntry> entries) : entries(std::move(entries)) {}
    std::vector<TrayMenuEntry> entries;
};

class FakeTrayIcon : public TrayIcon {
public:
    std::string tooltip;
    std::optional<std::string> title;
    // Counts only successful set_title calls, including those that clear the title with nullopt.
    int title_calls = 0;
    std::string fail_tooltip;  // non-empty: set_tooltip fails with it
    std::string fail_title;    // non-empty: set_title fails with it

    std::expected<void, std::string> set_tooltip(const std::string& text) override {
        if (!fail_tooltip.empty()) return std::unexpected(fail_tooltip);
        tooltip = text;
        return {};
    }
    std::expected<void, std::string> set_title(const std::optional<std::string>& text) override {
        if (!fail_title.empty()) return std::unexpected(fail_title);
        title = text;
        ++title_calls;
        return {};
    }
};

class FakeTray : public TrayService {
public:
    // Steps that fail: the nth created item (0-based), the menu, the tray.
    std::optional<int> fail_item_at;
    // Default message for the item that fail_item_at selects; menu_error and tray_error start
    // empty, so those steps succeed.
    std::string item_error = "the event loop did not accept the request";
    std::string menu_error;
    std::string tray_error;

    std::vector<std::shared_ptr<FakeMenuItem>> items;
    std::shared_ptr<FakeTrayMenu> menu;
    std::optional<TrayIconSpec> spec;  // the built tray's description
    std::map<std::string, std::shared_ptr<FakeTrayIcon>> icons;

    // Registers an icon as if a tray had been built under id.
    std::shared_ptr<FakeTrayIcon> add_icon(const std::string& id) {
        auto icon = std::make_shared<FakeTrayIcon>();
        icons[id] = icon;
        return icon;
    }

    std::expected<std::shared_ptr<MenuItemHandle>, std::string> create_text_item(std::optional<std::string> id,
                                                                                 const std::string& label,
                                                                                 bool enabled) override {
        // created_ advances only while fail_item_at holds a value, since the && stops before
        // created_++ otherwise. With fail_item_at = 1, the first call (index 0) succeeds, the
        // second fails, and the third succeeds again.
        if (fail_item_at && *fail_item_at == created_++) return std::unexpected(item_error);
        auto item = std::make_shared<FakeMenuItem>(std::move(id), label, enabled);
        items.push_back(item);
        return item;
    }
    std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(std::vector<TrayMenuEntry> entries) override {
        if (!menu_error.empty()) return std::unexpected(menu_error);
        // Each successful build replaces menu, so only the latest menu is kept here.
        menu = std::make_shared<FakeTrayMenu>(std::move(entries));
        return menu;
    }
    std::expected<void, std::string> build_tray(TrayIconSpec description) override {
        if (!tray_error.empty()) return std::unexpected(tray_error);
        // add_icon replaces any icon already under this id, so a rebuilt tray gets a fresh icon
        // with an empty tooltip.
        add_icon(description.id);
        spec = std::move(description);
        return {};
    }
    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) override {
        auto it = icons.find(id);
        // An id that was never built or added gives nullptr rather than an empty icon.
        return it == icons.end() ? nullptr : it->second;
    }

private:
    int created_ = 0;
};

}  // namespace quenda::testing
