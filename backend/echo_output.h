#pragma once
// The echo of the backend's output to the shell's standard error, which never makes a producer
// wait: a bounded queue and a writer thread of its own.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenda {

struct EchoBlock;
struct EchoChunk;
class EchoLines;

// Echo lines on their way to a descriptor. A thread of its own writes them, so a producer never
// waits for the descriptor: when it stops taking more and the queue is full, lines are dropped,
// and once it takes more again one line says how many. Lines go out in the order queued and whole
// (on a non-blocking descriptor the writer waits for room to finish a line), so lines of
// different producers never mix. Queued lines point into the buffers they were read or written
// into; what the queue holds is counted by those buffers' capacity.
class EchoOutput {
public:
    // capacity: the memory that queued lines, or lines being written, may hold.
    explicit EchoOutput(int fd, std::size_t capacity = 16 * 1024 * 1024);
    // Writes what is queued, then ends the thread (which may wait for the descriptor).
    ~EchoOutput();
    EchoOutput(const EchoOutput&) = delete;
    EchoOutput& operator=(const EchoOutput&) = delete;

    // Queues whole lines, each ending in a line feed. Leaves `lines` empty.
    void submit(std::string& lines);
    // One line of text, without its line feed.
    void line(std::string_view text);

    // The shell's standard error; lives as long as the process.
    static EchoOutput& standard_error();

private:
    friend class EchoLines;
    using Chunk = std::unique_ptr<EchoChunk>;

    // Under the lock: queues the chunk's lines, dropping (and counting) those past the capacity.
    // True when the chunk itself went into the queue; else it is empty again and stays the caller's.
    bool admit(Chunk& chunk);
    void admit_lines(EchoChunk& chunk);
    // Under the lock: admits the chunk; what stays empty is kept for later chunks.
    void admit_or_spare(Chunk& chunk);
    // Under the lock: the chunk has been written; what it held is free.
    void release(Chunk chunk, std::vector<std::shared_ptr<EchoBlock>>& unheld);
    // Under the lock: a chunk to fill, from those written.
    Chunk spare_chunk();
    // Under the lock: no queued line points into the block any more.
    bool unqueued(const EchoBlock& block) const;
    // Under the lock: the index of a prefix (text that lives as long as the program).
    std::uint16_t prefix_index(std::string_view prefix);
    // Under the lock: queues text of whole lines (a line feed ends the last), without a prefix.
    void queue_lines(std::string&& lines);
    // Under the lock, with no thread of its own: the producer writes what is queued.
    void write_queued();
    // Writes the chunk's lines (waiting while the descriptor takes no more); the lines that did
    // not go out whole.
    std::uint64_t write_chunk(const EchoChunk& chunk);
    static std::string dropped_note(std::uint64_t dropped);
    void run();

    int fd_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Chunk> queue_;
    std::vector<Chunk> spare_;
    // The prefixes of the queued lines; an entry is never changed once set, so the writer reads
    // those of the lines it took without the lock.
    std::array<std::string_view, 8> prefixes_{""};
    std::uint16_t prefix_count_ = 1;
    std::size_t held_ = 0;  // memory of the queued chunks and those being written, with their blocks
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    bool direct_ = false;  // no thread could be started: write at once
    std::string gather_;   // the writer's buffer
    std::thread thread_;
};

// A buffer that queued echo lines point into: read into by a reader, or holding copied text.
struct EchoBlock {
    explicit EchoBlock(std::size_t size) {
        bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });  // filled before it is read
    }
    explicit EchoBlock(std::string&& text) : bytes(std::move(text)) {}
    char* data() { return bytes.data(); }
    std::size_t size() const { return bytes.size(); }
    bool contains(const char* p) const { return p >= bytes.data() && p < bytes.data() + bytes.size(); }

    std::string bytes;
    std::size_t queued = 0;  // queued chunks that point into it; under the output's lock
};

// One echo line, or a run of them: where the text lies (with the line feed that ends each line)
// and which of the output's prefixes goes before each line.
struct EchoLine {
    const char* text;
    std::uint32_t size;
    std::uint16_t prefix;
    std::uint16_t lines;  // line feeds in the text: 1 for one line
};

// One producer's lines on their way to an echo output, gathered in chunks of its own and handed
// over together: a reader hands over its lines once per read. The lines stay where they lie, in
// blocks that the queue holds on to until they are written.
class EchoLines {
public:
    static constexpr std::size_t kMaxRunLines = 0xFFFF;

    // prefix: text that lives as long as the program.
    EchoLines(EchoOutput& output, std::string_view prefix);
    ~EchoLines();
    EchoLines(const EchoLines&) = delete;
    EchoLines& operator=(const EchoLines&) = delete;

    // A line whose text is followed by its line feed (`size` counts it, at most kMaxBackendLine
    // + 1) in `block`; or a run of `lines` such lines, each echoed as it stands (at most
    // kMaxRunLines, each non-empty).
    [[gnu::always_inline]] void add(const char* text, std::size_t size, const std::shared_ptr<EchoBlock>& block,
                                    std::size_t lines = 1) {
        if (next_ == end_ || block.get() != holding_) [[unlikely]]
            room_for(block);
        *next_++ = {text, static_cast<std::uint32_t>(size), prefix_, static_cast<std::uint16_t>(lines)};
    }

    // Hands the lines over. The writer is woken when `wake` says so, or once much is queued.
    void submit(bool wake);

    // No queued line points into the block: it may be filled again.
    bool unqueued(const EchoBlock& block);

private:
    // Chunks gathered before they are handed over, between two reads.
    static constexpr std::size_t kBatchChunks = 8;
    static constexpr std::size_t kOwnChunks = kBatchChunks + 1;

    // A chunk with room for a line, holding `block`.
    [[gnu::noinline]] void room_for(const std::shared_ptr<EchoBlock>& block);

    EchoOutput& output_;
    std::uint16_t prefix_;
    std::unique_ptr<EchoChunk> chunk_;  // being filled: its lines up to next_ (count is set on the way out)
    EchoLine* next_ = nullptr;
    EchoLine* end_ = nullptr;
    EchoBlock* holding_ = nullptr;                  // the block of the last line
    std::vector<std::unique_ptr<EchoChunk>> full_;  // filled, not handed over yet
    std::vector<std::unique_ptr<EchoChunk>> own_;   // empty, to fill next
};

}  // namespace quenda
