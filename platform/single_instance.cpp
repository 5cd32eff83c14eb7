#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <utility>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/single_instance_place.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned char kAck = 1;
constexpr auto kRetryPause = 50ms;
// How long the running instance gives one peer for its whole message. Peers are served side
// by side, so this only bounds what a stalled peer costs in descriptors and memory.
constexpr auto kPeerTimeout = 2s;
// Peers served at once; a new one beyond this pushes out the one that has waited longest.
constexpr std::size_t kMaxPeers = 64;
constexpr std::size_t kReadChunk = 64 * 1024;

int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until fd is ready for events or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int left = millis_until(deadline);
        int r = ::poll(&p, 1, left);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0 && left == 0) return false;
    }
}

bool same_user(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

enum class HandOver { acknowledged, not_listening, no_answer, foreign };

// One attempt: connect, send the whole message, wait for the acknowledgement, all before the
// deadline. A connection closed without an answer belongs to an instance on its way out (or
// one that dropped us), so the launch tries again. A listener of another user hears nothing.
HandOver try_hand_over(const SingleInstancePlace& place, std::string_view message, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return HandOver::not_listening;
    // A full backlog answers EAGAIN at once instead of blocking: retried like a missing listener.
    if (::connect(fd.get(), place.address(), place.addr_len) != 0) return HandOver::not_listening;
    if (!same_user(fd.get())) return HandOver::foreign;

    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t k = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<std::size_t>(k);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd.get(), POLLOUT, deadline)) return HandOver::no_answer;
        } else if (errno != EINTR) {
            return HandOver::not_listening;
        }
    }
    for (;;) {
        unsigned char ack = 0;
        ssize_t k = ::recv(fd.get(), &ack, 1, 0);
        if (k == 1) return ack == kAck ? HandOver::acknowledged : HandOver::not_listening;
        if (k == 0) return HandOver::not_listening;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd.get(), POLLIN, deadline)) return HandOver::no_answer;
        } else if (errno != EINTR) {
            return HandOver::not_listening;
        }
    }
}

// What the serving thread owns; it outlives the guard when release() runs on that thread.
struct ServeState {
    UniqueFd listen_fd;
    UniqueFd wake_read;
    SecondInstanceCallback on_message;
};

struct Peer {
    UniqueFd fd;
    Clock::time_point deadline;
    SingleInstanceReader reader;
};

// Reads what the peer has sent; false when it is done with (answered, invalid, gone).
bool serve_peer(ServeState& st, Peer& peer, std::vector<char>& buffer) {
    for (;;) {
        ssize_t k = ::recv(peer.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (k == 0) return false;
        if (k < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        switch (peer.reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(k)))) {
            case SingleInstanceReader::Status::incomplete:
                continue;
            case SingleInstanceReader::Status::invalid:
                return false;
            case SingleInstanceReader::Status::complete: {
                auto message = peer.reader.message();
                try {
                    if (st.on_message) st.on_message(std::move(message.args), std::move(message.cwd));
                } catch (...) {
                    // The caller's trouble must not take the guard down; the launch was still received.
                }
                ::send(peer.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                return false;
            }
        }
    }
}

void accept_peers(ServeState& st, std::vector<Peer>& peers) {
    for (;;) {
        UniqueFd conn(::accept4(st.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give back the oldest peer's, and do not spin.
                if (!peers.empty()) peers.erase(peers.begin());
                std::this_thread::sleep_for(kRetryPause);
            }
            return;
        }
        // Another user's launch is none of our business.
        if (!same_user(conn.get())) continue;
        if (peers.size() >= kMaxPeers) peers.erase(peers.begin());  // oldest first
        peers.push_back(Peer{.fd = std::move(conn), .deadline = Clock::now() + kPeerTimeout, .reader = {}});
    }
}

// Serves every peer side by side on this one thread: a peer that stalls costs the others
// nothing, and is dropped when its time is up.
void serve(std::shared_ptr<ServeState> st) {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        const auto now = Clock::now();
        std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
        fds.assign({pollfd{st->listen_fd.get(), POLLIN, 0}, pollfd{st->wake_read.get(), POLLIN, 0}});
        for (const auto& p : peers) fds.push_back(pollfd{p.fd.get(), POLLIN, 0});
        // Peers are kept in the order they came, so the first one is due first.
        const int timeout = peers.empty() ? -1 : millis_until(peers.front().deadline);
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (fds[i + 2].revents != 0 && !serve_peer(*st, peers[i], buffer)) continue;
            if (kept != i) peers[kept] = std::move(peers[i]);
            ++kept;
        }
        peers.resize(kept);
        if (fds[0].revents & POLLIN) accept_peers(*st, peers);
    }
}

}  // namespace

struct SingleInstanceAccess {
    static std::unique_ptr<SingleInstanceGuard> make() {
        return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard());
    }
    static UniqueFd& lock_fd(SingleInstanceGuard& x) { return x.lock_fd_; }
    static UniqueFd& wake_write(SingleInstanceGuard& x) { return x.wake_write_; }
    static std::filesystem::path& folder(SingleInstanceGuard& x) { return x.folder_; }
    static std::string& socket_name(SingleInstanceGuard& x) { return x.socket_name_; }
    static UniqueFd& folder_fd(SingleInstanceGuard& x) { return x.folder_fd_; }
    static std::thread& thread(SingleInstanceGuard& x) { return x.thread_; }
};

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::release() {
    if (thread_.joinable()) {
        const char b = 1;
        while (::write(wake_write_.get(), &b, 1) < 0 && errno == EINTR) {}
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the serving thread closes its own descriptors on the way out
        } else {
            thread_.join();
        }
    }
    wake_write_.reset();
    // The socket goes first: whoever takes the lock next binds a fresh one. (An abstract name
    // went with the serving thread's descriptor.)
    if (!socket_name_.empty()) {
        ::unlinkat(folder_fd_.get(), socket_name_.c_str(), 0);
        socket_name_.clear();
    }
    folder_fd_.reset();
    if (lock_fd_.valid()) {
        ::flock(lock_fd_.get(), LOCK_UN);
        lock_fd_.reset();
    }
}

std::string single_instance_cwd() {
    auto cwd = working_directory();
    return cwd && is_valid_utf8(*cwd) ? *cwd : std::string();
}

std::vector<std::string> single_instance_args() {
    std::vector<std::string> args = own_arguments();
    for (auto& arg : args) {
        if (!is_valid_utf8(arg)) arg = lossy_utf8(arg);
    }
    return args;
}

SingleInstance acquire_single_instance(std::string_view identifier, SecondInstanceCallback on_second_instance,
                                       const std::optional<std::filesystem::path>& runtime_dir_override,
                                       std::chrono::milliseconds patience) {
    SingleInstance out;
    auto unguarded = [&](std::string why) {
        out.role = SingleInstanceRole::unguarded;
        out.problem = std::move(why);
        return std::move(out);
    };
    if (identifier.empty() || identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos ||
        identifier == "." || identifier == "..") {
        return unguarded("single instance: unusable identifier");
    }
    auto place = choose_single_instance_place(identifier, runtime_dir_override);
    if (!place) return unguarded(place.error());
    const bool in_folder = !place->folder.empty();
    const std::string lock_name = std::string(identifier) + "-sim";
    const std::string socket_name = std::string(identifier) + "-sic";
    const std::filesystem::path lock_path = place->folder / lock_name;

    // In a folder the lock file decides which launch runs; for the abstract name, binding it
    // does (and the name goes with the process, so nothing stale is ever left there).
    UniqueFd lock, listener;
    if (in_folder) {
        lock = UniqueFd(::openat(place->dir.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock.valid())
            return unguarded("single instance: cannot open " + lock_path.string() + ": " + error_text(errno));
    }
    // True once this launch holds the place, false while another one does.
    auto claim = [&]() -> std::expected<bool, std::string> {
        if (in_folder) {
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EWOULDBLOCK || errno == EINTR) return false;
            return std::unexpected("single instance: cannot lock " + lock_path.string() + ": " + error_text(errno));
        }
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));  // accepted until EAGAIN
        if (!fd.valid()) return std::unexpected("single instance: socket: " + error_text(errno));
        if (::bind(fd.get(), place->address(), place->addr_len) == 0) {
            listener = std::move(fd);
            return true;
        }
        if (errno == EADDRINUSE) return false;
        return std::unexpected("single instance: cannot listen on " + place->socket_name + ": " + error_text(errno));
    };

    std::optional<std::string> message;
    const auto deadline = Clock::now() + patience;
    for (;;) {
        auto claimed = claim();
        if (!claimed) return unguarded(claimed.error());
        if (*claimed) break;
        if (!message) {
            const std::string payload = join_single_instance_payload(single_instance_cwd(), single_instance_args());
            if (payload.size() > kSingleInstanceMaxPayload) {
                return unguarded("single instance: the command line is too long to hand over");
            }
            message = frame_single_instance_message(payload);
        }
        switch (try_hand_over(*place, *message, deadline)) {
            case HandOver::acknowledged:
                out.role = SingleInstanceRole::handed_over;
                return out;
            case HandOver::no_answer:
                return unguarded("single instance: the running instance did not answer");
            case HandOver::foreign:
                return unguarded("single instance: no safe place to meet other launches: " + place->socket_name +
                                 " is held by another user");
            case HandOver::not_listening:
                break;
        }
        if (Clock::now() >= deadline) {
            return unguarded("single instance: another instance holds the lock but does not answer");
        }
        std::this_thread::sleep_for(kRetryPause);
    }

    auto st = std::make_shared<ServeState>();
    st->on_message = std::move(on_second_instance);
    if (in_folder) {
        // We hold the lock: a socket left here belongs to an instance that is gone.
        if (::unlinkat(place->dir.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT) {
            return unguarded("single instance: cannot remove stale " + place->socket_name + ": " + error_text(errno));
        }
        listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));  // accepted until EAGAIN
        if (!listener.valid()) return unguarded("single instance: socket: " + error_text(errno));
        if (::bind(listener.get(), place->address(), place->addr_len) != 0) {
            return unguarded("single instance: cannot listen on " + place->socket_name + ": " + error_text(errno));
        }
        ::fchmodat(place->dir.get(), socket_name.c_str(), 0600, 0);
    }
    // Removes what this launch made in the folder when it does not become the running instance.
    auto unbind = [&] {
        if (in_folder) ::unlinkat(place->dir.get(), socket_name.c_str(), 0);
    };
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        int err = errno;
        unbind();
        return unguarded("single instance: cannot listen on " + place->socket_name + ": " + error_text(err));
    }
    st->listen_fd = std::move(listener);
    auto wake = make_pipe();
    if (!wake) {
        unbind();
        return unguarded("single instance: pipe: " + wake.error());
    }
    st->wake_read = std::move(wake->first);

    auto guard = SingleInstanceAccess::make();
    SingleInstanceAccess::folder(*guard) = place->folder;
    try {
        SingleInstanceAccess::thread(*guard) = std::thread(serve, st);
    } catch (const std::system_error& e) {
        unbind();
        return unguarded(std::string("single instance: cannot start its thread: ") + e.what());
    }
    if (in_folder) {
        SingleInstanceAccess::socket_name(*guard) = socket_name;
        SingleInstanceAccess::folder_fd(*guard) = std::move(place->dir);
    }
    SingleInstanceAccess::lock_fd(*guard) = std::move(lock);
    SingleInstanceAccess::wake_write(*guard) = std::move(wake->second);
    out.role = SingleInstanceRole::first;
    out.guard = std::move(guard);
    return out;
}

}  // namespace quenda
