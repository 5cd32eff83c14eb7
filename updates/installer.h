#pragma once
// The update's installer: told from the package (an installer itself, or a ZIP holding one),
// written to a private folder where it can run and started detached with the arguments that
// make it update this program.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

enum class UpdatePackageKind { installer, zip, unknown };

// An installer is an ELF executable or a script ("#!"); a ZIP is recognised by its header.
UpdatePackageKind detect_update_package_kind(std::span<const std::uint8_t> package);

// From a ZIP (stored or deflated entries), the one entry whose name ends in ".run".
// Archives with none or with several such entries are refused.
std::expected<std::vector<std::uint8_t>, std::string> extract_installer_from_zip(std::span<const std::uint8_t> zip);

struct StartedInstaller {
    // <temp_root>/<name>-<version>-updater-XXXXXX/<name>-<version>-installer.run, where the
    // version is cut as far as both names need to fit one name component of temp_root.
    std::filesystem::path path;
    pid_t pid = -1;  // in a session of its own; nobody waits for it
};

// The folders an installer may be written to, in order of preference: the system's temporary
// folder ($TMPDIR, else /tmp), $XDG_RUNTIME_DIR, the user's cache folder ($XDG_CACHE_HOME,
// else ~/.cache). Hardened hosts mount the temporary folder noexec, so one is not enough.
std::vector<std::filesystem::path> installer_folder_candidates();

// Writes the installer (the package itself or the one inside its ZIP) into a new private
// folder under the first of temp_roots where it can run, as a 0700 file, and starts it
// detached, without a shell, with only standard input (/dev/null), output and error open, and
// with "--passive", "--update", "--args" and app_args. A root mounted noexec is passed over,
// as is one where the folder, the file or the start fails. Returns once it has started; the
// caller then ends the process (exit code 0). Errors: a name or version unfit for a file name,
// unknown package kind, archive, no root, or the failure at each root ("; " between them);
// nothing is left behind then.
std::expected<StartedInstaller, std::string> install_update_package(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package,
    const std::vector<std::string>& app_args, const std::vector<std::filesystem::path>& temp_roots);

}  // namespace quenda
