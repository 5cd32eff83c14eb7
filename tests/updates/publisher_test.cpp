// The status publisher: the stored status and the tray's status line and update item.
#include <gtest/gtest.h>

#include "tests/updates/support.h"

namespace quenda::testing {
namespace {

TEST(UpdatePublisher, StoresTheStatusAndRefreshesTheTray) {
    struct Case {
        UpdatePhase state;
        std::optional<std::string> version, error;
        std::string status_line, label;
        bool enabled;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::idle, {}, {}, "Status: Healthy", "Check for Updates...", true},
        {UpdatePhase::checking, {}, {}, "Status: Checking for Updates", "Checking for Updates...", false},
        {UpdatePhase::available, "0.0.77", {}, "Status: Update Available", "Update Available: v0.0.77", true},
        {UpdatePhase::downloading, "0.0.77", {}, "Status: Downloading Update", "Downloading Update v0.0.77...", false},
        {UpdatePhase::ready, "0.0.77", {}, "Status: Update Available", "Restart to Update to v0.0.77", true},
        {UpdatePhase::error, "0.0.77", "signature mismatch", "Status: Update Check Failed", "Check for Updates...", true},
        {UpdatePhase::error, {}, "no network", "Status: Update Check Failed", "Check for Updates...", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateAppFixture f;
        auto& state = *f.updates();
        // A stored progress never survives a publication; while downloading it comes from the counters.
        *state.status.lock() = UpdateStatus{UpdatePhase::downloading, "0.0.1", "old", std::uint8_t{7}};
        state.total_bytes = 200;
        state.downloaded_bytes = 50;

        set_update_status(state, c.state, c.version, c.error);

        const UpdateStatus stored = f.stored_status();
        EXPECT_EQ(stored.state, c.state);
        EXPECT_EQ(stored.version, c.version) << c.state;
        EXPECT_EQ(stored.error, c.error) << c.state;
        EXPECT_EQ(stored.progress, std::nullopt) << c.state;
        EXPECT_EQ(get_update_status(state).progress,
                  c.state == UpdatePhase::downloading ? std::optional<std::uint8_t>(25) : std::nullopt);
        EXPECT_EQ(f.status_item->changes(), std::vector<std::string>{c.status_line}) << c.state;
        EXPECT_EQ(f.update_item->changes(), std::vector<std::string>{c.label}) << c.state;
        EXPECT_EQ(f.update_item->enabled_changes(), std::vector<bool>{c.enabled}) << c.state;
        EXPECT_EQ(f.sessions_item->changes(), std::vector<std::string>{}) << c.state;
    }
}

TEST(UpdatePublisher, StatusLineFollowsTheStoredHubFlag) {
    struct Case {
        std::optional<bool> hub;  // none: a broken hub lock
        UpdatePhase state;
        std::string line;
    };
    // clang-format off
    const Case cases[] = {
        {true, UpdatePhase::idle, "Status: Healthy"},
        {false, UpdatePhase::idle, "Status: Hub Disconnected"},
        {std::nullopt, UpdatePhase::idle, "Status: Hub Disconnected"},
        {false, UpdatePhase::checking, "Status: Checking for Updates"},
        {std::nullopt, UpdatePhase::ready, "Status: Update Available"},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateAppFixture f;
        if (c.hub) *f.tray().hub_healthy.lock() = *c.hub;
        else f.tray().hub_healthy.break_lock();
        set_update_status(*f.updates(), c.state, "0.0.77", std::nullopt);
        EXPECT_EQ(f.status_item->text(), c.line) << c.state;
    }
}

TEST(UpdatePublisher, BrokenStatusLockKeepsTheStatusAndShowsIdle) {
    UpdateAppFixture f;
    f.set_status(UpdatePhase::checking);
    f.updates()->status.break_lock();
    set_update_status(*f.updates(), UpdatePhase::ready, "0.0.77", std::nullopt);

    EXPECT_EQ(f.stored_status().state, UpdatePhase::checking);
    EXPECT_EQ(f.stored_status().version, std::nullopt);
    EXPECT_EQ(f.status_item->text(), "Status: Healthy");
    EXPECT_EQ(f.update_item->text(), "Check for Updates...");
    EXPECT_TRUE(f.update_item->enabled());
}

TEST(UpdatePublisher, WithoutAnUpdateItemOnlyTheStatusLineChanges) {
    UpdateAppFixture f(/*with_update_item=*/false);
    set_update_status(*f.updates(), UpdatePhase::available, "0.0.77", std::nullopt);
    EXPECT_EQ(f.status_item->changes(), std::vector<std::string>{"Status: Update Available"});
    EXPECT_TRUE(f.update_item->changes().empty());
    EXPECT_TRUE(f.sessions_item->changes().empty());
}

TEST(UpdatePublisher, TrayFailuresAreIgnored) {
    UpdateAppFixture f;
    f.status_item->fail_text = "the event loop did not accept the request";
    f.update_item->fail_text = "the event loop did not accept the request";
    set_update_status(*f.updates(), UpdatePhase::downloading, "0.0.77", std::nullopt);
    // The remaining steps still ran.
    EXPECT_EQ(f.stored_status().state, UpdatePhase::downloading);
    EXPECT_EQ(f.update_item->enabled_changes(), std::vector<bool>{false});
}

TEST(UpdatePublisher, HoldsNoLockWhileTheMainLoopChangesTheTray) {
    // Items that, like the program's, carry out each change on the main loop and wait for it;
    // there the change also reads the status and the hub flag, which would hang if the
    // publisher still held either lock.
    struct MainLoopItem : MenuItemHandle {
        AppHandle& app;
        std::shared_ptr<RecordingItem> inner;
        std::function<void()> also_on_main;
        MainLoopItem(AppHandle& a, std::shared_ptr<RecordingItem> i) : app(a), inner(std::move(i)) {}
        std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> change) {
            auto r = run_on_main_and_wait(app, [&] {
                also_on_main();
                return change();
            });
            return r ? *r : std::unexpected(std::string("the event loop did not accept the request"));
        }
        std::expected<void, std::string> set_text(const std::string& text) override {
            return on_main([&] { return inner->set_text(text); });
        }
        std::expected<void, std::string> set_enabled(bool enabled) override {
            return on_main([&] { return inner->set_enabled(enabled); });
        }
    };
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    FakeApp app;
    app.state().manage<GeneratedContextRef>(&context);
    UpdateState state;
    auto status = std::make_shared<RecordingItem>("Status: Healthy", false);
    auto update = std::make_shared<RecordingItem>("Check for Updates...");
    auto status_item = std::make_shared<MainLoopItem>(app, status);
    auto update_item = std::make_shared<MainLoopItem>(app, update);
    app.state().manage<TrayMenuState>(status_item, nullptr, update_item);
    TrayMenuState& tray = *app.state().try_get<TrayMenuState>();
    state.on_status = [&app](const UpdateStatus& published) { show_update_status(app, published); };
    std::vector<UpdatePhase> seen_on_main;
    status_item->also_on_main = update_item->also_on_main = [&] {
        (void)*tray.hub_healthy.lock();
        seen_on_main.push_back(get_update_status(state).state);
    };

    std::thread worker([&] { set_update_status(state, UpdatePhase::checking, std::nullopt, std::nullopt); });
    worker.join();
    EXPECT_EQ(seen_on_main,
              (std::vector<UpdatePhase>{UpdatePhase::checking, UpdatePhase::checking, UpdatePhase::checking}));
    EXPECT_EQ(status->text(), "Status: Checking for Updates");
    EXPECT_EQ(update->text(), "Checking for Updates...");
    EXPECT_FALSE(update->enabled());

    // A loop that no longer takes requests: the status is still stored and nothing hangs.
    app.refuse_posts = true;
    std::thread late([&] { set_update_status(state, UpdatePhase::idle, std::nullopt, std::nullopt); });
    late.join();
    EXPECT_EQ(get_update_status(state).state, UpdatePhase::idle);
    EXPECT_EQ(status->text(), "Status: Checking for Updates");
}

}  // namespace
}  // namespace quenda::testing
