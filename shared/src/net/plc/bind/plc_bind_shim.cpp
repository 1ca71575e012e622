// A binding handed to the shims: the fan-out of the bind operation, the
// sync shims' bind work, the reports that complete the bind, the bind
// records the shims are given, and the shims' unbind.
//
// Every bind record is made before the first handler is called, so a shim
// that reports at once from its own thread finds the binding whole. Reports
// count once per shim in a bitmask of the operation, whoever makes them (the
// shim from its op id, the sync worker for its shim, the fan-out for a
// pending answer); the bind completes when each shim it went to reported,
// with the first failure, else pending when one is pending, else 0.
#include <qel/qel_mem.h>

#include "plc_internal.h"

namespace qel::plc {
namespace {

constexpr uint32_t kBind = QEL_PLC_OPCODE_BIND;

// The lowest set bit's index.
uint32_t lowest(uint32_t mask) noexcept { return uint32_t(__builtin_ctz(mask)); }

qel_plc_shim_bind_ctx *latest(qel_plc_client_bind *b) noexcept {
    return std::atomic_ref<qel_plc_shim_bind_ctx *>(b->latest_bind).load(std::memory_order_acquire);
}

// The binding's bind record and entry for every registered shim; the
// registry indices handed the bind, or 0 when a record cannot be made.
uint32_t make_bind_records(qel_plc_client_bind *b) noexcept {
    uint32_t expected = 0;
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        qel_plc_shim_entry *e = entry_at(i);
        if (e == nullptr) continue;
        PLC_CHECK_ENTRY(e);
        auto *rec = static_cast<qel_plc_shim_bind_ctx *>(qel_named_calloc(1, sizeof(qel_plc_shim_bind_ctx), QEL_MEM_PLC));
        if (rec == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate bind context for client type %d ID %d size %zd",
                             "PLERROR303", int(b->ids.type), int(b->ids.id), sizeof(qel_plc_shim_bind_ctx));
            QEL_ERROR_RECORD("ERROR: %s: failed func plc_shim_create_bind_ctx[%s]", "PLERROR100",
                             cerr_strerror(kNoMemory));
            return 0;
        }
        rec->ids = b->ids;
        rec->user_data = b->user_data;
        rec->client_handle = b->client_handle;
        rec->has_watch = b->watch.callback != nullptr ? 1 : 0;
        b->binds[i] = rec;
        std::atomic_ref<qel_plc_shim_bind_ctx *>(b->latest_bind).store(rec, std::memory_order_release);
        if (b->shims[i] == nullptr) {
            b->shims[i] = e;
            entry_users(i, 1);
        }
        b->last_shim = e;
        expected |= 1u << i;
    }
    return expected;
}

// The sync worker's bind: each sync shim of the mask in index order, as one
// job (so the operation's work function is set once).
void sync_bind_work(qel_async_ctx *ctx, void *arg) {
    const uint32_t op_id = ctx->op_id;
    for (uint32_t mask = uint32_t(reinterpret_cast<uintptr_t>(arg)); mask != 0; mask &= mask - 1) {
        const uint32_t i = lowest(mask);
        qel_plc_shim_entry *e = entry_at(i);
        if (e == nullptr) {
            bind_report(ctx, i, kNotFound, kNotFound);
            continue;
        }
        PLC_CHECK_ENTRY(e);
        // A report the shim cannot make is the shim's failure, not a bind
        // that never completes.
        if (const cerrno rc = set_current_shim(uint16_t(e->shim_id)); rc != 0) {
            bind_report(ctx, i, rc, rc);
            continue;
        }
        qel_plc_shim_bind_ctx *rec = qel_plc_shim_get_bind_ctx(ctx);
        if (rec == nullptr) {
            bind_report(ctx, i, kNotFound, kNotFound);
            continue;
        }
        cerrno status = traced_call(op_id, "bind.sync", rec->client_handle, e->shim_id,
                                    [&] { return e->handlers.bind_sync(e->info, rec); });
        if (status == QEL_SHIM_BIND_PENDING) status = QEL_ASYNC_PENDING;
        bind_report(ctx, i, status, 0);
    }
}

// The first failure, else pending when one is pending, else 0.
uint32_t combine(uint32_t so_far, uint32_t status) noexcept {
    const bool failed = so_far != 0 && so_far != QEL_ASYNC_PENDING;
    if (failed || status == 0) return so_far;
    if (status == QEL_ASYNC_PENDING) return so_far == 0 ? status : so_far;
    return status;
}

}  // namespace

cerrno bind_report(qel_async_ctx *ctx, uint32_t index, uint32_t status, uint32_t internal) noexcept {
    const uint32_t bit = index < kMaxShims ? 1u << index : 0;
    OpMutex op(ctx);
    std::unique_lock lock(op);
    OpArea &a = area(ctx);
    // A thread working for a shim this bind did not go to: not a report.
    if ((a.expected & bit) == 0) return 0;
    if ((a.reported & bit) != 0 || ctx->result_provided != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Result for operation ID 0x%x opcode %d already provided %x", "PLERROR312",
                         ctx->op_id, int(ctx->opcode), status);
        return QEL_ASYNC_ALREADY_PROVIDED;
    }
    a.reported |= uint8_t(bit);
    a.bind_status = combine(a.bind_status, status);
    if (a.head.internal_status == 0) a.head.internal_status = internal;
    if (a.reported != a.expected) return 0;
    a.head.op_status = a.bind_status;
    const bool bound = a.bind_status == 0 && a.head.internal_status == 0;
    const uint32_t client = a.head.client_handle;
    lock.release();  // the delivery unlocks
    if (const cerrno rc = plc_shim_deliver_result(ctx); rc != 0) return rc;
    if (!bound) return 0;
    // The completion is delivered (or queued) before the watch hears.
    PLC_EVENT(kLifecycle, "%s: Shim reports client bind status, handle 0x%x status %d", "PLEVENT309", client, 0);
    qel_plc_client_bind *b = retain_binding(client);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x: %s", "PLERROR346", client,
                         cerr_strerror(kNotFound));
        return 0;
    }
    qel_plc_report_bind_status(b, 0);
    release_binding(client);
    return 0;
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_shim_bind_async(qel_plc_client_bind *bind, const qel_async_req *req, qel_async_handle *handle) {
    if (bind == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, kBind, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", "PLERROR138", cerr_strerror(rc));
        qel_plc_shim_bind_fini(bind);
        return rc;
    }
    const uint32_t op_id = handle->op_id;
    const uint32_t expected = make_bind_records(bind);
    if (expected == 0) {
        qel_async_impl_discard_ctx(ctx);
        qel_plc_shim_bind_fini(bind);
        return kNoMemory;
    }
    qel_async_impl_lock_op(ctx);
    area(ctx).expected = uint8_t(expected);
    qel_async_impl_unlock_op(ctx);

    cerrno rc = 0;
    bool discarded = false;
    uint32_t sync = 0;
    for (uint32_t mask = expected; mask != 0 && rc == 0; mask &= mask - 1) {
        const uint32_t i = lowest(mask);
        qel_plc_shim_entry *e = bind->shims[i];
        qel_plc_shim_bind_ctx *rec = bind->binds[i];
        if (e->handlers.bind_async != nullptr) {
            async_starting(op_id, kBind, e->shim_id);
            const cerrno r = traced_call(op_id, "bind.async", rec->client_handle, e->shim_id, [&] {
                return e->handlers.bind_async(e->info, rec, op_id_for_shim(op_id, i));
            });
            if (r == QEL_SHIM_BIND_PENDING) {
                bind_report(ctx, i, QEL_ASYNC_PENDING, 0);
            } else if (r != 0) {
                // A refusal ends the operation unless the refusing shim made
                // the last report first (the client has its completion then).
                rc = qel_async_impl_handler_returned(op_id, r);
                discarded = rc != 0;
            }
        } else if (e->handlers.bind_sync != nullptr) {
            sync_starting(op_id, kBind, e->shim_id);
            sync |= 1u << i;
        } else {
            QEL_ERROR_RECORD("ERROR: %s: No handler registered for shim bind", "PLERROR705");
            rc = QEL_NO_HANDLER;
        }
    }
    if (rc == 0 && sync != 0)
        rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, sync_bind_work, reinterpret_cast<void *>(uintptr_t{sync}));
    if (rc == 0) return 0;
    // Shims handed the bind before the failure are not told.
    if (!discarded) qel_async_impl_discard_ctx(ctx);
    qel_plc_shim_bind_fini(bind);
    QEL_ERROR_RECORD("ERROR: %s: failed func plc_shim_bind_async[%s]", "PLERROR107", cerr_strerror(rc));
    return rc;
}

QEL_API cerrno qel_plc_shim_provide_bind_result(qel_async_ctx *ctx, uint32_t status) {
    if (ctx == nullptr || ctx->opcode != kBind) return kInvalid;
    uint16_t shim = 0;
    if (!current_shim(&shim)) return 0;
    if (status == QEL_SHIM_BIND_PENDING) status = QEL_ASYNC_PENDING;
    return bind_report(ctx, shim, status, 0);
}

QEL_API qel_plc_shim_bind_ctx *qel_plc_shim_get_bind_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr) return nullptr;
    OpMutex op(ctx);
    std::unique_lock lock(op);
    OpArea &a = area(ctx);
    qel_plc_client_bind *b = retain_binding(a.head.client_handle);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, opcode %d, '%s'", "PLERROR333",
                         ctx->op_id, int(ctx->opcode), cerr_strerror(kNotFound));
        a.head.internal_status = kNotFound;
        return nullptr;
    }
    ++a.client_refs;
    lock.unlock();
    uint16_t shim = 0;
    if (current_shim(&shim) && shim < kMaxShims && b->binds[shim] != nullptr) return b->binds[shim];
    return latest(b);
}

QEL_API void qel_plc_shim_unbind(qel_plc_client_bind *bind) {
    if (bind == nullptr) return;
    PLC_CHECK_BIND(bind);
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        qel_plc_shim_entry *e = bind->shims[i];
        qel_plc_shim_bind_ctx *rec = bind->binds[i];
        if (e == nullptr || rec == nullptr) continue;
        PLC_CHECK_ENTRY(e);
        // The shim's answer is only traced.
        traced_call(0, "unbind", rec->client_handle, e->shim_id, [&] { return e->handlers.unbind(e->info, rec); });
        bind->binds[i] = nullptr;
        qel_named_free(rec);
    }
    qel_plc_shim_bind_fini(bind);
}

QEL_API void qel_plc_shim_bind_fini(qel_plc_client_bind *bind) {
    if (bind == nullptr) return;
    PLC_CHECK_BIND(bind);
    std::atomic_ref<qel_plc_shim_bind_ctx *>(bind->latest_bind).store(nullptr, std::memory_order_release);
}

}  // extern "C"
