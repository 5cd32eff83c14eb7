#pragma once
// Tray icon and menus. Every creation and change runs on the event-loop thread; callers on
// other threads wait for the result.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace quenda {

// A text item of a tray menu, reachable after the menu is built.
class MenuItemHandle {
public:
    virtual ~MenuItemHandle() = default;
    virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
    virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

class TrayService {
public:
    virtual ~TrayService() = default;
    virtual std::expected<std::shared_ptr<MenuItemHandle>, std::string> create_text_item(
        std::optional<std::string> id, const std::string& label, bool enabled) = 0;
};

}  // namespace quenda
