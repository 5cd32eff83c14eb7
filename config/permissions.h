#pragma once
// The window shell's permission catalogue: one manifest per group of its own commands, each
// with an allow and a deny permission per command and a "default" group.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenda {

struct PermissionEntry {
    std::string identifier;  // "allow-<command>" or "deny-<command>", command in kebab case
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> note;
    std::optional<std::vector<nlohmann::json>> allowed_values;
    std::optional<std::vector<nlohmann::json>> denied_values;
    std::optional<std::vector<std::uint8_t>> targets;
    std::optional<std::uint64_t> number;

    bool operator==(const PermissionEntry&) const = default;
};

struct PermissionGroup {
    std::string identifier;
    std::string note;
    // In "core" each member is a reference "<manifest>:default"; elsewhere it is the identifier
    // of one of the manifest's own permissions.
    std::vector<std::string> permissions;

    bool operator==(const PermissionGroup&) const = default;
};

struct PermissionManifest {
    PermissionGroup default_group;
    std::optional<nlohmann::json> schema;
    std::map<std::string, PermissionEntry> permissions;
    std::map<std::string, PermissionGroup> groups;  // groups other than "default"
};

// Keyed by manifest name ("core", "core:app", ..., "notification", "updater").
using PermissionManifests = std::map<std::string, PermissionManifest>;

// The manifests the window shell carries.
PermissionManifests build_permission_manifests();

// "set_icon" -> "set-icon".
std::string kebab_case(std::string_view command);

// The module part of a command key: "core:window" -> "window", "notification" -> "notification".
std::string_view manifest_module(std::string_view manifest_name);

// "plugin:<module>|<command>", the key under which pages invoke a window-shell command.
std::string command_key(std::string_view manifest_name, std::string_view command);

}  // namespace quenda
