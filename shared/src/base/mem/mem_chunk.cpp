// Fixed-size element pools. A pool record is one allocation with its first
// sub-chunk; growth adds sub-chunks behind the first, full ones are kept at
// the end of the list, and an added sub-chunk goes back to the heap once all
// its elements are free again.
//
// Take and return are O(1): the first sub-chunk is tried before any list
// walk, a return finds its sub-chunk through the pool's index of added
// sub-chunks instead of the list, and the element-boundary test is a
// multiply by a per-pool constant rather than a division.
#include "mem_chunk_internal.h"
#include "mem_pool_drop.h"
#include "mem_pool_of.h"
#include "pthread_lock.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using Subchunk = qel_mem_subchunk_;
using IndexSlot = qel_mem_index_slot_;

constexpr uint32_t kMaxElemSize = 0xffff;   // size and spacing are 16-bit fields
constexpr uint32_t kMaxAlignment = 0x8000;  // alignment is a 16-bit field
constexpr uint32_t kMaxElems = 0x7fffffff;  // pool counters are signed 32-bit
constexpr size_t kInsideLabelBytes = qel::mem::kLabelPrefixLen + qel::mem::kInsideNameMax + 1;
constexpr uint8_t kPoison = 0x0D;
constexpr size_t kPoisonMax = 256;
constexpr uint32_t kIndexMinSlots = 16;
constexpr uint64_t kFibonacci = 0x9e3779b97f4a7c15ull;  // 2^64 / golden ratio
// The sub-chunk pointer, when there is one, is the header word nearest the element.
constexpr uintptr_t kBackptrDist = 8;

struct FreeDeleter {
    void operator()(void *p) const { qel_named_free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// Holds the pool mutex when the pool has one.
class PoolLock {
public:
    PoolLock(qel_mem_chunk *pool, uint32_t flags)
        : m_((flags & QEL_MEM_CHUNK_MUTEX) ? &pool->mutex : nullptr) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~PoolLock() { unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    void unlock() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }

private:
    pthread_mutex_t *m_;
};

constexpr uintptr_t align_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

size_t stride_of(const qel_mem_chunk *p) {
    return align_up(size_t{p->hdr_bytes} + p->spacing, p->alignment);
}

// Room for elems_per_chunk elements. The first element sits at the header
// rounded up to the alignment, which can push the last one past count x
// stride; the extra bytes keep every sub-chunk at its full count.
size_t element_memory_bytes(const qel_mem_chunk *p) {
    const size_t stride = stride_of(p);
    const size_t lead = align_up(p->hdr_bytes, p->alignment);
    const size_t span = lead + (size_t{p->elems_per_chunk} - 1) * stride + p->spacing;
    const size_t plain = size_t{p->elems_per_chunk} * stride;
    return span > plain ? span : plain;
}

size_t stack_bytes(const qel_mem_chunk *p) { return size_t{p->elems_per_chunk} * sizeof(void *); }

bool has(const qel_mem_chunk *p, uint32_t flag) { return (p->flags & flag) != 0; }

// Header fields may sit at 4-byte boundaries only, so they go through memcpy.
template <typename T>
T load_at(uintptr_t addr) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void *>(addr), sizeof v);
    return v;
}
template <typename T>
void store_at(uintptr_t addr, T v) {
    std::memcpy(reinterpret_cast<void *>(addr), &v, sizeof v);
}

uint32_t load_refcount(const qel_mem_chunk *p, uintptr_t e) {
    return load_at<uint32_t>(e - p->refcount_dist);
}
void store_refcount(const qel_mem_chunk *p, uintptr_t e, uint32_t v) {
    store_at<uint32_t>(e - p->refcount_dist, v);
}

// Element memory starts aligned to the pool's alignment (posix_memalign, or
// malloc'd memory behind 8-byte multiples when the alignment is 4), so the
// first element sits a fixed distance in and the next ones a stride apart.
uintptr_t first_element(const qel_mem_chunk *p, const Subchunk *sc) {
    return reinterpret_cast<uintptr_t>(sc->mem_start) + p->lead;
}
static_assert(sizeof(qel_mem_chunk) % 8 == 0 && sizeof(qel_mem_subchunk_) % 8 == 0);

// The element-boundary test without a division:
// n % d == 0  <=>  n * ceil(2^64 / d) mod 2^64 < ceil(2^64 / d),
// exact for every 32-bit n (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019). Offsets are below elems_per_chunk x stride; a
// pool whose sub-chunks span more than 4 GiB falls back to the division.
void derive_geometry(qel_mem_chunk *p) {
    p->stride = static_cast<uint32_t>(stride_of(p));
    const uint64_t span = uint64_t{p->elems_per_chunk} * p->stride;
    p->stride_magic = span <= (uint64_t{1} << 32) ? UINT64_MAX / p->stride + 1 : 0;
    p->lead = static_cast<uint32_t>(align_up(p->hdr_bytes, p->alignment));
    p->granule_shift = static_cast<uint8_t>(std::bit_width(element_memory_bytes(p) - 1));
}

// off is below the sub-chunk's carved count x stride.
[[gnu::always_inline]] inline bool on_stride(const qel_mem_chunk *p, uint64_t off) {
    if (p->stride_magic) [[likely]]
        return off * p->stride_magic < p->stride_magic;
    return off % p->stride == 0;
}

// The element lies on an element boundary of the sub-chunk's carved memory.
// Below the first element the offset wraps and fails the range test.
[[gnu::always_inline]] inline bool holds_element(const qel_mem_chunk *p, const Subchunk *sc,
                                                 uintptr_t e) {
    const uint64_t off = e - first_element(p, sc);
    return off < uint64_t{sc->carved} * p->stride && on_stride(p, off);
}

// ---- index of added sub-chunks ------------------------------------------

uint32_t index_home(uintptr_t key, uint8_t shift) {
    return static_cast<uint32_t>((static_cast<uint64_t>(key) * kFibonacci) >> shift);
}

// Keys under which a sub-chunk is indexed: the one or two granules its
// element memory touches (a granule is at least as large as the memory of
// one sub-chunk), so an element's address leads to its sub-chunk.
int index_keys(const qel_mem_chunk *p, const Subchunk *sc, uintptr_t (&keys)[2]) {
    keys[0] = reinterpret_cast<uintptr_t>(sc->mem_start) >> p->granule_shift;
    keys[1] = (reinterpret_cast<uintptr_t>(sc->mem_end) - 1) >> p->granule_shift;
    return keys[0] == keys[1] ? 1 : 2;
}

void index_place(IndexSlot *slots, uint32_t mask, uint8_t shift, uintptr_t key, Subchunk *sc) {
    uint32_t i = index_home(key, shift);
    while (slots[i].sc) i = (i + 1) & mask;
    slots[i] = {key, sc};
}

bool index_resize(qel_mem_chunk *p, uint32_t count) {
    auto *slots =
        static_cast<IndexSlot *>(qel_named_calloc(count, sizeof(IndexSlot), QEL_MEM_BASE));
    if (!slots) return false;
    const auto shift = static_cast<uint8_t>(64 - std::countr_zero(count));
    if (p->index) {
        for (uint32_t i = 0; i <= p->index_mask; ++i)
            if (p->index[i].sc)
                index_place(slots, count - 1, shift, p->index[i].key, p->index[i].sc);
        qel_named_free(p->index);
    }
    p->index = slots;
    p->index_mask = count - 1;
    p->index_shift = shift;
    return true;
}

// Keeps the load at most one half, so every probe run ends at an empty slot.
bool index_add(qel_mem_chunk *p, Subchunk *sc) {
    uintptr_t keys[2];
    const int n = index_keys(p, sc, keys);
    const uint64_t slots = p->index ? uint64_t{p->index_mask} + 1 : 0;
    if ((uint64_t{p->index_used} + n) * 2 > slots) {
        const uint64_t grown = slots ? slots * 2 : kIndexMinSlots;
        if (grown > (uint64_t{1} << 31) || !index_resize(p, static_cast<uint32_t>(grown)))
            return false;
    }
    for (int k = 0; k < n; ++k) index_place(p->index, p->index_mask, p->index_shift, keys[k], sc);
    p->index_used += static_cast<uint32_t>(n);
    return true;
}

// Linear probing with backward-shift deletion: no tombstones, so lookups
// stay short however often sub-chunks come and go.
void index_erase_at(qel_mem_chunk *p, uint32_t hole) {
    IndexSlot *slots = p->index;
    const uint32_t mask = p->index_mask;
    for (uint32_t j = (hole + 1) & mask; slots[j].sc; j = (j + 1) & mask) {
        const uint32_t home = index_home(slots[j].key, p->index_shift);
        // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = {0, nullptr};
}

void index_remove(qel_mem_chunk *p, Subchunk *sc) {
    uintptr_t keys[2];
    const int n = index_keys(p, sc, keys);
    for (int k = 0; k < n; ++k) {
        uint32_t i = index_home(keys[k], p->index_shift);
        while (p->index[i].sc && !(p->index[i].sc == sc && p->index[i].key == keys[k]))
            i = (i + 1) & p->index_mask;
        if (!p->index[i].sc) continue;  // never indexed
        index_erase_at(p, i);
        --p->index_used;
    }
    // Shrink after a burst; keeping the larger table is harmless if memory is short.
    const uint32_t slots = p->index_mask + 1;
    if (slots > kIndexMinSlots && uint64_t{p->index_used} * 8 < slots) index_resize(p, slots / 2);
}

// The added sub-chunk whose element memory holds e on an element boundary.
[[gnu::always_inline]] inline Subchunk *index_find_holder(const qel_mem_chunk *p, uintptr_t e) {
    if (!p->index) return nullptr;
    const uintptr_t key = e >> p->granule_shift;
    for (uint32_t i = index_home(key, p->index_shift);; i = (i + 1) & p->index_mask) {
        const IndexSlot &s = p->index[i];
        if (!s.sc) return nullptr;
        if (s.key == key && holds_element(p, s.sc, e)) return s.sc;
    }
}

// ---- sub-chunks -----------------------------------------------------------

void carve(qel_mem_chunk *p, Subchunk *sc) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(sc->mem_end);
    uintptr_t e = first_element(p, sc);
    uint32_t n = 0;
    while (n < p->elems_per_chunk && e + p->spacing <= end) {
        store_at<uint32_t>(e, QEL_MEM_CHUNK_FREE_MARKER);
        store_at<uint64_t>(e + 8, 0);
        if (has(p, QEL_MEM_CHUNK_GUARD))
            store_at<uint64_t>(e - p->guard_dist, QEL_MEM_CHUNK_GUARD_WORD);
        if (has(p, QEL_MEM_CHUNK_REFCOUNT)) store_refcount(p, e, 0);
        // Set now as well as at take, so a return of a never-used element is
        // recognised as a double return rather than read as a stray pointer.
        if (has(p, QEL_MEM_CHUNK_BACKPTR)) store_at<Subchunk *>(e - kBackptrDist, sc);
        sc->stack[n++] = reinterpret_cast<void *>(e);
        e += p->stride;  // the next element's header, rounded up to the alignment
    }
    sc->free_count = n;
    sc->carved = n;
    p->free_count += static_cast<int32_t>(n);
}

// Element memory apart from the sub-chunk, aligned as the pool asks.
uint8_t *alloc_separate(const qel_mem_chunk *p) {
    void *mem = nullptr;
    if (posix_memalign(&mem, p->alignment, element_memory_bytes(p)) != 0) return nullptr;
    return static_cast<uint8_t *>(mem);
}

// Lays out a sub-chunk whose stack (and element memory, unless separate)
// follows its header at `tail`.
void init_subchunk(qel_mem_chunk *p, Subchunk *sc, uint8_t *tail, uint8_t *separate) {
    sc->next = nullptr;
    sc->prev = nullptr;
    sc->pool = p;
    sc->last = nullptr;
    sc->free_count = 0;
    sc->carved = 0;
    sc->flags = 0;
    sc->stack = reinterpret_cast<void **>(tail);
    sc->mem_start = separate ? separate : tail + stack_bytes(p);
    sc->mem_end = sc->mem_start + element_memory_bytes(p);
}

void free_subchunk(qel_mem_chunk *p, Subchunk *sc) {
    if (has(p, QEL_MEM_CHUNK_SEPARATE)) std::free(sc->mem_start);
    qel_named_free(sc);
}

// List surgery; the first sub-chunk keeps the tail.
void unlink(qel_mem_chunk *p, Subchunk *sc) {
    Subchunk *first = p->first;
    if (sc->prev) sc->prev->next = sc->next;
    if (sc->next) sc->next->prev = sc->prev;
    if (first->last == sc) first->last = sc->prev;
    sc->next = sc->prev = nullptr;
}

void insert_after(qel_mem_chunk *p, Subchunk *pos, Subchunk *sc) {
    sc->prev = pos;
    sc->next = pos->next;
    if (pos->next) pos->next->prev = sc;
    pos->next = sc;
    if (p->first->last == pos) p->first->last = sc;
}

void insert_before(qel_mem_chunk *p, Subchunk *pos, Subchunk *sc) {
    insert_after(p, pos->prev, sc);  // pos is never the first sub-chunk
}

void move_after(qel_mem_chunk *p, Subchunk *pos, Subchunk *sc) {
    if (pos == sc || pos->next == sc) return;
    unlink(p, sc);
    insert_after(p, pos, sc);
}

Subchunk *add_subchunk(qel_mem_chunk *p) {
    const bool separate = has(p, QEL_MEM_CHUNK_SEPARATE);
    const size_t bytes =
        sizeof(Subchunk) + stack_bytes(p) + (separate ? 0 : element_memory_bytes(p));
    CPtr<Subchunk> sc(static_cast<Subchunk *>(qel_named_malloc(bytes, QEL_MEM_BASE)));
    if (!sc) return nullptr;
    uint8_t *mem = nullptr;
    if (separate && !(mem = alloc_separate(p))) return nullptr;
    init_subchunk(p, sc.get(), reinterpret_cast<uint8_t *>(sc.get() + 1), mem);
    if (!index_add(p, sc.get())) {
        free_subchunk(p, sc.release());
        return nullptr;
    }
    carve(p, sc.get());
    if (sc->carved == 0) {
        index_remove(p, sc.get());
        free_subchunk(p, sc.release());
        return nullptr;
    }
    sc->flags = kSubchunkAdded;
    insert_after(p, p->first, sc.get());
    ++p->chunks_added;
    return sc.release();
}

// ---- take and return -------------------------------------------------------
//
// Both run under the pool lock (or the caller's serialisation). The fast
// paths cover the pools the system makes (sub-chunk pointers, no counts, no
// guard) and stay free of calls, so they need no saved registers; anything
// else, and everything rare (growth, list moves, releases), goes through
// the general out-of-line helpers, reached by tail calls.

// A full sub-chunk that gets an element back leaves the full tail of the list.
void leave_full_section(qel_mem_chunk *p, Subchunk *sc) {
    Subchunk *first = p->first;
    if (first->next == sc && sc->next == nullptr) {
        p->first_full = nullptr;
    } else if (!p->first_full) {
        move_after(p, first, sc);
    } else if (p->first_full == sc) {
        p->first_full = sc->next;
    } else {
        unlink(p, sc);
        insert_before(p, p->first_full, sc);
    }
}

void release_subchunk(qel_mem_chunk *p, Subchunk *sc) {
    if (p->first_full == sc) p->first_full = sc->next;
    unlink(p, sc);
    index_remove(p, sc);
    p->free_count -= static_cast<int32_t>(sc->carved);
    ++p->chunks_released;
    free_subchunk(p, sc);
}

// Zero-fill inline: small elements are the common case, and a library call
// costs more than the few 16-byte stores. Every store stays inside [d, d + n).
[[gnu::always_inline]] inline void zero16(uint8_t *d) { std::memset(d, 0, 16); }
[[gnu::always_inline]] inline void *zero_fill(uint8_t *d, size_t n) {
    if (n >= 16 && n <= 128) {
        zero16(d);
        zero16(d + n - 16);
        if (n > 32) {
            zero16(d + 16);
            zero16(d + n - 32);
            if (n > 64) {
                zero16(d + 32);
                zero16(d + 48);
                zero16(d + n - 64);
                zero16(d + n - 48);
            }
        }
        return d;
    }
    if (n >= 8 && n < 16) {
        std::memset(d, 0, 8);
        std::memset(d + n - 8, 0, 8);
        return d;
    }
    return std::memset(d, 0, n);
}

// The pool record holds the first sub-chunk, so p->first is always &p->chunk0.
Subchunk *first_of(qel_mem_chunk *p) { return &p->chunk0; }

// Pops the top of the sub-chunk's stack and accounts for it.
[[gnu::always_inline]] inline uintptr_t pop(qel_mem_chunk *p, Subchunk *sc) {
    const auto e = reinterpret_cast<uintptr_t>(sc->stack[--sc->free_count]);
    const int32_t in_use = ++p->in_use;
    p->max_in_use = std::max(p->max_in_use, in_use);
    --p->free_count;
    ++p->handed_out;
    return e;
}

// The last steps of a take: the element's sub-chunk pointer and its contents.
[[gnu::always_inline]] inline void *hand_out(const qel_mem_chunk *p, uint32_t flags, Subchunk *sc,
                                             uintptr_t e) {
    if (flags & QEL_MEM_CHUNK_BACKPTR) store_at<Subchunk *>(e - kBackptrDist, sc);
    if (flags & QEL_MEM_CHUNK_ZERO) return zero_fill(reinterpret_cast<uint8_t *>(e), p->elem_size);
    store_at<uint32_t>(e, 0);  // a live element must not look free
    return reinterpret_cast<void *>(e);
}

// Any take: from the first sub-chunk while it has elements, else from the
// first added one in list order that has one, else from a new one.
[[gnu::noinline]] void *take_general(qel_mem_chunk *p) {
    if (p->free_count < 0) return nullptr;
    Subchunk *sc = first_of(p);
    if (sc->free_count == 0) {
        sc = nullptr;
        if (p->free_count > 0)
            for (sc = p->first->next; sc && sc->free_count == 0;) sc = sc->next;
        if (!sc && (!has(p, QEL_MEM_CHUNK_GROWABLE) || !(sc = add_subchunk(p)))) return nullptr;
    }
    const uintptr_t e = pop(p, sc);
    if (sc->free_count == 0 && sc != p->first) {
        move_after(p, p->first->last, sc);
        if (!p->first_full) p->first_full = sc;
    }
    const uint32_t flags = p->flags;
    if (flags & QEL_MEM_CHUNK_REFCOUNT) {
        qel::PthreadMutexRef ref_mu(&p->refcount_mutex);  // never the pool mutex
        std::lock_guard ref(ref_mu);
        store_refcount(p, e, 1);
    }
    return hand_out(p, flags, sc, e);
}

// Takes from the first sub-chunk, or else from the one behind it: added
// sub-chunks with free elements sit right behind the first. A sub-chunk with
// a free element makes the pool's free count positive, so the test for a
// negative one is left to the general take.
[[gnu::always_inline]] inline void *take(qel_mem_chunk *p, uint32_t flags) {
    Subchunk *sc = first_of(p);
    if ((flags & QEL_MEM_CHUNK_REFCOUNT) ||
        (sc->free_count == 0 && (!(sc = sc->next) || sc->free_count <= 1)))
        return take_general(p);
    return hand_out(p, flags, sc, pop(p, sc));
}

[[gnu::noinline]] void *take_locked(qel_mem_chunk *p) {
    qel::PthreadMutexRef mu(&p->mutex);
    std::lock_guard lock(mu);
    return take(p, p->flags);
}

// The sub-chunk that holds e on an element boundary: the first one, else
// the index. Nothing at e is read before: the sub-chunk a double return
// names in the element's header may have gone back to the heap.
[[gnu::always_inline]] inline Subchunk *find_holder(qel_mem_chunk *p, uintptr_t e) {
    Subchunk *first = first_of(p);
    if (holds_element(p, first, e)) return first;
    return index_find_holder(p, e);
}

// Only an element carrying the free marker may be on the stack: a double
// return, or a live element that looks free. Both are rare, so the stack is
// searched rather than every return keeping the element's place in it.
bool on_free_stack(const Subchunk *sc, uintptr_t e) {
    if (load_at<uint32_t>(e) != QEL_MEM_CHUNK_FREE_MARKER) return false;
    const void *elem = reinterpret_cast<const void *>(e);
    for (uint32_t i = sc->free_count; i > 0; --i)
        if (sc->stack[i - 1] == elem) return true;
    return false;
}

// From byte 16 on, at most 256 bytes, in whole 4-byte words.
void poison(const qel_mem_chunk *p, uintptr_t e) {
    if (p->elem_size < 20) return;
    size_t n = p->elem_size - 16u;
    if (n > kPoisonMax) n = kPoisonMax;
    std::memset(reinterpret_cast<void *>(e + 16), kPoison, n & ~size_t{3});
}

// A return that left the full section or emptied an added sub-chunk.
[[gnu::noinline]] int took_back_slow(qel_mem_chunk *p, Subchunk *sc, uint32_t depth) {
    if (depth == 0 && sc != p->first) leave_full_section(p, sc);
    if ((sc->flags & kSubchunkAdded) && sc->free_count == sc->carved && !has(p, QEL_MEM_CHUNK_KEEP))
        release_subchunk(p, sc);
    return 1;
}

// Puts a found, live element back on its sub-chunk's stack.
[[gnu::always_inline]] inline int push(qel_mem_chunk *p, Subchunk *sc, uintptr_t e,
                                       uint32_t depth) {
    store_at<uint32_t>(e, QEL_MEM_CHUNK_FREE_MARKER);
    sc->stack[depth] = reinterpret_cast<void *>(e);
    sc->free_count = depth + 1;
    --p->in_use;
    ++p->free_count;
    ++p->returned;
    // The list only changes when the sub-chunk was full or is all free now.
    if ((depth == 0 || depth + 1 == sc->carved) && sc != first_of(p))
        return took_back_slow(p, sc, depth);
    return 1;
}

// Any return, once its sub-chunk is found: counts or the double-return
// check, the stack-full check, poisoning, then the push.
[[gnu::noinline]] int give_back_found(qel_mem_chunk *p, Subchunk *sc, uintptr_t e) {
    const uint32_t flags = p->flags;
    if (flags & QEL_MEM_CHUNK_REFCOUNT) {
        qel::PthreadMutexRef ref_mu(&p->refcount_mutex);  // never the pool mutex
        std::lock_guard ref(ref_mu);
        const uint32_t count = load_refcount(p, e);
        if (count == 0) return EINVAL;
        store_refcount(p, e, count - 1);
        if (count != 1) return 1;
    } else if (on_free_stack(sc, e)) {
        return EINVAL;
    }
    const uint32_t depth = sc->free_count;
    if (depth >= sc->carved) return 0;
    if (flags & QEL_MEM_CHUNK_GUARD) poison(p, e);
    return push(p, sc, e, depth);
}

[[gnu::noinline]] int give_back_searched(qel_mem_chunk *p, uintptr_t e) {
    Subchunk *sc = find_holder(p, e);
    return sc ? give_back_found(p, sc, e) : 0;
}

// Pools whose returns take the short way: sub-chunk pointers, and no mutex,
// counts or guard.
constexpr uint32_t kReturnFlags =
    QEL_MEM_CHUNK_MUTEX | QEL_MEM_CHUNK_BACKPTR | QEL_MEM_CHUNK_REFCOUNT | QEL_MEM_CHUNK_GUARD;
constexpr uint32_t kPlainReturn = QEL_MEM_CHUNK_BACKPTR;

// The short way: anything but a plain push onto a sub-chunk's stack (a
// double return, a full stack, a list move) goes on to the general steps.
[[gnu::always_inline]] inline int give_back_plain(qel_mem_chunk *p, uintptr_t e) {
    Subchunk *sc = find_holder(p, e);
    if (!sc) return 0;
    const uint32_t depth = sc->free_count;
    if (load_at<uint32_t>(e) == QEL_MEM_CHUNK_FREE_MARKER || depth >= sc->carved)
        return give_back_found(p, sc, e);
    return push(p, sc, e, depth);
}

// Any return, under the pool mutex when the pool has one.
[[gnu::noinline]] int give_back_general(qel_mem_chunk *p, uintptr_t e, uint32_t flags) {
    qel::PthreadMutexRef mu(&p->mutex);
    std::unique_lock lock(mu, std::defer_lock);
    if (flags & QEL_MEM_CHUNK_MUTEX) lock.lock();
    if ((flags & kReturnFlags & ~QEL_MEM_CHUNK_MUTEX) == kPlainReturn) return give_back_plain(p, e);
    return give_back_searched(p, e);
}

bool destroyable_locked(const qel_mem_chunk *p) {
    const Subchunk *first = p->first;
    if (first->next && !has(p, QEL_MEM_CHUNK_KEEP)) return false;
    for (const Subchunk *sc = first; sc; sc = sc->next)
        if (sc->free_count != sc->carved) return false;
    return true;
}

// Frees every added sub-chunk of a pool that is going away. The index names
// each of them, so they are found in that array rather than by following the
// list from header to header, and freed in address order: the allocator
// then merges each with the neighbour it has just taken back.
void free_added_subchunks(qel_mem_chunk *pool) {
    if (pool->index == nullptr) return;
    uint32_t n = 0;
    for (uint32_t i = 0; i <= pool->index_mask; ++i) {
        const IndexSlot slot = pool->index[i];
        // A sub-chunk may have a second slot, under the granule its memory
        // ends in.
        if (slot.sc == nullptr ||
            slot.key != reinterpret_cast<uintptr_t>(slot.sc->mem_start) >> pool->granule_shift)
            continue;
        pool->index[n++] = slot;
    }
    std::sort(pool->index, pool->index + n,
              [](const IndexSlot &a, const IndexSlot &b) { return a.sc < b.sc; });
    for (uint32_t i = 0; i < n; ++i) free_subchunk(pool, pool->index[i].sc);
    qel_named_free(pool->index);
    pool->index = nullptr;
}

// Frees the mutexes, every sub-chunk and the record (nobody holds the mutex).
void free_pool(qel_mem_chunk *pool) {
    if (has(pool, QEL_MEM_CHUNK_MUTEX)) pthread_mutex_destroy(&pool->mutex);
    if (has(pool, QEL_MEM_CHUNK_REFCOUNT)) pthread_mutex_destroy(&pool->refcount_mutex);
    free_added_subchunks(pool);
    if (!has(pool, QEL_MEM_CHUNK_NAME_INSIDE)) qel_named_free(pool->label);
    if (has(pool, QEL_MEM_CHUNK_SEPARATE)) std::free(pool->chunk0.mem_start);
    qel_named_free(pool);
}

bool valid_alignment(uint32_t &alignment) {
    if (alignment <= 4) {
        alignment = 4;
        return true;
    }
    return alignment <= kMaxAlignment && std::has_single_bit(alignment);
}

}  // namespace

namespace qel::mem {

void drop_pool(qel_mem_chunk *pool) noexcept {
    if (pool != nullptr) free_pool(pool);
}

// The element is in use, so its sub-chunk, and the pool it names, stay.
qel_mem_chunk *pool_of(const void *elem) noexcept {
    const auto *sc = load_at<const Subchunk *>(reinterpret_cast<uintptr_t>(elem) - kBackptrDist);
    return sc != nullptr ? sc->pool : nullptr;
}

}  // namespace qel::mem

extern "C" {

QEL_API qel_mem_chunk *qel_mem_chunk_create(uint32_t elem_size, uint32_t elems_per_chunk,
                                            uint32_t flags, void *, uint32_t alignment,
                                            const char *name) {
    if (elem_size == 0 || elem_size > kMaxElemSize) return nullptr;
    if (elems_per_chunk == 0 || elems_per_chunk > kMaxElems) return nullptr;
    if (!valid_alignment(alignment)) return nullptr;

    flags &= ~(QEL_MEM_CHUNK_SEPARATE | QEL_MEM_CHUNK_MUTEX | QEL_MEM_CHUNK_BACKPTR);
    if (!(flags & QEL_MEM_CHUNK_NO_MUTEX)) flags |= QEL_MEM_CHUNK_MUTEX;
    if (!(flags & QEL_MEM_CHUNK_NO_BACKPTR)) flags |= QEL_MEM_CHUNK_BACKPTR;
    if (alignment > 4) flags |= QEL_MEM_CHUNK_SEPARATE;

    // Geometry first, in a scratch record, so the allocation size is known.
    qel_mem_chunk geo{};
    geo.flags = flags;
    geo.elems_per_chunk = elems_per_chunk;
    geo.elem_size = static_cast<uint16_t>(elem_size);
    geo.spacing = static_cast<uint16_t>(elem_size < 16 ? 16 : elem_size);
    geo.alignment = static_cast<uint16_t>(alignment);
    uint32_t dist = 0;
    if (flags & QEL_MEM_CHUNK_BACKPTR) geo.backptr_dist = dist += kBackptrDist;
    if (flags & QEL_MEM_CHUNK_REFCOUNT) geo.refcount_dist = dist += 4;
    if (flags & QEL_MEM_CHUNK_GUARD) geo.guard_dist = dist += 8;
    geo.hdr_bytes = static_cast<uint16_t>(dist);
    derive_geometry(&geo);

    const bool separate = flags & QEL_MEM_CHUNK_SEPARATE;
    const bool inside = flags & QEL_MEM_CHUNK_NAME_INSIDE;
    const size_t tail = stack_bytes(&geo) + (separate ? 0 : element_memory_bytes(&geo));
    const size_t bytes = sizeof(qel_mem_chunk) + tail + (inside ? kInsideLabelBytes : 0);

    CPtr<qel_mem_chunk> pool(
        static_cast<qel_mem_chunk *>(qel_named_calloc(1, bytes, QEL_MEM_BASE)));
    if (!pool) return nullptr;
    CPtr<uint8_t> mem(separate ? alloc_separate(&geo) : nullptr);
    if (separate && !mem) return nullptr;

    const char *shown = name ? name : "unknown";
    CPtr<char> label;
    char *label_at;
    if (inside) {
        label_at = reinterpret_cast<char *>(pool.get() + 1) + tail;
        std::snprintf(label_at, kInsideLabelBytes, "%s%s", qel::mem::kLabelPrefix, shown);
    } else {
        const size_t len = std::strlen(shown) + 20;
        label.reset(static_cast<char *>(qel_named_malloc(len, QEL_MEM_BASE)));
        if (!label) return nullptr;
        label_at = label.get();
        std::snprintf(label_at, len, "%s%s", qel::mem::kLabelPrefix, shown);
    }

    qel_mem_chunk *p = pool.get();
    std::memcpy(static_cast<void *>(p), &geo, sizeof geo);
    if ((flags & QEL_MEM_CHUNK_MUTEX) && pthread_mutex_init(&p->mutex, nullptr) != 0)
        return nullptr;
    if ((flags & QEL_MEM_CHUNK_REFCOUNT) && pthread_mutex_init(&p->refcount_mutex, nullptr) != 0) {
        if (flags & QEL_MEM_CHUNK_MUTEX) pthread_mutex_destroy(&p->mutex);
        return nullptr;
    }
    p->label = label_at;
    p->name = label_at + qel::mem::kLabelPrefixLen;
    p->first = &p->chunk0;
    init_subchunk(p, &p->chunk0, reinterpret_cast<uint8_t *>(p + 1), mem.release());
    p->chunk0.last = &p->chunk0;
    carve(p, &p->chunk0);
    label.release();
    return pool.release();
}

QEL_API void *qel_mem_chunk_malloc(qel_mem_chunk *pool) {
    if (!pool) return nullptr;
    const uint32_t flags = pool->flags;
    if (flags & QEL_MEM_CHUNK_MUTEX) return take_locked(pool);
    return take(pool, flags);
}

QEL_API int qel_mem_chunk_free(qel_mem_chunk *pool, void *elem) {
    if (!pool || !elem) return 0;
    const auto e = reinterpret_cast<uintptr_t>(elem);
    const uint32_t flags = pool->flags;
    if ((flags & kReturnFlags) != kPlainReturn) return give_back_general(pool, e, flags);
    return give_back_plain(pool, e);
}

QEL_API int qel_mem_chunk_lock(qel_mem_chunk *pool, void *elem) {
    if (!pool || !elem || !has(pool, QEL_MEM_CHUNK_REFCOUNT)) return 0;
    const auto e = reinterpret_cast<uintptr_t>(elem);
    qel::PthreadMutexRef ref_mu(&pool->refcount_mutex);  // never the pool mutex
    std::lock_guard ref(ref_mu);
    const uint32_t count = load_refcount(pool, e);
    if (count == 0) return 0;
    store_refcount(pool, e, count + 1);
    return 1;
}

QEL_API uint32_t qel_mem_chunk_refcount(qel_mem_chunk *pool, void *elem) {
    if (!pool || !elem || !has(pool, QEL_MEM_CHUNK_REFCOUNT)) return 0xffffffffu;
    qel::PthreadMutexRef ref_mu(&pool->refcount_mutex);  // never the pool mutex
    std::lock_guard ref(ref_mu);
    return load_refcount(pool, reinterpret_cast<uintptr_t>(elem));
}

QEL_API bool qel_mem_chunk_is_destroyable(qel_mem_chunk *pool) {
    if (!pool) return false;
    PoolLock lock(pool, pool->flags);
    return destroyable_locked(pool);
}

QEL_API bool qel_mem_chunk_destroy(qel_mem_chunk *pool) {
    if (!pool) return false;
    {
        PoolLock lock(pool, pool->flags);
        if (!destroyable_locked(pool)) return false;
    }  // a mutex is never destroyed while held
    free_pool(pool);
    return true;
}

}  // extern "C"
