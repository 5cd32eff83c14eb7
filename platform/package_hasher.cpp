/*
 * Hashing runs on a worker thread that trails the receiving thread. arrived hands over the bytes
 * that have built up once they reach kStep, and run hashes from where it stopped up to the latest
 * handed size without holding the lock. finish hands over the rest and joins the thread, while the
 * destructor cancels it. When no thread could start, both calls hash on the caller's thread.
 */
#include "platform/package_hasher.h"

#include <span>
#include <system_error>

namespace quenda {

PackageHasher::PackageHasher(MinisignVerifier& verifier) : verifier_(verifier) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {}
}

PackageHasher::~PackageHasher() { stop(true); }

void PackageHasher::arrived(const std::uint8_t* base, std::size_t size) {
    if (!thread_.joinable()) {
        verifier_.update(std::span(base + handed_, size - handed_));
        handed_ = size;
        return;
    }
    // For example, with handed_ 0, 100 KiB waits, but at 300 KiB all 300 KiB goes at once.
    if (size - handed_ < kStep) return;
    hand_over(base, size);
}

void PackageHasher::finish(const std::uint8_t* base, std::size_t size) {
    if (!thread_.joinable()) return arrived(base, size);
    hand_over(base, size);
    stop(false);
}

void PackageHasher::hand_over(const std::uint8_t* base, std::size_t size) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        base_ = base;
        arrived_ = size;
    }
    handed_ = size;
    more_.notify_one();
}

void PackageHasher::run() {
    std::size_t done = 0;
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        more_.wait(l, [&] { return arrived_ > done || closing_; });
        // A finish leaves only once done catches up; a cancel leaves at once, with bytes unhashed.
        if (arrived_ == done || cancelled_) break;
        const std::uint8_t* base = base_;
        const std::size_t end = arrived_;
        l.unlock();
        verifier_.update(std::span(base + done, end - done));
        done = end;
        l.lock();
    }
}

void PackageHasher::stop(bool cancel) {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(mutex_);
        closing_ = true;
        cancelled_ = cancel;
    }
    more_.notify_one();
    thread_.join();
}

}  // namespace quenda
