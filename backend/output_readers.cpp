// The readers of the backend's stdout and stderr: lines with a bound, the ready line, and the echo
// of every other line.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <memory>

#include "backend/backend.h"
#include "backend/echo_output.h"
#include "backend/line_splitter.h"
#include "backend/ready_line.h"
#include "platform/pipe_io.h"
#include "platform/utf8.h"

namespace quenda {
namespace {

// A quarter of what the stdout pipe holds (the launch asks for a large pipe): the backend goes on
// writing into the rest while a read is handled, and a read holds the pipe's lock for a short
// time only. With small reads or pipes the reader spends its time waking up rather than reading.
constexpr std::size_t kStdoutReadSize = static_cast<std::size_t>(kBackendStdoutPipeSize) / 4;
constexpr std::size_t kStderrReadSize = 64 * 1024;

// One reader's echo lines, gathered in a batch that goes to the echo output once it is full and
// after every read.
class ReaderEcho {
public:
    ReaderEcho(EchoOutput& output, std::string_view prefix) : output_(output), prefix_(prefix) {
        batch_.bytes.reserve(EchoOutput::kBatchBytes);
    }
    ~ReaderEcho() { flush(true); }
    ReaderEcho(const ReaderEcho&) = delete;
    ReaderEcho& operator=(const ReaderEcho&) = delete;

    // A line of text, without its line feed: the prefix, the text and a line feed.
    void line(std::string_view text) {
        const std::size_t size = prefix_.size() + text.size() + 1;
        std::string& bytes = batch_.bytes;
        if (bytes.size() + size > bytes.capacity() && batch_.lines > 0) flush(false);
        const std::size_t at = bytes.size();
        bytes.resize_and_overwrite(at + size, [&](char* out, std::size_t) {
            std::memcpy(out + at, prefix_.data(), prefix_.size());
            std::memcpy(out + at + prefix_.size(), text.data(), text.size());
            out[at + size - 1] = '\n';
            return at + size;
        });
        ++batch_.lines;
    }

    void flush(bool wake) { output_.submit(batch_, wake); }

private:
    EchoOutput& output_;
    std::string_view prefix_;
    EchoBatch batch_;
};

std::string_view trim_start(std::string_view text) {
    std::string_view kept = trim_unicode_whitespace_view(text);
    return kept.empty() ? kept : text.substr(static_cast<std::size_t>(kept.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
    std::string_view kept = trim_unicode_whitespace_view(text);
    return kept.empty() ? kept : text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

// What of a line, or of a piece of a long line, is echoed: white space is trimmed at the ends of
// the line, and text that is not UTF-8 is left out (of a long line, everything from the piece
// where that shows). Empty: nothing.
class EchoText {
public:
    std::string_view operator()(std::string_view raw, LinePart part, bool ascii) {
        if (part == LinePart::Whole || part == LinePart::First) {
            skipping_ = false;
            started_ = false;
        }
        if (skipping_) return {};
        if (!ascii && !is_valid_utf8(raw)) {
            skipping_ = true;
            return {};
        }
        if (part == LinePart::Whole) return trim_unicode_whitespace_view(raw);
        std::string_view text = started_ ? raw : trim_start(raw);
        if (part == LinePart::Last) text = trim_end(text);
        if (!text.empty()) started_ = true;
        return text;
    }

private:
    bool skipping_ = false;
    bool started_ = false;  // a piece of this line has been echoed
};

bool plain(char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; }

// The next line of a read: its text up to the line feed at `feed` (none when the read ends first),
// and whether it is ASCII; one look at each byte for both, 16 at a time.
struct NextLine {
    std::size_t feed;
    bool ascii;
};

NextLine next_line(std::string_view data, std::size_t start) {
    unsigned high = 0;
    std::size_t at = start;
#if defined(__SSE2__)
    for (; at + 16 <= data.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + at));
        const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
        const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (feeds != 0) {
            const auto k = static_cast<unsigned>(__builtin_ctz(feeds));
            return {at + k, (high | (highs & ((1u << k) - 1))) == 0};
        }
        high |= highs;
    }
#endif
    for (; at < data.size() && data[at] != '\n'; ++at) high |= static_cast<unsigned char>(data[at]) & 0x80u;
    return {at < data.size() ? at : std::string_view::npos, high == 0};
}

// The usual log line: ASCII, nothing to trim, short enough to keep, and (where records are read)
// no record. It is echoed as it is.
bool plain_line(std::string_view line, bool ascii, bool records) {
    return ascii && !line.empty() && line.size() <= kMaxBackendLine && plain(line.front()) && plain(line.back()) &&
           !(records && (line.front() == '{' || line.front() == '['));
}

// Reads the pipe to its end (or to a read error), echoing each plain line as it is and handing
// every other line, or piece of a long one, to on_line; the lines of a read go to the echo output
// before the next read.
template <class OnLine>
void read_lines(int fd, std::size_t read_size, ReaderEcho& echo, bool records, OnLine on_line) {
    // The lines of every read go to the echo output at once. Its writer is woken when this reader
    // is about to wait for the pipe, or once much is queued: a wake-up per read costs more than
    // the lines of a read.
    set_nonblocking(fd);
    const auto buffer = std::make_unique_for_overwrite<char[]>(read_size);
    LineSplitter splitter;
    for (;;) {
        const ReadResult got = read_some(fd, {buffer.get(), read_size});
        if (got.status == ReadResult::NoneYet) {
            echo.flush(true);
            wait_readable(fd);
            continue;
        }
        if (got.status == ReadResult::End) break;
        const std::string_view data(buffer.get(), got.size);
        std::size_t start = 0;
        if (!splitter.at_line_start()) {
            // The end of a line that began in an earlier read.
            const std::size_t feed = data.find('\n');
            start = feed == std::string_view::npos ? data.size() : feed + 1;
            splitter.feed(data.substr(0, start), on_line);
        }
        for (NextLine next; (next = next_line(data, start)).feed != std::string_view::npos; start = next.feed + 1) {
            const std::string_view line = data.substr(start, next.feed - start);
            if (plain_line(line, next.ascii, records)) [[likely]] {
                echo.line(line);
            } else {
                splitter.feed(data.substr(start, next.feed + 1 - start), on_line);
            }
        }
        // A line that goes on in the next read.
        if (start < data.size()) splitter.feed(data.substr(start), on_line);
        echo.flush(false);
    }
    splitter.finish(on_line);
}

// Stores a ready line's endpoint only while this reader's launch is the stored child and still
// runs: a reader that lags behind its pipe must never hand out the endpoint of a child that has
// been reaped or replaced meanwhile. Process lock first, then the endpoint lock; with the process
// lock broken the check is skipped.
void store_endpoint(DesktopBackendState& state, std::uint64_t launch_id, std::string endpoint) {
    auto process = state.process.lock();
    if (!process.broken()) {
        if (!*process || (*process)->launch_id != launch_id) return;
        auto status = (*process)->process.try_wait();
        if (!status || status->has_value()) return;
    }
    auto stored = state.backend_endpoint.lock();
    if (!stored.broken()) *stored = std::move(endpoint);
}

}  // namespace

void read_backend_stdout(std::shared_ptr<DesktopBackendState> state, UniqueFd pipe, std::uint64_t launch_id,
                         EchoOutput& echo_output) {
    {
        ReaderEcho echo(echo_output, "[desktop-backend] ");
        EchoText echo_text;
        read_lines(pipe.get(), kStdoutReadSize, echo, true, [&](std::string_view raw, LinePart part, bool ascii) {
            // A line that is not UTF-8 is skipped: stopping here would leave the pipe undrained and
            // the backend blocked on its next write.
            std::string_view line = echo_text(raw, part, ascii);
            if (line.empty()) return;
            // Only a whole line is read as a record; the pieces of a long one are only echoed. A
            // record whose type is "ready" holds that word, or escapes that may spell it: the
            // records of a structured logger are echoed without being parsed.
            if (part == LinePart::Whole && (line.front() == '{' || line.front() == '[') &&
                (line.find("ready") != std::string_view::npos || line.find('\\') != std::string_view::npos)) {
                if (auto record = parse_desktop_backend_ready_line(line); record && record->type == "ready") {
                    if (auto endpoint = ready_line_endpoint(*record))
                        store_endpoint(*state, launch_id, std::move(*endpoint));
                    return;
                }
            }
            echo.line(line);
        });
    }

    // End of stream. The endpoint is cleared only while this launch is still the stored child, and
    // under the process lock, so a child started meanwhile never loses its endpoint to us.
    {
        auto process = state->process.lock();
        if (!process.broken() && *process && (*process)->launch_id == launch_id) {
            auto endpoint = state->backend_endpoint.lock();
            if (!endpoint.broken()) endpoint->reset();
        }
    }
    pipe.reset();
    state.reset();
}

void read_backend_stderr(UniqueFd pipe, EchoOutput& echo_output) {
    ReaderEcho echo(echo_output, "[desktop-backend:err] ");
    EchoText echo_text;
    read_lines(pipe.get(), kStderrReadSize, echo, false, [&](std::string_view raw, LinePart part, bool ascii) {
        std::string_view line = echo_text(raw, part, ascii);
        if (!line.empty()) echo.line(line);
    });
}

}  // namespace quenda
