// Sending, receiving and replying, and the synchronous senders' waits.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "dm_internal.h"
#include "ipc_chan.h"

namespace qel::ipc {
namespace {

constexpr uint32_t kDeathCheckMs = 20;  // how soon a waiter notices a dead destination
// Shorter than kDeathCheckMs because a waiter that serves the QDM may have to fetch its own reply,
// so this interval bounds the delay of every such send.
constexpr uint32_t kSelfDrainMs = 1;    // how often a waiter serving the QDM looks for its reply

// Takes over a context that is already locked and releases it on each return path. Declare it only
// after the null check on the context.
struct Unlock {
    qel_ipc_ctx *c;
    ~Unlock() { qel_ipc_unlock(c); }
};

// The calling thread serves the channel's QDM: the job that would hand
// it the reply may have to wait for it.
bool serving(qel_dm_handle qdm) {
    // A thread that serves no QDM has no thread context and gets false.
    const qel_dm_thread_ctx *tc = qel::dm::thread_ctx();
    return tc != nullptr && tc->handle == qdm;
}

// It is the one thread of the QDM's pool, which can never grow.
bool serving_alone(qel_dm_handle qdm) {
    // The thread must come from the QDM's own pool as well as serve it. A QDM that can no longer
    // be referenced counts as not alone, and the pool limit is read under the QDM's mutex.
    if (!serving(qdm) || qel::dm::pool_thread() != qdm) return false;
    qel::dm::Ref ref(qdm);
    if (!ref) return false;
    pthread_mutex_lock(&ref->mu);
    const bool alone = ref->tp_max_threads <= 1;
    pthread_mutex_unlock(&ref->mu);
    return alone;
}

// A message handle carries the channel handle in its upper 32 bits and the ring handle in its
// lower 32: channel 5 with ring handle 0x12 gives 0x500000012.
uint32_t bad_pair(uint32_t channel, uint64_t msgh) {
    QEL_ERROR_RECORD("pid: %d ERROR: %s: invalid handle ipch=0x%x msgh=0x%x/%x", self_pid(),
                     "qel_ipc_send", channel, uint32_t(msgh >> 32), uint32_t(msgh));
    return QEL_IPC_E(EINVAL);
}

// The transport step of both sends. REQUIRES: ctx locked.
uint32_t transport(qel_ipc_ctx *ctx, const qel_ipc_send_attr *sa, uint64_t msgh, bool sync,
                   uint32_t *dest_out) {
    // A client's destination is endpoint 0, the server. Only a server reads the destination from
    // the attributes, so a client may pass null.
    qel_ipc_ctl *c = ctx->ctl;
    uint32_t dest = 0;
    if (ctx->role == kIpcRoleServer) {
        if (!c->ext_cs) return fail("qel_ipc_send", "not in Ext C/S mode", QEL_IPC_E(EPERM));
        if (sa == nullptr) return fail("qel_ipc_send", "send attributes required for dest EP", QEL_IPC_E(EINVAL));
        dest = sa->dest_ep;
        if (dest == 0) return fail("qel_ipc_send", "server cannot send to self", QEL_IPC_E(EPERM));
        if (dest >= ep_count(c) || dest >= QEL_IPC_MAX_ENDPOINTS)
            return fail("qel_ipc_send", "invalid dest ep id", QEL_IPC_E(EINVAL));
        // Both views must agree: this process has the endpoint open, and the shared record still
        // says it is live.
        if (!ctx->ep[dest].open || !ep_live(ep_state(c, dest)))
            return fail("qel_ipc_send", "dest EP no longer valid", QEL_IPC_E(EPIPE));
    }
    const uint32_t state = chan_state(c);
    // Before the server is ready the caller may try again; every other state but ready ends the
    // send with EPIPE.
    if (state == kChanInitialised) return fail("qel_ipc_send", "IPC not ready yet", QEL_IPC_AGAIN);
    if (state != kChanServerReady) return fail("qel_ipc_send", "destroy pending", QEL_IPC_E(EPIPE));
    qel_ring_msg *m = nullptr;
    if (uint32_t rc = find_msg(ctx, msgh, &m, "qel_ipc_send")) return rc;
    // A message that was already sent is no longer in the allocated state, so sending it twice
    // stops here.
    if (m->state != QEL_RING_MSG_ALLOCATED) return fail("qel_ipc_send", "invalid msg state", QEL_IPC_AGAIN);
    // The type must be in the slot before the message is produced, since the peer may consume it
    // from that moment on.
    m->type = uint16_t(sync ? QEL_RING_MSG_SYNC_REQ : QEL_RING_MSG_ASYNC_REQ);
    if (ensure_ep(ctx, dest) != 0 || ctx->ep[dest].ring == nullptr)
        return fail("qel_ipc_send", "dest EP not ready yet", QEL_IPC_AGAIN);
    // Produce comes before the signal, so that a woken receiver finds the message. On failure
    // nothing is signalled or counted.
    if (uint32_t rc = qel_ring_msg_produce(ctx->ep[dest].ring, m)) return rc;
    qel_sep_signal(ctx->ep[dest].sep, QEL_IPC_SIG_MSG);
    c->ep[ctx->own_ep].sent += 1;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] qel_ipc_async_send msgh=0x%x", self_pid(), c->trace_id,
                   int(ctx->own_ep), int(dest), uint32_t(msgh));
    // The message now belongs to the peer. The test keeps the count from dropping below zero.
    if (ctx->outstanding > 0) ctx->outstanding -= 1;
    *dest_out = dest;
    return 0;
}

// Walks the links rather than the nodes, so the head needs no special case. A waiter that is not
// listed changes nothing, and the memory stays the caller's. REQUIRES: ctx locked.
void remove_waiter(qel_ipc_ctx *ctx, Waiter *w) {
    for (Waiter **p = &ctx->waiters; *p != nullptr; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            return;
        }
}

// The destination's owner no longer runs. REQUIRES: ctx locked.
bool dest_dead(qel_ipc_ctx *ctx, uint32_t dest) {
    const PeerEp &p = ctx->ep[dest];
    if (!ep_live(ep_state(ctx->ctl, dest)) || p.gone) return true;
    // Without a descriptor on the owner learned at open, its pid is looked
    // at each time, with the mapping check that a reused pid fails.
    if (p.pidfd < 0) return p.pid == 0 || owner_gone(ctx->ctl->name, p.pid);
    // A pidfd turns readable when its process ends. The zero timeout makes this a mere look, and a
    // failed poll counts as still alive.
    pollfd pfd{p.pidfd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
}

// Adds ms to t, with ms below 2^32 from its callers. 10 s 995000000 ns plus 20 ms gives 1015000000
// ns, which carries to 11 s 15000000 ns. One carry is enough, as both nanosecond parts are below a
// second.
timespec after_ms(timespec t, uint64_t ms) {
    t.tv_sec += time_t(ms / 1000);
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
// Strict: equal times are not before each other, so a wait that stands exactly at its deadline has
// timed out.
bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits, ctx unlocked, for the reply, the deadline or the destination's
// death (looked at first, then every few milliseconds): the final status.
uint32_t wait_reply(uint32_t channel, Waiter *w, uint32_t timeout_ms, bool self_drain) {
    // The clock must be the one the waiter's condition was set up with, or the absolute times
    // below would mean nothing. A timeout of 0 means no deadline, and the computed one is then
    // ignored.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = after_ms(now, timeout_ms);
    pthread_mutex_lock(&w->mu);
    // The first pass skips the sleep and goes straight to the destination check. The waiter's
    // mutex is held at the top of each pass.
    for (bool first = true; w->status == kWaitPending; first = false) {
        if (!first) {
            // Sleeps one slice, cut short at the deadline: with a timeout of 50 ms and no
            // self-drain the wake-ups fall at about 20, 40 and 50 ms.
            timespec until = after_ms(now, self_drain ? kSelfDrainMs : kDeathCheckMs);
            if (timeout_ms != 0 && before(deadline, until)) until = deadline;
            const int rc = pthread_cond_timedwait(&w->cond, &w->mu, &until);
            // Looked at before the result of the wait, so that a reply arriving together with the
            // timeout wins.
            if (w->status != kWaitPending) break;
            // ETIMEDOUT only says that the slice is over; whether the whole wait is over is
            // decided by the clock below.
            if (rc != 0 && rc != ETIMEDOUT) {
                w->status = rc == EAGAIN ? QEL_IPC_AGAIN : QEL_IPC_E(rc);
                fail("qel_ipc_sync_send", "pthread_cond_wait failed", w->status);
                break;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (timeout_ms != 0 && !before(now, deadline)) {
                w->status = QEL_IPC_E(ETIMEDOUT);
                break;
            }
        }
        // The lock order is context first, then waiter, as in take_sync_reply. Keeping the
        // waiter's mutex here could deadlock with a thread that is waking this waiter, and so
        // could draining, which may wake this very waiter.
        pthread_mutex_unlock(&w->mu);
        qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
        // No context means the channel was closed in this process, which ends the wait like a dead
        // destination.
        bool dead = ctx == nullptr;
        if (ctx != nullptr) {
            // Draining comes before the death check, so a reply that the destination sent before
            // it died is still taken.
            if (self_drain) drain_for_waiters(ctx);
            dead = dest_dead(ctx, w->dest);
            qel_ipc_unlock(ctx);
        }
        pthread_mutex_lock(&w->mu);
        // A reply may have come in while the mutex was released; its status must not be
        // overwritten.
        if (dead && w->status == kWaitPending) w->status = QEL_IPC_E(EPIPE);
    }
    const uint32_t status = w->status;
    pthread_mutex_unlock(&w->mu);
    return status;
}

}  // namespace

// The list holds only sends still in progress. REQUIRES: ctx locked, also for as long as the
// result is used.
Waiter *find_waiter(qel_ipc_ctx *ctx, uint64_t msgh) noexcept {
    for (Waiter *w = ctx->waiters; w != nullptr; w = w->next)
        if (w->msgh == msgh) return w;
    return nullptr;
}

// The first status set is final: a later caller gets false and must dispose of what it meant to
// hand over. One signal suffices, as just the sending thread sleeps on the condition.
bool wake_waiter(Waiter *w, uint32_t status) noexcept {
    pthread_mutex_lock(&w->mu);
    const bool pending = w->status == kWaitPending;
    if (pending) w->status = status;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mu);
    return pending;
}

// The waiters stay listed; each removes itself once it has the context again. REQUIRES: ctx
// locked.
void end_waits(qel_ipc_ctx *ctx, uint32_t dest, uint32_t status) noexcept {
    for (Waiter *w = ctx->waiters; w != nullptr; w = w->next)
        if (dest >= QEL_IPC_MAX_ENDPOINTS || w->dest == dest) wake_waiter(w, status);
}

// False leaves the message untouched for the caller; after true the caller must not use it.
// REQUIRES: ctx locked.
bool take_sync_reply(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept {
    if (m->type != QEL_RING_MSG_SYNC_REPLY) return false;
    const uint64_t msgh = uint64_t(ctx->handle) << 32 | m->handle;
    // A waiter that timed out or saw its destination die is still listed
    // until it takes the context again: the reply is not its any more.
    Waiter *w = find_waiter(ctx, msgh);
    if (w != nullptr && wake_waiter(w, 0)) {
        m->type = QEL_RING_MSG_REPLY;  // the waiter reads it only once it has the context
        // The reply is now in the hands of this process, as if qel_ipc_receive had returned it.
        ctx->outstanding += 1;
    } else {
        free_msg(ctx, m, false);  // its sender stopped waiting
    }
    return true;
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

// Returns once the message is in the destination's ring; no waiter is registered, so a reply comes
// back as an ordinary message.
QEL_API uint32_t qel_ipc_async_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                    qel_ipc_msg_handle msgh) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    if (send_attr != nullptr && send_attr->priority != 0)
        return fail("qel_ipc_async_send", "Message priority not suppoted", QEL_IPC_E(EINVAL));
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return bad_pair(channel, msgh);
    Unlock unlock{ctx};
    uint32_t dest = 0;
    return transport(ctx, send_attr, msgh, false, &dest);
}

// Registers a waiter, sends under the context lock, then waits without it. On success the reply
// has the request's own handle, because the answer travels in the same slot; on failure the reply
// handle stays 0.
QEL_API uint32_t qel_ipc_sync_send(qel_ipc_handle channel, const qel_ipc_send_attr *send_attr,
                                   qel_ipc_msg_handle msgh, qel_ipc_msg_handle *reply_out,
                                   uint32_t *status_out) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    if (send_attr != nullptr && send_attr->priority != 0)
        return fail("qel_ipc_sync_send", "Message priority not supported", QEL_IPC_E(EINVAL));
    if (reply_out == nullptr)
        return fail("qel_ipc_sync_send", "Received NULL reply_msg for sync_send", QEL_IPC_E(EINVAL));
    *reply_out = 0;
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return bad_pair(channel, msgh);
    uint32_t rc = 0;
    Waiter *w = nullptr;
    const uint32_t timeout = send_attr != nullptr ? send_attr->timeout_ms : 0;
    bool in_handler = false, self_drain = false;
    {
        Unlock unlock{ctx};
        if (ctx->role == kIpcRoleServer && send_attr == nullptr)
            return fail("qel_ipc_sync_send", "send_attr or dest_ep is NULL for a server", QEL_IPC_E(EINVAL));
        if (ctx->type == QEL_IPC_TYPE_ASYNC)
            return fail("qel_ipc_sync_send", "sync messaging not supported", QEL_IPC_E(EINVAL));
        // The reply could need this very thread to deliver it, so waiting would never end.
        if (serving_alone(ctx->qdm))
            return fail("qel_ipc_sync_send", "only thread of the channel's QDM", QEL_IPC_E(EDEADLK));
        w = static_cast<Waiter *>(qel_named_calloc(1, 128, QEL_MEM_IPC));
        static_assert(sizeof(Waiter) <= 128);
        if (w == nullptr) return fail("qel_ipc_sync_send", "allocation of sync_cb failed", QEL_IPC_E(ENOMEM));
        pthread_mutex_init(&w->mu, nullptr);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
        pthread_cond_init(&w->cond, &ca);
        pthread_condattr_destroy(&ca);
        w->msgh = msgh;
        w->status = kWaitPending;
        // Listed before the message is produced, so that a reply finds its waiter however soon it
        // comes.
        w->next = ctx->waiters;
        ctx->waiters = w;
        rc = transport(ctx, send_attr, msgh, true, &w->dest);
        if (rc != 0) {
            fail("qel_ipc_sync_send", "qel_ipc_async_transport failed", rc);
            remove_waiter(ctx, w);
        } else {
            // A reply that arrives while this thread holds the handler call
            // must be taken by the update job itself.
            in_handler = ctx->in_handler != 0;
            // The local in_handler remembers that this send was counted, so the decrement after
            // the wait matches even if the context's own flag has changed by then.
            if (in_handler) ctx->handler_waiters += 1;
            self_drain = serving(ctx->qdm);
        }
    }
    if (rc == 0) {
        // Giving up does not withdraw the request: a reply that comes later finds no pending
        // waiter, and take_sync_reply frees it.
        rc = wait_reply(channel, w, timeout, self_drain);
        // The context is looked up anew, since the channel may have been closed during the wait.
        // The waiter must leave the list before it is destroyed below.
        if (qel_ipc_ctx *again = qel_lock_ipc_from_handle(channel)) {
            remove_waiter(again, w);
            if (in_handler && again->handler_waiters > 0) again->handler_waiters -= 1;
            qel_ipc_unlock(again);
        } else if (rc == 0) {
            rc = QEL_IPC_E(EPIPE);  // closed meanwhile: the reply went with it
        }
        if (rc == 0) {
            *reply_out = msgh;
            if (status_out != nullptr) qel_ipc_msg_get_status(msgh, status_out);
        }
    }
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mu);
    qel_named_free(w);
    return rc;
}

QEL_API uint32_t qel_ipc_receive(qel_ipc_handle channel, void *, qel_ipc_msg_handle *msgh_out,
                                 uint32_t *type_out) {
    if (msgh_out == nullptr) return QEL_IPC_E(EINVAL);
    *msgh_out = 0;
    if (type_out != nullptr) *type_out = 0;
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    Unlock unlock{ctx};
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t state = chan_state(c);
    if (state == kChanInitialised) return fail("qel_ipc_receive", "not ready yet", QEL_IPC_AGAIN);
    if (state != kChanServerReady) return fail("qel_ipc_receive", "destroy pending", QEL_IPC_E(EPIPE));
    if (uint32_t rc = ensure_ep(ctx, ctx->own_ep)) return fail("qel_ipc_receive", "open EP failed", rc);
    qel_ring *r = ctx->ep[ctx->own_ep].ring;
    for (;;) {
        qel_ring_msg *m = nullptr;
        // Messages that were set aside earlier go out first, oldest first, which keeps them ahead
        // of what is still in the ring.
        if (ctx->dq_count != 0) {
            const uint32_t h = ctx->deferred[ctx->dq_head];
            // The queue is circular: with a capacity of 8, head 7 is followed by 0.
            ctx->dq_head = (ctx->dq_head + 1) % ctx->dq_cap;
            ctx->dq_count -= 1;
            // A handle that no longer names a message is dropped, and the next one is tried.
            if (qel_ring_msg_handle_to_addr(ctx->ring0, h, &m) != 0) continue;
        } else {
            if (uint32_t rc = qel_ring_msg_consume(r, &m)) return rc;
            c->ep[ctx->own_ep].received += 1;
            QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d] qel_ipc_receive msgh=0x%x", self_pid(), c->trace_id,
                           int(ctx->own_ep), m->handle);
            // Replies to synchronous sends go to their waiters and are not returned here; the loop
            // then looks for another message.
            if (take_sync_reply(ctx, m)) continue;
        }
        *msgh_out = uint64_t(channel) << 32 | m->handle;
        if (type_out != nullptr) *type_out = m->type;
        ctx->outstanding += 1;
        return 0;
    }
}

// Turns the request's slot into the reply and produces it into the sender's ring.
QEL_API uint32_t qel_ipc_reply(qel_ipc_handle channel, void *, qel_ipc_msg_handle msgh,
                               uint32_t status) {
    if (uint32_t(msgh >> 32) != channel) return bad_pair(channel, msgh);
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return bad_pair(channel, msgh);
    Unlock unlock{ctx};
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
    // The owner number comes from shared memory, so its range is checked before it serves as an
    // index.
    if (sender >= ep_count(c) || ensure_ep(ctx, sender) != 0 || ctx->ep[sender].ring == nullptr) {
        // Nobody to answer: the slot and its credit go back.
        free_msg(ctx, m, true);
        return fail("qel_ipc_reply", "sender EP gone", QEL_IPC_E(EPIPE));
    }
    qel_ring *own = ctx->ep[ctx->own_ep].ring;
    if (uint32_t rc = qel_ring_msg_realloc(own, m)) return rc;
    // Only a request longer than the slot's data area has a heap chunk: with msg_size 1024, 1024
    // bytes are inline and 1025 are in the heap.
    if (m->req_len > c->msg_size) heap_release(ctx, m->req_heap);
    m->req_heap = 0;
    // The low 16 bits of the handle are the slot number. Taking the buffer removes it from the
    // table, so it must be freed here.
    if (uint32_t held = 0; void *buf = reply_buf(ctx, m->handle & 0xffffu, true, &held)) {
        // The data area follows the message header. The smallest of the three lengths bounds both
        // the read and the write: reply_len 300, a buffer of 256 and msg_size 1024 copy 256 bytes.
        std::memcpy(m + 1, buf, std::min({m->reply_len, held, c->msg_size}));
        qel_named_free(buf);
        m->reply_data = 0;
    }
    m->reply_status = status;
    m->req_len = 0;
    // The old type picks the new one, so that the sender can tell a reply with a waiter from an
    // ordinary one. All fields must be final before the message is produced.
    m->type = uint16_t(m->type == QEL_RING_MSG_SYNC_REQ ? QEL_RING_MSG_SYNC_REPLY : QEL_RING_MSG_REPLY);
    if (uint32_t rc = qel_ring_msg_produce(ctx->ep[sender].ring, m)) {
        // The request is already overwritten, so the message is freed and the caller cannot reply
        // again.
        free_msg(ctx, m, true);
        return rc;
    }
    qel_sep_signal(ctx->ep[sender].sep, QEL_IPC_SIG_MSG);
    c->ep[ctx->own_ep].sent += 1;
    QEL_IPC_CTRACE(ctx, 1, "pid: %d [%x:%d:%d] qel_ipc_reply msgh=0x%x", self_pid(), c->trace_id,
                   int(ctx->own_ep), int(sender), m->handle);
    if (ctx->outstanding > 0) ctx->outstanding -= 1;
    return 0;
}

}  // extern "C"
