// Internal: messages of the own endpoint: lookup, payloads and their
// buffers, and freeing with the credit back to the allocator.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// The message of a ring handle: records "Invalid msgh" and E(22) otherwise.
uint32_t find_msg(qel_ipc_ctx *ctx, uint64_t msgh, qel_ring_msg **out, const char *where) noexcept;
// The payload of a request or of a reply: its address and length, checked
// against what backs it (the slot, a reply buffer, a heap chunk whose data
// holds the length). A length or chunk that a peer made up is recorded and
// refused with E(22).
uint32_t payload_of(qel_ipc_ctx *ctx, const qel_ring_msg *m, bool reply, void **buf, uint32_t *len) noexcept;
// Frees a request's heap chunk, the handle out of the slot first.
void release_request(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;
// Frees the heap chunks that no slot names any more: what a peer killed
// while it held the heap's mutex left allocated.
void sweep_heap(qel_ipc_ctx *ctx) noexcept;
// The reply buffer of a slot in process memory: its address and length
// (removed from the table when take), or null.
void *reply_buf(qel_ipc_ctx *ctx, uint32_t slot, bool take, uint32_t *length = nullptr) noexcept;
bool reply_buf_add(qel_ipc_ctx *ctx, uint32_t slot, void *addr, uint32_t length) noexcept;
// Frees a message of the own endpoint (the free call and the disposal of
// orphaned replies): 0 or an IPC code.
uint32_t free_msg(qel_ipc_ctx *ctx, qel_ring_msg *m, bool count) noexcept;
// Puts a message released from a client's ring into ring 0's free pool:
// 0, also when the repair of ring 0 after a dead holder of its mutex
// (which pools every free slot) put it there first.
uint32_t pool_released(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;
// Releases a message's payload buffers.
void release_payloads(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;

}  // namespace qel::ipc
