/*
 * Turns permission references into a command access table and decides calls against it.
 * CapabilityResolver expands each reference, following permission sets recursively, and fails on a
 * set that includes itself. It appends one local-context grant per allowed or denied command
 * reached. CommandAuthority keeps that table plus the set of every command named by any manifest.
 * resolve_access checks denials first, then the grants whose context and window or webview pattern
 * fit the caller, and last chooses between "not found" and "refused".
 */
#include "config/authority.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "config/configuration.h"

namespace quenda {
namespace {

// Keys with this prefix belong to the window shell: check_call never lets them through without the
// table, and only they can be reported as not found.
constexpr std::string_view kPluginPrefix = "plugin:";

// clang-format off
constexpr auto kMainWindowCapability = std::to_array<std::string_view>({
    "core:default",
    "notification:default",
    // The front end's own title bar: the window has no native frame.
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-set-title",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-is-maximized",
});
// clang-format on

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy matching that backtracks only to the last '*': on a mismatch the star absorbs one
    // more text byte and matching restarts after it. Example: pattern "ma*n" against "main" fails
    // 'n' against 'i', lets '*' take "i", then matches 'n'.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;  // position of the last '*' seen
    std::size_t resume = 0;                     // text position that '*' currently absorbs up to
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Once the text is used up, only trailing '*'s may remain in the pattern, so an empty text
    // matches only an empty or all-'*' pattern.
    return p == pattern.size();
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const GlobPattern& pattern) { return pattern.matches(label); });
}

bool context_matches(const ExecutionContext& context, bool origin_is_local, std::string_view page_url) {
    // A local grant applies only to the application's own pages, and a remote one only to other
    // pages whose URL fits its pattern; neither covers both.
    if (std::holds_alternative<LocalContext>(context)) return origin_is_local;
    return !origin_is_local && std::get<RemoteContext>(context).url.matches(page_url);
}

// Collects grants into `table_` as add() is called; take() moves the table out, leaving the
// resolver's own table moved-from.
class CapabilityResolver {
public:
    CapabilityResolver(const PermissionManifests& manifests, std::string_view window_pattern)
        : manifests_(manifests), window_pattern_(window_pattern) {}

    std::expected<void, std::string> add(std::string_view reference) {
        // Splitting at the last ':' lets manifest names contain ':', so "core:window:allow-close"
        // names manifest "core:window" and permission "allow-close".
        const std::size_t colon = reference.rfind(':');
        if (colon == std::string_view::npos)
            return std::unexpected("malformed permission reference \"" + std::string(reference) + "\"");
        const std::string_view manifest_name = reference.substr(0, colon);
        const std::string_view identifier = reference.substr(colon + 1);
        const auto manifest = manifests_.find(std::string(manifest_name));
        if (manifest == manifests_.end()) {
            return std::unexpected("unknown permission manifest \"" + std::string(manifest_name) + "\" in \"" +
                                   std::string(reference) + "\"");
        }
        // Sets are looked up before single permissions, so a set and a permission sharing an
        // identifier resolve to the set; the default set is found by its own identifier field.
        if (const PermissionGroup* group = find_group(manifest->second, identifier)) {
            return add_group(manifest_name, *group, reference);
        }
        const auto entry = manifest->second.permissions.find(std::string(identifier));
        if (entry == manifest->second.permissions.end()) {
            return std::unexpected("unknown permission \"" + std::string(reference) + "\"");
        }
        // Each command of the permission gets a grant in `allowed` or `denied`. A permission
        // reached again appends duplicate grants rather than replacing them.
        for (const std::string& command : entry->second.allowed_commands) grant(table_.allowed, manifest_name, command);
        for (const std::string& command : entry->second.denied_commands) grant(table_.denied, manifest_name, command);
        return {};
    }

    CommandAccessTable take() { return std::move(table_); }

private:
    static const PermissionGroup* find_group(const PermissionManifest& manifest, std::string_view identifier) {
        if (manifest.default_group.identifier == identifier) return &manifest.default_group;
        const auto group = manifest.groups.find(std::string(identifier));
        return group == manifest.groups.end() ? nullptr : &group->second;
    }

    std::expected<void, std::string> add_group(std::string_view manifest_name, const PermissionGroup& group,
                                               std::string_view reference) {
        // `expanding_` holds only the sets currently being expanded. A set reached twice through
        // separate branches is accepted, but one that reaches itself through its own members
        // fails.
        if (std::ranges::find(expanding_, reference) != expanding_.end()) {
            return std::unexpected("permission set \"" + std::string(reference) + "\" includes itself");
        }
        expanding_.emplace_back(reference);
        for (const std::string& member : group.permissions) {
            // A member with a manifest of its own names another manifest's permission or set.
            const std::string qualified =
                member.find(':') != std::string::npos ? member : std::string(manifest_name) + ":" + member;
            // Example: member "allow-close" of a set in "core:window" becomes
            // "core:window:allow-close". An error from any member ends the whole expansion.
            if (auto added = add(qualified); !added) return added;
        }
        expanding_.pop_back();
        return {};
    }

    void grant(CommandGrants& grants, std::string_view manifest_name, std::string_view command) {
        // Every grant made here is for local pages and matches by window pattern only, with no
        // webview patterns and no scope.
        grants[command_key(manifest_name, command)].push_back(CommandGrant{
            .execution_context = LocalContext{},
            .window_patterns = {GlobPattern(std::string(window_pattern_))},
            .webview_patterns = {},
            .scope_ref = std::nullopt,
        });
    }

    // Both are borrowed views, so the manifests and the pattern text must outlive the resolver;
    // grant() copies the pattern into each GlobPattern.
    const PermissionManifests& manifests_;
    std::string_view window_pattern_;
    CommandAccessTable table_;
    std::vector<std::string> expanding_;
};

}  // namespace

// `literal_` is computed from `pattern_`, not from the moved-from argument. This works because
// `pattern_` is declared first and so is initialized first.
GlobPattern::GlobPattern(std::string pattern)
    : pattern_(std::move(pattern)), literal_(pattern_.find_first_of("*?") == std::string::npos) {}

bool GlobPattern::matches(std::string_view text) const {
    return literal_ ? text == pattern_ : glob_match(pattern_, text);
}

std::span<const std::string_view> main_window_capability() { return kMainWindowCapability; }

std::expected<CommandAccessTable, std::string> resolve_capability(const PermissionManifests& manifests,
                                                                  std::span<const std::string_view> permissions,
                                                                  std::string_view window_pattern) {
    CapabilityResolver resolver(manifests, window_pattern);
    // The first failing reference ends resolution and its message is returned; grants added before
    // it are dropped with the resolver.
    for (std::string_view reference : permissions) {
        if (auto added = resolver.add(reference); !added) return std::unexpected(std::move(added.error()));
    }
    return resolver.take();
}

CommandAccessTable build_command_access_table() {
    // The window label itself serves as the window pattern, so these grants match that one label
    // unless it contains '*' or '?'.
    auto table = resolve_capability(build_permission_manifests(), main_window_capability(), kMainWindowLabel);
    if (!table) throw std::runtime_error(table.error());
    return std::move(*table);
}

std::string command_refused_text(std::string_view key) {
    return "command " + std::string(key) + " not allowed by the main window's capability";
}

CommandAuthority::CommandAuthority(PermissionManifests manifests, CommandAccessTable table)
    : manifests_(std::move(manifests)), table_(std::move(table)) {
    // `known_` gets every allowed or denied command of every manifest permission, whether or not
    // the capability grants it; resolve_access uses it to tell unknown from refused.
    for (const auto& [name, manifest] : manifests_) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            for (const std::string& command : entry.allowed_commands) known_.insert(command_key(name, command));
            for (const std::string& command : entry.denied_commands) known_.insert(command_key(name, command));
        }
    }
}

bool CommandAuthority::is_known_command(std::string_view key) const { return known_.contains(key); }

std::expected<void, std::string> CommandAuthority::check_call(std::string_view command,
                                                              const CallOrigin& origin) const {
    // Commands without the plugin prefix, called from the application's own pages, pass without
    // the table while gate_app_commands is false. Everything else goes through resolve_access with
    // the window label also used as the webview label, and only a refusal's message is kept.
    if (!command.starts_with(kPluginPrefix) && origin.own_origin && !table_.gate_app_commands) return {};
    auto access = resolve_access(command, origin.window_label, origin.window_label, origin.own_origin, origin.page_url);
    if (!access) return std::unexpected(std::move(access.error().message));
    return {};
}

std::expected<AccessGrants, AccessError> CommandAuthority::resolve_access(std::string_view key,
                                                                          std::string_view window_label,
                                                                          std::string_view webview_label,
                                                                          bool origin_is_local,
                                                                          std::string_view page_url) const {
    // A denial wins over any grant for the same key.
    if (table_.denied.contains(key))
        return std::unexpected(AccessError{AccessRefusal::refused, command_refused_text(key)});

    if (const auto entry = table_.allowed.find(key); entry != table_.allowed.end()) {
        AccessGrants found;
        for (const CommandGrant& grant : entry->second) {
            // A grant lets the call through when its context fits and either its webview or its
            // window patterns match; every such grant is collected, not just the first.
            if (!context_matches(grant.execution_context, origin_is_local, page_url)) continue;
            if (any_matches(grant.webview_patterns, webview_label) ||
                any_matches(grant.window_patterns, window_label)) {
                found.push_back(&grant);
            }
        }
        // A key whose grants all fail to fit falls through to the same outcome as a key with no
        // grants.
        if (!found.empty()) return found;
    }

    // Only the application's own pages learn that a window-shell command does not exist;
    // anything else is simply refused.
    if (origin_is_local && key.starts_with(kPluginPrefix) && !is_known_command(key)) {
        // A plugin command that some manifest names but the capability does not grant still gets
        // "refused" below, not this answer.
        return std::unexpected(AccessError{AccessRefusal::not_found, command_not_found_text(key)});
    }
    return std::unexpected(AccessError{AccessRefusal::refused, command_refused_text(key)});
}

}  // namespace quenda
