#pragma once
// A package's bytes in memory of their own while they arrive: address space set aside for the
// largest package, whose pages are committed and faulted in just ahead of the bytes as they
// arrive. The bytes never move and are never copied while they grow, and no more memory is
// taken than they need.
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenda {

// Move-only.
class PackageBytes {
public:
    PackageBytes() = default;
    // Room for up to max_bytes; throws std::bad_alloc when the address space cannot be had.
    explicit PackageBytes(std::size_t max_bytes);
    // A closed copy of bytes.
    static PackageBytes copy_of(std::span<const std::uint8_t> bytes);
    PackageBytes(PackageBytes&& other) noexcept;
    PackageBytes& operator=(PackageBytes&& other) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    // Adds bytes at the end; the bytes before stay where they are. Throws std::length_error
    // past the room and std::bad_alloc when the memory cannot be had.
    void append(std::span<const std::uint8_t> bytes);
    // No more bytes will come: the memory past them goes back to the kernel.
    void close();

    std::size_t capacity() const { return room_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    operator std::span<const std::uint8_t>() const { return {data_, size_}; }

private:
    static constexpr std::size_t kCommitStep = std::size_t{16} << 20;
    static constexpr std::size_t kPopulateAhead = std::size_t{1} << 20;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;       // the most bytes it may hold
    std::size_t mapped_ = 0;     // address space from data_ on
    std::size_t writable_ = 0;   // committed (readable and writable) from data_ on
    std::size_t populated_ = 0;  // faulted in from data_ on
};

}  // namespace quenda
