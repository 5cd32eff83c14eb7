#pragma once
// One running instance per user: the first launch holds the lock file "{id}-sim" and listens
// on the Unix socket "{id}-sic" in a private folder of ours; a later launch hands its working
// directory and arguments over that socket and ends. When no such folder can be had, launches
// meet at an abstract socket name instead, whose binding is the lock. Both sides check that the
// other is the same user. Plain POSIX, no GUI: the caller decides how a message reaches its loop.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/single_instance_message.h"
#include "platform/unique_fd.h"

namespace quenda {

// Set by tests (and anyone who wants a separate set of instances) to pick the folder.
inline constexpr const char* kSingleInstanceDirEnv = "QUENDA_SINGLE_INSTANCE_DIR";
// How long a second launch keeps trying to reach a running instance before it runs unguarded.
// The running instance gives each peer far less (a stalled peer never holds up another), so
// only a running instance that is stuck as a whole makes a launch wait this long.
inline constexpr std::chrono::milliseconds kSingleInstancePatience{20'000};

// Called on the guard's own thread, once per accepted message; the message is acknowledged
// after it returns, so it should only hand the message on (e.g. post it to the main loop).
using SecondInstanceCallback = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Held by the running instance for the life of the process.
class SingleInstanceGuard {
public:
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Stops listening, removes the socket and gives up the lock, so that a process started
    // after this returns becomes the running instance. Idempotent.
    void release();

    const std::filesystem::path& folder() const { return folder_; }

private:
    friend struct SingleInstanceAccess;
    SingleInstanceGuard() = default;

    std::filesystem::path folder_;  // empty for the abstract name
    std::string socket_name_;       // the socket's name in folder_, removed on release
    UniqueFd folder_fd_;
    UniqueFd lock_fd_;
    UniqueFd wake_write_;  // wakes the serving thread, which owns the listening socket
    std::thread thread_;
};

enum class SingleInstanceRole {
    first,        // this process is the running instance (guard set)
    handed_over,  // a running instance acknowledged our message: end with exit code 0
    unguarded,    // nobody could be reached and no guard could be taken: run as an ordinary instance
};

struct SingleInstance {
    SingleInstanceRole role = SingleInstanceRole::unguarded;
    std::unique_ptr<SingleInstanceGuard> guard;  // set for `first`
    std::string problem;                         // why `unguarded`, one line for standard error
};

// Becomes the running instance or hands this launch over to it. The folder is the override
// when given, else $QUENDA_SINGLE_INSTANCE_DIR, else $XDG_RUNTIME_DIR, else /tmp/quenda-<uid>;
// an override that is not usable is not replaced by another folder. Without an override, when
// neither of the others is a private folder of ours, the abstract name is used.
SingleInstance acquire_single_instance(std::string_view identifier, SecondInstanceCallback on_second_instance,
                                       const std::optional<std::filesystem::path>& runtime_dir_override = std::nullopt,
                                       std::chrono::milliseconds patience = kSingleInstancePatience);

// --- pieces of the above, exposed for tests ------------------------------------------------

// The folder that acquire_single_instance would use (creating /tmp/quenda-<uid> if needed), or
// none when it would use the abstract name. A folder whose path is too long for a socket address
// is reached through /proc/self/fd.
std::expected<std::optional<std::filesystem::path>, std::string> single_instance_folder(
    std::string_view identifier, const std::optional<std::filesystem::path>& runtime_dir_override);
// The abstract socket name (without its leading NUL) where launches meet without a folder.
std::string single_instance_abstract_name(std::string_view identifier);
// A directory (not a symlink) owned by `uid` with mode 0700.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder, uid_t uid);

// This process's working directory, empty when it cannot be read or is not valid UTF-8.
std::string single_instance_cwd();
// This process's argv, program path first; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> single_instance_args();

}  // namespace quenda
