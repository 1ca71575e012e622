// Internal: handler calls, one at a time per channel, and local events.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// Calls the handler with events and the connection events (a list it takes
// over); ctx locked on entry, unlocked on return.
void deliver(qel_ipc_ctx *ctx, uint32_t events, EpHandle *conn) noexcept;
// The context's posting of local events.
void post_local(qel_ipc_ctx *ctx, uint32_t events) noexcept;

}  // namespace qel::ipc
