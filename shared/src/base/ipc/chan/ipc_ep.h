// Internal: endpoints as this process has them open, and their owners.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// REQUIRES: the channel mutex.
uint32_t open_ep_locked(qel_ipc_ctx *ctx, uint32_t ep) noexcept;
// Opens ep, taking the channel mutex unless it is held.
uint32_t ensure_ep(qel_ipc_ctx *ctx, uint32_t ep) noexcept;
// Closes a peer's ring and end point in the process; its handle record is
// handed back (or freed when out is null).
void close_ep(qel_ipc_ctx *ctx, uint32_t ep, EpHandle **out) noexcept;
// The owner pid no longer runs this channel: no such process, a zombie, or
// one none of whose threads maps the control segment (a kernel thread maps
// nothing). A process whose maps cannot be read owns it.
bool owner_gone(const char *channel, uint32_t pid) noexcept;
// Watches the owner pid of an endpoint (0: none) from now on.
void watch_owner(qel_ipc_ctx *ctx, LocalEndpoint &p, uint32_t pid) noexcept;
// The endpoint's owner no longer runs, or the endpoint closed.
bool owner_dead(qel_ipc_ctx *ctx, uint32_t ep) noexcept;
// Frees endpoints closed and holding no slot; true when any was.
// REQUIRES: the channel mutex.
bool free_closed_eps(qel_ipc_ctx *ctx) noexcept;
// Opens (when needed) and signals ep: 0 or an IPC code.
uint32_t signal_ep(qel_ipc_ctx *ctx, uint32_t ep, uint32_t flags) noexcept;

}  // namespace qel::ipc
