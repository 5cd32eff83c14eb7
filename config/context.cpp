#include "config/context.h"

#include <stdexcept>

#include "config/default_icon.h"
#include "config/permissions.h"

namespace quenda {

GeneratedContext build_generated_context(EmbeddedAssetTable assets) {
    auto config = build_app_configuration();
    if (!config) throw std::runtime_error(config.error());
    auto table = std::make_unique<const EmbeddedAssetTable>(std::move(assets));
    auto package_info = build_app_package_info();
    if (!package_info) throw std::runtime_error(package_info.error());
    auto manifests = build_permission_manifests();
    auto access = build_command_access_table();
    CommandAuthority authority(std::move(manifests), std::move(access));
    return GeneratedContext{
        std::move(*config),
        std::move(*package_info),
        RgbaImage{std::span<const std::uint8_t>(kDefaultWindowIconRgba), kDefaultWindowIconSize,
                  kDefaultWindowIconSize, nullptr},
        std::move(authority),
        std::move(table),
    };
}

}  // namespace quenda
