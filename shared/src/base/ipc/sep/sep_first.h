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

}  // namespace qel::ipc
