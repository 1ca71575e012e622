// Internal: the region header, free-list records and chunk headers of a
// chunk heap, as the processes sharing a heap see them. Every size and
// offset is asserted.
#pragma once

#include <qel/qel_mem_vchunk.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qel::ipc {

// Heap: one free-list record per order, a sentinel whose next and previous
// words sit where a chunk header keeps them.
struct VchunkFreeList {
    uint32_t magic;
    uint32_t next;   // offset; the record's own offset when empty
    uint32_t prev;   // offset of the tail
    uint32_t units;  // 2^order
    uint32_t zero[2];
    uint32_t free_chunks;
    uint32_t allocs;
    uint32_t frees;
    uint32_t first;  // first chunk in the list, 0 when empty
};
static_assert(sizeof(VchunkFreeList) == 40);
static_assert(offsetof(VchunkFreeList, next) == 4);
static_assert(offsetof(VchunkFreeList, prev) == 8);
static_assert(offsetof(VchunkFreeList, units) == 12);
static_assert(offsetof(VchunkFreeList, free_chunks) == 24);
static_assert(offsetof(VchunkFreeList, allocs) == 28);
static_assert(offsetof(VchunkFreeList, frees) == 32);
static_assert(offsetof(VchunkFreeList, first) == 36);

inline constexpr int kVchunkOrders = 32;

struct VchunkRegion {
    uint32_t magic;
    uint32_t version;
    uint32_t kind;
    uint32_t pad0;
    pthread_mutex_t mutex;
    uint32_t min_chunk;
    uint32_t capacity;
    uint32_t flags;
    uint32_t used;
    uint32_t overhead;
    uint32_t highest_order;
    uint32_t pad1;
    VchunkFreeList lists[kVchunkOrders];
};
static_assert(sizeof(VchunkRegion) == QEL_MEM_VCHUNK_HEADER_SIZE);
static_assert(offsetof(VchunkRegion, kind) == 8);
static_assert(offsetof(VchunkRegion, mutex) == 16);
static_assert(offsetof(VchunkRegion, min_chunk) == 56);
static_assert(offsetof(VchunkRegion, capacity) == 60);
static_assert(offsetof(VchunkRegion, flags) == 64);
static_assert(offsetof(VchunkRegion, used) == 68);
static_assert(offsetof(VchunkRegion, overhead) == 72);
static_assert(offsetof(VchunkRegion, highest_order) == 76);
static_assert(offsetof(VchunkRegion, lists) == 84);

inline constexpr uint32_t kChunkAllocated = 1;
inline constexpr uint32_t kChunkTopLevel = 2;

struct VchunkHeader {
    uint32_t magic;  // 0 once merged into a buddy
    uint32_t next;
    uint32_t prev;
    uint32_t units;
    uint32_t word;   // position word
    uint32_t flags;  // kChunk*
};
static_assert(sizeof(VchunkHeader) == QEL_MEM_VCHUNK_CHUNK_HEADER);
static_assert(offsetof(VchunkHeader, units) == 12);
static_assert(offsetof(VchunkHeader, word) == 16);
static_assert(offsetof(VchunkHeader, flags) == 20);

// In a shared segment the region starts this far behind the safe-open
// header, so that its mutex and chunks are 8-aligned.
inline constexpr uint32_t kVchunkShmPad = 4;

}  // namespace qel::ipc
