#pragma once
// Where launches meet, for the single-instance guard: a private folder of ours that holds the
// lock file and the socket, or else an abstract socket name. The folder is checked here.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace quenda {

// The socket's address and, unless it is the abstract name, its folder.
struct SingleInstancePlace {
    std::filesystem::path folder;  // empty for the abstract name
    UniqueFd dir;                  // the folder itself, checked through this descriptor
    sockaddr_un addr{};
    socklen_t addr_len = 0;
    std::string socket_name;  // for messages: the socket's path, or "@" and the abstract name

    bool set_path(const std::string& path) {
        if (path.size() >= sizeof(addr.sun_path)) return false;
        addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        addr_len = sizeof addr;
        return true;
    }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The folder is the override when given, else $QUENDA_SINGLE_INSTANCE_DIR, else $XDG_RUNTIME_DIR,
// else /tmp/quenda-<uid>; without an override, the abstract name when none of those is usable.
std::expected<SingleInstancePlace, std::string> choose_single_instance_place(
    std::string_view identifier, const std::optional<std::filesystem::path>& runtime_dir_override);

}  // namespace quenda
