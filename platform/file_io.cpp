/*
 * Reads or writes whole files through raw POSIX descriptors held in UniqueFd, retrying any read or
 * write that a signal cuts short. Each failure becomes a FileError carrying the step that failed
 * and the system's text for errno, taken at once so that later calls cannot change it. The
 * string_view writer reinterprets its characters as bytes and forwards to the byte-span writer.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"
#include "platform/unique_fd.h"

namespace quenda {
namespace {

std::unexpected<FileError> failed(FileError::Step step, int err) {
    return std::unexpected(FileError{step, error_text(err)});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FileError> read_whole_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return failed(FileError::Step::open, errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // EINTR repeats the same read, so a signal arriving before any data counts as no error and
        // loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(FileError::Step::transfer, errno);
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

std::expected<void, FileError> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                                const FileWriteOptions& options) {
    // Exclusive mode adds O_NOFOLLOW to O_EXCL and leaves out O_TRUNC, because a file that must be
    // new has nothing to truncate.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
    UniqueFd file(::open(path.c_str(), flags, options.mode.value_or(0666)));
    if (!file.valid()) return failed(FileError::Step::open, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns zero leaves nothing in errno, so it is reported as EIO; this also
        // keeps the loop from spinning without progress.
        if (n <= 0) return failed(FileError::Step::transfer, n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // The mode is set after writing, so the final mode is exactly the one asked for, whatever the
    // umask removed at open; it also changes an existing file's mode.
    if (options.mode && ::fchmod(file.get(), *options.mode) != 0) return failed(FileError::Step::transfer, errno);
    // A write the file system could not keep may show only here.
    if (::close(file.release()) != 0) return failed(FileError::Step::transfer, errno);
    return {};
}

std::expected<void, FileError> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                                const FileWriteOptions& options) {
    return write_whole_file(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            options);
}

}  // namespace quenda
