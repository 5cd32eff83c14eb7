// The setup step: what it registers, builds and starts, and where it stops on a failure.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "shell/app_context.h"
#include "shell/services.h"
#include "shell/setup.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_tray.h"
#include "updates/update_state.h"

namespace quenda {
namespace {

using testing::FakeApp;
using testing::FakeTray;

struct SetupFixture : ::testing::Test {
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    FakeTray tray;
    FakeApp app;
    std::shared_ptr<DesktopBackendState> backend = std::make_shared<DesktopBackendState>();

    SetupFixture() {
        app.context_ptr = &context;
        app.tray_service = &tray;
        app.resource_dir_result = std::filesystem::path("/opt/quenda");
        app.state().manage<std::shared_ptr<DesktopBackendState>>(backend);
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        app.state().manage<DesktopActionState>();
        // No backend can be found here; the launch job only reports it.
        setenv("TARVO_DESKTOP_CLI_BIN", "/nonexistent/tarvo-cli", 1);
    }
    ~SetupFixture() override { stop_desktop_backend(*backend); }

    std::expected<void, std::string> setup() {
        std::expected<void, std::string> result;
        app.on_main([&] { result = setup_app(app, "/launch", "/workspace"); });
        return result;
    }
};

TEST_F(SetupFixture, RegistersTheContextAndBuildsTheTrayWithTheUpdateItem) {
    ASSERT_TRUE(setup());
    const AppContext* ctx = app.state().try_get<AppContext>();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->launch_cwd, "/launch");
    EXPECT_EQ(ctx->workspace_root, "/workspace");
    EXPECT_EQ(ctx->resource_dir, "/opt/quenda");
    ASSERT_FALSE(tray.items.empty());
    EXPECT_EQ(tray.items[0]->id, "check-for-updates");
    EXPECT_EQ(tray.items[0]->text(), "Check for Updates...");
    EXPECT_TRUE(tray.items[0]->enabled());
    EXPECT_NE(app.state().try_get<TrayMenuState>(), nullptr);
    EXPECT_TRUE(tray.spec.has_value());
}

TEST_F(SetupFixture, WithoutUpdateEndpointsThereIsNoUpdateItem) {
    context.config.plugin_settings["updater"]["endpoints"] = nlohmann::ordered_json::array();
    ASSERT_TRUE(setup());
    for (const auto& item : tray.items) EXPECT_NE(item->id, "check-for-updates");
    const TrayMenuState* menu = app.state().try_get<TrayMenuState>();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->update_item, nullptr);
}

TEST_F(SetupFixture, FailuresStopSetupWhereTheyHappen) {
    app.resource_dir_result = std::unexpected(std::string("no resource directory"));
    auto result = setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no resource directory");
    EXPECT_EQ(app.state().try_get<AppContext>(), nullptr);
    EXPECT_FALSE(tray.spec.has_value());

    FakeApp second;
    FakeTray failing;
    failing.fail_item_at = 0;
    second.context_ptr = &context;
    second.tray_service = &failing;
    std::expected<void, std::string> failed;
    second.on_main([&] { failed = setup_app(second, "/l", "/w"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), failing.item_error);
    EXPECT_NE(second.state().try_get<AppContext>(), nullptr);  // earlier steps stay
    EXPECT_FALSE(failing.spec.has_value());

    tray.tray_error = "no tray";
    app.resource_dir_result = std::filesystem::path("/opt/quenda");
    FakeApp third;
    third.context_ptr = &context;
    third.tray_service = &tray;
    third.on_main([&] { failed = setup_app(third, "/l", "/w"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no tray");
}

}  // namespace
}  // namespace quenda
