// The compiled-in configuration and the generated context.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "config/context.h"
#include "tests/config/granted_keys.h"

namespace quenda {
namespace {

// The configuration is checked with ASSERT first because every later `config->` would be invalid
// if building failed; streaming `error()` makes a failure say why.
TEST(Configuration, ValuesOfTheApplication) {
    auto config = build_app_configuration();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->product_name, "Quenda Code");
    EXPECT_EQ(config->version, "0.0.76");
    EXPECT_EQ(config->identifier, "app.quenda.code");
    // ASSERT rather than EXPECT, since reading `windows[0]` from an empty list would be undefined.
    ASSERT_EQ(config->windows.size(), 1u);
    const WindowSettings& main = config->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quenda Code");
    EXPECT_EQ(main.width, 1200);
    EXPECT_EQ(main.height, 800);
    EXPECT_EQ(main.min_width, 600);
    EXPECT_EQ(main.min_height, 400);
    EXPECT_FALSE(main.decorations);
    EXPECT_FALSE(main.drag_drop_enabled);
    // Defaults that shape the running program.
    EXPECT_TRUE(main.create);
    EXPECT_FALSE(main.center);
    EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
    EXPECT_TRUE(main.visible && main.focus && main.focusable && main.shadow);
    EXPECT_FALSE(main.use_https_scheme || main.zoom_hotkeys_enabled || main.incognito || main.javascript_disabled);
    // Each field is tested in its boolean sense through `||`, so all of them must be false, zero
    // or empty for this to pass; none of these settings is given a value.
    EXPECT_FALSE(main.x || main.y || main.max_width || main.max_height || main.devtools || main.theme);

    EXPECT_FALSE(config->content_security_policy);
    // ASSERT before the three reads through `dev_url`, which would be invalid if it were absent.
    ASSERT_TRUE(config->dev_url);
    EXPECT_EQ(config->dev_url->scheme, "http");
    EXPECT_EQ(config->dev_url->port, 3125);
    EXPECT_EQ(config->dev_url->path, "/");
    EXPECT_EQ(config->frontend_dir, "../webview/out");
    EXPECT_EQ(config->bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(config->external_binaries, std::vector<std::string>{"bin/tarvo-cli"});

    // Exactly one plugin entry, "updater", with "endpoints" (one HTTPS address) and "pubkey".
    ASSERT_EQ(config->plugin_settings.size(), 1u);
    // `at` throws if the single entry is not named "updater", which fails the test instead of
    // reading a missing key.
    const auto& updater = config->plugin_settings.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    // The first key only counts if the JSON keeps insertion order, as `nlohmann::ordered_json`
    // does, so "endpoints" must come before "pubkey".
    EXPECT_EQ(updater.begin().key(), "endpoints");
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    const std::string endpoint = updater["endpoints"][0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));
    EXPECT_TRUE(updater["pubkey"].is_string());

    EXPECT_EQ(kWindowSettingKeys.size(), 61u);
    // Copying the keys into a `std::set` drops duplicates, so a set size of 61 equal to the list
    // size proves no key appears twice.
    EXPECT_EQ(std::set<std::string>(kWindowSettingKeys.begin(), kWindowSettingKeys.end()).size(), 61u);
}

// A build made with an empty endpoint has no updater: no endpoint to count as configured.
TEST(Configuration, AnEmptyUpdateEndpointNamesNone) {
    // An empty endpoint gives an empty "endpoints" array, not one holding an empty string; the
    // public key passes through unchanged either way.
    EXPECT_EQ(updater_settings("", "key"), nlohmann::ordered_json::parse(R"({"endpoints":[],"pubkey":"key"})"));
    EXPECT_EQ(updater_settings("https://u.example/latest.json", "key"),
              nlohmann::ordered_json::parse(R"({"endpoints":["https://u.example/latest.json"],"pubkey":"key"})"));
}

TEST(Configuration, AbsoluteUrls) {
    EXPECT_TRUE(parse_absolute_url("http://127.0.0.1:3125/"));
    // The parsed text is normalised: the scheme and host are lowercased and a missing path becomes
    // "/".
    EXPECT_EQ(parse_absolute_url("HTTP://Example.org")->text, "http://example.org/");
    // Each of these is refused: empty text, no scheme, a single slash, an empty host, port 99999,
    // a non-numeric port, and a scheme that starts with a digit.
    for (const char* bad : {"", "127.0.0.1:3125", "http:/x", "http://", "http://h:99999/", "http://h:x/", "1a://h/"})
        EXPECT_FALSE(parse_absolute_url(bad)) << bad;
}

TEST(GeneratedContext, AssembledFromConstants) {
    // Built from an empty asset table, so every value checked below comes from the compiled-in
    // constants.
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    EXPECT_EQ(context.package_info.name, "Quenda Code");
    EXPECT_EQ(to_string(context.package_info.version), "0.0.76");
    EXPECT_EQ(context.package_info.version.patch, 76u);
    EXPECT_TRUE(context.package_info.authors.empty() && context.package_info.description.empty());
    EXPECT_EQ(context.package_info.module_name, "tarvo-app");
    ASSERT_TRUE(context.default_window_icon);
    EXPECT_EQ(context.default_window_icon->width, 16u);
    EXPECT_EQ(context.default_window_icon->height, 16u);
    // 1024 bytes is 16 × 16 pixels at four bytes each.
    EXPECT_EQ(context.default_window_icon->pixels.size(), 1024u);
    ASSERT_TRUE(context.assets);
    std::vector<std::string> granted;
    for (const auto& [key, grants] : context.command_authority.allowed()) granted.push_back(key);
    // `key_differences` returns an empty string only when both lists hold the same keys, so a
    // missing grant and an extra grant both fail here.
    EXPECT_EQ(testing::key_differences(testing::kMainWindowGrantedKeys, granted), "");
    EXPECT_FALSE(context.command_authority.gate_app_commands());
}

}  // namespace
}  // namespace quenda
