// The class-map and policy-map set requests: the client's call with its
// trace of the list, the provider side that hands the list to its shim's
// handler (on the client's thread, or as sync work), the shim's overall
// result, and the result fetch.
//
// The operation carries the list from the set until its provide: a list
// the client deletes meanwhile (after an unbind it cannot know when the set
// ends) goes with the operation's last hold. The operation also holds the
// client's binding until it ends, so a shim that answers late still
// reaches the binding through the list to make handles.
#include <utility>

#include "plc_elem.h"
#include "plc_internal.h"
#include "plc_olist.h"

namespace qel::plc {
namespace {

// What differs between the two set requests.
struct SetKind {
    uint32_t opcode;
    const char *async_name;
    const char *sync_name;
    const char *no_shim_code;
    const char *create_code;
    qel_plc_shim_set_async_fn qel_plc_shim_handlers::*async;
    qel_plc_shim_set_sync_fn qel_plc_shim_handlers::*sync;
};

constexpr SetKind kCmapSet{QEL_PLC_OPCODE_CMAP_SET, "cmap.async", "cmap.sync", "PLCERROR432", "PLERROR109",
                           &qel_plc_shim_handlers::cmap_set_async, &qel_plc_shim_handlers::cmap_set_sync};
constexpr SetKind kPmapSet{QEL_PLC_OPCODE_PMAP_SET, "pmap.async", "pmap.sync", "PLCERROR433", "PLERROR366",
                           &qel_plc_shim_handlers::pmap_set_async, &qel_plc_shim_handlers::pmap_set_sync};

bool is_set(const qel_async_ctx *ctx) noexcept {
    return ctx != nullptr && (ctx->opcode == QEL_PLC_OPCODE_CMAP_SET || ctx->opcode == QEL_PLC_OPCODE_PMAP_SET);
}

const SetKind &kind_of(const qel_async_ctx *ctx) noexcept {
    return ctx->opcode == QEL_PLC_OPCODE_PMAP_SET ? kPmapSet : kCmapSet;
}

// The list an operation carries, read under its lock.
qel_plc_olist *list_of(qel_async_ctx *ctx) noexcept {
    qel_async_impl_lock_op(ctx);
    auto *list = static_cast<qel_plc_olist *>(area(ctx).request);
    qel_async_impl_unlock_op(ctx);
    return list;
}

// An operation that ends unprovided lets the list go with its context.
void release_held(qel_async_ctx *ctx) {
    if (auto *list = static_cast<qel_plc_olist *>(std::exchange(area(ctx).extra, nullptr))) release_list(list);
}

// The overall result: the list let go (the shim is done with it, and a
// list its client deleted goes before the client hears of the end), then
// op status (and the internal one when given) and the delivery.
cerrno provide_set(qel_async_ctx *ctx, uint32_t status, const cerrno *internal) noexcept {
    qel_async_impl_lock_op(ctx);
    auto *held = static_cast<qel_plc_olist *>(std::exchange(area(ctx).extra, nullptr));
    qel_async_impl_unlock_op(ctx);
    if (held != nullptr) release_list(held);
    return qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = status;
        if (internal != nullptr) a.head.internal_status = *internal;
    });
}

// The sync worker's set: the shim's sync handler with its bind record; a
// failure to reach either is the operation's result, not a set that never
// completes.
void sync_set_work(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    PLC_CHECK_ENTRY(e);
    const SetKind &k = kind_of(ctx);
    if (const cerrno rc = set_current_shim(uint16_t(e->shim_id)); rc != 0) {
        provide_set(ctx, rc, &rc);
        return;
    }
    qel_plc_shim_bind_ctx *rec = qel_plc_shim_get_bind_ctx(ctx);
    if (rec == nullptr) {
        provide_set(ctx, kNotFound, &kNotFound);
        return;
    }
    qel_plc_olist *list = list_of(ctx);
    const cerrno status = traced_call(ctx->op_id, k.sync_name, rec->client_handle, e->shim_id,
                                      [&] { return (e->handlers.*k.sync)(e->info, rec, &list->req); });
    provide_set(ctx, status, nullptr);
}

cerrno shim_set(const SetKind &k, qel_plc_client_bind *bind, qel_plc_olist *list, const qel_async_req *req,
                qel_async_handle *handle) noexcept {
    if (bind == nullptr || list == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    const uint16_t shim = list->req.shim_id;
    if (shim == 0) {
        QEL_ERROR_RECORD("ERROR: %s: shim id not set for operation handle[%lx]", k.no_shim_code,
                         static_cast<unsigned long>(list->req.table_handle));
        return kInvalid;
    }
    if (shim >= kMaxShims || bind->shims[shim] == nullptr || bind->binds[shim] == nullptr) return kInvalid;
    qel_plc_shim_entry *e = bind->shims[shim];
    PLC_CHECK_ENTRY(e);
    qel_plc_shim_bind_ctx *rec = bind->binds[shim];
    const qel_plc_shim_set_async_fn async = e->handlers.*k.async;
    if (async == nullptr && e->handlers.*k.sync == nullptr) {
        if (k.opcode == QEL_PLC_OPCODE_CMAP_SET)
            QEL_ERROR_RECORD("ERROR: %s: No handler registered for cmap set operation", "PLERROR704");
        else
            QEL_ERROR_RECORD("ERROR: %s: No handler registered for pmap set operation", "PLERROR709");
        return QEL_NO_HANDLER;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, k.opcode, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", k.create_code, cerr_strerror(rc));
        return rc;
    }
    hold_list(list);
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    a.entry = e;
    a.request = list;
    a.extra = list;
    a.on_free = release_held;
    qel_async_impl_unlock_op(ctx);

    const uint32_t op_id = handle->op_id;
    if (async != nullptr) {
        async_starting(op_id, k.opcode, e->shim_id);
        const cerrno rc = traced_call(op_id, k.async_name, rec->client_handle, e->shim_id, [&] {
            return async(e->info, rec, &list->req, op_id_for_shim(op_id, shim));
        });
        return qel_async_impl_handler_returned(op_id, rc);
    }
    if (const cerrno rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, sync_set_work, e); rc != 0) {
        qel_async_impl_discard_ctx(ctx);
        return rc;
    }
    return 0;
}

// The client's side of a set: the checks, the list's trace, the request
// part filled, the provider side with the binding held for the call.
template <class Trace, class Shim>
cerrno client_set(uint32_t client, qel_plc_olist *list, const qel_async_req *req, qel_async_handle *handle,
                  const char *null_code, const char *magic_code, const char *retain_code, Trace &&trace,
                  Shim &&shim) noexcept {
    if (req == nullptr || handle == nullptr || list == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", null_code);
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", magic_code);
        return kBadMagic;
    }
    qel_plc_client_bind *bind = nullptr;
    if (const cerrno rc = qel_plc_retain_client_ctx(client, &bind); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle", retain_code);
        return rc;
    }
    if (qel_dt_trace_enabled(event_buffer(), kStep)) trace();
    list->req.list = list;
    list->req.client_bind = bind;
    const cerrno rc = shim(bind, list, req, handle);
    release_binding(client);
    return rc;
}

cerrno get_result(const qel_async_handle *handle, qel_plc_olist_result *result, uint32_t opcode,
                  const char *code) noexcept {
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, opcode, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", code);
        return rc;
    }
    result->status = area(ctx).head.op_status;
    result->list = static_cast<qel_plc_olist *>(area(ctx).request);
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

qel_plc_olist_req *request_of(qel_async_ctx *ctx, uint32_t opcode) noexcept {
    if (ctx == nullptr || ctx->opcode != opcode) return nullptr;
    qel_plc_olist *list = list_of(ctx);
    return list != nullptr ? &list->req : nullptr;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_olist_cmap_set_async(uint32_t client_handle, qel_plc_olist *list, const qel_async_req *req,
                                            qel_async_handle *handle) {
    return client_set(
        client_handle, list, req, handle, "PLERROR116", "PLERROR030", "PLERROR117",
        [&] {
            for (auto *op = qel_plc_olist_cmap_get_next(list, nullptr); op != nullptr;
                 op = qel_plc_olist_cmap_get_next(list, op))
                plc_dump_match_info(&op->matches);
        },
        qel_plc_shim_olist_cmap_set_async);
}

QEL_API cerrno qel_plc_olist_pmap_set_async(uint32_t client_handle, qel_plc_olist *list, const qel_async_req *req,
                                            qel_async_handle *handle) {
    return client_set(
        client_handle, list, req, handle, "PLERROR185", "PLERROR035", "PLERROR152",
        [&] {
            for (auto *op = qel_plc_olist_pmap_get_next(list, nullptr); op != nullptr;
                 op = qel_plc_olist_pmap_get_next(list, op)) {
                dump_target_info(&op->targets);
                for (auto *c = qel_plc_op_class_get_next(op, nullptr); c != nullptr;
                     c = qel_plc_op_class_get_next(op, c)) {
                    dump_action_info(&c->actions);
                    plc_dump_match_info(&c->matches);
                }
            }
        },
        qel_plc_shim_olist_pmap_set_async);
}

QEL_API cerrno qel_plc_olist_cmap_get_result(const qel_async_handle *handle, qel_plc_olist_result *result) {
    if (handle == nullptr || result == nullptr) return kInvalid;
    return get_result(handle, result, QEL_PLC_OPCODE_CMAP_SET, "PLERROR120");
}

QEL_API cerrno qel_plc_olist_pmap_get_result(const qel_async_handle *handle, qel_plc_olist_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR052");
        return kInvalid;
    }
    return get_result(handle, result, QEL_PLC_OPCODE_PMAP_SET, "PLERROR187");
}

QEL_API cerrno qel_plc_shim_olist_cmap_set_async(qel_plc_client_bind *bind, qel_plc_olist *list,
                                                 const qel_async_req *req, qel_async_handle *handle) {
    return shim_set(kCmapSet, bind, list, req, handle);
}

QEL_API cerrno qel_plc_shim_olist_pmap_set_async(qel_plc_client_bind *bind, qel_plc_olist *list,
                                                 const qel_async_req *req, qel_async_handle *handle) {
    return shim_set(kPmapSet, bind, list, req, handle);
}

QEL_API cerrno qel_plc_shim_provide_olist_cmap_result(qel_async_ctx *ctx, uint32_t status) {
    if (!is_set(ctx)) return kInvalid;
    return provide_set(ctx, status, nullptr);
}

QEL_API cerrno qel_plc_shim_provide_olist_pmap_result(qel_async_ctx *ctx, uint32_t status) {
    if (!is_set(ctx)) return kInvalid;
    return provide_set(ctx, status, nullptr);
}

QEL_API qel_plc_olist_req *qel_plc_shim_get_olist_cmap_ctx(qel_async_ctx *ctx) {
    return request_of(ctx, QEL_PLC_OPCODE_CMAP_SET);
}

QEL_API qel_plc_olist_req *qel_plc_shim_get_olist_pmap_ctx(qel_async_ctx *ctx) {
    return request_of(ctx, QEL_PLC_OPCODE_PMAP_SET);
}

QEL_API void *qel_plc_shim_get_cmap_itr_ctx(void) { return nullptr; }
QEL_API void *qel_plc_shim_get_pmap_itr_ctx(void) { return nullptr; }

}  // extern "C"
