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

// What the window shell is told of the application: names, version, the window "main".
AppIdentity app_identity(const GeneratedContext& context);

// The context, as the shell keeps it among the application's managed state.
struct GeneratedContextRef {
    const GeneratedContext* context = nullptr;
};
// Throws std::logic_error when the application manages none.
const GeneratedContext& generated_context(AppHandle& app);

}  // namespace quenda
