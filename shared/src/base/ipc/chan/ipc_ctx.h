// Internal: one process's context of an IPC channel. The flow control and
// the rings see only its first part; the channel layer owns the rest.
#pragma once

#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>

#include <pthread.h>

#include <cstdint>

#include "chan_layout.h"

inline constexpr uint32_t kIpcRoleClient = 0;
inline constexpr uint32_t kIpcRoleServer = 1;

namespace qel::ipc {

// An endpoint handle record; connection events carry copies of them.
struct EpHandle {
    EpHandle *next;
    uint32_t handle;      // endpoint id | counter << 16
    uint32_t ep;
    uint64_t appid_ext;
    uint64_t appid;
    uint32_t conn_state;  // as queued: the endpoint's state, or 2 for an old instance
};

// An endpoint as this process has it open (the shared record of the same
// endpoint is the control segment's EndpointRecord).
struct LocalEndpoint {
    uint8_t open;
    uint32_t gen;          // the peer's generation last seen
    uint32_t pid;          // its owner when opened
    int pidfd;             // that owner, opened when learned; -1 none
    uint8_t gone;          // the owner had gone when it was learned
    qel_ring *ring;
    qel_sep_shm *sep;
    EpHandle *hdl;
};

// A synchronous sender waiting for its reply.
struct Waiter {
    Waiter *next;
    uint64_t msgh;
    uint32_t dest;
    uint32_t status;       // kWaitPending until answered; guarded by mu
    uint32_t seq;          // the reply word as last looked at, when taking
    uint32_t pinned;       // counted in the context's takers_out
    qel_sep_shm *taking;   // the own end point whose message signals it takes; null: waits on cond
    pthread_mutex_t mu;
    pthread_cond_t cond;
};
inline constexpr uint32_t kWaitPending = 0xffff;

// A reply buffer in process memory, until the reply copies it inline.
struct ReplyBuf {
    uint32_t slot;
    uint32_t length;
    void *addr;
};

}  // namespace qel::ipc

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

    // ---- The channel layer's part; all of it guarded by mu. ----
    pthread_mutex_t mu;       // initialised once per table slot, never destroyed
    uint32_t handle;          // 0: slot free (read without mu through atomics)
    uint32_t type;
    uint32_t close_flags;
    // The inline payload size that ring 0 was opened with (it checks it
    // against its own): what sizes and places every payload. Never read
    // from the control segment again, which any peer may write.
    uint32_t msg_size;
    qel_shm_segment seg;
    qel_dm_handle qdm;
    qel_ipc_handler handler;
    void *user_data;
    qel_sep sep;
    qel_sep_shm *own_sep;     // the end point the thread serves
    uint8_t sep_started;
    uint8_t chan_locked;      // the holder of mu also holds the channel mutex
    uint8_t created_heap;
    uint16_t ep_counter;
    qel::ipc::LocalEndpoint local[QEL_IPC_MAX_ENDPOINTS];
    uint32_t heap;            // large-data heap, 0 none
    qel::ipc::Waiter *waiters;
    qel::ipc::Waiter *taker;  // the waiter that takes the message signals, null none
    // Takers that may touch the own end point's shared words without mu: a
    // close unmaps the control segment only once none is left. Atomic.
    uint32_t takers_out;
    uint32_t outstanding;
    qel::ipc::ReplyBuf *reply_bufs;
    uint32_t reply_buf_count, reply_buf_cap;
    // Handler calls never overlap: what arrives while one runs waits here
    // for that call's thread.
    uint8_t in_handler;
    uint8_t close_waits;      // a close waits for the running call to return
    uint32_t pending_events;
    qel::ipc::EpHandle *pending_conn;
    // Synchronous senders inside the handler: while there are any, the
    // endpoint-update job takes the own ring's messages itself, hands replies
    // to their waiters and keeps the rest here for qel_ipc_receive.
    uint32_t handler_waiters;
    uint32_t *deferred;
    uint32_t dq_head, dq_count, dq_cap;
};
