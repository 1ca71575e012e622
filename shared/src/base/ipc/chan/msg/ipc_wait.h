// Internal: synchronous senders waiting for their replies.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// A waiter for msgh, listed on the context: null without memory. The
// first of them takes the own end point's message signals while it waits.
// REQUIRES: ctx locked.
Waiter *add_waiter(qel_ipc_ctx *ctx, uint64_t msgh) noexcept;
// Unlists (REQUIRES: ctx locked) and frees the waiter.
void remove_waiter(qel_ipc_ctx *ctx, Waiter *w) noexcept;
void free_waiter(Waiter *w) noexcept;
// Waits, ctx unlocked, for the reply, the deadline (0: none) or the
// destination's death: the final status. The caller frees the waiter only
// once it holds the context again, or the channel is gone.
uint32_t wait_reply(qel_ipc_handle channel, Waiter *w, uint32_t timeout_ms, bool self_drain) noexcept;
// Sets the status of a waiter still pending and wakes it: false when it
// had already given up. REQUIRES: ctx locked (it keeps the waiter alive).
bool wake_waiter(Waiter *w, uint32_t status) noexcept;
// Waits, bounded, until no taker of the context may touch the own end
// point's shared words: false when some still may. REQUIRES: ctx locked
// and closing, its waits ended.
bool wait_takers_out(qel_ipc_ctx *ctx) noexcept;
// Ends the waits aimed at dest (every wait for dest >= 32).
void end_waits(qel_ipc_ctx *ctx, uint32_t dest, uint32_t status) noexcept;
// Hands a consumed message to its waiter, or disposes of it, when it is a
// synchronous reply: true when it was one.
bool take_sync_reply(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;
// Takes the own ring's messages: replies go to their waiters, the rest wait
// for qel_ipc_receive. For synchronous senders whose reply no handler call
// can take (they hold it, or the QDM thread it would run on).
void drain_for_waiters(qel_ipc_ctx *ctx) noexcept;
// Takes the own end point's message signal and the ring's messages, as
// drain_for_waiters: false when the signal was not pending or the channel
// is not ready or closing. REQUIRES: ctx locked.
bool take_msg_signal(qel_ipc_ctx *ctx) noexcept;
// On the end point's thread of channel chan, before it posts the update
// job for a message signal: when synchronous senders wait and the context
// is free at once, takes the signal and the ring's messages, hands the
// replies to their waiters and defers the rest. True when nothing is left
// for the job to report.
bool hand_replies_first(qel_dm_exec_handler job, uint64_t chan) noexcept;

}  // namespace qel::ipc
