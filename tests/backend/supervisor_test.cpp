// The supervisor with real child processes: launch, readers, endpoint wait, stop, health check.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <barrier>
#include <future>

#include "support.h"

namespace quenda {
namespace {

using namespace quenda::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 10 ms, so a ready line is seen almost at once, and allows at most one restart per 2
// s; the 10 s timeout gives slow machines room before a successful case counts as failed.
constexpr EndpointWaitTimings kFast{.timeout = 10s, .poll_interval = 10ms, .restart_spacing = 2s};

// Splits on newline and drops the separators; a tail without a newline still becomes a line, so
// "a\nb" and "a\nb\n" both give {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until the readers of every child so far have finished and all children are gone.
void expect_everything_released(std::size_t fds_before) {
    // Comparing with <= against a count taken before any launch means every pipe end the
    // supervisor opened for readers has been closed again.
    EXPECT_TRUE(eventually([] { return children_of_self().empty(); })) << "children remain";
    EXPECT_TRUE(eventually([&] { return open_fd_count() <= fds_before; }))
        << open_fd_count() << " descriptors open, " << fds_before << " before";
}

TEST(Launch, StartsTheChildExactlyAsDescribed) {
    // The fixture records its arguments, working directory, stdin target, environment and one line
    // per start into files under FAKE_RECORD_DIR, which the checks below read back.
    FakeBackend backend("record-invocation");
    ScopedEnv record("FAKE_RECORD_DIR", backend.dir().string());
    ScopedEnv inherited("QUENDA_INHERITED", "kept");
    ScopedEnv overridden("BUN_BE_BUN", "0");
    auto state = std::make_shared<DesktopBackendState>();
    std::size_t fds_before = open_fd_count();

    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    ASSERT_TRUE(eventually([&] { return fs::exists(backend.dir() / "starts"); }));
    // The env file is read only once it holds a PWD= entry, so it is not read while the child is
    // still writing it.
    ASSERT_TRUE(eventually([&] { return read_file(backend.dir() / "env").find("PWD=") != std::string::npos; }));
    EXPECT_EQ(lines_of(read_file(backend.dir() / "args")),
              (std::vector<std::string>{"run", "--use-system-ca", "--no-env-file", backend.bundle().string()}));
    EXPECT_EQ(fs::path(lines_of(read_file(backend.dir() / "cwd")).at(0)), backend.bundle().parent_path());
    EXPECT_EQ(lines_of(read_file(backend.dir() / "stdin")).at(0), "/dev/null");
    auto env = lines_of(read_file(backend.dir() / "env"));
    auto has = [&](const std::string& line) { return std::find(env.begin(), env.end(), line) != env.end(); };
    // BUN_BE_BUN is forced to 1 even though the parent exports 0, while unrelated variables such
    // as QUENDA_INHERITED pass through unchanged.
    EXPECT_TRUE(has("BUN_BE_BUN=1"));
    EXPECT_FALSE(has("BUN_BE_BUN=0"));
    EXPECT_TRUE(has("TARVO_DESKTOP_WORKSPACE_ROOT=" + backend.context.workspace_root));
    EXPECT_TRUE(has("TARVO_REMOTE_HELPER_DIRECTORY=" + (backend.context.resource_dir / "bin/remote-helpers").string()));
    // The child is told the path of the resolved CLI, which here is the fixture itself.
    EXPECT_TRUE(has("TARVO_DESKTOP_CLI_PATH=" + fixture("record-invocation").string()));
    EXPECT_TRUE(has("QUENDA_INHERITED=kept"));

    // While it runs, further calls start nothing.
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    // One line in "starts" per launch, so exactly one line means the two extra calls launched
    // nothing.
    EXPECT_EQ(lines_of(read_file(backend.dir() / "starts")).size(), 1u);
    EXPECT_EQ(live_children(), 1u);

    stop_desktop_backend(*state);
    EXPECT_FALSE(stored_child_pid(*state));
    expect_everything_released(fds_before);
}

// Relative values in the override variables are resolved against the current directory at launch
// time.
TEST(Launch, RelativePathsFromVariablesStillWork) {
    FakeBackend backend("ready-object");
    TempDir cwd;
    fs::create_symlink(fixture("ready-object"), cwd.path / "cli");
    // The bundle only has to exist; its content is never checked here.
    write_file(cwd.path / "b/desktop-backend/index.js", "");
    auto old_cwd = fs::current_path();
    fs::current_path(cwd.path);
    ScopedEnv cli("TARVO_DESKTOP_CLI_BIN", "cli");
    ScopedEnv bundle("TARVO_DESKTOP_BACKEND_BUNDLE", "b/desktop-backend/index.js");
    auto state = std::make_shared<DesktopBackendState>();
    auto endpoint = get_desktop_backend_endpoint(state, backend.context, kFast);
    // The old directory is restored before the assertion, because a failing ASSERT returns at once
    // and would leave the process in the temporary directory.
    fs::current_path(old_cwd);
    ASSERT_TRUE(endpoint) << endpoint.error();
    stop_desktop_backend(*state);
}

TEST(Launch, FixturesThroughTheWholeRoad) {
    // Each fixture announces readiness in a different shape, and the stored endpoint must equal
    // endpoint_prefix followed by the child's pid. Lines in echoed must reach stderr with the
    // stdout or stderr prefix, and texts in not_echoed must never appear.
    struct Case {
        const char* fixture;
        std::string endpoint_prefix;  // followed by the child's pid
        std::vector<std::string> echoed;
        std::vector<std::string> not_echoed;
    };
    // clang-format off
    const Case cases[] = {
        {"ready-object", "ws://127.0.0.1:9/ws?pid=", {}, {"ready"}},
        {"ready-array", "ws://127.0.0.1:9/array?pid=", {}, {"ready"}},
        {"ready-split", "ws://127.0.0.1:9/split?pid=", {}, {"ready"}},
        {"ready-after-noise",
         "http://127.0.0.1:9/noise?pid=",
         {"[desktop-backend] booting stand-in\n", "[desktop-backend] {\"type\":\"log\",\"message\":\"warming up\"}\n"},
         {"noise?pid"}},
        {"ready-rejected",
         "ws://127.0.0.1:9/final?pid=",
         {"[desktop-backend] {\"type\":\"ready\",\"wsEndpoint\":\"ws://dup/a\",\"wsEndpoint\":\"ws://dup/b\"}\n",
          "[desktop-backend] {\"type\":\"ready\",\"wsEndpoint\":\"ws://negative\",\"pid\":-1}\n",
          "[desktop-backend] {\"type\":\"ready\",\"wsEndpoint\":\"ws://trailing\"} extra\n",
          "[desktop-backend] [\"ready\",\"http://four\",null,1]\n"},
         {"final?pid"}},
        {"flood",
         "ws://127.0.0.1:9/flood?pid=",
         {"[desktop-backend] stdout flood line\n", "[desktop-backend:err] stderr flood line\n"},
         {}},
        {"invalid-utf8",
         "ws://127.0.0.1:9/utf8?pid=",
         {"[desktop-backend] after bad stdout\n", "[desktop-backend:err] after bad stderr\n"},
         {"bytes", "overlong"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        StderrCapture captured;
        FakeBackend backend(c.fixture);
        auto state = std::make_shared<DesktopBackendState>();
        auto endpoint = get_desktop_backend_endpoint(state, backend.context, kFast);
        ASSERT_TRUE(endpoint) << endpoint.error();
        auto pid = stored_child_pid(*state);
        ASSERT_TRUE(pid);
        EXPECT_EQ(*endpoint, c.endpoint_prefix + std::to_string(*pid));
        for (const auto& line : c.echoed) {
            EXPECT_TRUE(eventually([&] { return captured.contains(line); })) << line;
        }
        stop_desktop_backend(*state);
        // not_echoed is checked only after the stop, once the readers have had the child's whole
        // output.
        for (const auto& text : c.not_echoed) EXPECT_FALSE(captured.contains(text)) << text;
    }
}

// A last line without a trailing newline, on either stream, is still echoed with a newline added.
TEST(Launch, LastLinesWithoutNewlineAreEchoed) {
    StderrCapture captured;
    FakeBackend backend("no-final-newline");
    auto state = std::make_shared<DesktopBackendState>();
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    EXPECT_TRUE(eventually([&] {
        return captured.contains("[desktop-backend] first line\n") &&
               captured.contains("[desktop-backend] last words without newline\n") &&
               captured.contains("[desktop-backend:err] err tail without newline\n");
    })) << captured.text();
    stop_desktop_backend(*state);
}

TEST(Launch, ReapsAnExitedChildAndStartsAnotherInTheSameCall) {
    FakeBackend backend("exit-after");
    // The fixture exits about 0.2 s after it starts, so the second ensure finds a dead child that
    // has not been replaced yet.
    ScopedEnv exit_after("FAKE_EXIT_AFTER", "0.2");
    auto state = std::make_shared<DesktopBackendState>();
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    pid_t first = *stored_child_pid(*state);
    // Once the child has ended and its reader has cleared the endpoint, plant a stale one.
    ASSERT_TRUE(eventually([&] { return live_children() == 0 && !stored_endpoint(*state); }));
    *state->backend_endpoint.lock() = "ws://stale";
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    auto second = stored_child_pid(*state);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
    auto endpoint = stored_endpoint(*state);
    EXPECT_TRUE(!endpoint || endpoint->find("short?pid=" + std::to_string(*second)) != std::string::npos);
    // A zombie still shows up in children_of_self, so the first pid must be missing entirely,
    // showing that ensure reaped it before starting the next one.
    for (const auto& child : children_of_self()) EXPECT_NE(child.pid, first) << "the exited child was not reaped";
    stop_desktop_backend(*state);
}

// A backend that ends and leaves helpers in its group: whichever operation reaps it ends the
// helpers too, and with them their hold on the output pipes, so its readers end as well.
TEST(Launch, HelpersOfAnEndedBackendEndWhenItIsReaped) {
    using Reap = std::function<void(const std::shared_ptr<DesktopBackendState>&, const AppContext&)>;
    // clang-format off
    const std::pair<const char*, Reap> cases[] = {
        {"the launch of the health check", [](const auto& state, const auto& context) {
             EXPECT_TRUE(ensure_desktop_backend(state, context));
         }},
        {"the status query of the endpoint wait", [](const auto& state, const auto&) {
             (void)wait_for_desktop_backend_endpoint(*state, 0ms, 1ms, 10s, [] { return std::expected<void, std::string>{}; });
         }},
        {"a stop", [](const auto& state, const auto&) { stop_desktop_backend(*state); }},
    };
    // clang-format on
    for (const auto& [name, reap] : cases) {
        SCOPED_TRACE(name);
        FakeBackend backend("leaves-helper");
        ScopedEnv record("FAKE_RECORD_DIR", backend.dir().string());
        auto state = std::make_shared<DesktopBackendState>();
        ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
        pid_t leader = *stored_child_pid(*state);
        // State 'Z' means the leader has exited but is not yet reaped, and the helpers file shows
        // the helper it left is already running.
        ASSERT_TRUE(eventually([&] {
            for (const auto& child : children_of_self()) {
                if (child.pid == leader) return child.state == 'Z' && !pids_in(backend.dir() / "helpers").empty();
            }
            return false;
        })) << "the backend did not end";
        pid_t helper = pids_in(backend.dir() / "helpers").at(0);
        reap(state, backend.context);
        EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << "the helper outlived the reap";
        stop_desktop_backend(*state);
        for (pid_t pid : pids_in(backend.dir() / "helpers")) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
        // The readers each hold a reference to the state; use_count falling back to 1 shows every
        // reader saw its stream end and let go.
        EXPECT_TRUE(eventually([&] { return state.use_count() == 1; })) << "a stdout reader still waits for its stream";
    }
}

// Covers two launch failures: no CLI at all, which std::nullopt gets by unsetting the variable,
// and a CLI file that exists but cannot be executed, whose spawn error text is passed through.
TEST(Launch, ErrorTexts) {
    TempDir dir;
    write_file(dir.path / "not-executable", "#!/bin/sh\n");
    write_file(dir.path / "bundle/index.js", "");
    AppContext context{"/launch", (dir.path / "ws").string(), dir.path / "res"};
    struct {
        const char* name;
        std::optional<std::string> cli;
        std::string error;
        // clang-format off
    } cases[] = {
        {"nothing found", std::nullopt,
         "desktop backend not found: needs the bundled Tarvo CLI (missing) and backend bundle. checked under "
         "workspace_root=" + context.workspace_root + " and launch_cwd=/launch"},
        {"cannot be started", (dir.path / "not-executable").string(),
         "failed to start desktop backend: Permission denied"},
    };
    // clang-format on
    ScopedEnv bundle("TARVO_DESKTOP_BACKEND_BUNDLE", (dir.path / "bundle/index.js").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv cli("TARVO_DESKTOP_CLI_BIN", c.cli);
        auto state = std::make_shared<DesktopBackendState>();
        auto started = ensure_desktop_backend(state, context);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        // The endpoint request hands the same text over without waiting.
        auto before = Clock::now();
        auto endpoint = get_desktop_backend_endpoint(state, context);
        ASSERT_FALSE(endpoint);
        EXPECT_EQ(endpoint.error(), c.error);
        // The 5 s bound shows the endpoint request returns the launch error at once instead of
        // waiting out its timeout.
        EXPECT_LT(Clock::now() - before, 5s);
    }
    auto state = std::make_shared<DesktopBackendState>();
    // With a broken process lock both entry points fail with the same fixed text and launch
    // nothing.
    state->process.break_lock();
    EXPECT_EQ(ensure_desktop_backend(state, context).error(), "failed to lock desktop backend process state");
    EXPECT_EQ(get_desktop_backend_endpoint(state, context).error(), "failed to lock desktop backend process state");
}

TEST(Launch, ReaderThreadThatCannotStartLeavesNothingBehind) {
    FakeBackend backend("ready-object");
    std::size_t fds_before = open_fd_count();
    // fail_at 0 makes the stdout reader fail to start; fail_at 1 lets that reader start and fails
    // the stderr reader, so a running reader must also wind down.
    for (int fail_at : {0, 1}) {  // the stdout reader, then the stderr reader
        SCOPED_TRACE(fail_at);
        auto state = std::make_shared<DesktopBackendState>();
        int calls = 0;
        BackendLaunchOptions options;
        options.start_reader = [&](std::function<void()> fn) -> std::expected<void, std::string> {
            if (calls++ == fail_at) return std::unexpected(std::string("Resource temporarily unavailable"));
            // Successful starts behave as usual by running the reader on a detached thread.
            std::thread(std::move(fn)).detach();
            return {};
        };
        auto started = ensure_desktop_backend(state, backend.context, options);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  "failed to start desktop backend: cannot start an output reader: Resource temporarily unavailable");
        EXPECT_TRUE(children_of_self().empty()) << "the child was not killed and reaped";
        {
            auto lock = state->process.lock();
            EXPECT_FALSE(lock.broken());
            // An empty slot under an intact lock means the failed launch stored no process and
            // left no lock poisoned behind it.
            EXPECT_FALSE(*lock);
        }
        // The lock stays usable: a normal call starts the backend.
        ASSERT_TRUE(get_desktop_backend_endpoint(state, backend.context, kFast));
        stop_desktop_backend(*state);
    }
    expect_everything_released(fds_before);
}

TEST(EndpointWait, StoredEndpointCases) {
    // Any stored endpoint with a non-whitespace character is returned byte for byte; empty or
    // blank text counts as none. With no child stored the first pass restarts once, and the 10 s
    // spacing then forbids another within the 300 ms timeout, so restarts stays at 1.
    struct {
        const char* name;
        std::optional<std::string> stored;
        std::expected<std::string, std::string> result;
        int restarts;
        // clang-format off
    } cases[] = {
        {"answered at once", "ws://x", "ws://x", 0},
        {"returned untrimmed", " ws://x \t", " ws://x \t", 0},
        {"blank does not count", " \t ", std::unexpected(std::string("desktop backend endpoint not ready")), 1},
        {"empty does not count", "", std::unexpected(std::string("desktop backend endpoint not ready")), 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopBackendState state;
        *state.backend_endpoint.lock() = c.stored;
        int restarts = 0;
        auto before = Clock::now();
        auto result =
            wait_for_desktop_backend_endpoint(state, 300ms, 20ms, 10s, [&]() -> std::expected<void, std::string> {
                ++restarts;
                return {};
            });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(restarts, c.restarts);  // no child stored: one restart, then the spacing holds
        if (!result) {
            EXPECT_GE(Clock::now() - before, 300ms) << "gave up before the timeout";
        }
    }
}

TEST(EndpointWait, BrokenLocksAndFailingRestart) {
    {
        SCOPED_TRACE("broken endpoint lock counts as no endpoint");
        DesktopBackendState state;
        *state.backend_endpoint.lock() = "ws://x";
        // A broken endpoint lock is read as no endpoint, even though a value was stored before it
        // broke.
        state.backend_endpoint.break_lock();
        auto result = wait_for_desktop_backend_endpoint(state, 50ms, 10ms, 10s,
                                                        [] { return std::expected<void, std::string>{}; });
        EXPECT_EQ(result.error(), "desktop backend endpoint not ready");
    }
    {
        SCOPED_TRACE("broken process lock means no restart");
        DesktopBackendState state;
        state.process.break_lock();
        int restarts = 0;
        // Zero spacing would allow a restart on every pass, so restarts staying at 0 shows that
        // the broken process lock alone blocks them.
        auto result = wait_for_desktop_backend_endpoint(state, 50ms, 10ms, 0ms, [&] {
            ++restarts;
            return std::expected<void, std::string>{};
        });
        EXPECT_EQ(result.error(), "desktop backend endpoint not ready");
        EXPECT_EQ(restarts, 0);
    }
    {
        SCOPED_TRACE("a failing restart ends the wait with its text");
        DesktopBackendState state;
        // A 10 s timeout that ends with the restart's own text shows a failing restart ends the
        // wait at once.
        auto result = wait_for_desktop_backend_endpoint(state, 10s, 10ms, 0ms, [] {
            return std::expected<void, std::string>(std::unexpected(std::string("failed to start desktop backend: x")));
        });
        EXPECT_EQ(result.error(), "failed to start desktop backend: x");
    }
}

TEST(EndpointWait, NeverReadyBackendTimesOut) {
    FakeBackend backend("never-ready");
    auto state = std::make_shared<DesktopBackendState>();
    auto before = Clock::now();
    auto result = get_desktop_backend_endpoint(state, backend.context, {.timeout = 500ms, .poll_interval = 20ms});
    EXPECT_EQ(result.error(), "desktop backend endpoint not ready");
    EXPECT_GE(Clock::now() - before, 500ms);
    // Timing out does not stop the child, so a later request can still pick up its endpoint.
    EXPECT_EQ(live_children(), 1u);  // the backend keeps running for the next request
    stop_desktop_backend(*state);
}

TEST(EndpointWait, RestartsAnExitedChildWithSpacing) {
    FakeBackend backend("exit-now");
    auto state = std::make_shared<DesktopBackendState>();
    // This start happens before the wait, so the wait's spacing clock has not begun when it makes
    // its first restart.
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    const auto start = Clock::now();
    std::vector<Clock::duration> restarts;
    // Each child exits at once, so over 2500 ms with 1000 ms spacing the wait restarts at roughly
    // 0, 1000 and maybe 2000 ms, which gives the expected two or three restarts.
    auto result = wait_for_desktop_backend_endpoint(*state, 2500ms, 10ms, 1000ms, [&] {
        restarts.push_back(Clock::now() - start);
        return ensure_desktop_backend(state, backend.context);
    });
    EXPECT_EQ(result.error(), "desktop backend endpoint not ready");
    ASSERT_GE(restarts.size(), 2u);
    EXPECT_LE(restarts.size(), 3u);
    EXPECT_LT(restarts[0], 1000ms) << "the start before the wait must not count as one of its restarts";
    // The wait stamps a restart just before it calls us, so our stamps may sit a little closer.
    for (std::size_t i = 1; i < restarts.size(); ++i) EXPECT_GE(restarts[i] - restarts[i - 1], 950ms);
    stop_desktop_backend(*state);
}

TEST(EndpointWait, StopEndsAWaitWithinOnePoll) {
    FakeBackend backend("never-ready");
    auto state = std::make_shared<DesktopBackendState>();
    // The wait's first pass finds no child and starts one: from then on it polls.
    std::promise<void> polling;
    auto request = std::async(std::launch::async, [&] {
        // The 60 s spacing allows only the first restart, so set_value runs once; a second call on
        // the same promise would throw.
        return wait_for_desktop_backend_endpoint(*state, 60s, 300ms, 60s, [&] {
            auto started = ensure_desktop_backend(state, backend.context);
            polling.set_value();
            return started;
        });
    });
    ASSERT_EQ(polling.get_future().wait_for(30s), std::future_status::ready) << "the wait did not start polling";
    ASSERT_EQ(live_children(), 1u);
    auto stopped_at = Clock::now();
    // The stop sets the shutdown flag from this thread; the wait sees it on its next 300 ms poll
    // and returns the shutdown text, well inside the 2 s bound.
    stop_desktop_backend(*state);
    ASSERT_EQ(request.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stopped_at, 2s);
    EXPECT_EQ(request.get().error(), "desktop backend is shutting down");
    EXPECT_TRUE(children_of_self().empty());

    auto before = Clock::now();
    // Once shutting down, a fresh request fails at once with the same text rather than launching.
    EXPECT_EQ(get_desktop_backend_endpoint(state, backend.context).error(), "desktop backend is shutting down");
    EXPECT_LT(Clock::now() - before, 2s);
}

// A leader that announced its endpoint and ended, while a helper it left behind holds its output
// open: its reader never sees the end of the stream, so only the wait can tell that the endpoint
// is dead. It answers the next launch's endpoint instead, and the helper is gone.
TEST(EndpointWait, DoesNotAnswerTheEndpointOfAnEndedLeader) {
    FakeBackend backend("ready-with-helper");
    ScopedEnv record("FAKE_RECORD_DIR", backend.dir().string());
    auto state = std::make_shared<DesktopBackendState>();
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    const pid_t leader = *stored_child_pid(*state);
    const std::string dead_endpoint = "ws://127.0.0.1:9/ws?pid=" + std::to_string(leader);
    ASSERT_TRUE(eventually([&] { return stored_endpoint(*state) == dead_endpoint; }));
    // SIGKILL ends the leader without any exit handling of its own, and the helper keeps the
    // output pipes open, so the readers keep the stale endpoint stored.
    ASSERT_EQ(::kill(leader, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        return std::ranges::any_of(children_of_self(),
                                   [&](auto child) { return child.pid == leader && child.state == 'Z'; });
    }));
    const pid_t helper = pids_in(backend.dir() / "helpers").at(0);

    // The wait must see that the stored pid has ended, reap it, clear its endpoint, restart, and
    // answer only the new child's endpoint.
    auto endpoint = wait_for_desktop_backend_endpoint(*state, kFast.timeout, kFast.poll_interval, kFast.restart_spacing,
                                                      [&] { return ensure_desktop_backend(state, backend.context); });
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_NE(*endpoint, dead_endpoint);
    EXPECT_EQ(*endpoint, "ws://127.0.0.1:9/ws?pid=" + std::to_string(*stored_child_pid(*state)));
    EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << "the ended leader's helper lives on";
    stop_desktop_backend(*state);
}

TEST(Stop, Cases) {
    {
        // A stop with no child still sets the flag and clears the endpoint, and a second stop
        // changes nothing.
        SCOPED_TRACE("no child: flag set and endpoint cleared, twice");
        DesktopBackendState state;
        *state.backend_endpoint.lock() = "ws://x";
        stop_desktop_backend(state);
        EXPECT_TRUE(state.shutting_down.load());
        EXPECT_FALSE(stored_endpoint(state));
        stop_desktop_backend(state);
        EXPECT_FALSE(stored_endpoint(state));
    }
    {
        // The child exited before the stop, so the stop only reaps it and clears the pid.
        SCOPED_TRACE("a child that already ended");
        FakeBackend backend("exit-now");
        auto state = std::make_shared<DesktopBackendState>();
        ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
        ASSERT_TRUE(eventually([] { return live_children() == 0; }));
        stop_desktop_backend(*state);
        EXPECT_FALSE(stored_child_pid(*state));
        EXPECT_TRUE(children_of_self().empty());
    }
    {
        // Without the process lock the stop cannot reach the child but still clears the endpoint;
        // the test then kills and waits for the child by hand so it does not outlive the case.
        SCOPED_TRACE("broken process lock leaves the child alone");
        FakeBackend backend("never-ready");
        auto state = std::make_shared<DesktopBackendState>();
        ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
        *state->backend_endpoint.lock() = "ws://x";
        state->process.break_lock();
        stop_desktop_backend(*state);
        EXPECT_EQ(live_children(), 1u);
        EXPECT_FALSE(stored_endpoint(*state));
        auto lock = state->process.lock();
        ASSERT_TRUE(*lock);
        (void)(*lock)->process.kill();
        (void)(*lock)->process.wait();
    }
    {
        SCOPED_TRACE("shutting down: ensure starts nothing");
        FakeBackend backend("never-ready");
        auto state = std::make_shared<DesktopBackendState>();
        stop_desktop_backend(*state);
        // During shutdown ensure reports success without starting anything, and launch is a no-op
        // too.
        EXPECT_TRUE(ensure_desktop_backend(state, backend.context));
        launch_desktop_backend(backend.context, state);
        EXPECT_FALSE(stored_child_pid(*state));
        EXPECT_TRUE(children_of_self().empty());
    }
}

TEST(Stop, DroppingTheLastReferenceStopsTheBackend) {
    FakeBackend backend("never-ready");
    auto state = std::make_shared<DesktopBackendState>();
    ASSERT_TRUE(ensure_desktop_backend(state, backend.context));
    ASSERT_EQ(live_children(), 1u);
    // The stdout reader holds a reference while its child lives; once the store's is gone
    // too, the child's end releases the last one.
    std::weak_ptr<DesktopBackendState> weak = state;
    pid_t pid = *stored_child_pid(*state);
    state.reset();
    ASSERT_FALSE(weak.expired());
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(eventually([] { return children_of_self().empty(); }));
}

TEST(Concurrency, FiftyRequestsStartOneChild) {
    FakeBackend backend("record-invocation");
    ScopedEnv record("FAKE_RECORD_DIR", backend.dir().string());
    // The 0.3 s ready delay keeps all 50 requests waiting on the same start, so any second launch
    // would show up as a second line in "starts".
    ScopedEnv delay("FAKE_READY_DELAY", "0.3");
    auto state = std::make_shared<DesktopBackendState>();
    std::vector<std::future<std::expected<std::string, std::string>>> requests;
    for (int i = 0; i < 50; ++i) {
        requests.push_back(std::async(std::launch::async,
                                      [&] { return get_desktop_backend_endpoint(state, backend.context, kFast); }));
    }
    std::set<std::string> endpoints;
    for (auto& r : requests) {
        auto endpoint = r.get();
        ASSERT_TRUE(endpoint) << endpoint.error();
        endpoints.insert(*endpoint);
    }
    EXPECT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(lines_of(read_file(backend.dir() / "starts")).size(), 1u);
    EXPECT_EQ(live_children(), 1u);
    stop_desktop_backend(*state);
}

// Each round races a stop against an ensure after a shared barrier. Odd rounds delay the stop by
// 200 times round % 7 microseconds, so round 5 waits 1000 µs and round 7 none, which moves the
// stop to different points of the launch.
TEST(Concurrency, StopRacingEnsureLeavesNoChild) {
    FakeBackend backend("never-ready");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto state = std::make_shared<DesktopBackendState>();
        std::barrier sync(2);
        std::thread starter([&] {
            sync.arrive_and_wait();
            (void)ensure_desktop_backend(state, backend.context);
        });
        std::thread stopper([&] {
            sync.arrive_and_wait();
            if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
            stop_desktop_backend(*state);
        });
        starter.join();
        stopper.join();
        // Whichever side wins, no pid stays stored and no child is left behind.
        EXPECT_FALSE(stored_child_pid(*state));
        EXPECT_TRUE(children_of_self().empty()) << "a child outlived the stop";
        // Nothing starts one again.
        EXPECT_TRUE(ensure_desktop_backend(state, backend.context));
        EXPECT_TRUE(children_of_self().empty());
    }
}

TEST(HealthCheck, ReportsFailuresAndEndsAfterStop) {
    StderrCapture captured;
    TempDir empty;
    ScopedEnv no_cli("TARVO_DESKTOP_CLI_BIN", std::nullopt);
    ScopedEnv no_bundle("TARVO_DESKTOP_BACKEND_BUNDLE", std::nullopt);
    // Nothing can be found, so the launch logs "startup failed" once and each 50 ms health pass
    // then logs the same not-found text.
    AppContext context{"/launch", (empty.path / "ws").string(), empty.path / "res"};
    auto state = std::make_shared<DesktopBackendState>();
    const std::string not_found =
        "desktop backend not found: needs the bundled Tarvo CLI (missing) and backend bundle. "
        "checked under workspace_root=" +
        context.workspace_root + " and launch_cwd=/launch\n";
    launch_desktop_backend(context, state);
    std::thread health([&] { run_backend_health_check(context, state, 50ms); });
    ASSERT_TRUE(eventually([&] {
        std::string text = captured.text();
        std::size_t n = 0;
        // The first search matches the full not-found message; later searches match only the
        // prefix, counting every health report after the first.
        for (auto at = text.find("[desktop-backend] health check failed: " + not_found); at != std::string::npos;
             at = text.find("[desktop-backend] health check failed: ", at + 1)) {
            ++n;
        }
        return n >= 3;
    })) << captured.text();
    EXPECT_TRUE(captured.text().starts_with("[desktop-backend] startup failed: " + not_found));
    stop_desktop_backend(*state);
    health.join();  // ends at its next wake-up
}

TEST(HealthCheck, RestartsAnExitedBackend) {
    FakeBackend backend("exit-after");
    ScopedEnv exit_after("FAKE_EXIT_AFTER", "0.3");
    auto state = std::make_shared<DesktopBackendState>();
    // The child exits after about 0.3 s, and the 100 ms health check has to notice and start a
    // child with a new pid.
    launch_desktop_backend(backend.context, state);
    pid_t first = *stored_child_pid(*state);
    std::thread health([&] { run_backend_health_check(backend.context, state, 100ms); });
    EXPECT_TRUE(eventually([&] {
        auto pid = stored_child_pid(*state);
        return pid && *pid != first;
    }));
    stop_desktop_backend(*state);
    // The stop ends the health loop at its next wake-up, and the join waits for that before
    // checking that no child remains.
    health.join();
    EXPECT_TRUE(children_of_self().empty());
}

}  // namespace
}  // namespace quenda
