/*
 * Queries a folder through POSIX calls: whether its mount forbids running programs and how long an
 * entry name may be. It also creates a new uniquely named folder from a template.
 */
#include "platform/run_folder.h"
#include "platform/error_text.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quenda {

bool mounted_noexec(const std::filesystem::path& folder) {
    struct statvfs fs {};
    // A failed statvfs yields false, so an unreadable folder is reported as executable.
    return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0;
}

std::size_t longest_name_in(const std::filesystem::path& folder) {
    std::size_t name_max = NAME_MAX;
    // pathconf returns -1 for no limit or an error, so only a positive limit can lower NAME_MAX.
    if (const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX); limit > 0)
        name_max = std::min(name_max, static_cast<std::size_t>(limit));
    return name_max;
}

std::expected<std::filesystem::path, std::string> make_unique_folder(std::string path_template) {
    // mkdtemp fills in the template's characters in place, so the returned path is that rewritten
    // string.
    if (::mkdtemp(path_template.data()) == nullptr) return std::unexpected(error_text(errno));
    return std::filesystem::path(std::move(path_template));
}

}  // namespace quenda
