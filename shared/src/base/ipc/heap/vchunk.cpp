// The process's table of variable-size chunk heaps and the calls that take
// a heap handle; the allocator itself is in vchunk_region.cpp.
#include <qel/qel_mem.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "error_record.h"
#include "shm_path.h"
#include "vchunk.h"
#include "vchunk_region.h"

namespace qel::ipc {
namespace {

constexpr uint32_t kHdr = QEL_MEM_VCHUNK_HEADER_SIZE;

struct HeapEntry {
    uint32_t handle;  // 0 = free
    uint32_t opens;
    uint32_t kind;
    uint32_t created;  // this process created the shared segment
    char name[QEL_MEM_VCHUNK_NAME_MAX + 1];
    qel_shm_segment seg;
    VchunkRegion *region;
    uint32_t mapped;  // bytes of the region that this process can reach
    uint32_t frozen;  // its header failed a check: every call refuses
    qel::shm::SegmentId id;  // what the name named when the segment was mapped
};

std::mutex g_table_mu;
HeapEntry g_table[QEL_MEM_VCHUNK_HEAPS];
uint16_t g_generation;

uint32_t next_handle(uint32_t slot) {
    g_generation = g_generation == 0xffff ? 1 : uint16_t(g_generation + 1);
    return uint32_t(g_generation) << 16 | slot;
}

bool entry_valid(const HeapEntry &e) {
    return (e.kind == QEL_MEM_VCHUNK_KIND_SHM || e.kind == QEL_MEM_VCHUNK_KIND_PROCESS) &&
           e.region != nullptr;
}

// The entry of a live handle; the caller holds the table mutex.
HeapEntry *lookup(uint32_t handle) {
    const uint32_t slot = handle & 0xffff;
    if (handle == 0 || slot >= QEL_MEM_VCHUNK_HEAPS) return nullptr;
    HeapEntry &e = g_table[slot];
    return e.handle == handle && entry_valid(e) ? &e : nullptr;
}

// A heap's region, locked for the holder's scope. The table mutex is held
// only until the region's own mutex is taken, so close cannot free the
// region under a caller.
class LockedHeap {
public:
    explicit LockedHeap(uint32_t handle) {
        std::lock_guard lock(g_table_mu);
        HeapEntry *e = lookup(handle);
        if (e == nullptr || e->frozen || vchunk_lock(e->region, e->kind, e->mapped) != 0) return;
        // A peer may have overwritten the header: nothing is done with a
        // region whose sizes do not fit the mapping, now or later.
        if (!vchunk_sane(e->region, e->kind, e->mapped)) {
            pthread_mutex_unlock(&e->region->mutex);
            // A peer wrote them: nothing of a shared region is trusted again.
            if (e->kind == QEL_MEM_VCHUNK_KIND_SHM) {
                e->frozen = 1;
                QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "qel_mem_vchunk",
                                 "header words corrupt, heap frozen", EINVAL);
            }
            return;
        }
        r_ = e->region;
    }
    ~LockedHeap() {
        if (r_ != nullptr) pthread_mutex_unlock(&r_->mutex);
    }
    LockedHeap(const LockedHeap &) = delete;
    LockedHeap &operator=(const LockedHeap &) = delete;

    VchunkRegion *region() const { return r_; }
    bool delegates() const { return (r_->flags & QEL_MEM_VCHUNK_DELEGATE) != 0; }

private:
    VchunkRegion *r_ = nullptr;
};

// The entry of that name. A shared heap's entry whose name now names
// another segment (removed and made again) is left to its holders, and no
// longer found by the name.
HeapEntry *find_by_name(std::string_view name) {
    for (HeapEntry &e : g_table) {
        if (e.handle == 0 || name != e.name) continue;
        qel::shm::SegmentId now;
        if (e.kind != QEL_MEM_VCHUNK_KIND_SHM || (qel::shm::segment_id(e.name, now) && now == e.id))
            return &e;
        e.name[0] = '\0';
    }
    return nullptr;
}

// An existing region must be one of ours, formatted with the same minimum
// chunk size and of the requested kind.
int check_existing(const VchunkRegion *r, uint32_t kind, uint32_t min_chunk) {
    if (r->magic == 0) return EINVAL;
    if (r->magic != QEL_MEM_VCHUNK_MAGIC) return EFAULT;
    if (r->min_chunk != min_chunk) return EINVAL;
    if (r->kind != kind) return EFAULT;
    return 0;
}

int reuse(HeapEntry &e, uint32_t kind, uint32_t min_chunk, uint32_t *handle_out) {
    if (!entry_valid(e)) return EFAULT;
    if (int rc = check_existing(e.region, kind, min_chunk)) return rc;
    e.opens += 1;
    *handle_out = e.handle;
    return 0;
}

// Under the table mutex: the heap of that name opened once more (done), or
// a free slot for a new one.
struct Claim {
    int rc;
    bool done;
    HeapEntry *entry;
    uint32_t slot;
};

Claim claim(std::string_view name, uint32_t kind, uint32_t min_chunk, uint32_t *handle_out) {
    if (HeapEntry *e = find_by_name(name)) return {reuse(*e, kind, min_chunk, handle_out), true, e, 0};
    for (uint32_t slot = 0; slot < QEL_MEM_VCHUNK_HEAPS; ++slot)
        if (g_table[slot].handle == 0) return {0, false, &g_table[slot], slot};
    return {12, true, nullptr, 0};
}

void fill_entry(HeapEntry &e, uint32_t slot, uint32_t kind, std::string_view name,
                uint32_t *handle_out) {
    e.handle = next_handle(slot);
    e.opens = 1;
    e.kind = kind;
    std::memcpy(e.name, name.data(), name.size());
    e.name[name.size()] = '\0';
    *handle_out = e.handle;
}

int create_process(std::string_view name, uint32_t min_chunk, uint32_t size, uint32_t flags,
                   uint32_t *handle_out) {
    std::lock_guard lock(g_table_mu);
    const Claim c = claim(name, QEL_MEM_VCHUNK_KIND_PROCESS, min_chunk, handle_out);
    if (c.done) return c.rc;
    HeapEntry *e = c.entry;
    const uint32_t bytes = (flags & QEL_MEM_VCHUNK_DELEGATE) ? kHdr : size;
    auto *r = static_cast<VchunkRegion *>(qel_named_calloc(1, bytes, QEL_MEM_BASE));
    if (r == nullptr) return ENOMEM;
    if (int rc = vchunk_format(r, size, min_chunk, QEL_MEM_VCHUNK_KIND_PROCESS, flags)) {
        qel_named_free(r);
        return rc;
    }
    e->region = r;
    e->mapped = bytes;
    fill_entry(*e, c.slot, QEL_MEM_VCHUNK_KIND_PROCESS, name, handle_out);
    return 0;
}

struct ShmInit {
    uint32_t min_chunk;
    uint32_t size;
    uint32_t flags;
    bool created;
};

int format_segment(qel_shm_segment *view, void *arg, uint32_t, uint32_t) {
    auto *in = static_cast<ShmInit *>(arg);
    auto *r = reinterpret_cast<VchunkRegion *>(static_cast<char *>(view->addr) + kVchunkShmPad);
    in->created = true;
    return vchunk_format(r, in->size, in->min_chunk, QEL_MEM_VCHUNK_KIND_SHM, in->flags);
}

int create_shm(std::string_view name, uint32_t min_chunk, uint32_t size, uint32_t flags,
               uint32_t *handle_out) {
    std::lock_guard lock(g_table_mu);
    const Claim c = claim(name, QEL_MEM_VCHUNK_KIND_SHM, min_chunk, handle_out);
    if (c.done) return c.rc;
    HeapEntry *e = c.entry;
    ShmInit init{min_chunk, size, flags, false};
    qel_shm_segment seg{};
    const std::string seg_name(name);
    if (int rc = qel_shm_safe_open(seg_name.c_str(), QEL_SHM_SAFE_CREATE, size + kVchunkShmPad, QEL_MEM_VCHUNK_MAGIC,
                                   format_segment, &init, 0, &seg))
        return rc;
    auto *r = reinterpret_cast<VchunkRegion *>(static_cast<char *>(seg.addr) + kVchunkShmPad);
    if (!init.created) {
        int rc = check_existing(r, QEL_MEM_VCHUNK_KIND_SHM, min_chunk);
        if (rc == 0 && r->capacity > seg.length - kVchunkShmPad) rc = EFAULT;
        if (rc != 0) {
            qel_shm_close(&seg);
            return rc;
        }
    }
    e->seg = seg;
    e->region = r;
    e->mapped = seg.length - kVchunkShmPad;
    e->created = init.created ? 1 : 0;
    qel::shm::segment_id(seg_name.c_str(), e->id);
    fill_entry(*e, c.slot, QEL_MEM_VCHUNK_KIND_SHM, name, handle_out);
    return 0;
}

bool bad_name(const char *name) {
    return name == nullptr || name[0] == '\0' || std::strlen(name) > QEL_MEM_VCHUNK_NAME_MAX;
}

int close_heap(uint32_t *handle_ptr) {
    if (handle_ptr == nullptr) return EINVAL;
    const uint32_t handle = *handle_ptr;
    if (handle == 0) return 1;
    const uint32_t slot = handle & 0xffff;
    if (slot >= QEL_MEM_VCHUNK_HEAPS) return EINVAL;
    std::lock_guard lock(g_table_mu);
    HeapEntry &e = g_table[slot];
    if (e.handle != handle) return 1;
    if (!entry_valid(e)) return EFAULT;
    if (e.opens > 1) {
        e.opens -= 1;
        *handle_ptr = 0;
        return 0;
    }
    VchunkRegion *r = e.region;
    int rc = 0;
    if (e.kind == QEL_MEM_VCHUNK_KIND_PROCESS) {
        if (int lrc = vchunk_lock(r, e.kind, e.mapped)) return lrc;
        const bool busy = r->used > kHdr;
        pthread_mutex_unlock(&r->mutex);
        if (busy) return EBUSY;
        pthread_mutex_destroy(&r->mutex);
        const uint32_t bytes = (r->flags & QEL_MEM_VCHUNK_DELEGATE) ? kHdr : r->capacity;
        std::memset(static_cast<void *>(r), 0, bytes);
        qel_named_free(r);
    } else {
        // What other processes hold in a shared heap stays theirs, and so
        // do its mutex and words: this process's mapping and entry always
        // go, so that a later open by the name maps what it names then.
        // Only the creator removes the name.
        qel_shm_close(&e.seg);
        if (e.created) {
            qel::shm::SegmentId now;
            if (qel::shm::segment_id(e.name, now) && now == e.id) rc = qel_shm_unlink(e.name);
        }
    }
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    *handle_ptr = 0;
    return rc;
}

}  // namespace
}  // namespace qel::ipc

using qel::ipc::LockedHeap;

extern "C" {

QEL_API int qel_mem_vchunk_create(const char *name, uint32_t min_size, uint32_t size,
                                  uint32_t flags, qel_mem_vchunk_handle *handle_out) {
    if (handle_out == nullptr || flags >= 4 || size <= QEL_MEM_VCHUNK_HEADER_SIZE ||
        qel::ipc::bad_name(name))
        return EINVAL;
    return qel::ipc::create_process(name, qel::ipc::vchunk_min_chunk(min_size), size, flags,
                                    handle_out);
}

QEL_API int qel_mem_vchunk_shm_create(const char *name, uint32_t min_size, uint32_t size,
                                      uint32_t flags, qel_mem_vchunk_handle *handle_out) {
    if (handle_out == nullptr || flags >= 2 || size <= QEL_MEM_VCHUNK_HEADER_SIZE ||
        size > UINT32_MAX - 64 || qel::ipc::bad_name(name))
        return EINVAL;
    return qel::ipc::create_shm(name, qel::ipc::vchunk_min_chunk(min_size), size, flags,
                                handle_out);
}

QEL_API int qel_mem_vchunk_close(qel_mem_vchunk_handle *handle_ptr) {
    return qel::ipc::close_heap(handle_ptr);
}

QEL_API int qel_mem_vchunk_destroy(const char *name) {
    if (name == nullptr || name[0] == '\0') return EINVAL;
    return qel_shm_unlink(name);
}

QEL_API void *qel_mem_vchunk_malloc(qel_mem_vchunk_handle heap, uint32_t length) {
    if (length == 0 || heap == 0) return nullptr;
    LockedHeap h(heap);
    qel::ipc::VchunkRegion *r = h.region();
    if (r == nullptr || r->magic != QEL_MEM_VCHUNK_MAGIC || (r->flags & QEL_MEM_VCHUNK_REFUSE))
        return nullptr;
    if (h.delegates())
        return (r->flags & QEL_MEM_VCHUNK_ZERO) ? qel_named_calloc(1, length, QEL_MEM_BASE)
                                                : qel_named_malloc(length, QEL_MEM_BASE);
    return qel::ipc::vchunk_alloc(r, length);
}

QEL_API int qel_mem_vchunk_free(qel_mem_vchunk_handle heap, void *addr) {
    if (addr == nullptr || heap == 0) return EINVAL;
    LockedHeap h(heap);
    if (h.region() == nullptr) return EINVAL;
    if (h.delegates()) {
        qel_named_free(addr);
        return 0;
    }
    return qel::ipc::vchunk_release(h.region(), addr);
}

QEL_API void *qel_mem_vchunk_handle_to_addr(qel_mem_vchunk_handle heap, uint32_t chunk) {
    LockedHeap h(heap);
    if (h.region() == nullptr || h.delegates()) return nullptr;
    if (qel::ipc::vchunk_allocated_at(h.region(), chunk) == 0) return nullptr;
    return reinterpret_cast<char *>(h.region()) + chunk;
}

}  // extern "C"

namespace qel::ipc {

void *vchunk_span(qel_mem_vchunk_handle heap, uint32_t chunk, uint32_t length, uint32_t tag) noexcept {
    LockedHeap h(heap);
    if (h.region() == nullptr || h.delegates()) return nullptr;
    const uint32_t off = vchunk_allocated_at(h.region(), chunk);
    if (off == 0 || vchunk_data_size(h.region(), off) < length || vchunk_tag(h.region(), off) != tag)
        return nullptr;
    return reinterpret_cast<char *>(h.region()) + chunk;
}

void *vchunk_alloc_into(qel_mem_vchunk_handle heap, uint32_t length, uint32_t *word, uint32_t tag) noexcept {
    if (length == 0 || word == nullptr || tag == 0) return nullptr;
    LockedHeap h(heap);
    VchunkRegion *r = h.region();
    if (r == nullptr || h.delegates() || (r->flags & QEL_MEM_VCHUNK_REFUSE)) return nullptr;
    return vchunk_alloc(r, length, tag, word);
}

int vchunk_free_from(qel_mem_vchunk_handle heap, uint32_t *word, uint32_t tag) noexcept {
    if (word == nullptr) return EINVAL;
    std::atomic_ref<uint32_t> w(*word);
    LockedHeap h(heap);
    VchunkRegion *r = h.region();
    if (r == nullptr || h.delegates()) {
        w.store(0);
        return EINVAL;
    }
    const uint32_t chunk = w.load(std::memory_order_acquire);
    const uint32_t off = chunk != 0 ? vchunk_allocated_at(r, chunk) : 0;
    // Out of the word before it is free: a holder killed in between leaves
    // an allocated chunk that no word names, which the sweep frees.
    w.exchange(0);
    if (off == 0 || vchunk_tag(r, off) != tag) return EINVAL;
    return vchunk_release(r, reinterpret_cast<char *>(r) + chunk);
}

uint32_t vchunk_sweep(qel_mem_vchunk_handle heap, bool (*named)(void *arg, uint32_t tag, uint32_t chunk),
                      void *arg) noexcept {
    LockedHeap h(heap);
    VchunkRegion *r = h.region();
    if (r == nullptr || h.delegates()) return 0;
    struct Walk {
        bool (*named)(void *, uint32_t, uint32_t);
        void *arg;
        uint32_t lost[64];
        uint32_t n;
    } walk{named, arg, {}, 0};
    uint32_t freed = 0;
    // Collected first, freed after: a free merges headers the walk reads.
    // A heap holds few such chunks; more than a walk's worth take another.
    for (bool more = true; more;) {
        walk.n = 0;
        vchunk_for_each_tagged(r, [](void *a, uint32_t off, uint32_t tag) {
            auto *w = static_cast<Walk *>(a);
            if (w->n < 64 && !w->named(w->arg, tag, off + QEL_MEM_VCHUNK_CHUNK_HEADER)) w->lost[w->n++] = off;
        }, &walk);
        uint32_t now = 0;
        for (uint32_t i = 0; i < walk.n; ++i)
            if (vchunk_release(r, reinterpret_cast<char *>(r) + walk.lost[i] + QEL_MEM_VCHUNK_CHUNK_HEADER) == 0)
                ++now;
        freed += now;
        more = walk.n == 64 && now == 64;
    }
    if (freed != 0)
        QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "qel_mem_vchunk",
                         "chunks no word named freed", int(freed & 0x1ff));
    return freed;
}

}  // namespace qel::ipc

extern "C" {

QEL_API uint32_t qel_mem_vchunk_addr_to_handle(qel_mem_vchunk_handle heap, const void *addr) {
    LockedHeap h(heap);
    const char *base = reinterpret_cast<const char *>(h.region());
    const char *p = static_cast<const char *>(addr);
    if (base == nullptr || h.delegates() || p <= base) return 0;
    const uint64_t off = uint64_t(p - base);
    return qel::ipc::vchunk_allocated_at(h.region(), off) != 0 ? uint32_t(off) : 0;
}

QEL_API void qel_mem_vchunk_dump(qel_mem_vchunk_handle heap) {
    LockedHeap h(heap);
    const qel::ipc::VchunkRegion *r = h.region();
    if (r == nullptr) return;
    std::printf("min_chunk_size=%u\t", r->min_chunk);
    std::printf("max_chunk_size=%u\t", 1u << r->highest_order);
    std::printf("mem_heap_capacity=%u\t", r->capacity);
    std::printf("mem_heap_used=%u\t", r->used);
    std::printf("mem_heap_overhead=%u\t", r->overhead);
    std::printf("\n%15s%15s%15s%15s%15s", "Element size", "Alloced", "Freed", "Used", "Free list");
    for (uint32_t k = 0; k <= r->highest_order; ++k) {
        const qel::ipc::VchunkFreeList &l = r->lists[k];
        std::printf("\n%15u%15u%15u%15u%15u", l.units * r->min_chunk, l.allocs, l.frees,
                    l.allocs - l.frees, l.free_chunks);
    }
    std::printf("\n");
}

QEL_API int qel_mem_vchunk_iszero(qel_mem_vchunk_handle heap) {
    if (heap == 0) return 1;
    const uint32_t slot = heap & 0xffff;
    if (slot >= QEL_MEM_VCHUNK_HEAPS) return EINVAL;
    std::lock_guard lock(qel::ipc::g_table_mu);
    static const qel::ipc::HeapEntry kEmpty{};
    return std::memcmp(&qel::ipc::g_table[slot], &kEmpty, sizeof kEmpty) == 0 ? 0 : 22;
}

}  // extern "C"
