#include "config/configuration.h"

#include <charconv>

#include "config/update_constants.h"

namespace quenda {

// clang-format off
const std::vector<std::string> kWindowSettingKeys = {
    "label", "create", "url", "userAgent", "dragDropEnabled", "center", "x", "y", "width", "height",
    "minWidth", "minHeight", "maxWidth", "maxHeight", "preventOverflow", "resizable", "maximizable",
    "minimizable", "closable", "title", "fullscreen", "focus", "focusable", "transparent", "maximized",
    "visible", "decorations", "alwaysOnBottom", "alwaysOnTop", "visibleOnAllWorkspaces", "contentProtected",
    "skipTaskbar", "windowClassname", "theme", "titleBarStyle", "trafficLightPosition", "hiddenTitle",
    "acceptFirstMouse", "tabbingIdentifier", "additionalBrowserArgs", "shadow", "windowEffects", "incognito",
    "parent", "proxyUrl", "zoomHotkeysEnabled", "browserExtensionsEnabled", "useHttpsScheme", "devtools",
    "backgroundColor", "backgroundThrottling", "javascriptDisabled", "allowLinkPreview",
    "disableInputAccessoryView", "dataDirectory", "dataStoreIdentifier", "scrollBarStyle", "activityName",
    "createdByActivityName", "requestedBySceneIdentifier", "generalAutofillEnabled",
};
// clang-format on

namespace {

// Used as the configuration's product name, the main window's title and the package name alike.
constexpr const char* kProductName = "Quenda Code";
// Both builders use it, as text and as a parsed semantic version, so it must stay valid for both
// to succeed.
constexpr const char* kVersion = "0.0.76";
constexpr const char* kIdentifier = "app.quenda.code";
// Must pass parse_absolute_url, or build_app_configuration returns an error instead of a
// configuration.
constexpr const char* kDevUrl = "http://127.0.0.1:3125/";

// The first scheme character must be an ASCII letter; later ones may also be digits, '+', '-' or
// '.'.
bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

std::optional<AbsoluteUrl> parse_absolute_url(const std::string& text) {
    auto colon = text.find(':');
    // A missing colon, or a colon in first place (an empty scheme), rejects the text.
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
    AbsoluteUrl url;
    for (std::size_t i = 0; i < colon; ++i) url.scheme += static_cast<char>(std::tolower(text[i]));
    std::string rest = text.substr(colon + 1);
    if (rest.rfind("//", 0) != 0) return std::nullopt;  // only hierarchical addresses are used here
    rest = rest.substr(2);
    auto path_start = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, path_start);
    // With nothing after the authority the path becomes "/", and the rebuilt text then ends with
    // it.
    url.path = path_start == std::string::npos ? "/" : rest.substr(path_start);
    // An empty authority, or one with user information ('@'), is rejected.
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    auto port_colon = authority.rfind(':');
    // The last colon splits off the port unless the authority holds ']', in which case the whole
    // authority becomes the host.
    if (port_colon != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(port_colon + 1);
        authority = authority.substr(0, port_colon);
        // A trailing colon with no digits, as in "h:", is dropped and leaves port unset.
        if (!port.empty()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            // A sign, any other non-digit, trailing characters, overflow or a value above 65535
            // rejects the whole address.
            if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    // Catches an authority that was only a port, such as ":8".
    if (authority.empty()) return std::nullopt;
    for (char c : authority) url.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The text is rebuilt from the lowercased parts rather than copied, so addresses that differ
    // only in the case of scheme or host give the same text.
    url.text = url.scheme + "://" + url.host;
    if (url.port) url.text.append(":").append(std::to_string(*url.port));
    url.text += url.path;
    return url;
}

// Uses the endpoint and public key compiled in through update_constants.
nlohmann::ordered_json updater_settings() {
    return updater_settings(compiled_update_endpoint(), compiled_update_pubkey());
}

// Always sets pubkey; endpoints is an empty array when the endpoint is empty and otherwise holds
// it as its only element.
nlohmann::ordered_json updater_settings(std::string_view endpoint, std::string_view pubkey) {
    nlohmann::ordered_json updater;
    updater["endpoints"] = nlohmann::ordered_json::array();
    if (!endpoint.empty()) updater["endpoints"].push_back(endpoint);
    updater["pubkey"] = pubkey;
    return updater;
}

// Assembles one main window, the development address, the frontend directory, the bundle icons,
// one external binary and the updater plugin settings.
std::expected<AppConfiguration, std::string> build_app_configuration() {
    AppConfiguration config;
    config.product_name = kProductName;
    config.version = kVersion;
    config.identifier = kIdentifier;

    WindowSettings main;
    main.label = kMainWindowLabel;
    main.url = "index.html";
    main.title = kProductName;
    main.width = 1200;
    main.height = 800;
    main.min_width = 600;
    main.min_height = 400;
    // The main window has no system decorations and drag and drop turned off; its other settings
    // keep the WindowSettings defaults.
    main.decorations = false;
    main.drag_drop_enabled = false;
    config.windows.push_back(std::move(main));

    auto dev_url = parse_absolute_url(kDevUrl);
    // The only failure path: the constant development address does not parse.
    if (!dev_url) return std::unexpected(std::string("invalid development address: ") + kDevUrl);
    config.dev_url = std::move(*dev_url);
    config.frontend_dir = "../webview/out";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.external_binaries = std::vector<std::string>{"bin/tarvo-cli"};
    config.plugin_settings = nlohmann::ordered_json::object();
    // Plugin settings start as an empty object, so the updater entry is its only key.
    config.plugin_settings["updater"] = updater_settings();
    return config;
}

std::expected<AppPackageInfo, std::string> build_app_package_info() {
    auto version = parse_semver(kVersion);
    // Fails with the version text when parse_semver rejects it.
    if (!version) return std::unexpected(std::string("invalid package version: ") + kVersion);
    // Authors and description stay empty; the last field is the module name.
    return AppPackageInfo{kProductName, *version, "", "", "tarvo-app"};
}

}  // namespace quenda
