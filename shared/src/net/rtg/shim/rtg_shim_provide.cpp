// What a provider calls while it works on an operation: the guard and
// yield, the lookups of the operation's records, and the provide calls.
//
// The lookups take a reference on the binding they read for the operation
// and count it in the operation's area; the yield (or the sync worker's end
// step) drops them. Between guard and yield the records stay valid even if
// the client unbinds meanwhile.
#include <qel/qel_async.h>
#include <qel/qel_rtg_shim.h>

#include "client_queue.h"
#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// A lookup that found no record: the operation's internal status says so.
void mark_gone(qel_async_ctx *ctx) noexcept {
    // The operation lock covers this store because other code reads and writes the same area. Only
    // the area's status changes here; the lookup that calls this still returns null to the
    // provider.
    qel_async_impl_lock_op(ctx);
    area(ctx).head.internal_status = kNoEnt;
    qel_async_impl_unlock_op(ctx);
}

// The operation's client binding with a reference counted for it, or null
// (recorded under code).
qel_rtg_bind_ctx *hold_client(qel_async_ctx *ctx, const char *code) noexcept {
    // The handle is copied out and the lock dropped before retain_client runs, so the operation
    // lock is not held during the handle lookup. It is taken again below just to count the
    // reference.
    qel_async_impl_lock_op(ctx);
    const uint32_t client = area(ctx).head.client_handle;
    qel_async_impl_unlock_op(ctx);
    // From here on the code owns one reference. On success it must be counted in client_refs,
    // because release_op_bindings drops exactly as many references as that field says.
    qel_rtg_bind_ctx *b = retain_client(client);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, opcode %d, '%s'", code, client,
                         int(ctx->opcode), cerr_strerror(kNoEnt));
        mark_gone(ctx);
        return nullptr;
    }
    qel_async_impl_lock_op(ctx);
    ++area(ctx).client_refs;
    qel_async_impl_unlock_op(ctx);
    return b;
}

// Shared path of the provide calls. A null operation is refused with kInvalid; otherwise the
// shared provide code gets a callback that writes the provider's status into the area, followed by
// whatever fill adds for the opcode.
template <class Fill>
uint32_t provide(qel_async_ctx *ctx, uint32_t status, Fill &&fill) noexcept {
    if (ctx == nullptr) return kInvalid;
    return qel::net::provide(kClientService, ctx, [&] {
        area(ctx).head.op_status = status;
        fill(area(ctx));
    });
}

// For results that carry nothing but a status, so fill has nothing to do.
uint32_t provide_status(qel_async_ctx *ctx, uint32_t status) noexcept {
    return provide(ctx, status, [](OpArea &) {});
}

}  // namespace

OpArea &area(qel_async_ctx *ctx) noexcept { return qel::net::service_area<OpArea>(ctx); }

uint32_t rtg_shim_deliver_result(qel_async_ctx *ctx) noexcept { return qel_async_impl_deliver(&kClientService, ctx); }

// Takes both counts and sets them to zero under the lock, then drops that many references after
// unlocking. A provider that called qel_rtg_shim_get_bind_ctx twice and qel_rtg_shim_get_reg_ctx
// once has client_refs at 3, so the client is released three times. A second call finds zeros and
// releases nothing.
void release_op_bindings(qel_async_ctx *ctx) noexcept {
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    const uint32_t client = a.head.client_handle;
    const uint32_t rtable = a.rtable_handle;
    const uint32_t client_refs = a.client_refs;
    const uint32_t rtable_refs = a.rtable_refs;
    // Zeroed in the same locked section that read them. If the lock were dropped in between, two
    // callers could see the same count and release the references twice.
    a.client_refs = 0;
    a.rtable_refs = 0;
    qel_async_impl_unlock_op(ctx);
    // The loops use the local copies, since the area's counts are already zero and the lock is no
    // longer held.
    for (uint32_t i = 0; i < rtable_refs; ++i) release_rtable(rtable);
    for (uint32_t i = 0; i < client_refs; ++i) release_client(client);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx) {
    return qel_async_impl_op_guard(op_id, ctx);
}

QEL_API uint32_t qel_rtg_shim_op_yield(qel_async_ctx *ctx) {
    if (ctx == nullptr) return kInvalid;
    // The references go first because release_op_bindings reads the operation's area through ctx.
    // After the yield the caller has given up its guard and must not touch ctx.
    release_op_bindings(ctx);
    qel_async_impl_op_yield(ctx);
    return 0;
}

QEL_API qel_rtg_shim_bind_ctx *qel_rtg_shim_get_bind_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    // Each call adds its own reference, even for a binding already held by this operation. It
    // stays counted when shim_bind turns out to be null, and the yield drops it like the others.
    qel_rtg_bind_ctx *b = hold_client(ctx, "RTERROR344");
    if (b == nullptr) return nullptr;
    // A binding whose provider refused its bind has no record any more.
    if (b->shim_bind == nullptr) mark_gone(ctx);
    return b->shim_bind;
}

QEL_API qel_rtg_shim_reg_ctx *qel_rtg_shim_get_reg_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    // This reads the same client binding as qel_rtg_shim_get_bind_ctx and counts in the same
    // client_refs; just the provider record taken from it differs.
    qel_rtg_bind_ctx *b = hold_client(ctx, "RTERROR346");
    if (b == nullptr) return nullptr;
    if (b->shim_reg == nullptr) mark_gone(ctx);
    return b->shim_reg;
}

// Works as hold_client does, but for the route table binding: the handle is read under the lock,
// retained outside it, and the reference counted in rtable_refs. A handle that no longer resolves
// is recorded and marks the operation kNoEnt.
QEL_API qel_rtg_shim_rtable_ctx *qel_rtg_shim_get_rtable_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    qel_async_impl_lock_op(ctx);
    const uint32_t handle = area(ctx).rtable_handle;
    qel_async_impl_unlock_op(ctx);
    qel_rtg_rtable_ctx *rt = retain_rtable(handle);
    if (rt == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get rtable bind handle 0x%x, opcode %d, '%s'", "RTERROR345", handle,
                         int(ctx->opcode), cerr_strerror(kNoEnt));
        mark_gone(ctx);
        return nullptr;
    }
    qel_async_impl_lock_op(ctx);
    ++area(ctx).rtable_refs;
    qel_async_impl_unlock_op(ctx);
    return rt->shim_rtable;
}

// Takes no reference and records no failure. An operation of another opcode, or one without a
// list, gives null and leaves the internal status as it was.
QEL_API qel_rtg_shim_rlist_ctx *qel_rtg_shim_get_rlist_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    qel_async_impl_lock_op(ctx);
    const OpArea &a = area(ctx);
    qel_rtg_rlist *rlist = nullptr;
    // The opcode decides which member of the area's u holds the list, so it must be tested before
    // either member is read.
    if (ctx->opcode == QEL_RTG_OP_RTABLE_UPD)
        rlist = a.u.upd.rlist;
    else if (ctx->opcode == QEL_RTG_OP_GET_ROUTES)
        rlist = a.u.get.rlist;
    qel_async_impl_unlock_op(ctx);
    return rlist != nullptr ? rlist->shim : nullptr;
}

QEL_API shim_event_tbl_ctx *qel_rtg_shim_get_event_tbl_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    // The opcode must match before u.tbl is read, as the same u serves the other operations too. A
    // mismatch is recorded and marked kNoEnt instead of returning another operation's data as an
    // event.
    if (ctx->opcode != QEL_RTG_OP_EVENT_TBL_UPD) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get event tbl context 0x%x, opcode %d", "RTERROR347", ctx->op_id,
                         int(ctx->opcode));
        mark_gone(ctx);
        return nullptr;
    }
    qel_async_impl_lock_op(ctx);
    shim_event_tbl_ctx *event = area(ctx).u.tbl;
    qel_async_impl_unlock_op(ctx);
    return event;
}

QEL_API shim_event_rte_ctx *qel_rtg_shim_get_event_rte_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    // Same rule as for the table event: u.rte has meaning for this opcode alone.
    if (ctx->opcode != QEL_RTG_OP_EVENT_RTE_UPD) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get event rte context 0x%x, opcode %d", "RTERROR347", ctx->op_id,
                         int(ctx->opcode));
        mark_gone(ctx);
        return nullptr;
    }
    qel_async_impl_lock_op(ctx);
    shim_event_rte_ctx *event = area(ctx).u.rte;
    qel_async_impl_unlock_op(ctx);
    return event;
}

QEL_API uint32_t qel_rtg_shim_provide_bind_result(qel_async_ctx *ctx, uint32_t status) {
    // Read before the delivery: the client may fetch and end the operation
    // at once.
    uint32_t client = 0;
    const uint32_t rc = provide(ctx, status, [&](OpArea &a) { client = a.head.client_handle; });
    // The client is told that it is up only if the result was delivered, the bind succeeded and
    // the operation named a client. A refused bind with status 5, say, can be delivered with rc 0
    // but sends no report.
    if (rc == 0 && status == 0 && client != 0) {
        qel_rtg_shim_bind_status up;
        // The initialiser leaves the report's status at 0, so setting the handle is enough for a
        // success report. The report's own return value is not passed on: the provider gets the
        // outcome of the delivery.
        qel_rtg_shim_bind_status_init(&up);
        up.client_handle = client;
        qel_rtg_shim_report_bind_status(&up);
    }
    return rc;
}

QEL_API uint32_t qel_rtg_shim_provide_bind_rtable_result(qel_async_ctx *ctx, uint32_t status) {
    return provide_status(ctx, status);
}

QEL_API uint32_t qel_rtg_shim_provide_rtable_upd_result(qel_async_ctx *ctx, uint32_t status) {
    return provide(ctx, status, [](OpArea &a) {
        // Runs inside the provide callback, so the list is handled as part of providing the
        // result, whatever the status is. An update without a list skips it.
        if (a.u.upd.rlist != nullptr) rlist_update_taken(a.u.upd.rlist);
    });
}

QEL_API uint32_t qel_rtg_shim_provide_get_routes_result(qel_async_ctx *ctx, uint32_t status) {
    return provide_status(ctx, status);
}

QEL_API uint32_t qel_rtg_shim_provide_event_rte_upd_result(qel_async_ctx *ctx, uint32_t status) {
    return provide_status(ctx, status);
}

QEL_API uint32_t qel_rtg_shim_provide_event_tbl_upd_result(qel_async_ctx *ctx, uint32_t status) {
    return provide_status(ctx, status);
}

}  // extern "C"
