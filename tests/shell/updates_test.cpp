// The update manager as the shell wires it: its status in the tray's status line and update
// item, and the arguments of the update commands.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/dispatch.h"
#include "shell/services.h"
#include "tests/support/fake_app.h"
#include "tests/support/recording_responder.h"
#include "updates/update_manager.h"

namespace quenda::testing {
namespace {

// A tray item that keeps the history of its texts and enabled flags.
class RecordingItem : public MenuItemHandle {
public:
    // The initial text and flag seed the two histories, so text() and enabled() always have a last
    // entry to return, and changes() and enabled_changes() skip exactly that seed.
    explicit RecordingItem(std::string text, bool enabled = true) : texts_{std::move(text)}, enabled_{enabled} {}

    // A failing set_text returns before recording, so changes() lists only the texts that were
    // accepted.
    std::string fail_text;  // non-empty: set_text fails with it

    std::expected<void, std::string> set_text(const std::string& text) override {
        // Every accessor takes the same mutex because the main-loop test changes these items from
        // a worker thread while the test thread reads them.
        std::lock_guard<std::mutex> l(mutex_);
        if (!fail_text.empty()) return std::unexpected(fail_text);
        texts_.push_back(text);
        return {};
    }
    // Unlike set_text, this never fails, so enabled_changes() records every attempt.
    std::expected<void, std::string> set_enabled(bool enabled) override {
        std::lock_guard<std::mutex> l(mutex_);
        enabled_.push_back(enabled);
        return {};
    }
    std::string text() {
        std::lock_guard<std::mutex> l(mutex_);
        return texts_.back();
    }
    bool enabled() {
        std::lock_guard<std::mutex> l(mutex_);
        return enabled_.back();
    }
    // Texts set after the initial one.
    std::vector<std::string> changes() {
        std::lock_guard<std::mutex> l(mutex_);
        // Starting one past begin() is valid because the constructor always stores one text.
        return {texts_.begin() + 1, texts_.end()};
    }
    std::vector<bool> enabled_changes() {
        std::lock_guard<std::mutex> l(mutex_);
        return {enabled_.begin() + 1, enabled_.end()};
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<bool> enabled_;
};

// The fake app with the real generated context, UpdateState and the tray's TrayMenuState as
// setup builds them, and the update manager's listener that setup installs.
struct UpdateTrayFixture {
    // The context is registered by pointer, and it is declared before app so that app is destroyed
    // first and never holds a dangling pointer.
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    FakeApp app;
    // Status and sessions lines start disabled and the update item enabled; these seeds are the
    // first history entries, which changes() leaves out.
    std::shared_ptr<RecordingItem> status_item = std::make_shared<RecordingItem>("Status: Healthy", false);
    std::shared_ptr<RecordingItem> sessions_item = std::make_shared<RecordingItem>("0 sessions running", false);
    std::shared_ptr<RecordingItem> update_item = std::make_shared<RecordingItem>("Check for Updates...");

    // With with_update_item false, an empty pointer is registered as the tray's update item, so
    // update_item exists but receives nothing.
    explicit UpdateTrayFixture(bool with_update_item = true) {
        app.state().manage<GeneratedContextRef>(&context);
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        app.state().manage<TrayMenuState>(status_item, sessions_item,
                                          with_update_item ? update_item : std::shared_ptr<RecordingItem>());
        // The listener captures this, so the fixture must stay where it was built while updates
        // are published.
        updates()->on_status = [this](const UpdateStatus& status) { show_update_status(app, status); };
    }
    // Dereferencing without a check relies on the constructor having registered both the
    // UpdateState and the TrayMenuState.
    std::shared_ptr<UpdateState> updates() { return *app.state().try_get<std::shared_ptr<UpdateState>>(); }
    TrayMenuState& tray() { return *app.state().try_get<TrayMenuState>(); }

    // Writes the stored status under its lock without calling on_status, so the tray keeps its
    // seeds; tests use it to plant a previous phase.
    void set_status(UpdatePhase state) {
        auto s = updates()->status.lock();
        *s = UpdateStatus{.state = state, .version = std::nullopt, .error = std::nullopt, .progress = std::nullopt};
    }
    // Copies the status while holding the lock, so the caller reads it after the lock is released.
    UpdateStatus stored_status() {
        auto s = updates()->status.lock();
        return *s;
    }
};

// Each row is one publication on a fresh fixture, so each history holds exactly one change; an
// error shows the check-failed label whether or not a version is known, and the sessions line is
// never touched.
TEST(TrayUpdateStatus, EachPublicationSetsTheStatusLineAndTheUpdateItem) {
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
        // A new fixture per row keeps earlier rows' changes out of the histories.
        UpdateTrayFixture f;
        set_update_status(*f.updates(), c.state, c.version, c.error);
        EXPECT_EQ(f.status_item->changes(), std::vector<std::string>{c.status_line}) << c.state;
        EXPECT_EQ(f.update_item->changes(), std::vector<std::string>{c.label}) << c.state;
        EXPECT_EQ(f.update_item->enabled_changes(), std::vector<bool>{c.enabled}) << c.state;
        EXPECT_EQ(f.sessions_item->changes(), std::vector<std::string>{}) << c.state;
    }
}

// An idle phase shows the hub flag, where a broken hub lock counts as disconnected; any other
// phase replaces the hub line whatever the flag says.
TEST(TrayUpdateStatus, StatusLineFollowsTheStoredHubFlag) {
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
        UpdateTrayFixture f;
        // The hub flag defaults to healthy in the fixture, so only false and a broken lock change
        // the idle line.
        if (c.hub) *f.tray().hub_healthy.lock() = *c.hub;
        else f.tray().hub_healthy.break_lock();
        set_update_status(*f.updates(), c.state, "0.0.77", std::nullopt);
        EXPECT_EQ(f.status_item->text(), c.line) << c.state;
    }
}

// Planting checking first shows that the idle display comes from the broken lock, not from a
// leftover phase, even though ready is being published.
TEST(TrayUpdateStatus, BrokenStatusLockShowsIdle) {
    UpdateTrayFixture f;
    f.set_status(UpdatePhase::checking);
    f.updates()->status.break_lock();
    set_update_status(*f.updates(), UpdatePhase::ready, "0.0.77", std::nullopt);

    EXPECT_EQ(f.status_item->text(), "Status: Healthy");
    EXPECT_EQ(f.update_item->text(), "Check for Updates...");
    EXPECT_TRUE(f.update_item->enabled());
}

// The status line still changes even though the tray has no update item.
TEST(TrayUpdateStatus, WithoutAnUpdateItemOnlyTheStatusLineChanges) {
    UpdateTrayFixture f(/*with_update_item=*/false);
    set_update_status(*f.updates(), UpdatePhase::available, "0.0.77", std::nullopt);
    EXPECT_EQ(f.status_item->changes(), std::vector<std::string>{"Status: Update Available"});
    EXPECT_TRUE(f.update_item->changes().empty());
    EXPECT_TRUE(f.sessions_item->changes().empty());
}

// Both text changes fail, yet storing the status and the set_enabled call still happen after them.
TEST(TrayUpdateStatus, TrayFailuresAreIgnored) {
    UpdateTrayFixture f;
    f.status_item->fail_text = "the event loop did not accept the request";
    f.update_item->fail_text = "the event loop did not accept the request";
    set_update_status(*f.updates(), UpdatePhase::downloading, "0.0.77", std::nullopt);
    // The remaining steps still ran.
    EXPECT_EQ(f.stored_status().state, UpdatePhase::downloading);
    EXPECT_EQ(f.update_item->enabled_changes(), std::vector<bool>{false});
}

TEST(TrayUpdateStatus, HoldsNoLockWhileTheMainLoopChangesTheTray) {
    // Items that, like the program's, carry out each change on the main loop and wait for it;
    // there the change also reads the status and the hub flag, which would hang if the
    // publisher still held either lock.
    struct MainLoopItem : MenuItemHandle {
        AppHandle& app;
        std::shared_ptr<RecordingItem> inner;
        std::function<void()> also_on_main;
        MainLoopItem(AppHandle& a, std::shared_ptr<RecordingItem> i) : app(a), inner(std::move(i)) {}
        // run_on_main_and_wait yields an empty result when the loop refuses the request; that
        // becomes an error instead of a hang.
        std::expected<void, std::string> on_main(std::function<std::expected<void, std::string>()> change) {
            auto r = run_on_main_and_wait(app.loop(), [&] {
                // Runs before the real change, on the main loop, so it observes the locks exactly
                // as the change would.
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
    // The sessions item is null here, since only the status line and the update item change on a
    // publication.
    app.state().manage<TrayMenuState>(status_item, nullptr, update_item);
    TrayMenuState& tray = *app.state().try_get<TrayMenuState>();
    state.on_status = [&app](const UpdateStatus& published) { show_update_status(app, published); };
    // Filled on the main loop with the phase each tray change saw.
    std::vector<UpdatePhase> seen_on_main;
    // One shared probe for both items; it locks the hub flag and reads the status, and either
    // would block if the publisher were still holding that lock.
    status_item->also_on_main = update_item->also_on_main = [&] {
        (void)*tray.hub_healthy.lock();
        seen_on_main.push_back(get_update_status(state).state);
    };

    // The test thread joins before inspecting seen_on_main and the items, so all reads happen
    // after publishing has finished.
    std::thread worker([&] { set_update_status(state, UpdatePhase::checking, std::nullopt, std::nullopt); });
    worker.join();
    // Three runs on the main loop, one each for the status text, the update text and the update
    // flag, and each already saw checking, so the status was stored before the tray changed.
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
    // The status line keeps the previous text because the refused change never ran.
    EXPECT_EQ(status->text(), "Status: Checking for Updates");
}

// approve must be a JSON boolean; a string "true", a number and an object are each rejected while
// the arguments are read.
TEST(UpdateCommands, ANonBooleanApproveIsRejectedBeforeAnyCheck) {
    for (const bool approved_before : {false, true}) {
        for (const nlohmann::json& approve : {nlohmann::json("true"), nlohmann::json(1), nlohmann::json::object()}) {
            SCOPED_TRACE(approve.dump() + (approved_before ? ", approved before" : ""));
            UpdateTrayFixture f;
            // Where a check would go; it would show "Checking for Updates..." before asking.
            f.context.config.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:9/latest.json"};
            // Presetting the flag both ways shows that a rejected call leaves it exactly as it
            // was.
            f.updates()->download_requested = approved_before;
            auto responder = std::make_shared<RecordingResponder>();
            // The call is accepted for dispatch; the rejection itself arrives through the
            // responder.
            ASSERT_TRUE(dispatch_invoke(
                f.app, Invoke{"check_for_update_now", nlohmann::json{{"approve", approve}}, responder, "main"}));
            const auto answer = responder->wait();
            EXPECT_FALSE(answer.ok);
            EXPECT_TRUE(answer.text.starts_with("invalid args `approve` for command `check_for_update_now`: "))
                << answer.text;
            // No Checking label appeared, so the argument check ran before any update check began.
            EXPECT_TRUE(f.update_item->changes().empty());
            EXPECT_EQ(f.updates()->download_requested.load(), approved_before);
        }
    }
}

}  // namespace
}  // namespace quenda::testing
