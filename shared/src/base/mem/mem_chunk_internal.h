// Element pool records, private to libqel (and to its tests, which inspect
// counters and list order).
#pragma once

#include <pthread.h>
#include <qel/qel_mem.h>

#include <cstdint>

// One sub-chunk: a header, its free stack and its element memory.
struct qel_mem_subchunk_ {
    qel_mem_subchunk_ *next;
    qel_mem_subchunk_ *prev;
    qel_mem_chunk *pool;
    qel_mem_subchunk_ *last;  // tail of the list; kept in the first sub-chunk only
    uint32_t free_count;      // also the depth of the free stack
    uint32_t carved;
    uint8_t flags;
    uint8_t *mem_start;
    uint8_t *mem_end;
    void **stack;  // one slot per element; stack[free_count - 1] is the top
};

inline constexpr uint8_t kSubchunkAdded = 0x1;  // added by growth, may be released

// A slot of the pool's index of added sub-chunks; sc == nullptr is empty.
// The key is a granule (address >> granule_shift) that the sub-chunk's
// element memory touches, and a sub-chunk has one slot per granule (at most
// two).
struct qel_mem_index_slot_ {
    uintptr_t key;
    qel_mem_subchunk_ *sc;
};

struct qel_mem_chunk_ {
    qel_mem_subchunk_ *first;
    uint32_t guard_dist;
    uint32_t refcount_dist;
    uint32_t backptr_dist;
    uint32_t flags;
    pthread_mutex_t mutex;
    pthread_mutex_t refcount_mutex;
    uint32_t elems_per_chunk;
    uint16_t elem_size;
    uint16_t spacing;  // elem_size, at least 16
    int32_t in_use;
    int32_t free_count;
    int32_t max_in_use;
    uint16_t alignment;
    uint16_t hdr_bytes;
    int32_t handed_out;
    int32_t returned;
    int32_t chunks_added;
    int32_t chunks_released;
    qel_mem_subchunk_ *first_full;
    char *label;  // "Hdr+Elem_of_CHUNK:" + name
    char *name;   // label + 18
    qel_mem_subchunk_ chunk0;

    // Private to the pool code: derived once at create so that a return
    // neither divides nor walks the list.
    uint32_t stride;        // distance between elements
    uint64_t stride_magic;  // 2^64 / stride rounded up; 0 for sub-chunks over 4 GiB
    uint32_t lead;          // first element's distance from the start of element memory
    uint8_t index_shift;    // 64 - log2(index slots), for Fibonacci hashing
    uint8_t granule_shift;  // log2 of the index granule
    // Open-addressing index (linear probing) of the added sub-chunks, so a
    // return finds its element's sub-chunk from the address alone.
    qel_mem_index_slot_ *index;  // null until the first sub-chunk is added
    uint32_t index_mask;         // slots - 1
    uint32_t index_used;
};

namespace qel::mem {

inline constexpr char kLabelPrefix[] = "Hdr+Elem_of_CHUNK:";
inline constexpr size_t kLabelPrefixLen = sizeof(kLabelPrefix) - 1;
inline constexpr size_t kInsideNameMax = 127;

}  // namespace qel::mem
