#pragma once
// The gate in front of the window shell's own commands ("plugin:<module>|<command>"): the main
// window's capability resolved into grants, and the per-call check against them.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "platform/bridge.h"

namespace quenda {

// A label or URL pattern: '*' matches any run of bytes (also none), '?' exactly one byte,
// every other byte itself.
class GlobPattern {
public:
    explicit GlobPattern(std::string pattern);

    bool matches(std::string_view text) const;
    const std::string& text() const { return pattern_; }

    bool operator==(const GlobPattern& other) const { return pattern_ == other.pattern_; }

private:
    std::string pattern_;
    bool literal_ = true;  // no wildcard: plain comparison
};

// Pages of the application's own origin.
struct LocalContext {
    bool operator==(const LocalContext&) const = default;
};

// Pages of another origin whose URL fits the pattern.
struct RemoteContext {
    GlobPattern url;
    bool operator==(const RemoteContext&) const = default;
};

using ExecutionContext = std::variant<LocalContext, RemoteContext>;

using ScopeRef = std::uint64_t;

struct CommandScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
    bool operator==(const CommandScope&) const = default;
};

struct CommandGrant {
    ExecutionContext execution_context;
    std::vector<GlobPattern> window_patterns;
    std::vector<GlobPattern> webview_patterns;
    std::optional<ScopeRef> scope_ref;

    bool operator==(const CommandGrant&) const = default;
};

// Command key -> grants; a key present in `allowed` always has at least one grant.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
    CommandGrants allowed;
    CommandGrants denied;
    std::map<ScopeRef, CommandScope> command_scopes;
    std::map<std::string, CommandScope, std::less<>> global_scopes;  // by module name
    bool gate_app_commands = false;  // true would put the application's own commands behind the table
};

// The permissions of window "main", as references "<manifest>:<identifier>"; an identifier
// "default" stands for the manifest's default group.
std::span<const std::string_view> main_window_capability();

// Expands permission sets to their members and appends one grant per command reached (local
// context, window pattern `window_pattern`). A permission reached twice grants twice.
// Fails on a reference to a manifest, set or permission that does not exist.
std::expected<CommandAccessTable, std::string> resolve_capability(const PermissionManifests& manifests,
                                                                  std::span<const std::string_view> permissions,
                                                                  std::string_view window_pattern);

// The main window's capability resolved against the window shell's manifests. Throws
// std::runtime_error when the constants do not resolve.
CommandAccessTable build_command_access_table();

// The text a page receives when a command is refused (one that does not exist gets
// command_not_found_text).
std::string command_refused_text(std::string_view key);

enum class AccessRefusal { refused, not_found };

struct AccessError {
    AccessRefusal kind;
    std::string message;
};

// The grants that let a call through; they point into the authority that answered.
using AccessGrants = std::vector<const CommandGrant*>;

class CommandAuthority {
public:
    CommandAuthority(PermissionManifests manifests, CommandAccessTable table);

    // Decides one call of `key` from a page of window `window_label` and webview
    // `webview_label`. `origin_is_local` is true for the application's own pages; for other
    // pages `page_url` is what a remote grant's pattern is matched against.
    std::expected<AccessGrants, AccessError> resolve_access(std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label, bool origin_is_local,
                                                            std::string_view page_url = {}) const;

    // The bridge's permission check: the window shell's own commands ("plugin:…"), and every
    // call of a page of another origin, must be granted; the application's own pages call its
    // own commands freely unless the table gates them.
    std::expected<void, std::string> check_call(std::string_view command, const CallOrigin& origin) const;

    // True for the keys of the window shell's own commands, granted or not.
    bool is_known_command(std::string_view key) const;

    const PermissionManifests& manifests() const { return manifests_; }
    const CommandGrants& allowed() const { return table_.allowed; }
    const CommandGrants& denied() const { return table_.denied; }
    const std::map<ScopeRef, CommandScope>& command_scopes() const { return table_.command_scopes; }
    const std::map<std::string, CommandScope, std::less<>>& global_scopes() const { return table_.global_scopes; }
    bool gate_app_commands() const { return table_.gate_app_commands; }

private:
    PermissionManifests manifests_;
    CommandAccessTable table_;
    std::set<std::string, std::less<>> known_;
};

}  // namespace quenda
