// Decoding an embedded file's brotli stream, with the decoder's memory kept from one request to
// the next (declared in config/assets.h).
#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "config/assets.h"

namespace quenda {
namespace {

// Working memory of the brotli decoder (its state, tables and ring buffer), reused from one
// request to the next: fresh pages for every request would cost more than the decoding. A
// decode's blocks come off one stack; a block given back is marked, and the top is popped past
// every marked block, so the tables freed after one meta-block serve the next. An arena grows
// to what its largest decode needed; until then, a block that does not fit comes from malloc.
class DecoderArena {
public:
    DecoderArena() = default;
    DecoderArena(const DecoderArena&) = delete;
    DecoderArena& operator=(const DecoderArena&) = delete;
    ~DecoderArena() { std::free(memory_); }

    static void* allocate(void* self, std::size_t size) { return static_cast<DecoderArena*>(self)->take(size); }
    static void release(void* self, void* p) {
        if (p != nullptr) static_cast<DecoderArena*>(self)->give_back(static_cast<Header*>(p) - 1);
    }

    std::size_t capacity() const { return capacity_; }

    // Called once the decoder is gone, so that everything has been given back.
    void reset() {
        used_ = 0;
        top_ = kNone;
        if (peak_ > capacity_) {
            std::free(memory_);
            capacity_ = (peak_ + kGrain - 1) / kGrain * kGrain;
            memory_ = static_cast<std::byte*>(std::malloc(capacity_));
            if (memory_ == nullptr) capacity_ = 0;
        }
        peak_ = 0;
        outside_ = 0;
    }

private:
    struct alignas(16) Header {
        std::size_t size;   // of the whole block, header included
        std::size_t below;  // offset of the block underneath, or kNone; kOutside if from malloc
        bool given_back;
    };
    static constexpr std::size_t kNone = ~std::size_t{0};
    static constexpr std::size_t kOutside = kNone - 1;
    static constexpr std::size_t kGrain = 64 * 1024;

    void* take(std::size_t size) {
        const std::size_t block = sizeof(Header) + (size + 15) / 16 * 16;
        if (block < size) return nullptr;
        peak_ = std::max(peak_, used_ + outside_ + block);
        Header* h = nullptr;
        if (capacity_ - used_ >= block) {
            h = new (memory_ + used_) Header{block, top_, false};
            top_ = used_;
            used_ += block;
        } else {
            void* p = std::malloc(block);
            if (p == nullptr) return nullptr;
            h = new (p) Header{block, kOutside, false};
            outside_ += block;
        }
        return h + 1;
    }

    void give_back(Header* h) {
        if (h->below == kOutside) {
            outside_ -= h->size;
            std::free(h);
            return;
        }
        h->given_back = true;
        while (top_ != kNone && reinterpret_cast<Header*>(memory_ + top_)->given_back) {
            used_ = top_;
            top_ = reinterpret_cast<Header*>(memory_ + top_)->below;
        }
    }

    std::byte* memory_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t top_ = kNone;
    std::size_t peak_ = 0;
    std::size_t outside_ = 0;
};

// Requests are decoded on the main loop and on the window shell's two workers at once, so the
// arenas are kept process-wide: a decode borrows one, and one for each of those threads is kept
// for the next requests. Never destroyed: a request may still be decoding while the process exits.
class ArenaPool {
public:
    static ArenaPool& instance() {
        static ArenaPool* pool = new ArenaPool;
        return *pool;
    }

    std::unique_ptr<DecoderArena> borrow() {
        {
            std::lock_guard lock(mutex_);
            if (kept_ > 0) return std::unique_ptr<DecoderArena>(std::exchange(arenas_[--kept_], nullptr));
        }
        return std::make_unique<DecoderArena>();
    }

    void give_back(std::unique_ptr<DecoderArena> arena) {
        arena->reset();
        // A stream with a larger window than the front end's is decoded, but its memory not kept.
        if (arena->capacity() > kLargestKept) return;
        std::lock_guard lock(mutex_);
        if (kept_ < arenas_.size()) arenas_[kept_++] = arena.release();
    }

private:
    static constexpr std::size_t kLargestKept = 8u << 20;
    std::mutex mutex_;
    std::array<DecoderArena*, 3> arenas_{};
    std::size_t kept_ = 0;
};

// An arena borrowed for one decode and given back on every way out.
class ArenaLease {
public:
    ArenaLease() : arena_(ArenaPool::instance().borrow()) {}
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;
    ~ArenaLease() { ArenaPool::instance().give_back(std::move(arena_)); }
    DecoderArena* get() const { return arena_.get(); }

private:
    std::unique_ptr<DecoderArena> arena_;
};

}  // namespace

std::optional<AssetBytes> decode_asset_stream(std::span<const std::uint8_t> stored, std::size_t size) {
    AssetBytes result(size);  // not zero-filled: the decoder writes every byte, or the result goes
    const ArenaLease arena;   // outlives the decoder, whose memory it holds
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(&DecoderArena::allocate, &DecoderArena::release, arena.get()),
        &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::size_t avail_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_out = result.size();
    std::uint8_t* next_out = result.data();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && avail_out == 0) {
        // Full to the byte: only the end of the stream may follow, without a byte more.
        std::uint8_t probe = 0;
        std::uint8_t* probe_out = &probe;
        std::size_t probe_avail = 1;
        r = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &probe_avail, &probe_out, nullptr);
        if (probe_avail == 0) r = BROTLI_DECODER_RESULT_ERROR;
    }
    // Bytes after the end of the stream, or fewer bytes than the file had, mean the stored
    // data is not what was built.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
    return result;
}

}  // namespace quenda
