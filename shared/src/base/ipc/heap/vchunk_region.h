// Internal: the buddy allocator over one region, without the process's heap
// table. Every call but format expects the region's mutex held.
#pragma once

#include <cstdint>

#include "vchunk_layout.h"

namespace qel::ipc {

// Smallest power of two >= (min_size as unsigned 16-bit) + 24.
uint32_t vchunk_min_chunk(uint32_t min_size);

// Formats a region of size bytes (only its header is written with the
// delegate flag). 0, 12 when no chunk fits, or the mutex error.
int vchunk_format(VchunkRegion *r, uint32_t size, uint32_t min_chunk, uint32_t kind,
                  uint32_t flags);

// A chunk of length bytes with the owner tag (0: none) in its header; with
// a word, its handle is stored there once the chunk is marked allocated and
// before its data is zeroed, so that a holder killed in between leaves the
// word naming it.
void *vchunk_alloc(VchunkRegion *r, uint32_t length, uint32_t tag = 0, uint32_t *word = nullptr);
// 0, or 22 when addr is not the data of an allocated chunk.
int vchunk_release(VchunkRegion *r, void *addr);

// The header offset of the allocated chunk whose data starts at data_off, or
// 0 when there is none.
uint32_t vchunk_allocated_at(const VchunkRegion *r, uint64_t data_off);

// Rebuilds the free lists and counters from the chunk headers, after a
// holder of the mutex died or a link was found broken.
void vchunk_rebuild(VchunkRegion *r);

// The owner tag of the allocated chunk whose header is at off.
uint32_t vchunk_tag(const VchunkRegion *r, uint32_t off);

// Calls fn(header offset, tag) for every allocated chunk of a non-zero tag,
// as the chunk headers lay them out (a header that does not fit ends the
// walk of its block).
void vchunk_for_each_tagged(const VchunkRegion *r, void (*fn)(void *arg, uint32_t off, uint32_t tag), void *arg);

// The bytes of data of the allocated chunk whose header is at off.
uint32_t vchunk_data_size(const VchunkRegion *r, uint32_t off);

// The header's fixed fields hold for a region of that kind and of mapped
// bytes: every other word is checked where it is used.
bool vchunk_sane(const VchunkRegion *r, uint32_t kind, uint64_t mapped);

// Locks the region's mutex. When its holder died the region is repaired
// from its chunk headers, unless its fixed header fails vchunk_sane: then
// nothing is walked, and the caller's check finds it.
int vchunk_lock(VchunkRegion *r, uint32_t kind, uint64_t mapped);

}  // namespace qel::ipc
