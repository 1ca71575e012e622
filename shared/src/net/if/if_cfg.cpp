// Configuration requests: three asynchronous operations (configuration,
// query, interface configuration) over arrays of entries, served by the shim
// in slot 0. The service builds a result record per operation, which goes
// with the operation (its destructor frees it), hands it to the shim's
// asynchronous handler on the caller's thread or its synchronous handler on
// the sync worker, and copies it out at the fetch.
#include <qel/qel_if.h>
#include <qel/qel_netinfra.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "client_queue.h"
#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// This service's fields of an operation context.
struct CfgArea {
    // The head holds what the service needs to report the outcome: the application's handle and
    // queue, the internal status and the operation status that get_result() tells apart.
    qel_async_svc_head head;
    // Kept for comparison: call_sync() looks the binding up again and refuses to run if it is no
    // longer this one.
    qel_if_shim_binding *binding;  // the application's with shim 0
    void *result;                  // the service's result record
};

// The fields lie inside the operation context, so the reference is good only as long as the
// context is. start() and sync_work() take the operation's lock around their access.
CfgArea &area(qel_async_ctx *ctx) noexcept { return service_area<CfgArea>(ctx); }

template <class T>
T *zeroed(uint64_t n) noexcept {
    // calloc checks the multiplication for overflow and clears the memory, which the free
    // functions depend on for half-built records. A zero count gives null without a failure, so
    // callers test n as well where zero is allowed.
    return n == 0 ? nullptr : static_cast<T *>(std::calloc(size_t(n), sizeof(T)));
}

// Also accepts a half-built record: slots not yet allocated are null from the zeroed array, and
// free() ignores them. The request entries are borrowed and are not freed.
void free_cfg(qel_if_cfg_res_attr *res) noexcept {
    if (res == nullptr) return;
    if (res->values != nullptr)
        for (uint64_t i = 0; i < res->count; ++i) std::free(res->values[i]);
    std::free(res->values);
    std::free(res);
}
void free_query(qel_if_cfg_query_res_attr *res) noexcept {
    if (res == nullptr) return;
    // The value arrays hang off the result entries, so they must be released before the array that
    // holds their pointers.
    if (res->results != nullptr)
        for (uint64_t i = 0; i < res->count; ++i) std::free(res->results[i].values);
    std::free(res->results);
    std::free(res);
}
void free_intf(qel_if_cfg_intf_res_attr *res) noexcept {
    if (res == nullptr) return;
    std::free(res->values);
    std::free(res);
}

// Macros, not functions, so that __LINE__ gives the place of the failed allocation and not one
// fixed place in a helper.
#define POS_RECORD(code, fn) QEL_ERROR_RECORD("ERROR: %s: %d:%s()", code, __LINE__, fn)
#define POS_INDEX_RECORD(code, fn, i) QEL_ERROR_RECORD("ERROR: %s: %d:%s() : %zd", code, __LINE__, fn, ssize_t(i))

// Builds a ragged array shaped like the request: entries with num_values 2 and 0 give values[0]
// two slots and values[1] null. The handler fills the slots later. On a failure the part already
// built is freed and null is returned.
qel_if_cfg_res_attr *make_cfg(const qel_if_cfg_req_attr &q) noexcept {
    constexpr const char *fn = "qel_if_shim_create_qel_cfg_res_attr";
    auto *res = zeroed<qel_if_cfg_res_attr>(1);
    if (res == nullptr) {
        POS_RECORD("IFERROR520", fn);
        return nullptr;
    }
    res->count = q.count;
    res->flags = q.flags;
    // Only the pointer is taken. The caller's entries must stay in place and unchanged until the
    // result is fetched, because the copy reads num_values from them again.
    res->requests = q.requests;
    // A null here also covers a count of 0, for which zeroed() returns null; request() turns such
    // a call away before it gets this far.
    res->values = zeroed<qel_if_cfg_value *>(q.count);
    if (res->values == nullptr) {
        POS_RECORD("IFERROR521", fn);
        free_cfg(res);
        return nullptr;
    }
    for (uint64_t i = 0; i < q.count; ++i) {
        const uint64_t n = q.requests[i].num_values;
        res->values[i] = zeroed<qel_if_cfg_value>(n);
        // An entry that asks for no values has a null slot by design, so only a null for a
        // non-zero number counts as a failure.
        if (n != 0 && res->values[i] == nullptr) {
            POS_INDEX_RECORD("IFERROR522", fn, i);
            free_cfg(res);
            return nullptr;
        }
    }
    return res;
}

qel_if_cfg_query_res_attr *make_query(const qel_if_cfg_query_req_attr &q) noexcept {
    constexpr const char *fn = "qel_if_shim_create_qel_cfg_query_res_attr";
    auto *res = zeroed<qel_if_cfg_query_res_attr>(1);
    if (res == nullptr) {
        POS_RECORD("IFERROR560", fn);
        return nullptr;
    }
    res->count = q.count;
    res->requests = q.requests;
    res->results = zeroed<qel_if_cfg_query_res>(q.count);
    if (res->results == nullptr) {
        POS_RECORD("IFERROR561", fn);
        free_query(res);
        return nullptr;
    }
    for (uint64_t i = 0; i < q.count; ++i) {
        const uint64_t n = q.requests[i].num_values;
        // The requested value is repeated in the result, so a reader can match the answer to its
        // question without going back to the request.
        res->results[i].value = q.requests[i].value;
        res->results[i].values = zeroed<qel_if_cfg_value>(n);
        if (n != 0 && res->results[i].values == nullptr) {
            POS_INDEX_RECORD("IFERROR562", fn, i);
            free_query(res);
            return nullptr;
        }
    }
    return res;
}

// Simpler than the other two: each interface request has one value, so a single flat array of
// count slots is enough and there is nothing to build per entry.
qel_if_cfg_intf_res_attr *make_intf(const qel_if_cfg_interface_req_attr &q) noexcept {
    auto *res = zeroed<qel_if_cfg_intf_res_attr>(1);
    if (res == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: malloc failed", "IFERROR721");
        return nullptr;
    }
    res->count = q.count;
    res->flags = q.flags;
    res->requests = q.interface_requests;
    res->values = zeroed<qel_if_cfg_value>(q.count);
    if (res->values == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: calloc failed", "IFERROR722");
        free_intf(res);
        return nullptr;
    }
    return res;
}

// What differs between the three operations.
struct CfgOp {
    // The opcode is given both to the creation of the context in start() and to the fetch in
    // get_result(), so the two halves of an operation must use the same row.
    uint32_t opcode;
    const char *not_started;
    const char *bad_app;
    const char *no_option;
    const char *bad_args;
    const char *bad_marker;
    const char *no_requests;
    const char *entry_code;
    // Used as a format with exactly two arguments, the code and the entry's index as a signed
    // size. A new text must keep the %s and %zd in that order.
    const char *entry_text;
    const char *no_binding;
    const char *async_name;
    const char *sync_name;
    const char *start_failed;
    // Also a format: it takes the code and then the text of the error, both as %s.
    const char *start_failed_text;
    const char *internal_code;
    const char *os_code;
    const char *os_text;
    const char *copy_code;
};

// The members are filled by position and nearly all are strings, so the compiler does not notice
// two swapped rows. Keep the order of CfgOp when editing; the same goes for the other two tables.
constexpr CfgOp kCfg{QEL_IF_OP_CFG,
                     "IFERROR507",
                     QEL_IF_QUOTED("IFERROR397"),
                     "IFERROR414",
                     "IFERROR498",
                     "IFERROR499",
                     "IFERROR517",
                     "IFERROR417",
                     "ERROR: %s: qel_if_cfg_req_init() was not called for cfg_req->requests[%zd]",
                     QEL_IF_QUOTED("IFERROR398"),
                     "if_cfg.async",
                     "if_cfg.sync",
                     "IFERROR523",
                     "ERROR: %s: create res_attr lock failed: %s",
                     QEL_IF_QUOTED("IFERROR509"),
                     "IFERROR508",
                     "ERROR: %s: underlying OS call was unsucessful during call of qel_if_cfg_async()",
                     "IFERROR519"};
constexpr CfgOp kQuery{QEL_IF_OP_CFG_QUERY,
                       "IFERROR600",
                       QEL_IF_QUOTED("IFERROR601"),
                       "IFERROR602",
                       "IFERROR603",
                       "IFERROR604",
                       "IFERROR605",
                       "IFERROR606",
                       "ERROR: %s: qel_if_cfg_query_req_init() was not called for cfg_query_req->requests[%zd]",
                       QEL_IF_QUOTED("IFERROR403"),
                       "shim_cfg_query.async",
                       "shim_cfg_query.sync",
                       "IFERROR527",
                       "ERROR: %s: create quer_res_attr lock failed: %s",
                       QEL_IF_QUOTED("IFERROR607"),
                       "IFERROR608",
                       "ERROR: %s: underlying OS call was unsucessful during call of qel_if_cfg_query_async()",
                       "IFERROR609"};
constexpr CfgOp kIntf{QEL_IF_OP_CFG_INTF,
                      "IFERROR507",
                      QEL_IF_QUOTED("IFERROR714"),
                      "IFERROR715",
                      "IFERROR716",
                      "IFERROR717",
                      "IFERROR718",
                      "IFERROR719",
                      "ERROR: %s: qel_if_cfg_intf_req_init() was not called for "
                      "cfg_intf_req->interface_requests[%zd]",
                      QEL_IF_QUOTED("IFERROR720"),
                      "shim_cfg_intf.async",
                      "shim_cfg_intf.sync",
                      "IFERROR723",
                      "ERROR: %s: create res_attr lock failed: %s",
                      QEL_IF_QUOTED("IFERROR724"),
                      "IFERROR725",
                      "ERROR: %s: underlying OS call was unsucessful during call of qel_if_cfg_interface_async()",
                      "IFERROR726"};

// The three operations' types, side by side.
struct CfgKind {
    using Outer = qel_if_cfg_req_attr;
    using Result = qel_if_cfg_res_attr;
    static constexpr const CfgOp &op = kCfg;
    // Hides the different member names of the request arrays, so that request() can check the
    // markers of the entries with one loop for the three kinds.
    static auto *entries(const Outer &q) noexcept { return q.requests; }
    static Result *make(const Outer &q) noexcept { return make_cfg(q); }
    static void free(Result *r) noexcept { free_cfg(r); }
    // Returns the handler as the shim registered it, possibly null. start() uses that to choose
    // between the two ways of running an operation.
    static qel_if_shim_cfg_fn sync(const qel_if_shim_ops &o) noexcept { return o.cfg; }
    static qel_if_shim_cfg_async_fn async(const qel_if_shim_ops &o) noexcept { return o.cfg_async; }
};
struct QueryKind {
    using Outer = qel_if_cfg_query_req_attr;
    using Result = qel_if_cfg_query_res_attr;
    static constexpr const CfgOp &op = kQuery;
    static auto *entries(const Outer &q) noexcept { return q.requests; }
    static Result *make(const Outer &q) noexcept { return make_query(q); }
    static void free(Result *r) noexcept { free_query(r); }
    static qel_if_shim_cfg_query_fn sync(const qel_if_shim_ops &o) noexcept { return o.cfg_query; }
    static qel_if_shim_cfg_query_async_fn async(const qel_if_shim_ops &o) noexcept { return o.cfg_query_async; }
};
struct IntfKind {
    using Outer = qel_if_cfg_interface_req_attr;
    using Result = qel_if_cfg_intf_res_attr;
    static constexpr const CfgOp &op = kIntf;
    // The one kind whose array has another name than requests, which is why the templates go
    // through entries().
    static auto *entries(const Outer &q) noexcept { return q.interface_requests; }
    static Result *make(const Outer &q) noexcept { return make_intf(q); }
    static void free(Result *r) noexcept { free_intf(r); }
    static qel_if_shim_cfg_intf_fn sync(const qel_if_shim_ops &o) noexcept { return o.cfg_intf; }
    static qel_if_shim_cfg_intf_async_fn async(const qel_if_shim_ops &o) noexcept { return o.cfg_intf_async; }
};

// Has the signature the context's destructor needs and restores the type of the record, so each
// kind is released by its own function. The context itself is not used.
template <class Kind>
void free_result(qel_async_ctx *, void *res) noexcept {
    Kind::free(static_cast<typename Kind::Result *>(res));
}

// A handler's end, traced.
void handler_ended(const char *handler, uint32_t op_id, const app_ctx *app, cerrno rc) noexcept {
    if (rc == 0)
        QEL_IF_EVENT(kStep, "%s: OP ID 0x%x handler '%s' app_name '%s' shim %d ended, status 'success'", "IFEVENT32",
                     op_id, handler, app->name, 0);
    else
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x handler '%s' app_name '%s' shim %d ended, status '%s'", "IFERROR399",
                         op_id, handler, app->name, 0, cerr_strerror(rc));
}

void handler_starting(const char *handler, uint32_t op_id, const app_ctx *app) noexcept {
    QEL_IF_EVENT(kStep, "%s: OP ID 0x%x handler '%s' app_name '%s' shim %d starting", "IFEVENT31", op_id, handler,
                 app->name, 0);
}

// Provides an internal failure: the service's own status, op status 0.
void provide_internal(qel_async_ctx *ctx, cerrno internal) noexcept {
    provide(client_service(), ctx, [&] {
        area(ctx).head.internal_status = internal;
        area(ctx).head.op_status = 0;
    });
}

// The synchronous handler's answer, the application held while it runs
// (and let go before the result is provided); *internal is set instead when
// the handler could not run.
template <class Kind>
cerrno call_sync(const qel_async_ctx *ctx, const CfgArea &a, cerrno *internal) noexcept {
    // The operation stores the application's handle, not a pointer, and looks it up again here,
    // because the application may have gone between the request and the worker's turn.
    const AppRef app(a.head.client_handle);
    if (!app) {
        // The application is gone: the operation still ends, as every
        // accepted one must.
        *internal = QEL_IF_ERR_NOT_FOUND;
        return 0;
    }
    const qel_if_shim_binding *b = binding_of(app.get(), 0);
    // The stored binding is only compared and not read through, since it may belong to a binding
    // that has ended. Reads go through b, the current one, and only after the comparison has shown
    // they are the same.
    if (b == nullptr || b != a.binding || b->magic != QEL_IF_SHIM_BINDING_MAGIC || Kind::sync(b->ops) == nullptr) {
        *internal = QEL_IF_ERR_INVALID;
        return 0;
    }
    const char *handler = Kind::op.sync_name;
    handler_starting(handler, ctx->op_id, app.get());
    // The handler writes its values into the record the context owns. Its return value becomes the
    // operation status, which is separate from the internal status used when it could not run.
    const cerrno rc = Kind::sync(b->ops)(b->info, static_cast<typename Kind::Result *>(a.result));
    handler_ended(handler, ctx->op_id, app.get(), rc);
    return rc;
}

// The sync worker's call of the synchronous handler.
template <class Kind>
void sync_work(qel_async_ctx *ctx, void *) noexcept {
    qel_async_impl_lock_op(ctx);
    // Takes a copy under the lock and then works from it, so the handler runs without the lock
    // held; reporting the result afterwards works on the same operation.
    const CfgArea a = area(ctx);
    qel_async_impl_unlock_op(ctx);
    cerrno internal = 0;
    const cerrno rc = call_sync<Kind>(ctx, a, &internal);
    // internal is tested first because call_sync() returns 0 in that case too, which would
    // otherwise be reported as a successful run. Either way exactly one result is provided.
    if (internal != 0)
        provide_internal(ctx, internal);
    else
        qel_if_shim_report_cfg_result(ctx, int32_t(rc));
}

void sync_done(qel_async_ctx *ctx) noexcept {
    qel_async_impl_lock_op(ctx);
    // A snapshot taken under the lock, so the two statuses in the trace belong together and the
    // formatting is done after the lock is released.
    const qel_async_svc_head h = area(ctx).head;
    qel_async_impl_unlock_op(ctx);
    QEL_IF_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d shim %d ended, internal status '%s' op status '%s'", "IFEVENT28",
                 ctx->op_id, int(ctx->opcode), 0, cerr_strerror(h.internal_status), cerr_strerror(h.op_status));
}

// The shim-side half of a request.
template <class Kind>
cerrno start(app_ctx *app, const typename Kind::Outer &q, const qel_async_req *areq, qel_async_handle *handle) noexcept {
    const CfgOp &op = Kind::op;
    // Looked up before a context exists, so a missing binding needs no cleanup.
    qel_if_shim_binding *b = binding_of(app, 0);
    if (b == nullptr) {
        shim_rc_record(op.no_binding, 0, QEL_IF_ERR_INVALID);
        return QEL_IF_ERR_INVALID;
    }
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_async_impl_create_ctx(op.opcode, areq, handle, &ctx);
    if (rc != 0) return rc;
    typename Kind::Result *res = Kind::make(q);
    // The context does not know of the record yet, so there is only the context to discard.
    if (res == nullptr) {
        qel_async_impl_discard_ctx(ctx);
        return QEL_IF_ERR_NO_MEMORY;
    }
    const uint32_t app_handle = app->handle.load(std::memory_order_relaxed);
    // The fields and the destructor are set in one locked step and before any handler is called.
    // From then on the context owns res, and discarding or withdrawing the context releases it.
    qel_async_impl_lock_op(ctx);
    CfgArea &a = area(ctx);
    // An application without a queue leaves 0 here.
    a.head.client_qdm = app->has_queue ? app->attr.qdm : 0;
    a.head.client_handle = app_handle;
    a.binding = b;
    a.result = res;
    ctx->destructor = free_result<Kind>;
    ctx->destructor_arg = res;
    qel_async_impl_unlock_op(ctx);

    // Copied now because the operation may finish, and its context go, while the asynchronous
    // handler is still running. That branch uses only this number afterwards, not ctx.
    const uint32_t op_id = handle->op_id;
    // The asynchronous handler is preferred when the shim has both. It is called on this thread
    // and receives the binding itself, while the synchronous handler receives the binding's info.
    if (auto async = Kind::async(b->ops)) {
        QEL_IF_EVENT(kStep, "%s: OP ID 0x%x async opcode %d shim %d starting", "IFEVENT29", op_id, int(op.opcode), 0);
        handler_starting(op.async_name, op_id, app);
        rc = async(b, res, op_id);
        handler_ended(op.async_name, op_id, app, rc);
        // A refusal discards the operation there.
        rc = qel_async_impl_handler_returned(op_id, rc);
    } else if (Kind::sync(b->ops) != nullptr) {
        QEL_IF_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d shim %d starting", "IFEVENT27", op_id, int(op.opcode), 0);
        // Queues the handler for the worker and returns without waiting. If the submission fails,
        // the worker will not take the context over, so it is discarded here together with the
        // result record.
        rc = qel_async_impl_submit(ctx, sync_done, sync_work<Kind>, nullptr);
        if (rc != 0) qel_async_impl_discard_ctx(ctx);
    } else {
        // The shim is bound but has neither handler, so the operation created above is dropped and
        // the caller sees that configuration is not supported.
        rc = QEL_NO_HANDLER;
        qel_async_impl_discard_ctx(ctx);
    }
    if (rc != 0) QEL_ERROR_RECORD(op.start_failed_text, op.start_failed, cerr_strerror(rc));
    return rc;
}

// The public half: checks, then the shim-side half, the reference held
// throughout.
template <class Kind>
cerrno request(uint32_t app_handle, typename Kind::Outer *q, qel_async_req *areq, qel_async_handle *handle) noexcept {
    const CfgOp &op = Kind::op;
    if (!qel_netinfra_is_init()) {
        QEL_ERROR_RECORD("ERROR: %s: qel_netinfra_init() was not called", op.not_started);
        return QEL_IF_ERR_NO_MARKER;
    }
    // Held until the function returns, so the application stays in place while start() uses its
    // binding, its attributes and its name.
    const AppRef app(app_handle);
    if (!app) {
        app_record(op.bad_app, app_handle);
        return QEL_IF_ERR_INVALID;
    }
    cerrno rc = 0;
    // The checks run from the application to the arguments to the entries, and the first failure
    // decides the code. The marker is read only after the null test, and the entries only after
    // the count and their array were checked.
    if ((app->attr.options & QEL_IF_OPTION_BIND_CFG) == 0) {
        QEL_ERROR_RECORD("ERROR: %s: QEL_IF_OPTION_BIND_CFG was not passed to qel_if_bind()", op.no_option);
        rc = QEL_IF_ERR_NOT_FOUND;
    } else if (q == nullptr || areq == nullptr || handle == nullptr) {
        args_record(op.bad_args);
        rc = QEL_IF_ERR_INVALID;
    } else if (q->magic != QEL_INIT_MAGIC) {
        args_record(op.bad_marker);
        rc = QEL_IF_ERR_NO_MARKER;
    } else if (q->count == 0 || Kind::entries(*q) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: No requests", op.no_requests);
        rc = QEL_IF_ERR_INVALID;
    } else {
        // Stops at the first entry without the marker, whose zero-based index is recorded. Nothing
        // has been created at this point, so a bad entry refuses the whole request.
        for (uint64_t i = 0; i < q->count && rc == 0; ++i)
            if (Kind::entries(*q)[i].magic != QEL_INIT_MAGIC) {
                QEL_ERROR_RECORD(op.entry_text, op.entry_code, ssize_t(i));
                rc = QEL_IF_ERR_NO_MARKER;
            }
        // No context or result record is made before this call, so the checks above have nothing
        // to release when they fail.
        if (rc == 0) rc = start<Kind>(app.get(), *q, areq, handle);
    }
    return rc;
}

template <class Kind, class Copy>
cerrno get_result(qel_async_handle *handle, int32_t *os_status, typename Kind::Result *dst, Copy copy) noexcept {
    const CfgOp &op = Kind::op;
    // A refusal here leaves the operation unfetched, so the caller can try again with proper
    // arguments.
    if (handle == nullptr || os_status == nullptr || dst == nullptr) return QEL_IF_ERR_INVALID;
    qel_async_ctx *ctx = nullptr;
    cerrno rc = fetch_result(handle, op.opcode, &ctx);
    if (rc != 0) return rc;
    // A copy of the fields; the record that a.result points to still belongs to the context and is
    // usable only until the context is withdrawn at the end.
    const CfgArea a = area(ctx);
    // There are two levels of failure. An internal status is returned as the function's own code
    // with *os_status left alone, while a handler's failure is put in *os_status and the function
    // still returns 0, so callers have to look at both.
    if (a.head.internal_status != 0) {
        rc_record(op.internal_code, a.head.internal_status);
        rc = a.head.internal_status;
    } else if (a.head.op_status != 0) {
        *os_status = int32_t(a.head.op_status);
        QEL_ERROR_RECORD(op.os_text, op.os_code);
    } else {
        *os_status = 0;
        // Copies into arrays the caller has already allocated in dst. It must happen before the
        // context is withdrawn, which frees the source. If the copy fails the operation is used up
        // all the same.
        rc = copy(static_cast<const typename Kind::Result *>(a.result), dst);
        if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: Failed to copy args: %s", op.copy_code, cerr_strerror(rc));
    }
    // The result record goes with the context.
    qel_async_impl_withdrawn_ctx(ctx);
    return rc;
}

void copy_slots(const qel_if_cfg_value *src, qel_if_cfg_value *dst, uint64_t n) noexcept {
    // memcpy must not be given null pointers even for a length of 0, and an empty entry has a null
    // array, so nothing is called for n = 0.
    if (n != 0) std::memcpy(dst, src, size_t(n) * sizeof *dst);
}

// Shared by the init functions, which return nothing: a null record can only be recorded, under
// the code of the function that was called.
template <class Record>
void init_or_record(Record *r, const char *code) noexcept {
    if (r == nullptr)
        args_record(code);
    else
        init_marked(*r);
}

}  // namespace
}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

// Sets up the outer record only. Each entry of its array needs its own init call as well, since
// request() looks for the marker in both places.
QEL_API void qel_if_cfg_req_attr_init(qel_if_cfg_req_attr *req) { init_or_record(req, "IFERROR395"); }
QEL_API void qel_if_cfg_req_init(qel_if_cfg_req *req) { init_or_record(req, "IFERROR396"); }
QEL_API void qel_if_cfg_query_req_attr_init(qel_if_cfg_query_req_attr *req) { init_or_record(req, "IFERROR553"); }
QEL_API void qel_if_cfg_query_req_init(qel_if_cfg_query_req *req) { init_or_record(req, "IFERROR554"); }
QEL_API void qel_if_cfg_interface_req_attr_init(qel_if_cfg_interface_req_attr *req) {
    init_or_record(req, "IFERROR712");
}
QEL_API void qel_if_cfg_intf_req_init(qel_if_cfg_intf_req *req) { init_or_record(req, "IFERROR713"); }

QEL_API cerrno qel_if_cfg_async(uint32_t app_handle, qel_if_cfg_req_attr *req, qel_async_req *areq,
                                qel_async_handle *handle) {
    return request<CfgKind>(app_handle, req, areq, handle);
}
QEL_API cerrno qel_if_cfg_query_async(uint32_t app_handle, qel_if_cfg_query_req_attr *req, qel_async_req *areq,
                                      qel_async_handle *handle) {
    return request<QueryKind>(app_handle, req, areq, handle);
}
QEL_API cerrno qel_if_cfg_interface_async(uint32_t app_handle, qel_if_cfg_interface_req_attr *req,
                                          qel_async_req *areq, qel_async_handle *handle) {
    return request<IntfKind>(app_handle, req, areq, handle);
}
// The shim entries go straight to start(), without the checks of request(). req must not be null,
// the application must be held by the caller, and the markers are not looked at.
QEL_API cerrno qel_if_shim_cfg_async(app_ctx *app, qel_if_cfg_req_attr *req, qel_async_req *areq,
                                     qel_async_handle *handle) {
    return start<CfgKind>(app, *req, areq, handle);
}
QEL_API cerrno qel_if_shim_cfg_query_async(app_ctx *app, qel_if_cfg_query_req_attr *req, qel_async_req *areq,
                                           qel_async_handle *handle) {
    return start<QueryKind>(app, *req, areq, handle);
}
QEL_API cerrno qel_if_shim_cfg_interface_async(app_ctx *app, qel_if_cfg_interface_req_attr *req,
                                               qel_async_req *areq, qel_async_handle *handle) {
    return start<IntfKind>(app, *req, areq, handle);
}

// The copy function is the only thing passed besides the kind; get_result() calls it solely when
// neither status reports a failure.
QEL_API cerrno qel_if_cfg_get_result(qel_async_handle *handle, int32_t *os_status, qel_if_cfg_res_attr *res) {
    return get_result<CfgKind>(handle, os_status, res, qel_if_shim_copy_cfg_res_attr);
}
QEL_API cerrno qel_if_cfg_query_get_result(qel_async_handle *handle, int32_t *os_status,
                                           qel_if_cfg_query_res_attr *res) {
    return get_result<QueryKind>(handle, os_status, res, qel_if_shim_copy_cfg_query_res_attr);
}
QEL_API cerrno qel_if_cfg_interface_get_result(qel_async_handle *handle, int32_t *os_status,
                                               qel_if_cfg_intf_res_attr *res) {
    return get_result<IntfKind>(handle, os_status, res, qel_if_shim_copy_cfg_intf_res_attr);
}

QEL_API cerrno qel_if_shim_report_cfg_result(qel_async_ctx *ctx, int32_t status) {
    if (ctx == nullptr) return QEL_IF_ERR_INVALID;
    // The status is stored as unsigned and turned back at the fetch, so a negative value survives:
    // -1 is kept as 0xffffffff and comes out as -1. Any non-zero value makes the fetch skip the
    // copy.
    return qel::net::provide(client_service(), ctx, [&] { area(ctx).head.op_status = uint32_t(status); });
}

// Lets a shim's handler reach the context of an operation by its number. A context obtained here
// is given back with qel_if_shim_op_yield().
QEL_API cerrno qel_if_shim_op_guard(uint32_t op_id, qel_async_ctx **ctx) { return qel_async_impl_op_guard(op_id, ctx); }
QEL_API cerrno qel_if_shim_op_yield(qel_async_ctx *ctx) {
    if (ctx != nullptr) qel_async_impl_op_yield(ctx);
    return 0;
}

// Fills a destination the caller has built with the same shape; nothing is allocated. dst takes
// over the pointer to the request entries, so both records then refer to the same ones.
QEL_API cerrno qel_if_shim_copy_cfg_res_attr(const qel_if_cfg_res_attr *src, qel_if_cfg_res_attr *dst) {
    if (src == nullptr || dst == nullptr || src->values == nullptr || dst->values == nullptr) return QEL_IF_ERR_INVALID;
    dst->count = src->count;
    dst->flags = src->flags;
    dst->requests = src->requests;
    for (uint64_t i = 0; i < src->count; ++i) {
        // The number of slots comes from the request, not from either result, so dst->values[i]
        // must have room for at least that many.
        const uint64_t n = src->requests[i].num_values;
        if (n == 0) continue;
        // May return after earlier entries were copied, so the contents of dst are not meaningful
        // after an error.
        if (src->values[i] == nullptr || dst->values[i] == nullptr) return QEL_IF_ERR_INVALID;
        copy_slots(src->values[i], dst->values[i], n);
    }
    return 0;
}

QEL_API cerrno qel_if_shim_copy_cfg_query_res_attr(const qel_if_cfg_query_res_attr *src,
                                                   qel_if_cfg_query_res_attr *dst) {
    if (src == nullptr || dst == nullptr || src->results == nullptr || dst->results == nullptr)
        return QEL_IF_ERR_INVALID;
    dst->count = src->count;
    dst->requests = src->requests;
    for (uint64_t i = 0; i < src->count; ++i) {
        // Copied before the test for an empty entry, so a query that asked for no values still
        // gets its value repeated.
        dst->results[i].value = src->results[i].value;
        const uint64_t n = src->requests[i].num_values;
        if (n == 0) continue;
        if (src->results[i].values == nullptr || dst->results[i].values == nullptr) return QEL_IF_ERR_INVALID;
        copy_slots(src->results[i].values, dst->results[i].values, n);
    }
    return 0;
}

QEL_API cerrno qel_if_shim_copy_cfg_intf_res_attr(const qel_if_cfg_intf_res_attr *src, qel_if_cfg_intf_res_attr *dst) {
    if (src == nullptr || dst == nullptr) return QEL_IF_ERR_INVALID;
    dst->count = src->count;
    dst->flags = src->flags;
    dst->requests = src->requests;
    // Comes before the null test of the arrays, because a record with no entries has no array to
    // copy and still counts as a success. The other two copy functions require their outer arrays
    // in any case.
    if (src->count == 0) return 0;
    if (src->values == nullptr || dst->values == nullptr) return QEL_IF_ERR_INVALID;
    copy_slots(src->values, dst->values, src->count);
    return 0;
}

// These release the record with its value arrays through free(), so both must come from the malloc
// family. A record still owned by an operation must not be passed, as the context's destructor
// frees it.
QEL_API void qel_if_shim_free_cfg_res_attr(qel_if_cfg_res_attr *res) { free_cfg(res); }
QEL_API void qel_if_shim_free_cfg_query_res_attr(qel_if_cfg_query_res_attr *res) { free_query(res); }
QEL_API void qel_if_shim_free_cfg_intf_res_attr(qel_if_cfg_intf_res_attr *res) { free_intf(res); }

QEL_API const char *qel_if_cfg_attr_type_to_string(int32_t type) {
    // Indexed directly by the attribute's number, so the order of the strings must follow the
    // enumeration.
    static constexpr const char *kNames[] = {
        "QEL_IF_CFG_ATTR_ADMIN",
        "QEL_IF_CFG_ATTR_MTU",
        "QEL_IF_CFG_ATTR_ENCAP_DOT1Q",
        "QEL_IF_CFG_ATTR_BW",
        "QEL_IF_CFG_ATTR_MAC",
        "QEL_IF_CFG_ATTR_ADDRESS",
        "QEL_IF_CFG_ATTR_DESCRIPTION",
        "QEL_IF_CFG_ATTR_LAYER2",
        "QEL_IF_CFG_ATTR_SWITCHPORT_MODE",
        "QEL_IF_CFG_ATTR_IPV4_REDIRECTS",
        "QEL_IF_CFG_ATTR_IPV6_REDIRECTS",
        "QEL_IF_CFG_ATTR_IPV4_UNREACHABLES",
        "QEL_IF_CFG_ATTR_IPV6_UNREACHABLES",
        "QEL_IF_CFG_ATTR_IPV4_PROXY_ARP",
        "QEL_IF_CFG_ATTR_IPV4_HELPER_ADDRESS",
        "QEL_IF_CFG_ATTR_SPEED",
        "QEL_IF_CFG_ATTR_DUPLEX_MODE",
        "QEL_IF_CFG_ATTR_INPUT_FLOW_CONTROL",
        "QEL_IF_CFG_ATTR_OUTPUT_FLOW_CONTROL",
        "QEL_IF_CFG_ATTR_AUTO_NEG",
        "QEL_IF_CFG_ATTR_FORWARD_CLASS",
        "QEL_IF_CFG_OPENFLOW_STATE",
    };
    // Breaks the build when an attribute is added at the end without its name, or the other way
    // round. It compares only the length, so a wrong order goes unnoticed.
    static_assert(std::size(kNames) == QEL_IF_CFG_OPENFLOW_STATE + 1);
    // The sign is tested before the conversion to size_t. Numbers outside the table give a fixed
    // text, so the result is never null and is not to be freed.
    return type >= 0 && size_t(type) < std::size(kNames) ? kNames[type] : "Invalid Attribute";
}

QEL_API cerrno qel_if_shim_cfg_description_is_valid(const char *text, uint64_t len) {
    // No text is acceptable only if the length says so too.
    if (text == nullptr) return len == 0 ? 0 : QEL_IF_ERR_INVALID;
    // The limit is inclusive: a length of exactly QEL_IF_DESCRIPTION_BUF_MIN passes. Testing it
    // first also bounds how far the text is read below and keeps len + 1 from wrapping.
    if (len > QEL_IF_DESCRIPTION_BUF_MIN) return QEL_IF_ERR_FULL;
    // Reads at most len + 1 bytes: a longer text is refused.
    return strnlen(text, size_t(len) + 1) == len ? 0 : QEL_IF_ERR_INVALID;
}

QEL_API cerrno qel_if_shim_prefixlen2mask(uint32_t prefix_len, char *buf, uint32_t size) {
    if (prefix_len > 32 || buf == nullptr) return QEL_IF_ERR_INVALID;
    // Prefix 24 shifts the ones left by 8 and gives 0xffffff00, printed as 255.255.255.0. Prefix 0
    // is handled apart because shifting a 32-bit value by 32 is undefined; prefix 32 shifts by 0
    // and keeps all the ones.
    const uint32_t mask = prefix_len == 0 ? 0 : ~uint32_t{0} << (32 - prefix_len);
    // The mask was computed in host order, while inet_ntop() reads the address in network order.
    const in_addr a{htonl(mask)};
    return inet_ntop(AF_INET, &a, buf, size) != nullptr ? 0 : QEL_IF_ERR_DOWN;
}

// A request either names an existing interface by index or describes a new one by type or unit.
// Index 7 alone passes, as does unit 3 alone; index 7 with unit 3 is refused, and so is a request
// with all three at 0.
QEL_API cerrno qel_if_shim_cfg_intf_req_is_valid(const qel_if_cfg_intf_req *req) {
    if (req == nullptr) return QEL_IF_ERR_INVALID;
    const bool existing = req->if_index != 0;
    const bool created = req->new_type != 0 || req->new_unit != 0;
    return existing != created ? 0 : QEL_IF_ERR_INVALID;
}

}  // extern "C"
