// Internal: handler calls, one at a time per channel, and local events.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// Calls the handler with events and the connection events (a list it takes
// over); ctx locked on entry, unlocked on return.
void deliver(qel_ipc_ctx *ctx, uint32_t events, EpHandle *conn) noexcept;
// Returns once no handler call of the channel runs on another thread; ctx
// locked on entry and on return, unlocked meanwhile. REQUIRES: ctx closing,
// so that no call starts after.
void wait_handler_out(qel_ipc_ctx *ctx) noexcept;
// The context's posting of local events.
void post_local(qel_ipc_ctx *ctx, uint32_t events) noexcept;

}  // namespace qel::ipc
