#include "backend/echo_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "backend/backend.h"
#include "backend/line_splitter.h"
#include "platform/cat.h"
#include "platform/pipe_io.h"

namespace quenda {
namespace {
// Written chunks kept for the producers' next lines; more are freed.
constexpr std::size_t kSpareChunks = 32;
// The writer's buffer: a chunk of short lines in one call, and room for the longest line kept.
constexpr std::size_t kGatherSize = 256 * 1024;
}  // namespace

// Echo lines that the writer takes at once.
struct EchoChunk {
    static constexpr std::size_t kLines = 1024;

    std::size_t count = 0;
    std::vector<std::shared_ptr<EchoBlock>> blocks;  // what the texts lie in
    std::size_t counted = 0;                         // memory counted for it while queued
    EchoLine lines[kLines];

    std::size_t memory() const { return sizeof(EchoChunk) + blocks.capacity() * sizeof(blocks[0]); }
    bool holds(const EchoBlock* block) const {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if (it->get() == block) return true;
        }
        return false;
    }
    EchoBlock* block_of(const void* text) const {
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
            if ((*it)->contains(static_cast<const char*>(text))) return it->get();
        }
        return nullptr;
    }
    void clear() {
        count = 0;
        blocks.clear();
    }
};

EchoLines::EchoLines(EchoOutput& output, std::string_view prefix) : output_(output) {
    std::lock_guard lock(output_.mutex_);
    prefix_ = output_.prefix_index(prefix);
}

EchoLines::~EchoLines() {
    submit(true);
    std::lock_guard lock(output_.mutex_);
    for (auto& chunk : own_) {
        if (output_.spare_.size() == kSpareChunks) break;
        output_.spare_.push_back(std::move(chunk));
    }
}

void EchoLines::submit(bool wake) {
    bool notify = false;
    {
        std::lock_guard lock(output_.mutex_);
        if (chunk_) {
            chunk_->count = static_cast<std::size_t>(next_ - chunk_->lines);
            if (chunk_->count > 0) full_.push_back(std::move(chunk_));
        }
        if (!chunk_) next_ = end_ = nullptr;
        for (auto& chunk : full_) {
            if (!output_.admit(chunk)) own_.push_back(std::move(chunk));
        }
        full_.clear();
        // Enough chunks to go on with, from those written.
        while (own_.size() < kOwnChunks && !output_.spare_.empty()) {
            own_.push_back(std::move(output_.spare_.back()));
            output_.spare_.pop_back();
        }
        if (output_.direct_) output_.write_queued();
        notify = !output_.queue_.empty() && (wake || output_.held_ >= output_.capacity_ / 16);
    }
    if (notify) output_.wake_.notify_one();
}

void EchoLines::room_for(const std::shared_ptr<EchoBlock>& block) {
    if (next_ == end_) {
        if (chunk_) {
            chunk_->count = EchoChunk::kLines;
            full_.push_back(std::move(chunk_));
        }
        if (full_.size() >= kBatchChunks) submit(false);
        if (!own_.empty()) {
            chunk_ = std::move(own_.back());
            own_.pop_back();
        } else {
            std::lock_guard lock(output_.mutex_);
            chunk_ = output_.spare_chunk();
        }
        chunk_->clear();
        next_ = chunk_->lines;
        end_ = chunk_->lines + EchoChunk::kLines;
    }
    if (!chunk_->holds(block.get())) chunk_->blocks.push_back(block);
    holding_ = block.get();
}

bool EchoLines::unqueued(const EchoBlock& block) {
    std::lock_guard lock(output_.mutex_);
    return output_.unqueued(block);
}

EchoOutput::EchoOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        direct_ = true;
    }
}

EchoOutput::~EchoOutput() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool EchoOutput::unqueued(const EchoBlock& block) const { return block.queued == 0; }

std::uint16_t EchoOutput::prefix_index(std::string_view prefix) {
    for (std::uint16_t i = 0; i < prefix_count_; ++i) {
        if (prefixes_[i] == prefix) return i;
    }
    if (prefix_count_ == prefixes_.size()) std::abort();  // a few prefixes, fixed in the code
    prefixes_[prefix_count_] = prefix;
    return prefix_count_++;
}

EchoOutput::Chunk EchoOutput::spare_chunk() {
    if (spare_.empty()) return std::make_unique_for_overwrite<EchoChunk>();  // lines are written before read
    Chunk chunk = std::move(spare_.back());
    spare_.pop_back();
    return chunk;
}

bool EchoOutput::admit(Chunk& chunk) {
    if (chunk->count == 0) return false;
    // A chunk of a few lines joins the last queued one, where that has room: a reader that gets a
    // line per read must not hold a chunk per line.
    const bool few = chunk->count <= EchoChunk::kLines / 4;
    if (!(few && !queue_.empty() && queue_.back()->count + chunk->count <= EchoChunk::kLines)) {
        std::size_t cost = chunk->memory();
        for (const auto& block : chunk->blocks) {
            if (block->queued == 0) cost += block->bytes.capacity();
        }
        if (held_ + cost <= capacity_) {
            for (const auto& block : chunk->blocks) ++block->queued;
            held_ += cost;
            chunk->counted = chunk->memory();
            queue_.push_back(std::move(chunk));
            return true;
        }
    }
    admit_lines(*chunk);
    chunk->clear();
    return false;
}

// Line by line onto the end of the queue, each while what it adds to the held memory fits.
void EchoOutput::admit_lines(EchoChunk& chunk) {
    for (std::size_t i = 0; i < chunk.count; ++i) {
        EchoBlock* block = chunk.block_of(chunk.lines[i].text);
        if (!block) continue;  // every text lies in a block of the chunk
        EchoChunk* last = queue_.empty() ? nullptr : queue_.back().get();
        const bool new_chunk = !last || last->count == EchoChunk::kLines;
        std::size_t cost = new_chunk ? sizeof(EchoChunk) : 0;
        const bool new_hold = new_chunk || !last->holds(block);
        if (new_hold) {
            cost += sizeof(std::shared_ptr<EchoBlock>) * 2;  // room the list of held blocks may grow by
            if (block->queued == 0) cost += block->bytes.capacity();
        }
        if (held_ + cost > capacity_) {
            dropped_ += chunk.lines[i].lines;
            continue;
        }
        if (new_chunk) {
            queue_.push_back(spare_chunk());
            last = queue_.back().get();
            last->clear();
            last->counted = last->memory();
            held_ += last->counted;
        }
        if (new_hold) {
            for (const auto& held : chunk.blocks) {
                if (held.get() == block) last->blocks.push_back(held);
            }
            if (block->queued++ == 0) held_ += block->bytes.capacity();
            held_ = held_ - last->counted + last->memory();
            last->counted = last->memory();
        }
        last->lines[last->count++] = chunk.lines[i];
    }
}

void EchoOutput::release(Chunk chunk, std::vector<std::shared_ptr<EchoBlock>>& unheld) {
    for (auto& block : chunk->blocks) {
        if (--block->queued == 0) held_ -= block->bytes.capacity();
        unheld.push_back(std::move(block));  // freed, if it is the last reference, after the lock
    }
    held_ -= chunk->counted;
    chunk->clear();
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
}

std::string EchoOutput::dropped_note(std::uint64_t dropped) {
    return cat("[desktop-backend] ", dropped,
               " lines of backend output were dropped while standard error took no more\n");
}

// The lines go out gathered in the writer's buffer, a call per buffer: a descriptor that copies
// what it takes (a pipe, a terminal, a file) does one copy per call, not one per prefix and line.
std::uint64_t EchoOutput::write_chunk(const EchoChunk& chunk) {
    if (gather_.empty()) gather_.resize_and_overwrite(kGatherSize, [](char*, std::size_t n) { return n; });
    std::size_t used = 0;
    // Lines that did not go out whole: those in the buffer from the first byte not written, those
    // of record `next` from `text` on, and those of the records after it.
    auto lost = [&](std::size_t written, std::size_t next, const char* text) {
        const EchoLine& record = chunk.lines[next];
        auto lost = static_cast<std::uint64_t>(std::count(gather_.data() + written, gather_.data() + used, '\n') +
                                               std::count(text, record.text + record.size, '\n'));
        for (std::size_t i = next + 1; i < chunk.count; ++i) lost += chunk.lines[i].lines;
        return lost;
    };
    std::uint64_t lost_lines = 0;
    for (std::size_t i = 0; i < chunk.count; ++i) {
        const EchoLine& record = chunk.lines[i];
        const std::string_view prefix = prefixes_[record.prefix];
        auto line = [&](const char* text, std::size_t size) {
            // A line stays in one call where it fits: lines of others that write to the same
            // descriptor come between calls, never into a line.
            if (used + prefix.size() + size > gather_.size()) {
                if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) {
                    lost_lines = lost(written, i, text);
                    return false;
                }
                used = 0;
            }
            std::memcpy(gather_.data() + used, prefix.data(), prefix.size());
            used += prefix.size();
            if (size > gather_.size() - used) {
                // A line longer than the buffer goes out from where it is.
                if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) {
                    lost_lines = lost(written, i, text);
                    return false;
                }
                used = 0;
                if (write_whole(fd_, text, size) < size) {
                    lost_lines = lost(0, i, text);
                    return false;
                }
                return true;
            }
            std::memcpy(gather_.data() + used, text, size);
            used += size;
            return true;
        };
        if (record.lines == 1 ? !line(record.text, record.size) : !for_each_line(record.text, record.size, line))
            return lost_lines;
    }
    if (std::size_t written = write_whole(fd_, gather_.data(), used); written < used) {
        return static_cast<std::uint64_t>(std::count(gather_.data() + written, gather_.data() + used, '\n'));
    }
    return 0;
}

void EchoOutput::write_queued() {
    SigpipeHeld held;
    std::vector<std::shared_ptr<EchoBlock>> unheld;
    for (auto& chunk : queue_) {
        dropped_ += write_chunk(*chunk);
        release(std::move(chunk), unheld);
    }
    queue_.clear();
    if (dropped_ > 0) {
        const std::string note = dropped_note(std::exchange(dropped_, 0));
        write_whole(fd_, note.data(), note.size());
    }
}

void EchoOutput::admit_or_spare(Chunk& chunk) {
    if (!admit(chunk) && spare_.size() < kSpareChunks) spare_.push_back(std::move(chunk));
    chunk.reset();
}

void EchoOutput::queue_lines(std::string&& lines) {
    if (lines.back() != '\n') lines.push_back('\n');
    auto block = std::make_shared<EchoBlock>(std::move(lines));
    const char* data = block->data();
    Chunk chunk;
    for (std::size_t start = 0; start < block->size();) {
        if (!chunk) {
            chunk = spare_chunk();
            chunk->clear();
            chunk->blocks.push_back(block);
        }
        const auto* feed = static_cast<const char*>(std::memchr(data + start, '\n', block->size() - start));
        const auto end = static_cast<std::size_t>(feed - data) + 1;
        if (end - start <= std::numeric_limits<std::uint32_t>::max()) {
            chunk->lines[chunk->count++] = {data + start, static_cast<std::uint32_t>(end - start), 0, 1};
        } else {
            ++dropped_;  // no diagnostic is that long
        }
        start = end;
        if (chunk->count == EchoChunk::kLines) admit_or_spare(chunk);
    }
    if (chunk) admit_or_spare(chunk);
    if (direct_) write_queued();
}

void EchoOutput::submit(std::string& lines) {
    if (lines.empty()) return;
    {
        std::lock_guard lock(mutex_);
        queue_lines(std::move(lines));
    }
    lines.clear();
    wake_.notify_one();
}

void EchoOutput::line(std::string_view text) {
    std::string lines;
    lines.reserve(text.size() + 1);
    lines.append(text);
    lines.push_back('\n');
    {
        std::lock_guard lock(mutex_);
        // With nothing queued, a short line goes out at once when the descriptor has room for it:
        // in order, and there when the caller goes on.
        if (!direct_ && held_ == 0 && dropped_ == 0) {
            const auto written = write_if_room(fd_, lines);
            if (!written) return;
            lines.erase(0, *written);
            if (lines.empty()) return;
        }
        // What the descriptor did not take (a non-blocking one may take less) goes behind
        // everything queued, and before any other line: the writer finishes the line.
        queue_lines(std::move(lines));
    }
    wake_.notify_one();
}

void EchoOutput::run() {
    // A reader of ours that went away must not end the whole program: the write fails with EPIPE.
    SigpipeHeld held;
    std::vector<Chunk> writing;
    std::vector<std::shared_ptr<EchoBlock>> unheld;  // blocks of written chunks, freed outside the lock
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        if (queue_.empty() && dropped_ == 0) return;  // stopping, and everything is out
        writing.swap(queue_);
        const std::uint64_t dropped = std::exchange(dropped_, 0);
        // A chunk per call where the descriptor takes it; what it held is free once it is out.
        for (auto& chunk : writing) {
            lock.unlock();
            unheld.clear();
            const std::uint64_t lost = write_chunk(*chunk);
            lock.lock();
            // Nobody to tell now: lines not written whole are counted with the dropped ones.
            dropped_ += lost;
            release(std::move(chunk), unheld);
        }
        writing.clear();
        lock.unlock();
        unheld.clear();
        if (dropped > 0) {
            const std::string note = dropped_note(dropped);
            write_whole(fd_, note.data(), note.size());
        }
        lock.lock();
    }
}

EchoOutput& EchoOutput::standard_error() {
    // Never destroyed: the process may end while the writer waits for standard error.
    static EchoOutput* output = new EchoOutput(kStandardErrorFd);
    return *output;
}

void write_backend_diagnostic(std::string_view line) { EchoOutput::standard_error().line(line); }

}  // namespace quenda
