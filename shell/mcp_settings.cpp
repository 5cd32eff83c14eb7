// The MCP settings file: where it lies, created with an empty server list when missing, and
// opened with the desktop's default handler.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/utf8.h"
#include "shell/services.h"

namespace quenda {
namespace {

// The home folder is taken as it is, even when empty.
std::optional<std::filesystem::path> read_env_raw(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return std::filesystem::path(*value);
}

std::string render_exit_status(const ExitStatus& status) {
    if (status.signal == 0) return "exit status: " + std::to_string(status.code);
    const char* name = sigabbrev_np(status.signal);
    return "signal: " + std::to_string(status.signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// gio hands the file to its handler and returns (xdg-open may wait for the handler itself).
std::expected<void, std::string> open_with_default_handler(const std::string& path_text) {
    auto status = run_and_wait("gio", {"open", path_text});
    if (!status) return std::unexpected("failed to open path: " + status.error());
    if (!status->success()) return std::unexpected("start command exited with status " + render_exit_status(*status));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> mcp_settings_path(const EnvLookup& env) {
    if (auto explicit_path = read_env_path("TARVO_MCP_SETTINGS_PATH", env)) return *explicit_path;

    std::filesystem::path data_dir;
    if (auto dir = read_env_path("TARVO_DATA_DIR", env)) {
        data_dir = *dir;
    } else if (auto root = read_env_path("TARVO_DIR", env)) {
        data_dir = *root / "data";
    } else {
        auto home = read_env_raw(env, "HOME");
        if (!home) home = read_env_raw(env, "USERPROFILE");
        if (!home) return std::unexpected(std::string("neither HOME nor USERPROFILE is set"));
        data_dir = *home / ".tarvo" / "data";
    }
    return data_dir / "settings" / "tarvo_mcp_settings.json";
}

std::expected<std::string, std::string> open_mcp_settings_file() {
    auto path = mcp_settings_path(process_env);
    if (!path) return std::unexpected(path.error());

    // Whatever exists there (even an empty or broken file, or a folder) is the user's.
    std::error_code unreadable;  // a path whose metadata cannot be read gets a new file
    if (!std::filesystem::exists(std::filesystem::status(*path, unreadable))) {
        const auto parent = path->parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected("failed creating MCP settings directory: " + ec.message());
        }
        std::string document;
        try {
            nlohmann::ordered_json settings;
            settings["mcpServers"] = nlohmann::ordered_json::object();
            document = settings.dump(2) + "\n";
        } catch (const std::exception& e) {
            return std::unexpected(std::string("failed encoding MCP settings: ") + e.what());
        }
        if (auto written = write_whole_file(*path, document); !written)
            return std::unexpected("failed writing MCP settings file: " + written.error().text);
    }

    const std::string path_text = lossy_utf8(path->string());
    if (auto opened = open_with_default_handler(path_text); !opened) return std::unexpected(opened.error());
    return path_text;
}

}  // namespace quenda
