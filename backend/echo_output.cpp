#include "backend/echo_output.h"

#include <algorithm>
#include <utility>

#include "backend/backend.h"
#include "platform/cat.h"
#include "platform/pipe_io.h"

namespace quenda {
namespace {
// Written buffers kept for the producers' next batches; more are freed.
constexpr std::size_t kSpareBuffers = 8;
}  // namespace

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

void EchoOutput::queue(EchoBatch& batch) {
    // A reader that gets a line per read must not hold a buffer per line: a small batch is copied
    // behind the last one queued where that has room.
    if (!queue_.empty()) {
        EchoBatch& last = queue_.back();
        if (batch.bytes.size() <= kBatchBytes / 4 && last.bytes.capacity() - last.bytes.size() >= batch.bytes.size()) {
            last.bytes += batch.bytes;
            last.lines += batch.lines;
            batch.bytes.clear();
            batch.lines = 0;
            return;
        }
    }
    if (held_ + batch.bytes.capacity() > capacity_) {
        dropped_ += batch.lines;
        batch.bytes.clear();
        batch.lines = 0;
        return;
    }
    held_ += batch.bytes.capacity();
    queue_.push_back(std::exchange(batch, EchoBatch{}));
}

void EchoOutput::submit(EchoBatch& batch, bool wake) {
    bool notify = wake;
    if (batch.lines > 0) {
        std::lock_guard lock(mutex_);
        queue(batch);
        if (batch.bytes.capacity() < kBatchBytes && !spare_.empty()) {
            batch.bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        if (direct_) write_queued();
        notify = notify || held_ >= capacity_ / 16;
    }
    if (notify) wake_.notify_one();
    if (batch.bytes.capacity() < kBatchBytes) batch.bytes.reserve(kBatchBytes);
}

void EchoOutput::line(std::string_view text) {
    EchoBatch batch;
    batch.bytes.reserve(text.size() + 1);
    batch.bytes.append(text).push_back('\n');
    batch.lines = 1;
    {
        std::lock_guard lock(mutex_);
        // With nothing queued, a short line goes out at once when the descriptor has room for it:
        // in order, and there when the caller goes on.
        if (!direct_ && held_ == 0 && dropped_ == 0) {
            const auto written = write_if_room(fd_, batch.bytes);
            if (!written) return;
            batch.bytes.erase(0, *written);
            if (batch.bytes.empty()) return;
        }
        // What the descriptor did not take (a non-blocking one may take less) goes behind
        // everything queued, and before any other line: the writer finishes the line.
        queue(batch);
        if (direct_) write_queued();
    }
    wake_.notify_one();
}

std::uint64_t EchoOutput::write_batch(const EchoBatch& batch) {
    const std::string& bytes = batch.bytes;
    const std::size_t written = write_whole(fd_, bytes.data(), bytes.size());
    // Nobody to tell now: the lines not written whole are counted with the dropped ones.
    return static_cast<std::uint64_t>(
        std::count(bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end(), '\n'));
}

void EchoOutput::write_dropped_note(std::uint64_t dropped) {
    const std::string note =
        cat("[desktop-backend] ", dropped, " lines of backend output were dropped while standard error took no more\n");
    write_whole(fd_, note.data(), note.size());
}

void EchoOutput::release(EchoBatch& batch) {
    held_ -= batch.bytes.capacity();
    if (spare_.size() < kSpareBuffers && batch.bytes.capacity() >= kBatchBytes) {
        batch.bytes.clear();
        spare_.push_back(std::move(batch.bytes));
    }
    batch = EchoBatch{};
}

void EchoOutput::write_queued() {
    SigpipeHeld held;
    for (auto& batch : queue_) {
        dropped_ += write_batch(batch);
        release(batch);
    }
    queue_.clear();
    if (dropped_ > 0) write_dropped_note(std::exchange(dropped_, 0));
}

void EchoOutput::run() {
    // A reader of ours that went away must not end the whole program: the write fails with EPIPE.
    SigpipeHeld held;
    std::vector<EchoBatch> writing;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || dropped_ > 0 || stopping_; });
        if (queue_.empty() && dropped_ == 0) return;  // stopping, and everything is out
        writing.swap(queue_);
        const std::uint64_t dropped = std::exchange(dropped_, 0);
        // A batch at a time: what it held is free once it is out.
        for (auto& batch : writing) {
            lock.unlock();
            const std::uint64_t lost = write_batch(batch);
            lock.lock();
            dropped_ += lost;
            release(batch);
        }
        writing.clear();
        if (dropped > 0) {
            lock.unlock();
            write_dropped_note(dropped);
            lock.lock();
        }
    }
}

EchoOutput& EchoOutput::standard_error() {
    // Never destroyed: the process may end while the writer waits for standard error.
    static EchoOutput* output = new EchoOutput(kStandardErrorFd);
    return *output;
}

void write_backend_diagnostic(std::string_view line) { EchoOutput::standard_error().line(line); }

}  // namespace quenda
