// Fixed-size element pools. A pool record is one allocation with its first
// sub-chunk; growth adds sub-chunks behind the first, full ones are kept at
// the end of the list, and an added sub-chunk goes back to the heap once all
// its elements are free again.
#include "mem_chunk_internal.h"

#include <pthread.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Subchunk = qel_mem_subchunk_;

// Creation derives the header size and offsets from the flags, carves the first sub-chunk and puts
// its element addresses on a stack. A take pops an address from the first sub-chunk that has one,
// growing the pool if allowed; a return maps the address back to its sub-chunk, refuses an element
// that is already free, and pushes it again. Takes, returns and the destroy check run under the
// pool mutex when there is one. Reference counts have their own mutex, taken inside the pool mutex
// and not the other way round.
constexpr uint32_t kMaxElemSize = 0xffff;   // size and spacing are 16-bit fields
constexpr uint32_t kMaxAlignment = 0x8000;  // alignment is a 16-bit field
constexpr uint32_t kMaxElems = 0x7fffffff;  // pool counters are signed 32-bit
// 18 prefix characters, up to 127 of the name and the terminator make 146 bytes; snprintf cuts a
// longer name to fit.
constexpr size_t kInsideLabelBytes = qel::mem::kLabelPrefixLen + qel::mem::kInsideNameMax + 1;
constexpr uint8_t kPoison = 0x0D;
constexpr size_t kPoisonMax = 256;

struct FreeDeleter {
    void operator()(void *p) const { qel_named_free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// Holds the pool mutex when the pool has one.
class PoolLock {
public:
    explicit PoolLock(qel_mem_chunk *pool)
        : m_((pool->flags & QEL_MEM_CHUNK_MUTEX) ? &pool->mutex : nullptr) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~PoolLock() { unlock(); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
    // Clearing m_ makes a second call do nothing, so the destructor can follow an explicit unlock.
    void unlock() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }

private:
    pthread_mutex_t *m_;
};

// Locks unconditionally, unlike PoolLock, so it may be used only on pools with
// QEL_MEM_CHUNK_REFCOUNT: create initialises refcount_mutex just for those.
class RefLock {
public:
    explicit RefLock(qel_mem_chunk *pool) : m_(&pool->refcount_mutex) { pthread_mutex_lock(m_); }
    ~RefLock() { pthread_mutex_unlock(m_); }
    RefLock(const RefLock &) = delete;
    RefLock &operator=(const RefLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Needs a power of two, since ~(a - 1) serves as the mask: align_up(20, 64) is (20 + 63) & ~63 =
// 64.
constexpr uintptr_t align_up(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

// The distance between neighbouring elements. It must agree with the step carve makes, because
// holds_element divides by it. A 20-byte header with spacing 20 gives 40 at alignment 4, but 64 at
// alignment 64.
size_t stride_of(const qel_mem_chunk *p) {
    return align_up(size_t{p->hdr_bytes} + p->spacing, p->alignment);
}

// Room for elems_per_chunk elements. The first element sits at the header
// rounded up to the alignment, which can push the last one past count x
// stride; the extra bytes keep every sub-chunk at its full count.
size_t element_memory_bytes(const qel_mem_chunk *p) {
    const size_t stride = stride_of(p);
    const size_t lead = align_up(p->hdr_bytes, p->alignment);
    // With 10 elements, a 20-byte header, spacing 20 and alignment 64, span is 64 + 9 x 64 + 20 =
    // 660 and plain is 640, so the tenth element would not fit in plain.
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

// Adding hdr_bytes before rounding leaves room for the header fields in front of the element.
uintptr_t first_element(const qel_mem_chunk *p, const Subchunk *sc) {
    return align_up(reinterpret_cast<uintptr_t>(sc->mem_start) + p->hdr_bytes, p->alignment);
}

// The element lies on an element boundary of the sub-chunk's carved memory.
[[gnu::always_inline]] inline bool holds_element(const qel_mem_chunk *p, const Subchunk *sc,
                                                 uintptr_t e) {
    const uintptr_t first = first_element(p, sc);
    if (e < first || e >= reinterpret_cast<uintptr_t>(sc->mem_end)) return false;
    const size_t off = e - first;
    const size_t stride = stride_of(p);
    // A 32-bit division is markedly cheaper and covers every sub-chunk below 4 GiB.
    if (off <= UINT32_MAX) {
        const auto off32 = static_cast<uint32_t>(off), stride32 = static_cast<uint32_t>(stride);
        // With stride 40 and 10 carved elements, offset 80 is element 2, offset 84 fails the
        // remainder test, and offset 400 is index 10 and fails the bound.
        return off32 % stride32 == 0 && off32 / stride32 < sc->carved;
    }
    return off % stride == 0 && off / stride < sc->carved;
}

// Pushes in address order, so the highest element is on top and goes out first. It adds to the
// pool's free_count, so it runs once per sub-chunk, after init_subchunk has set the bounds and the
// stack.
void carve(qel_mem_chunk *p, Subchunk *sc) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(sc->mem_end);
    uintptr_t e = first_element(p, sc);
    uint32_t n = 0;
    while (n < p->elems_per_chunk && e + p->spacing <= end) {
        // The marker takes bytes 0 to 3 and the zeroed word bytes 8 to 15. Both fit in the
        // smallest element because spacing is at least 16.
        store_at<uint32_t>(e, QEL_MEM_CHUNK_FREE_MARKER);
        store_at<uint64_t>(e + 8, 0);
        if (has(p, QEL_MEM_CHUNK_GUARD))
            store_at<uint64_t>(e - p->guard_dist, QEL_MEM_CHUNK_GUARD_WORD);
        if (has(p, QEL_MEM_CHUNK_REFCOUNT)) store_refcount(p, e, 0);
        // Set now as well as at take, so a return of a never-used element is
        // recognised as a double return rather than read as a stray pointer.
        if (has(p, QEL_MEM_CHUNK_BACKPTR)) store_at<Subchunk *>(e - p->backptr_dist, sc);
        sc->stack[n++] = reinterpret_cast<void *>(e);
        e = align_up(e + p->spacing + p->hdr_bytes, p->alignment);
    }
    sc->free_count = n;
    sc->carved = n;
    p->free_count += static_cast<int32_t>(n);
}

// Element memory apart from the sub-chunk, aligned as the pool asks.
uint8_t *alloc_separate(const qel_mem_chunk *p) {
    void *mem = nullptr;
    // posix_memalign needs a power of two that is a multiple of the pointer size. Create asks for
    // separate memory only above alignment 4, so the smallest value arriving here is 8.
    if (posix_memalign(&mem, p->alignment, element_memory_bytes(p)) != 0) return nullptr;
    return static_cast<uint8_t *>(mem);
}

// Lays out a sub-chunk whose stack (and element memory, unless separate)
// follows its header at `tail`.
void init_subchunk(qel_mem_chunk *p, Subchunk *sc, uint8_t *tail, uint8_t *separate) {
    // Every field is set because an added sub-chunk comes from malloc uncleared. Create fills in
    // last afterwards, for the first sub-chunk.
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

// For added sub-chunks only: the first one lies inside the pool record and cannot be freed by
// itself.
void free_subchunk(qel_mem_chunk *p, Subchunk *sc) {
    if (has(p, QEL_MEM_CHUNK_SEPARATE)) std::free(sc->mem_start);
    qel_named_free(sc);
}

// List surgery; the first sub-chunk keeps the tail.
void unlink(qel_mem_chunk *p, Subchunk *sc) {
    // sc must not be the first sub-chunk, as p->first is not changed here. That also means a
    // removed tail has a predecessor to take over as last.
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
    // Already in place. Without the first test, sc would be unlinked and then linked behind
    // itself.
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
    carve(p, sc.get());
    if (sc->carved == 0) {
        // Frees separate element memory too, which the CPtr alone would leave behind.
        free_subchunk(p, sc.release());
        return nullptr;
    }
    sc->flags = kSubchunkAdded;
    // Right behind the first, so that subchunk_with_free reaches it before the full ones at the
    // end.
    insert_after(p, p->first, sc.get());
    ++p->chunks_added;
    return sc.release();
}

Subchunk *subchunk_with_free(qel_mem_chunk *p) {
    // The pool-wide count settles the empty case without a walk. Otherwise the walk is short,
    // since the first sub-chunk is the only full one that can stand before one with free elements.
    if (p->free_count <= 0) return nullptr;
    for (Subchunk *sc = p->first; sc; sc = sc->next)
        if (sc->free_count > 0) return sc;
    return nullptr;
}

// The sub-chunk holding elem, or null. A sub-chunk pointer read from the
// element's header is only trusted once it is found in this pool's list.
Subchunk *find_subchunk(qel_mem_chunk *p, uintptr_t e) {
    Subchunk *first = p->first;
    if (has(p, QEL_MEM_CHUNK_BACKPTR)) {
        // claimed is compared with list entries but not dereferenced, so a wrong value ends in
        // null instead of a read through it.
        const auto *claimed = load_at<Subchunk *>(e - p->backptr_dist);
        for (Subchunk *sc = first; sc; sc = sc->next)
            if (sc == claimed) return holds_element(p, sc, e) ? sc : nullptr;
        return nullptr;
    }
    if (holds_element(p, first, e)) return first;
    // Walking back from the tail tries the full sub-chunks before the partly used ones.
    for (Subchunk *sc = first->last; sc && sc != first; sc = sc->prev)
        if (holds_element(p, sc, e)) return sc;
    return nullptr;
}

// Without counts: the marker filters cheaply, the stack decides.
bool on_free_stack(const Subchunk *sc, uintptr_t e) {
    // A live element's own data may happen to equal the marker, so a match still needs the scan,
    // which takes up to free_count steps.
    if (load_at<uint32_t>(e) != QEL_MEM_CHUNK_FREE_MARKER) return false;
    const void *elem = reinterpret_cast<const void *>(e);
    for (uint32_t i = sc->free_count; i > 0; --i)
        if (sc->stack[i - 1] == elem) return true;
    return false;
}

void poison(const qel_mem_chunk *p, uintptr_t e) {
    if (!has(p, QEL_MEM_CHUNK_GUARD) || p->elem_size < 20) return;
    // Bytes 0 to 15 stay untouched, since the free marker goes there. An elem_size of 30 gives 14,
    // rounded down to 12 filled bytes; 300 gives 284, capped at 256.
    size_t n = p->elem_size - 16u;
    if (n > kPoisonMax) n = kPoisonMax;
    std::memset(reinterpret_cast<void *>(e + 16), kPoison, n & ~size_t{3});
}

// A full sub-chunk that gets an element back leaves the full tail of the list.
void leave_full_section(qel_mem_chunk *p, Subchunk *sc) {
    Subchunk *first = p->first;
    // sc is the only added sub-chunk, so no full one remains behind the first.
    if (first->next == sc && sc->next == nullptr) {
        p->first_full = nullptr;
    } else if (!p->first_full) {
        move_after(p, first, sc);
    } else if (p->first_full == sc) {
        // sc stands at the boundary, so moving first_full one on is enough; it becomes null if sc
        // was the tail.
        p->first_full = sc->next;
    } else {
        // Given the order first, A, B, C with B and C full, a return to C makes it first, A, C, B,
        // and first_full still points to B.
        unlink(p, sc);
        insert_before(p, p->first_full, sc);
    }
}

void release_subchunk(qel_mem_chunk *p, Subchunk *sc) {
    // Has to precede unlink, which clears sc->next.
    if (p->first_full == sc) p->first_full = sc->next;
    unlink(p, sc);
    // All its elements are free by now and counted in the pool's total, so they leave together:
    // with 10 carved, a free_count of 14 drops to 4.
    p->free_count -= static_cast<int32_t>(sc->carved);
    ++p->chunks_released;
    free_subchunk(p, sc);
}

bool destroyable_locked(const qel_mem_chunk *p) {
    const Subchunk *first = p->first;
    // Without QEL_MEM_CHUNK_KEEP, an added sub-chunk is released at its last return, so one still
    // in the list has elements in use.
    if (first->next && !has(p, QEL_MEM_CHUNK_KEEP)) return false;
    for (const Subchunk *sc = first; sc; sc = sc->next)
        if (sc->free_count != sc->carved) return false;
    return true;
}

bool valid_alignment(uint32_t &alignment) {
    // 0 to 4 all become 4. Above that only powers of two pass, so 8 and 64 are accepted and 12 is
    // refused.
    if (alignment <= 4) {
        alignment = 4;
        return true;
    }
    return alignment <= kMaxAlignment && std::has_single_bit(alignment);
}

}  // namespace

extern "C" {

QEL_API qel_mem_chunk *qel_mem_chunk_create(uint32_t elem_size, uint32_t elems_per_chunk,
                                            uint32_t flags, void *, uint32_t alignment,
                                            const char *name) {
    if (elem_size == 0 || elem_size > kMaxElemSize) return nullptr;
    if (elems_per_chunk == 0 || elems_per_chunk > kMaxElems) return nullptr;
    if (!valid_alignment(alignment)) return nullptr;

    // These three flags are derived here and a caller's own setting is dropped: mutex and back
    // pointer are on unless their NO_ flag is given, and separate memory follows from the
    // alignment.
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
    // Each enabled field moves dist further from the element. With all three, the back pointer
    // sits 8 bytes before it, the count 12 and the guard 20, and hdr_bytes is 20; without the back
    // pointer, the count sits at 4 and the guard at 12.
    uint32_t dist = 0;
    if (flags & QEL_MEM_CHUNK_BACKPTR) geo.backptr_dist = dist += 8;
    if (flags & QEL_MEM_CHUNK_REFCOUNT) geo.refcount_dist = dist += 4;
    if (flags & QEL_MEM_CHUNK_GUARD) geo.guard_dist = dist += 8;
    geo.hdr_bytes = static_cast<uint16_t>(dist);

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
    // Overwrites the whole record, so it must come before the mutexes are initialised and the
    // pointers are set.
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
    // Element memory passes to chunk0 only here, after the last step that can fail; until then the
    // CPtr frees it on an early return.
    init_subchunk(p, &p->chunk0, reinterpret_cast<uint8_t *>(p + 1), mem.release());
    p->chunk0.last = &p->chunk0;
    carve(p, &p->chunk0);
    label.release();
    return pool.release();
}

QEL_API void *qel_mem_chunk_malloc(qel_mem_chunk *pool) {
    if (!pool) return nullptr;
    PoolLock lock(pool);
    if (pool->free_count < 0) return nullptr;
    Subchunk *sc = subchunk_with_free(pool);
    if (!sc) {
        if (!has(pool, QEL_MEM_CHUNK_GROWABLE)) return nullptr;
        if (!(sc = add_subchunk(pool))) return nullptr;
    }
    const auto e = reinterpret_cast<uintptr_t>(sc->stack[--sc->free_count]);
    // The first sub-chunk stays at the head even when full. An added one moves to the tail, and
    // first_full changes only if it was null, as otherwise an earlier full one already marks the
    // boundary.
    if (sc->free_count == 0 && sc != pool->first) {
        move_after(pool, pool->first->last, sc);
        if (!pool->first_full) pool->first_full = sc;
    }

    ++pool->in_use;
    if (pool->in_use > pool->max_in_use) pool->max_in_use = pool->in_use;
    --pool->free_count;
    ++pool->handed_out;
    if (has(pool, QEL_MEM_CHUNK_REFCOUNT)) {
        // qel_mem_chunk_lock and qel_mem_chunk_refcount do not take the pool mutex, so holding
        // that alone would not protect the count.
        RefLock ref(pool);
        store_refcount(pool, e, 1);
    }
    if (has(pool, QEL_MEM_CHUNK_BACKPTR)) store_at<Subchunk *>(e - pool->backptr_dist, sc);
    if (has(pool, QEL_MEM_CHUNK_ZERO))
        std::memset(reinterpret_cast<void *>(e), 0, pool->elem_size);
    else
        store_at<uint32_t>(e, 0);  // a live element must not look free
    return reinterpret_cast<void *>(e);
}

// Returns 1 when the return is accepted, 0 for a null argument or an address that is not an
// element of the pool, and 22 for an element that is already free.
QEL_API int qel_mem_chunk_free(qel_mem_chunk *pool, void *elem) {
    if (!pool || !elem) return 0;
    const auto e = reinterpret_cast<uintptr_t>(elem);
    PoolLock lock(pool);
    Subchunk *sc = find_subchunk(pool, e);
    if (!sc) return 0;

    if (has(pool, QEL_MEM_CHUNK_REFCOUNT)) {
        RefLock ref(pool);
        const uint32_t count = load_refcount(pool, e);
        if (count == 0) return 22;
        store_refcount(pool, e, count - 1);
        // Other holders remain: a count of 3 falls to 2 and the element stays in use. Only the
        // step from 1 to 0 goes on to the free stack.
        if (count != 1) return 1;
    } else if (on_free_stack(sc, e)) {
        return 22;
    }
    // Keeps the push below within the stack's slots.
    if (sc->free_count >= sc->carved) return 0;

    poison(pool, e);
    store_at<uint32_t>(e, QEL_MEM_CHUNK_FREE_MARKER);
    // Tested before the push, because a free_count of 0 is what shows that sc was in the full
    // section.
    if (sc->free_count == 0 && sc != pool->first) leave_full_section(pool, sc);
    sc->stack[sc->free_count++] = elem;
    --pool->in_use;
    ++pool->free_count;
    ++pool->returned;

    // The first sub-chunk lacks kSubchunkAdded and so stays for the life of the pool. Once an
    // added one is released, elem's memory is gone as well.
    if ((sc->flags & kSubchunkAdded) && sc->free_count == sc->carved &&
        !has(pool, QEL_MEM_CHUNK_KEEP))
        release_subchunk(pool, sc);
    return 1;
}

QEL_API int qel_mem_chunk_lock(qel_mem_chunk *pool, void *elem) {
    if (!pool || !elem || !has(pool, QEL_MEM_CHUNK_REFCOUNT)) return 0;
    const auto e = reinterpret_cast<uintptr_t>(elem);
    RefLock ref(pool);
    const uint32_t count = load_refcount(pool, e);
    // A zero count means the element is free, and raising it would create a holder of memory that
    // the next take may hand out. As the pool mutex is not held, the caller needs a reference that
    // keeps the sub-chunk alive during the call.
    if (count == 0) return 0;
    store_refcount(pool, e, count + 1);
    return 1;
}

QEL_API uint32_t qel_mem_chunk_refcount(qel_mem_chunk *pool, void *elem) {
    // 0xffffffff means there is no count to read; a free element gives 0.
    if (!pool || !elem || !has(pool, QEL_MEM_CHUNK_REFCOUNT)) return 0xffffffffu;
    RefLock ref(pool);
    return load_refcount(pool, reinterpret_cast<uintptr_t>(elem));
}

QEL_API bool qel_mem_chunk_is_destroyable(qel_mem_chunk *pool) {
    if (!pool) return false;
    PoolLock lock(pool);
    return destroyable_locked(pool);
}

QEL_API bool qel_mem_chunk_destroy(qel_mem_chunk *pool) {
    if (!pool) return false;
    {
        PoolLock lock(pool);
        // A refusal leaves the pool unchanged and usable.
        if (!destroyable_locked(pool)) return false;
    }  // a mutex is never destroyed while held
    if (has(pool, QEL_MEM_CHUNK_MUTEX)) pthread_mutex_destroy(&pool->mutex);
    if (has(pool, QEL_MEM_CHUNK_REFCOUNT)) pthread_mutex_destroy(&pool->refcount_mutex);
    // Only pools with QEL_MEM_CHUNK_KEEP can still have added sub-chunks here. They go before the
    // record, because unlink uses the first sub-chunk, which is part of it.
    while (pool->first->next) {
        Subchunk *sc = pool->first->next;
        unlink(pool, sc);
        free_subchunk(pool, sc);
    }
    // A label stored inside is part of the record's allocation and goes with it.
    if (!has(pool, QEL_MEM_CHUNK_NAME_INSIDE)) qel_named_free(pool->label);
    if (has(pool, QEL_MEM_CHUNK_SEPARATE)) std::free(pool->chunk0.mem_start);
    qel_named_free(pool);
    return true;
}

}  // extern "C"
