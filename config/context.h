#pragma once
// Everything the window shell needs from the application when it builds it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/authority.h"
#include "config/configuration.h"
#include "platform/app.h"

namespace quenda {

struct GeneratedContext {
    AppConfiguration config;
    AppPackageInfo package_info;
    std::optional<RgbaImage> default_window_icon;
    CommandAuthority command_authority;
    std::unique_ptr<const EmbeddedAssetTable> assets;
};

// Builds the context from constants and the given asset table. A broken constant throws
// std::runtime_error with the parse error.
GeneratedContext build_generated_context(EmbeddedAssetTable assets);

}  // namespace quenda
