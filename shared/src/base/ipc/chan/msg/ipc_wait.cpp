// Synchronous senders waiting for their replies: each on a condition of its
// own with the context unlocked, until the reply, its deadline or the
// destination's death; and the hand-over of replies to them.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "ipc_ep.h"
#include "ipc_msg.h"
#include "ipc_update.h"
#include "ipc_wait.h"
#include "sep_first.h"

namespace qel::ipc {
namespace {

constexpr uint32_t kDeathCheckMs = 20;  // how soon a waiter notices a dead destination
constexpr uint32_t kSelfDrainMs = 1;    // how often a waiter serving the QDM looks for its reply
constexpr uint32_t kTakersOutMs = 2000; // how long a close waits for takers to leave the shared words

// The waiter that takes the message signals in the calling thread's own
// look: its reply needs no wake-up.
thread_local const Waiter *t_looking = nullptr;

Waiter *find_waiter(qel_ipc_ctx *ctx, uint64_t msgh) noexcept {
    for (Waiter *w = ctx->waiters; w != nullptr; w = w->next)
        if (w->msgh == msgh) return w;
    return nullptr;
}

timespec after_ms(timespec t, uint64_t ms) {
    t.tv_sec += time_t(ms / 1000);
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
bool before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::atomic_ref<uint32_t> takers_out(qel_ipc_ctx *ctx) { return std::atomic_ref<uint32_t>(ctx->takers_out); }

// A taker is counted while it may touch the own end point's shared words
// without the context's lock; it is counted again only under the lock and
// while no close is under way, so that a close that waits for the count
// to fall cannot miss one.
void pin(qel_ipc_ctx *ctx, Waiter *w) {
    if (w->pinned) return;
    w->pinned = 1;
    takers_out(ctx).fetch_add(1);
}

// Without the context's lock: a table slot is never freed, and a close
// frees its slot only once the count is 0.
void unpin(qel_ipc_ctx *ctx, Waiter *w) {
    if (!w->pinned) return;
    w->pinned = 0;
    auto n = takers_out(ctx);
    uint32_t v = n.load();
    while (v != 0 && !n.compare_exchange_weak(v, v - 1)) {
    }
    if (v == 1) syscall(SYS_futex, &ctx->takers_out, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

bool wait_takers_out(qel_ipc_ctx *ctx) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = after_ms(now, kTakersOutMs);
    for (;;) {
        const uint32_t v = takers_out(ctx).load();
        if (v == 0) return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!before(now, deadline)) return false;
        const timespec rel{0, 10 * 1000000L};
        syscall(SYS_futex, &ctx->takers_out, FUTEX_WAIT_PRIVATE, v, &rel, nullptr, 0);
    }
}

Waiter *add_waiter(qel_ipc_ctx *ctx, uint64_t msgh) noexcept {
    static_assert(sizeof(Waiter) <= 128);
    auto *w = static_cast<Waiter *>(qel_named_calloc(1, 128, QEL_MEM_IPC));
    if (w == nullptr) return nullptr;
    pthread_mutex_init(&w->mu, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&w->cond, &ca);
    pthread_condattr_destroy(&ca);
    w->msgh = msgh;
    w->status = kWaitPending;
    w->next = ctx->waiters;
    ctx->waiters = w;
    // One waiter at a time takes the message signals itself; what it defers
    // goes to the handler through a job on the QDM.
    if (ctx->taker == nullptr && ctx->qdm != 0 && ctx->sep_started && ctx->own_sep != nullptr &&
        join_takers(ctx->own_sep, &w->seq)) {
        w->taking = ctx->own_sep;
        ctx->taker = w;
        pin(ctx, w);
    }
    return w;
}

void remove_waiter(qel_ipc_ctx *ctx, Waiter *w) noexcept {
    if (ctx->taker == w) {
        leave_takers(w->taking);
        ctx->taker = nullptr;
    }
    unpin(ctx, w);
    for (Waiter **p = &ctx->waiters; *p != nullptr; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            return;
        }
}

void free_waiter(Waiter *w) noexcept {
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->mu);
    qel_named_free(w);
}

namespace {

// A taker's wait: it sleeps on the own end point's reply word and, at each
// wake-up, takes the message signal and the ring's messages itself (its
// reply among them); every few milliseconds it also looks for a dead
// destination.
uint32_t wait_taking(qel_ipc_handle channel, Waiter *w, uint32_t timeout_ms) noexcept {
    qel_ipc_ctx *const slot = &table()[channel & 0xffffu];
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = after_ms(now, timeout_ms);
    timespec look = after_ms(now, kDeathCheckMs);
    uint32_t seq = w->seq;
    for (;;) {
        uint32_t ms = kDeathCheckMs;
        if (timeout_ms != 0) {
            const int64_t left = (int64_t(deadline.tv_sec) - now.tv_sec) * 1000 +
                                 (deadline.tv_nsec - now.tv_nsec) / 1000000;
            ms = uint32_t(std::clamp<int64_t>(left, 1, kDeathCheckMs));
        }
        // Counted, or its channel is closing and its status already set.
        if (w->pinned) wait_reply_word(w->taking, seq, ms);
        unpin(slot, w);
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Also when signals keep waking it.
        const bool check = !before(now, look);
        if (check) look = after_ms(now, kDeathCheckMs);
        bool dead = true, post = false;
        qel_dm_handle qdm = 0;
        if (ChannelRef ctx(channel); ctx && !ctx->closing) {
            pin(ctx.get(), w);
            seq = reply_seq(w->taking);  // a signal after this look moves it
            const uint32_t deferred = ctx->dq_count;
            t_looking = w;
            take_msg_signal(ctx.get());
            t_looking = nullptr;
            post = ctx->dq_count > deferred;
            qdm = ctx->qdm;
            dead = check && owner_dead(ctx.get(), w->dest);
        }
        // The messages it deferred reach the handler through the update job.
        if (post) {
            if (const int rc = qel_dm_execute(qdm, update_job, channel, 0))
                fail("qel_ipc_sync_send", "qel_dm_execute failed", QEL_IPC_E(rc));
        }
        uint32_t status;
        {
            PrivateLock lock(&w->mu);
            if (w->status == kWaitPending) {
                if (dead || !w->pinned) w->status = QEL_IPC_E(EPIPE);
                else if (timeout_ms != 0 && !before(now, deadline)) w->status = QEL_IPC_E(ETIMEDOUT);
            }
            status = w->status;
        }
        if (status != kWaitPending) {
            unpin(slot, w);
            return status;
        }
    }
}

}  // namespace

// Waits, ctx unlocked, for the reply, the deadline or the destination's
// death, looked at every few milliseconds with the replies that arrived
// (a waiter that serves the QDM looks at once, and more often): the final
// status.
uint32_t wait_reply(qel_ipc_handle channel, Waiter *w, uint32_t timeout_ms, bool self_drain) noexcept {
    if (w->taking != nullptr) return wait_taking(channel, w, timeout_ms);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec deadline = after_ms(now, timeout_ms);
    PrivateLock lock(&w->mu);
    for (bool first = self_drain; w->status == kWaitPending; first = false) {
        if (!first) {
            timespec until = after_ms(now, self_drain ? kSelfDrainMs : kDeathCheckMs);
            if (timeout_ms != 0 && before(deadline, until)) until = deadline;
            const int rc = pthread_cond_timedwait(&w->cond, lock.native(), &until);
            if (w->status != kWaitPending) break;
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
        lock.unlock();
        bool dead = true;
        if (ChannelRef ctx(channel); ctx) {
            // Also a reply whose hand-over the end point's thread missed (it
            // found the context held) while the QDM is busy elsewhere.
            drain_for_waiters(ctx.get());
            dead = owner_dead(ctx.get(), w->dest);
        }
        lock.lock();
        if (dead && w->status == kWaitPending) w->status = QEL_IPC_E(EPIPE);
    }
    return w->status;
}

bool wake_waiter(Waiter *w, uint32_t status) noexcept {
    bool pending;
    {
        PrivateLock lock(&w->mu);
        pending = w->status == kWaitPending;
        if (pending) w->status = status;
    }
    // Signalled after the unlock, so that the waiter does not wake into a
    // held mutex. w outlives the signal: its sender frees it only once it
    // holds the context, which the caller holds.
    if (!pending || w == t_looking) return pending;
    if (w->taking != nullptr) wake_reply_word(w->taking);
    else pthread_cond_signal(&w->cond);
    return pending;
}

void end_waits(qel_ipc_ctx *ctx, uint32_t dest, uint32_t status) noexcept {
    for (Waiter *w = ctx->waiters; w != nullptr; w = w->next)
        if (dest >= QEL_IPC_MAX_ENDPOINTS || w->dest == dest) wake_waiter(w, status);
}

bool take_sync_reply(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept {
    if (m->type != QEL_RING_MSG_SYNC_REPLY) return false;
    const uint64_t msgh = uint64_t(ctx->handle) << 32 | m->handle;
    // A waiter that timed out or saw its destination die is still listed
    // until it takes the context again: the reply is not its any more.
    Waiter *w = find_waiter(ctx, msgh);
    if (w != nullptr && wake_waiter(w, 0)) {
        m->type = QEL_RING_MSG_REPLY;  // the waiter reads it only once it has the context
        ctx->outstanding += 1;
    } else {
        free_msg(ctx, m, false);  // its sender stopped waiting
    }
    return true;
}

namespace {

// The own ring, with room for deferring its messages: null when it is not
// open or the room cannot be had.
qel_ring *deferring_ring(qel_ipc_ctx *ctx) noexcept {
    qel_ring *r = ctx->local[ctx->own_ep].ring;
    if (r == nullptr || ctx->deferred != nullptr) return r;
    ctx->deferred = static_cast<uint32_t *>(qel_named_calloc(r->size, sizeof(uint32_t), QEL_MEM_IPC));
    if (ctx->deferred == nullptr) return nullptr;
    ctx->dq_cap = r->size;
    return r;
}

}  // namespace

void drain_for_waiters(qel_ipc_ctx *ctx) noexcept {
    qel_ring *r = deferring_ring(ctx);
    if (r == nullptr) return;
    qel_ring_msg *m = nullptr;
    while (ctx->dq_count < ctx->dq_cap && qel_ring_msg_consume(r, &m) == 0) {
        ctx->ctl->ep[ctx->own_ep].received += 1;
        if (take_sync_reply(ctx, m)) continue;
        ctx->deferred[(ctx->dq_head + ctx->dq_count) % ctx->dq_cap] = m->handle;
        ctx->dq_count += 1;
    }
}

bool take_msg_signal(qel_ipc_ctx *ctx) noexcept {
    // The signal is taken before the ring is drained: a message produced
    // after the drain signals again. A close under way drains the ring itself.
    if (ctx->closing || chan_state(ctx->ctl) != kChanServerReady || deferring_ring(ctx) == nullptr ||
        take_sep_flags(ctx->own_sep, QEL_IPC_SIG_MSG) == 0)
        return false;
    ctx->ctl->ep[ctx->own_ep].msg_input += 1;
    drain_for_waiters(ctx);
    return true;
}

bool hand_replies_first(qel_dm_exec_handler job, uint64_t chan) noexcept {
    if (job != update_job) return false;
    // Never waits for the context: its holder may be closing the channel and
    // waiting for this thread.
    ChannelRef ctx = ChannelRef::trying(uint32_t(chan));
    // Else the job reports the deferred ones.
    return ctx && ctx->waiters != nullptr && take_msg_signal(ctx.get()) && ctx->dq_count == 0;
}

}  // namespace qel::ipc
