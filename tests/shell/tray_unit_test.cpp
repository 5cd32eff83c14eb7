// The tray's texts, set_tray_status, build_tray and the menu handler, against a fake tray.
#include <gtest/gtest.h>

#include "tests/support/services_fixture.h"

namespace quenda::testing {
namespace {

// Builds an UpdateStatus with only the phase and version set. The other fields keep their
// defaults.
UpdateStatus status(UpdatePhase state, std::optional<std::string> version = std::nullopt) {
    UpdateStatus s;
    s.state = state;
    s.version = std::move(version);
    return s;
}

// Error, available, ready, checking and downloading decide the line whatever the hub flag is, and
// ready shares the "Update Available" line. Only idle falls back to hub health.
TEST(TrayTexts, StatusLineTable) {
    struct Case {
        UpdatePhase state;
        bool hub;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::error, true, "Status: Update Check Failed"},    {UpdatePhase::error, false, "Status: Update Check Failed"},
        {UpdatePhase::available, false, "Status: Update Available"},  {UpdatePhase::ready, true, "Status: Update Available"},
        {UpdatePhase::checking, false, "Status: Checking for Updates"}, {UpdatePhase::downloading, true, "Status: Downloading Update"},
        {UpdatePhase::idle, true, "Status: Healthy"},                 {UpdatePhase::idle, false, "Status: Hub Disconnected"},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(tray_status_text(status(c.state, "1.2.3"), c.hub), c.text) << c.state << " " << c.hub;
}

// The version appears only for ready, available and downloading. Available without a version reads
// like idle.
TEST(TrayTexts, UpdateItemLabelTable) {
    struct Case {
        UpdatePhase state;
        std::optional<std::string> version;
        std::string label;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::ready, std::nullopt, "Restart to Update"},
        {UpdatePhase::ready, "0.0.77", "Restart to Update to v0.0.77"},
        {UpdatePhase::checking, "0.0.77", "Checking for Updates..."},
        {UpdatePhase::checking, std::nullopt, "Checking for Updates..."},
        {UpdatePhase::available, "0.0.77", "Update Available: v0.0.77"},
        {UpdatePhase::available, std::nullopt, "Check for Updates..."},
        {UpdatePhase::downloading, std::nullopt, "Downloading Update..."},
        {UpdatePhase::downloading, "0.0.77", "Downloading Update v0.0.77..."},
        {UpdatePhase::idle, "0.0.77", "Check for Updates..."},
        {UpdatePhase::error, std::nullopt, "Check for Updates..."},
        {UpdatePhase::ready, "", "Restart to Update to v"},  // inserted as stored
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(update_item_label(status(c.state, c.version)), c.label) << c.state;
}

// Adds two disabled fake items and a tray icon. They are wrapped in a TrayMenuState whose third
// member, the update item, is null.
struct TrayStatusFixture : ServicesFixture {
    std::shared_ptr<FakeMenuItem> status_item = std::make_shared<FakeMenuItem>(std::nullopt, "Status: Healthy", false);
    std::shared_ptr<FakeMenuItem> sessions_item =
        std::make_shared<FakeMenuItem>(std::nullopt, "0 sessions running", false);
    TrayMenuState menu{status_item, sessions_item, nullptr};
    // add_icon registers the icon with the fake tray, so set_tray_status has an icon to update.
    std::shared_ptr<FakeTrayIcon> icon = tray.add_icon("tarvo-code");
};

// One fixture is reused across all cases, so each case also checks that the previous title is
// replaced or, at 0, cleared. The largest uint32 count is printed in full.
TEST(SetTrayStatus, SessionCountsDriveLinesTooltipAndTitle) {
    struct Case {
        std::uint32_t sessions;
        std::string line;
        std::string tooltip;
        std::optional<std::string> title;
    };
    // clang-format off
    const Case cases[] = {
        {0, "0 sessions running", "Quenda Code", std::nullopt},
        {1, "1 session running", "Quenda Code \u2014 1 session running", "1"},
        {2, "2 sessions running", "Quenda Code \u2014 2 sessions running", "2"},
        {4294967295u, "4294967295 sessions running", "Quenda Code \u2014 4294967295 sessions running", "4294967295"},
    };
    // clang-format on
    TrayStatusFixture f;
    f.icon->title = "7";  // shown before: 0 must clear it
    for (const auto& c : cases) {
        // The hub flag is true, so the status line stays Healthy in every case and only the texts
        // driven by the session count change.
        ASSERT_TRUE(set_tray_status(f.app, f.menu, f.updates(), true, c.sessions).has_value());
        EXPECT_EQ(f.sessions_item->text(), c.line);
        EXPECT_EQ(f.icon->tooltip, c.tooltip);
        EXPECT_EQ(f.icon->title, c.title);
        EXPECT_EQ(f.status_item->text(), "Status: Healthy");
    }
}

TEST(SetTrayStatus, UpdateStateWinsOverHubHealthAndFlagIsStored) {
    TrayStatusFixture f;
    {
        // The guard is scoped so the lock is released before set_tray_status reads the status.
        auto s = f.updates()->status.lock();
        s->state = UpdatePhase::checking;
    }
    ASSERT_TRUE(set_tray_status(f.app, f.menu, f.updates(), false, 0).has_value());
    EXPECT_EQ(f.status_item->text(), "Status: Checking for Updates");
    // The hub flag passed in is stored in the menu state even when it does not decide the text.
    EXPECT_FALSE(*f.menu.hub_healthy.lock());
    {
        auto s = f.updates()->status.lock();
        s->state = UpdatePhase::idle;
    }
    // Back at idle, the same call shows hub health.
    ASSERT_TRUE(set_tray_status(f.app, f.menu, f.updates(), false, 0).has_value());
    EXPECT_EQ(f.status_item->text(), "Status: Hub Disconnected");
}

// With the flag's lock broken, the stored flag keeps its old value, but the argument still decides
// the status text and the call succeeds.
TEST(SetTrayStatus, BrokenHubLockKeepsFlagButUsesArgument) {
    TrayStatusFixture f;
    f.menu.hub_healthy.break_lock();
    ASSERT_TRUE(set_tray_status(f.app, f.menu, f.updates(), false, 0).has_value());
    EXPECT_EQ(f.status_item->text(), "Status: Hub Disconnected");
    EXPECT_TRUE(*f.menu.hub_healthy.lock());  // unwritten
}

// With no icon, the menu lines still update and the call succeeds. The icon removed from the tray
// receives no title or tooltip calls.
TEST(SetTrayStatus, NoTrayIconLeavesTooltipAndTitleAlone) {
    TrayStatusFixture f;
    f.tray.icons.clear();
    ASSERT_TRUE(set_tray_status(f.app, f.menu, f.updates(), false, 3).has_value());
    EXPECT_EQ(f.status_item->text(), "Status: Hub Disconnected");
    EXPECT_EQ(f.sessions_item->text(), "3 sessions running");
    // title_calls counts calls, so zero shows the title was not even cleared.
    EXPECT_EQ(f.icon->title_calls, 0);
    EXPECT_EQ(f.icon->tooltip, "");
}

// Steps run in the order status line, sessions line, tooltip, title. Each case makes one step
// fail, then checks that earlier steps took effect and later ones did not.
TEST(SetTrayStatus, FailureTableStopsAtTheFailedStep) {
    // The enum follows that order, so c.step > X means step X ran before the failure.
    enum Step { StatusLine, SessionsLine, Tooltip, Title };
    struct Case {
        Step step;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {StatusLine, "failed updating tray status: boom"},
        {SessionsLine, "failed updating tray session count: boom"},
        {Tooltip, "failed updating tray tooltip: boom"},
        {Title, "failed updating tray badge: boom"},
    };
    // clang-format on
    for (const auto& c : cases) {
        TrayStatusFixture f;
        f.icon->tooltip = "old tooltip";
        f.icon->title = "9";
        if (c.step == StatusLine) f.status_item->fail_text = "boom";
        if (c.step == SessionsLine) f.sessions_item->fail_text = "boom";
        if (c.step == Tooltip) f.icon->fail_tooltip = "boom";
        if (c.step == Title) f.icon->fail_title = "boom";

        auto r = set_tray_status(f.app, f.menu, f.updates(), false, 2);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(*f.menu.hub_healthy.lock()) << "the flag is stored first";
        EXPECT_EQ(f.status_item->text(), c.step > StatusLine ? "Status: Hub Disconnected" : "Status: Healthy");
        EXPECT_EQ(f.sessions_item->text(), c.step > SessionsLine ? "2 sessions running" : "0 sessions running");
        EXPECT_EQ(f.icon->tooltip, c.step > Tooltip ? "Quenda Code \u2014 2 sessions running" : "old tooltip");
        // The title stays "9" in every case. Title is the last step, and it only changes when it
        // succeeds.
        EXPECT_EQ(f.icon->title, std::optional<std::string>("9"));
    }
}

// Labels of the built menu, "-" for a separator, with the ids of text entries.
std::vector<std::string> describe(const FakeTrayMenu& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu.entries) {
        switch (e.kind) {
            case TrayMenuEntry::Kind::Text:
                out.push_back(e.id + "=" + e.label);
                break;
            case TrayMenuEntry::Kind::Separator:
                out.push_back("-");
                break;
            // An item shows its id, an "=", its text, and " (disabled)" when disabled. An item
            // without an id begins with "=".
            case TrayMenuEntry::Kind::Item: {
                auto* item = static_cast<FakeMenuItem*>(e.item.get());
                out.push_back(item->id.value_or("") + "=" + item->text() + (item->enabled() ? "" : " (disabled)"));
                break;
            }
        }
    }
    return out;
}

// Both variants check the same layout. When requested, the update entry sits right after the
// status line.
TEST(BuildTray, MenuWithAndWithoutUpdateEntry) {
    for (bool with_update : {true, false}) {
        ServicesFixture f;
        ASSERT_TRUE(build_tray(f.app, with_update).has_value());

        // The open entry's label includes a version, and the status line starts disabled.
        std::vector<std::string> expected = {"tray-open=Quenda Code v0.0.76", "=Status: Healthy (disabled)"};
        if (with_update) expected.push_back("check-for-updates=Check for Updates...");
        for (const char* rest : {"-", "tray-new-session=New Session", "=0 sessions running (disabled)", "-",
                                 "tray-settings=Settings", "-", "tray-quit=Quit"})
            expected.push_back(rest);
        ASSERT_TRUE(f.tray.menu);
        EXPECT_EQ(describe(*f.tray.menu), expected);

        ASSERT_TRUE(f.tray.spec);
        EXPECT_EQ(f.tray.spec->id, "tarvo-code");
        EXPECT_EQ(f.tray.spec->tooltip, "Quenda Code");
        ASSERT_TRUE(f.tray.spec->icon);
        EXPECT_EQ(f.tray.spec->icon->width, 16u);
        // The spec's menu is compared by pointer with the menu the tray built.
        EXPECT_EQ(f.tray.spec->menu, f.tray.menu);

        auto* state = f.app.state().try_get<TrayMenuState>();
        ASSERT_NE(state, nullptr);
        if (with_update) {
            ASSERT_NE(state->update_item, nullptr);
            EXPECT_EQ(static_cast<FakeMenuItem*>(state->update_item.get())->id, "check-for-updates");
            EXPECT_TRUE(static_cast<FakeMenuItem*>(state->update_item.get())->enabled());
        } else {
            EXPECT_EQ(state->update_item, nullptr);
        }
        // A freshly built menu state starts with hub healthy set to true.
        EXPECT_TRUE(*state->hub_healthy.lock());
        EXPECT_EQ(static_cast<FakeMenuItem*>(state->status_item.get())->text(), "Status: Healthy");
        EXPECT_EQ(static_cast<FakeMenuItem*>(state->sessions_item.get())->text(), "0 sessions running");
    }
}

// Whichever step fails, no TrayMenuState is managed. menu_built is true only for the icon and tray
// failures, which come after the menu is built.
TEST(BuildTray, FailuresReturnTheErrorAndManageNothing) {
    struct Case {
        std::string name;
        std::function<void(ServicesFixture&)> arrange;
        std::string error;
        bool menu_built;
    };
    // clang-format off
    const Case cases[] = {
        {"status item", [](ServicesFixture& f) { f.tray.fail_item_at = 0; },
         "the event loop did not accept the request", false},
        {"sessions item", [](ServicesFixture& f) { f.tray.fail_item_at = 1; },
         "the event loop did not accept the request", false},
        {"menu", [](ServicesFixture& f) { f.tray.menu_error = "menu refused"; }, "menu refused", false},
        {"no icon", [](ServicesFixture& f) { f.app.identity_record.window_icon.reset(); }, "missing app icon", true},
        {"tray", [](ServicesFixture& f) { f.tray.tray_error = "no tray"; }, "no tray", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        // fail_item_at 0 fails the status item and 1 fails the sessions item, the first two items
        // created.
        c.arrange(f);
        auto r = build_tray(f.app, false);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(f.tray.menu != nullptr, c.menu_built) << c.name;
        EXPECT_EQ(f.app.state().try_get<TrayMenuState>(), nullptr) << c.name;
        // The missing icon is found before any tray is created, unlike the tray failure.
        if (c.name == "no icon") {
            EXPECT_FALSE(f.tray.spec.has_value()) << "fails before the tray exists";
        }
    }
}

// The handler stored in the spec routes the settings id to the same queued event as
// handle_tray_menu_event.
TEST(BuildTray, MenuHandlerIsTheMenuEventHandler) {
    ServicesFixture f;
    ASSERT_TRUE(build_tray(f.app, false).has_value());
    f.app.on_main([&] { f.tray.spec->on_menu_event(f.app, "tray-settings"); });
    EXPECT_EQ(f.drain_json(), R"([{"type":"open-settings"}])");
}

// Ids must match exactly: a change of case, a trailing space, an unknown id or an empty one does
// nothing. Every known id except quit shows the main window. tray-open only shows it, and quit
// only requests exit code 0.
TEST(TrayMenuEvent, IdTable) {
    struct Case {
        std::string id;
        std::string drained;
        std::vector<std::string> ops;
        std::vector<int> exits;
    };
    const std::vector<std::string> shown = {"unminimize", "show", "set_focus"};
    // clang-format off
    const Case cases[] = {
        {"tray-open", "[]", shown, {}},
        {"tray-new-session", R"([{"type":"new-session"}])", shown, {}},
        {"tray-settings", R"([{"type":"open-settings"}])", shown, {}},
        {"check-for-updates", R"([{"type":"check-for-updates"}])", shown, {}},
        {"tray-quit", "[]", {}, {0}},
        {"Tray-Open", "[]", {}, {}},
        {"tray-open ", "[]", {}, {}},
        {"quenda-menu-item-1", "[]", {}, {}},
        {"", "[]", {}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        f.app.on_main([&] { handle_tray_menu_event(f.app, c.id); });
        // "[]" means no event was queued.
        EXPECT_EQ(f.drain_json(), c.drained) << c.id;
        EXPECT_EQ(f.app.ops(), c.ops) << c.id;
        EXPECT_EQ(f.app.exit_requests(), c.exits) << c.id;
    }
}

// Only ready with a version installs. Ready with no version falls back to queuing a check, as the
// other phases do.
TEST(TrayMenuEvent, UpdateEntryInstallsOnlyAReadyVersion) {
    struct Case {
        UpdatePhase state;
        std::optional<std::string> version;
        bool installs;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::ready, "0.0.77", true},
        {UpdatePhase::ready, std::nullopt, false},
        {UpdatePhase::available, "0.0.77", false},
        {UpdatePhase::downloading, "0.0.77", false},
        {UpdatePhase::idle, std::nullopt, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        ServicesFixture f;
        {
            auto s = f.updates()->status.lock();
            s->state = c.state;
            s->version = c.version;
        }
        bool ended = false;
        f.app.on_main([&] {
            try {
                // Installing ends the process through FakeProcessEnd, which is caught here and
                // recorded.
                handle_tray_menu_event(f.app, "check-for-updates");
            } catch (const FakeProcessEnd&) {
                ended = true;
            }
        });
        EXPECT_EQ(ended, c.installs) << c.state;
        // An install queues nothing. Every other case queues one check-for-updates event.
        EXPECT_EQ(f.drain_json(), c.installs ? "[]" : R"([{"type":"check-for-updates"}])") << c.state;
    }
}

}  // namespace
}  // namespace quenda::testing
