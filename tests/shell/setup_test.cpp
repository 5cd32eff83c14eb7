// The setup step: what it registers, builds and starts, and where it stops on a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/backend.h"
#include "config/app_context.h"
#include "shell/services.h"
#include "shell/setup.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_tray.h"
#include "updates/update_manager.h"
#include "updates/update_state.h"

namespace quenda {
namespace {

using testing::FakeApp;
using testing::FakeMenuItem;
using testing::FakeProcessEnd;
using testing::FakeTray;

// Records what setup starts and can refuse one kind of start, as a system out of threads would.
struct Starts {
    // Kinds in the order their starters were called. Tests compare this with the expected start
    // sequence.
    std::vector<std::string> started;
    std::string refuse;    // "job", "task" or "thread"
    bool run_job = false;  // run the launch job right away, on the calling thread

    // Builds three starters that share this object. Each one returns the error when its kind
    // equals refuse, and otherwise records the kind. Only the job starter with run_job set calls
    // its function, on the calling thread. The task and thread functions are never called, so no
    // update check or health loop runs.
    BackgroundStarters starters() {
        auto make = [this](std::string kind) -> ThreadStarter {
            return [this, kind](std::function<void()> fn) -> std::expected<void, std::string> {
                if (kind == refuse) return std::unexpected(std::string("Resource temporarily unavailable"));
                started.push_back(kind);
                if (kind == "job" && run_job) fn();
                return {};
            };
        };
        return {make("job"), make("task"), make("thread")};
    }
};

// Each test gets a generated context, a fake tray and a fresh backend state. All of them are
// registered in app state before setup_app is called.
struct SetupFixture : ::testing::Test {
    // Built from an empty asset table. Tests edit its config, such as the updater endpoints,
    // before setup runs.
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    FakeTray tray;
    FakeApp app;
    std::shared_ptr<DesktopBackendState> backend = std::make_shared<DesktopBackendState>();

    SetupFixture() {
        // Only a pointer to context is managed. The fixture member must outlive the app's use of
        // it, and edits made after this line are still seen.
        app.state().manage<GeneratedContextRef>(&context);
        app.tray_service = &tray;
        app.resource_dir_result = std::filesystem::path("/opt/quenda");
        app.state().manage<std::shared_ptr<DesktopBackendState>>(backend);
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        app.state().manage<DesktopActionState>();
        // No backend can be found here; the launch job only reports it.
        setenv("TARVO_DESKTOP_CLI_BIN", "/nonexistent/tarvo-cli", 1);
    }
    // Stops any backend a test started, so no child process outlives the fixture.
    ~SetupFixture() override { stop_desktop_backend(*backend); }

    // setup_app runs inside on_main, and its result is carried out through the captured reference.
    std::expected<void, std::string> setup(const BackgroundStarters& starters = {}) {
        std::expected<void, std::string> result;
        app.on_main([&] { result = setup_app(app, "/launch", "/workspace", starters); });
        return result;
    }
};

// run_job makes the launch job run in place, so its report on stderr is written before setup
// returns and can be captured.
TEST_F(SetupFixture, StartsTheLaunchJobTheUpdateTaskAndTheHealthCheck) {
    Starts starts;
    starts.run_job = true;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(setup(starts.starters()));
    // The job is the backend's first launch: here it finds no backend and says so.
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("[desktop-backend] startup failed: desktop backend not found"),
        std::string::npos);
    // The job starts before the update task, and the task before the health-check thread.
    EXPECT_EQ(starts.started, (std::vector<std::string>{"job", "task", "thread"}));
}

TEST_F(SetupFixture, WithoutUpdateEndpointsNoUpdateTaskStarts) {
    // An empty endpoints array is enough to leave out the update task. The job and the
    // health-check thread still start.
    context.config.plugin_settings["updater"]["endpoints"] = nlohmann::ordered_json::array();
    Starts starts;
    ASSERT_TRUE(setup(starts.starters()));
    EXPECT_EQ(starts.started, (std::vector<std::string>{"job", "thread"}));
}

// Whichever piece cannot be started, the program stops with one line and code 101, and a
// backend that the launch job already started is gone by then.
TEST(SetupThreads, AThreadThatCannotStartStopsTheProgramAfterTheBackend) {
    // A folder named after the pid keeps concurrent runs of the test binary apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quenda-setup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cli = dir / "fake-cli", bundle = dir / "index.js";
    // The fake CLI only sleeps. It gives a real, long-lived child whose pid can be probed after
    // setup ends.
    std::ofstream(cli) << "#!/bin/sh\nexec sleep 1000\n";
    std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
    // The bundle only has to exist, so it is left empty.
    std::ofstream(bundle) << "";
    ::setenv("TARVO_DESKTOP_CLI_BIN", cli.c_str(), 1);
    ::setenv("TARVO_DESKTOP_BACKEND_BUNDLE", bundle.c_str(), 1);

    const struct {
        const char* refuse;
        const char* line;
        // backend_ran says whether the job had already started the child. The job starts before
        // the refused piece, except when the job itself is refused.
        bool backend_ran;
        // clang-format off
    } cases[] = {
        {"job", "failed to spawn the backend launch job: Resource temporarily unavailable", false},
        {"task", "failed to spawn the automatic update task: Resource temporarily unavailable", true},
        {"thread", "failed to spawn the backend health-check thread: Resource temporarily unavailable", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
        FakeTray tray;
        FakeApp app;
        app.state().manage<GeneratedContextRef>(&context);
        app.tray_service = &tray;
        auto backend = std::make_shared<DesktopBackendState>();
        app.state().manage<std::shared_ptr<DesktopBackendState>>(backend);
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        app.state().manage<DesktopActionState>();
        Starts starts;
        starts.refuse = c.refuse;
        starts.run_job = true;

        // Stays -1 unless the wrapped job leaves a backend process behind.
        pid_t child = -1;
        std::optional<FakeProcessEnd> ended;
        ::testing::internal::CaptureStderr();
        app.on_main([&] {
            BackgroundStarters starters = starts.starters();
            // Notes the backend's pid as the job leaves it, before anything stops it.
            starters.job = [&, job = starters.job](std::function<void()> fn) {
                auto started = job(std::move(fn));
                auto process = backend->process.lock();
                if (*process) child = (*process)->process.id();
                return started;
            };
            // setup_app is expected to end the process through FakeProcessEnd rather than return,
            // so its result is discarded.
            try {
                (void)setup_app(app, "/launch", "/workspace", starters);
            } catch (const FakeProcessEnd& end) {
                ended = end;
            }
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended.has_value()) << "setup went on";
        // exit_now with code 101 is the ending for each of the three refusals.
        EXPECT_EQ(ended->kind, "exit_now");
        EXPECT_EQ(ended->code, 101);
        // The trailing newline checks that the message ends its line.
        EXPECT_NE(err.find(std::string(c.line) + "\n"), std::string::npos) << err;
        EXPECT_TRUE(backend->shutting_down.load());
        EXPECT_EQ(child > 0, c.backend_ran);
        if (child > 0) {
            // Signal 0 only probes the pid, and a non-zero result means it can no longer be
            // signalled. The SIGKILL afterwards removes the child if the probe found it still
            // alive.
            EXPECT_NE(::kill(child, 0), 0) << "the backend still runs";
            ::kill(child, SIGKILL);
        }
    }
    ::unsetenv("TARVO_DESKTOP_BACKEND_BUNDLE");
    // Removes the fake CLI and the bundle. Only the bundle variable was unset above.
    std::filesystem::remove_all(dir);
}

// Checks what setup registered: an AppContext holding the launch folder, the workspace folder and
// the resource folder from the fake app, and a tray that has the update entry.
TEST_F(SetupFixture, RegistersTheContextAndBuildsTheTrayWithTheUpdateItem) {
    ASSERT_TRUE(setup());
    const AppContext* ctx = app.state().try_get<AppContext>();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->launch_cwd, "/launch");
    EXPECT_EQ(ctx->workspace_root, "/workspace");
    EXPECT_EQ(ctx->resource_dir, "/opt/quenda");
    auto update_item =
        std::ranges::find(tray.items, std::optional<std::string>("check-for-updates"), &FakeMenuItem::id);
    ASSERT_NE(update_item, tray.items.end());
    EXPECT_EQ((*update_item)->text(), "Check for Updates...");
    EXPECT_TRUE((*update_item)->enabled());
    const TrayMenuState* menu = app.state().try_get<TrayMenuState>();
    ASSERT_NE(menu, nullptr);
    // The menu state holds the same item object the tray built, so updating through the state
    // changes the tray.
    EXPECT_EQ(menu->update_item, *update_item);

    // The update manager's publications reach the tray through what setup installed.
    set_update_status(**app.state().try_get<std::shared_ptr<UpdateState>>(), UpdatePhase::checking, std::nullopt,
                      std::nullopt);
    // Publishing the checking phase changes the tray with no further call. Checking also disables
    // the update item.
    EXPECT_EQ((*update_item)->text(), "Checking for Updates...");
    EXPECT_FALSE((*update_item)->enabled());
    EXPECT_EQ(static_cast<FakeMenuItem*>(menu->status_item.get())->text(), "Status: Checking for Updates");
    EXPECT_TRUE(tray.spec.has_value());
}

// The update manager stops the backend through the hook setup hands it, before it installs
// an update or, with none ready, restarts.
TEST_F(SetupFixture, TheUpdateManagerStopsTheBackendThroughTheHookOfSetup) {
    // Setup runs with recording starters, so no real background work begins. The backend child is
    // put in place by hand afterwards.
    Starts starts;
    ASSERT_TRUE(setup(starts.starters()));
    // A real sleeping process is stored as the backend child, so stopping it can be observed by
    // pid.
    auto child = ChildProcess::spawn(
        {.program = "/bin/sleep", .args = {"60"}, .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->id();
    *backend->process.lock() =
        std::make_shared<BackendChild>(BackendChild{.process = std::move(*child), .launch_id = 1});

    std::optional<FakeProcessEnd> ended;
    app.on_main([&] {
        try {
            // Goes through the hook that setup installed. It stops the backend and then throws
            // FakeProcessEnd with kind "restart".
            restart_to_apply_update(app);
        } catch (const FakeProcessEnd& end) {
            ended = end;
        }
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, "restart");
    EXPECT_TRUE(backend->shutting_down.load());
    // Stopping clears the stored child as well as setting shutting_down.
    EXPECT_EQ(*backend->process.lock(), nullptr);
    EXPECT_NE(::kill(pid, 0), 0) << "the backend still runs";
}

TEST_F(SetupFixture, WithoutUpdateEndpointsThereIsNoUpdateItem) {
    context.config.plugin_settings["updater"]["endpoints"] = nlohmann::ordered_json::array();
    ASSERT_TRUE(setup());
    for (const auto& item : tray.items) EXPECT_NE(item->id, "check-for-updates");
    const TrayMenuState* menu = app.state().try_get<TrayMenuState>();
    ASSERT_NE(menu, nullptr);
    // Without an update entry, the menu state still exists, and its update item is null.
    EXPECT_EQ(menu->update_item, nullptr);
}

// Three failure points in order: the resource folder, the first tray menu item, and the tray
// itself.
TEST_F(SetupFixture, FailuresStopSetupWhereTheyHappen) {
    // The resource folder is looked up before the AppContext is registered. Failing here leaves no
    // context and no tray spec.
    app.resource_dir_result = std::unexpected(std::string("no resource directory"));
    auto result = setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no resource directory");
    EXPECT_EQ(app.state().try_get<AppContext>(), nullptr);
    EXPECT_FALSE(tray.spec.has_value());

    FakeApp second;
    FakeTray failing;
    // Failing the first item creation stops setup after the context is registered but before the
    // tray exists.
    failing.fail_item_at = 0;
    second.state().manage<GeneratedContextRef>(&context);
    second.tray_service = &failing;
    std::expected<void, std::string> failed;
    second.on_main([&] { failed = setup_app(second, "/l", "/w"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), failing.item_error);
    EXPECT_NE(second.state().try_get<AppContext>(), nullptr);  // earlier steps stay
    EXPECT_FALSE(failing.spec.has_value());

    // The tray error is set on the shared fake tray. third gets past the items and the menu, and
    // fails when the tray is created, with that message.
    tray.tray_error = "no tray";
    app.resource_dir_result = std::filesystem::path("/opt/quenda");
    FakeApp third;
    third.state().manage<GeneratedContextRef>(&context);
    third.tray_service = &tray;
    third.on_main([&] { failed = setup_app(third, "/l", "/w"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no tray");
}

}  // namespace
}  // namespace quenda
