#pragma once
// The echo of the backend's output to the shell's standard error, which never makes a producer
// wait: a bounded queue of text and a writer thread of its own.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quenda {

// Whole echo lines, each with its prefix and its line feed, and how many there are.
struct EchoBatch {
    std::string bytes;
    std::size_t lines = 0;
};

// Echo lines on their way to a descriptor. A thread of its own writes them, so a producer never
// waits for the descriptor: when it stops taking more and the queue is full, lines are dropped,
// and once it takes more again one line says how many. Lines go out in the order queued and whole
// (on a non-blocking descriptor the writer waits for room to finish a line), so lines of
// different producers never mix. What the queue holds is counted by its buffers' capacity.
class EchoOutput {
public:
    // What a producer gathers before it hands its lines over; the longest line fits.
    static constexpr std::size_t kBatchBytes = 128 * 1024;

    // capacity: the memory that queued lines, or lines being written, may hold.
    explicit EchoOutput(int fd, std::size_t capacity = 16 * 1024 * 1024);
    // Writes what is queued, then ends the thread (which may wait for the descriptor).
    ~EchoOutput();
    EchoOutput(const EchoOutput&) = delete;
    EchoOutput& operator=(const EchoOutput&) = delete;

    // Queues the batch's lines, or drops and counts them when the queue is full. Leaves the batch
    // empty, with room for kBatchBytes. The writer is woken when `wake` says so, or once a
    // sixteenth of the capacity is queued: a producer that reads on wakes it less often.
    void submit(EchoBatch& batch, bool wake = true);
    // One line of text, without its line feed.
    void line(std::string_view text);

    // The shell's standard error; lives as long as the process.
    static EchoOutput& standard_error();

private:
    // Under the lock: the batch joins the last one queued where it is small and fits there, else
    // it goes in whole while the capacity allows, else its lines are dropped. The batch is left
    // empty (with its buffer where it was copied or dropped).
    void queue(EchoBatch& batch);
    // Under the lock, with no thread of its own: the producer writes what is queued.
    void write_queued();
    // Writes the batch (waiting while the descriptor takes no more); the lines that did not go out
    // whole.
    std::uint64_t write_batch(const EchoBatch& batch);
    void write_dropped_note(std::uint64_t dropped);
    // Under the lock: the batch has been written.
    void release(EchoBatch& batch);
    void run();

    int fd_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<EchoBatch> queue_;
    std::vector<std::string> spare_;  // buffers written, to be filled again
    std::size_t held_ = 0;            // capacity of the queued batches and those being written
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    bool direct_ = false;  // no thread could be started: write at once
    std::thread thread_;
};

}  // namespace quenda
