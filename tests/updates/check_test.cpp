// The update check and the update commands against a real HTTPS update server on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include "tests/updates/support.h"

namespace quenda::testing {
namespace {

// What was published, as Publications::texts() shows it.
using Published = std::vector<std::string>;

// Statuses published without a version. The helpers below add the version after a space, so
// failed("0.0.77") is an error that still names a version and differs from kError.
const std::string kChecking = "checking";
const std::string kIdle = "idle";
const std::string kError = "error";
std::string available(const std::string& v) { return "available " + v; }
std::string downloading(const std::string& v) { return "downloading " + v; }
std::string ready(const std::string& v) { return "ready " + v; }
std::string failed(const std::string& v) { return "error " + v; }

// Sets QUENDA_AUTO_UPDATE (none: unset) for the test's duration.
class AutoUpdateEnv {
public:
    // The destructor always unsets the variable rather than restoring an earlier value.
    explicit AutoUpdateEnv(const std::optional<std::string>& value) {
        if (value) ::setenv("QUENDA_AUTO_UPDATE", value->c_str(), 1);
        else ::unsetenv("QUENDA_AUTO_UPDATE");
    }
    ~AutoUpdateEnv() { ::unsetenv("QUENDA_AUTO_UPDATE"); }
};

// One table case: arrange sets up the server and settings, and approve picks approve_update over a
// plain check.
struct Row {
    std::string name;
    std::function<void(UpdateServerFixture&)> arrange;
    bool approve;
    Published published;  // in order
    // The phase of the stored status after the call, not of the returned one.
    UpdatePhase state;
    std::optional<std::string> version;
    std::string error_part;             // the published error holds this (empty: no error)
    std::optional<std::string> stored;  // version of the stored download afterwards
};

void check_row(UpdateServerFixture& f, const Row& r, const UpdateStatus& returned) {
    SCOPED_TRACE(r.name);
    // The published texts are compared whole and in order, so an extra or missing publication
    // fails the row.
    EXPECT_EQ(f.published.texts(), r.published);
    const UpdateStatus s = f.stored_status();
    EXPECT_EQ(s.state, r.state);
    EXPECT_EQ(s.version, r.version);
    // An empty error_part requires no error at all, not merely any error text.
    if (r.error_part.empty()) {
        EXPECT_EQ(s.error, std::nullopt);
    } else {
        ASSERT_TRUE(s.error.has_value());
        // A substring match keeps the rows independent of the full wording of each error.
        EXPECT_NE(s.error->find(r.error_part), std::string::npos) << *s.error;
    }
    // The command's answer must equal what get_update_status reads back from the shared state.
    // Comparing JSON covers every field, progress included.
    EXPECT_EQ(write_update_status_json(returned), write_update_status_json(get_update_status(*f.updates())));
    EXPECT_EQ(f.stored_ready_version(), r.stored);
}

// Each row starts with nothing downloaded. The default offer is 0.0.77, while both 0.0.75 and
// v0.0.76 end idle, so a leading v is ignored and 0.0.76 counts as not newer.
TEST(UpdateCheck, WithoutAReadyVersion) {
    // The Offer is captured by copy, so the returned arrange function stays valid after the
    // temporary argument is gone.
    auto offer = [](Offer o) { return [o](UpdateServerFixture& f) { f.offer(o); }; };
    // clang-format off
    const Row rows[] = {
        {"204", [](auto& f) { f.endpoint("/status/204"); }, true, {kChecking, kIdle}, UpdatePhase::idle, {}, "", {}},
        {"older version", offer({.version = "0.0.75"}), true, {kChecking, kIdle}, UpdatePhase::idle, {}, "", {}},
        {"same version", offer({.version = "v0.0.76"}), true, {kChecking, kIdle}, UpdatePhase::idle, {}, "", {}},
        {"500", [](auto& f) { f.endpoint("/status/500"); }, false, {kChecking, kError}, UpdatePhase::error, {}, "500", {}},
        {"not JSON", [](auto& f) { f.manifest_text("<html>oops</html>"); }, false, {kChecking, kError}, UpdatePhase::error, {},
         "invalid update manifest", {}},
        {"no url", [](auto& f) { f.manifest({{"version", "0.0.77"}}); }, false, {kChecking, kError}, UpdatePhase::error, {},
         "invalid update manifest", {}},
        {"unknown platform", offer({.platform_key = "windows-x86_64-nsis"}), true, {kChecking, kError}, UpdatePhase::error, {},
         "linux-x86_64-run", {}},
        {"untrusted certificate", [](auto& f) { f.offer({}); f.updates()->service.ca_file = f.tls("other-ca.pem").string(); },
         true, {kChecking, kError}, UpdatePhase::error, {}, "certificate", {}},
        {"updater cannot be made", [](auto& f) { f.offer({}); f.updater_settings()["pubkey"] = "not a key"; }, true,
         {kChecking, kError}, UpdatePhase::error, {}, "public key", {}},
        {"available", offer({}), false, {kChecking, available("0.0.77")}, UpdatePhase::available, "0.0.77", "", {}},
        {"pre-release available", offer({.version = "0.0.77-beta.1"}), false, {kChecking, available("0.0.77-beta.1")},
         UpdatePhase::available, "0.0.77-beta.1", "", {}},
        {"approved", offer({}), true, {kChecking, downloading("0.0.77"), ready("0.0.77")}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"approved, legacy signature, second platform key", offer({.platform_key = "linux-x86_64", .legacy = true}), true,
         {kChecking, downloading("0.0.77"), ready("0.0.77")}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"approved, no content length", offer({.route = "/chunked/"}), true,
         {kChecking, downloading("0.0.77"), ready("0.0.77")}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"tampered package", offer({.tamper = true}), true, {kChecking, downloading("0.0.77"), failed("0.0.77")}, UpdatePhase::error, "0.0.77",
         "signature", {}},
        {"signed with another key", offer({.signer = Offer::Signer::Other}), true,
         {kChecking, downloading("0.0.77"), failed("0.0.77")}, UpdatePhase::error, "0.0.77", "key", {}},
        {"no signature", offer({.signer = Offer::Signer::None}), true, {kChecking, downloading("0.0.77"), failed("0.0.77")}, UpdatePhase::error,
         "0.0.77", "signature", {}},
        {"package 500", offer({.url_path = "/status/500"}), true, {kChecking, downloading("0.0.77"), failed("0.0.77")}, UpdatePhase::error,
         "0.0.77", "500", {}},
        {"truncated package", offer({.route = "/truncated/"}), true, {kChecking, downloading("0.0.77"), failed("0.0.77")}, UpdatePhase::error,
         "0.0.77", "failed to fetch", {}},
    };
    // clang-format on
    for (const auto& r : rows) {
        // A fresh fixture per row keeps one row's server, status and stored download out of the
        // next.
        UpdateServerFixture f;
        r.arrange(f);
        // The approved rows show that approve_update checks first and downloads only when it finds
        // something newer.
        const UpdateStatus returned =
            r.approve ? approve_update(f.app, f.updates()) : check_for_update_now(f.app, f.updates(), std::nullopt);
        check_row(f, r, returned);
    }
}

TEST(UpdateCheck, RedirectToPlainHttpFailsTheDownload) {
    UpdateServerFixture f;
    // Same port and package path as a normal download, so only the scheme differs from what the
    // server serves.
    const std::string plain = "http://127.0.0.1:" + std::to_string(f.server->port()) + "/files/package-0.0.77";
    f.offer({.url_path = "/redirect?to=" + plain});
    const UpdateStatus s = approve_update(f.app, f.updates());
    EXPECT_EQ(s.state, UpdatePhase::error);
    EXPECT_EQ(s.version, "0.0.77");
    EXPECT_EQ(f.stored_ready_version(), std::nullopt);
    // rfind with position 0 succeeds only at the start, so this asserts the last recorded request
    // begins with /redirect.
    EXPECT_EQ(f.requests().back().rfind("/redirect", 0), 0u);  // the plain address was never fetched
}

// The version names the installer's folder and file and goes out with every status answer: one
// too long for that is refused when it is read, and the refusal gives its length, not its text.
TEST(UpdateCheck, AnOverLongVersionEndsTheCheckInError) {
    // One length just over the limit and one far over it. The expected message writes 256 out in
    // full.
    for (const std::size_t length : {kMaxUpdateVersionBytes + 1, std::size_t{4'000'000}}) {
        SCOPED_TRACE(length);
        UpdateServerFixture f;
        // "0.0.77-" is 7 bytes, so the version is exactly length bytes long; for 257 that is 7
        // plus 250 letters.
        f.offer({.version = "0.0.77-" + std::string(length - 7, 'a'), .file_name = "package"});
        const UpdateStatus s = approve_update(f.app, f.updates());
        EXPECT_EQ(s.state, UpdatePhase::error);
        EXPECT_EQ(s.version, std::nullopt);
        EXPECT_EQ(s.error, "invalid update manifest: the version is " + std::to_string(length) +
                               " bytes long, more than the limit of 256 bytes");
        EXPECT_EQ(f.stored_ready_version(), std::nullopt);
        // Only the manifest was requested; the refusal happens before any package fetch.
        EXPECT_EQ(f.requests(), std::vector<std::string>{"/files/latest.json"});
    }
}

// Every row starts from a ready 0.0.77 whose stored bytes are "earlier".
TEST(UpdateCheck, WithAReadyVersion) {
    auto offer = [](Offer o) { return [o](UpdateServerFixture& f) { f.offer(o); }; };
    // clang-format off
    const Row rows[] = {
        {"check fails", [](auto& f) { f.endpoint("/status/500"); }, true, {}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"untrusted certificate", [](auto& f) { f.offer({.version = "0.0.78"}); f.updates()->service.ca_file = f.tls("other-ca.pem").string(); },
         true, {}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"no update", [](auto& f) { f.endpoint("/status/204"); }, true, {}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"the same version", offer({}), true, {}, UpdatePhase::ready, "0.0.77", "", "0.0.77"},
        {"a newer one", offer({.version = "0.0.78"}), false, {available("0.0.78")}, UpdatePhase::available, "0.0.78", "", "0.0.77"},
        {"a newer one approved", offer({.version = "0.0.78"}), true, {downloading("0.0.78"), ready("0.0.78")}, UpdatePhase::ready,
         "0.0.78", "", "0.0.78"},
        {"a newer one fails to verify", offer({.version = "0.0.78", .tamper = true}), true, {downloading("0.0.78"), failed("0.0.78")},
         UpdatePhase::error, "0.0.78", "signature", "0.0.77"},
        {"updater cannot be made", [](auto& f) { f.updater_settings()["pubkey"] = 42; }, true, {kError}, UpdatePhase::error, {},
         "pubkey", "0.0.77"},
    };
    // clang-format on
    for (const auto& r : rows) {
        UpdateServerFixture f;
        // A download made by an earlier check.
        f.set_status(UpdatePhase::ready, "0.0.77");
        *f.updates()->ready_update.lock() = stored_download("0.0.77", "earlier");
        // Arranging after the preset lets rows change the server or settings on top of the ready
        // state.
        r.arrange(f);
        // In the rows, a failed check, an untrusted certificate, no update or the same version
        // publish nothing and leave the ready status alone. A broken updater setting publishes
        // kError and drops the version while the old download stays stored.
        const UpdateStatus returned =
            r.approve ? approve_update(f.app, f.updates()) : check_for_update_now(f.app, f.updates(), std::nullopt);
        check_row(f, r, returned);
        // The stored bytes must still be "earlier", which shows that no download replaced them.
        if (r.stored == "0.0.77") {
            EXPECT_EQ(bytes_of(f.updates()->ready_update.lock()->value().bytes), bytes_of("earlier")) << r.name;
        }
        // While something newer is announced the tray offers a check, not the restart.
        if (r.state != UpdatePhase::ready) {
            // In the "a newer one" row, ready_update still holds 0.0.77, yet no ready version is
            // reported.
            EXPECT_EQ(get_ready_update_version(*f.updates()), std::nullopt) << r.name;
        }
    }
}

// Only the exact text "1" turns on automatic downloading; surrounding spaces, "true", "11" and an
// empty value do not.
TEST(UpdateCheck, AutomaticDownloadOnlyWhenTheSwitchIsExactlyOne) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},   {std::nullopt, false}, {"", false},   {"true", false},
        {" 1", false}, {"1 ", false},         {"11", false}, {"0", false},
    };
    for (const auto& [value, downloads] : cases) {
        UpdateServerFixture f;
        // Set after the fixture exists and before the check; the destructor unsets it at the end
        // of each iteration.
        AutoUpdateEnv env(value);
        f.offer({});
        const UpdateStatus s = check_for_update_now(f.app, f.updates(), std::nullopt);
        // value_or labels the unset case in the failure message.
        EXPECT_EQ(s.state, downloads ? UpdatePhase::ready : UpdatePhase::available) << value.value_or("(unset)");
        EXPECT_EQ(f.stored_ready_version(), downloads ? std::optional<std::string>("0.0.77") : std::nullopt);
    }
}

// download_requested stays set until a download is actually tried, whether that download succeeds
// or fails.
TEST(UpdateCheck, ApprovalIsClearedOnlyByADownloadAttempt) {
    struct Case {
        std::string name;
        std::function<void(UpdateServerFixture&)> arrange;
        bool still_requested;
    };
    // clang-format off
    const Case cases[] = {
        {"no update", [](auto& f) { f.endpoint("/status/204"); }, true},
        {"check fails", [](auto& f) { f.endpoint("/status/500"); }, true},
        {"download succeeds", [](auto& f) { f.offer({}); }, false},
        {"download fails", [](auto& f) { f.offer({.tamper = true}); }, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateServerFixture f;
        c.arrange(f);
        approve_update(f.app, f.updates());
        // True means the approval is still waiting for something to download.
        EXPECT_EQ(f.updates()->download_requested.load(), c.still_requested) << c.name;
    }
    {
        SCOPED_TRACE("the ready version is offered again: nothing is downloaded, the approval stays for the next one");
        UpdateServerFixture f;
        f.set_status(UpdatePhase::ready, "0.0.77");
        *f.updates()->ready_update.lock() = stored_download("0.0.77", "earlier");
        f.offer({});
        // The offered version is the one already ready, so nothing is fetched and the request flag
        // stays set.
        EXPECT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);
        EXPECT_TRUE(f.updates()->download_requested.load());
        f.offer({.version = "0.0.78"});
        // A plain check downloads 0.0.78 because the earlier approval is still pending, and that
        // attempt clears it.
        EXPECT_EQ(check_for_update_now(f.app, f.updates(), std::nullopt).state, UpdatePhase::ready);
        EXPECT_EQ(f.stored_ready_version(), "0.0.78");
        EXPECT_FALSE(f.updates()->download_requested.load());
    }

    // An approval that found nothing applies to the next update found, without asking again.
    UpdateServerFixture f;
    f.endpoint("/status/204");
    EXPECT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::idle);
    // The manifest path is restored before offering, because the previous endpoint pointed at the
    // 204 status.
    f.endpoint("/files/latest.json");
    f.offer({});
    EXPECT_EQ(check_for_update_now(f.app, f.updates(), false).state, UpdatePhase::ready);  // false does not withdraw it
    EXPECT_FALSE(f.updates()->download_requested.load());
}

// A missing or false approve behaves like a plain check; true downloads what the first check
// announced.
TEST(UpdateCheck, CheckForUpdateNowApproveArgument) {
    struct Case {
        std::optional<bool> approve;
        Published published;
    };
    // clang-format off
    const Case cases[] = {
        {std::nullopt, {kChecking, available("0.0.77"), kChecking, available("0.0.77")}},
        {false, {kChecking, available("0.0.77"), kChecking, available("0.0.77")}},
        {true, {kChecking, available("0.0.77"), kChecking, downloading("0.0.77"), ready("0.0.77")}},
    };
    // clang-format on
    for (const auto& c : cases) {
        UpdateServerFixture f;
        f.offer({});
        EXPECT_EQ(check_for_update_now(f.app, f.updates(), std::nullopt).state, UpdatePhase::available);
        const UpdateStatus s = check_for_update_now(f.app, f.updates(), c.approve);
        EXPECT_EQ(f.published.texts(), c.published);
        // The expected state follows from the last publication: ready only when a download
        // finished.
        EXPECT_EQ(s.state, c.published.back() == ready("0.0.77") ? UpdatePhase::ready : UpdatePhase::available);
    }
}

TEST(UpdateCheck, NotConfiguredDoesNothingAndTakesNoLock) {
    UpdateServerFixture f;
    // An empty endpoint list leaves updates unconfigured.
    f.updater_settings()["endpoints"] = nlohmann::ordered_json::array();
    f.set_status(UpdatePhase::available, "0.0.77");
    // The test thread holds the lock, so the async approval can finish within 10 s only if it
    // never waits for it.
    f.updates()->check_lock.lock();  // a check that took the lock would never return
    auto approved = std::async(std::launch::async, [&] { return approve_update(f.app, f.updates()); });
    ASSERT_EQ(approved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Released once the call has returned, so the lock's holder is never the one blocking the
    // check.
    f.updates()->check_lock.unlock();
    EXPECT_EQ(write_update_status_json(approved.get()),
              R"({"state":"available","version":"0.0.77","error":null,"progress":null})");
    EXPECT_TRUE(f.published.texts().empty());
    // The approval is still recorded even though nothing can be checked.
    EXPECT_TRUE(f.updates()->download_requested.load());
    EXPECT_TRUE(f.requests().empty());
}

TEST(UpdateCheck, TheDownloadIsStoredBeforeReadyIsShown) {
    UpdateServerFixture f;
    f.offer({});
    std::vector<std::optional<std::string>> stored_when_ready;
    // on_publish runs at each publication; at the single ready publication the store must already
    // hold 0.0.77.
    f.published.on_publish = [&](const UpdateStatus& status) {
        if (status.state == UpdatePhase::ready) stored_when_ready.push_back(f.stored_ready_version());
    };
    EXPECT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);
    EXPECT_EQ(stored_when_ready, (std::vector<std::optional<std::string>>{"0.0.77"}));
}

TEST(UpdateCheck, ProgressIsReportedOnlyWithAContentLength) {
    for (const std::string route : {"/files/", "/chunked/"}) {
        SCOPED_TRACE(route);
        UpdateServerFixture f;
        // The script is padded with '#' to 16 MiB, large enough that the poll thread sees the
        // download in progress.
        std::string package = fake_installer_script(f.marker());
        package.resize(16 << 20, '#');
        f.offer({.package = package, .route = route});

        std::atomic<bool> done{false};
        std::vector<UpdateStatus> seen;
        // Busy-polls the shared status and keeps a sample only when the progress changes while
        // downloading.
        std::thread poll([&] {
            while (!done) {
                UpdateStatus s = get_update_status(*f.updates());
                if (s.state == UpdatePhase::downloading && (seen.empty() || seen.back().progress != s.progress))
                    seen.push_back(s);
            }
        });
        const UpdateStatus end = approve_update(f.app, f.updates());
        done = true;
        poll.join();

        EXPECT_EQ(end.state, UpdatePhase::ready);
        ASSERT_FALSE(seen.empty());
        // Until the first chunk brings the length there is nothing to compute; from then on the
        // progress only grows.
        std::optional<std::uint8_t> last;
        // For /files/, leading samples without a value are skipped. After the first value, every
        // sample must have one that does not decrease.
        for (const auto& s : seen) {
            if (route == "/chunked/") {
                EXPECT_EQ(s.progress, std::nullopt);
            } else if (last) {
                ASSERT_TRUE(s.progress.has_value());
                EXPECT_GE(*s.progress, *last);
                last = s.progress;
            } else {
                last = s.progress;
            }
        }
        if (route == "/files/") {
            EXPECT_TRUE(last.has_value());
        }
        // The byte count is exact for both routes; total_bytes stays 0 when the chunked route
        // sends no length.
        EXPECT_EQ(f.updates()->downloaded_bytes.load(), package.size());
        EXPECT_EQ(f.updates()->total_bytes.load(), route == "/files/" ? package.size() : 0u);
        EXPECT_EQ(bytes_of(f.updates()->ready_update.lock()->value().bytes), bytes_of(package));
    }
}

TEST(UpdateCheck, ASecondCheckWaitsForADownloadAndThenFindsItReady) {
    UpdateServerFixture f;
    std::string package = fake_installer_script(f.marker());
    package.resize(16 << 20, '#');
    f.offer({.package = package});

    auto first = std::async(std::launch::async, [&] { return approve_update(f.app, f.updates()); });
    // Waits until the first call is past checking, so the second arrives while the package is
    // downloading.
    ASSERT_TRUE(eventually([&] {
        return f.stored_status().state != UpdatePhase::checking && f.stored_status().state != UpdatePhase::idle;
    }));
    auto second =
        std::async(std::launch::async, [&] { return check_for_update_now(f.app, f.updates(), std::nullopt); });

    EXPECT_EQ(first.get().state, UpdatePhase::ready);
    EXPECT_EQ(second.get().state, UpdatePhase::ready);
    // The second call publishes nothing: after the lock it finds the offered version already
    // ready.
    EXPECT_EQ(f.published.texts(), (Published{kChecking, downloading("0.0.77"), ready("0.0.77")}));
    // The second call requested the manifest again but not the package.
    EXPECT_EQ(f.requests(),
              (std::vector<std::string>{"/files/latest.json", "/files/package-0.0.77", "/files/latest.json"}));
}

TEST(UpdateCheck, WaitingChecksRunOneAfterAnotherInArrivalOrder) {
    UpdateServerFixture f;
    f.offer({});
    TicketLock& lock = f.updates()->check_lock;
    std::vector<std::thread> checks;
    std::vector<std::thread::id> arrival;
    // Holding the lock makes each check queue on it in the order started.
    lock.lock();
    bool queued = true;
    for (std::uint64_t i = 0; i < 3 && queued; ++i) {
        checks.emplace_back([&] { check_for_update_now(f.app, f.updates(), std::nullopt); });
        arrival.push_back(checks.back().get_id());
        // Each check must be counted as waiting before the next one starts, which fixes the
        // arrival order; if one never queues, no further checks are started.
        queued = eventually([&] { return lock.waiting() == i + 1; });
        EXPECT_TRUE(queued) << "check " << i << " never queued for the check lock (" << lock.waiting() << " waiting)";
    }
    // Nothing is published while the test holds the lock: each check publishes only after taking
    // it.
    EXPECT_TRUE(f.published.texts().empty());
    // The holder lets go and asks again at once, while three checks wait: a lock that lets the
    // holder barge in hands it straight back; a fair one gives it after the three checks.
    lock.unlock();
    // With a fair lock this returns only after all three checks have run.
    lock.lock();
    EXPECT_EQ(f.published.texts(), (Published{kChecking, available("0.0.77"), kChecking, available("0.0.77"), kChecking,
                                              available("0.0.77")}));
    if (queued) {
        // Each check publishes checking and then available from its own thread, so the ids come in
        // pairs by arrival.
        EXPECT_EQ(f.published.threads(), (std::vector<std::thread::id>{arrival[0], arrival[0], arrival[1], arrival[1],
                                                                       arrival[2], arrival[2]}));
    }
    lock.unlock();
    // Joined after the unlock, since every check needs the lock to finish.
    for (auto& t : checks) t.join();
}

// A server that trickles the manifest (2 bytes a second) used to hold the check, and with it
// every later check and the tray's "Checking" label, for as long as it liked.
TEST(UpdateCheck, AStalledManifestEndsInErrorAndTheNextCheckRuns) {
    UpdateServerFixture f;
    f.offer({});
    // With the manifest trickled at 2 bytes a second, the 1.5 s limit ends the fetch long before
    // it completes.
    f.updates()->service.limits.manifest = std::chrono::milliseconds(1500);  // the program's: a minute
    f.endpoint("/slow/2/latest.json");

    auto stalled =
        std::async(std::launch::async, [&] { return check_for_update_now(f.app, f.updates(), std::nullopt); });
    ASSERT_TRUE(eventually([&] { return f.stored_status().state == UpdatePhase::checking; }))
        << "the first check to start";
    // This approval queues behind the stalled check and meets the same slow endpoint.
    auto waiting = std::async(std::launch::async, [&] { return approve_update(f.app, f.updates()); });

    for (auto* check : {&stalled, &waiting}) {
        ASSERT_EQ(check->wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a stalled check to end";
        const UpdateStatus s = check->get();
        // A command answers with the status when it returns: the first one's may already be
        // the queued check's "checking". The publications below show both errors.
        if (check == &stalled && s.state == UpdatePhase::checking) continue;
        EXPECT_EQ(s.state, UpdatePhase::error);
        EXPECT_EQ(s.version, std::nullopt);
        ASSERT_TRUE(s.error.has_value());
        EXPECT_NE(s.error->find("timed out"), std::string::npos) << *s.error;
    }
    // Each check published its own checking and error pair, one after the other.
    EXPECT_EQ(f.published.texts(), (Published{kChecking, kError, kChecking, kError}));
    EXPECT_TRUE(f.updates()->download_requested.load());  // no download was attempted

    f.endpoint("/files/latest.json");
    // The normal endpoint makes a plain check end ready, because the approval left pending above
    // makes it download.
    EXPECT_EQ(check_for_update_now(f.app, f.updates(), std::nullopt).state, UpdatePhase::ready);
}

TEST(UpdateCheck, BrokenLocks) {
    {
        SCOPED_TRACE("ready_update: nothing is stored, ready is published all the same");
        UpdateServerFixture f;
        f.offer({});
        // Breaking ready_update's lock makes storing the download fail.
        f.updates()->ready_update.break_lock();
        EXPECT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);
        EXPECT_EQ(f.stored_ready_version(), std::nullopt);
    }
    {
        SCOPED_TRACE("status: checks run as if nothing were ready and publish nothing that sticks");
        UpdateServerFixture f;
        f.offer({});
        f.set_status(UpdatePhase::ready, "0.0.77");
        *f.updates()->ready_update.lock() = stored_download("0.0.77", "earlier");
        f.updates()->status.break_lock();
        const UpdateStatus s = check_for_update_now(f.app, f.updates(), std::nullopt);
        EXPECT_EQ(s.state, UpdatePhase::idle);
        EXPECT_EQ(f.published.texts(), (Published{kIdle, kIdle}));  // checking, available: read back as idle
        // The stored status keeps its ready 0.0.77, since the broken lock stops publications from
        // writing it.
        EXPECT_EQ(f.stored_status().state, UpdatePhase::ready);
        // Only the manifest was fetched, so the available version was not downloaded.
        EXPECT_EQ(f.requests(), std::vector<std::string>{"/files/latest.json"});
    }
}

TEST(AutoUpdate, FirstCheckAfterTheDelayThenAPeriodAfterEachCheckEnds) {
    // The task never ends, so the app and the state it uses stay alive for the whole process.
    auto* f = new UpdateServerFixture();
    // The server goes with the test however it ends; the next check is a period away by then.
    struct StopServer {
        UpdateServerFixture* f;
        // Stops the server when the test scope ends, even though the fixture itself is never
        // freed.
        ~StopServer() { f->server.reset(); }
    } stop_server{f};
    f->offer({});
    const auto first_delay = std::chrono::milliseconds(300), period = std::chrono::milliseconds(600);
    const auto start = std::chrono::steady_clock::now();
    // The lambda captures the app by pointer and the shared state by value, both of which outlive
    // the test.
    ASSERT_TRUE(spawn_task([app = &f->app, state = f->updates(), first_delay, period] {
        run_auto_update(*app, state, first_delay, period);
    }));
    ASSERT_TRUE(eventually([&] { return f->published.texts().size() >= 4; }));

    EXPECT_EQ(f->published.texts(), (Published{kChecking, available("0.0.77"), kChecking, available("0.0.77")}));
    const auto times = f->published.times();
    // The first checking publication comes at least first_delay after the task started.
    EXPECT_GE(times[0] - start, first_delay);
    // times[1] is the end of the first check and times[2] the start of the next, so the period
    // counts from when a check ends.
    EXPECT_GE(times[2] - times[1], period);
    // Automatic checks find 0.0.77 but never record an approval.
    EXPECT_FALSE(f->updates()->download_requested.load());
}

// A fake app that counts how often the configuration, kept in the managed state, is read.
struct CountingApp : FakeApp {
    // Atomic because the task thread increments it while the test thread reads it.
    std::atomic<int> context_reads{0};
    StateStore& state() override {
        ++context_reads;
        // Every call to state() counts, including the fixture's own setup calls.
        return FakeApp::state();
    }
};

TEST(AutoUpdate, NotConfiguredOnlyWaits) {
    // The task never ends, so what it uses stays alive for the whole process.
    auto* f = new UpdateAppFixture();
    f->updater_settings()["endpoints"] = nlohmann::ordered_json::array();
    auto* app = new CountingApp();
    // The counting app gets the same context and update state that the fixture uses.
    app->state().manage<GeneratedContextRef>(&f->context);
    app->state().manage<std::shared_ptr<UpdateState>>(f->updates());
    // Resetting after setup leaves only the task's reads in the count.
    app->context_reads = 0;  // the task's reads only
    ASSERT_TRUE(spawn_task([app, state = f->updates()] {
        run_auto_update(*app, state, std::chrono::milliseconds(10), std::chrono::milliseconds(10));
    }));
    // Each round looks at the configuration once; several rounds have passed by then.
    EXPECT_TRUE(eventually([&] { return app->context_reads.load() >= 5; }))
        << "the task to look at the configuration five times (" << app->context_reads.load() << ")";
    EXPECT_TRUE(f->published.texts().empty());
    // With nothing configured, the status stays idle and nothing is published.
    EXPECT_EQ(f->stored_status().state, UpdatePhase::idle);
}

}  // namespace
}  // namespace quenda::testing
