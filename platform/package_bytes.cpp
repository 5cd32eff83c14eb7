#include "platform/package_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace quenda {
namespace {

std::size_t page_round_up(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

PackageBytes::PackageBytes(std::size_t max_bytes) {
    if (max_bytes == 0) return;
    // Address space only: nothing is committed or faulted in until bytes arrive.
    const std::size_t length = page_round_up(max_bytes);
    void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    room_ = max_bytes;
    mapped_ = length;
}

PackageBytes PackageBytes::copy_of(std::span<const std::uint8_t> bytes) {
    PackageBytes out(bytes.size());
    out.append(bytes);
    out.close();
    return out;
}

PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      writable_(std::exchange(other.writable_, 0)),
      populated_(std::exchange(other.populated_, 0)) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        PackageBytes old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        room_ = std::exchange(other.room_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        writable_ = std::exchange(other.writable_, 0);
        populated_ = std::exchange(other.populated_, 0);
    }
    return *this;
}

PackageBytes::~PackageBytes() {
    if (mapped_ != 0) ::munmap(data_, mapped_);
}

void PackageBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > room_ - size_) throw std::length_error("more package bytes than room for them");
    const std::size_t need = size_ + bytes.size();
    if (need > writable_) {
        // Committed in steps, so that a large package costs few calls.
        const std::size_t to = std::min(mapped_, page_round_up(std::max(need, writable_ + kCommitStep)));
        if (::mprotect(data_ + writable_, to - writable_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
        writable_ = to;
    }
    if (need > populated_) {
        // One call faults in the pages just ahead of the bytes, cheaper than a fault on every
        // page. Small pages only: a huge page needs a free 2 MiB block, which a virtual
        // machine's host may have taken back, and is compacted or faulted in from the host.
        // Advice too: kernels before 5.14 do not know it, and then the copy faults the pages.
        const std::size_t to = std::min(writable_, page_round_up(std::max(need, populated_ + kPopulateAhead)));
        ::madvise(data_ + populated_, to - populated_, MADV_POPULATE_WRITE);
        populated_ = to;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = need;
}

void PackageBytes::close() {
    const std::size_t keep = page_round_up(size_);
    if (keep < mapped_) ::munmap(data_ + keep, mapped_ - keep);
    mapped_ = keep;
    if (keep == 0) data_ = nullptr;
    room_ = size_;
    writable_ = populated_ = std::min(writable_, keep);
}

}  // namespace quenda
