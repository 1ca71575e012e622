// Internal: what the chunk heap offers the channel layer beyond its public
// calls.
#pragma once

#include <qel/qel_mem_vchunk.h>

#include <cstdint>

namespace qel::ipc {

// The data address of the allocated chunk named by the chunk handle when
// its data holds length bytes and it carries the tag; null for anything
// else (a handle outside the heap or inside a chunk, a free chunk, a length
// the chunk cannot back, another owner's chunk).
void *vchunk_span(qel_mem_vchunk_handle heap, uint32_t chunk, uint32_t length, uint32_t tag) noexcept;

// Chunks whose handle lives in a shared word of the caller's, tagged with
// that word's owner (non-zero). Under the heap's mutex a word never names a
// free chunk, and a chunk stays allocated only while its word names it, but
// for a holder of the mutex killed between the two steps: vchunk_sweep
// frees what such a holder left.
//
// Allocates, tags and stores the handle into *word: the data, or null with
// *word left as it was.
void *vchunk_alloc_into(qel_mem_vchunk_handle heap, uint32_t length, uint32_t *word, uint32_t tag) noexcept;
// Takes the handle out of *word (0 after) and frees that chunk when it is
// allocated with the tag: 0, or 22 when *word named no such chunk.
int vchunk_free_from(qel_mem_vchunk_handle heap, uint32_t *word, uint32_t tag) noexcept;
// Frees every allocated chunk of a non-zero tag whose word does not name it
// (named(arg, tag, chunk handle) false): the number freed.
uint32_t vchunk_sweep(qel_mem_vchunk_handle heap, bool (*named)(void *arg, uint32_t tag, uint32_t chunk),
                      void *arg) noexcept;

}  // namespace qel::ipc
