// Internal: what a closing or restarting endpoint gives back.
#pragma once

#include "ipc_table.h"

namespace qel::ipc {

// Gives back, with their credits, the messages the own endpoint allocated
// and never sent.
void return_allocated(qel_ipc_ctx *ctx) noexcept;
// Reclaims what a dead predecessor of the own endpoint left: true when its
// ring still holds produced messages.
bool reclaim_own(qel_ipc_ctx *ctx) noexcept;

}  // namespace qel::ipc
