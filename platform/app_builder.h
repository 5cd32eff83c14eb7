#pragma once
// What the shell hands the window shell when it builds the application: who the application
// is, and the functions through which the window shell reaches the shell's logic.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/asset_response.h"
#include "platform/bridge.h"

namespace quenda {

struct AppBuilder {
    std::vector<std::string> argv;
    bool development_build = false;  // show the identity's development address instead of the own pages
    AppIdentity identity;
    PermissionCheck permission;    // every call of a page passes it first
    CommandDispatcher dispatcher;  // the calls it let through, but the bridge's own event commands
    AssetResolver assets;          // the application's own pages
    std::function<void(AppHandle&, const std::vector<std::string>&, const std::string&)> on_second_instance;
    std::function<void(StateStore&)> register_state;
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    std::function<void(AppHandle&, const std::string&, CloseRequest&)> close_listener;
};

}  // namespace quenda
