#pragma once
// What the updater's and the update manager's tests share: running tools by argv, Minisign
// test keys made with the minisign tool, and the loopback HTTPS server.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.h"

extern char** environ;

namespace quenda::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

struct RunResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Starts argv (searched in PATH) with stdin from /dev/null and stdout (and stderr when asked)
// into a pipe; returns the pid and the pipe's read end, or pid -1.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
};
inline Spawned spawn_piped(const std::vector<std::string>& argv, bool with_stderr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

// Runs argv (searched in PATH), no shell, and waits for it.
inline RunResult run(const std::vector<std::string>& argv) {
    const Spawned child = spawn_piped(argv, true);
    RunResult r;
    if (child.pid < 0) {
        r.output = "cannot start " + argv[0];
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.out, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    int st = 0;
    ::waitpid(child.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline void run_ok(const std::vector<std::string>& argv) {
    auto r = run(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

inline std::string base64(std::string_view bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// A Minisign key pair made by the minisign tool (no password).
struct MinisignKeys {
    fs::path public_file, secret_file;
    std::string public_base64;  // base64 of the whole public-key file, as configured
};

inline MinisignKeys make_minisign_keys(const fs::path& dir, const std::string& name) {
    MinisignKeys k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    run_ok({"minisign", "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
    k.public_base64 = base64(read_file(k.public_file));
    return k;
}

// Signs file and returns the .minisig file's text (not yet base64).
inline std::string minisign_sign(const MinisignKeys& k, const fs::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "timestamp:1700000000\tfile:package") {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign", "-S",         "-s", k.secret_file.string(), "-m", file.string(),
                                     "-x",       sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run_ok(argv);
    return read_file(sig);
}

// The loopback HTTPS server of tests/support/https_server.py, serving root.
class HttpsServer {
public:
    HttpsServer(const fs::path& root, const fs::path& cert, const fs::path& key, const fs::path& log) {
        const std::vector<std::string> argv = {QUENDA_TEST_PYTHON,
                                               QUENDA_TEST_SUPPORT_DIR "/https_server.py",
                                               "--cert",
                                               cert.string(),
                                               "--key",
                                               key.string(),
                                               "--root",
                                               root.string(),
                                               "--log",
                                               log.string()};
        const Spawned child = spawn_piped(argv, false);
        if (child.pid < 0) throw std::runtime_error("cannot start the HTTPS server");
        pid_ = child.pid;
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{child.out, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[64];
            ssize_t n = ::read(child.out, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(child.out);
        if (!line.starts_with("PORT ")) {
            stop();
            throw std::runtime_error("the HTTPS server did not start: " + line);
        }
        port_ = std::stoi(line.substr(5));
    }
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// A small tmpfs mounted noexec, as hardened hosts mount their temporary folder. It is mounted
// in a mount namespace of the calling thread's own, so the host never sees it and it goes with
// the process; threads and children started afterwards by this thread share it. Make it before
// anything starts the threads that must see it. Hosts that refuse a mount leave error() set.
class NoexecMount {
public:
    explicit NoexecMount(fs::path at) : path_(std::move(at)) {
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        } else if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64m,mode=0700") !=
                   0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~NoexecMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    NoexecMount(const NoexecMount&) = delete;
    NoexecMount& operator=(const NoexecMount&) = delete;

    const std::optional<std::string>& error() const { return error_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool mounted_ = false;
    std::optional<std::string> error_;
};

// A suite whose shared fixture Derived::set_up_suite() makes once. A fixture that cannot be
// made fails every test with the reason (an exception in SetUpTestSuite alone would only skip
// them).
template <class Derived>
class SharedFixtureSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            Derived::set_up_suite();
        } catch (const std::exception& e) {
            setup_error_ = new std::string(e.what());
        }
    }
    void SetUp() override {
        if (setup_error_) FAIL() << "fixture: " << *setup_error_;
    }
    static void clear_setup_error() {
        delete setup_error_;
        setup_error_ = nullptr;
    }
    static inline std::string* setup_error_ = nullptr;
};

}  // namespace quenda::testing
