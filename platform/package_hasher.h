#pragma once
// Hashes a package for its Minisign signature on a thread of its own while the package
// arrives: BLAKE2b on one core is about as fast as a fast transfer, so hashing after the
// transfer, or in turn with it, would double the time. The queue between the two threads is
// the part of the package that has arrived and is not hashed yet (no copies: the package's
// bytes must not move while they grow, as PackageBytes keeps them); it is handed over in steps
// of kStep so that the threads rarely meet. Without a thread to spare, the bytes are hashed as
// they arrive.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/minisign.h"

namespace quenda {

class PackageHasher {
public:
    // Feeds verifier, which must outlive the hasher. Only a prehashed signature reads the data
    // as it streams; the legacy one reads it whole at the end and needs no hasher.
    explicit PackageHasher(MinisignVerifier& verifier);
    // Stops the thread; whatever has not been hashed yet is dropped.
    ~PackageHasher();
    PackageHasher(const PackageHasher&) = delete;
    PackageHasher& operator=(const PackageHasher&) = delete;

    // The first `size` bytes of the package are in place at `base`; called by one thread only.
    void arrived(const std::uint8_t* base, std::size_t size);
    // Everything has arrived: hashes the rest and ends the thread.
    void finish(const std::uint8_t* base, std::size_t size);

private:
    static constexpr std::size_t kStep = std::size_t{256} << 10;

    void hand_over(const std::uint8_t* base, std::size_t size);
    void run();
    void stop(bool cancel);

    MinisignVerifier& verifier_;
    std::size_t handed_ = 0;  // the receiving thread's own count
    std::mutex mutex_;
    std::condition_variable more_;
    const std::uint8_t* base_ = nullptr;
    std::size_t arrived_ = 0;
    bool closing_ = false, cancelled_ = false;
    std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace quenda
