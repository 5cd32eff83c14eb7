// Installing the ready update: the backend stops first, then the installer runs and the process
// ends with 0, or the application restarts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/updates/support.h"

namespace quenda::testing {
namespace {

// How the process would have ended: "restart", or "exit_now" with its code.
FakeProcessEnd install_on_main(FakeApp& app) {
    std::optional<FakeProcessEnd> end;
    // The catch sits inside the lambda so the thrown FakeProcessEnd is stored in end. end is read
    // right after on_main, so the check below relies on the lambda having run by then.
    app.on_main([&] {
        try {
            restart_to_apply_update(app);
        } catch (const FakeProcessEnd& e) {
            end = e;
        }
    });
    // A normal return means the install neither exited nor restarted, and every test here counts
    // that as a failure.
    if (!end) throw std::runtime_error("restart_to_apply_update returned");
    return *end;
}

// The shell's hook ran once and the backend it stands for is gone.
void expect_backend_stopped(BackendStandIn& backend, pid_t pid) {
    EXPECT_EQ(backend.stops(), 1);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still counts as
    // existing, so -1 with ESRCH means the backend was both killed and waited for.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
}

std::vector<std::string> expected_installer_arguments() {
    // The installer gets these three flags followed by the test binary's own arguments.
    std::vector<std::string> args = {"--passive", "--update", "--args"};
    const auto own = ::testing::internal::GetArgvs();
    // begin() + 1 drops argv[0]. For example, a run with "--gtest_filter=X" expects {"--passive",
    // "--update", "--args", "--gtest_filter=X"}.
    args.insert(args.end(), own.begin() + 1, own.end());
    return args;
}

std::string zip_of(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is built by the test Python interpreter and its bytes are returned. Each entry
    // is a pair of name in the archive and content.
    std::vector<std::string> argv = {QUENDA_TEST_PYTHON, "-c",
                                     "import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                     "    for name, path in zip(sys.argv[2::2], sys.argv[3::2]):\n"
                                     "        z.write(path, name)\n",
                                     (dir / "package.zip").string()};
    // Each content goes to its own numbered file (entry-0, entry-1, ...), so entry names with
    // spaces never become paths on disk. The script pairs the names at sys.argv[2::2] with the
    // paths at sys.argv[3::2].
    int n = 0;
    for (const auto& [name, content] : entries) {
        const fs::path file = dir / ("entry-" + std::to_string(n++));
        write_file(file, content);
        argv.push_back(name);
        argv.push_back(file.string());
    }
    run_ok(argv);
    return read_file(dir / "package.zip");
}

std::vector<fs::path> installer_files(const fs::path& temp_root) {
    std::vector<fs::path> found;
    // The suffix is matched at any depth, so copies inside nested updater folders are found too.
    for (const auto& entry : fs::recursive_directory_iterator(temp_root))
        if (entry.path().filename().string().ends_with("-installer.run")) found.push_back(entry.path());
    return found;
}

TEST(UpdateInstall, NothingReadyStopsTheBackendAndRestarts) {
    UpdateAppFixture f;
    const pid_t pid = f.backend.start();
    // Even a ready status with a version makes the install run nothing here: it only restarts,
    // with no message.
    f.set_status(UpdatePhase::ready, "0.0.77");  // the status is not consulted
    StderrCapture err;
    const FakeProcessEnd end = install_on_main(f.app);
    EXPECT_EQ(end.kind, "restart");
    expect_backend_stopped(f.backend, pid);
    EXPECT_EQ(err.text(), "");
}

TEST(UpdateInstall, RunsTheDownloadedInstallerAfterStoppingTheBackend) {
    // The same flow runs twice: first with the raw installer as the package, then with the
    // installer wrapped in a ZIP next to an unrelated file.
    for (const bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "in a ZIP" : "bare");
        UpdateServerFixture f;
        const pid_t pid = f.backend.start();
        // The marker is expected to hold "backend-gone" and then the installer arguments, one per
        // line. That order shows the backend pid was gone when the installer started.
        const std::string installer = fake_installer_script(f.marker(), pid);
        f.offer({.package = zipped
                                ? zip_of(f.dir.path, {{"README.txt", "read me"}, {"Quenda Code-0.0.77.run", installer}})
                                : installer});
        ASSERT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);

        StderrCapture err;
        const FakeProcessEnd end = install_on_main(f.app);
        EXPECT_EQ(end.kind, "exit_now");
        EXPECT_EQ(end.code, 0);
        expect_backend_stopped(f.backend, pid);
        // The stored ready version is cleared even though the process is about to exit.
        EXPECT_EQ(f.stored_ready_version(), std::nullopt);
        EXPECT_EQ(err.text(), "");

        // The marker may appear only after install_on_main has returned, so it is polled.
        ASSERT_TRUE(eventually([&] { return fs::exists(f.marker()); }));
        std::vector<std::string> expected = {"backend-gone"};
        for (const auto& a : expected_installer_arguments()) expected.push_back(a);
        EXPECT_EQ(read_lines(f.marker()), expected);

        const auto files = installer_files(f.dir.path);
        ASSERT_EQ(files.size(), 1u);
        // The copy is named "<name>-<version>-installer.run" and sits in a folder starting with
        // "<name>-<version>-updater-", in both the bare and the ZIP case.
        EXPECT_EQ(files[0].filename(), "Quenda Code-0.0.77-installer.run");
        EXPECT_TRUE(files[0].parent_path().filename().string().starts_with("Quenda Code-0.0.77-updater-"));
        EXPECT_EQ(read_file(files[0]), installer);
        // Masking with perms::all drops the special bits, so exactly owner read, write and execute
        // are required, with nothing for group or others.
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

// Hardened hosts mount the temporary folder noexec; the installer then runs from the runtime
// folder instead, and the verified download is not thrown away on a start that cannot work.
TEST(UpdateInstall, ATemporaryFolderMountedNoexecStillInstalls) {
    TempDir temp;
    // Before the fixture starts its threads: they must live in the mount namespace of this one.
    NoexecMount noexec(temp.path);
    if (noexec.error()) GTEST_SKIP() << "this host lets no test mount a noexec tmpfs: " << *noexec.error();

    UpdateServerFixture f;
    f.offer({});
    ASSERT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);
    // With no fixed root, the folders come from the environment set below. TMPDIR points at the
    // noexec mount and XDG_RUNTIME_DIR at an executable folder.
    f.updates()->service.temp_root.clear();  // the program's own choice of folder
    const fs::path runtime = f.dir.path / "runtime";
    fs::create_directories(runtime);
    ScopedEnv tmpdir("TMPDIR", noexec.path().string()), runtime_dir("XDG_RUNTIME_DIR", runtime.string());

    StderrCapture err;
    const FakeProcessEnd end = install_on_main(f.app);
    EXPECT_EQ(end.kind, "exit_now");
    EXPECT_EQ(err.text(), "");
    ASSERT_TRUE(eventually([&] { return fs::exists(f.marker()); })) << "the installer to leave its marker";
    const auto files = installer_files(runtime);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "Quenda Code-0.0.77-installer.run");
    // The empty noexec folder shows that no copy of the installer was left behind there.
    EXPECT_TRUE(fs::is_empty(noexec.path()));
}

// The version is part of the installer's folder and file names: the longest version a check
// accepts still makes names that the file system takes.
TEST(UpdateInstall, TheLongestAcceptedVersionInstalls) {
    UpdateServerFixture f;
    // "0.0.77-rc." is 10 bytes long, so the version is exactly kMaxUpdateVersionBytes long.
    const std::string version = "0.0.77-rc." + std::string(kMaxUpdateVersionBytes - 10, 'a');
    f.offer({.version = version, .file_name = "package"});
    ASSERT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);

    StderrCapture err;
    const FakeProcessEnd end = install_on_main(f.app);
    EXPECT_EQ(end.kind, "exit_now");
    EXPECT_EQ(err.text(), "");
    ASSERT_TRUE(eventually([&] { return fs::exists(f.marker()); })) << "the installer to leave its marker";
    const auto files = installer_files(f.dir.path);
    ASSERT_EQ(files.size(), 1u);
    for (const std::string& name : {files[0].filename().string(), files[0].parent_path().filename().string()}) {
        // 255 bytes is the per-name limit of common Linux file systems. Both the file and its
        // folder must fit once name, version and suffix are joined.
        EXPECT_LE(name.size(), 255u) << name;
        // Only the start is checked, so the names may shorten the version's tail.
        EXPECT_TRUE(name.starts_with("Quenda Code-0.0.77-rc.aaaa")) << name;
    }
}

TEST(UpdateInstall, UnrecognisedPackageWritesOneLineAndRestarts) {
    struct Case {
        std::string name;
        // The package is built per case from the fixture, because the ZIP has to be written into
        // the fixture's folder.
        std::function<std::string(UpdateServerFixture&)> package;
        std::string reason;
    };
    // clang-format off
    const Case cases[] = {
        {"plain text", [](auto&) { return std::string("not an installer\n"); },
         "the update package is neither an installer nor a ZIP archive holding one"},
        {"ZIP without an installer",
         [](auto& f) { return zip_of(f.dir.path, {{"setup.exe", "MZ"}}); },
         "the update archive holds no installer (\".run\" entry)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServerFixture f;
        const pid_t pid = f.backend.start();
        f.offer({.package = c.package(f)});
        ASSERT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);

        StderrCapture err;
        const FakeProcessEnd end = install_on_main(f.app);
        // A package that cannot be used leads to a restart rather than an exit, with exactly one
        // line on stderr.
        EXPECT_EQ(end.kind, "restart");
        EXPECT_EQ(err.text(), "[updater] failed to install the update: " + c.reason + "\n");
        expect_backend_stopped(f.backend, pid);
        EXPECT_EQ(f.stored_ready_version(), std::nullopt);  // not retried
        // No installer file may be created for a rejected package.
        EXPECT_TRUE(installer_files(f.dir.path).empty());
    }
}

TEST(UpdateInstall, BrokenReadyLockRestartsWithoutInstalling) {
    UpdateServerFixture f;
    const pid_t pid = f.backend.start();
    *f.updates()->ready_update.lock() = stored_download("0.0.77", fake_installer_script(f.marker()));
    f.updates()->ready_update.break_lock();
    StderrCapture err;
    EXPECT_EQ(install_on_main(f.app).kind, "restart");
    EXPECT_EQ(err.text(), "");
    expect_backend_stopped(f.backend, pid);
    EXPECT_TRUE(installer_files(f.dir.path).empty());
}

TEST(UpdateInstall, InstallsTheStoredDownloadWhileANewerOneIsAnnounced) {
    UpdateServerFixture f;
    f.offer({.version = "0.0.77"});
    ASSERT_EQ(approve_update(f.app, f.updates()).state, UpdatePhase::ready);
    // A newer offer plus a check moves the state to available. The approved 0.0.77 download is
    // still what gets installed.
    f.offer({.version = "0.0.78"});
    ASSERT_EQ(check_for_update_now(f.app, f.updates(), std::nullopt).state, UpdatePhase::available);

    const FakeProcessEnd end = install_on_main(f.app);
    EXPECT_EQ(end.kind, "exit_now");
    ASSERT_TRUE(eventually([&] { return fs::exists(f.marker()); }));
    const auto files = installer_files(f.dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "Quenda Code-0.0.77-installer.run");
}

TEST(UpdateInstall, TestReleaseScriptMakesAnInstallableRelease) {
    for (const bool zipped : {false, true}) {
        SCOPED_TRACE(zipped ? "--zip" : "bare");
        TempDir dir;
        const fs::path out = dir.path / "release";
        std::vector<std::string> argv = {QUENDA_TEST_PYTHON,
                                         QUENDA_UPDATES_TEST_DIR "/make_test_release.py",
                                         out.string(),
                                         "--base-url",
                                         "https://127.0.0.1:PORT/files",
                                         "--version",
                                         "0.0.80"};
        if (zipped) argv.push_back("--zip");
        const RunResult made = run(argv);
        ASSERT_EQ(made.status, 0) << made.output;
        // The release script's first output line is used as the public key in the updater
        // settings.
        const std::string pubkey = made.output.substr(0, made.output.find('\n'));

        HttpsServer server(out / "www", out / "tls" / "server.pem", out / "tls" / "server.key", dir.path / "log");
        std::string manifest = read_file(out / "www" / "latest.json");
        // The manifest carries the placeholder PORT because the server's port is known only once
        // it is running. The 4 is the length of "PORT".
        manifest.replace(manifest.find("PORT"), 4, std::to_string(server.port()));
        write_file(out / "www" / "latest.json", manifest);

        UpdateAppFixture f;
        f.updater_settings() = {{"endpoints", {server.url("/files/latest.json")}}, {"pubkey", pubkey}};
        f.updates()->service.ca_file = (out / "tls" / "ca.pem").string();
        // Setting temp_root to the test folder keeps the installer copy inside this test's
        // directory.
        f.updates()->service.temp_root = dir.path;
        const UpdateStatus s = approve_update(f.app, f.updates());
        ASSERT_EQ(s.state, UpdatePhase::ready) << s.error.value_or("");
        EXPECT_EQ(s.version, "0.0.80");

        EXPECT_EQ(install_on_main(f.app).kind, "exit_now");
        ASSERT_TRUE(eventually([&] { return fs::exists(out / "installer-ran"); }));
        // The script-made installer records only its arguments, without the "backend-gone" line
        // that the fake script writes first.
        EXPECT_EQ(read_lines(out / "installer-ran"), expected_installer_arguments());
    }
}

}  // namespace
}  // namespace quenda::testing
