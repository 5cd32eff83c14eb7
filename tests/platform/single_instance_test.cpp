#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/helpers.h"

extern char** environ;

namespace quenda {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using quenda::testing::eventually;
using quenda::testing::ScopedEnv;
using quenda::testing::TempDir;

constexpr const char* kProbe = QUENDA_SINGLE_INSTANCE_PROBE;
constexpr const char* kProbeId = "com.quenda.probe";

// A private folder per test, so no test ever reaches a developer's running instance.
// A launch of the probe program with pipes on its standard input and output.
class Probe {
public:
    Probe(const fs::path& folder, Strings extra = {}, std::optional<fs::path> cwd = std::nullopt) {
        auto in = make_pipe(), out = make_pipe();
        if (!in || !out) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in->first.get(), 0);
        posix_spawn_file_actions_adddup2(&fa, out->second.get(), 1);
        if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
        args_ = {kProbe, folder.string()};
        args_.insert(args_.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, kProbe, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        in_ = std::move(in->second);
        out_ = std::move(out->first);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Probe() {
        in_.reset();
        out_.reset();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const Strings& args() const { return args_; }
    pid_t pid() const { return pid_; }

    // The next line of output, or "" when none came in time.
    std::string line(std::chrono::milliseconds timeout = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return "";
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t k = ::read(out_.get(), chunk, sizeof chunk);
            if (k <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(k));
        }
    }
    void send(const std::string& command) {
        std::string l = command + "\n";
        ASSERT_EQ(::write(in_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_input() { in_.reset(); }
    // Exit code, or 128 + signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    UniqueFd in_, out_;
    Strings args_;
    std::string buf_;
};

nlohmann::json message_of(const std::string& line) {
    EXPECT_EQ(line.rfind("message ", 0), 0u) << line;
    return nlohmann::json::parse(line.substr(8));
}

// Collects what the guard's callback receives in this process.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondInstanceMessage> got;
    SecondInstanceCallback callback() {
        return [this](Strings args, std::string cwd) {
            std::lock_guard<std::mutex> l(m);
            got.push_back({std::move(args), std::move(cwd)});
            cv.notify_all();
        };
    }
    std::size_t size() {
        std::lock_guard<std::mutex> l(m);
        return got.size();
    }
};

// A connection to the guard's socket; none when nobody listens there.
UniqueFd connect_to(const fs::path& sock) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// A raw client that speaks (or garbles) the protocol; answers what came back: the byte, or -1 for
// a connection closed without one.
int send_raw(const fs::path& socket_path, const std::string& bytes, bool half_close = true) {
    const UniqueFd fd = connect_to(socket_path);
    if (!fd.valid()) return -2;
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char b = 0;
    ssize_t k = ::recv(fd.get(), &b, 1, 0);
    return k == 1 ? b : -1;
}

std::string header(std::uint32_t tag, std::uint32_t len) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<char>(tag >> (8 * i));
        h[4 + i] = static_cast<char>(len >> (8 * i));
    }
    return h;
}

std::string message(std::string_view payload) {
    return header(kSingleInstanceTag, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// --- payload --------------------------------------------------------------------------------

TEST(SingleInstancePayload, SplitsAtEveryBar) {
    struct Case {
        std::string payload;
        std::string cwd;
        Strings args;
        // clang-format off
    } cases[] = {
        {"", "", {}},
        {"/home/u", "/home/u", {}},
        {"/home/u|/opt/q/quenda-code", "/home/u", {"/opt/q/quenda-code"}},
        {"|/p|a b||ü", "", {"/p", "a b", "", "ü"}},
        {"/w|/p|", "/w", {"/p", ""}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto m = split_single_instance_payload(c.payload);
        EXPECT_EQ(m.cwd, c.cwd);
        EXPECT_EQ(m.args, c.args);
        if (c.args.empty() || c.payload.find("||") != std::string::npos || !c.args.back().empty()) {
            EXPECT_EQ(join_single_instance_payload(m.cwd, m.args), c.payload);
        }
    }
}

// The reader gives the same verdict however the bytes are split as they arrive.
TEST(SingleInstanceReader, SameVerdictWhateverTheChunks) {
    using Status = SingleInstanceReader::Status;
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        std::string cwd;
        // clang-format off
    } cases[] = {
        {"ordinary", message("/w|/p|a"), Status::complete, "/w"},
        {"empty payload", message(""), Status::complete, ""},
        {"trailing bytes ignored", message("/w|/p") + "junk", Status::complete, "/w"},
        {"header only", header(kSingleInstanceTag, 4), Status::incomplete, ""},
        {"short payload", header(kSingleInstanceTag, 10) + "a|b", Status::incomplete, ""},
        {"wrong tag", header(1543, 3) + "a|b", Status::invalid, ""},
        {"length over the limit", header(kSingleInstanceTag, kSingleInstanceMaxPayload + 1), Status::invalid, ""},
        {"not UTF-8", message("/w|\xc3\x28"), Status::invalid, ""},
        {"cut in a character", message("\xc3"), Status::invalid, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunk : {c.bytes.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            SingleInstanceReader reader;
            for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
                reader.feed(std::string_view(c.bytes).substr(at, chunk));
            EXPECT_EQ(reader.status(), c.status) << "chunks of " << chunk;
            EXPECT_EQ(reader.message().cwd, c.cwd);
        }
    }
    EXPECT_EQ(frame_single_instance_message("/w|/p"), message("/w|/p"));
}

TEST(SingleInstancePayload, WorkingDirectoryIsEmptyWhenUnreadableOrNotUtf8) {
    TempDir t;
    const fs::path before = fs::current_path();
    const fs::path fine = t.path / "a dir ü";
    const fs::path not_utf8 = t.path / "bad\xff";
    const fs::path removed = t.path / "gone";
    for (const auto& p : {fine, not_utf8, removed}) fs::create_directory(p);

    fs::current_path(fine);
    EXPECT_EQ(single_instance_cwd(), fine.string());
    fs::current_path(not_utf8);
    EXPECT_EQ(single_instance_cwd(), "");
    fs::current_path(removed);
    fs::remove(removed);
    EXPECT_EQ(single_instance_cwd(), "");
    fs::current_path(before);
}

// --- folder ---------------------------------------------------------------------------------

TEST(SingleInstanceFolder, OnlyAPrivateFolderOfOursIsUsed) {
    TempDir t;
    const uid_t me = ::geteuid();
    const fs::path good = t.path / "good", open = t.path / "open", link = t.path / "link", file = t.path / "file";
    fs::create_directory(good);
    fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directory(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::create_directory_symlink(good, link);
    { std::ofstream(file.string()) << "x"; }
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::replace);

    struct Case {
        fs::path path;
        uid_t owner;
        std::string error;  // empty: accepted
        // clang-format off
    } cases[] = {
        {good, me, ""},
        {good, me + 1, "belongs to another user"},
        {open, me, "has mode 0741, not 0700"},
        {link, me, "is a symbolic link"},
        {file, me, "is not a folder"},
        {t.path / "missing", me, "No such file or directory"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = check_private_folder(c.path, c.owner);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }

    // An unusable folder chosen on purpose is refused, not swapped for another one.
    auto si = acquire_single_instance(kProbeId, nullptr, link);
    EXPECT_EQ(si.role, SingleInstanceRole::unguarded);
    EXPECT_NE(si.problem.find("is a symbolic link"), std::string::npos) << si.problem;
    EXPECT_EQ(si.guard, nullptr);
}

TEST(SingleInstanceFolder, ChoosesOverrideThenEnvironmentThenRuntimeDirThenTmp) {
    TempDir a, b;
    const fs::path link = b.path.string() + "-link";
    fs::create_directory_symlink(b.path, link);
    ::setenv(kSingleInstanceDirEnv, a.path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", b.path.c_str(), 1);
    EXPECT_EQ(single_instance_folder(kProbeId, b.path).value(), b.path);
    EXPECT_EQ(single_instance_folder(kProbeId, std::nullopt).value(), a.path);
    ::unsetenv(kSingleInstanceDirEnv);
    EXPECT_EQ(single_instance_folder(kProbeId, std::nullopt).value(), b.path);
    // A runtime folder that fails the checks is passed over for the per-user one.
    ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
    const fs::path per_user = "/tmp/quenda-" + std::to_string(::geteuid());
    EXPECT_EQ(single_instance_folder(kProbeId, std::nullopt).value(), per_user);
    EXPECT_TRUE(check_private_folder(per_user, ::geteuid()).has_value());
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove(link);
}

// --- the running instance, in this process ------------------------------------------------------

TEST(SingleInstanceGuard, IgnoresMalformedMessagesAndKeepsServing) {
    TempDir t;
    Inbox inbox;
    auto si = acquire_single_instance(kProbeId, inbox.callback(), t.path);
    ASSERT_EQ(si.role, SingleInstanceRole::first) << si.problem;
    const fs::path sock = t.path / "com.quenda.probe-sic";
    EXPECT_TRUE(fs::is_socket(sock));

    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        // clang-format off
    } cases[] = {
        {"wrong tag", header(1543, 3) + "a|b", false},
        {"tag big-endian", header(0x06060000, 3) + "a|b", false},
        {"length over the limit", header(kSingleInstanceTag, kSingleInstanceMaxPayload + 1) + "a|b", false},
        {"length 0xffffffff", header(kSingleInstanceTag, 0xffffffffu), false},
        {"short header", std::string("\x06\x06\x00", 3), false},
        {"short payload", header(kSingleInstanceTag, 10) + "a|b", false},
        {"not UTF-8", message("/w|\xc3\x28"), false},
        {"nothing at all", "", false},
        {"empty payload", message(""), true},
        {"payload at the limit", message(std::string(kSingleInstanceMaxPayload, 'x')), true},
        {"ordinary", message("/w|/p|a b"), true},
    };
    // clang-format on
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_raw(sock, c.bytes), c.accepted ? 1 : -1);
        if (c.accepted) ++expected;
        EXPECT_EQ(inbox.size(), expected);
    }
    std::lock_guard<std::mutex> l(inbox.m);
    ASSERT_EQ(inbox.got.size(), 3u);
    EXPECT_EQ(inbox.got[0].cwd, "");
    EXPECT_TRUE(inbox.got[0].args.empty());
    EXPECT_EQ(inbox.got[1].cwd, std::string(kSingleInstanceMaxPayload, 'x'));
    EXPECT_EQ(inbox.got[2].cwd, "/w");
    EXPECT_EQ(inbox.got[2].args, (Strings{"/p", "a b"}));
}

// Peers that connect and then say nothing (or half a header) are served side by side with a
// real launch, which hands over at once however many of them there are.
TEST(SingleInstanceGuard, StalledPeersDoNotHoldUpARealLaunch) {
    struct Case {
        const char* name;
        int silent;
        int half_header;
    } cases[] = {{"three silent, one half header", 3, 1}, {"more than are served at once", 100, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        Inbox inbox;
        auto si = acquire_single_instance(kProbeId, inbox.callback(), t.path);
        ASSERT_EQ(si.role, SingleInstanceRole::first) << si.problem;
        const fs::path sock = t.path / "com.quenda.probe-sic";
        std::vector<UniqueFd> stalled;
        for (int i = 0; i < c.silent + c.half_header; ++i) {
            UniqueFd fd = connect_to(sock);
            ASSERT_TRUE(fd.valid());
            if (i >= c.silent) {
                ASSERT_EQ(::send(fd.get(), "\x06\x06", 2, MSG_NOSIGNAL), 2);
            }
            stalled.push_back(std::move(fd));
        }

        Probe second(t.path, {"real"});
        EXPECT_EQ(second.line(), "role handed_over");
        EXPECT_EQ(second.wait(), 0);
        {
            std::lock_guard<std::mutex> l(inbox.m);
            ASSERT_EQ(inbox.got.size(), 1u);
            EXPECT_EQ(inbox.got[0].args.back(), "real");
        }
        // The stalled ones are hung up on without an answer.
        for (const UniqueFd& fd : stalled) {
            timeval tv{20, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            unsigned char b = 0;
            EXPECT_LE(::recv(fd.get(), &b, 1, 0), 0) << "a stalled peer got an answer";
        }
    }
}

TEST(SingleInstanceGuard, IgnoresAnotherUsersLaunch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir t;
    Inbox inbox;
    auto si = acquire_single_instance(kProbeId, inbox.callback(), t.path);
    ASSERT_EQ(si.role, SingleInstanceRole::first) << si.problem;
    const fs::path sock = t.path / "com.quenda.probe-sic";
    // Let the other user reach the socket at all; only the peer check stands in the way then.
    fs::permissions(t.path, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    fs::permissions(sock, fs::perms::all, fs::perm_options::replace);

    const std::string bytes = message("/w|/p|from nobody");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        // The guard may hang up before all of it is written; only an acknowledgement is wrong.
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        unsigned char b;
        ::_exit(::recv(fd, &b, 1, 0) == 1 ? 13 : 0);  // closed (or reset) without an acknowledgement
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_EQ(send_raw(sock, message("/w|/p")), 1);  // our own user still gets through
    EXPECT_EQ(inbox.size(), 1u);
}

// --- real launches --------------------------------------------------------------------------

TEST(SingleInstanceLaunch, SecondLaunchHandsOverItsWorkingDirectoryAndArguments) {
    TempDir t;
    const fs::path cwd = t.path / "work dir ñ";
    fs::create_directory(cwd);
    Probe first(t.path);
    ASSERT_EQ(first.line(), "role first");
    EXPECT_TRUE(fs::exists(t.path / "com.quenda.probe-sim"));

    Probe second(t.path, {"two words", "ñandú ✓ 日本", "", "a|b"}, cwd);
    EXPECT_EQ(second.line(), "role handed_over");
    EXPECT_EQ(second.wait(), 0);

    auto m = message_of(first.line());
    EXPECT_EQ(m["cwd"], fs::canonical(cwd).string());
    // "|" separates the pieces, so an argument holding one arrives as two.
    EXPECT_EQ(m["args"], (Strings{kProbe, t.path.string(), "two words", "ñandú ✓ 日本", "", "a", "b"}));
    first.close_input();
    EXPECT_EQ(first.wait(), 0);
}

// Launches that race leave one running instance, which hears from every other one.
void expect_one_running_instance(const fs::path& folder, int launches) {
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < launches; ++i) {
        probes.push_back(std::make_unique<Probe>(folder, Strings{"launch-" + std::to_string(i)}));
    }
    Probe* first = nullptr;
    std::set<std::string> handed_over;
    for (auto& p : probes) {
        const std::string role = p->line();
        if (role == "role first") {
            EXPECT_EQ(first, nullptr) << "two running instances";
            first = p.get();
        } else {
            EXPECT_EQ(role, "role handed_over");
            EXPECT_EQ(p->wait(), 0);
            handed_over.insert(p->args().back());
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(handed_over.size(), static_cast<std::size_t>(launches - 1));
    std::set<std::string> received;
    for (int i = 1; i < launches; ++i) received.insert(message_of(first->line())["args"].back().get<std::string>());
    EXPECT_EQ(received, handed_over);
    first->close_input();
    EXPECT_EQ(first->wait(), 0);
}

TEST(SingleInstanceLaunch, TwentyConcurrentLaunchesLeaveOneRunningInstance) {
    TempDir t;
    expect_one_running_instance(t.path, 20);
}

TEST(SingleInstanceLaunch, StaleSocketAfterACrashDoesNotBlockTheNextLaunch) {
    TempDir t;
    {
        Probe crashed(t.path);
        ASSERT_EQ(crashed.line(), "role first");
        crashed.send("crash");
        EXPECT_EQ(crashed.wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::is_socket(t.path / "com.quenda.probe-sic"));

    Probe next(t.path);
    EXPECT_EQ(next.line(), "role first");
    Probe third(t.path, {"third"});
    EXPECT_EQ(third.line(), "role handed_over");
    EXPECT_EQ(message_of(next.line())["args"].back(), "third");
}

TEST(SingleInstanceLaunch, AChildOfTheRunningInstanceDoesNotInheritTheLock) {
    TempDir t;
    pid_t child = -1;
    {
        Probe first(t.path);
        ASSERT_EQ(first.line(), "role first");
        first.send("spawn");
        const std::string l = first.line();
        ASSERT_EQ(l.rfind("child ", 0), 0u) << l;
        child = std::stoi(l.substr(6));
        first.send("crash");
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
    }
    Probe next(t.path);
    EXPECT_EQ(next.line(), "role first");
    ::kill(child, SIGKILL);  // reparented away from us; it only sleeps
}

// As a restart does it: the old process releases the guard and lives on for a while.
void expect_a_new_process_runs_after_release(const fs::path& folder) {
    Probe old(folder);
    ASSERT_EQ(old.line(), "role first");
    old.send("release");
    ASSERT_EQ(old.line(), "released");
    EXPECT_FALSE(fs::exists(folder / "com.quenda.probe-sic"));

    Probe fresh(folder);
    EXPECT_EQ(fresh.line(), "role first");
    Probe later(folder, {"later"});
    EXPECT_EQ(later.line(), "role handed_over");
    EXPECT_EQ(message_of(fresh.line())["args"].back(), "later");
    old.close_input();
    EXPECT_EQ(old.line(), "");  // the released one heard nothing before it ended
    EXPECT_EQ(old.wait(), 0);
}

TEST(SingleInstanceLaunch, AfterReleaseANewProcessBecomesTheRunningInstance) {
    TempDir t;
    expect_a_new_process_runs_after_release(t.path);
}

// True once the process has the file open (a launch opens the lock file before it tries it).
bool has_open(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

// A launch with a short patience, for the cases where it has to give up.
struct ShortPatience {
    ShortPatience() { ::setenv("PROBE_PATIENCE_MS", "1000", 1); }
    ~ShortPatience() { ::unsetenv("PROBE_PATIENCE_MS"); }
};

// The lock is held by someone who does not listen yet: the launch keeps trying (also after a
// connection closed unanswered), speaks the wire format to whoever listens later, and gives up
// after its patience if nobody ever answers.
TEST(SingleInstanceLaunch, WaitsForAListenerThenGivesUp) {
    TempDir t;
    const fs::path lock_path = t.path / "com.quenda.probe-sim";
    const fs::path sock = t.path / "com.quenda.probe-sic";
    const UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

    Probe late(t.path, {"late"});
    ASSERT_TRUE(eventually([&] { return has_open(late.pid(), lock_path); })) << "the launch never opened the lock file";
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server.get(), 4), 0);
    UniqueFd(::accept(server.get(), nullptr, nullptr)).reset();  // hung up on: it tries again
    UniqueFd conn(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(conn.valid());
    char buf[4096];
    std::string got;
    timeval tv{10, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string expected_payload = fs::current_path().string() + "|" + kProbe + "|" + t.path.string() + "|late";
    while (got.size() < 8 + expected_payload.size()) {
        ssize_t k = ::recv(conn.get(), buf, sizeof buf, 0);
        if (k <= 0) break;
        got.append(buf, static_cast<std::size_t>(k));
    }
    EXPECT_EQ(got, message(expected_payload));
    EXPECT_EQ(got.substr(0, 4), std::string("\x06\x06\x00\x00", 4));
    ASSERT_EQ(::send(conn.get(), "\x01", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(late.line(), "role handed_over");
    EXPECT_EQ(late.wait(), 0);
    conn.reset();

    ShortPatience short_patience;
    {
        // Someone listens and takes the message but never acknowledges it.
        Probe unanswered(t.path);
        const UniqueFd mute(::accept(server.get(), nullptr, nullptr));
        EXPECT_TRUE(mute.valid());
        EXPECT_EQ(unanswered.line(), "role unguarded single instance: the running instance did not answer");
        EXPECT_EQ(unanswered.wait(), 3);
    }
    server.reset();
    ::unlink(sock.c_str());

    // Nobody listens at all.
    Probe lonely(t.path);
    EXPECT_EQ(lonely.line(), "role unguarded single instance: another instance holds the lock but does not answer");
    EXPECT_EQ(lonely.wait(), 3);
}

// --- places other than a short private folder ---------------------------------------------------

// A private folder whose path is longer than a socket address holds (some containers and
// sandboxes make runtime folders that long).
fs::path long_private_folder(const fs::path& in) {
    fs::path p = in;
    for (char c : {'a', 'b', 'c'}) p /= std::string(50, c);
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p;
}

TEST(SingleInstanceLaunch, AFolderTooLongForASocketAddressStillHandsOver) {
    struct Case {
        const char* name;
        bool as_argument;
        const char* variable;  // that names the folder, or none
    } cases[] = {
        {"argument", true, nullptr},
        {"environment", false, kSingleInstanceDirEnv},
        {"runtime folder", false, "XDG_RUNTIME_DIR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path folder = long_private_folder(t.path);
        ScopedEnv own(kSingleInstanceDirEnv, std::nullopt), runtime("XDG_RUNTIME_DIR", std::nullopt);
        std::optional<ScopedEnv> chosen;
        if (c.variable) chosen.emplace(c.variable, folder.string());
        const fs::path argument = c.as_argument ? folder : fs::path("-");

        Probe first(argument);
        ASSERT_EQ(first.line(), "role first");
        EXPECT_TRUE(fs::is_socket(folder / "com.quenda.probe-sic"));
        Probe second(argument, {"second"});
        EXPECT_EQ(second.line(), "role handed_over");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(message_of(first.line())["args"].back(), "second");
        first.close_input();
        EXPECT_EQ(first.wait(), 0);
        EXPECT_FALSE(fs::exists(folder / "com.quenda.probe-sic"));
    }
}

// Clears the variables that would choose a folder before /tmp.
struct NoChosenFolder {
    ScopedEnv own{kSingleInstanceDirEnv, std::nullopt};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

// The top-level entries of /tmp that this test's own files lie in (a checkout or a build under
// /tmp): the probe, the working folder and the sanitizers' report folders.
std::set<std::string> tmp_folders_in_use() {
    std::vector<fs::path> paths = {kProbe, fs::current_path()};
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(var);
        for (std::string_view rest = value ? value : ""; !rest.empty();) {
            const std::string_view option = rest.substr(0, rest.find(':'));
            rest.remove_prefix(std::min(rest.size(), option.size() + 1));
            if (option.starts_with("log_path=")) paths.emplace_back(option.substr(9));
        }
    }
    std::set<std::string> folders;
    for (const auto& path : paths) {
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(path, ec);
        auto part = real.begin();
        if (ec || part == real.end() || ++part == real.end() || *part != "tmp" || ++part == real.end()) continue;
        folders.insert(part->string());
    }
    return folders;
}

// Runs body on a thread of its own with a fresh tmpfs on /tmp (a mount namespace of its own) and
// a network namespace of its own, which is where abstract socket names live, and with no folder
// chosen by the environment: the launches it starts see /tmp/quenda-<uid> as the body leaves it
// and never meet another test's instance. The folders of /tmp that the test's own files lie in
// are carried over. Answers why not where the host refuses; the bodies need root anyway, to act
// as another user.
std::optional<std::string> with_private_tmp(const std::function<void()>& body) {
    if (::geteuid() != 0) return "needs root to make namespaces and act as another user";
    NoChosenFolder no_chosen_folder;
    std::optional<std::string> refused;
    const std::set<std::string> keep = tmp_folders_in_use();
    std::thread([&] {
        int old_tmp = -1;  // the host's /tmp as this namespace sees it, under the tmpfs to come
        auto carry_over = [&](const std::string& name) {
            const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + name, to = "/tmp/" + name;
            return ::mkdir(to.c_str(), 0755) == 0 &&
                   ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        };
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            refused = std::string("cannot make namespaces: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused = std::string("cannot make the mounts private: ") + std::strerror(errno);
        } else {
            old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") != 0) {
                refused = std::string("cannot mount a tmpfs on /tmp: ") + std::strerror(errno);
            } else if (!std::all_of(keep.begin(), keep.end(), carry_over)) {
                refused = std::string("cannot carry over the test's own folders of /tmp: ") + std::strerror(errno);
            } else {
                try {
                    body();
                } catch (const std::exception& e) {  // leaving the thread would end the whole test program
                    ADD_FAILURE() << e.what();
                }
            }
        }
        if (old_tmp >= 0) ::close(old_tmp);
    }).join();
    return refused;
}

constexpr uid_t kNobody = 65534;
const fs::path kPerUser = "/tmp/quenda-" + std::to_string(::geteuid());

void make_folder_of_another_user(const fs::path& folder) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Anyone can make /tmp/quenda-<uid> first; launches then meet at the abstract name and still
// hand over, and put nothing into that folder or through it.
TEST(SingleInstanceLaunch, AnUnusableTmpFolderFallsBackToTheAbstractName) {
    const fs::path ours = "/tmp/ours";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"owned by another user", [&] { make_folder_of_another_user(kPerUser); }},
        {"a symbolic link to a private folder of ours",
         [&] {
             fs::create_directory(ours);
             fs::permissions(ours, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(ours, kPerUser);
         }},
        {"open to everyone",
         [&] {
             fs::create_directory(kPerUser);
             fs::permissions(kPerUser, fs::perms::all, fs::perm_options::replace);
         }},
        {"a file", [&] { quenda::testing::write_file(kPerUser, "x"); }},
    };
    const std::set<std::string> keep_out_of_search = tmp_folders_in_use();  // carried over from the host
    for (const auto& c : cases) {
        auto refused = with_private_tmp([&] {
            SCOPED_TRACE(c.name);  // the body runs on another thread
            c.make();
            auto folder = single_instance_folder(kProbeId, std::nullopt);
            ASSERT_TRUE(folder.has_value()) << folder.error();
            EXPECT_EQ(*folder, std::nullopt);

            Probe first("-");
            ASSERT_EQ(first.line(), "role first");
            Probe second("-", {"second"});
            EXPECT_EQ(second.line(), "role handed_over");
            EXPECT_EQ(second.wait(), 0);
            EXPECT_EQ(message_of(first.line())["args"].back(), "second");
            first.close_input();
            EXPECT_EQ(first.wait(), 0);
            for (auto entry = fs::recursive_directory_iterator("/tmp"); entry != fs::recursive_directory_iterator();
                 ++entry) {
                if (entry.depth() == 0 && keep_out_of_search.contains(entry->path().filename().string())) {
                    entry.disable_recursion_pending();
                    continue;
                }
                EXPECT_EQ(entry->path().filename().string().rfind("com.quenda.probe", 0), std::string::npos)
                    << entry->path();
            }
        });
        if (refused) GTEST_SKIP() << *refused;
    }
}

TEST(SingleInstanceLaunch, AtTheAbstractNameRacingLaunchesLeaveOneInstanceAndReleaseFreesTheName) {
    auto refused = with_private_tmp([&] {
        make_folder_of_another_user(kPerUser);
        expect_one_running_instance("-", 20);
        expect_a_new_process_runs_after_release("-");
    });
    if (refused) GTEST_SKIP() << *refused;
}

// Another user can take the abstract name first: a launch then tells that listener nothing and
// runs on its own, saying why in one line.
TEST(SingleInstanceLaunch, AnAbstractNameHeldByAnotherUserHearsNothing) {
    auto refused = with_private_tmp([&] {
        make_folder_of_another_user(kPerUser);
        const std::string name = single_instance_abstract_name(kProbeId);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the thread that made it
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 8) != 0) ::_exit(11);
            char b = 'r';
            if (::write(ready[1], &b, 1) != 1 || ::read(done[0], &b, 1) != 1) ::_exit(12);
            // The launch has ended; whatever it sent waits in its connection.
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
            char buf[64];
            ::_exit(conn >= 0 && ::recv(conn, buf, sizeof buf, 0) > 0 ? 13 : 0);
        }
        ::close(ready[1]);  // a squatter that fails ends the read below
        ::close(done[0]);
        ASSERT_GT(squatter, 0);
        char b = 0;
        ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the squatter could not take the name";

        Probe launch("-");
        EXPECT_EQ(launch.line(), "role unguarded single instance: no safe place to meet other launches: @" + name +
                                     " is held by another user");
        EXPECT_EQ(launch.wait(), 3);
        EXPECT_EQ(::write(done[1], "d", 1), 1);
        int status = 0;
        ::waitpid(squatter, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter heard something: " << status;
        ::close(ready[0]);
        ::close(done[1]);
    });
    if (refused) GTEST_SKIP() << *refused;
}

}  // namespace
}  // namespace quenda
