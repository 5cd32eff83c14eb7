/*
 * Starts threads through pthreads, so that each can get a name and a stack size, and runs a
 * growing pool of workers and a first-come lock on a mutex and a condition variable. start_thread
 * hands the new thread its name and function in a heap block that the thread frees itself. The
 * detached and joined variants differ only in one attribute and in whether the caller joins.
 * WorkerPool threads share one queue and an idle count under one mutex, and TicketLock orders its
 * waiters by a counter.
 */
#include "platform/tasks.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/error_text.h"

namespace quenda {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> fn;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // A thread name holds at most 15 bytes plus its terminator, so a longer name is cut instead of
    // being refused.
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->fn();
    return nullptr;
}

std::expected<pthread_t, std::string> start_thread(const std::string& name, std::size_t stack_size,
                                                   std::function<void()> fn, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread owns this block once pthread_create succeeds; it is freed here only when
    // creation fails, because then no thread will free it.
    auto* start = new ThreadStart{name, std::move(fn)};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::unexpected(error_text(rc));
    }
    return thread;
}

}  // namespace

std::expected<void, std::string> spawn_thread(const std::string& name, std::size_t stack_size,
                                              std::function<void()> fn) {
    auto t = start_thread(name, stack_size, std::move(fn), true);
    if (!t) return std::unexpected(t.error());
    return {};
}

std::expected<void, std::string> spawn_task(std::function<void()> fn) { return spawn_thread("", 0, std::move(fn)); }

std::expected<void, std::string> run_on_thread_and_wait(const std::string& name, std::size_t stack_size,
                                                        std::function<void()> fn) {
    auto t = start_thread(name, stack_size, std::move(fn), false);
    if (!t) return std::unexpected(t.error());
    pthread_join(*t, nullptr);
    return {};
}

WorkerPool::WorkerPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::post(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mutex_);
    // A new thread only when every thread has work already.
    if (idle_ <= queue_.size() && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // With at least one thread alive, the job still runs later, so failing to add a thread
            // is not an error.
            if (threads_.empty()) return false;
        }
    }
    queue_.push_back(std::move(fn));
    l.unlock();
    cv_.notify_one();
    return true;
}

void WorkerPool::work() {
    if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            // The thread stays for the jobs behind it.
            std::fprintf(stderr, "[desktop] %s job failed: %s\n", name_.c_str(), e.what());
        }
        job = nullptr;  // its captures go before the next job starts
        l.lock();
    }
}

void TicketLock::lock() {
    std::unique_lock<std::mutex> l(mutex_);
    std::uint64_t mine = next_ticket_++;
    // Each locker waits until serving_ reaches its own ticket; notify_all wakes every waiter, but
    // only the next in order gets past the wait.
    cv_.wait(l, [&] { return serving_ == mine; });
}

void TicketLock::unlock() {
    std::lock_guard<std::mutex> l(mutex_);
    ++serving_;
    cv_.notify_all();
}

std::uint64_t TicketLock::waiting() const {
    std::lock_guard<std::mutex> l(mutex_);
    const std::uint64_t taken = next_ticket_ - serving_;
    // The difference also counts the holder. Example: tickets 0 to 4 taken with 2 being served
    // gives 3, of which 2 wait.
    return taken == 0 ? 0 : taken - 1;
}

}  // namespace quenda
