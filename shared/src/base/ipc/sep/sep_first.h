// Internal: what an end point's thread does itself, before it posts its job,
// for a message signal. The channel layer hands synchronous replies to their
// waiters there, one wake-up sooner than through the job on the QDM.
#pragma once

#include <qel/qel_dm.h>
#include <qel/qel_ipc.h>

#include <cstdint>

namespace qel::ipc {

// first(job, chan) runs without the shared mutex and must not wait for
// anything that waits for the end point's thread. It returns true when it
// took the message signal (take_sep_flags) and left the job nothing to do
// for it; the job is then posted only for other flags. Set once, before any
// end point is served; null: nothing.
using SepFirst = bool (*)(qel_dm_exec_handler job, uint64_t chan) noexcept;
void set_sep_first(SepFirst first) noexcept;

// Takes the given pending flags off the end point: those that were pending.
uint32_t take_sep_flags(qel_sep_shm *shared, uint32_t flags) noexcept;

// A thread of the owner waiting for a synchronous reply can take the
// message signals itself: while it is counted, a signal of messages alone
// wakes it on the reply word instead of waking the end point's thread, one
// wake-up fewer per reply. join_takers counts it and returns the word's
// value to wait from; leave_takers uncounts it, and hands a message signal
// still pending to the end point's thread when no taker is left. Both false
// or no-ops when the shared mutex cannot be had.
bool join_takers(qel_sep_shm *shared, uint32_t *seq_out) noexcept;
void leave_takers(qel_sep_shm *shared) noexcept;
uint32_t reply_seq(qel_sep_shm *shared) noexcept;
// Sleeps until the reply word moves from seq, a wake-up or ms pass.
void wait_reply_word(qel_sep_shm *shared, uint32_t seq, uint32_t ms) noexcept;
// Moves the reply word and wakes whoever sleeps on it.
void wake_reply_word(qel_sep_shm *shared) noexcept;

}  // namespace qel::ipc
