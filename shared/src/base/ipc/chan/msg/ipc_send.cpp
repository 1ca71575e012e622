// Sending, receiving and replying.
#include <qel/qel_ipc.h>

#include <algorithm>
#include <cstring>

#include "dm_internal.h"
#include "ipc_ep.h"
#include "ipc_msg.h"
#include "ipc_wait.h"

namespace qel::ipc {
namespace {

// The calling thread serves the channel's QDM: the job that would hand
// it the reply may have to wait for it.
bool serving(qel_dm_handle qdm) {
    const qel_dm_thread_ctx *tc = qel::dm::thread_ctx();
    // A thread with no thread context serves no QDM at all, so a null context answers false.
    return tc != nullptr && tc->handle == qdm;
}

// It is the one thread of the QDM's pool, which can never grow.
bool serving_alone(qel_dm_handle qdm) {
    // The two thread checks come first because they need no lock; the QDM is referenced and its
    // mutex taken only for one of its own pool threads.
    if (!serving(qdm) || qel::dm::pool_thread() != qdm) return false;
    qel::dm::Ref ref(qdm);
    if (!ref) return false;
    PrivateLock lock(&ref->mu);
    // With a limit of 1 no second worker can ever run the job that hands over the reply; with 2 or
    // more another thread may still do it.
    return ref->tp_max_threads <= 1;
}

uint32_t bad_pair(uint32_t channel, uint64_t msgh) {
    // The upper 32 bits of a message handle are its channel and the lower 32 its ring handle:
    // 0x0001000200000005 on channel 0x10002 prints as msgh=0x10002/5.
    QEL_ERROR_RECORD("pid: %d ERROR: %s: invalid handle ipch=0x%x msgh=0x%x/%x", self_pid(),
                     "qel_ipc_send", channel, uint32_t(msgh >> 32), uint32_t(msgh));
    return QEL_IPC_E(EINVAL);
}

// The transport step of both sends. REQUIRES: ctx locked.
uint32_t transport(qel_ipc_ctx *ctx, const qel_ipc_send_attr *sa, uint64_t msgh, bool sync,
                   uint32_t *dest_out) {
    qel_ipc_ctl *c = ctx->ctl;
    // A client leaves this at 0, the server's endpoint, and any dest_ep in its attributes is
    // ignored.
    uint32_t dest = 0;
    if (ctx->role == kIpcRoleServer) {
        if (!c->ext_cs) return fail("qel_ipc_send", "not in Ext C/S mode", QEL_IPC_E(EPERM));
        if (sa == nullptr) return fail("qel_ipc_send", "send attributes required for dest EP", QEL_IPC_E(EINVAL));
        dest = sa->dest_ep;
        if (dest == 0) return fail("qel_ipc_send", "server cannot send to self", QEL_IPC_E(EPERM));
        // Checked before dest is used as an index into the endpoint tables.
        if (dest >= ep_count(c) || dest >= QEL_IPC_MAX_ENDPOINTS)
            return fail("qel_ipc_send", "invalid dest ep id", QEL_IPC_E(EINVAL));
        // Both views must agree: the shared state can show a dead endpoint before the update job
        // has closed the local one, and a live one before it is opened here.
        if (!ctx->local[dest].open || !ep_live(ep_state(c, dest)))
            return fail("qel_ipc_send", "dest EP no longer valid", QEL_IPC_E(EPIPE));
    }
    const uint32_t state = chan_state(c);
    // Not ready yet is worth a retry, so it returns QEL_IPC_AGAIN, while a channel going down
    // returns EPIPE.
    if (state == kChanInitialised) return fail("qel_ipc_send", "IPC not ready yet", QEL_IPC_AGAIN);
    // A close under way waits for the handler call, which may not wait for a reply.
    if (state != kChanServerReady || ctx->closing)
        return fail("qel_ipc_send", "destroy pending", QEL_IPC_E(EPIPE));
    qel_ring_msg *m = nullptr;
    if (uint32_t rc = find_msg(ctx, msgh, &m, "qel_ipc_send")) return rc;
    if (m->state != QEL_RING_MSG_ALLOCATED) return fail("qel_ipc_send", "invalid msg state", QEL_IPC_AGAIN);
    // Set before the produce, since the receiver may read the message from then on; qel_ipc_reply
    // derives the reply's type from it.
    m->type = uint16_t(sync ? QEL_RING_MSG_SYNC_REQ : QEL_RING_MSG_ASYNC_REQ);
    if (ensure_ep(ctx, dest) != 0 || ctx->local[dest].ring == nullptr)
        return fail("qel_ipc_send", "dest EP not ready yet", QEL_IPC_AGAIN);
    // A failure returns before the signal and the counters, so outstanding still counts the
    // message as held by the caller.
    if (uint32_t rc = qel_ring_msg_produce(ctx->local[dest].ring, m)) return rc;
    // The signal follows the produce: the receiving side clears its signal before draining the
    // ring, so in this order a message cannot be left there unannounced.
    qel_sep_signal(ctx->local[dest].sep, QEL_IPC_SIG_MSG);
    c->ep[ctx->own_ep].sent += 1;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] qel_ipc_async_send msgh=0x%x", self_pid(), c->trace_id,
                   int(ctx->own_ep), int(dest), uint32_t(msgh));
    // Receiving a message adds one and sending it takes one off; the test keeps the unsigned count
    // from wrapping below 0.
    if (ctx->outstanding > 0) ctx->outstanding -= 1;
    *dest_out = dest;
    return 0;
}





}  // namespace





}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_async_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                    qel_ipc_msg_handle msgh) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    if (send_attr != nullptr && send_attr->priority != 0)
        return fail("qel_ipc_async_send", "Message priority not suppoted", QEL_IPC_E(EINVAL));
    ChannelRef ctx(channel);
    if (!ctx) return bad_pair(channel, msgh);
    uint32_t dest = 0;
    // ctx stays locked through the call, as transport requires; the destination is dropped because
    // nobody waits for an answer.
    return transport(ctx.get(), send_attr, msgh, false, &dest);
}

QEL_API uint32_t qel_ipc_sync_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                   qel_ipc_msg_handle msgh, qel_ipc_msg_handle *reply_out,
                                   uint32_t *status_out) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    if (send_attr != nullptr && send_attr->priority != 0)
        return fail("qel_ipc_sync_send", "Message priority not supported", QEL_IPC_E(EINVAL));
    if (reply_out == nullptr)
        return fail("qel_ipc_sync_send", "Received NULL reply_msg for sync_send", QEL_IPC_E(EINVAL));
    *reply_out = 0;
    uint32_t rc = 0;
    Waiter *w = nullptr;
    // 0, also used when there are no attributes, means no deadline: the wait then ends with a
    // reply, a dead destination or a closed channel.
    const uint32_t timeout = send_attr != nullptr ? send_attr->timeout_ms : 0;
    bool in_handler = false, self_drain = false;
    {
        // This scope ends before the wait, because handing over the reply needs the context that
        // it locks.
        ChannelRef ctx(channel);
        if (!ctx) return bad_pair(channel, msgh);
        if (ctx->role == kIpcRoleServer && send_attr == nullptr)
            return fail("qel_ipc_sync_send", "send_attr or dest_ep is NULL for a server", QEL_IPC_E(EINVAL));
        if (ctx->type == QEL_IPC_TYPE_ASYNC)
            return fail("qel_ipc_sync_send", "sync messaging not supported", QEL_IPC_E(EINVAL));
        if (serving_alone(ctx->qdm))
            return fail("qel_ipc_sync_send", "only thread of the channel's QDM", QEL_IPC_E(EDEADLK));
        // Listed before the message is produced: take_sync_reply frees a reply for which it finds
        // no waiter.
        w = add_waiter(ctx.get(), msgh);
        if (w == nullptr) return fail("qel_ipc_sync_send", "allocation of sync_cb failed", QEL_IPC_E(ENOMEM));
        // The destination is stored in the waiter itself, where end_waits and the dead-destination
        // checks look for it.
        rc = transport(ctx.get(), send_attr, msgh, true, &w->dest);
        if (rc != 0) {
            fail("qel_ipc_sync_send", "qel_ipc_async_transport failed", rc);
            remove_waiter(ctx.get(), w);
        } else {
            // A reply that arrives while this thread holds the handler call
            // must be taken by the update job itself.
            in_handler = ctx->in_handler != 0;
            // While this count is not 0, the update job drains the ring on a message signal
            // instead of leaving the reply to the handler, which is busy here.
            if (in_handler) ctx->handler_waiters += 1;
            // Makes a waiter without the taker role look for its reply at once and then every 1 ms
            // instead of every 20 ms.
            self_drain = serving(ctx->qdm);
        }
    }
    if (rc == 0) {
        rc = wait_reply(channel, w, timeout, self_drain);
        if (ChannelRef again(channel); again) {
            // Unlisted under the context before it is freed below, since wake_waiter relies on its
            // caller's hold of the context to keep the waiter alive.
            remove_waiter(again.get(), w);
            if (in_handler && again->handler_waiters > 0) again->handler_waiters -= 1;
        } else if (rc == 0) {
            rc = QEL_IPC_E(EPIPE);  // closed meanwhile: the reply went with it
        }
        if (rc == 0) {
            *reply_out = msgh;
            // The replier's status goes out separately; the return value tells only how the send
            // and the wait went.
            if (status_out != nullptr) qel_ipc_msg_get_status(msgh, status_out);
        }
    }
    free_waiter(w);
    return rc;
}

QEL_API uint32_t qel_ipc_receive(qel_ipc_handle channel, void *, qel_ipc_msg_handle *msgh_out,
                                 uint32_t *type_out) {
    if (msgh_out == nullptr) return QEL_IPC_E(EINVAL);
    *msgh_out = 0;
    if (type_out != nullptr) *type_out = 0;
    ChannelRef ref(channel);
    qel_ipc_ctx *ctx = ref.get();
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t state = chan_state(c);
    if (state == kChanInitialised) return fail("qel_ipc_receive", "not ready yet", QEL_IPC_AGAIN);
    if (state != kChanServerReady) return fail("qel_ipc_receive", "destroy pending", QEL_IPC_E(EPIPE));
    if (uint32_t rc = ensure_ep(ctx, ctx->own_ep)) return fail("qel_ipc_receive", "open EP failed", rc);
    qel_ring *r = ctx->local[ctx->own_ep].ring;
    // Goes round again when a deferred handle no longer resolves or when the message was a
    // synchronous reply, so the caller sees neither.
    for (;;) {
        qel_ring_msg *m = nullptr;
        // Deferred messages left the ring earlier than what is in it now, so they go first to keep
        // the order of arrival.
        if (ctx->dq_count != 0) {
            const uint32_t h = ctx->deferred[ctx->dq_head];
            // The queue is circular: with dq_cap 8, dq_head 7 and two entries, slot 7 is taken,
            // the head wraps to 0 and one entry remains.
            ctx->dq_head = (ctx->dq_head + 1) % ctx->dq_cap;
            ctx->dq_count -= 1;
            if (qel_ring_msg_handle_to_addr(ctx->ring0, h, &m) != 0) continue;
        } else {
            // Does not wait: when nothing can be consumed, the ring's own code is returned and the
            // outputs stay 0.
            if (uint32_t rc = qel_ring_msg_consume(r, &m)) return rc;
            // Counted only on this path, as drain_for_waiters already counted the deferred ones.
            c->ep[ctx->own_ep].received += 1;
            QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_receive msgh=0x%x", self_pid(), c->trace_id,
                           int(ctx->own_ep), m->handle);
            if (take_sync_reply(ctx, m)) continue;
        }
        *msgh_out = uint64_t(channel) << 32 | m->handle;
        if (type_out != nullptr) *type_out = m->type;
        ctx->outstanding += 1;
        return 0;
    }
}

QEL_API uint32_t qel_ipc_reply(qel_ipc_handle channel, void *, qel_ipc_msg_handle msgh,
                               uint32_t status) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    ChannelRef ref(channel);
    qel_ipc_ctx *ctx = ref.get();
    if (ctx == nullptr) return bad_pair(channel, msgh);
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t state = chan_state(c);
    if (state == kChanInitialised) return fail("qel_ipc_reply", "IPC not ready yet", QEL_IPC_E(EPERM));
    if (state != kChanServerReady) return fail("qel_ipc_reply", "destroy pending", QEL_IPC_E(EPIPE));
    if (ctx->role == kIpcRoleClient && !c->ext_cs)
        return fail("qel_ipc_reply", "client cannot reply", QEL_IPC_E(EPERM));
    qel_ring_msg *m = nullptr;
    if (uint32_t rc = find_msg(ctx, msgh, &m, "qel_ipc_reply")) return rc;
    // Only a request consumed from the own ring can be answered; a reply cannot itself be replied
    // to.
    if (m->state != QEL_RING_MSG_CONSUMED || m->type == QEL_RING_MSG_REPLY ||
        m->type == QEL_RING_MSG_SYNC_REPLY || m->ring != ctx->own_ep)
        return fail("qel_ipc_reply", "invalid msg state", QEL_IPC_E(EINVAL));
    const uint32_t sender = m->owner;
    // The range test comes first because sender, read from the message, indexes the endpoint
    // tables.
    if (sender >= ep_count(c) || ensure_ep(ctx, sender) != 0 || ctx->local[sender].ring == nullptr) {
        // Nobody to answer: the slot and its credit go back.
        free_msg(ctx, m, true);
        return fail("qel_ipc_reply", "sender EP gone", QEL_IPC_E(EPIPE));
    }
    qel_ring *own = ctx->local[ctx->own_ep].ring;
    // The consumed request becomes an allocated message again, so the reply travels in the same
    // slot and a synchronous sender finds it under its original handle.
    if (uint32_t rc = qel_ring_msg_realloc(own, m)) return rc;
    release_request(ctx, m);
    if (uint32_t held = 0; void *buf = reply_buf(ctx, m->handle & 0xffffu, true, &held)) {
        // The smallest of the three lengths bounds the copy: reply_len 300, held 256 and msg_size
        // 512 copy 256 bytes, placed right after the message header.
        std::memcpy(m + 1, buf, std::min({m->reply_len, held, ctx->msg_size}));
        qel_named_free(buf);
        m->reply_data = 0;
    }
    m->reply_status = status;
    m->req_len = 0;
    // Reads the request's type before overwriting it; a synchronous reply goes to its waiter, a
    // plain one is returned by qel_ipc_receive.
    m->type = uint16_t(m->type == QEL_RING_MSG_SYNC_REQ ? QEL_RING_MSG_SYNC_REPLY : QEL_RING_MSG_REPLY);
    if (uint32_t rc = qel_ring_msg_produce(ctx->local[sender].ring, m)) {
        free_msg(ctx, m, true);
        return rc;
    }
    qel_sep_signal(ctx->local[sender].sep, QEL_IPC_SIG_MSG);
    c->ep[ctx->own_ep].sent += 1;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] qel_ipc_reply msgh=0x%x", self_pid(), c->trace_id,
                   int(ctx->own_ep), int(sender), m->handle);
    if (ctx->outstanding > 0) ctx->outstanding -= 1;
    return 0;
}

}  // extern "C"
