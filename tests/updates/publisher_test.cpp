// The status publisher: the stored status and what its listener is told.
#include <gtest/gtest.h>

#include "tests/updates/support.h"

namespace quenda::testing {
namespace {

TEST(UpdatePublisher, StoresTheStatusAndTellsTheListener) {
    struct Case {
        UpdatePhase state;
        std::optional<std::string> version, error;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::idle, {}, {}},
        {UpdatePhase::checking, {}, {}},
        {UpdatePhase::available, "0.0.77", {}},
        {UpdatePhase::downloading, "0.0.77", {}},
        {UpdatePhase::ready, "0.0.77", {}},
        {UpdatePhase::error, "0.0.77", "signature mismatch"},
        {UpdatePhase::error, {}, "no network"},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateAppFixture f;
        auto& state = *f.updates();
        // A stored progress never survives a publication; while downloading it comes from the counters.
        *state.status.lock() = UpdateStatus{
            .state = UpdatePhase::downloading, .version = "0.0.1", .error = "old", .progress = std::uint8_t{7}};
        state.total_bytes = 200;
        state.downloaded_bytes = 50;

        set_update_status(state, c.state, c.version, c.error);

        const UpdateStatus stored = f.stored_status();
        EXPECT_EQ(stored.state, c.state);
        EXPECT_EQ(stored.version, c.version) << c.state;
        EXPECT_EQ(stored.error, c.error) << c.state;
        EXPECT_EQ(stored.progress, std::nullopt) << c.state;
        // The listener is told once, of the status as it reads back.
        const auto told = f.published.statuses();
        ASSERT_EQ(told.size(), 1u) << c.state;
        EXPECT_EQ(write_update_status_json(told[0]), write_update_status_json(get_update_status(state))) << c.state;
        EXPECT_EQ(told[0].progress,
                  c.state == UpdatePhase::downloading ? std::optional<std::uint8_t>(25) : std::nullopt);
    }
}

TEST(UpdatePublisher, BrokenStatusLockKeepsTheStatusAndTellsIdle) {
    UpdateAppFixture f;
    f.set_status(UpdatePhase::checking);
    f.updates()->status.break_lock();
    set_update_status(*f.updates(), UpdatePhase::ready, "0.0.77", std::nullopt);

    EXPECT_EQ(f.stored_status().state, UpdatePhase::checking);
    EXPECT_EQ(f.stored_status().version, std::nullopt);
    EXPECT_EQ(f.published.texts(), std::vector<std::string>{"idle"});
}

TEST(UpdatePublisher, HoldsNoLockWhileTheListenerRuns) {
    // The shell's listener carries each change out on the main loop and waits for it; there it
    // reads the status, which would hang if the publisher still held the lock.
    UpdateAppFixture f;
    UpdateState& state = *f.updates();
    std::vector<UpdatePhase> seen_on_main;
    state.on_status = [&](const UpdateStatus&) {
        f.app.on_main([&] { seen_on_main.push_back(get_update_status(state).state); });
    };
    std::thread worker([&] { set_update_status(state, UpdatePhase::checking, std::nullopt, std::nullopt); });
    worker.join();
    EXPECT_EQ(seen_on_main, std::vector<UpdatePhase>{UpdatePhase::checking});
}

}  // namespace
}  // namespace quenda::testing
