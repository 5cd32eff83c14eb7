#pragma once
// The compiled-in configuration of the application and its package identity.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/semver.h"

namespace quenda {

// A parsed absolute URL (scheme, host, port, path); enough for the development address.
struct AbsoluteUrl {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::string text;  // normalised text form
};
std::optional<AbsoluteUrl> parse_absolute_url(const std::string& text);

// The label of the application's one window; commands, events and the capability name it.
inline constexpr std::string_view kMainWindowLabel = "main";

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window's settings under the window shell's window-configuration keys, in declaration
// order. Keys the configuration leaves out keep the window shell's defaults.
struct WindowSettings {
    std::string label{kMainWindowLabel};
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> user_agent;  // userAgent
    bool drag_drop_enabled = true;          // dragDropEnabled
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;       // minWidth
    std::optional<double> min_height;      // minHeight
    std::optional<double> max_width;       // maxWidth
    std::optional<double> max_height;      // maxHeight
    std::optional<bool> prevent_overflow;  // preventOverflow
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;                // alwaysOnBottom
    bool always_on_top = false;                   // alwaysOnTop
    bool visible_on_all_workspaces = false;       // visibleOnAllWorkspaces
    bool content_protected = false;               // contentProtected
    bool skip_taskbar = false;                    // skipTaskbar
    std::optional<std::string> window_classname;  // windowClassname
    std::optional<std::string> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;           // titleBarStyle
    std::optional<std::pair<double, double>> traffic_light_position;  // trafficLightPosition
    bool hidden_title = false;                                        // hiddenTitle
    bool accept_first_mouse = false;                                  // acceptFirstMouse
    std::optional<std::string> tabbing_identifier;                    // tabbingIdentifier
    std::optional<std::string> additional_browser_args;               // additionalBrowserArgs
    bool shadow = true;
    std::optional<nlohmann::json> window_effects;  // windowEffects
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;     // proxyUrl
    bool zoom_hotkeys_enabled = false;        // zoomHotkeysEnabled
    bool browser_extensions_enabled = false;  // browserExtensionsEnabled
    bool use_https_scheme = false;            // useHttpsScheme
    std::optional<bool> devtools;
    std::optional<std::string> background_color;                        // backgroundColor
    std::optional<bool> background_throttling;                          // backgroundThrottling
    bool javascript_disabled = false;                                   // javascriptDisabled
    bool allow_link_preview = true;                                     // allowLinkPreview
    bool disable_input_accessory_view = false;                          // disableInputAccessoryView
    std::optional<std::string> data_directory;                          // dataDirectory
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;  // dataStoreIdentifier
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;          // scrollBarStyle
    std::optional<std::string> activity_name;                           // activityName
    std::optional<std::string> created_by_activity_name;                // createdByActivityName
    std::optional<std::string> requested_by_scene_identifier;           // requestedBySceneIdentifier
    bool general_autofill_enabled = true;                               // generalAutofillEnabled
};

// The camel-case keys of WindowSettings, in declaration order.
extern const std::vector<std::string> kWindowSettingKeys;

struct AppConfiguration {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::optional<nlohmann::json> content_security_policy;
    std::optional<AbsoluteUrl> dev_url;
    std::optional<std::string> frontend_dir;
    std::vector<std::string> bundle_icons;
    std::optional<std::vector<std::string>> external_binaries;
    nlohmann::ordered_json plugin_settings;  // plugin name -> settings
};

struct AppPackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string module_name;
};

// The application's configuration; fails with the parse error of a malformed constant.
std::expected<AppConfiguration, std::string> build_app_configuration();
std::expected<AppPackageInfo, std::string> build_app_package_info();

// The settings of the update service as compiled in.
nlohmann::ordered_json updater_settings();
// The same for a given endpoint and key: an empty endpoint names none, and with no endpoint
// there is no updater at all.
nlohmann::ordered_json updater_settings(std::string_view endpoint, std::string_view pubkey);

}  // namespace quenda
