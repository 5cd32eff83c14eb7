// The stand-in companion tool and backend, run for real through discovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;
using namespace std::chrono_literals;

// Exit status and the whole standard output of a child run to completion; a failed spawn leaves
// both at their defaults.
struct Finished {
    ExitStatus status;
    std::string out;
};

// Pipes stdout and lets stderr through, then reads to end of stream before waiting, so a child
// that writes more than the pipe holds is not left blocked while nobody reads. A spawn failure is
// recorded as a test failure and yields an empty Finished.
Finished run_to_end(SpawnOptions options) {
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Inherit;
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    auto out = child->take_stdout();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out->get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return {child->wait().value_or(ExitStatus{}), text};
}

// True only when something is listening on that loopback port right now; used after the stop to
// show the backend's socket is closed.
bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(StandIn, FoundInTheCheckoutServesItsWebSocket) {
    StderrCapture captured;
    // Both override variables are removed, so discovery has to find the companion tool and the
    // bundle under the checkout, which serves as both launch directory and workspace root.
    ScopedEnv no_cli("TARVO_DESKTOP_CLI_BIN", std::nullopt);
    ScopedEnv no_bundle("TARVO_DESKTOP_BACKEND_BUNDLE", std::nullopt);
    TempDir resources;
    AppContext context{source_root().string(), source_root().string(), resources.path};
    auto state = std::make_shared<DesktopBackendState>();

    auto endpoint = get_desktop_backend_endpoint(state, context, {.timeout = 20s});
    ASSERT_TRUE(endpoint) << endpoint.error();
    ASSERT_TRUE(endpoint->starts_with("ws://127.0.0.1:")) << *endpoint;
    ASSERT_TRUE(endpoint->ends_with("/ws")) << *endpoint;
    int port = std::stoi(endpoint->substr(15));
    EXPECT_TRUE(eventually([&] {
        return captured.contains("[desktop-backend] stand-in desktop backend serving workspace " +
                                 context.workspace_root + "\n");
    })) << captured.text();

    // The Node client talks to the endpoint and prints a single JSON report of what it saw to its
    // stdout.
    auto client = run_to_end({.program = "/usr/bin/env",
                              .args = {"node", (source_root() / "tests/backend/ws_client.js").string(), *endpoint}});
    ASSERT_TRUE(client.status.success()) << client.out;
    auto report = nlohmann::json::parse(client.out);
    EXPECT_TRUE(report["handshake"].get<bool>());
    // Replies are checked in arrival order: first the hub status, then an error reply, then a
    // pong.
    ASSERT_EQ(report["replies"].size(), 3u) << client.out;
    EXPECT_EQ(report["replies"][0],
              (nlohmann::json{
                  {"type", "hub"}, {"healthy", true}, {"sessions", 0}, {"workspaceRoot", context.workspace_root}}));
    EXPECT_EQ(report["replies"][1]["type"], "error");
    EXPECT_EQ(report["replies"][2], (nlohmann::json{{"type", "pong"}}));
    EXPECT_EQ(report["pong"], "beat");
    EXPECT_EQ(report["closeCode"], 1000);
    EXPECT_EQ(report["health"]["status"], 200);
    EXPECT_EQ(report["health"]["body"]["healthy"], true);

    // The stop must reap the child and free its port.
    stop_desktop_backend(*state);
    EXPECT_TRUE(children_of_self().empty());
    EXPECT_FALSE(port_accepts(port));
}

// Usage mistakes must end with code 2, while a well-formed run whose bundle file does not exist
// ends with 1.
TEST(StandIn, CompanionToolChecksItsArguments) {
    const fs::path cli = source_root() / "resources/bin/tarvo-cli";
    const std::string bundle = (source_root() / "resources/bin/desktop-backend/index.js").string();
    struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        // clang-format off
    } cases[] = {
        {"no command", {}, 2},
        {"other command", {"build", bundle}, 2},
        {"no bundle", {"run", "--use-system-ca"}, 2},
        {"unknown option", {"run", "--frobnicate", bundle}, 2},
        {"two bundles", {"run", bundle, bundle}, 2},
        {"missing bundle", {"run", "--no-env-file", "/nonexistent/index.js"}, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stderr goes to null so the tool's complaints stay out of the test output.
        auto finished = run_to_end({.program = cli, .args = c.args, .stderr_mode = StdioMode::Null});
        EXPECT_EQ(finished.status.code, c.code);
    }
}

}  // namespace
}  // namespace quenda
