#pragma once
#include <expected>
#include <string>

#include "platform/app.h"

namespace quenda {

// The setup step: runs once on the main thread when the event loop is ready.
std::expected<void, std::string> setup_app(AppHandle& app, std::string launch_cwd, std::string workspace_root);

}  // namespace quenda
