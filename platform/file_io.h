#pragma once
// Whole files, read or written in one call. The error is the system's own text, with the step
// that failed for callers that word an open apart from a read or a write.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenda {

struct FileError {
    enum class Step {
        open,      // opening or creating the file
        transfer,  // reading or writing it, or closing it after a write (a folder fails here at read)
    };
    Step step;
    std::string text;
};

std::expected<std::vector<std::uint8_t>, FileError> read_whole_file(const std::filesystem::path& path);

struct FileWriteOptions {
    // Only a new file: anything at the path, a link included, fails the open.
    bool exclusive = false;
    // The file's mode, set once it is written whatever the umask took away; unset: 0666 less
    // the umask, and an existing file keeps its own.
    std::optional<mode_t> mode = std::nullopt;
};

// Writes the bytes as the file's whole content (an existing file is truncated first).
std::expected<void, FileError> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                const FileWriteOptions& options = {});
std::expected<void, FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                const FileWriteOptions& options = {});

}  // namespace quenda
