// Closing a channel: a client gives back every slot it holds and tells the
// server; the server tells the clients and removes the channel.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>

#include "ipc_conn.h"
#include "ipc_deliver.h"
#include "ipc_ep.h"
#include "ipc_msg.h"
#include "ipc_reclaim.h"
#include "ipc_wait.h"
#include "ipc_segments.h"

namespace qel::ipc {
namespace {

// Everything the own ring holds goes back, each credit to its allocator.
void drain_own(qel_ipc_ctx *ctx) {
    qel_ring *r = ctx->local[ctx->own_ep].ring;
    // Without an own ring there is nothing to consume, and return_allocated is skipped too.
    if (r == nullptr) return;
    qel_ring_freeze(r);
    qel_ring_msg *m = nullptr;
    while (qel_ring_msg_consume(r, &m) == 0) free_msg(ctx, m, false);
    // Runs once the loop has passed every consumed message to free_msg.
    return_allocated(ctx);
}

// Runs under the channel lock. The ring is drained first, while the end point, ring and heap are
// all still open, and the server is signalled only after they are gone.
void close_client(qel_ipc_ctx *ctx) {
    qel_ipc_ctl *c = ctx->ctl;
    drain_own(ctx);
    close_ep(ctx, ctx->own_ep, nullptr);
    qel_ring_destroy(ring_name(c->name, ctx->own_ep).text);
    if (ctx->heap != 0) qel_mem_vchunk_close(&ctx->heap);
    signal_ep(ctx, 0, QEL_IPC_SIG_EP_UPDATE);
    c->ep[ctx->own_ep].closing = 0;
}

// Runs under the channel lock, and only for the call that moved the channel to
// kChanDestroyPending.
void close_server(qel_ipc_ctx *ctx) {
    qel_ipc_ctl *c = ctx->ctl;
    for (uint32_t e = 0; e < ep_count(c); ++e) {
        // Slot 0 is handled whatever its state. With slots 0 and 2 in use and 1 free, rings 0 and
        // 2 are destroyed and only end point 2 is signalled.
        if (ep_state(c, e) == kEpFree && e != 0) continue;
        qel_ring_destroy(ring_name(c->name, e).text);
        if (e != 0) signal_ep(ctx, e, QEL_IPC_SIG_CLOSING);
    }
    set_ep_state(c, 0, kEpFree);
    if (ctx->heap != 0) qel_mem_vchunk_close(&ctx->heap);
    if (ctx->created_heap) qel_shm_unlink(heap_name(c->name).text);
    // Removes the name only; the caller keeps using the mapping until qel_shm_close.
    qel_shm_unlink(c->name);
}

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_close(qel_ipc_handle *handle_ptr) {
    if (handle_ptr == nullptr) return EINVAL;
    const uint32_t handle = *handle_ptr;
    ChannelRef ref(handle);
    qel_ipc_ctx *ctx = ref.get();
    if (ctx == nullptr) {
        QEL_ERROR_RECORD("pid: %d ERROR: %s: invalid handle ipch=0x%x", self_pid(), "qel_ipc_close", handle);
        return QEL_IPC_E(EINVAL);
    }
    qel_ipc_ctl *c = ctx->ctl;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] qel_ipc_close", self_pid(), c->trace_id, int(ctx->own_ep),
                   int(ctx->own_ep));
    // Tested before anything changes, so a refused close leaves channel and handle usable and can
    // be repeated once the held slots are returned.
    if ((ctx->close_flags & QEL_IPC_CLOSE_REFUSE_HELD) && ctx->outstanding > 0) return QEL_IPC_BUSY;
    if (ctx->closing) return 0;
    ctx->closing = 1;
    const uint32_t own = ctx->own_ep;
    // Stays false for a client, and for a server that finds the channel already marked; that
    // server skips close_server and closes just its local end points.
    bool switched = false;
    {
        ChanLock lock(ctx);
        if (ctx->role == kIpcRoleServer && chan_state(c) != kChanDestroyPending) {
            std::atomic_ref<uint32_t>(c->chan_state).store(kChanDestroyPending, std::memory_order_release);
            switched = true;
        }
        const uint32_t st = ep_state(c, own);
        if (st >= kEpActive && st <= kEpReopened) {
            c->ep[own].closing = 1;
            set_ep_state(c, own, kEpDestroyPending);
        }
    }
    if (ctx->sep_started) qel_sep_destroy(&ctx->sep);
    ctx->sep_started = 0;
    // Waits are ended and the handler waited for between the two locked sections, not under the
    // channel lock; teardown starts only when wait_handler_out has returned.
    end_waits(ctx, QEL_IPC_MAX_ENDPOINTS, QEL_IPC_E(EPIPE));
    wait_handler_out(ctx);
    {
        ChanLock lock(ctx);
        if (ctx->role == kIpcRoleClient) close_client(ctx);
        else if (switched) close_server(ctx);
        // Picks up whatever the role's own path left open, working down so that slot 0 goes last.
        for (int e = QEL_IPC_MAX_ENDPOINTS - 1; e >= 0; --e)
            if (ctx->local[e].open) close_ep(ctx, uint32_t(e), nullptr);
    }
    // A taker woken by the end of its wait may still be leaving the own
    // end point's words; a mapping that one still touches is left mapped.
    if (wait_takers_out(ctx)) {
        qel_shm_close(&ctx->seg);
    } else {
        fail("qel_ipc_close", "sync senders still on the control segment, left mapped", QEL_IPC_E(EBUSY));
    }
    ctx->ctl = nullptr;
    free_list(ctx->pending_conn);
    // The buffers go before the array that holds their addresses.
    for (uint32_t i = 0; i < ctx->reply_buf_count; ++i) qel_named_free(ctx->reply_bufs[i].addr);
    qel_named_free(ctx->reply_bufs);
    qel_named_free(ctx->deferred);
    // The reference is handed over to free_slot, so ctx must not be touched afterwards. The
    // caller's handle is zeroed only on this full path.
    free_slot(ref.release());
    *handle_ptr = 0;
    return 0;
}

}  // extern "C"
