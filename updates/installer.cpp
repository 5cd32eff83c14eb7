#include "updates/installer.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/cat.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/run_folder.h"
#include "platform/semver.h"
#include "platform/zip.h"
#include "updates/manifest.h"

namespace quenda {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A new file only, never through a link; the umask must not take away the owner's execute bit.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto written = write_whole_file(path, bytes, {.exclusive = true, .mode = 0700});
    if (!written)
        return std::unexpected(cat(written.error().step == FileError::Step::open ? "cannot create " : "cannot write ",
                                   path.string(), ": ", written.error().text));
    return {};
}

// The version as the installer's folder and file names under root carry it: whole for every
// ordinary version, cut where "<name>-<version>-updater-XXXXXX" (the longer of the two names)
// would not fit one name component. The folder is unique whatever the cut leaves.
std::string_view version_for_names(const std::filesystem::path& root, std::string_view app_name,
                                   std::string_view version) {
    constexpr std::string_view kLongestSuffix = "-updater-XXXXXX";
    static_assert(kLongestSuffix.size() >= std::string_view("-installer.run").size());
    const std::size_t name_max = longest_name_in(root);
    const std::size_t fixed = app_name.size() + 1 + kLongestSuffix.size();
    // A semantic version is ASCII, so any cut leaves whole characters.
    return version.substr(0, name_max > fixed ? name_max - fixed : 0);
}

// One attempt at one root: a private folder, the installer file in it, its start.
std::expected<StartedInstaller, std::string> start_installer_under(const std::filesystem::path& root,
                                                                   std::string_view app_name, std::string_view version,
                                                                   std::span<const std::uint8_t> installer,
                                                                   const std::vector<std::string>& args) {
    // Writing hundreds of megabytes where nothing may run would only be wasted.
    if (mounted_noexec(root))
        return std::unexpected(cat(root.string(), " is mounted noexec: an installer cannot run there"));

    const std::string_view named = version_for_names(root, app_name, version);
    auto made = make_unique_folder((root / cat(app_name, "-", named, "-updater-XXXXXX")).string());
    if (!made)
        return std::unexpected(
            cat("cannot create a folder for the installer under ", root.string(), ": ", made.error()));
    const std::filesystem::path folder = std::move(*made);
    const std::filesystem::path file = folder / cat(app_name, "-", named, "-installer.run");
    auto cleanup = [&] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };

    if (auto w = write_file(file, installer); !w) {
        cleanup();
        return std::unexpected(w.error());
    }
    auto pid = spawn_detached(file, args);
    if (!pid) {
        cleanup();
        return std::unexpected(cat("cannot start the installer ", file.string(), ": ", pid.error()));
    }
    return StartedInstaller{.path = file, .pid = *pid};
}

}  // namespace

UpdatePackageKind detect_update_package_kind(std::span<const std::uint8_t> p) {
    auto starts = [&](std::string_view magic) {
        return p.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), p.begin(),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    // By the first bytes alone: a self-extracting installer may carry a ZIP after its code.
    if (starts("\177ELF") || starts("#!")) return UpdatePackageKind::installer;
    if (starts("PK\x03\x04") || starts("PK\x05\x06")) return UpdatePackageKind::zip;
    return UpdatePackageKind::unknown;
}

std::expected<Bytes, std::string> extract_installer_from_zip(std::span<const std::uint8_t> zip) {
    auto fail = [](std::string_view why) { return std::unexpected(cat("invalid update archive: ", why)); };
    std::optional<ZipEntry> found;
    bool several = false;
    auto walked = for_each_zip_entry(zip, [&](const ZipEntry& entry) {
        if (!entry.name.ends_with(".run")) return true;
        if (found) {
            several = true;
            return false;
        }
        found = entry;
        return true;
    });
    if (!walked) return fail(walked.error());
    if (several)
        return std::unexpected(std::string("the update archive holds more than one installer (\".run\" entry)"));
    if (!found) return std::unexpected(std::string("the update archive holds no installer (\".run\" entry)"));
    // No CRC check: the whole package has passed its signature check before it gets here.
    auto installer = read_zip_entry(zip, *found, kMaxUpdatePackageBytes, "the installer entry");
    if (!installer) return fail(installer.error());
    return installer;
}

std::expected<StartedInstaller, std::string> install_update_package(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package,
    const std::vector<std::string>& app_args, const std::vector<std::filesystem::path>& temp_roots) {
    if (app_name.empty() || app_name.find('/') != std::string_view::npos ||
        app_name.find('\0') != std::string_view::npos)
        return std::unexpected(cat("invalid application name for an update folder: \"", app_name, "\""));
    // A semantic version holds only [0-9A-Za-z.+-], so it cannot leave the folder.
    if (!parse_semver(version)) return std::unexpected(cat("invalid update version \"", version, "\""));

    Bytes extracted;
    std::span<const std::uint8_t> installer;
    switch (detect_update_package_kind(package)) {
        case UpdatePackageKind::installer:
            installer = package;
            break;
        case UpdatePackageKind::zip: {
            auto r = extract_installer_from_zip(package);
            if (!r) return std::unexpected(r.error());
            extracted = std::move(*r);
            if (detect_update_package_kind(extracted) != UpdatePackageKind::installer)
                return std::unexpected(std::string("the \".run\" entry of the update archive is not an installer"));
            installer = extracted;
            break;
        }
        case UpdatePackageKind::unknown:
            return std::unexpected(
                std::string("the update package is neither an installer nor a ZIP archive holding one"));
    }

    std::vector<std::string> args = {"--passive", "--update", "--args"};
    args.insert(args.end(), app_args.begin(), app_args.end());
    std::string errors;
    for (const auto& root : temp_roots) {
        auto started = start_installer_under(root, app_name, version, installer, args);
        if (started) return started;
        errors += cat(errors.empty() ? "" : "; ", started.error());
    }
    if (errors.empty()) return std::unexpected(std::string("no folder to write the installer to"));
    return std::unexpected(errors);
}

std::vector<std::filesystem::path> installer_folder_candidates() {
    std::vector<std::filesystem::path> roots;
    auto add = [&](const char* value, std::string_view below = {}) {
        if (value == nullptr || value[0] != '/') return;  // unset, empty or relative
        std::filesystem::path p(value);
        if (!below.empty()) p /= below;
        if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(std::move(p));
    };
    const char* tmpdir = std::getenv("TMPDIR");
    add(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp");
    add(std::getenv("XDG_RUNTIME_DIR"));
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') add(cache);
    else add(std::getenv("HOME"), ".cache");
    return roots;
}

}  // namespace quenda
