// The updater against a real HTTPS server on 127.0.0.1 with a throwaway CA.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/update_server.h"
#include "updates/updater.h"

namespace quenda {
namespace {

using namespace quenda::testing;

// Shares one temporary directory, TLS material, two key pairs, a signed package and two HTTPS
// servers across every test of the suite, all held in static pointers so the static helpers below
// can reach them.
class UpdaterHttps : public SharedFixtureSuite<UpdaterHttps> {
protected:
    // Befriends the base template so it can reach the protected set_up_suite.
    friend SharedFixtureSuite<UpdaterHttps>;
    // The order matters: certificates, keys and package must exist before the signatures are made,
    // and the servers must exist before the manifests, because each manifest embeds server_->url
    // of the package.
    static void set_up_suite() {
        dir_ = new TempDir();
        const fs::path& d = dir_->path;
        // The script writes its certificates into tls; later code relies on ca.pem, server.pem,
        // server.key, other-server.pem and other-server.key being there.
        run_ok({"bash", QUENDA_TEST_SUPPORT_DIR "/https_make_certs.sh", (d / "tls").string()});
        fs::create_directories(d / "www");
        // Two distinct key pairs named update and other; updater() trusts only keys_, so anything
        // signed with other_keys_ must be refused.
        keys_ = new MinisignKeys(make_minisign_keys(d, "update"));
        other_keys_ = new MinisignKeys(make_minisign_keys(d, "other"));

        // 3 MiB plus 17 bytes, which is 3145745 bytes: big enough that a download arrives in more
        // than one chunk, as DownloadReportsChunksAndReturnsOnlyVerifiedBytes requires.
        std::string package(3 * 1024 * 1024 + 17, '\0');
        // Each byte is derived from its index, so the content is not uniform.
        for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 2654435761u) >> 13);
        package_ = new std::string(package);
        write_file(d / "www" / "package", package);
        // Both signatures cover the untampered file; the base64 text is what manifests and Release
        // carry in their signature field.
        signature_ = new std::string(base64(minisign_sign(*keys_, d / "www" / "package")));
        other_signature_ = new std::string(base64(minisign_sign(*other_keys_, d / "www" / "package")));
        package[1000] ^= 1;
        // Differs from package by one flipped bit at byte 1000 but is served with signature_, so
        // verification must fail.
        write_file(d / "www" / "tampered", package);

        // Both servers serve the same www tree; untrusted_ presents other-server.pem, which the
        // tests expect the suite's ca.pem not to vouch for, and logs to its own file so the check
        // test can show it got no request.
        server_ = new HttpsServer(d / "www", d / "tls" / "server.pem", d / "tls" / "server.key", d / "log");
        untrusted_ =
            new HttpsServer(d / "www", d / "tls" / "other-server.pem", d / "tls" / "other-server.key", d / "log-other");

        // Every manifest is identical apart from its version: one linux-x86_64-run platform whose
        // url is the package on server_ and whose signature is signature_.
        auto manifest = [&](const std::string& version) {
            return nlohmann::json{
                {"version", version},
                {"notes", "n"},
                {"pub_date", "2024-05-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64-run", {{"url", server_->url("/files/package")}, {"signature", *signature_}}}}}}
                .dump();
        };
        // Written with a leading v; CheckAnswersByStatusVersionAndTransport expects it back as
        // version 0.1.0.
        write_file(d / "www" / "newer.json", manifest("v0.1.0"));
        // Against the current version 0.0.76 used by updater(), same and older must both count as
        // no update.
        write_file(d / "www" / "same.json", manifest("0.0.76"));
        write_file(d / "www" / "older.json", manifest("0.0.75"));
        write_file(d / "www" / "bad.json", "<html>oops</html>");
        // Named as the template in RequestCarriesTemplateValuesAndHeaders expands, and carrying
        // 0.0.77, so the check finds an update only if the expansion hit this file.
        write_file(d / "www" / "m-linux-x86_64-run-0.0.76.json", manifest("0.0.77"));
    }
    // Deletes in the reverse order of set_up_suite, servers before the directory whose files they
    // serve and log to.
    static void TearDownTestSuite() {
        clear_setup_error();
        delete untrusted_;
        delete server_;
        delete other_signature_;
        delete signature_;
        delete package_;
        delete other_keys_;
        delete keys_;
        delete dir_;
    }

    // Each call makes a fresh updater that trusts keys_ and the suite's ca.pem and takes 0.0.76 as
    // the running version; limits default to those of UpdateTimeLimits.
    static Updater updater(std::vector<std::string> endpoints, const UpdateTimeLimits& limits = {}) {
        auto u = make_updater(std::move(endpoints), keys_->public_base64, *parse_semver("0.0.76"),
                              (dir_->path / "tls" / "ca.pem").string(), limits);
        EXPECT_TRUE(u) << u.error();
        return std::move(*u);
    }
    // A release built by hand, so download tests need no manifest; only url and signature vary per
    // case.
    static Release release(const std::string& url, const std::string& signature) {
        return Release{.version = "0.1.0", .semver = *parse_semver("0.1.0"), .url = url, .signature = signature};
    }
    // The requests the server has seen, as {"path", "headers"} objects.
    static std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        // server_ writes one JSON object per line to this log; untrusted_ writes to log-other
        // instead, so its requests never appear here.
        std::stringstream ss(read_file(dir_->path / "log"));
        for (std::string line; std::getline(ss, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    static inline TempDir* dir_ = nullptr;
    static inline MinisignKeys* keys_ = nullptr;
    static inline MinisignKeys* other_keys_ = nullptr;
    static inline std::string* package_ = nullptr;
    static inline std::string* signature_ = nullptr;
    static inline std::string* other_signature_ = nullptr;
    static inline HttpsServer* server_ = nullptr;
    static inline HttpsServer* untrusted_ = nullptr;
};

// Each case gets a one-endpoint updater and expects exactly one outcome: an error containing
// error, a release with version, or no update.
TEST_F(UpdaterHttps, CheckAnswersByStatusVersionAndTransport) {
    const std::string plain_http = "http://127.0.0.1:" + std::to_string(server_->port());
    const struct {
        const char* name;
        std::string endpoint;
        const char* version;  // expected release; nullptr = no update (when error is nullptr)
        const char* error;
        // clang-format off
    } cases[] = {
        {"204", server_->url("/status/204"), nullptr, nullptr},
        {"older version", server_->url("/files/older.json"), nullptr, nullptr},
        {"same version", server_->url("/files/same.json"), nullptr, nullptr},
        {"newer version", server_->url("/files/newer.json"), "0.1.0", nullptr},
        {"redirect to https", server_->url("/redirect?to=" + server_->url("/files/newer.json")), "0.1.0", nullptr},
        {"500", server_->url("/status/500"), nullptr, "answered " },
        {"404", server_->url("/status/404"), nullptr, "with HTTP status 404"},
        {"not JSON", server_->url("/files/bad.json"), nullptr, "invalid update manifest: the body is not JSON"},
        {"untrusted certificate", untrusted_->url("/files/newer.json"), nullptr, "certificate"},
        {"redirect to plain http", server_->url("/redirect?to=" + plain_http + "/files/newer.json"), nullptr, "failed to fetch"},
        {"plain http endpoint", plain_http + "/files/newer.json", nullptr, "failed to fetch"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = updater({c.endpoint}).check();
        if (c.error) {
            // Errors are matched by substring, so the 500 case only requires the word answered and
            // the certificate case any mention of certificate.
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        } else if (c.version) {
            ASSERT_TRUE(r) << r.error();
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->version, c.version);
            // However the manifest was reached, even through the redirect, the release keeps the
            // url and signature written in the file.
            EXPECT_EQ((*r)->url, server_->url("/files/package"));
            EXPECT_EQ((*r)->signature, *signature_);
            EXPECT_EQ((*r)->notes, "n");
        } else {
            ASSERT_TRUE(r) << r.error();
            // 204, older and same all land here: success holding an empty optional.
            EXPECT_FALSE(r->has_value());
        }
    }
    // The untrusted server never got as far as a request.
    EXPECT_EQ(read_file(dir_->path / "log-other"), "");
}

// Three failures of different kinds (HTTP 500, a refused connection on port 1, a body that is not
// JSON) are each skipped until the fourth endpoint yields 0.1.0.
TEST_F(UpdaterHttps, FailingEndpointsHandOverToTheNext) {
    const std::string refused = "https://127.0.0.1:1/latest.json";
    auto r = updater({server_->url("/status/500"), refused, server_->url("/files/bad.json"),
                      server_->url("/files/newer.json")})
                 .check();
    ASSERT_TRUE(r && *r) << (r ? "no update" : r.error());
    EXPECT_EQ((*r)->version, "0.1.0");

    // When every endpoint fails, the error names only the last one: the 404 of the missing file
    // gives way to the 503.
    r = updater({server_->url("/files/newer.json.missing"), server_->url("/status/503")}).check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update server answered " + server_->url("/status/503") + " with HTTP status 503");

    // 204 ends the search: nothing after it is asked.
    r = updater({server_->url("/status/204"), server_->url("/files/newer.json")}).check();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

// The endpoint mixes literal {{...}} placeholders with a percent-encoded %7B%7Bbundle_type%7D%7D;
// both are expanded, giving /files/m-linux-x86_64-run-0.0.76.json, which serves version 0.0.77.
TEST_F(UpdaterHttps, RequestCarriesTemplateValuesAndHeaders) {
    auto r = updater({server_->url("/files/m-{{target}}-{{arch}}-%7B%7Bbundle_type%7D%7D-{{current_version}}.json")})
                 .check();
    ASSERT_TRUE(r && *r) << (r ? "no update" : r.error());
    EXPECT_EQ((*r)->version, "0.0.77");
    const auto log = requests();
    auto it = std::find_if(log.begin(), log.end(),
                           [](const auto& e) { return e["path"] == "/files/m-linux-x86_64-run-0.0.76.json"; });
    ASSERT_NE(it, log.end());
    // The check request asks for JSON and names itself quenda-code/ followed by the current
    // version.
    EXPECT_EQ((*it)["headers"]["accept"], "application/json");
    EXPECT_EQ((*it)["headers"]["user-agent"], "quenda-code/0.0.76");
}

TEST_F(UpdaterHttps, DownloadReportsChunksAndReturnsOnlyVerifiedBytes) {
    // Runs once against a response with a content length and once against a chunked one without.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked, no length" : "with content length");
        std::uint64_t seen = 0;
        std::size_t calls = 0, with_length = 0;
        auto path = chunked ? "/chunked/package" : "/files/package";
        // The endpoint /x is never fetched here; download uses only the release's url and
        // signature.
        auto bytes = updater({server_->url("/x")})
                         .download(release(server_->url(path), *signature_),
                                   [&](std::size_t n, std::optional<std::uint64_t> total) {
                                       seen += n;
                                       ++calls;
                                       // The total is passed only when the server sent a length,
                                       // so with_length ends equal to calls for the plain file and
                                       // at zero for the chunked one.
                                       if (total) {
                                           ++with_length;
                                           EXPECT_EQ(*total, package_->size());
                                       }
                                   });
        ASSERT_TRUE(bytes) << bytes.error();
        // The returned bytes must equal the package exactly, and the progress must sum to its
        // size, 3145745 bytes in both passes.
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == *package_);
        EXPECT_EQ(seen, package_->size());
        EXPECT_GT(calls, 1u);
        EXPECT_EQ(with_length, chunked ? 0u : calls);
    }
    const auto log = requests();
    auto it = std::find_if(log.begin(), log.end(), [](const auto& e) { return e["path"] == "/chunked/package"; });
    ASSERT_NE(it, log.end());
    // The package request asks for octet-stream rather than JSON.
    EXPECT_EQ((*it)["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ((*it)["headers"]["user-agent"], "quenda-code/0.0.76");
}

// Each case must fail with an error containing its text: a bad status, tampering with or without a
// content length, a cut-off transfer, an announced size one byte above the 1073741824-byte limit,
// the wrong key, bad base64, an untrusted certificate or a downgrade to plain http.
TEST_F(UpdaterHttps, DownloadFailuresReturnNoBytes) {
    const std::string plain_http = "http://127.0.0.1:" + std::to_string(server_->port());
    const struct {
        const char* name;
        std::string url;
        std::string signature;
        const char* error;
        // clang-format off
    } cases[] = {
        {"500", server_->url("/status/500"), *signature_, "with HTTP status 500"},
        {"tampered package", server_->url("/files/tampered"), *signature_, "the update signature does not match the package"},
        {"tampered package, no content length", server_->url("/chunked/tampered"), *signature_,
         "the update signature does not match the package"},
        {"truncated transfer", server_->url("/truncated/package"), *signature_, "failed to fetch"},
        {"announced above the bound", server_->url("/announce/1073741825/package"), *signature_,
         "the server announced 1073741825 bytes, more than the limit of 1073741824 bytes"},
        {"signed with another key", server_->url("/files/package?other"), *other_signature_, "the update was signed with key"},
        {"malformed signature", server_->url("/files/package?malformed"), "%%%", "the update signature is not valid base64"},
        {"untrusted certificate", untrusted_->url("/files/package"), *signature_, "certificate"},
        {"redirect to plain http", server_->url("/redirect?to=" + plain_http + "/files/package"), *signature_, "failed to fetch"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null progress callback is accepted; the ?other and ?malformed queries only tag those
        // URLs so the loop below can show they were never requested.
        auto r = updater({server_->url("/x")}).download(release(c.url, c.signature), nullptr);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
    // A signature that cannot verify is refused before any request.
    for (const auto& e : requests())
        EXPECT_FALSE(e["path"].get<std::string>().starts_with("/files/package?")) << e["path"];
}

// Drives http_get directly with a 100000-byte body limit and a sink that counts what it is handed.
TEST_F(UpdaterHttps, EndlessBodiesAreCutOff) {
    HttpConfig config{.user_agent = "t", .ca_file = (dir_->path / "tls" / "ca.pem").string(), .max_body_bytes = 100000};
    std::uint64_t received = 0;
    auto count = [&](std::span<const std::uint8_t> chunk,
                     std::optional<std::uint64_t>) -> std::expected<void, std::string> {
        received += chunk.size();
        return {};
    };
    auto r = http_get(config, server_->url("/endless/200"), {}, count);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("the response is larger than the limit of 100000 bytes"), std::string::npos) << r.error();
    // The sink never sees more than the limit, even though the server never stops sending.
    EXPECT_LE(received, 100000u);

    // An error status is answered at once; its body never reaches the sink.
    received = 0;
    r = http_get(config, server_->url("/endless/500"), {}, count);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(received, 0u);

    // A sink's own error stops the transfer and comes back unchanged.
    r = http_get(config, server_->url("/files/newer.json"), {},
                 [](std::span<const std::uint8_t>, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
                     return std::unexpected(std::string("enough"));
                 });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "enough");
}

// A server that keeps sending a trickle never holds a request for long. The bounds are
// shortened here; the program's own are a minute.
TEST_F(UpdaterHttps, TricklingServersAreCutOff) {
    {
        // Two bytes a second cannot finish the manifest inside 1500 ms, so the whole request times
        // out and the error starts with the failing url.
        SCOPED_TRACE("manifest at 2 bytes a second, the request bounded as a whole");
        const std::string url = server_->url("/slow/2/newer.json");
        auto r = updater({url}, {.manifest = std::chrono::milliseconds(1500)}).check();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("failed to fetch " + url + ": ")) << r.error();
        EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    }
    {
        // At 512 bytes a second, the average over a 2-second window stays below the 4096-byte
        // floor, so the download is dropped as too slow instead of waiting out all 3145745 bytes.
        SCOPED_TRACE("package at 512 bytes a second, below the floor on the average speed");
        const std::string url = server_->url("/slow/512/package");
        auto r = updater({server_->url("/x")},
                         {.package_min_bytes_per_second = 4096, .package_speed_window = std::chrono::seconds(2)})
                     .download(release(url, *signature_), nullptr);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("failed to fetch " + url + ": ")) << r.error();
        EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
    }
}

// make_updater needs no server: an empty endpoint list and a key that is not base64 are each
// refused with their own message.
TEST(MakeUpdater, RefusesMissingEndpointsAndBadKeys) {
    const SemVer v = *parse_semver("0.0.76");
    auto r = make_updater({}, "RWQ=", v, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no update endpoints are configured");
    r = make_updater({"https://127.0.0.1/latest.json"}, "not base64!", v, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the update public key is not valid base64");
}

}  // namespace
}  // namespace quenda
