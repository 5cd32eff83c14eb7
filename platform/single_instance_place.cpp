#include "platform/single_instance_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/error_text.h"
#include "platform/single_instance.h"

namespace quenda {
namespace {

std::expected<void, std::string> check_private(const struct stat& st, uid_t uid) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("is a symbolic link"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("is not a folder"));
    if (st.st_uid != uid) return std::unexpected(std::string("belongs to another user"));
    if ((st.st_mode & 0777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::unexpected(std::string("has mode ") + mode + ", not 0700");
    }
    return {};
}

// The folder when it is a private folder of ours with room for the socket. It is opened without
// following a link and checked through that descriptor, so the folder checked is the one used.
std::expected<SingleInstancePlace, std::string> open_folder(const std::filesystem::path& folder,
                                                            std::string_view identifier) {
    SingleInstancePlace place;
    place.dir = UniqueFd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!place.dir.valid() || ::fstat(place.dir.get(), &st) != 0) {
        return std::unexpected("single-instance folder " + folder.string() + " " + error_text(errno));
    }
    if (auto ok = check_private(st, ::geteuid()); !ok) {
        return std::unexpected("single-instance folder " + folder.string() + " " + ok.error());
    }
    place.folder = folder;
    const std::string name = std::string(identifier) + "-sic";
    place.socket_name = (folder / name).string();
    if (!place.set_path(place.socket_name)) {
        // A socket address holds about a hundred bytes; a longer folder is named through our
        // descriptor of it, once /proc shows that this reaches the same folder.
        const std::string via = "/proc/self/fd/" + std::to_string(place.dir.get());
        struct stat seen {};
        if (::stat(via.c_str(), &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino ||
            !place.set_path(via + "/" + name)) {
            return std::unexpected("single instance: socket path too long: " + place.socket_name);
        }
    }
    return place;
}

std::expected<SingleInstancePlace, std::string> abstract_place(std::string_view identifier) {
    SingleInstancePlace place;
    const std::string name = single_instance_abstract_name(identifier);
    place.socket_name = "@" + name;
    if (name.size() + 1 > sizeof(place.addr.sun_path)) {
        return std::unexpected("single instance: socket path too long: " + place.socket_name);
    }
    place.addr.sun_family = AF_UNIX;
    std::memcpy(place.addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    place.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return place;
}

}  // namespace

// An explicit folder is used or refused, never swapped for another place: that could reach
// another set of instances. Otherwise the runtime folder, then the per-user folder in /tmp, then
// the abstract name, which is always there (another user may hold it; the launch finds that out).
std::expected<SingleInstancePlace, std::string> choose_single_instance_place(
    std::string_view identifier, const std::optional<std::filesystem::path>& runtime_dir_override) {
    if (runtime_dir_override) return open_folder(*runtime_dir_override, identifier);
    if (const char* dir = std::getenv(kSingleInstanceDirEnv); dir && *dir) return open_folder(dir, identifier);

    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        if (auto place = open_folder(xdg, identifier)) return place;
    }
    // Any local user can make this folder first; then it fails the checks and is passed over.
    const std::filesystem::path fallback = "/tmp/quenda-" + std::to_string(::geteuid());
    if (::mkdir(fallback.c_str(), 0700) == 0) ::chmod(fallback.c_str(), 0700);  // the umask may have taken bits we need
    if (auto place = open_folder(fallback, identifier)) return place;
    return abstract_place(identifier);
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(error_text(errno));
    return check_private(st, uid);
}

std::expected<std::optional<std::filesystem::path>, std::string> single_instance_folder(
    std::string_view identifier, const std::optional<std::filesystem::path>& runtime_dir_override) {
    auto place = choose_single_instance_place(identifier, runtime_dir_override);
    if (!place) return std::unexpected(place.error());
    if (place->folder.empty()) return std::nullopt;
    return place->folder;
}

std::string single_instance_abstract_name(std::string_view identifier) {
    return "quenda-" + std::to_string(::geteuid()) + "/" + std::string(identifier) + "-sic";
}

}  // namespace quenda
