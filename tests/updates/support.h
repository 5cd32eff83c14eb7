#pragma once
// Shared set-up of the update manager tests: a fake app with the managed records start-up and
// setup register, a record of every status published, and a loopback HTTPS update server with
// a throwaway CA and Minisign keys made by the real tools.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "platform/child_process.h"
#include "tests/support/fake_app.h"
#include "tests/support/update_server.h"
#include "updates/update_manager.h"

namespace quenda::testing {

// What the update manager publishes to its listener (UpdateState::on_status), in order, with
// the time and thread of each publication.
class Publications {
public:
    // Called with each status as it is published, on the publishing thread (set before use).
    std::function<void(const UpdateStatus&)> on_publish;

    void record(const UpdateStatus& status) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            statuses_.push_back(status);
            times_.push_back(std::chrono::steady_clock::now());
            threads_.push_back(std::this_thread::get_id());
        }
        if (on_publish) on_publish(status);
    }
    std::vector<UpdateStatus> statuses() {
        std::lock_guard<std::mutex> l(mutex_);
        return statuses_;
    }
    // Each status as its phase and version: "checking", "available 0.0.77", "error", ...
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : statuses())
            out.push_back(std::string(to_string(s.state)) + (s.version ? " " + *s.version : ""));
        return out;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard<std::mutex> l(mutex_);
        return times_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> l(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<UpdateStatus> statuses_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::vector<std::thread::id> threads_;
};

// What the shell hands the update manager to stop the backend with: here a real child process
// that the hook kills and reaps, and a count of the hook's calls.
class BackendStandIn {
public:
    ~BackendStandIn() { stop_child(); }

    // Starts the child; its pid.
    pid_t start() {
        auto child = ChildProcess::spawn(
            {.program = "/bin/sleep", .args = {"60"}, .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
        if (!child) throw std::runtime_error("cannot start the backend stand-in: " + child.error());
        std::lock_guard<std::mutex> l(mutex_);
        child_ = std::move(*child);
        return child_->id();
    }
    // The hook.
    void stop() {
        ++stops_;
        stop_child();
    }
    int stops() const { return stops_.load(); }

private:
    void stop_child() {
        std::lock_guard<std::mutex> l(mutex_);
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }
    std::mutex mutex_;
    std::optional<ChildProcess> child_;
    std::atomic<int> stops_{0};
};

// The fake app with the real generated context and UpdateState as start-up registers it, the
// hooks setup installs: a listener that records every publication and a backend stand-in.
struct UpdateAppFixture {
    GeneratedContext context = build_generated_context(EmbeddedAssetTable{});
    FakeApp app;
    Publications published;
    BackendStandIn backend;

    UpdateAppFixture() {
        app.state().manage<GeneratedContextRef>(&context);
        app.state().manage<std::shared_ptr<UpdateState>>(std::make_shared<UpdateState>());
        updates()->on_status = [this](const UpdateStatus& status) { published.record(status); };
        updates()->stop_backend = [this] { backend.stop(); };
    }
    std::shared_ptr<UpdateState> updates() { return *app.state().try_get<std::shared_ptr<UpdateState>>(); }
    nlohmann::ordered_json& updater_settings() { return context.config.plugin_settings["updater"]; }

    void set_status(UpdatePhase state, std::optional<std::string> version = std::nullopt,
                    std::optional<std::string> error = std::nullopt) {
        auto s = updates()->status.lock();
        *s = UpdateStatus{.state = state, .version = std::move(version), .error = std::move(error)};
    }
    UpdateStatus stored_status() {
        auto s = updates()->status.lock();
        return *s;
    }
    std::optional<std::string> stored_ready_version() {
        auto slot = updates()->ready_update.lock();
        if (!slot->has_value()) return std::nullopt;
        return (*slot)->release.version;
    }
};

// A download as an earlier check would have stored it.
inline ReadyUpdate stored_download(const std::string& version, std::string_view bytes) {
    Release release;
    release.version = version;
    return ReadyUpdate{.release = std::move(release), .bytes = PackageBytes::copy_of(bytes_of(bytes))};
}

// A package that runs as an installer: records its arguments, and whether the process whose
// pid it was given still existed, in <marker>.
inline std::string fake_installer_script(const fs::path& marker, pid_t backend_pid = 0) {
    std::string s = "#!/bin/sh\n";
    s += "marker='" + marker.string() + "'\n";
    s += "{ if kill -0 " + std::to_string(backend_pid) +
         " 2>/dev/null; then echo backend-alive; else echo backend-gone; fi\n";
    s += "  printf '%s\\n' \"$@\"; } > \"$marker.tmp\" && mv \"$marker.tmp\" \"$marker\"\n";
    return s;
}

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What one package offer in latest.json looks like.
struct Offer {
    std::string version = "0.0.77";
    std::string package{};          // empty: a fake installer
    std::string route = "/files/";  // the server route the package is fetched through
    std::string url_path{};         // set: the package's address on the server instead
    std::string platform_key = "linux-x86_64-run";
    enum class Signer { Update, Other, None } signer = Signer::Update;
    bool legacy = false;
    bool tamper = false;      // one byte changes after signing
    std::string file_name{};  // the package's file on the server; empty: "package-<version>"
};

// TLS material and Minisign keys, made once per test process by the real tools.
struct UpdateServerMaterial {
    TempDir dir;
    MinisignKeys keys, other_keys;
    UpdateServerMaterial() {
        run_ok({"bash", QUENDA_TEST_SUPPORT_DIR "/https_make_certs.sh", (dir.path / "tls").string()});
        keys = make_minisign_keys(dir.path, "update");
        other_keys = make_minisign_keys(dir.path, "other");
    }
    static const UpdateServerMaterial& shared() {
        static const UpdateServerMaterial material;
        return material;
    }
};

// The fake app plus a loopback HTTPS update server that the update settings point at.
struct UpdateServerFixture : UpdateAppFixture {
    const UpdateServerMaterial& material = UpdateServerMaterial::shared();
    const MinisignKeys& keys = material.keys;
    const MinisignKeys& other_keys = material.other_keys;
    TempDir dir;
    std::unique_ptr<HttpsServer> server;

    UpdateServerFixture() {
        fs::create_directories(www());
        server = std::make_unique<HttpsServer>(www(), tls("server.pem"), tls("server.key"), dir.path / "requests.log");
        updates()->service.ca_file = tls("ca.pem").string();
        updates()->service.temp_root = dir.path;
        updater_settings() = {{"endpoints", {server->url("/files/latest.json")}}, {"pubkey", keys.public_base64}};
    }

    fs::path tls(const std::string& name) const { return material.dir.path / "tls" / name; }
    fs::path www() const { return dir.path / "www"; }
    fs::path marker() const { return dir.path / "installer-ran"; }

    void endpoint(const std::string& path) { updater_settings()["endpoints"] = {server->url(path)}; }
    void manifest(const nlohmann::json& m) { write_file(www() / "latest.json", m.dump()); }
    void manifest_text(const std::string& text) { write_file(www() / "latest.json", text); }

    // Writes the package and a manifest offering it; returns the package bytes.
    std::string offer(const Offer& o) {
        const std::string name = o.file_name.empty() ? "package-" + o.version : o.file_name;
        std::string package = o.package.empty() ? fake_installer_script(marker()) : o.package;
        write_file(www() / name, package);
        std::string signature;
        if (o.signer != Offer::Signer::None)
            signature =
                base64(minisign_sign(o.signer == Offer::Signer::Update ? keys : other_keys, www() / name, o.legacy));
        if (o.tamper) {
            package[package.size() / 2] ^= 0x20;
            write_file(www() / name, package);
        }
        manifest(
            {{"version", o.version},
             {"notes", "test"},
             {"pub_date", "2025-01-01T00:00:00Z"},
             {"platforms",
              {{o.platform_key,
                {{"url", server->url(o.url_path.empty() ? o.route + name : o.url_path)}, {"signature", signature}}}}}});
        return package;
    }

    // The paths the server was asked for, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> paths;
        for (const auto& line : read_lines(dir.path / "requests.log"))
            paths.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
        return paths;
    }
};

}  // namespace quenda::testing
