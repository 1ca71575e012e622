// The endpoint-update job that signal end points post: it turns the signals
// of other processes into handler events, and endpoint changes into
// connection events.
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>

#include "ipc_conn.h"
#include "ipc_deliver.h"
#include "ipc_ep.h"
#include "ipc_fc.h"
#include "ipc_update.h"
#include "ipc_wait.h"

namespace qel::ipc {
namespace {

// Endpoint changes seen by the server: comers, restarts and leavers.
uint32_t update_server(qel_ipc_ctx *ctx, EpHandle **conn) {
    qel_ipc_ctl *c = ctx->ctl;
    uint32_t events = 0;
    for (uint32_t e = 1; e < ep_count(c); ++e) {
        LocalEndpoint &p = ctx->local[e];
        const uint32_t st = ep_state(c, e);
        const uint32_t gen = c->ep[e].generation;
        if (ep_live(st)) {
            if (p.open && p.gen == gen && p.pid == c->ep[e].pid) continue;
            if (p.open) {
                if (gen != 0) {
                    // The same endpoint restarted: its old instance ends.
                    qel_sep_close(nullptr, &p.sep);
                    queue_conn(conn, p.hdl, 2);
                } else {
                    // Another client took a freed endpoint.
                    EpHandle *old = nullptr;
                    close_ep(ctx, e, &old);
                    old->conn_state = kEpFree;
                    append_conn(conn, old);
                }
                events |= QEL_IPC_EV_EP_UPDATE;
            }
            if (open_ep_locked(ctx, e) != 0) continue;
            queue_conn(conn, p.hdl, st);
            events |= QEL_IPC_EV_EP_UPDATE;
            set_ep_state(c, e, kEpActive);
        } else {
            end_waits(ctx, e, QEL_IPC_E(EPIPE));
            if (!p.open) continue;
            EpHandle *old = nullptr;
            close_ep(ctx, e, &old);
            if (old != nullptr) {
                old->conn_state = st;
                old->next = nullptr;
                append_conn(conn, old);
            }
            events |= QEL_IPC_EV_EP_UPDATE;
        }
    }
    if (free_closed_eps(ctx)) qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    return events;
}

// The server came, or came back.
uint32_t update_client(qel_ipc_ctx *ctx, EpHandle **conn) {
    qel_ipc_ctl *c = ctx->ctl;
    LocalEndpoint &s = ctx->local[0];
    const bool restarted = s.open && (s.gen != c->ep[0].generation || s.pid != c->ep[0].pid);
    const bool first = !ctx->local[ctx->own_ep].open;
    if (!restarted && !first) return 0;
    uint32_t events = 0;
    if (restarted) {
        qel_sep_close(nullptr, &s.sep);
        queue_conn(conn, s.hdl, 2);
    }
    // The own endpoint first: ring 0, opened with it, gives the heap's
    // smallest request.
    if (uint32_t rc = open_ep_locked(ctx, ctx->own_ep)) {
        fail("ipc_dm_handler", "Client got EP_UPD qel_ipc_open_ep failed", rc);
        return events;
    }
    if (c->heap_size != 0 && ctx->heap == 0 &&
        qel_ipc_init_large_data_heap(c->name, ctx->msg_size, c->heap_size, &ctx->heap) != 0) {
        fail("ipc_dm_handler", "client got EP_UPD heap init failed", QEL_IPC_E(ENOMEM));
        events |= QEL_IPC_EV_DESTROY;
    }
    set_ep_state(c, 0, kEpActive);
    if (restarted) {
        queue_conn(conn, s.hdl, kEpReopened);
        // A server killed between producing into this ring and signalling
        // it (or counting it) left messages that no signal announces: the
        // handler looks, as after its own restart.
        return events | QEL_IPC_EV_EP_UPDATE | QEL_IPC_EV_MSG;
    }
    {
        RobustGuard lock = fc_lock(ctx);
        qel_ipc_fc_recalc(ctx);
        events |= QEL_IPC_EV_OPEN | qel_ipc_fc_get_flags(ctx);
    }
    if (qel_ring_get_produced_count(ctx->local[ctx->own_ep].ring) != 0) {
        QEL_IPC_CTRACE(ctx, 1, "pid: %d open_replay: produced ipch=0x%x", self_pid(), ctx->handle);
        events |= QEL_IPC_EV_MSG;
    }
    return events;
}

}  // namespace

void update_job(qel_dm_handle, uint64_t arg, uint64_t) {
    ChannelRef ref{uint32_t(arg)};
    qel_ipc_ctx *ctx = ref.get();
    if (ctx == nullptr) {
        QEL_IPC_TRACE(1, "pid: %d ipc_dm_handler: ignore (invalid ipch=0x%x)", self_pid(), uint32_t(arg));
        return;
    }
    if (ctx->closing) return;  // its close is under way: nothing more for the handler
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t own = ctx->own_ep;
    const uint32_t flags = qel_sep_get_signals(ctx->own_sep);
    if (trace_level(ctx) >= 2)
        QEL_IPC_TRACE(1, "pid: %d [%x:%d] ipc_dm_handler called flags=0x%x", self_pid(), c->trace_id,
                      int(own), flags);
    if (chan_state(c) == kChanDestroyPending && ep_state(c, own) == kEpDestroyPending) return;
    uint32_t events = 0;
    EpHandle *conn = nullptr;
    if (flags & QEL_IPC_SIG_MSG) {
        events |= QEL_IPC_EV_MSG;
        c->ep[own].msg_input += 1;
        if (ctx->handler_waiters != 0) drain_for_waiters(ctx);
    }
    // Messages the end point's thread took off the ring with its signal.
    if (ctx->dq_count != 0) events |= QEL_IPC_EV_MSG;
    if (flags & QEL_IPC_SIG_FLOW_EVAL) {
        RobustGuard lock = fc_lock(ctx);
        if (lock.ok()) events |= qel_ipc_fc_get_flags(ctx);
    }
    if ((flags & QEL_IPC_SIG_FLOW_BCAST) && ctx->role == kIpcRoleServer)
        qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    if (flags & QEL_IPC_SIG_LOW_WATER) events |= QEL_IPC_EV_FLOW_OPEN;
    if (flags & QEL_IPC_SIG_CLOSING) {
        events |= QEL_IPC_EV_DESTROY;
        end_waits(ctx, QEL_IPC_MAX_ENDPOINTS, QEL_IPC_E(EPIPE));
    }
    if (flags & QEL_IPC_SIG_EP_UPDATE) {
        ChanLock lock(ctx);
        if (lock.ok() && chan_state(c) == kChanServerReady)
            events |= ctx->role == kIpcRoleServer ? update_server(ctx, &conn) : update_client(ctx, &conn);
    }
    deliver(ref.release(), events, conn);
}

}  // namespace qel::ipc
