/*
 * Exercises the update installer: telling a package's kind from its leading bytes, choosing folder
 * roots from environment variables, and install_update_package, which writes the installer into a
 * fresh private folder and starts it. The installer is taken either whole or from the single .run
 * entry of a ZIP. The Install fixture supplies a temporary directory, a shell installer that
 * writes its argv, stdin target and session into a report file, a reaper that waits for the
 * started pid and reads that report, and a helper that builds ZIPs with the zip tool. Each test
 * installs first and only then waits on the returned pid.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/support/update_server.h"
#include "updates/installer.h"
#include "updates/manifest.h"

namespace quenda {
namespace {

using namespace quenda::testing;

// Only a complete prefix decides: the ELF magic or "#!" means an installer, and either ZIP
// signature shown means zip. A shorter prefix, a leading space or any other bytes give unknown. An
// ELF header followed by ZIP bytes stays an installer, so the installer test wins over the zip
// one.
TEST(UpdatePackageKind, IsToldByLeadingBytes) {
    const struct {
        std::string bytes;
        UpdatePackageKind kind;
        // clang-format off
    } cases[] = {
        {std::string("\177ELF\x02\x01\x01", 7), UpdatePackageKind::installer},
        {"#!/bin/sh\necho hi\n", UpdatePackageKind::installer},
        {"#!", UpdatePackageKind::installer},
        {std::string("PK\x03\x04", 4) + "rest", UpdatePackageKind::zip},
        {std::string("PK\x05\x06", 4) + std::string(18, '\0'), UpdatePackageKind::zip},  // an empty archive
        {std::string("\177ELF", 4) + "PK\x03\x04", UpdatePackageKind::installer},
        {"", UpdatePackageKind::unknown},
        {"#", UpdatePackageKind::unknown},
        {"\177EL", UpdatePackageKind::unknown},
        {"MZ\x90\x00", UpdatePackageKind::unknown},
        {"PK", UpdatePackageKind::unknown},
        {" #!/bin/sh", UpdatePackageKind::unknown},
        {std::string("\xd0\xcf\x11\xe0", 4), UpdatePackageKind::unknown},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(detect_update_package_kind(bytes_of(c.bytes)), c.kind) << c.bytes;
}

class Install : public ::testing::Test {
protected:
    TempDir dir;
    // Created on demand and passed as the only root to most installs; tests compare the
    // installer's path against it.
    fs::path temp_root() {
        fs::create_directories(dir.path / "tmp");
        return dir.path / "tmp";
    }
    // A fake installer that records its arguments, stdin and session, then drops a marker.
    std::string fake_installer() {
        // The report is written under a .tmp name and then moved, so it appears whole. $0 shows
        // the path the installer was started by. Each argument is bracketed so spaces and quotes
        // stay visible. The fourth field after the command name in /proc/<pid>/stat is the session
        // id.
        const std::string out = (dir.path / "report").string();
        return "#!/bin/sh\n"
               "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;\n"
               "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\";\n"
               "  printf 'session_leader=%s\\n' \"$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f4)\"; printf "
               "'pid=%s\\n' $$;\n"
               "} > '" +
               out +
               ".tmp'\n"
               "mv '" +
               out + ".tmp' '" + out + "'\n";
    }
    // Blocks until the started installer exits, then reads its report. The script moves the report
    // into place before exiting, so the file is complete once waitpid returns. A nonzero exit
    // fails the test, but the report is still read.
    std::string wait_report(pid_t pid) {
        int st = 0;
        ::waitpid(pid, &st, 0);  // the real program has exited by now; the test reaps it
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return read_file(dir.path / "report");
    }
    // Builds an archive with the zip tool from a scratch folder: -0 stores entries, -9 deflates
    // them, and -X leaves out extra file attributes. The old archive is removed first, because zip
    // would otherwise add to it. The working directory is switched so that entry names are bare
    // file names, and it is restored before the exit status is checked.
    std::vector<std::uint8_t> zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool stored) {
        fs::create_directories(dir.path / "zipsrc");
        std::vector<std::string> argv = {"zip", "-q", "-X", stored ? "-0" : "-9", (dir.path / "p.zip").string()};
        for (const auto& [name, data] : entries) {
            write_file(dir.path / "zipsrc" / name, data);
            argv.push_back(name);
        }
        fs::remove(dir.path / "p.zip");
        auto cwd = fs::current_path();
        fs::current_path(dir.path / "zipsrc");
        auto r = run(argv);
        fs::current_path(cwd);
        EXPECT_EQ(r.status, 0) << r.output;
        return bytes_of(read_file(dir.path / "p.zip"));
    }
};

TEST_F(Install, StartsABareInstallerDetachedWithTheAppArguments) {
    // A space, a dollar sign and mixed quotes must reach the installer verbatim, so nothing may
    // expand or split these arguments.
    const std::vector<std::string> app_args = {"--flag", "two words", "$HOME", "'q\"uote"};
    auto started =
        install_update_package("Quenda Code", "1.2.0-beta.1", bytes_of(fake_installer()), app_args, {temp_root()});
    ASSERT_TRUE(started) << started.error();

    const fs::path folder = started->path.parent_path();
    EXPECT_EQ(folder.parent_path(), temp_root());
    EXPECT_TRUE(folder.filename().string().starts_with("Quenda Code-1.2.0-beta.1-updater-"));
    // The length check pins the random suffix to exactly six characters, the size of the XXXXXX
    // template.
    EXPECT_EQ(folder.filename().string().size(), std::string("Quenda Code-1.2.0-beta.1-updater-XXXXXX").size());
    EXPECT_EQ(started->path.filename(), "Quenda Code-1.2.0-beta.1-installer.run");
    struct stat st {};
    ASSERT_EQ(::stat(started->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const std::string report = wait_report(started->pid);
    // The installer gets --passive, --update and --args before the app's own arguments, and its
    // stdin is /dev/null. Its session id equals its pid, so it leads a session of its own.
    EXPECT_EQ(report, started->path.string() +
                          "\n[--passive]\n[--update]\n[--args]\n[--flag]\n[two words]\n[$HOME]\n['q\"uote]\n"
                          "stdin=/dev/null\nsession_leader=" +
                          std::to_string(started->pid) + "\npid=" + std::to_string(started->pid) + "\n");
}

TEST_F(Install, TheInstallerStartsWithOnlyTheThreeStandardDescriptors) {
    // As libraries leave them: open, without close-on-exec.
    const int stray[] = {::open("/dev/urandom", O_RDONLY), ::open("/dev/urandom", O_RDONLY)};
    ASSERT_GE(stray[0], 0);
    ASSERT_GE(stray[1], 0);
    // Lists its open descriptors without opening one for the listing.
    const std::string report = (dir.path / "report").string();
    // fstat on 0 to 4095 probes each descriptor without opening one. The report again goes through
    // a renamed .tmp file.
    const std::string installer = std::string("#!") + QUENDA_TEST_PYTHON +
                                  "\n"
                                  "import os\n"
                                  "fds = []\n"
                                  "for fd in range(4096):\n"
                                  "    try:\n"
                                  "        os.fstat(fd)\n"
                                  "        fds.append(str(fd))\n"
                                  "    except OSError:\n"
                                  "        pass\n"
                                  "open('" +
                                  report +
                                  ".tmp', 'w').write(' '.join(fds) + '\\n')\n"
                                  "os.rename('" +
                                  report + ".tmp', '" + report + "')\n";
    // The strays are closed only after the start. The child's descriptor table was fixed when it
    // was spawned, so closing them here does not change what it lists.
    auto started = install_update_package("quenda", "2.0.0", bytes_of(installer), {}, {temp_root()});
    ::close(stray[0]);
    ::close(stray[1]);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(wait_report(started->pid), "0 1 2\n");
}

// Roots come in the order TMPDIR, XDG_RUNTIME_DIR, XDG_CACHE_HOME. When none of these is usable,
// the list is /tmp and then $HOME/.cache, which needs HOME. Unset, empty and relative values are
// all skipped, and in the last row /tmp is named only once.
TEST(InstallerFolders, TemporaryThenRuntimeThenCacheFolder) {
    using Env = std::optional<std::string>;
    const struct {
        Env tmpdir, runtime, cache, home;
        std::vector<fs::path> roots;
        // clang-format off
    } cases[] = {
        {"/t", "/run/user/7", "/c", "/h", {"/t", "/run/user/7", "/c"}},
        {{}, {}, {}, "/h", {"/tmp", "/h/.cache"}},
        {"", "", "", "/h", {"/tmp", "/h/.cache"}},
        {"relative", "relative", "relative", "/h", {"/tmp", "/h/.cache"}},  // only absolute paths count
        {{}, "/tmp", {}, {}, {"/tmp"}},                                     // named once
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each row's four variables are bound by ScopedEnv objects that live for one loop
        // iteration. The table treats an absent value and an empty string as separate inputs.
        ScopedEnv tmpdir("TMPDIR", c.tmpdir), runtime("XDG_RUNTIME_DIR", c.runtime), cache("XDG_CACHE_HOME", c.cache),
            home("HOME", c.home);
        EXPECT_EQ(installer_folder_candidates(), c.roots) << c.tmpdir.value_or("-") << " " << c.runtime.value_or("-");
    }
}

TEST_F(Install, PassesOverARootMountedNoexec) {
    fs::create_directories(dir.path / "noexec");
    NoexecMount noexec(dir.path / "noexec");
    // Mounting a tmpfs needs privileges the host may lack, so the test skips rather than fails.
    if (noexec.error()) GTEST_SKIP() << "this host lets no test mount a noexec tmpfs: " << *noexec.error();

    // With the noexec root first, the install must move on to the next root. The folder then lands
    // under temp_root, and the noexec root stays empty.
    auto started =
        install_update_package("quenda", "2.0.0", bytes_of(fake_installer()), {"--x"}, {noexec.path(), temp_root()});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->path.parent_path().parent_path(), temp_root());
    EXPECT_NE(wait_report(started->pid).find("[--args]\n[--x]\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(noexec.path()));  // nothing was written where it could not run

    // With no other root to try, the install fails with a message naming the mount.
    auto refused = install_update_package("quenda", "2.0.0", bytes_of(fake_installer()), {}, {noexec.path()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), noexec.path().string() + " is mounted noexec: an installer cannot run there");
}

TEST_F(Install, StartsTheRunEntryOfAZip) {
    // Runs once with deflated and once with stored entries, so extraction is tested for both
    // methods.
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        fs::remove(dir.path / "report");
        // Large enough that deflate really compresses; a readme beside it is ignored.
        std::string script = fake_installer() + "# " + std::string(100000, 'x') + "\n";
        // Only quenda-setup.run ends in .run, so it is the entry taken.
        auto zip = zip_of({{"README.txt", "read me"}, {"quenda-setup.run", script}}, stored);
        ASSERT_EQ(detect_update_package_kind(zip), UpdatePackageKind::zip);
        auto inner = extract_installer_from_zip(zip);
        ASSERT_TRUE(inner) << inner.error();
        EXPECT_EQ(*inner, bytes_of(script));

        auto started = install_update_package("quenda", "2.0.0", zip, {"--x"}, {temp_root()});
        ASSERT_TRUE(started) << started.error();
        // The file on disk is the extracted script, not the archive.
        EXPECT_EQ(read_file(started->path), script);
        EXPECT_TRUE(wait_report(started->pid).find("[--args]\n[--x]\n") != std::string::npos);
    }
}

// The version is cut in the names where they would not fit one name component, whatever the
// length of the application's name; its start stays.
TEST_F(Install, NamesFitWithTheLongestVersion) {
    // This version is exactly kMaxUpdateVersionBytes long, the longest the manifest accepts. Even
    // with the 11-byte "Quenda Code", the name, a dash and the version come to 268 bytes before
    // any suffix, so the version must be cut. The 200-byte app name checks the cut when the name
    // itself takes most of the room.
    const std::string version = "1.0.0-" + std::string(kMaxUpdateVersionBytes - 6, 'x');
    for (const std::string& app_name : {std::string("Quenda Code"), std::string(200, 'n')}) {
        auto started = install_update_package(app_name, version, bytes_of(fake_installer()), {}, {temp_root()});
        ASSERT_TRUE(started) << started.error();
        EXPECT_NE(wait_report(started->pid).find("[--passive]"), std::string::npos);
        for (const std::string& name :
             {started->path.filename().string(), started->path.parent_path().filename().string()}) {
            // 255 bytes is the usual limit for one path component on Linux file systems.
            EXPECT_LE(name.size(), 255u) << name;
            EXPECT_TRUE(name.starts_with(app_name + "-1.0.0-xx")) << name;
        }
        // Removed so that each iteration's report comes from its own installer.
        fs::remove(dir.path / "report");
    }
}

TEST_F(Install, RefusesPackagesItCannotInstallAndLeavesNothing) {
    const std::string script = fake_installer();
    const auto good_zip = zip_of({{"a.run", script}}, false);
    auto truncated_zip = good_zip;
    // Dropping the last 30 bytes cuts off the archive's closing end-of-central-directory record,
    // which is at least 22 bytes long.
    truncated_zip.resize(truncated_zip.size() - 30);
    auto corrupt_zip = good_zip;
    const std::string central = "PK\x01\x02";
    // Finds the first central directory signature and changes its last byte, so the directory no
    // longer parses.
    auto at = std::search(corrupt_zip.begin(), corrupt_zip.end(), central.begin(), central.end());
    ASSERT_NE(at, corrupt_zip.end());
    at[3] = 0x7f;

    const struct {
        const char* name;
        std::vector<std::uint8_t> package;
        const char* error;
        // clang-format off
    } cases[] = {
        {"unknown kind", bytes_of("MZ this is not for linux"), "neither an installer nor a ZIP archive"},
        {"empty package", {}, "neither an installer nor a ZIP archive"},
        {"zip without a .run entry", zip_of({{"setup.exe", "MZ"}, {"readme", "x"}}, false), "holds no installer"},
        {"zip with two .run entries", zip_of({{"a.run", script}, {"b.run", script}}, false), "more than one installer"},
        {"zip whose .run entry is no installer", zip_of({{"a.run", "plain text"}}, true), "is not an installer"},
        {"truncated zip", truncated_zip, "invalid update archive"},
        {"corrupt central directory", corrupt_zip, "invalid update archive: corrupt central directory"},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = install_update_package("quenda", "2.0.0", c.package, {}, {temp_root()});
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    // No refused package leaves a folder under the root or starts anything, so the report never
    // appears.
    EXPECT_TRUE(fs::is_empty(temp_root()));
    EXPECT_FALSE(fs::exists(dir.path / "report"));

    // A folder that cannot be made is an error too, as is a name that would leave the folder.
    auto r = install_update_package("quenda", "2.0.0", bytes_of(script), {}, {dir.path / "missing"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("cannot create a folder for the installer"), std::string::npos) << r.error();
    // An app name or a version holding ../ would place files outside the folder, and the install
    // is refused.
    EXPECT_FALSE(install_update_package("../x", "2.0.0", bytes_of(script), {}, {temp_root()}));
    EXPECT_FALSE(install_update_package("quenda", "../../x", bytes_of(script), {}, {temp_root()}));
}

}  // namespace
}  // namespace quenda
