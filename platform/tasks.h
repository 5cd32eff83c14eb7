#pragma once
// The task runtime: async tasks, blocking jobs and plain threads each get a thread of their own.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenda {

// Runs fn on a new detached thread. The error is the operating system's text when no thread
// could be started.
std::expected<void, std::string> spawn_task(std::function<void()> fn);

// Starts a detached thread with a name (may be empty) and a stack size (0 = default).
std::expected<void, std::string> spawn_thread(const std::string& name, std::size_t stack_size,
                                              std::function<void()> fn);

// Runs fn on a new thread with the given stack size and waits for it. The error is the
// operating system's text when the thread could not be started.
std::expected<void, std::string> run_on_thread_and_wait(const std::string& name, std::size_t stack_size,
                                                        std::function<void()> fn);

// A few threads, started as work arrives and kept, that run jobs in the order they came. Only
// for jobs that wait on nothing but the CPU (decoding, say): a job that waited on another would
// hold up those queued behind it, which is why commands and backend jobs get threads of their
// own (spawn_task).
class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t max_threads);
    // Runs the jobs still queued, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues fn. False, with fn dropped, when there is no thread to run it and none could be
    // started.
    bool post(std::function<void()> fn);

private:
    void work();

    const std::string name_;
    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// First come, first served lock: waiters get it in the order they asked, and a holder that
// unlocks and locks again queues behind them.
class TicketLock {
public:
    void lock();
    void unlock();
    // How many have taken a ticket and wait behind the one being served.
    std::uint64_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace quenda
