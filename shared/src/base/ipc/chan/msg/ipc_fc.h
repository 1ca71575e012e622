// Internal: the flow-control mutex and the recount of slots in use.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// The flow-control mutex for a scope (counters recounted after a dead holder).
RobustGuard fc_lock(qel_ipc_ctx *ctx) noexcept;

inline constexpr uint32_t kEveryEndpoint = QEL_IPC_MAX_ENDPOINTS;
// Counts the slots of ring 0 each endpoint holds, stores the count of
// endpoint only (or of every endpoint) and recalculates the flow control.
// REQUIRES: the flow-control mutex.
void recount_used(qel_ipc_ctx *ctx, uint32_t only) noexcept;

}  // namespace qel::ipc
