#pragma once
// The task runtime: async tasks, blocking jobs and plain threads each get a thread of their own.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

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
