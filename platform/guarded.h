#pragma once
// A value behind a mutex that remembers when a holder left by an exception.
// Callers decide per use what a broken lock means: skip, read a default, or use it anyway.
#include <exception>
#include <mutex>
#include <utility>

namespace quenda {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept = default;
        ~Lock() {
            // Leaving the scope while unwinding means the value may be half-changed.
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_->broken_ = true;
        }
        bool broken() const { return g_->broken_; }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Always locks; check broken() before trusting the value.
    Lock lock() { return Lock(*this); }

    // For tests: mark the lock broken as if a holder had failed.
    void break_lock() {
        std::lock_guard<std::mutex> l(mutex_);
        broken_ = true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

}  // namespace quenda
