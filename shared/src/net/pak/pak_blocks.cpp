// Packet blocks of the default allocator, kept per thread by size class.
//
// A returned block goes to the returning thread's cache for its class (four
// classes per doubling, 256 bytes up to the largest packet), and a get of a
// like size on that thread takes it back without the allocator. Each thread
// keeps a bounded number of bytes; what is past the bound, and what is left
// when the thread ends, goes back to the allocator.
#include "pak_internal.h"

#include <qel/qel_mem.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

#include "mem_poison.h"

namespace qel::pak {
namespace {

constexpr size_t kSmallest = 256;
constexpr size_t kSteps = 4;  // classes per doubling
constexpr size_t kLargestBlock = sizeof(qel_pak) + QEL_PAK_HEADROOM_MAX + QEL_PAK_LENGTH_MAX;

// The smallest class that holds size bytes.
constexpr size_t class_index(size_t size) noexcept {
    if (size <= kSmallest) return 0;
    const size_t width = size_t(std::bit_width(size - 1));  // 2^(width-1) < size <= 2^width
    const size_t base = size_t(1) << (width - 1);
    // Steps of base / kSteps past base, 1..kSteps: shifts, not a division.
    const size_t step = ((size - base - 1) >> (width - 1 - std::countr_zero(kSteps))) + 1;
    return (width - std::bit_width(kSmallest)) * kSteps + step;
}

constexpr size_t class_size(size_t index) noexcept {
    if (index == 0) return kSmallest;
    const size_t base = kSmallest << ((index - 1) / kSteps);
    return base + ((index - 1) % kSteps + 1) * (base / kSteps);
}

static_assert(std::has_single_bit(kSteps) && class_index(320) == 1 && class_index(321) == 2 &&
              class_size(class_index(kSmallest + 1)) == 320 && class_size(class_index(512)) == 512 &&
              class_size(class_index(513)) == 640 && class_size(class_index(1716)) == 1792);

constexpr size_t kClasses = class_index(kLargestBlock) + 1;
constexpr size_t kThreadBytes = size_t(1) << 20;  // kept by one thread at most
constexpr size_t kClassBlocks = 32;               // kept of one class at most

class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;
    // Also at the process's end for its first thread.
    ~BlockCache() {
        closed_ = true;
        for (size_t i = 0; i < kClasses; ++i)
            while (void *b = take(i)) qel_named_free(b);
    }

    // A kept block of the class, or null.
    void *take(size_t index) noexcept {
        Free *f = heads_[index];
        if (f == nullptr) return nullptr;
        QEL_MEM_UNPOISON(f, class_size(index));
        heads_[index] = f->next;
        --counts_[index];
        bytes_ -= class_size(index);
        return f;
    }

    // Keeps a block of the class; false when it is past the bounds or the
    // thread has ended (a packet returned by a later destructor).
    bool keep(void *block, size_t index) noexcept {
        const size_t size = class_size(index);
        if (closed_ || counts_[index] == kClassBlocks || bytes_ + size > kThreadBytes) return false;
        auto *f = static_cast<Free *>(block);
        f->next = heads_[index];
        heads_[index] = f;
        ++counts_[index];
        bytes_ += size;
        // All but the on-queue byte, which a second return of the packet reads.
        constexpr size_t state = offsetof(qel_pak, on_queue);
        QEL_MEM_POISON(f, state);
        QEL_MEM_POISON(static_cast<uint8_t *>(block) + state + 1, size - state - 1);
        return true;
    }

private:
    struct Free {
        Free *next;
    };
    std::array<Free *, kClasses> heads_{};
    std::array<uint8_t, kClasses> counts_{};
    size_t bytes_ = 0;
    bool closed_ = false;
};

thread_local BlockCache t_cache;

// The calling thread's cache. The empty asm keeps its address in a
// register: the compiler would otherwise look it up again (a call into the
// dynamic linker) for each use.
inline BlockCache &cache() noexcept {
    BlockCache *c = &t_cache;
    asm("" : "+r"(c));
    return *c;
}

}  // namespace

void *get_block(size_t size) noexcept {
    if (size > kLargestBlock) return qel_named_malloc(size, QEL_MEM_PAK);
    const size_t index = class_index(size);
    if (void *b = cache().take(index)) return b;
    return qel_named_malloc(class_size(index), QEL_MEM_PAK);
}

void return_block(void *block) noexcept {
    // The block's class is the largest one it holds: blocks of this file are
    // made at a class size, so it is their own.
    const size_t usable = std::min(malloc_usable_size(block), class_size(kClasses - 1));
    if (usable >= kSmallest) {
        size_t index = class_index(usable);
        if (class_size(index) > usable) --index;
        if (cache().keep(block, index)) return;
    }
    qel_named_free(block);
}

}  // namespace qel::pak
