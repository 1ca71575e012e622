// Internal: one process's context of an IPC channel, as far as the heap,
// rings and flow control use it. The channel layer owns and fills it.
#pragma once

#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>

#include <cstdint>

#include "ipc_layout.h"

inline constexpr uint32_t kIpcRoleClient = 0;
inline constexpr uint32_t kIpcRoleServer = 1;

struct qel_ipc_ctx_ {
    qel_ipc_ctl *ctl;     // the mapped control segment
    qel_ring *ring0;      // the store ring, for recounts after a peer died; may be null
    uint32_t role;        // kIpcRole*
    uint16_t own_ep;
    uint8_t closing;
    // Wake-ups, called without any IPC mutex held. post_local hands events
    // to the own handler; signal_ep opens the peer endpoint when needed and
    // signals it, 0 or an IPC code. A null hook drops the wake-up.
    void (*post_local)(qel_ipc_ctx_ *ctx, uint32_t events);
    uint32_t (*signal_ep)(qel_ipc_ctx_ *ctx, uint32_t ep, uint32_t flags);
    void *hook_arg;
};
