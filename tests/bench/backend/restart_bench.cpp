// Restart latency of the stand-in backend (tarvo-cli + Node.js), each path timed from the
// backend's death (SIGKILL) to what its user waits for:
//   first start        nothing runs yet -> the command's first answer
//   command, polled    the command asked again at once until it answers a new endpoint: what the
//                      command itself can deliver. No front end asks this way.
//   front end          death -> connected, as the stand-in front end meets it (the model below),
//                      with the health check running at its period
//   health check alone death -> the new endpoint stored, with no request at all
//
// The front end's path follows frontend/_app/static/chunks/app.js: the page holds a WebSocket to
// the backend, whose death closes it ("close"); scheduleReconnect waits
// min(1000 * 2^retries, 10000) ms (retries is back to 0 after every open, so 1 s); connectBackend
// invokes get_desktop_backend_endpoint (here the command's own body: the bridge's round trip of
// about 0.2 ms is left out), opens a WebSocket to the answer and is connected on the server's
// "101 Switching Protocols"; a failed step schedules the next try with the doubled wait. The
// health check runs meanwhile at its real period, and the deaths fall at every phase of it.
//
//   backend_restart_bench <source root> [rounds=10] [health_period_ms=5000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "platform/process.h"

using namespace quenda;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> stored(DesktopBackendState& state) { return *state.backend_endpoint.lock(); }

pid_t child_pid(DesktopBackendState& state) {
    auto lock = state.process.lock();
    return *lock ? (*lock)->process.id() : -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

void report(const char* name, std::vector<double> ms, const std::string& load_before, const std::string& note = "") {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-20s median %7.1f ms  range %7.1f - %7.1f ms  rounds %zu  load %s -> %s%s\n", name,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), load_before.c_str(), load_average().c_str(),
                note.c_str());
}

std::string wait_for_new_endpoint(DesktopBackendState& state, const std::string& old) {
    for (;;) {
        auto now = stored(state);
        if (now && *now != old) return *now;
        std::this_thread::sleep_for(200us);
    }
}

// A WebSocket to "ws://127.0.0.1:<port><path>", open once the server has answered 101; -1 when
// it cannot be opened.
int open_websocket(const std::string& endpoint) {
    const std::string scheme = "ws://";
    if (!endpoint.starts_with(scheme)) return -1;
    const std::size_t slash = endpoint.find('/', scheme.size());
    const std::string authority = endpoint.substr(scheme.size(), slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : endpoint.substr(slash);
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string answer;
    char buffer[1024];
    ssize_t n = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < 8192 &&
               ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
            if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    if (!answer.starts_with("HTTP/1.1 101")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Until the server's end closes the connection: the page's "close" event.
void wait_for_close(int fd) {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {}
    ::close(fd);
}

std::string conditions(const std::string& root, std::chrono::milliseconds period) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    auto node = run_captured("node", {"--version"});
    std::string version = node && node->status.success() ? node->output : "unknown\n";
    version.pop_back();
#ifdef NDEBUG
    const char* build = "release";
#else
    const char* build = "debug";
#endif
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s build; %d of %u CPUs usable; stand-in backend from %s/resources/bin (Node.js %s); endpoint "
                  "wait polls every 100 ms; health period %lld ms",
                  build, usable, std::thread::hardware_concurrency(), root.c_str(), version.c_str(),
                  static_cast<long long>(period.count()));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <source root> [rounds] [health_period_ms]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 10;
    const auto period = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 5000);
    ::unsetenv("TARVO_DESKTOP_CLI_BIN");
    ::unsetenv("TARVO_DESKTOP_BACKEND_BUNDLE");
    AppContext context{root, root, root + "/resources"};

    std::printf("restart latency of the stand-in backend, timed from its SIGKILL\n  %s\n",
                conditions(root, period).c_str());

    {
        const std::string load = load_average();
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) {
            auto state = std::make_shared<DesktopBackendState>();
            auto start = Clock::now();
            auto endpoint = get_desktop_backend_endpoint(state, context);
            if (!endpoint) {
                std::fprintf(stderr, "no endpoint: %s\n", endpoint.error().c_str());
                return 1;
            }
            ms.push_back(ms_since(start));
            stop_desktop_backend(*state);
        }
        report("first start", ms, load, "  (no backend -> the command's answer)");
    }

    {
        const std::string load = load_average();
        auto state = std::make_shared<DesktopBackendState>();
        std::vector<double> ms;
        auto endpoint = get_desktop_backend_endpoint(state, context);
        for (int r = 0; r < rounds && endpoint; ++r) {
            auto killed_at = Clock::now();
            ::kill(child_pid(*state), SIGKILL);
            std::string old = *endpoint;
            do {
                endpoint = get_desktop_backend_endpoint(state, context);
            } while (endpoint && *endpoint == old);
            ms.push_back(ms_since(killed_at));
        }
        stop_desktop_backend(*state);
        if (!endpoint) {
            std::fprintf(stderr, "request failed: %s\n", endpoint.error().c_str());
            return 1;
        }
        report("command, polled", ms, load, "  (death -> new endpoint, asked again at once; no health check)");
    }

    {
        const std::string load = load_average();
        auto state = std::make_shared<DesktopBackendState>();
        launch_desktop_backend(context, state);
        std::thread health([&] { run_backend_health_check(context, state, period); });
        std::vector<double> ms;
        int ready_by_health_check = 0, retried = 0;
        int ws = -1;
        for (int tries = 0; ws < 0 && tries < 100; ++tries) {
            if (auto endpoint = get_desktop_backend_endpoint(state, context)) ws = open_websocket(*endpoint);
            if (ws < 0) std::this_thread::sleep_for(100ms);
        }
        if (ws < 0) {
            std::fprintf(stderr, "the front end's model could not connect\n");
            return 1;
        }
        for (int r = 0; r < rounds; ++r) {
            const pid_t victim = child_pid(*state);
            auto killed_at = Clock::now();
            ::kill(victim, SIGKILL);
            wait_for_close(ws);
            ws = -1;
            for (int retries = 0; ws < 0; ++retries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1000 << std::min(retries, 4), 10000)));
                const pid_t now = child_pid(*state);
                if (retries == 0 && now != victim && now > 0 && stored(*state)) ++ready_by_health_check;
                if (retries > 0) ++retried;
                auto endpoint = get_desktop_backend_endpoint(state, context);
                if (endpoint) ws = open_websocket(*endpoint);
            }
            ms.push_back(ms_since(killed_at));
            // The next death falls at another phase of the health period.
            std::this_thread::sleep_for(period * ((r * 37) % 100) / 100);
        }
        ::close(ws);
        stop_desktop_backend(*state);
        health.join();
        char note[160];
        std::snprintf(note, sizeof note,
                      "  (death -> connected; the health check had the new backend ready before the first try "
                      "in %d rounds; %d later tries)",
                      ready_by_health_check, retried);
        report("front end", ms, load, note);
    }

    {
        const std::string load = load_average();
        auto state = std::make_shared<DesktopBackendState>();
        launch_desktop_backend(context, state);
        std::thread health([&] { run_backend_health_check(context, state, period); });
        std::vector<double> ms;
        std::string current = wait_for_new_endpoint(*state, "");
        for (int r = 0; r < rounds; ++r) {
            auto killed_at = Clock::now();
            ::kill(child_pid(*state), SIGKILL);
            current = wait_for_new_endpoint(*state, current);
            ms.push_back(ms_since(killed_at));
            // Kill at a different phase of the period each round.
            std::this_thread::sleep_for(period * ((r * 37) % 100) / 100);
        }
        stop_desktop_backend(*state);
        health.join();
        report("health check alone", ms, load, "  (death -> new endpoint stored, no request)");
    }
    return 0;
}
