/*
 * Tests the generated permission manifests, the main window's command access table and the
 * CommandAuthority that decides each call. Manifests and one authority are built once and shared
 * through function-local statics, and the authority owns its manifests and table. The early tests
 * pin counts, orders and shapes; the middle ones resolve calls by command key such as
 * "plugin:window|close", window label, webview label and page origin. The last ones use small
 * hand-made manifests and tables to exercise capability resolution, deny-over-allow, remote
 * contexts and glob matching.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "config/authority.h"
#include "config/permissions.h"
#include "tests/config/granted_keys.h"

namespace quenda {
namespace {

// Built on first use and shared by every test in this file.
const PermissionManifests& manifests() {
    static const PermissionManifests built = build_permission_manifests();
    return built;
}

// Built from a fresh set of manifests rather than manifests(), because the authority takes them by
// value and keeps them.
const CommandAuthority& authority() {
    static const CommandAuthority built(build_permission_manifests(), build_command_access_table());
    return built;
}

// Turns a permission identifier into its command name: drops everything up to and including the
// first "-", then changes the remaining dashes to underscores, e.g. "allow-get-all-windows" gives
// "get_all_windows". With no dash, find returns npos, npos + 1 wraps to 0 and the whole string is
// kept.
std::string command_of(const std::string& identifier) {
    std::string rest = identifier.substr(identifier.find('-') + 1);
    for (char& c : rest) {
        if (c == '-') c = '_';
    }
    return rest;
}

// ---- manifests ----

TEST(PermissionManifests, EachManifestHasItsCommandsAndOneDefaultGroup) {
    // Expected number of commands and of default-group members for one manifest.
    struct Case {
        std::string name;
        std::size_t commands;
        std::size_t default_members;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"core", 0, 9},           {"core:app", 15, 8},      {"core:event", 4, 4},    {"core:image", 5, 5},
        {"core:menu", 22, 22},    {"core:path", 8, 8},      {"core:resources", 1, 1}, {"core:tray", 12, 12},
        {"core:webview", 18, 4},  {"core:window", 78, 28},  {"notification", 16, 16}, {"updater", 4, 4},
    };
    // clang-format on
    ASSERT_EQ(manifests().size(), cases.size());
    // Walks the map in step with cases, so the cases must be listed in the map's key order.
    auto it = manifests().begin();
    std::size_t entries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(it->first, c.name);  // byte order of the map is the listed order
        const PermissionManifest& m = it->second;
        // Two entries per command, one allow and one deny.
        EXPECT_EQ(m.permissions.size(), 2 * c.commands);
        EXPECT_EQ(m.default_group.identifier, "default");
        EXPECT_EQ(m.default_group.note, "");
        EXPECT_EQ(m.default_group.permissions.size(), c.default_members);
        EXPECT_TRUE(m.groups.empty());
        EXPECT_FALSE(m.schema.has_value());
        entries += m.permissions.size();
        ++it;
    }
    // 2 × (0 + 15 + 4 + 5 + 22 + 8 + 1 + 12 + 18 + 78 + 16 + 4) = 2 × 183 = 366.
    EXPECT_EQ(entries, 366u);
}

TEST(PermissionManifests, EveryEntryAllowsOrDeniesExactlyTheCommandItNames) {
    std::size_t commands = 0;
    for (const auto& [name, manifest] : manifests()) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            SCOPED_TRACE(name + " " + identifier);
            EXPECT_EQ(entry.identifier, identifier);
            const std::string command = command_of(identifier);
            // Command names use only lowercase letters and underscores, which command_of
            // guarantees only if identifiers hold no other characters.
            EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
            if (identifier.starts_with("allow-")) {
                EXPECT_EQ(entry.allowed_commands, std::vector<std::string>{command});
                EXPECT_TRUE(entry.denied_commands.empty());
                // Every allow entry has a deny entry for the same command.
                EXPECT_TRUE(manifest.permissions.contains("deny-" + identifier.substr(6)));
                ++commands;
            } else {
                ASSERT_TRUE(identifier.starts_with("deny-"));
                EXPECT_EQ(entry.denied_commands, std::vector<std::string>{command});
                EXPECT_TRUE(entry.allowed_commands.empty());
            }
            // Generated entries set none of the optional fields.
            EXPECT_FALSE(entry.note || entry.allowed_values || entry.denied_values || entry.targets || entry.number);
        }
    }
    // 183 allow entries, half of the 366 entries counted above.
    EXPECT_EQ(commands, 183u);
    const PermissionEntry& deny_close = manifests().at("core:window").permissions.at("deny-close");
    EXPECT_EQ(deny_close.denied_commands, std::vector<std::string>{"close"});
    EXPECT_TRUE(deny_close.allowed_commands.empty());
}

TEST(PermissionManifests, DefaultGroupsNameRealPermissionsInTheirOrder) {
    // clang-format off
    const std::vector<std::string> core_refs{
        "core:path:default",   "core:event:default", "core:window:default",
        "core:webview:default", "core:app:default",  "core:image:default",
        "core:resources:default", "core:menu:default", "core:tray:default",
    };
    // clang-format on
    EXPECT_EQ(manifests().at("core").default_group.permissions, core_refs);
    // core holds no permissions of its own; its default group only refers to the other manifests'
    // default groups.
    EXPECT_TRUE(manifests().at("core").permissions.empty());
    for (const std::string& ref : core_refs) {
        // rfind because manifest names contain ":": "core:window:default" gives "core:window".
        EXPECT_TRUE(manifests().contains(ref.substr(0, ref.rfind(':')))) << ref;
    }

    for (const auto& [name, manifest] : manifests()) {
        if (name == "core") continue;
        const auto& members = manifest.default_group.permissions;
        // No member appears twice in a default group.
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size()) << name;
        for (const std::string& member : members) {
            EXPECT_TRUE(member.starts_with("allow-") && manifest.permissions.contains(member)) << name << " " << member;
        }
    }

    struct Spot {
        std::string manifest;
        std::size_t position;
        std::string member;
    };
    // Fixed positions pin the group's order, not just its contents.
    for (const Spot& s : std::vector<Spot>{
             {"core:app", 0, "allow-version"},
             {"core:app", 2, "allow-toolkit-version"},
             {"core:app", 7, "allow-supports-multiple-windows"},
             {"core:window", 0, "allow-get-all-windows"},
             {"core:window", 27, "allow-internal-toggle-maximize"},
             {"core:menu", 17, "allow-set-as-windows-menu-for-nsapp"},
             {"core:path", 0, "allow-resolve-directory"},
             {"notification", 0, "allow-is-permission-granted"},
             {"notification", 15, "allow-permission-state"},
             {"updater", 3, "allow-download-and-install"},
         }) {
        EXPECT_EQ(manifests().at(s.manifest).default_group.permissions.at(s.position), s.member)
            << s.manifest << "[" << s.position << "]";
    }

    // Commands the title bar needs that the window default set leaves out; they exist as
    // permissions, so the capability has to grant them one by one.
    const auto& window_default = manifests().at("core:window").default_group.permissions;
    for (const char* outside :
         {"allow-close", "allow-minimize", "allow-set-title", "allow-start-dragging", "allow-toggle-maximize"}) {
        EXPECT_EQ(std::ranges::count(window_default, outside), 0) << outside;
        EXPECT_TRUE(manifests().at("core:window").permissions.contains(outside)) << outside;
    }
}

TEST(PermissionManifests, IdentifiersRepeatAcrossManifests) {
    // Lists, for each identifier, the manifests that define it, in map order.
    std::map<std::string, std::vector<std::string>> owners;
    for (const auto& [name, manifest] : manifests()) {
        for (const auto& [identifier, entry] : manifest.permissions) owners[identifier].push_back(name);
    }
    // The repeated commands below add 1 + 1 + 2 + 1 + 1 + 2 + 1 + 1 = 10 extra copies, each as an
    // allow and a deny: 366 - 20 = 346 distinct identifiers.
    EXPECT_EQ(owners.size(), 346u);

    // clang-format off
    const std::map<std::string, std::vector<std::string>> repeated_commands{
        {"close", {"core:resources", "core:window"}},
        {"is-enabled", {"core:menu", "core:window"}},
        {"new", {"core:image", "core:menu", "core:tray"}},
        {"register-listener", {"core:app", "notification"}},
        {"set-enabled", {"core:menu", "core:window"}},
        {"set-icon", {"core:menu", "core:tray", "core:window"}},
        {"set-title", {"core:tray", "core:window"}},
        {"show", {"core:window", "notification"}},
    };
    // clang-format on
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& [command, in] : repeated_commands) {
        expected["allow-" + command] = in;
        expected["deny-" + command] = in;
    }
    std::map<std::string, std::vector<std::string>> actual;
    for (const auto& [identifier, in] : owners) {
        // Keeps only identifiers defined by more than one manifest.
        if (in.size() > 1) actual[identifier] = in;
    }
    EXPECT_EQ(actual, expected);
}

// ---- the main window's grants ----

TEST(CommandAccessTable, GrantsTheMainWindowItsCapabilityAndNothingElse) {
    const CommandAccessTable table = build_command_access_table();
    // key_differences needs sorted input, and an empty report means the granted keys equal the
    // expected list.
    ASSERT_TRUE(std::ranges::is_sorted(testing::kMainWindowGrantedKeys));
    std::vector<std::string> granted;
    for (const auto& [key, list] : table.allowed) granted.push_back(key);
    EXPECT_EQ(testing::key_differences(testing::kMainWindowGrantedKeys, granted), "");
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
    // Without gating, the application's own commands are not checked against the table for its own
    // pages.
    EXPECT_FALSE(table.gate_app_commands);

    // One grant a key; the title bar's is_maximized is granted on its own and by the window's
    // default set.
    const CommandGrant expected_grant{LocalContext{}, {GlobPattern("main")}, {}, std::nullopt};
    // Every grant has the same shape: local pages only, window pattern "main", no webview patterns
    // and no scope.
    for (const auto& [key, list] : table.allowed) {
        for (const CommandGrant& grant : list) EXPECT_EQ(grant, expected_grant) << key;
        EXPECT_EQ(list.size(), key == "plugin:window|is_maximized" ? 2u : 1u) << key;
    }
}

TEST(CommandAuthority, DecidesEachCallByKeyWindowAndOrigin) {
    enum Outcome { allowed, refused, not_found };
    // Defaults describe the common case: the main window, its own page, allowed through one grant.
    struct Case {
        std::string key;
        std::string window = "main";
        bool local = true;
        Outcome outcome = allowed;
        std::size_t grants = 1;
    };
    const std::string foreign = "http://127.0.0.1:8123/page.html";
    // clang-format off
    const std::vector<Case> cases{
        // the title bar's commands, granted beyond the window default set
        {"plugin:window|start_dragging"},
        {"plugin:window|toggle_maximize"},
        {"plugin:window|minimize"},
        {"plugin:window|close"},
        {"plugin:window|set_title"},
        {"plugin:window|internal_toggle_maximize"},
        {"plugin:window|is_maximized", "main", true, allowed, 2},
        // window commands the capability leaves out
        {"plugin:window|set_size", "main", true, refused},
        {"plugin:window|set_position", "main", true, refused},
        {"plugin:window|set_min_size", "main", true, refused},
        {"plugin:window|maximize", "main", true, refused},
        {"plugin:window|set_focus", "main", true, refused},
        // default sets of the other manifests
        {"plugin:notification|is_permission_granted"},
        {"plugin:notification|notify"},
        {"plugin:event|listen"},
        {"plugin:event|unlisten"},
        {"plugin:app|name"},
        {"plugin:app|toolkit_version"},
        {"plugin:resources|close"},
        {"plugin:app|app_hide", "main", true, refused},
        {"plugin:webview|print", "main", true, refused},
        // another window, or a page of another origin
        {"plugin:window|close", "other", true, refused},
        {"plugin:window|close", "Main", true, refused},
        {"plugin:window|close", "main2", true, refused},
        {"plugin:window|close", "", true, refused},
        {"plugin:window|close", "main", false, refused},
        {"plugin:event|listen", "main", false, refused},
        {"quit_app", "main", false, refused},
        {"plugin:no_such|thing", "main", false, refused},
        // names the window shell does not have
        {"plugin:no_such|thing", "main", true, not_found},
        {"plugin:window|Close", "main", true, not_found},
        {"plugin:window|close ", "main", true, not_found},
        {"plugin:core:window|close", "main", true, not_found},
        {"plugin:window|set-size", "main", true, not_found},
        {"plugin:window|", "main", true, not_found},
        {"plugin:no_such|thing", "other", true, not_found},
        // an application command put through the table is never granted by it
        {"quit_app", "main", true, refused},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " from " + c.window + (c.local ? " (own page)" : " (foreign page)"));
        // The window label is passed as the webview label too, and a page URL only for foreign
        // pages.
        const auto decision = authority().resolve_access(c.key, c.window, c.window, c.local, c.local ? "" : foreign);
        // Unknown keys are reported as not found only from the app's own page; from a foreign page
        // every key is refused the same way.
        switch (c.outcome) {
            case allowed:
                ASSERT_TRUE(decision.has_value()) << decision.error().message;
                EXPECT_EQ(decision->size(), c.grants);
                // Returned grants are pointers into the authority's own list for the key, not
                // copies.
                for (const CommandGrant* grant : *decision) {
                    const auto& list = authority().allowed().at(c.key);
                    EXPECT_TRUE(grant >= list.data() && grant < list.data() + list.size());
                }
                break;
            case refused:
                ASSERT_FALSE(decision.has_value());
                EXPECT_EQ(decision.error().kind, AccessRefusal::refused);
                EXPECT_EQ(decision.error().message,
                          "command " + c.key + " not allowed by the main window's capability");
                break;
            case not_found:
                ASSERT_FALSE(decision.has_value());
                EXPECT_EQ(decision.error().kind, AccessRefusal::not_found);
                EXPECT_EQ(decision.error().message, "command " + c.key + " not found");
                break;
        }
    }
}

// The bridge's check: the window shell's commands and every call of a foreign page go through
// the table; the application's own pages call its own commands unless the table gates them.
TEST(CommandAuthority, CheckCallPutsWindowShellAndForeignCallsThroughTheTable) {
    struct Case {
        std::string command;
        bool own_origin;
        bool gated;
        std::string refusal;  // empty: let through
    };
    // The refusal text names the key and the main window's capability.
    auto refused = [](const std::string& key) {
        return "command " + key + " not allowed by the main window's capability";
    };
    // clang-format off
    const Case cases[] = {
        {"quit_app", true, false, ""},
        {"quit_app", false, false, refused("quit_app")},
        {"quit_app", true, true, refused("quit_app")},
        {"plugin:window|close", true, false, ""},
        {"plugin:window|close", false, false, refused("plugin:window|close")},
        {"plugin:window|set_size", true, false, refused("plugin:window|set_size")},
        {"plugin:no_such|thing", true, false, "command plugin:no_such|thing not found"},
    };
    // clang-format on
    CommandAccessTable gated_table = build_command_access_table();
    // With gating on, even the application's own commands from its own page must be granted by the
    // table.
    gated_table.gate_app_commands = true;
    const CommandAuthority gated(build_permission_manifests(), std::move(gated_table));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.own_origin ? " own" : " foreign") + (c.gated ? " gated" : ""));
        // Fields are the window label, whether the page is the app's own, and the page URL.
        const CallOrigin origin{"main", c.own_origin, c.own_origin ? "quenda://localhost/" : "http://127.0.0.1:9/"};
        const auto decision = (c.gated ? gated : authority()).check_call(c.command, origin);
        if (c.refusal.empty()) {
            EXPECT_TRUE(decision.has_value()) << decision.error();
        } else {
            ASSERT_FALSE(decision.has_value());
            EXPECT_EQ(decision.error(), c.refusal);
        }
    }
    // A window shell command from a window other than main is refused even from the app's own
    // page.
    EXPECT_FALSE(authority().check_call("plugin:window|close", CallOrigin{"other", true, ""}).has_value());
}

TEST(CommandAuthority, KnowsEveryWindowShellCommandAndRefusesTheUpdater) {
    std::set<std::string> keys;
    for (const auto& [name, manifest] : manifests()) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            // Builds one key per manifest and allowed command.
            for (const std::string& command : entry.allowed_commands) keys.insert(command_key(name, command));
        }
    }
    // 183 equals the allow count, so no two manifest and command pairs share a key, even for a
    // command such as close that two manifests define.
    EXPECT_EQ(keys.size(), 183u);
    for (const std::string& key : keys) EXPECT_TRUE(authority().is_known_command(key)) << key;
    // Application commands, keys without the plugin prefix, an empty command, the manifest's full
    // name and a group name are not command keys.
    for (const char* unknown :
         {"quit_app", "window|close", "plugin:window|", "plugin:core:app|name", "plugin:app|default"}) {
        EXPECT_FALSE(authority().is_known_command(unknown)) << unknown;
    }

    // The updater's commands exist but none is in the main window's capability, so each is refused
    // rather than not found.
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
        const std::string key = std::string("plugin:updater|") + command;
        EXPECT_TRUE(authority().is_known_command(key));
        const auto decision = authority().resolve_access(key, "main", "main", true);
        ASSERT_FALSE(decision.has_value()) << key;
        EXPECT_EQ(decision.error().kind, AccessRefusal::refused) << key;
    }
    EXPECT_FALSE(authority().gate_app_commands());
    EXPECT_EQ(authority().manifests().size(), 12u);
}

TEST(CommandAuthority, GrantsStayValidAfterTheAuthorityMoves) {
    CommandAuthority original(build_permission_manifests(), build_command_access_table());
    const CommandAuthority moved(std::move(original));
    // is_maximized has two grants, so both returned pointers must point into the moved authority's
    // storage.
    const auto decision = moved.resolve_access("plugin:window|is_maximized", "main", "main", true);
    ASSERT_TRUE(decision.has_value());
    const auto& grants = moved.allowed().at("plugin:window|is_maximized");
    ASSERT_EQ(decision->size(), 2u);
    EXPECT_EQ((*decision)[0], &grants[0]);
    EXPECT_EQ((*decision)[1], &grants[1]);
    // The two grants are equal in value yet distinct objects in the list.
    EXPECT_EQ(*(*decision)[0], *(*decision)[1]);
    EXPECT_TRUE(moved.is_known_command("plugin:window|set_size"));
}

// ---- resolution and matching on small fixtures ----

PermissionManifests fixture_manifests() {
    // A tools manifest with run and stop, each with an allow and a deny entry, following the
    // generated manifests' naming.
    PermissionManifest tools;
    for (const char* command : {"run", "stop"}) {
        PermissionEntry& allow = tools.permissions["allow-" + kebab_case(command)];
        allow.identifier = "allow-" + kebab_case(command);
        allow.allowed_commands = {command};
        PermissionEntry& deny = tools.permissions["deny-" + kebab_case(command)];
        deny.identifier = "deny-" + kebab_case(command);
        deny.denied_commands = {command};
    }
    tools.default_group = PermissionGroup{"default", "", {"allow-run", "allow-stop"}};
    // A set that names itself, so resolving it must report the cycle.
    tools.groups["loop"] = PermissionGroup{"loop", "", {"tools:loop"}};
    PermissionManifest core;
    // core's default set pulls in tools:default, giving a two-level expansion.
    core.default_group = PermissionGroup{"default", "", {"tools:default"}};
    PermissionManifests m;
    m.emplace("core", std::move(core));
    m.emplace("tools", std::move(tools));
    return m;
}

TEST(CapabilityResolution, ExpandsSetsCountsRepeatsAndFailsOnBrokenReferences) {
    const std::vector<std::string_view> capability{"core:default", "tools:allow-run", "tools:deny-stop"};
    // "w*" becomes the window pattern of every grant the capability produces.
    const auto table = resolve_capability(fixture_manifests(), capability, "w*");
    ASSERT_TRUE(table.has_value()) << table.error();
    // run is granted twice: once through core:default, which includes tools:default, and once on
    // its own.
    EXPECT_EQ(table->allowed.at("plugin:tools|run").size(), 2u);  // through the set and on its own
    EXPECT_EQ(table->allowed.at("plugin:tools|stop").size(), 1u);
    EXPECT_EQ(table->denied.at("plugin:tools|stop").size(), 1u);

    // A deny wins over any grant of the same command.
    const CommandAuthority gate(fixture_manifests(), *table);
    // "worker" matches "w*"; the webview label "x" is not checked against any pattern here.
    EXPECT_TRUE(gate.resolve_access("plugin:tools|run", "worker", "x", true).has_value());
    // stop is granted through the default set and denied directly, and the deny decides.
    const auto stop = gate.resolve_access("plugin:tools|stop", "worker", "x", true);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().kind, AccessRefusal::refused);

    struct Broken {
        std::string_view reference;
        std::string error;
    };
    for (const Broken& b : std::vector<Broken>{
             {"nowhere:default", "unknown permission manifest \"nowhere\" in \"nowhere:default\""},
             {"tools:allow-fly", "unknown permission \"tools:allow-fly\""},
             {"default", "malformed permission reference \"default\""},
             {"tools:loop", "permission set \"tools:loop\" includes itself"},
         }) {
        // Each broken reference is resolved alone, so each error message comes from that one
        // reference.
        const std::vector<std::string_view> one{b.reference};
        const auto failed = resolve_capability(fixture_manifests(), one, "main");
        ASSERT_FALSE(failed.has_value()) << b.reference;
        EXPECT_EQ(failed.error(), b.error);
    }
}

TEST(CommandAuthority, MatchesWebviewPatternsAndRemoteContexts) {
    CommandAccessTable table;
    // Local grant for window "main", or for any webview whose label matches "side-?".
    table.allowed["plugin:tools|run"].push_back(
        CommandGrant{LocalContext{}, {GlobPattern("main")}, {GlobPattern("side-?")}, std::nullopt});
    // Remote grant for pages under the URL pattern, from any window.
    table.allowed["plugin:tools|stop"].push_back(
        CommandGrant{RemoteContext{GlobPattern("http://127.0.0.1:*/app/*")}, {GlobPattern("*")}, {}, std::nullopt});
    const CommandAuthority gate(fixture_manifests(), std::move(table));

    struct Case {
        std::string key;
        std::string window;
        std::string webview;
        bool local;
        std::string url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {"plugin:tools|run", "main", "anything", true, "", true},
             {"plugin:tools|run", "other", "side-a", true, "", true},
             {"plugin:tools|run", "other", "side-ab", true, "", false},
             {"plugin:tools|run", "main", "main", false, "http://127.0.0.1:9/app/x", false},
             {"plugin:tools|stop", "any", "any", false, "http://127.0.0.1:9/app/x", true},
             {"plugin:tools|stop", "any", "any", false, "http://127.0.0.1:9/other", false},
             {"plugin:tools|stop", "any", "any", true, "", false},
         }) {
        // A window or webview match suffices for a local grant; a local grant never covers a
        // remote page, and a remote grant never covers a local one.
        EXPECT_EQ(gate.resolve_access(c.key, c.window, c.webview, c.local, c.url).has_value(), c.allowed)
            << c.key << " " << c.window << "/" << c.webview << " " << c.url;
    }
}

TEST(GlobPattern, MatchesStarsAndQuestionMarks) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    for (const Case& c : std::vector<Case>{
             {"main", "main", true},
             {"main", "Main", false},
             {"main", "main ", false},
             {"main", "", false},
             {"", "", true},
             {"", "a", false},
             {"*", "", true},
             {"*", "anything", true},
             {"m*", "main", true},
             {"m*n", "main", true},
             {"m*n", "mains", false},
             {"*a*a", "banana", true},
             {"*a*a", "bananas", false},
             {"m?in", "main", true},
             {"m?in", "min", false},
             {"?", "", false},
             {"**x", "x", true},
             {"a*b*c", "aXbYbZc", true},
             {"*.test/*", "a.test/b", true},
         }) {
        // "*" matches any run of characters, including none; "?" matches exactly one. Matching is
        // case-sensitive and must cover the whole text.
        EXPECT_EQ(GlobPattern(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace quenda
