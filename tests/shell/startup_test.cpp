// Launch folder and workspace root, against real git repositories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/utf8.h"
#include "shell/startup.h"
#include "tests/support/helpers.h"

namespace quenda {
namespace {

namespace fs = std::filesystem;
using quenda::testing::TempDir;

// Writes an executable shell script whose path is passed to discover_workspace_root in place of
// the git binary.
void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(WorkspaceRoot, FromGitOrTheLaunchFolder) {
    TempDir tmp;
    const fs::path repo = tmp.path / "repo with space";
    fs::create_directories(repo / "sub" / "deeper");
    // The folder name contains a space. The single quotes keep this shell command working, and the
    // calls below show that the path survives unchanged.
    ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
    // canonical resolves links in the temporary path, and the expected root is compared against
    // that resolved form.
    const std::string top = fs::canonical(repo).string();
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(outside);

    // From a nested folder, the root is the repository top, not the launch folder.
    EXPECT_EQ(discover_workspace_root((repo / "sub" / "deeper").string()), top);
    EXPECT_EQ(discover_workspace_root(repo.string()), top);
    EXPECT_EQ(discover_workspace_root(outside.string()), outside.string());  // git exits non-zero
    // A git binary that cannot be run falls back to the launch folder unchanged.
    EXPECT_EQ(discover_workspace_root(repo.string(), (tmp.path / "no-such-git").string()), repo.string());

    // Output only white space, and output with bytes that are not UTF-8.
    write_script(tmp.path / "blank-git", "printf ' \\n\\t\\n'\n");
    // Output that trims to nothing counts as no root, so the launch folder is returned.
    EXPECT_EQ(discover_workspace_root("/x", (tmp.path / "blank-git").string()), "/x");
    write_script(tmp.path / "odd-git", "printf '  /w/caf\\351/top\\n'\n");
    // The leading spaces and the trailing newline are trimmed. A byte that is not valid UTF-8
    // becomes the replacement sequence rather than making the lookup fail.
    EXPECT_EQ(discover_workspace_root("/x", (tmp.path / "odd-git").string()), "/w/caf\xEF\xBF\xBD/top");
    write_script(tmp.path / "failing-git", "echo /nope; exit 3\n");
    // A non-zero exit wins over whatever was printed.
    EXPECT_EQ(discover_workspace_root("/x", (tmp.path / "failing-git").string()), "/x");
    // The folder is passed as one argument, never through a shell.
    write_script(tmp.path / "echo-git", "printf '%s|' \"$@\"\n");
    // The echo script prints each argument followed by "|". This shows the exact argv: -C, the
    // folder untouched, rev-parse, --show-toplevel.
    EXPECT_EQ(discover_workspace_root("/a b;$(x)", (tmp.path / "echo-git").string()),
              "-C|/a b;$(x)|rev-parse|--show-toplevel|");
}

// The current folder is removed while still current, so reading it fails and "." is returned. Once
// the folder is restored, the real path comes back.
TEST(LaunchFolder, UnreadableFolderIsDot) {
    TempDir tmp;
    const fs::path gone = tmp.path / "gone";
    fs::create_directories(gone);
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(gone.c_str()), 0);
    fs::remove(gone);
    EXPECT_EQ(read_launch_cwd(), ".");
    // Restores the working directory so later tests run where they started.
    fs::current_path(before);
    EXPECT_EQ(read_launch_cwd(), before.string());
}

TEST(Utf8, LossyDecodingAndTrimming) {
    struct Case {
        std::string in, lossy;
    };
    // clang-format off
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xE2\x82", "a\xEF\xBF\xBD"},               // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is never valid
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.lossy);
        // A string counts as valid exactly when lossy decoding leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.lossy);
    }
    // Trimming removes multi-byte Unicode white space as well as ASCII white space, at both ends.
    EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 \t/top\n\xC2\xA0"), "/top");
    // Input made only of white space trims to an empty string.
    EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

}  // namespace
}  // namespace quenda
