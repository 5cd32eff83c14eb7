// The update status: snapshots with progress, the ready version, the configuration test, JSON.
#include <gtest/gtest.h>
#include "config/update_constants.h"

#include "tests/updates/support.h"

namespace quenda::testing {
namespace {

// While downloading, progress is downloaded*100/total rounded down and capped at 100, or null when
// total is 0. For example, 999 of 1000 gives 99 and 1500 of 1000 gives 100. In other phases the
// counters are ignored and the stored progress is written: the ready row shows 42 although its
// counters would give 50.
TEST(UpdateStatus, SnapshotJsonWithProgress) {
    struct Case {
        UpdateStatus stored;
        std::uint64_t downloaded, total;
        std::string json;
    };
    // clang-format off
    const Case cases[] = {
        {{}, 0, 0, R"({"state":"idle","version":null,"error":null,"progress":null})"},
        {{UpdatePhase::downloading, "0.0.77", {}, {}}, 5, 0, R"({"state":"downloading","version":"0.0.77","error":null,"progress":null})"},
        {{UpdatePhase::downloading, "0.0.77", {}, {}}, 0, 1000, R"({"state":"downloading","version":"0.0.77","error":null,"progress":0})"},
        {{UpdatePhase::downloading, "0.0.77", {}, {}}, 999, 1000, R"({"state":"downloading","version":"0.0.77","error":null,"progress":99})"},
        {{UpdatePhase::downloading, "0.0.77", {}, {}}, 1000, 1000, R"({"state":"downloading","version":"0.0.77","error":null,"progress":100})"},
        {{UpdatePhase::downloading, "0.0.77", {}, {}}, 1500, 1000, R"({"state":"downloading","version":"0.0.77","error":null,"progress":100})"},
        // Large counters must not overflow the percentage.
        {{UpdatePhase::downloading, {}, {}, {}}, (std::uint64_t{1} << 62) - 1, std::uint64_t{1} << 62,
         R"({"state":"downloading","version":null,"error":null,"progress":99})"},
        // Progress only while downloading; a stored value is never reported as such.
        {{UpdatePhase::ready, "0.0.77", {}, std::uint8_t{42}}, 500, 1000, R"({"state":"ready","version":"0.0.77","error":null,"progress":42})"},
        {{UpdatePhase::error, "0.0.77", "bad \"sig\" \\ line\nnext\x01\x1f tab\t", {}}, 500, 1000,
         R"({"state":"error","version":"0.0.77","error":"bad \"sig\" \\ line\nnext\u0001\u001f tab\t","progress":null})"},
        {{UpdatePhase::error, {}, "Fehler: Prüfsumme — ✓ 日本", {}}, 0, 0,
         R"({"state":"error","version":null,"error":"Fehler: Prüfsumme — ✓ 日本","progress":null})"},
        // Bytes that are not UTF-8 are replaced rather than failing the answer.
        {{UpdatePhase::error, {}, std::string("bad \xff byte"), {}}, 0, 0,
         R"({"state":"error","version":null,"error":"bad )" "\xEF\xBF\xBD" R"( byte","progress":null})"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh state for each row, so neither the counters nor the status carry over between
        // rows.
        UpdateState state;
        *state.status.lock() = c.stored;
        state.downloaded_bytes = c.downloaded;
        state.total_bytes = c.total;
        EXPECT_EQ(write_update_status_json(get_update_status(state)), c.json);
    }
}

// Only the ready phase with a version set yields a ready version. Any other phase, or ready
// without a version, yields none.
TEST(UpdateStatus, ReadyVersionOnlyWhileReadyWithAVersion) {
    struct Case {
        UpdatePhase state;
        std::optional<std::string> version;
        std::optional<std::string> ready;
    };
    // clang-format off
    const Case cases[] = {
        {UpdatePhase::ready, "0.0.77", "0.0.77"},
        {UpdatePhase::ready, std::nullopt, std::nullopt},
        {UpdatePhase::available, "0.0.77", std::nullopt},
        {UpdatePhase::downloading, "0.0.77", std::nullopt},
        {UpdatePhase::error, "0.0.77", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateState state;
        *state.status.lock() = UpdateStatus{.state = c.state, .version = c.version};
        EXPECT_EQ(get_ready_update_version(state), c.ready) << c.state;
    }
}

// Once the lock is broken, the status reads as idle with nulls, although the counters alone would
// give 50. The ready version also stays absent after a ready status is written through lock().
TEST(UpdateStatus, BrokenStatusLockReadsAsIdle) {
    UpdateState state;
    *state.status.lock() = UpdateStatus{.state = UpdatePhase::downloading, .version = "0.0.77"};
    state.total_bytes = 10;
    state.downloaded_bytes = 5;
    state.status.break_lock();
    EXPECT_EQ(write_update_status_json(get_update_status(state)),
              R"({"state":"idle","version":null,"error":null,"progress":null})");
    *state.status.lock() = UpdateStatus{.state = UpdatePhase::ready, .version = "0.0.77"};
    EXPECT_EQ(get_ready_update_version(state), std::nullopt);
}

// Configured means that settings.updater.endpoints is a non-empty array. Any other shape, at any
// level, counts as not configured.
TEST(UpdateStatus, ConfiguredOnlyWithAtLeastOneEndpoint) {
    struct Case {
        const char* settings;  // the plugin settings as JSON
        bool configured;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"updater":{"endpoints":["https://example.invalid/latest.json"],"pubkey":"x"}})", true},
        {R"({"updater":{"endpoints":["a","b"]}})", true},
        // Only the array's length counts, not what it holds.
        {R"({"updater":{"endpoints":[42]}})", true},
        {R"({"updater":{"endpoints":[]}})", false},
        {R"({"updater":{"endpoints":"https://example.invalid/latest.json"}})", false},
        {R"({"updater":{"endpoints":null}})", false},
        {R"({"updater":{"pubkey":"x"}})", false},
        {R"({"updater":["endpoints"]})", false},
        {R"({"updater":"endpoints"})", false},
        {R"({"updater":null})", false},
        {R"({"other":{"endpoints":["a"]}})", false},
        {R"({})", false},
        {R"(null)", false},
        {R"([{"updater":{"endpoints":["a"]}}])", false},
    };
    // clang-format on
    UpdateAppFixture f;
    for (const auto& c : cases) {
        // One fixture is reused, and each row replaces the whole plugin settings.
        f.context.config.plugin_settings = nlohmann::ordered_json::parse(c.settings);
        EXPECT_EQ(is_updater_configured(f.app), c.configured) << c.settings;
    }
}

// The default generated context already configures the updater, and the service's CA file is the
// compiled-in one.
TEST(UpdateStatus, CompiledInSettingsAreConfigured) {
    UpdateAppFixture f;
    EXPECT_TRUE(is_updater_configured(f.app));
    EXPECT_EQ(f.updates()->service.ca_file, compiled_update_ca_file());
}

}  // namespace
}  // namespace quenda::testing
