// Handler calls: never two at once for one channel, whatever number of
// threads serve its QDM; what arrives meanwhile waits for the running call's
// thread, and none starts once the channel closes. Local events reach the
// handler as QDM jobs.
#include <qel/qel_ipc.h>

#include "ipc_conn.h"
#include "ipc_deliver.h"

namespace qel::ipc {
namespace {

// The channel whose handler the calling thread runs, 0 none.
thread_local uint32_t t_handler_of = 0;

// Where a close waits for a handler call to return (seldom: one for all).
pthread_mutex_t g_wait_mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wait_cond = PTHREAD_COND_INITIALIZER;

void local_job(qel_dm_handle, uint64_t arg, uint64_t modifier) {
    if (ChannelRef ref{uint32_t(arg)}; ref) deliver(ref.release(), uint32_t(modifier), nullptr);
}

}  // namespace

void deliver(qel_ipc_ctx *ctx, uint32_t events, EpHandle *conn) noexcept {
    if (ctx->in_handler) {
        ctx->pending_events |= events;
        append_conn(&ctx->pending_conn, conn);
        qel_ipc_unlock(ctx);
        return;
    }
    const uint32_t handle = ctx->handle;
    for (;;) {
        events |= ctx->pending_events;
        ctx->pending_events = 0;
        append_conn(&conn, ctx->pending_conn);
        ctx->pending_conn = nullptr;
        if ((events == 0 && conn == nullptr) || ctx->handler == nullptr || ctx->closing) break;
        ctx->in_handler = 1;
        const qel_ipc_handler handler = ctx->handler;
        void *user = ctx->user_data;
        if (trace_level(ctx) > 0 || (events & (QEL_IPC_EV_EP_UPDATE | QEL_IPC_EV_OPEN)) != 0)
            QEL_IPC_TRACE(1, "pid: %d [%x:%d] invoking handler events=0x%x", self_pid(),
                          ctx->ctl->trace_id, int(ctx->own_ep), events);
        qel_ipc_unlock(ctx);
        qel_ipc_ep_list *list = hand_to_thread(conn);
        const uint32_t outer = t_handler_of;
        t_handler_of = handle;
        handler(handle, events, user);
        t_handler_of = outer;
        if (list != nullptr) qel_ipc_free_all_ep_hdl(list);
        ctx = qel_lock_ipc_from_handle(handle);
        if (ctx == nullptr) return;  // the handler closed it
        ctx->in_handler = 0;
        if (ctx->close_waits) {
            PrivateLock lock(&g_wait_mu);
            pthread_cond_broadcast(&g_wait_cond);
        }
        events = 0;
        conn = nullptr;
    }
    free_list(conn);
    qel_ipc_unlock(ctx);
}

void wait_handler_out(qel_ipc_ctx *ctx) noexcept {
    // The handler's own thread closing the channel has left its call.
    while (ctx->in_handler && t_handler_of != ctx->handle) {
        ctx->close_waits = 1;
        // Taken before the context is let go, so the call's end, which
        // needs the context, cannot signal before this waits.
        {
            PrivateLock lock(&g_wait_mu);
            qel_ipc_unlock(ctx);
            pthread_cond_wait(&g_wait_cond, lock.native());
        }
        pthread_mutex_lock(&ctx->mu);  // held again, as the caller holds it
    }
    ctx->close_waits = 0;
}

void post_local(qel_ipc_ctx *ctx, uint32_t events) noexcept { qel_ipc_send_local_event(ctx, events); }

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_send_local_event(qel_ipc_ctx *ctx, uint32_t events) {
    if (ctx == nullptr || ctx->handler == nullptr || ctx->qdm == 0) return QEL_IPC_E(EINVAL);
    const int rc = qel_dm_execute(ctx->qdm, local_job, ctx->handle, events);
    return rc == 0 ? 0 : QEL_IPC_E(rc);
}

}  // extern "C"
