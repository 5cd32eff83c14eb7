// Switching window "main"'s icon between the four application icons among the resources.
#include <array>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "platform/image.h"
#include "platform/utf8.h"
#include "shell/services.h"

namespace quenda {
namespace {

// The only names set_app_icon accepts; each is looked up as icons/app/<name>.png in the resource
// directory.
constexpr std::array<const char*, 4> kAppIconNames = {"chip", "midnight", "hologram", "classic"};

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_icon_path(AppHandle& app, const std::string& icon) {
    const std::string relative = "icons/app/" + icon + ".png";
    auto resources = app.lifecycle().resource_dir();
    if (!resources) return std::unexpected("failed resolving app icon resource: " + resources.error());
    std::filesystem::path path = *resources / relative;
    std::error_code ec;  // unreadable counts as missing, as for the image read that follows
    if (!std::filesystem::exists(std::filesystem::status(path, ec)))
        return std::unexpected("app icon resource missing: " + lossy_utf8(path.string()));
    return path;
}

std::expected<bool, std::string> set_app_icon(AppHandle& app, const std::string& icon) {
    bool known = false;
    // Checked before any path is built, so only these four strings ever reach the file system.
    for (const char* name : kAppIconNames) known = known || icon == name;
    if (!known) return std::unexpected("unknown app icon: " + icon);

    auto path = resolve_app_icon_path(app, icon);
    if (!path) return std::unexpected(path.error());

    std::expected<RgbaImage, std::string> image;
    {
        // bytes goes out of scope at the end of this block, once decoded and before the window is
        // touched.
        auto bytes = read_whole_file(*path);
        if (!bytes) return std::unexpected("failed loading app icon image: " + bytes.error().text);
        image = decode_png_rgba(*bytes);
    }
    if (!image) return std::unexpected("failed loading app icon image: " + image.error());

    if (!app.main_window().exists()) return std::unexpected(std::string("main window is unavailable"));
    // Handed to the event loop, not awaited.
    if (!app.main_window().set_icon(std::move(*image)))
        return std::unexpected(std::string("failed switching taskbar icon: the event loop did not accept the request"));
    // Every success path returns true; failures come back as error text for the caller to reject
    // with.
    return true;
}

}  // namespace quenda
