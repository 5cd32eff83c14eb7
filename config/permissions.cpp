/*
 * Builds the permission manifests from static command lists: one manifest per command group, plus
 * a "core" manifest whose default group only refers to the other manifests' default groups. Each
 * listed command yields an "allow-" and a "deny-" entry, keyed by its kebab-case identifier. A
 * non-core default group becomes a list of allow identifiers. kebab_case, manifest_module and
 * command_key give the names that these permissions and page invocations use.
 */
#include "config/permissions.h"

#include <array>
#include <span>

namespace quenda {
namespace {

using Names = std::span<const std::string_view>;

// Commands of each manifest, in byte order, and its default group in the group's own order.
// For every manifest but "core" the default group names commands, whose allow permissions
// are its members.

// clang-format off
constexpr auto kCoreDefault = std::to_array<std::string_view>({
    "core:path:default",  "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",     "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
});
// clang-format on

// clang-format off
constexpr auto kAppCommands = std::to_array<std::string_view>({
    "app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
    "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "toolkit_version",
    "version",
});
// clang-format on
// clang-format off
constexpr auto kAppDefault = std::to_array<std::string_view>({
    "version", "name", "toolkit_version", "identifier", "bundle_type", "register_listener",
    "remove_listener", "supports_multiple_windows",
});
// clang-format on

constexpr auto kEventCommands = std::to_array<std::string_view>({"emit", "emit_to", "listen", "unlisten"});
// Holds the same four commands as kEventCommands in a different order; the built group keeps this
// order.
constexpr auto kEventDefault = std::to_array<std::string_view>({"listen", "unlisten", "emit", "emit_to"});

constexpr auto kImageCommands = std::to_array<std::string_view>({"from_bytes", "from_path", "new", "rgba", "size"});
// The image default group allows every image command.
constexpr auto kImageDefault = std::to_array<std::string_view>({"new", "from_bytes", "from_path", "rgba", "size"});

// clang-format off
constexpr auto kMenuCommands = std::to_array<std::string_view>({
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text",
});
// clang-format on
// clang-format off
constexpr auto kMenuDefault = std::to_array<std::string_view>({
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
    "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
    "is_checked", "set_checked", "set_icon",
});
// clang-format on

// clang-format off
constexpr auto kPathCommands = std::to_array<std::string_view>({
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
});
// Every path command is likewise in the default group, listed in its own order.
constexpr auto kPathDefault = std::to_array<std::string_view>({
    "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute",
});
// clang-format on

constexpr auto kResourcesCommands = std::to_array<std::string_view>({"close"});
// The resources manifest has one command, close, and its default group allows it.
constexpr auto kResourcesDefault = std::to_array<std::string_view>({"close"});

// clang-format off
constexpr auto kTrayCommands = std::to_array<std::string_view>({
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible",
});
// clang-format on
// clang-format off
constexpr auto kTrayDefault = std::to_array<std::string_view>({
    "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
    "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click",
});
// clang-format on

// clang-format off
constexpr auto kWebviewCommands = std::to_array<std::string_view>({
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
    "webview_show", "webview_size",
});
// clang-format on
constexpr auto kWebviewDefault = std::to_array<std::string_view>({
    "get_all_webviews",
    "webview_position",
    "webview_size",
    "internal_toggle_devtools",
});

// clang-format off
constexpr auto kWindowCommands = std::to_array<std::string_view>({
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
    "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
    "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
    "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
    "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable",
    "set_min_size", "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme",
    "title", "toggle_maximize", "unmaximize", "unminimize",
});
// clang-format on
// clang-format off
constexpr auto kWindowDefault = std::to_array<std::string_view>({
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
    "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
    "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
    "internal_toggle_maximize",
});
// clang-format on

// clang-format off
constexpr auto kNotificationCommands = std::to_array<std::string_view>({
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "request_permission", "show",
});
// clang-format on
// clang-format off
constexpr auto kNotificationDefault = std::to_array<std::string_view>({
    "is_permission_granted", "request_permission", "notify", "register_action_types",
    "register_listener", "cancel", "get_pending", "remove_active", "get_active",
    "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
    "permission_state",
});
// clang-format on

constexpr auto kUpdaterCommands =
    std::to_array<std::string_view>({"check", "download", "download_and_install", "install"});
// The updater default group allows all four updater commands, with download_and_install as a
// command of its own.
constexpr auto kUpdaterDefault =
    std::to_array<std::string_view>({"check", "download", "install", "download_and_install"});

// Holds views into the static arrays above; a core-style source has no commands and lists its
// group references verbatim.
struct ManifestSource {
    std::string_view name;
    Names commands;
    Names default_group;
    bool default_group_is_references = false;  // "core": other manifests' default groups
};

// The order here does not change the result, since build_permission_manifests files each manifest
// in a std::map by name.
const auto kManifests = std::to_array<ManifestSource>({
    {"core", {}, kCoreDefault, true},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"notification", kNotificationCommands, kNotificationDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
});

// "set_icon" gives the identifier "allow-set-icon", while the allowed command keeps its
// underscores as "set_icon".
PermissionEntry allow_entry(std::string_view command) {
    PermissionEntry entry;
    entry.identifier = "allow-" + kebab_case(command);
    entry.allowed_commands.emplace_back(command);
    return entry;
}

// Mirrors allow_entry: "deny-" plus the kebab-case name, with the command placed in
// denied_commands.
PermissionEntry deny_entry(std::string_view command) {
    PermissionEntry entry;
    entry.identifier = "deny-" + kebab_case(command);
    entry.denied_commands.emplace_back(command);
    return entry;
}

}  // namespace

// Only underscores change; all other characters stay as given, and an empty name stays empty.
std::string kebab_case(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// Strips at most one leading "core:"; plain "core" has no colon and is returned unchanged.
std::string_view manifest_module(std::string_view manifest_name) {
    constexpr std::string_view core_prefix = "core:";
    if (manifest_name.starts_with(core_prefix)) manifest_name.remove_prefix(core_prefix.size());
    return manifest_name;
}

// For example, ("core:window", "set_title") gives "plugin:window|set_title" and ("updater",
// "check") gives "plugin:updater|check"; the command keeps its underscores.
std::string command_key(std::string_view manifest_name, std::string_view command) {
    std::string key = "plugin:";
    key += manifest_module(manifest_name);
    key += '|';
    key += command;
    return key;
}

// Produces a map from manifest name to manifest; "core:app", for example, gets 30 entries for its
// 15 commands and a default group of 8 members.
PermissionManifests build_permission_manifests() {
    PermissionManifests manifests;
    for (const ManifestSource& source : kManifests) {
        PermissionManifest manifest;
        for (std::string_view command : source.commands) {
            PermissionEntry allow = allow_entry(command);
            PermissionEntry deny = deny_entry(command);
            // The identifiers are copied before the entries are moved into the map, since a
            // moved-from entry's identifier could no longer serve as its key.
            std::string allow_id = allow.identifier;
            std::string deny_id = deny.identifier;
            // emplace does not overwrite, so a repeated identifier keeps its first entry.
            manifest.permissions.emplace(std::move(allow_id), std::move(allow));
            manifest.permissions.emplace(std::move(deny_id), std::move(deny));
        }
        // Every manifest gets a group named "default" with an empty note, and its map of other
        // groups stays empty.
        manifest.default_group.identifier = "default";
        for (std::string_view member : source.default_group) {
            // Core members such as "core:window:default" are copied as they are; other members
            // become allow identifiers, so "emit_to" turns into "allow-emit-to".
            manifest.default_group.permissions.push_back(
                source.default_group_is_references ? std::string(member) : "allow-" + kebab_case(member));
        }
        // The names in kManifests are distinct, so each source adds its own map entry.
        manifests.emplace(std::string(source.name), std::move(manifest));
    }
    return manifests;
}

}  // namespace quenda
