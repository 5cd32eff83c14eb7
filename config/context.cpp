/*
 * Builds the GeneratedContext that the window shell receives. It holds the configuration, the
 * package info, a default window icon, a command authority made from the permission manifests and
 * the command access table, and the embedded asset table under sole ownership. app_identity
 * reduces the context to the shell's AppIdentity, copying only part of the "main" window's
 * settings. generated_context finds the context again through a GeneratedContextRef kept in the
 * application's managed state.
 */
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
        RgbaImage{std::span<const std::uint8_t>(kDefaultWindowIconRgba), kDefaultWindowIconSize, kDefaultWindowIconSize,
                  nullptr},
        std::move(authority),
        std::move(table),
    };
}

AppIdentity app_identity(const GeneratedContext& context) {
    AppIdentity identity;
    identity.product_name = context.package_info.name;
    identity.version = context.package_info.version;
    identity.identifier = context.config.identifier;
    identity.window_icon = context.default_window_icon;
    if (context.config.dev_url) identity.development_url = context.config.dev_url->text;
    WindowSpec& spec = identity.main_window;
    spec.label = kMainWindowLabel;
    const WindowSettings* settings = nullptr;
    // A later window with the same label replaces an earlier one, so the last match wins.
    for (const auto& window : context.config.windows)
        if (window.label == spec.label) settings = &window;
    // Without a "main" entry, the spec is returned with create set to false and its other fields
    // at their defaults.
    if (!settings) {
        spec.create = false;
        return identity;
    }
    spec.create = settings->create;
    spec.url = settings->url;
    spec.title = settings->title;
    spec.width = settings->width;
    spec.height = settings->height;
    spec.min_width = settings->min_width;
    spec.min_height = settings->min_height;
    spec.resizable = settings->resizable;
    spec.decorations = settings->decorations;
    spec.visible = settings->visible;
    // An unset devtools means off; javascript is the inverse of javascript_disabled.
    spec.devtools = settings->devtools.value_or(false);
    spec.javascript = !settings->javascript_disabled;
    return identity;
}

const GeneratedContext& generated_context(AppHandle& app) {
    auto* ref = app.state().try_get<GeneratedContextRef>();
    // A missing ref and a ref whose pointer is null both count as no context.
    if (!ref || !ref->context) throw std::logic_error("the application manages no generated context");
    return *ref->context;
}

}  // namespace quenda
