// The GLib log check that every test executable carries (tests/support/glib_log_check.cpp):
// a warning or critical fails the running test, from whichever thread it is logged; a message
// of a lower level, or one that a library logs of its own accord, does not. The messages below
// are logged on purpose and show in this test's output.
#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quenda::testing {
namespace {

TEST(GLibLogCheck, WarningsAndCriticalsFailTheTestUnlessALibraryOwnsThem) {
    struct Case {
        const char* domain;
        GLogLevelFlags level;
        const char* text;
        bool on_worker;
        const char* failure;  // nullptr: the test goes on unfailed
    };
    // clang-format off
    const Case cases[] = {
        {"GLib-GObject", G_LOG_LEVEL_CRITICAL, "a deliberate critical", false,
         "GLib logged GLib-GObject-CRITICAL: a deliberate critical"},
        {"Gtk", G_LOG_LEVEL_WARNING, "a deliberate warning", true, "GLib logged Gtk-WARNING: a deliberate warning"},
        {nullptr, G_LOG_LEVEL_CRITICAL, "a deliberate critical", false, "GLib logged (no domain)-CRITICAL: a deliberate critical"},
        // The domain of a library's own message with another text is still a failure.
        {"libayatana-appindicator", G_LOG_LEVEL_WARNING, "Unable to connect to the Notification Watcher: other", false,
         "GLib logged libayatana-appindicator-WARNING: Unable to connect"},
        {"libayatana-appindicator", G_LOG_LEVEL_WARNING,
         "Unable to connect to the Notification Watcher: GDBus.Error:org.freedesktop.DBus.Error.Failed: refused for the test",
         true, nullptr},
        {"Gtk", G_LOG_LEVEL_MESSAGE, "a deliberate message", false, nullptr},
        {"Gtk", G_LOG_LEVEL_INFO, "a deliberate note", true, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain ? c.domain : "(no domain)") + ": " + c.text);
        ::testing::TestPartResultArray failures;
        {
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
            auto log = [&] { g_log(c.domain, c.level, "%s", c.text); };
            if (c.on_worker) std::thread(log).join();
            else log();
        }
        if (!c.failure) {
            EXPECT_EQ(failures.size(), 0);
            continue;
        }
        ASSERT_EQ(failures.size(), 1);
        EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.failure), std::string::npos)
            << failures.GetTestPartResult(0).message();
    }
}

}  // namespace
}  // namespace quenda::testing
