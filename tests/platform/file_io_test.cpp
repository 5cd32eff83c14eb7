// Whole files read and written through one owned descriptor: every byte, the step that failed
// with the system's text, an exclusive create that never follows a link, and a mode the umask
// cannot take away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "tests/support/helpers.h"

namespace quenda {
namespace {

namespace fs = std::filesystem;
using quenda::testing::TempDir;

// F_GETFD returns -1 for a number that names no open descriptor, so this checks whether a
// descriptor is still open without changing it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor must be closed exactly once: by the owner that holds it when that owner is
// reassigned or reset, and not by an owner that was moved from or that released it.
TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    UniqueFd read_end = std::move(pipe->first);
    UniqueFd write_end = std::move(pipe->second);
    const int r = read_end.get(), w = write_end.get();
    // Both pipe ends are checked for close-on-exec.
    EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(w, F_GETFD) & FD_CLOEXEC);
    {
        UniqueFd owner(std::move(read_end));
        // The moved-from owner is left empty, so it cannot close r a second time.
        EXPECT_FALSE(read_end.valid());
        owner = std::move(write_end);  // gives up the read end, holds the write end
        // Move assignment closes the held descriptor at once, not when the owner leaves scope.
        EXPECT_FALSE(is_open(r));
        EXPECT_EQ(owner.get(), w);
        // release returns the number and drops ownership, so the owner's destructor at the brace
        // closes nothing.
        EXPECT_EQ(owner.release(), w);
    }
    EXPECT_TRUE(is_open(w));  // released before its owner went
    // A temporary takes over w so that its reset closes it.
    UniqueFd(w).reset();
    EXPECT_FALSE(is_open(w));
}

TEST(WholeFile, WritesAndReadsEveryByte) {
    TempDir dir;
    const fs::path path = dir.path / "data";
    std::vector<std::uint8_t> bytes(200 * 1024 + 7);  // several reads' worth, zeros among them
    // 251 is prime and 31 is not a multiple of it, so a zero byte lands at each index that is a
    // multiple of 251 (0, 251, 502 …).
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 % 251);
    ASSERT_TRUE(write_whole_file(path, bytes).has_value());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, bytes);

    // An existing file is replaced whole; an empty one reads as nothing.
    ASSERT_TRUE(write_whole_file(path, std::string_view("short")).has_value());
    EXPECT_EQ(read_whole_file(path).value(), (std::vector<std::uint8_t>{'s', 'h', 'o', 'r', 't'}));
    ASSERT_TRUE(write_whole_file(path, std::string_view()).has_value());
    EXPECT_TRUE(read_whole_file(path).value().empty());
}

// Each case is run while the array is built, and the results are checked afterwards.
TEST(WholeFile, FailuresNameTheStepWithTheSystemsText) {
    TempDir dir;
    testing::write_file(dir.path / "present", "keep");
    fs::create_directory(dir.path / "folder");
    // The link points at a name that does not exist yet, so it dangles.
    fs::create_symlink(dir.path / "target", dir.path / "link");
    using Step = FileError::Step;
    struct Case {
        std::string name;
        std::expected<void, FileError> result;
        Step step;
        std::string text;
    };
    // Drops the bytes so that reads and writes share one result type in Case.
    auto read = [](const fs::path& path) -> std::expected<void, FileError> {
        if (auto bytes = read_whole_file(path); !bytes) return std::unexpected(bytes.error());
        return {};
    };
    const FileWriteOptions exclusive{.exclusive = true};
    // clang-format off
    const Case cases[] = {
        {"read missing", read(dir.path / "missing"), Step::open, "No such file or directory"},
        {"read folder", read(dir.path / "folder"), Step::transfer, "Is a directory"},
        {"write in missing folder", write_whole_file(dir.path / "no/file", "x"), Step::open, "No such file or directory"},
        {"write folder", write_whole_file(dir.path / "folder", "x"), Step::open, "Is a directory"},
        {"write full device", write_whole_file("/dev/full", "x"), Step::transfer, "No space left on device"},
        {"exclusive over file", write_whole_file(dir.path / "present", "x", exclusive), Step::open, "File exists"},
        {"exclusive over link", write_whole_file(dir.path / "link", "x", exclusive), Step::open, "File exists"},
    };
    // clang-format on
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().step, c.step) << c.name;
        EXPECT_EQ(c.result.error().text, c.text) << c.name;
    }
    // The failed exclusive write left the existing file's contents alone.
    EXPECT_EQ(testing::read_file(dir.path / "present"), "keep");
    // The exclusive create did not follow the dangling link to make its target.
    EXPECT_FALSE(fs::exists(dir.path / "target"));
}

TEST(WholeFile, AGivenModeHoldsWhateverTheUmask) {
    TempDir dir;
    // Umask 0177 clears owner execute and all group and other bits.
    const mode_t old_umask = ::umask(0177);
    // Under this umask, 0700 would drop to 0600, so reading 0700 back shows that the given mode
    // was applied past the umask.
    const bool exact = write_whole_file(dir.path / "exact", "x", {.exclusive = true, .mode = 0700}).has_value();
    const bool plain = write_whole_file(dir.path / "plain", "x").has_value();
    ::umask(old_umask);
    // The umask is restored before any assertion can end the test, so later tests never run under
    // 0177.
    ASSERT_TRUE(exact && plain);
    auto mode_of = [](const fs::path& path) {
        struct stat st {};
        // Masking with 07777 drops the file-type bits. A failed stat gives 0, which matches
        // neither expected mode.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    EXPECT_EQ(mode_of(dir.path / "exact"), 0700u);
    EXPECT_EQ(mode_of(dir.path / "plain"), 0600u);  // 0666 less the umask
}

}  // namespace
}  // namespace quenda
