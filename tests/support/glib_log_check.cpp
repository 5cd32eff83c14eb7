// A GLib warning or critical fails the test that logs it. A critical is a failed check inside a
// library (a double unref, an object of the wrong type): GLib prints it and carries on, so the
// test would pass. Linked into every GoogleTest executable (tests/CMakeLists.txt); installed
// before main, so it sees whatever the test's libraries log from the first line on.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct LibraryMessage {
    const char* domain;
    const char* pattern;
};

// Messages that a library logs of its own accord, each with why it is not ours. The domain is
// matched exactly, the message with g_pattern_match_simple ('*', '?').
// clang-format off
constexpr LibraryMessage kLibraryMessages[] = {
    // The indicator reports the fake watcher's refusal of its first item, which the tray test
    // asks for (fake-dbus-services --refuse-first-item); the tray then makes the indicator again.
    {"libayatana-appindicator",
     "Unable to connect to the Notification Watcher: GDBus.Error:org.freedesktop.DBus.Error.Failed: refused for the test"},
};
// clang-format on

std::atomic<bool> tests_running{false};

bool is_library_message(std::string_view domain, std::string_view message) {
    const std::string text(message);
    for (const auto& allowed : kLibraryMessages) {
        if (domain == allowed.domain && g_pattern_match_simple(allowed.pattern, text.c_str())) return true;
    }
    return false;
}

std::string_view field_text(const GLogField& field) {
    if (!field.value) return {};
    const auto* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput check_and_write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    const GLogWriterOutput written = g_log_writer_default(level, fields, count, nullptr);
    const bool warning = (level & G_LOG_LEVEL_WARNING) != 0;
    if (!warning && (level & G_LOG_LEVEL_CRITICAL) == 0) return written;

    std::string_view domain, message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key = fields[i].key;
        if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
        else if (key == "MESSAGE") message = field_text(fields[i]);
    }
    if (is_library_message(domain, message)) return written;

    const std::string what = std::string(domain.empty() ? "(no domain)" : domain) +
                             (warning ? "-WARNING: " : "-CRITICAL: ") + std::string(message);
    if (tests_running) {
        ADD_FAILURE() << "GLib logged " << what
                      << "\n(under a debugger, G_DEBUG=" << (warning ? "fatal-warnings" : "fatal-criticals")
                      << " stops where it is logged)";
    } else {
        // Before the tests start or after they end no test can fail; the run does.
        std::fprintf(stderr, "GLib logged %s outside any test\n", what.c_str());
        std::abort();
    }
    return written;
}

class GLibLogCheck final : public ::testing::Environment {
public:
    void SetUp() override { tests_running = true; }
    void TearDown() override { tests_running = false; }
};

[[maybe_unused]] const bool installed = [] {
    g_log_set_writer_func(check_and_write, nullptr, nullptr);
    ::testing::AddGlobalTestEnvironment(new GLibLogCheck);
    return true;
}();

}  // namespace
