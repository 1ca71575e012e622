// Internal: what the chunk heap offers the channel layer beyond its public
// calls.
#pragma once

#include <qel/qel_mem_vchunk.h>

#include <cstdint>

namespace qel::ipc {

// The data address of the allocated chunk named by the chunk handle when
// its data holds length bytes; null for anything else (a handle outside the
// heap or inside a chunk, a free chunk, a length the chunk cannot back).
void *vchunk_span(qel_mem_vchunk_handle heap, uint32_t chunk, uint32_t length) noexcept;

}  // namespace qel::ipc
