#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/process.h"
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

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
    explicit operator bool() const { return fd >= 0; }
};

void put_u32_le(unsigned char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t get_u32_le(const unsigned char* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
    return v;
}

// Paths and arguments hold no NUL, so a payload with one is no launch's.
bool valid_payload_text(std::string_view s) { return is_valid_utf8(s) && s.find('\0') == std::string_view::npos; }

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, p.data(), p.size());
    return addr;
}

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

enum class HandOver { acknowledged, not_listening, no_answer };

// One attempt: connect, send the whole message, wait for the acknowledgement, all before the
// deadline. A connection closed without an answer belongs to an instance on its way out (or
// one that dropped us), so the launch tries again.
HandOver try_hand_over(const sockaddr_un& addr, std::string_view message, Clock::time_point deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return HandOver::not_listening;
    // A full backlog answers EAGAIN at once instead of blocking: retried like a missing listener.
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return HandOver::not_listening;

    std::size_t sent = 0;
    while (sent < message.size()) {
        ssize_t k = ::send(fd.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<std::size_t>(k);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd.fd, POLLOUT, deadline)) return HandOver::no_answer;
        } else if (errno != EINTR) {
            return HandOver::not_listening;
        }
    }
    for (;;) {
        unsigned char ack = 0;
        ssize_t k = ::recv(fd.fd, &ack, 1, 0);
        if (k == 1) return ack == kAck ? HandOver::acknowledged : HandOver::not_listening;
        if (k == 0) return HandOver::not_listening;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_ready(fd.fd, POLLIN, deadline)) return HandOver::no_answer;
        } else if (errno != EINTR) {
            return HandOver::not_listening;
        }
    }
}

bool same_user(int conn) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();  // another user's launch is none of our business
}

// What the serving thread owns; it outlives the guard when release() runs on that thread.
struct ServeState {
    Fd listen_fd;
    Fd wake_read;
    SecondInstanceCallback on_message;
};

struct Peer {
    Fd fd;
    Clock::time_point deadline;
    SingleInstanceReader reader;
};

// Reads what the peer has sent; false when it is done with (answered, invalid, gone).
bool serve_peer(ServeState& st, Peer& peer, std::vector<char>& buffer) {
    for (;;) {
        ssize_t k = ::recv(peer.fd.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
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
                ::send(peer.fd.fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                return false;
            }
        }
    }
}

void accept_peers(ServeState& st, std::vector<Peer>& peers) {
    for (;;) {
        Fd conn(::accept4(st.listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: give back the oldest peer's, and do not spin.
                if (!peers.empty()) peers.erase(peers.begin());
                std::this_thread::sleep_for(kRetryPause);
            }
            return;
        }
        if (!same_user(conn.fd)) continue;
        if (peers.size() >= kMaxPeers) peers.erase(peers.begin());  // oldest first
        peers.push_back(Peer{std::move(conn), Clock::now() + kPeerTimeout, {}});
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
        fds.assign({pollfd{st->listen_fd.fd, POLLIN, 0}, pollfd{st->wake_read.fd, POLLIN, 0}});
        for (const auto& p : peers) fds.push_back(pollfd{p.fd.fd, POLLIN, 0});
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
    static int& lock_fd(SingleInstanceGuard& x) { return x.lock_fd_; }
    static int& wake_write(SingleInstanceGuard& x) { return x.wake_write_; }
    static std::filesystem::path& folder(SingleInstanceGuard& x) { return x.folder_; }
    static std::filesystem::path& socket_path(SingleInstanceGuard& x) { return x.socket_path_; }
    static std::thread& thread(SingleInstanceGuard& x) { return x.thread_; }
};

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

void SingleInstanceGuard::release() {
    if (thread_.joinable()) {
        const char b = 1;
        while (::write(wake_write_, &b, 1) < 0 && errno == EINTR) {}
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the serving thread closes its own descriptors on the way out
        } else {
            thread_.join();
        }
    }
    if (wake_write_ >= 0) ::close(std::exchange(wake_write_, -1));
    // The socket goes first: whoever takes the lock next binds a fresh one.
    if (!socket_path_.empty()) {
        ::unlink(socket_path_.c_str());
        socket_path_.clear();
    }
    if (lock_fd_ >= 0) {
        ::flock(lock_fd_, LOCK_UN);
        ::close(std::exchange(lock_fd_, -1));
    }
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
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

std::expected<std::filesystem::path, std::string> single_instance_folder(
    const std::optional<std::filesystem::path>& runtime_dir_override) {
    const uid_t uid = ::geteuid();
    auto use = [&](const std::filesystem::path& p) -> std::expected<std::filesystem::path, std::string> {
        if (auto ok = check_private_folder(p, uid); !ok) {
            return std::unexpected("single-instance folder " + p.string() + " " + ok.error());
        }
        return p;
    };
    // An explicit choice is never swapped for another folder: that could reach another set of instances.
    if (runtime_dir_override) return use(*runtime_dir_override);
    if (const char* dir = std::getenv(kSingleInstanceDirEnv); dir && *dir) return use(dir);

    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        if (check_private_folder(xdg, uid)) return std::filesystem::path(xdg);
    }
    const std::filesystem::path fallback = "/tmp/quenda-" + std::to_string(uid);
    if (::mkdir(fallback.c_str(), 0700) == 0) {
        ::chmod(fallback.c_str(), 0700);  // the umask may have taken bits we need
    } else if (errno != EEXIST) {
        return std::unexpected("cannot create single-instance folder " + fallback.string() + ": " + errno_text(errno));
    }
    return use(fallback);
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

std::string join_single_instance_payload(std::string_view cwd, const std::vector<std::string>& args) {
    std::string out(cwd);
    for (const auto& a : args) {
        out += '|';
        out += a;
    }
    return out;
}

SecondInstanceMessage split_single_instance_payload(std::string_view payload) {
    SecondInstanceMessage m;
    std::size_t bar = payload.find('|');
    m.cwd = std::string(payload.substr(0, bar));
    while (bar != std::string_view::npos) {
        std::size_t start = bar + 1;
        bar = payload.find('|', start);
        m.args.emplace_back(
            payload.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    }
    return m;
}

std::string frame_single_instance_message(std::string_view payload) {
    std::string message(8, '\0');
    put_u32_le(reinterpret_cast<unsigned char*>(message.data()), kSingleInstanceTag);
    put_u32_le(reinterpret_cast<unsigned char*>(message.data()) + 4, static_cast<std::uint32_t>(payload.size()));
    message += payload;
    return message;
}

SingleInstanceReader::Status SingleInstanceReader::feed(std::string_view bytes) {
    constexpr std::size_t kHeader = 8;
    while (status_ == Status::incomplete && !bytes.empty()) {
        const bool have_header = bytes_.size() >= kHeader;
        const std::size_t take = std::min((have_header ? kHeader + size_ : kHeader) - bytes_.size(), bytes.size());
        bytes_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (!have_header && bytes_.size() == kHeader) {
            const auto* header = reinterpret_cast<const unsigned char*>(bytes_.data());
            size_ = get_u32_le(header + 4);
            if (get_u32_le(header) != kSingleInstanceTag || size_ > kSingleInstanceMaxPayload) {
                status_ = Status::invalid;
                break;
            }
        }
        if (bytes_.size() == kHeader + size_) {
            status_ = valid_payload_text(std::string_view(bytes_).substr(kHeader)) ? Status::complete : Status::invalid;
        }
    }
    return status_;
}

SecondInstanceMessage SingleInstanceReader::message() const {
    if (status_ != Status::complete) return {};
    return split_single_instance_payload(std::string_view(bytes_).substr(8));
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
    auto folder = single_instance_folder(runtime_dir_override);
    if (!folder) return unguarded(folder.error());

    const std::filesystem::path lock_path = *folder / (std::string(identifier) + "-sim");
    const std::filesystem::path socket_path = *folder / (std::string(identifier) + "-sic");
    const auto addr = socket_address(socket_path);
    if (!addr) return unguarded("single instance: socket path too long: " + socket_path.string());

    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return unguarded("single instance: cannot open " + lock_path.string() + ": " + errno_text(errno));

    std::optional<std::string> message;
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return unguarded("single instance: cannot lock " + lock_path.string() + ": " + errno_text(errno));
        }
        if (!message) {
            const std::string payload = join_single_instance_payload(single_instance_cwd(), single_instance_args());
            if (payload.size() > kSingleInstanceMaxPayload) {
                return unguarded("single instance: the command line is too long to hand over");
            }
            message = frame_single_instance_message(payload);
        }
        switch (try_hand_over(*addr, *message, deadline)) {
            case HandOver::acknowledged:
                out.role = SingleInstanceRole::handed_over;
                return out;
            case HandOver::no_answer:
                return unguarded("single instance: the running instance did not answer");
            case HandOver::not_listening:
                break;
        }
        if (Clock::now() >= deadline) {
            return unguarded("single instance: another instance holds the lock but does not answer");
        }
        std::this_thread::sleep_for(kRetryPause);
    }

    // We hold the lock: a socket left here belongs to an instance that is gone.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return unguarded("single instance: cannot remove stale " + socket_path.string() + ": " + errno_text(errno));
    }
    auto st = std::make_shared<ServeState>();
    st->on_message = std::move(on_second_instance);
    st->listen_fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));  // accepted until EAGAIN
    if (!st->listen_fd) return unguarded("single instance: socket: " + errno_text(errno));
    if (::bind(st->listen_fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return unguarded("single instance: cannot listen on " + socket_path.string() + ": " + errno_text(errno));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(st->listen_fd.fd, SOMAXCONN) != 0) {
        int err = errno;
        ::unlink(socket_path.c_str());
        return unguarded("single instance: cannot listen on " + socket_path.string() + ": " + errno_text(err));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        int err = errno;
        ::unlink(socket_path.c_str());
        return unguarded("single instance: pipe: " + errno_text(err));
    }
    st->wake_read = Fd(wake[0]);
    Fd wake_write(wake[1]);

    auto guard = SingleInstanceAccess::make();
    SingleInstanceAccess::folder(*guard) = *folder;
    try {
        SingleInstanceAccess::thread(*guard) = std::thread(serve, st);
    } catch (const std::system_error& e) {
        ::unlink(socket_path.c_str());
        return unguarded(std::string("single instance: cannot start its thread: ") + e.what());
    }
    SingleInstanceAccess::socket_path(*guard) = socket_path;
    SingleInstanceAccess::lock_fd(*guard) = lock.release();
    SingleInstanceAccess::wake_write(*guard) = wake_write.release();
    out.role = SingleInstanceRole::first;
    out.guard = std::move(guard);
    return out;
}

}  // namespace quenda
