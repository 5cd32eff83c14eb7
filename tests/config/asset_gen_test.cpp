// The build-time generator as the build runs it: a real process over real folders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// exit_code stays -1 when the spawn fails or the child does not exit normally; err holds what the
// child wrote to stderr.
struct GenRun {
    int exit_code = -1;
    std::string err;
};

GenRun run_generator(const fs::path& folder, const fs::path& out_dir) {
    // The error file sits in the temporary root, beside the output folder rather than inside it,
    // and is removed with root_ at teardown.
    const fs::path err_file = out_dir.parent_path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the file as the child's fd 2, truncated on each run, so err holds only this run's
    // messages.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // QUENDA_ASSET_GEN is the generator's path, supplied at build time; "site" is the base name of
    // the outputs site.cpp, site.bin and site.S.
    const std::string gen = QUENDA_ASSET_GEN, in = folder.string(), out = out_dir.string(), name = "site";
    char* argv[] = {const_cast<char*>(gen.c_str()), const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()),
                    const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = 0;
    GenRun run;
    if (posix_spawn(&pid, gen.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read even when the spawn failed; then the file may be absent or empty and err stays empty.
    std::ifstream e(err_file);
    run.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return run;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the generator reads it.
    std::ofstream(p, std::ios::binary) << text;
}

class AssetGenerator : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's, giving each test its own fresh folder.
        char tmpl[] = "/tmp/quenda-asset-gen-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        site_ = root_ / "site";
        out_ = root_ / "out";
        write(site_ / "index.html", "<!DOCTYPE html><p>hi</p>");
        // A nested file, so the generated keys must carry the subfolder, as in "/static/app.js".
        write(site_ / "static/app.js", "console.log(1);");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A failed run names the cause and the file, and leaves no table behind.
    void expect_failure(std::string_view cause, const fs::path& culprit) {
        const GenRun run = run_generator(site_, out_);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_NE(run.err.find(cause), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(culprit.string()), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(out_ / "site.cpp"));
        EXPECT_FALSE(fs::exists(out_ / "site.bin"));
    }

    fs::path root_, site_, out_;
};

TEST_F(AssetGenerator, OutputIsDeterministicAndSmall) {
    ASSERT_EQ(run_generator(site_, out_).exit_code, 0);
    const std::string bin = slurp(out_ / "site.bin"), cpp = slurp(out_ / "site.cpp"), S = slurp(out_ / "site.S");
    EXPECT_NE(S.find(".incbin"), std::string::npos);
    EXPECT_NE(cpp.find("\"/static/app.js\""), std::string::npos);
    EXPECT_NE(cpp.find("'sha256-"), std::string::npos);
    // A second run over the same folder overwrites the outputs and must reproduce them byte for
    // byte.
    ASSERT_EQ(run_generator(site_, out_).exit_code, 0);
    EXPECT_EQ(slurp(out_ / "site.bin"), bin);
    EXPECT_EQ(slurp(out_ / "site.cpp"), cpp);
    EXPECT_EQ(slurp(out_ / "site.S"), S);
}

TEST_F(AssetGenerator, FailsOnAMissingFolder) {
    // site_ is reassigned before expect_failure, which runs the generator on site_.
    site_ = root_ / "no-such-folder";
    expect_failure("cannot read front-end folder", site_);
}

TEST_F(AssetGenerator, FailsWhenTheFolderIsAFile) {
    site_ = site_ / "index.html";
    expect_failure("is not a folder", site_);
}

TEST_F(AssetGenerator, FailsOnAnUnreadableFile) {
    // The target root_/gone is never created, so the link dangles.
    fs::create_symlink(root_ / "gone", site_ / "static/broken.js");
    expect_failure("cannot read front-end file", site_ / "static/broken.js");
}

TEST_F(AssetGenerator, FailsOnAFileThatIsNotRegular) {
    ASSERT_EQ(mkfifo((site_ / "pipe").c_str(), 0600), 0);
    expect_failure("is not a regular file", site_ / "pipe");
}

TEST_F(AssetGenerator, FailsOnASymbolicLinkLoop) {
    // The link points at the site folder from inside it, so following it never ends.
    fs::create_directory_symlink(site_, site_ / "static/loop");
    expect_failure("symbolic link loop", site_ / "static/loop");
}

TEST_F(AssetGenerator, FailsOnNamesNoRequestCanReach) {
    write(site_ / "a\\b.js", "x");
    expect_failure("backslash", site_ / "a\\b.js");
    // Removed so the next case fails for its own cause alone.
    fs::remove(site_ / "a\\b.js");
    // A lone \xE9 byte is not valid UTF-8.
    write(site_ / "caf\xE9.txt", "x");
    expect_failure("not UTF-8", site_ / "caf\xE9.txt");
}

TEST_F(AssetGenerator, FollowsLinksToFilesAndFolders) {
    write(root_ / "elsewhere/shared.css", "body{}");
    fs::create_directory_symlink(root_ / "elsewhere", site_ / "linked");
    fs::create_symlink(root_ / "elsewhere/shared.css", site_ / "direct.css");
    ASSERT_EQ(run_generator(site_, out_).exit_code, 0);
    const std::string cpp = slurp(out_ / "site.cpp");
    // The key follows the link's name, not its target's path.
    EXPECT_NE(cpp.find("\"/linked/shared.css\""), std::string::npos);
    EXPECT_NE(cpp.find("\"/direct.css\""), std::string::npos);
}

}  // namespace
