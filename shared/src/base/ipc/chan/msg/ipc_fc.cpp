// Credit flow control: the message slots, less the overflow pool, split
// evenly over the producing endpoints. Every counter lives in the control
// segment under its flow-control mutex, and may have been left half-changed
// by a peer that died: the next locker recounts.
#include <qel/qel_ipc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "ipc_fc.h"

namespace qel::ipc {
namespace {

// Keeps a credit count per endpoint so that producers share the message slots and learn when to
// pause. The recalculation takes each endpoint's slots in use as given and derives quota, reserve
// and pool from them; a recount first rebuilds those counts from ring 0. Taking a credit draws on
// the own reserve, then on the overflow pool, and returning one runs the other way. Crossing the
// high mark closes an endpoint's flow and climbing back past the low mark reopens it. Events and
// signals are prepared under the mutex but sent after it is released.
uint32_t first_producer(const qel_ipc_ctl *c) { return c->ext_cs ? 0 : 1; }
bool in_use(const EndpointRecord &e) { return e.state != kEpFree; }

// Checks the identity the other functions maintain: credits in use, plus those in reserve, plus
// the unborrowed part of the pool, equal msg_count. It only records a mismatch and changes
// nothing.
void sanity_check(const qel_ipc_ctl *c) {
    if (c->producers == 0 || c->chan_state != kChanServerReady) return;
    int64_t sum_alloc = 0, sum_res = 0;
    for (uint32_t e = 0; e < ep_count(c); ++e)
        if (in_use(c->ep[e])) {
            sum_alloc += c->ep[e].used;
            sum_res += c->ep[e].reserved;
        }
    if (sum_alloc + sum_res + c->overflow_quota - int64_t(c->overflow_used) == int64_t(c->msg_count))
        return;
    if (c->core_dump) QEL_ERROR_RECORD("Core dump (failed flow control sanity check)");
    QEL_ERROR_RECORD("pid: %d Failed flow control sanity check: sum_alloc=%d, sum_res=%d, "
                     "ofp_quota=%d, ofp_used=%d, total=%d",
                     int(getpid()), int(sum_alloc), int(sum_res), int(c->overflow_quota),
                     int(c->overflow_used), int(c->msg_count));
}

void audit(const qel_ipc_ctl *c) {
    if (c->audit_level != 0) sanity_check(c);
}


void repair(qel_ipc_ctx *ctx) {
    QEL_ERROR_RECORD("pid: %d [%x:%d] ERROR: %s: %s err=%d", int(getpid()), ctx->ctl->trace_id,
                     int(ctx->own_ep), "fc_lock", "flow control recounted after its holder died",
                     EOWNERDEAD);
    recount_used(ctx, kEveryEndpoint);
}

// The reserve that remains once mark credits are taken: with a quota of 10 and hw 8, flow closes
// at a reserve of 2. Signed, so a mark above the quota gives a negative number instead of
// wrapping.
int64_t quota_less(const qel_ipc_ctl *c, uint16_t mark) { return int64_t(c->quota) - mark; }

// Counters that cannot be right: recorded, and recounted from the ring.
uint32_t corrupt(qel_ipc_ctx *ctx) {
    // Needs the flow-control mutex. The caller still gets EINVAL although the counters have been
    // rebuilt by then.
    recount_used(ctx, kEveryEndpoint);
    return QEL_IPC_E(EINVAL);
}

// What return_credit found, carried out of the locked scope for wake. The endpoint here is the one
// that received the credit, which can differ from the one that held the slot.
struct Wake {
    uint32_t ep;
    bool due;
    bool bad;  // the pool had nothing to give back to
};

// REQUIRES: the mutex, and used above 0. With a quota of 4 and 6 in use, two credits are borrowed:
// the returns to 5 and to 4 each lower overflow_used, and only the return to 3 adds to the
// reserve.
Wake return_credit(qel_ipc_ctx *ctx, uint32_t e) {
    qel_ipc_ctl *c = ctx->ctl;
    EndpointRecord *rec = &c->ep[e];
    rec->used -= 1;
    if (rec->used < c->quota) {
        rec->reserved += 1;
    } else {
        uint32_t target = UINT32_MAX;
        if (c->overflow_used >= c->overflow_quota) {
            // The pool shrank under what is borrowed: the credit goes to the
            // first endpoint below its quota.
            for (uint32_t i = first_producer(c); i < ep_count(c); ++i)
                if (in_use(c->ep[i]) && c->ep[i].used + c->ep[i].reserved < c->quota) {
                    target = i;
                    break;
                }
        }
        if (target != UINT32_MAX) {
            c->ep[target].reserved += 1;
            e = target;
            // The low-water test below must look at the endpoint that gained the credit, not at
            // the one that gave it up.
            rec = &c->ep[e];
        } else if (c->overflow_used == 0) {
            // Undoes the decrement, so the caller reports the counters as it found them before it
            // recounts.
            rec->used += 1;
            return {e, false, true};
        } else {
            c->overflow_used -= 1;
        }
    }
    if (!rec->flow_closed || int64_t(rec->reserved) < quota_less(c, c->lw)) return {e, false, false};
    // A client that credits another client's endpoint leaves the flag set. The wake then goes
    // through endpoint 0, and the owner can clear its own flag in qel_ipc_fc_get_flags.
    if (e == ctx->own_ep || ctx->role == kIpcRoleServer || e == 0) rec->flow_closed = 0;
    return {e, true, false};
}

// Called without the mutex, since it runs a callback or signals another endpoint. The own endpoint
// gets a local event, any other a signal.
void wake(qel_ipc_ctx *ctx, uint32_t e) {
    qel_ipc_ctl *c = ctx->ctl;
    if (e == ctx->own_ep) {
        if (!ctx->closing && ctx->post_local) ctx->post_local(ctx, QEL_IPC_EV_FLOW_OPEN);
        return;
    }
    if (atom(c->ep[e].state).load(std::memory_order_relaxed) != kEpActive || !ctx->signal_ep) return;
    // A client does not signal another client directly: it sends endpoint 0 the broadcast flag
    // instead. The server, or a client waking endpoint 0, signals the endpoint itself.
    const bool clients = e != 0 && ctx->role == kIpcRoleClient;
    const uint32_t dest = clients ? 0 : e;
    const uint32_t flags = clients ? QEL_IPC_SIG_FLOW_BCAST : QEL_IPC_SIG_LOW_WATER;
    if (c->trace_level >= 2)
        QEL_IPC_TRACE(2, "pid: %d [%x:%d:%d] sending signal flags=0x%x", int(getpid()), c->trace_id,
                      int(ctx->own_ep), int(dest), flags);
    // A failed signal is only recorded, because the credit has already been returned.
    if (uint32_t rc = ctx->signal_ep(ctx, dest, flags))
        QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", int(getpid()), "send_low_water",
                         "qel_sep_signal SIG_LOW_WATER", int(rc == QEL_IPC_AGAIN ? 11 : rc & 0x1ff));
}

}  // namespace

void recount_used(qel_ipc_ctx *ctx, uint32_t only) noexcept {
    qel_ipc_ctl *c = ctx->ctl;
    // Without ring 0 the stored counts stay as they are and only the derived values are
    // recalculated.
    if (qel_ring *r0 = ctx->ring0) {
        uint32_t used[QEL_IPC_MAX_ENDPOINTS] = {};
        for (uint32_t s = 0; s < r0->size; ++s) {
            const qel_ring_msg *m = slot_msg(r0, s);
            // The owner comes from the slot, so it is bounded before it indexes the local array; a
            // slot with an owner out of range is counted for nobody.
            if (atom(m->state).load(std::memory_order_acquire) != QEL_RING_MSG_FREE &&
                m->owner < QEL_IPC_MAX_ENDPOINTS)
                ++used[m->owner];
        }
        for (uint32_t e = 0; e < QEL_IPC_MAX_ENDPOINTS; ++e)
            if (only == kEveryEndpoint || e == only) c->ep[e].used = used[e];
    }
    qel_ipc_fc_recalc(ctx);
}

// The flow-control mutex for a scope, counters recounted when its holder died.
RobustGuard fc_lock(qel_ipc_ctx *ctx) noexcept {
    return RobustGuard(&ctx->ctl->fc_mutex, [ctx] { repair(ctx); });
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

// Both marks count credits taken out of n and are rounded down. They must differ, or flow would
// close and reopen at the same level. With 80 and 50 percent, n = 10 gives 8 and 5; n = 1 gives 0
// and 0, so hw becomes 1.
QEL_API void qel_ipc_fc_init_hlw(qel_ipc_ctl *control, uint32_t n) {
    if (control == nullptr) return;
    uint32_t hw = n * control->high_pct / 100, lw = n * control->low_pct / 100;
    if (n == 0) {
        hw = lw = 0;  // no slot to share: nothing to close on
    } else if (hw == lw) {
        if (hw == n) lw = hw - 1;
        else hw += 1;
    }
    control->hw = uint16_t(hw);
    control->lw = uint16_t(lw);
}

// Takes no lock itself. It leaves flow_closed alone, so a changed quota shows in an endpoint's
// flag only at its next credit operation or qel_ipc_fc_get_flags.
QEL_API void qel_ipc_fc_recalc(qel_ipc_ctx *ctx) {
    if (ctx == nullptr || ctx->ctl == nullptr) return;
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t count = ep_count(c);
    uint32_t producers = c->ext_cs ? 1 : 0;
    // Starts at 1 because endpoint 0 counts as a producer only with ext_cs.
    for (uint32_t e = 1; e < count; ++e) producers += in_use(c->ep[e]) ? 1 : 0;
    c->producers = uint16_t(producers);
    const uint32_t divisor = std::max<uint32_t>(producers, 1);
    const uint32_t total = c->msg_count;
    const uint32_t quota = (total - std::min<uint32_t>(c->overflow_count, total)) / divisor;
    c->quota = uint16_t(quota);
    qel_ipc_fc_init_hlw(c, quota);
    // The pool also receives the remainder of the division: 10 slots, overflow_count 3 and 2
    // producers give a quota of 3 and a pool of 4.
    c->overflow_quota = uint16_t(total - divisor * quota);
    bool any = false;
    if (producers != 0) {
        uint64_t excess = 0;
        for (uint32_t e = first_producer(c); e < count; ++e) {
            EndpointRecord &r = c->ep[e];
            if (!in_use(r)) continue;
            any = true;
            if (r.used <= quota) {
                r.reserved = quota - r.used;
            } else {
                r.reserved = 0;
                excess += r.used - quota;
            }
        }
        if (excess <= c->overflow_quota) {
            c->overflow_used = uint32_t(excess);
        } else {
            c->overflow_used = c->overflow_quota;
            // Endpoints hold more than quota and pool cover, so the rest comes out of the others'
            // reserves. With 10 slots, a quota of 4 and a pool of 2, an endpoint using 8 has an
            // excess of 4: the pool covers 2 and an idle second endpoint's reserve falls from 4 to
            // 2. return_credit later refills it.
            uint64_t left = excess - c->overflow_quota;
            for (uint32_t e = first_producer(c); e < count && left != 0; ++e) {
                EndpointRecord &r = c->ep[e];
                if (!in_use(r)) continue;
                const uint32_t take = uint32_t(std::min<uint64_t>(r.reserved, left));
                r.reserved -= take;
                left -= take;
            }
            // Reached only when the producers' used counts add up to more than msg_count.
            if (left != 0)
                QEL_ERROR_RECORD("pid: %d [%x:%d] ERROR: %s: %s err=%d", int(getpid()), c->trace_id,
                                 int(ctx->own_ep), "qel_ipc_fc_recalc", "over allocation left=",
                                 int(left & 0x1ff));
        }
    }
    if (!any) c->overflow_used = 0;
    audit(c);
}

// Takes one credit for the own endpoint, before a slot is taken from the ring. A closed flow does
// not refuse it: only an empty reserve together with an exhausted pool does, and then no counter
// has changed.
QEL_API uint32_t qel_ipc_fc_sub_credit(qel_ipc_ctx *ctx) {
    if (ctx == nullptr || ctx->ctl == nullptr || ctx->own_ep >= QEL_IPC_MAX_ENDPOINTS)
        return QEL_IPC_E(EINVAL);
    qel_ipc_ctl *c = ctx->ctl;
    uint32_t event = 0;
    {
        RobustGuard lock = fc_lock(ctx);
        if (!lock.ok()) return QEL_IPC_E(lock.error());
        EndpointRecord &r = c->ep[ctx->own_ep];
        if (r.reserved > 0) {
            r.reserved -= 1;
        } else if (c->overflow_used < c->overflow_quota) {
            c->overflow_used += 1;
        } else {
            QEL_ERROR_RECORD("pid: %d %s: [%d] flow closed rsv=%d ofp=%d alloc=%d", int(getpid()),
                             "qel_ipc_fc_sub_credit", int(ctx->own_ep), 0, int(c->overflow_used),
                             int(r.used));
            return QEL_IPC_E(ENOMEM);
        }
        r.used += 1;
        if (!r.flow_closed && int64_t(r.reserved) <= quota_less(c, c->hw)) {
            r.flow_closed = 1;
            r.hw_events += 1;
            event = QEL_IPC_EV_FLOW_CLOSED;
        }
        audit(c);
    }
    // Posted after the guard's scope, so that the callback does not run with the mutex held.
    if (event != 0 && ctx->post_local) ctx->post_local(ctx, event);
    return 0;
}

// The endpoint is the one that allocated the message, often not the caller's own.
QEL_API uint32_t qel_ipc_fc_add_credit(qel_ipc_ctx *ctx, uint32_t endpoint) {
    if (ctx == nullptr || ctx->ctl == nullptr || endpoint >= ep_count(ctx->ctl))
        return QEL_IPC_E(EINVAL);
    qel_ipc_ctl *c = ctx->ctl;
    Wake w{endpoint, false, false};
    {
        RobustGuard lock = fc_lock(ctx);
        if (!lock.ok()) return QEL_IPC_E(lock.error());
        EndpointRecord &r = c->ep[endpoint];
        // Decrementing a zero count would wrap, so it is treated as corruption.
        if (r.used == 0) {
            QEL_ERROR_RECORD("pid: %d alloc_count=%d, credited_ep=%d, rsv=%d, quota=%d",
                             int(getpid()), int(r.used), int(endpoint), int(r.reserved),
                             int(c->quota));
            return corrupt(ctx);
        }
        w = return_credit(ctx, endpoint);
        if (w.bad) {
            QEL_ERROR_RECORD("pid: %d ofp_used=0. credited_ep=%d, rsv=%d, alloc=%d quota=%d",
                             int(getpid()), int(endpoint), int(r.reserved), int(r.used),
                             int(c->quota));
            return corrupt(ctx);
        }
        if (w.due && w.ep == ctx->own_ep && !ctx->closing) c->ep[w.ep].lw_events += 1;
        audit(c);
    }
    if (w.due) wake(ctx, w.ep);
    return 0;
}

// Brings the own flag in line with the reserve and returns the change as an event, or 0. With a
// quota of 10, hw 8 and lw 5, a closed flow opens at a reserve of 5 and an open one closes below
// 2; in between the flag keeps its state.
QEL_API uint32_t qel_ipc_fc_get_flags(qel_ipc_ctx *ctx) {
    if (ctx == nullptr || ctx->ctl == nullptr || ctx->own_ep >= QEL_IPC_MAX_ENDPOINTS) return 0;
    qel_ipc_ctl *c = ctx->ctl;
    EndpointRecord &r = c->ep[ctx->own_ep];
    if (r.flow_closed) {
        if (int64_t(r.reserved) < quota_less(c, c->lw)) return 0;
        r.lw_events += 1;
        r.flow_closed = 0;
        return QEL_IPC_EV_FLOW_OPEN;
    }
    if (int64_t(r.reserved) >= quota_less(c, c->hw)) return 0;
    r.flow_closed = 1;
    r.hw_events += 1;
    return QEL_IPC_EV_FLOW_CLOSED;
}

}  // extern "C"
