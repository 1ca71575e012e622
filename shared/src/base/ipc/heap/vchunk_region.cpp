// The buddy allocator: every link in the region is an offset from its start,
// and every word of it is checked before use, because a region in shared
// memory may have been written by a faulty or dying peer.
#include "vchunk_region.h"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "error_record.h"
#include "robust_lock.h"

namespace qel::ipc {
namespace {

constexpr uint32_t kHdr = QEL_MEM_VCHUNK_HEADER_SIZE;
constexpr uint32_t kChunkHdr = QEL_MEM_VCHUNK_CHUNK_HEADER;

uint32_t list_off(int k) {
    return uint32_t(offsetof(VchunkRegion, lists) + sizeof(VchunkFreeList) * unsigned(k));
}

char *base(VchunkRegion *r) { return reinterpret_cast<char *>(r); }
const char *base(const VchunkRegion *r) { return reinterpret_cast<const char *>(r); }
VchunkHeader *chunk(VchunkRegion *r, uint32_t off) {
    return reinterpret_cast<VchunkHeader *>(base(r) + off);
}
const VchunkHeader *chunk(const VchunkRegion *r, uint32_t off) {
    return reinterpret_cast<const VchunkHeader *>(base(r) + off);
}
// The next and previous words of a list node: a sentinel or a chunk header.
uint32_t &next_of(VchunkRegion *r, uint32_t off) { return *reinterpret_cast<uint32_t *>(base(r) + off + 4); }
uint32_t &prev_of(VchunkRegion *r, uint32_t off) { return *reinterpret_cast<uint32_t *>(base(r) + off + 8); }

int order_of(uint32_t units) { return std::countr_zero(units); }
// Without a popcount instruction, std::has_single_bit is a library call.
bool pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// The minimum chunk is a power of two (checked by vchunk_sane).
int shift(const VchunkRegion *r) { return std::countr_zero(r->min_chunk); }
uint64_t bytes(const VchunkRegion *r, uint32_t units) { return uint64_t(units) << shift(r); }

bool is_sentinel(uint32_t off) {
    return off >= list_off(0) && off < list_off(kVchunkOrders) &&
           (off - list_off(0)) % sizeof(VchunkFreeList) == 0;
}

// A header offset at a minimum-chunk boundary inside the region.
bool in_region(const VchunkRegion *r, uint64_t off) {
    return off >= kHdr && off + kChunkHdr <= r->capacity && ((off - kHdr) & (r->min_chunk - 1)) == 0;
}

// A chunk header that is self-consistent where it stands: magic, a power-of-
// two size that fits, aligned to its own size, a position word that fits it.
bool plausible(const VchunkRegion *r, uint32_t off) {
    if (!in_region(r, off)) return false;
    const VchunkHeader *c = chunk(r, off);
    const uint32_t u = c->units;
    if (c->magic != QEL_MEM_VCHUNK_MAGIC || !pow2(u)) return false;
    if ((((off - kHdr) >> shift(r)) & (u - 1)) != 0) return false;
    if (off + bytes(r, u) > r->capacity) return false;
    return c->word >= u && (c->word & (u - 1)) == 0 &&
           (c->flags & ~(kChunkAllocated | kChunkTopLevel)) == 0;
}

bool whole_top_level(const VchunkHeader *c) {
    return (c->flags & kChunkTopLevel) != 0 && c->word == c->units;
}

bool valid_link(const VchunkRegion *r, uint32_t off) { return is_sentinel(off) || in_region(r, off); }

void update_first(VchunkRegion *r, int k) {
    const uint32_t l = list_off(k);
    const uint32_t n = next_of(r, l);
    r->lists[k].first = n == l ? 0 : n;
}

// False when the list's tail is not a list node: the lists are broken.
bool list_append(VchunkRegion *r, int k, uint32_t off) {
    const uint32_t l = list_off(k);
    const uint32_t tail = prev_of(r, l);
    if (!valid_link(r, tail)) return false;
    next_of(r, off) = l;
    prev_of(r, off) = tail;
    next_of(r, tail) = off;
    prev_of(r, l) = off;
    r->lists[k].free_chunks += 1;
    update_first(r, k);
    return true;
}

// False when the node's neighbours are not list nodes: the lists are broken.
bool list_unlink(VchunkRegion *r, int k, uint32_t off) {
    const uint32_t p = prev_of(r, off), n = next_of(r, off);
    if (!valid_link(r, p) || !valid_link(r, n) || next_of(r, p) != off || prev_of(r, n) != off)
        return false;
    next_of(r, p) = n;
    prev_of(r, n) = p;
    if (r->lists[k].free_chunks > 0) r->lists[k].free_chunks -= 1;
    update_first(r, k);
    return true;
}

void reset_lists(VchunkRegion *r) {
    for (int k = 0; k < kVchunkOrders; ++k) {
        VchunkFreeList &l = r->lists[k];
        l.magic = QEL_MEM_VCHUNK_MAGIC;
        l.next = l.prev = list_off(k);
        l.units = 1u << k;
        l.zero[0] = l.zero[1] = 0;
        l.free_chunks = 0;
        l.first = 0;
    }
}

// Calls fn(offset, units) for each top-level block, as formatting carves them.
template <class Fn>
void for_each_block(const VchunkRegion *r, Fn &&fn) {
    uint64_t units_left = (r->capacity - kHdr) >> shift(r);
    uint32_t off = kHdr;
    for (int k = int(r->highest_order); k >= 0; --k) {
        const uint32_t u = 1u << k;
        while (units_left >= u) {
            fn(off, u);
            off += uint32_t(bytes(r, u));
            units_left -= u;
        }
    }
}

// Puts a free chunk in its list, first merging it with free buddies. A
// rebuild walks the region upwards and passes look_up false, since the chunks
// above are not in any list yet. False when a list was found broken.
bool insert_free(VchunkRegion *r, uint32_t off, bool look_up) {
    VchunkHeader *c = chunk(r, off);
    while (!whole_top_level(c) && order_of(c->units) < int(r->highest_order)) {
        const uint32_t u = c->units;
        const uint64_t span = bytes(r, u);
        const bool upper = (c->word & u) != 0;
        if (!upper && !look_up) break;
        const uint64_t b = upper ? uint64_t(off) - span : uint64_t(off) + span;
        if (upper ? off < kHdr + span : b + span > r->capacity) break;
        if (!plausible(r, uint32_t(b))) break;
        VchunkHeader *bc = chunk(r, uint32_t(b));
        const uint32_t expect = upper ? c->word + u : c->word - u;
        if ((bc->flags & kChunkAllocated) || bc->units != u || bc->word != expect ||
            whole_top_level(bc))
            break;
        if (!list_unlink(r, order_of(u), uint32_t(b))) return false;
        const uint32_t lower = upper ? uint32_t(b) : off;
        chunk(r, upper ? off : uint32_t(b))->magic = 0;
        off = lower;
        c = chunk(r, off);
        c->units = 2 * u;
    }
    return list_append(r, order_of(c->units), off);
}

void record_rebuild(const VchunkRegion *r) {
    QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "qel_mem_vchunk",
                     "heap lists rebuilt from chunk headers", int(r->capacity & 0x1ff));
}

}  // namespace

uint32_t vchunk_min_chunk(uint32_t min_size) {
    return std::bit_ceil(uint32_t(uint16_t(min_size)) + kChunkHdr);
}

int vchunk_format(VchunkRegion *r, uint32_t size, uint32_t min_chunk, uint32_t kind,
                  uint32_t flags) {
    const uint64_t usable = (size - kHdr) / min_chunk;
    if (size <= kHdr || usable == 0) return ENOMEM;
    std::memset(static_cast<void *>(r), 0, kHdr);
    r->magic = QEL_MEM_VCHUNK_MAGIC;
    r->version = QEL_MEM_VCHUNK_VERSION;
    r->kind = kind;
    r->min_chunk = min_chunk;
    r->capacity = (flags & QEL_MEM_VCHUNK_DELEGATE) ? kHdr : size;
    r->flags = flags;
    r->used = kHdr;
    r->overhead = kHdr;
    r->highest_order = std::min<uint32_t>(31, uint32_t(std::bit_width(usable) - 1));
    reset_lists(r);
    if (kind == QEL_MEM_VCHUNK_KIND_SHM) {
        if (int rc = qel_init_shared_mutex(&r->mutex)) return rc;
    } else if (int rc = pthread_mutex_init(&r->mutex, nullptr)) {
        return rc;
    }
    if (flags & QEL_MEM_VCHUNK_DELEGATE) return 0;
    for_each_block(r, [r](uint32_t off, uint32_t u) {
        *chunk(r, off) = VchunkHeader{QEL_MEM_VCHUNK_MAGIC, 0, 0, u, u, kChunkTopLevel};
        (void)list_append(r, order_of(u), off);  // lists that were just reset
    });
    return 0;
}

void *vchunk_alloc(VchunkRegion *r, uint32_t length, uint32_t tag, uint32_t *word) {
    if (length == 0) return nullptr;
    const uint64_t need = uint64_t(length) + kChunkHdr;
    if (need > r->capacity) return nullptr;
    const uint64_t units = (need + r->min_chunk - 1) >> shift(r);
    const int f = int(std::bit_width(units - 1));  // ceil(log2(units))
    if (f > int(r->highest_order)) return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int k = f;
        while (k <= int(r->highest_order) && prev_of(r, list_off(k)) == list_off(k)) ++k;
        if (k > int(r->highest_order)) return nullptr;
        const uint32_t off = prev_of(r, list_off(k));
        VchunkHeader *c = plausible(r, off) ? chunk(r, off) : nullptr;
        if (c == nullptr || (c->flags & kChunkAllocated) || c->units != (1u << k) ||
            !list_unlink(r, k, off)) {
            record_rebuild(r);
            vchunk_rebuild(r);
            continue;
        }
        c->next = tag;  // an allocated chunk is in no list: its link word holds the tag
        c->flags |= kChunkAllocated;
        if (word != nullptr) std::atomic_ref<uint32_t>(*word).store(off + kChunkHdr, std::memory_order_release);
        bool linked = true;
        while (k > f) {
            --k;
            const uint32_t half = 1u << k;
            const uint32_t up = off + uint32_t(bytes(r, half));
            *chunk(r, up) = VchunkHeader{QEL_MEM_VCHUNK_MAGIC, 0, 0, half, c->word - half, 0};
            c->units = half;
            linked = list_append(r, k, up) && linked;
        }
        r->lists[f].allocs += 1;
        r->used += uint32_t(bytes(r, c->units));
        r->overhead += kChunkHdr;
        char *data = base(r) + off + kChunkHdr;
        if (r->flags & QEL_MEM_VCHUNK_ZERO) std::memset(data, 0, bytes(r, c->units) - kChunkHdr);
        if (!linked) {  // the split halves are free in their headers: a rebuild links them
            record_rebuild(r);
            vchunk_rebuild(r);
        }
        return data;
    }
    return nullptr;
}

uint32_t vchunk_allocated_at(const VchunkRegion *r, uint64_t data_off) {
    if (data_off < kHdr + kChunkHdr) return 0;
    const uint64_t off = data_off - kChunkHdr;
    if (off > r->capacity || !plausible(r, uint32_t(off))) return 0;
    if (!(chunk(r, uint32_t(off))->flags & kChunkAllocated)) return 0;
    return uint32_t(off);
}

int vchunk_release(VchunkRegion *r, void *addr) {
    const char *p = static_cast<const char *>(addr);
    if (p <= base(r)) return EINVAL;
    const uint32_t off = vchunk_allocated_at(r, uint64_t(p - base(r)));
    if (off == 0) return EINVAL;
    VchunkHeader *c = chunk(r, off);
    c->flags &= ~kChunkAllocated;
    r->overhead -= kChunkHdr;
    r->used -= uint32_t(bytes(r, c->units));
    r->lists[order_of(c->units)].frees += 1;
    if (!insert_free(r, off, true)) {
        record_rebuild(r);
        vchunk_rebuild(r);
    }
    return 0;
}

void vchunk_rebuild(VchunkRegion *r) {
    reset_lists(r);
    r->used = kHdr;
    r->overhead = kHdr;
    for_each_block(r, [r](uint32_t block, uint32_t top) {
        uint32_t p = 0;
        while (p < top) {
            const uint32_t off = block + uint32_t(bytes(r, p));
            VchunkHeader *c = chunk(r, off);
            const bool fits = plausible(r, off) && p % c->units == 0 && p + c->units <= top &&
                              c->word == top - p &&
                              ((c->flags & kChunkTopLevel) != 0) == (p == 0);
            // Debris of a step that died half-way becomes a free 1-unit chunk,
            // which merges with its neighbours as they are freed.
            if (!fits) *c = VchunkHeader{QEL_MEM_VCHUNK_MAGIC, 0, 0, 1, top - p, p == 0 ? kChunkTopLevel : 0};
            const uint32_t u = c->units;
            if (c->flags & kChunkAllocated) {
                r->used += uint32_t(bytes(r, u));
                r->overhead += kChunkHdr;
            } else {
                insert_free(r, off, false);
            }
            p += u;
        }
    });
}

uint32_t vchunk_tag(const VchunkRegion *r, uint32_t off) { return chunk(r, off)->next; }

void vchunk_for_each_tagged(const VchunkRegion *r, void (*fn)(void *arg, uint32_t off, uint32_t tag), void *arg) {
    for_each_block(r, [&](uint32_t block, uint32_t top) {
        for (uint32_t p = 0; p < top;) {
            const uint32_t off = block + uint32_t(bytes(r, p));
            if (!plausible(r, off)) return;
            const VchunkHeader *c = chunk(r, off);
            if (p % c->units != 0 || p + c->units > top) return;
            if ((c->flags & kChunkAllocated) && c->next != 0) fn(arg, off, c->next);
            p += c->units;
        }
    });
}

uint32_t vchunk_data_size(const VchunkRegion *r, uint32_t off) {
    return uint32_t(bytes(r, chunk(r, off)->units) - kChunkHdr);
}

bool vchunk_sane(const VchunkRegion *r, uint32_t kind, uint64_t mapped) {
    if (r->magic != QEL_MEM_VCHUNK_MAGIC || r->kind != kind || r->min_chunk < kChunkHdr ||
        !pow2(r->min_chunk) || r->capacity < kHdr || r->capacity > mapped || r->highest_order > 31)
        return false;
    // A shared region is never delegated: a peer that sets the flag would
    // have this process hand out and free its own memory for the heap's.
    if (r->flags & QEL_MEM_VCHUNK_DELEGATE) return kind == QEL_MEM_VCHUNK_KIND_PROCESS;
    return (uint64_t(1) << r->highest_order) * r->min_chunk <= r->capacity - kHdr;
}

int vchunk_lock(VchunkRegion *r, uint32_t kind, uint64_t mapped) {
    return qel::shm::robust_lock(&r->mutex, [r, kind, mapped] {
        if (!vchunk_sane(r, kind, mapped)) return;
        record_rebuild(r);
        vchunk_rebuild(r);
    });
}

}  // namespace qel::ipc
