// Statistics of policy maps, their clearing and the policy maps' client
// data: the client calls, the provider side that hands each query to its
// shim (async, or as sync work), the records the shims fill, and the
// provides. What an operation carries is freed by its end unless the
// client fetched it.
#include <qel/qel_mem.h>
#include <qel/qel_plc_stat.h>
#include <qel/qel_queue.h>

#include <cstring>
#include <utility>

#include "plc_elem.h"
#include "plc_internal.h"
#include "plc_query.h"

// The queue's own count is what the holder size calls report, so elements may enter or leave only
// through the queue functions.
struct qel_plc_stat_holder_ {
    qel_queue elems;
};

namespace qel::plc {
namespace {

// Zeroed memory matters to the callers here: counters start at zero, and pointers not yet set are
// null, so a half-built record can go to its free function.
void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// ---- Statistics elements ----

struct StatElem {
    // The link has to stay the first member. The queue hands back the address it was given, and
    // that address is cast to StatElem and also freed as the allocation itself.
    qel_queue_elem link;
    // Clients and shims only see the address of this member; stat_next steps back from it to the
    // whole element.
    qel_plc_stat_elem pub;  // the counter block follows
};

// Frees the elements but not the holder, because holders are allocated as one array for all
// classes and go together in free_classes.
void free_stat_holder(qel_plc_stat_holder &h) noexcept {
    while (void *e = qel_queue_dequeue(&h.elems)) qel_named_free(e);
}

// Shared body of the append calls below. The flag match picks the validator and the wording of the
// errors, kind tells the layout of the counters, and counters is their size in bytes. The new
// element belongs to the holder; *out only points into it and goes when the holder's elements are
// freed.
cerrno append_stat(qel_plc_stat_holder *holder, uint32_t type, uint32_t value, qel_plc_stat_elem **out, uint32_t kind,
                   size_t counters, bool match, const char *null_code, const char *type_code) noexcept {
    if (holder == nullptr || out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", null_code);
        return kInvalid;
    }
    // The type is checked before anything is allocated, so a refused type leaves both the holder
    // and *out as they were.
    if (match ? !plc_validate_match_type(type) : !plc_validate_action_type(type)) {
        if (match)
            QEL_ERROR_RECORD("ERROR: %s: Invalid match type %d", type_code, int(type));
        else
            QEL_ERROR_RECORD("ERROR: %s: Invalid action type %d", type_code, int(type));
        return kInvalid;
    }
    // One allocation holds the element and its counters. A generic match element, for example,
    // takes sizeof(StatElem) + 24 bytes, the last 24 being the counters.
    const size_t size = sizeof(StatElem) + counters;
    auto *e = static_cast<StatElem *>(zalloc(size));
    if (e == nullptr) {
        *out = nullptr;
        if (match)
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate match stat for stat type %d size %d", "PLERROR356",
                             int(kind), int(size));
        else
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate action stat for stat type %d size %d", "PLERROR357",
                             int(kind), int(size));
        return kNoMemory;
    }
    // The last field points back at the public part itself, so the element must not be moved or
    // copied bytewise without setting that pointer again.
    e->pub = {QEL_INIT_MAGIC, value, kind, type, &e->pub};
    qel_queue_enqueue(&holder->elems, e);
    *out = &e->pub;
    return 0;
}

// Walks a holder in queue order: a null prev gives the first element, and null comes back after
// the last one or for a null holder. prev must be an element that is still queued, since its link
// is read to find the next.
qel_plc_stat_elem *stat_next(qel_plc_stat_holder *holder, qel_plc_stat_elem *prev) noexcept {
    if (holder == nullptr) return nullptr;
    // Callers hold the address of pub, while the queue knows the element by its start, so
    // offsetof(StatElem, pub) is subtracted before the queue is asked for the next one.
    void *e = prev == nullptr
                  ? qel_queue_peek_head(&holder->elems)
                  : qel_queue_get_next(reinterpret_cast<char *>(prev) - offsetof(StatElem, pub));
    return e == nullptr ? nullptr : &static_cast<StatElem *>(e)->pub;
}

// The caller's error code is passed in so that the match and the action call can be told apart in
// the log.
cerrno stat_size(const qel_plc_stat_holder *holder, uint64_t *size, const char *code) noexcept {
    if (holder == nullptr || size == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    *size = holder->elems.count;
    return 0;
}

// ---- Records ----

// The answer half's entries with what they point to.
void free_classes(qel_plc_stat_result &r) noexcept {
    if (r.classes == nullptr) return;
    // The counter blocks and the two holder arrays are each one allocation shared by all classes,
    // and the pointers in class 0 are their starts. The pointers in classes 1 and up point inside
    // those allocations and must not be freed on their own. A shim must therefore leave the
    // pointers of class 0 as the alloc call set them.
    qel_plc_class_stat &first = r.classes[0];
    qel_named_free(first.class_stats);
    if (auto *h = first.match_stats) {
        // Each holder's queue is emptied before the array with the queue heads is freed; the other
        // way round the elements could no longer be reached.
        for (uint64_t i = 0; i < r.class_count; ++i) free_stat_holder(h[i]);
        qel_named_free(h);
    }
    if (auto *h = first.action_stats) {
        for (uint64_t i = 0; i < r.class_count; ++i) free_stat_holder(h[i]);
        qel_named_free(h);
    }
    // The room noted for this array at allocation is dropped before the memory is freed, since the
    // allocator may give the same address to another array later.
    forget_rooms({r.classes});
    qel_named_free(r.classes);
    // Cleared because the record can live on: qel_plc_shim_stat_result_alloc calls this on a
    // record that it fills again.
    r.classes = nullptr;
}

// Frees a whole statistics record: the copied class handles and targets of the request half, then
// the answer half, then the record. It also serves records that were only partly built, and null
// is accepted.
void free_stat_result(qel_plc_stat_result *r) noexcept {
    if (r == nullptr) return;
    qel_named_free(r->request.class_handles);
    qel_plc_delete_target_holder(r->request.targets);
    free_classes(*r);
    qel_named_free(r);
}

// The answer word is an allocation of its own. When the client has fetched it, the field is null
// by now and only the rest of the record goes.
void free_clear_request(qel_plc_stat_clear_request *r) noexcept {
    if (r == nullptr) return;
    qel_named_free(r->class_handles);
    qel_named_free(r->answer);
    qel_named_free(r);
}

// Frees the per-entry target blocks before the array that points to them. The record itself stays,
// with null entries and a zero count, ready for another alloc call.
void free_client_data_entries(qel_plc_client_data_result &r) noexcept {
    if (r.entries == nullptr) return;
    for (uint64_t i = 0; i < r.count; ++i) qel_named_free(r.entries[i].targets);
    forget_rooms({r.entries});
    qel_named_free(r.entries);
    r.entries = nullptr;
    r.count = 0;
}

void free_client_data(qel_plc_client_data_result *r) noexcept {
    if (r == nullptr) return;
    free_client_data_entries(*r);
    qel_named_free(r);
}

// The opcode is the only thing that tells the type behind the pointer, so each case must cast to
// the type that the matching start call was given. A new query needs a case here, or its record is
// not freed with the operation.
void free_record(uint32_t opcode, void *record) noexcept {
    switch (opcode) {
    case QEL_PLC_OPCODE_STAT_GET: free_stat_result(static_cast<qel_plc_stat_result *>(record)); break;
    case QEL_PLC_OPCODE_STAT_CLEAR: free_clear_request(static_cast<qel_plc_stat_clear_request *>(record)); break;
    case QEL_PLC_OPCODE_CLIENT_DATA: free_client_data(static_cast<qel_plc_client_data_result *>(record)); break;
    default: break;
    }
}

// What an operation that ends holds: the record it still has (the client
// takes it out of the operation when it fetches it).
void free_carried(qel_async_ctx *ctx) { free_record(ctx->opcode, std::exchange(area(ctx).request, nullptr)); }

// ---- Queries ----

struct Query {
    // One value ties a query together: start creates the operation with it, free_record picks the
    // type by it, and carried and fetch refuse an operation that has another one.
    uint32_t opcode;
    // The two names only label the traced handler calls; which one is used depends on the handler
    // the shim registered.
    const char *async_name;
    const char *sync_name;
};

constexpr Query kStat{QEL_PLC_OPCODE_STAT_GET, "stat.async", "stat.sync"};
constexpr Query kClear{QEL_PLC_OPCODE_STAT_CLEAR, "clear_stat.async", "clear_stat.sync"};
constexpr Query kClientData{QEL_PLC_OPCODE_CLIENT_DATA, "pmap_client_data.async", "pmap_client_data.sync"};

// Hands a query to its shim: the async handler on this thread, else sync
// work, else 0xa000005f. The operation carries record from here on (freed
// with it when the query fails).
template <class Async, class NoHandler>
cerrno start(const Query &q, qel_plc_client_bind *bind, qel_plc_shim_entry *e, void *record, bool has_async,
             bool has_sync, void (*work)(qel_async_ctx *, void *), const qel_async_req *req,
             qel_async_handle *handle, Async &&async, NoHandler &&no_handler) noexcept {
    qel_async_ctx *ctx = nullptr;
    // No operation exists yet when this fails, so nothing would free the record later and it is
    // freed here. After this point the callers must not free it themselves.
    if (const cerrno rc = create_op(bind, q.opcode, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", "PLERROR355", cerr_strerror(rc));
        free_record(q.opcode, record);
        return rc;
    }
    // The record, the shim entry and the free hook are set before any handler runs. A handler may
    // provide its answer at once, and the provide calls compare with or write to the record found
    // in the area.
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    a.entry = e;
    a.request = record;
    a.on_free = free_carried;
    qel_async_impl_unlock_op(ctx);
    // Read only after create_op, which is given the handle. The async path goes on with this id
    // instead of ctx.
    const uint32_t op_id = handle->op_id;
    // The shim's own bind record, kept in the client's binding under the shim's index; the
    // handlers get it next to the shim's info.
    qel_plc_shim_bind_ctx *rec = bind->binds[e->index];
    // A shim with both handlers is called through the async one; the sync one serves only as the
    // fallback.
    if (has_async) {
        async_starting(op_id, q.opcode, e->shim_id);
        const cerrno rc = traced_call(op_id, q.async_name, bind->client_handle, e->shim_id,
                                      [&] { return async(rec, op_id_for_shim(op_id, e->index)); });
        // The handler's return code is not returned directly but passed on together with the
        // operation id, so that a handler that failed is dealt with there.
        return qel_async_impl_handler_returned(op_id, rc);
    }
    if (!has_sync) {
        // Lets the caller record its own error; only the statistics query does, the other two pass
        // an empty function.
        no_handler();
        qel_async_impl_discard_ctx(ctx);
        return QEL_NO_HANDLER;
    }
    // The handler runs later as submitted work. The work function gets the shim entry as its
    // argument, which is why the plc_shim_..._sync functions cast arg to qel_plc_shim_entry.
    sync_starting(op_id, q.opcode, e->shim_id);
    if (const cerrno rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, work, e); rc != 0) {
        // Work that was not accepted will not run, so the operation is discarded here, and the
        // record it carries with it.
        qel_async_impl_discard_ctx(ctx);
        return rc;
    }
    return 0;
}

// Looks at the record without taking it: the operation still owns it. The opcode test comes before
// the cast, because the area holds an untyped pointer and another opcode would mean another type.
// The lock covers reading the pointer, not later use of the record.
template <class T>
T *carried(qel_async_ctx *ctx, uint32_t opcode) noexcept {
    if (ctx == nullptr || ctx->opcode != opcode) return nullptr;
    qel_async_impl_lock_op(ctx);
    auto *r = static_cast<T *>(area(ctx).request);
    qel_async_impl_unlock_op(ctx);
    return r;
}

// Checks shared by the statistics and the clear call. Null pointers come first since the later
// tests read through them. A null class_handles is fine as long as class_count is 0; a count of 2
// with a null array is refused. Wrong magic gives kBadMagic, the other failures kInvalid.
cerrno check_input(const qel_plc_pmap_input *input, const qel_async_req *req, const qel_async_handle *handle) noexcept {
    if (handle == nullptr || input == nullptr || req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR243");
        return kInvalid;
    }
    if (input->class_count > 0 && input->class_handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null class handle", "PLERROR253");
        return kInvalid;
    }
    if (input->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in pmap_input", "PLERROR451");
        return kBadMagic;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "PLERROR259");
        return kBadMagic;
    }
    return 0;
}

// Fetches the record the operation carries, its status written by set.
template <class Carried, class Out, class Set>
cerrno fetch(const qel_async_handle *handle, Out **out, uint32_t opcode, Set &&set) noexcept {
    if (handle == nullptr || out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR262");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, opcode, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", "PLERROR263");
        return rc;
    }
    // The record is taken out of the area before the context is withdrawn. Otherwise free_carried
    // would still find it there when the operation ends, and the client would be left with freed
    // memory. For the same reason set reads the status while ctx is still held.
    auto *r = static_cast<Carried *>(std::exchange(area(ctx).request, nullptr));
    *out = set(r, area(ctx).head.op_status);
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// ---- Inputs and filters ----

QEL_API cerrno qel_plc_pmap_input_init(qel_plc_pmap_input *input) {
    if (input == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR450");
        return kInvalid;
    }
    // The magic is written after the memset, which would wipe it. An input that skipped this call
    // is refused by check_input with kBadMagic.
    std::memset(input, 0, sizeof *input);
    input->magic = QEL_INIT_MAGIC;
    return 0;
}

// Deep copy, so that a query can outlive the client's filter. A null holder gives null, as does a
// failed allocation, so callers cannot tell the two apart by the result.
QEL_API qel_plc_target_holder *qel_plc_clone_target_holder(const qel_plc_target_holder *holder) {
    if (holder == nullptr) return nullptr;
    qel_plc_target_holder *copy = qel_plc_create_target_holder();
    if (copy == nullptr) return nullptr;
    for (auto *e = static_cast<TargetElem *>(qel_queue_peek_head(const_cast<qel_queue *>(&holder->elems)));
         e != nullptr; e = static_cast<TargetElem *>(qel_queue_get_next(e))) {
        // The size kept in an element counts from pub, so the part before pub is added to get the
        // bytes to allocate and copy.
        const size_t size = offsetof(TargetElem, pub) + e->size;
        auto *c = static_cast<TargetElem *>(zalloc(size));
        if (c == nullptr) {
            // The elements copied so far are already queued in the new holder and go with it.
            qel_plc_delete_target_holder(copy);
            return nullptr;
        }
        std::memcpy(static_cast<void *>(c), e, size);
        // The bytes just copied include the source's link, which points to neighbours in the other
        // queue. It is cleared before the copy is queued.
        c->head.link = {};
        // The copied value pointer still leads into the source element; it is turned to the copy's
        // own public part, or it would dangle once the source is freed.
        c->pub.value = &c->pub;
        qel_queue_enqueue(&copy->elems, c);
    }
    return copy;
}

// Builds a filter that asks for all categories and has an empty target holder. *filter is written
// only on success. The caller frees it with qel_plc_stat_free_filter, which takes the target
// holder along.
QEL_API cerrno qel_plc_stat_create_filter(qel_plc_stat_filter **filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR257");
        return kInvalid;
    }
    auto *f = static_cast<qel_plc_stat_filter *>(zalloc(sizeof(qel_plc_stat_filter)));
    if (f == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate stats filter", "PLERROR095");
        return kNoMemory;
    }
    f->targets = qel_plc_create_target_holder();
    if (f->targets == nullptr) {
        qel_named_free(f);
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate stats filter", "PLERROR096");
        return kNoMemory;
    }
    f->magic = QEL_INIT_MAGIC;
    f->categories = QEL_PLC_STAT_ALL;
    *filter = f;
    return 0;
}

QEL_API cerrno qel_plc_stat_free_filter(qel_plc_stat_filter **filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR258");
        return kInvalid;
    }
    // The caller's pointer is nulled as the filter is taken, so a second call with the same
    // variable finds null and returns 0.
    if (qel_plc_stat_filter *f = std::exchange(*filter, nullptr)) {
        qel_plc_delete_target_holder(f->targets);
        qel_named_free(f);
    }
    return 0;
}

// ---- Statistics ----

QEL_API cerrno qel_plc_shim_get_stat_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input,
                                           const qel_plc_stat_filter *filter, const qel_async_req *req,
                                           qel_async_handle *handle) {
    if (bind == nullptr || input == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // The policy map handle carries the id of the shim that made it, and that shim answers the
    // query.
    const uint32_t shim = QEL_PLC_HANDLE_SHIM(input->pmap_handle);
    qel_plc_shim_entry *e = serving(bind, shim);
    if (e == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid handle/shim_id to get stat async[%lx]", "PLERROR566",
                         static_cast<unsigned long>(input->pmap_handle));
        return kInvalid;
    }
    auto *r = static_cast<qel_plc_stat_result *>(zalloc(sizeof(qel_plc_stat_result)));
    if (r == nullptr) return kNoMemory;
    // Everything the shim will read is copied into the record, because the query may still be
    // running after this call returned and the client reused its input.
    r->request.pmap_handle = input->pmap_handle;
    // Without a filter all categories are asked for and the targets stay null.
    r->request.categories = filter != nullptr ? filter->categories : QEL_PLC_STAT_ALL;
    r->values[0] = input->values[0];
    r->values[1] = input->values[1];
    // From here on each failure frees the half-built record by hand; once start is called, it
    // takes over the record in every outcome.
    if (filter != nullptr && (r->request.targets = qel_plc_clone_target_holder(filter->targets)) == nullptr) {
        free_stat_result(r);
        return kNoMemory;
    }
    if (copy_classes(*input, &r->request.class_count, &r->request.class_handles) != 0) {
        free_stat_result(r);
        return kNoMemory;
    }
    const qel_plc_shim_handlers &h = e->handlers;
    // The handler pointers are only tested for null here. The lambda runs inside start, if at all,
    // so its references to locals stay valid. The shim is given the request half, from which the
    // alloc call finds its way back to the whole record.
    return start(
        kStat, bind, e, r, h.stat_get_async != nullptr, h.stat_get_sync != nullptr, plc_shim_get_stat_sync, req,
        handle,
        [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) { return h.stat_get_async(e->info, rec, &r->request, op_id); },
        [] { QEL_ERROR_RECORD("ERROR: %s: No handler registered for pmap get stat", "PLERROR708"); });
}

QEL_API void plc_shim_get_stat_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    // A null bind record means there is nothing to call, and the work ends without providing an
    // answer from here.
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_stat_result *r = carried<qel_plc_stat_result>(ctx, QEL_PLC_OPCODE_STAT_GET);
    // Stays null unless the handler sets it, usually through qel_plc_shim_stat_result_alloc. The
    // provide call turns a null answer into the result kNotFound.
    qel_plc_stat_result *answer = nullptr;
    traced_call(ctx->op_id, kStat.sync_name, rec->client_handle, e->shim_id,
                [&] { return e->handlers.stat_get_sync(e->info, rec, &r->request, &answer); });
    qel_plc_shim_pmap_provide_get_stat_result(ctx, answer);
}

QEL_API cerrno qel_plc_pmap_get_stat_async(uint32_t client_handle, const qel_plc_pmap_input *input,
                                           const qel_plc_stat_filter *filter, const qel_async_req *req,
                                           qel_async_handle *handle) {
    if (const cerrno rc = check_input(input, req, handle); rc != 0) return rc;
    // A null filter is allowed and skips these tests. With one, categories must lie between 1 and
    // 7: 0 asks for nothing and is refused, and 8 is refused because it has a bit above the three
    // lowest.
    if (filter != nullptr) {
        if (filter->magic != QEL_INIT_MAGIC) {
            QEL_ERROR_RECORD("ERROR: %s: Invalid magic in filter", "PLERROR260");
            return kBadMagic;
        }
        if (filter->categories == 0) {
            QEL_ERROR_RECORD("ERROR: %s: Invalid filter category 0x%x", "PLERROR254", filter->categories);
            return kInvalid;
        }
        if (filter->categories >= 8) {
            QEL_ERROR_RECORD("ERROR: %s: Invalid filter category 0x%x", "PLERROR255", filter->categories);
            return kInvalid;
        }
    }
    // The binding is reached through this local, so it has to stay in scope until the inner call
    // has returned.
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR261");
    if (call.get() == nullptr) return kNotFound;
    return qel_plc_shim_get_stat_async(call.get(), input, filter, req, handle);
}

QEL_API cerrno qel_plc_pmap_get_stat_result(const qel_async_handle *handle, qel_plc_stat_result **result) {
    // The status travels in three steps: the shim sets it in its answer, the provide call copies
    // it to the operation's head, and here it is written into the record that the client gets. The
    // client then owns the record.
    return fetch<qel_plc_stat_result>(handle, result, QEL_PLC_OPCODE_STAT_GET, [](qel_plc_stat_result *r, uint32_t status) {
        if (r != nullptr) r->status = status;
        return r;
    });
}

QEL_API cerrno qel_plc_pmap_free_stat_result(qel_plc_stat_result **result) {
    if (result == nullptr) return kInvalid;
    // The client's pointer is nulled first, so freeing twice through the same variable does no
    // harm.
    free_stat_result(std::exchange(*result, nullptr));
    return 0;
}

// For async shims, which hold an operation rather than the request: the pointer leads into the
// record and stays owned by the operation.
QEL_API qel_plc_stat_request *qel_plc_shim_pmap_get_stat_ctx(qel_async_ctx *ctx) {
    qel_plc_stat_result *r = carried<qel_plc_stat_result>(ctx, QEL_PLC_OPCODE_STAT_GET);
    return r != nullptr ? &r->request : nullptr;
}

// Gives the shim room for class_count answers in the very record that carries the request. Only
// blocks for the requested categories are made; the pointers of the other categories stay null.
// *answer is written only on success.
QEL_API cerrno qel_plc_shim_stat_result_alloc(qel_plc_stat_request *request, uint64_t class_count,
                                              qel_plc_stat_result **answer) {
    if (request == nullptr || answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR428");
        return kInvalid;
    }
    if (class_count == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid class count %d", "PLERROR421", int(class_count));
        return kInvalid;
    }
    // Steps back from the request to the record around it. The request must therefore be the one
    // handed to the shim, not a copy of it, or the result would point to unrelated memory.
    auto *r = reinterpret_cast<qel_plc_stat_result *>(reinterpret_cast<char *>(request) -
                                                      offsetof(qel_plc_stat_result, request));
    free_classes(*r);  // a second call starts afresh
    r->pmap_handle = request->pmap_handle;
    r->request_word = &request->word;
    r->class_count = class_count;
    const uint32_t cat = request->categories;
    r->classes = static_cast<qel_plc_class_stat *>(zalloc(sizeof(qel_plc_class_stat) * class_count));
    // The count is noted with the array's address so that the provide call can later hold the
    // shim's class_count against it. An array that could not be noted is not used.
    if (r->classes == nullptr || !note_room(r->classes, class_count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate stats data", "PLERROR422");
        qel_named_free(std::exchange(r->classes, nullptr));
        return kNoMemory;
    }
    void *blocks = nullptr;
    qel_plc_stat_holder *matches = nullptr;
    qel_plc_stat_holder *actions = nullptr;
    const char *failed = nullptr;
    const char *code = nullptr;
    // The allocations sit in the conditions of one chain, so the first failure stops the later
    // ones. If the action holders fail, for example, blocks and matches may both be set and
    // actions is null; that is why the cleanup frees only the first two.
    if ((cat & QEL_PLC_STAT_CLASS) != 0 && (blocks = zalloc(QEL_PLC_CLASS_STATS_SIZE * class_count)) == nullptr) {
        failed = "ERROR: %s: Failed to allocate class stats";
        code = "PLERROR423";
    } else if ((cat & QEL_PLC_STAT_MATCH) != 0 &&
               (matches = static_cast<qel_plc_stat_holder *>(zalloc(sizeof(qel_plc_stat_holder) * class_count))) ==
                   nullptr) {
        failed = "ERROR: %s: Failed to allocate match stats";
        code = "PLERROR424";
    } else if ((cat & QEL_PLC_STAT_ACTION) != 0 &&
               (actions = static_cast<qel_plc_stat_holder *>(zalloc(sizeof(qel_plc_stat_holder) * class_count))) ==
                   nullptr) {
        failed = "ERROR: %s: Failed to allocate action stats";
        code = "PLERROR425";
    }
    if (failed != nullptr) {
        QEL_ERROR_RECORD(failed, code);
        qel_named_free(blocks);
        qel_named_free(matches);
        // free_classes would not do here: the class entries do not point to the blocks and holders
        // yet.
        forget_rooms({r->classes});
        qel_named_free(r->classes);
        r->classes = nullptr;
        return kNoMemory;
    }
    for (uint64_t i = 0; i < class_count; ++i) {
        qel_plc_class_stat &c = r->classes[i];
        // Each class gets its slice of the shared block: class 0 its start, class 2 the address 2
        // * QEL_PLC_CLASS_STATS_SIZE further on. free_classes relies on class 0 holding the start.
        if (blocks != nullptr) c.class_stats = static_cast<uint8_t *>(blocks) + i * QEL_PLC_CLASS_STATS_SIZE;
        if (matches != nullptr) {
            // The holders are made before any element is appended, and a zeroed queue head is
            // still initialised before use.
            qel_queue_init(&matches[i].elems, 1);
            c.match_stats = &matches[i];
        }
        if (actions != nullptr) {
            qel_queue_init(&actions[i].elems, 1);
            c.action_stats = &actions[i];
        }
    }
    *answer = r;
    return 0;
}

// Ends the query with the shim's answer, which may be the library's record or one of the shim's
// own. The class count is checked before the loop below walks the classes.
QEL_API cerrno qel_plc_shim_pmap_provide_get_stat_result(qel_async_ctx *ctx, qel_plc_stat_result *answer) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_STAT_GET) return kInvalid;
    if (answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Function provide stat got null result", "PLERROR788");
        // A shim without an answer still ends the operation, so the client gets kNotFound instead
        // of waiting.
        return plc_shim_set_op_result(ctx, kNotFound);
    }
    if (!within_room(answer->classes, &answer->class_count, "stat classes")) {
        plc_shim_set_op_result(ctx, kInvalid);
        return kInvalid;
    }
    // When a shim is known for this thread, its id is added to each class handle, so the client
    // sees handles that name their shim. The first failure ends the operation with that error.
    if (uint16_t shim = 0; current_shim(&shim)) {
        for (uint64_t i = 0; i < answer->class_count && answer->classes != nullptr; ++i) {
            if (const cerrno rc = qel_plc_shim_append_shim_id_to_handle(&answer->classes[i].class_handle, shim);
                rc != 0) {
                QEL_ERROR_RECORD("ERROR: %s: Failed to append shim id to class handle", "PLERROR832");
                return plc_shim_set_op_result(ctx, rc);
            }
        }
    }
    // Stays null when the answer is the record already carried, so a record is not freed while the
    // operation holds it. It also stays null if provide does not run the function, and then
    // nothing is freed.
    qel_plc_stat_result *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = answer->status;
        if (a.request != answer) replaced = static_cast<qel_plc_stat_result *>(std::exchange(a.request, answer));
    });
    // A shim that answered in a record of its own leaves the library's.
    free_stat_result(replaced);
    return rc;
}

QEL_API cerrno qel_plc_match_stat_append_generic(qel_plc_stat_holder *holder, uint32_t match_type, uint32_t value,
                                                 qel_plc_stat_elem **elem) {
    // The counter block is 24 bytes for a generic match and 16 for a generic action; police takes
    // 72 and queueing 64. The kind tells the reader which of these layouts follows the element.
    return append_stat(holder, match_type, value, elem, QEL_PLC_STAT_GENERIC, 24, true, "PLERROR358", "PLERROR359");
}

QEL_API cerrno qel_plc_action_stat_append_generic(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value,
                                                  qel_plc_stat_elem **elem) {
    return append_stat(holder, action_type, value, elem, QEL_PLC_STAT_GENERIC, 16, false, "PLERROR360", "PLERROR361");
}

QEL_API cerrno qel_plc_action_stat_append_police(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value,
                                                 qel_plc_stat_elem **elem) {
    return append_stat(holder, action_type, value, elem, QEL_PLC_STAT_POLICE, 72, false, "PLERROR362", "PLERROR363");
}

QEL_API cerrno qel_plc_action_stat_append_queueing(qel_plc_stat_holder *holder, uint32_t action_type, uint32_t value,
                                                   qel_plc_stat_elem **elem) {
    return append_stat(holder, action_type, value, elem, QEL_PLC_STAT_QUEUEING, 64, false, "PLERROR364",
                       "PLERROR365");
}

QEL_API qel_plc_stat_elem *qel_plc_match_stat_get_next(qel_plc_stat_holder *holder, qel_plc_stat_elem *prev) {
    return stat_next(holder, prev);
}

QEL_API qel_plc_stat_elem *qel_plc_action_stat_get_next(qel_plc_stat_holder *holder, qel_plc_stat_elem *prev) {
    return stat_next(holder, prev);
}

QEL_API cerrno qel_plc_match_stat_holder_size(const qel_plc_stat_holder *holder, uint64_t *size) {
    return stat_size(holder, size, "PLERROR374");
}

QEL_API cerrno qel_plc_action_stat_holder_size(const qel_plc_stat_holder *holder, uint64_t *size) {
    return stat_size(holder, size, "PLERROR375");
}

// ---- Clearing ----

QEL_API cerrno qel_plc_shim_clear_stat_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input,
                                             const qel_async_req *req, qel_async_handle *handle) {
    if (bind == nullptr || input == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // The shim that owns the policy map clears its statistics.
    qel_plc_shim_entry *e = serving(bind, QEL_PLC_HANDLE_SHIM(input->pmap_handle));
    if (e == nullptr) return kInvalid;
    auto *r = static_cast<qel_plc_stat_clear_request *>(zalloc(sizeof(qel_plc_stat_clear_request)));
    if (r == nullptr) return kNoMemory;
    r->pmap_handle = input->pmap_handle;
    // The answer word is allocated apart from the request so that the client can be given it alone
    // while the rest of the record is freed. Allocating it now also means that providing the
    // answer cannot fail for want of memory.
    r->answer = static_cast<uint32_t *>(zalloc(sizeof(uint32_t)));
    if (r->answer == nullptr || copy_classes(*input, &r->class_count, &r->class_handles) != 0) {
        free_clear_request(r);
        return kNoMemory;
    }
    const qel_plc_shim_handlers &h = e->handlers;
    return start(
        kClear, bind, e, r, h.stat_clear_async != nullptr, h.stat_clear_sync != nullptr, plc_shim_clear_stat_sync,
        req, handle,
        [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) { return h.stat_clear_async(e->info, rec, r, op_id); },
        [] {});
}

QEL_API void plc_shim_clear_stat_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_stat_clear_request *r = carried<qel_plc_stat_clear_request>(ctx, QEL_PLC_OPCODE_STAT_CLEAR);
    // Starts at 0, so a handler that writes nothing provides 0.
    uint32_t answer = 0;
    traced_call(ctx->op_id, kClear.sync_name, rec->client_handle, e->shim_id,
                [&] { return e->handlers.stat_clear_sync(e->info, rec, r, &answer); });
    qel_plc_shim_pmap_provide_clear_stat_result(ctx, answer);
}

QEL_API cerrno qel_plc_pmap_clear_stat_async(uint32_t client_handle, const qel_plc_pmap_input *input,
                                             const qel_async_req *req, qel_async_handle *handle) {
    if (const cerrno rc = check_input(input, req, handle); rc != 0) return rc;
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR261");
    if (call.get() == nullptr) return kNotFound;
    return qel_plc_shim_clear_stat_async(call.get(), input, req, handle);
}

QEL_API cerrno qel_plc_pmap_get_clear_stat_result(const qel_async_handle *handle, uint32_t **answer) {
    return fetch<qel_plc_stat_clear_request>(handle, answer, QEL_PLC_OPCODE_STAT_CLEAR, [](qel_plc_stat_clear_request *r, uint32_t) {
        // The word is taken out of the record before the record is freed, or free_clear_request
        // would free it too. The client owns the word from here and gives it back through
        // qel_plc_pmap_free_clear_stat_result.
        uint32_t *word = r != nullptr ? std::exchange(r->answer, nullptr) : nullptr;
        free_clear_request(r);
        return word;
    });
}

QEL_API cerrno qel_plc_pmap_free_clear_stat_result(uint32_t *answer) {
    if (answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR092");
        return kInvalid;
    }
    qel_named_free(answer);
    return 0;
}

// Points to the word inside the operation's record, so the caller must not free it.
QEL_API uint32_t *qel_plc_shim_get_clear_stat_result(qel_async_ctx *ctx) {
    qel_plc_stat_clear_request *r = carried<qel_plc_stat_clear_request>(ctx, QEL_PLC_OPCODE_STAT_CLEAR);
    return r != nullptr ? r->answer : nullptr;
}

QEL_API cerrno qel_plc_shim_pmap_provide_clear_stat_result(qel_async_ctx *ctx, uint32_t answer) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_STAT_CLEAR) return kInvalid;
    // Unlike the other two provide calls, this one copies a value into the carried record and
    // replaces nothing, so there is nothing to free afterwards.
    return qel::net::provide(kService, ctx, [&] {
        if (auto *r = static_cast<qel_plc_stat_clear_request *>(area(ctx).request); r != nullptr && r->answer)
            *r->answer = answer;
    });
}

// ---- Client data ----

QEL_API cerrno qel_plc_shim_pmap_client_data_async(qel_plc_client_bind *bind, const qel_async_req *req,
                                                   qel_async_handle *handle) {
    if (bind == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // This query names no policy map, so no shim id can be read from a handle. The last shim of
    // the binding is asked, provided that it still serves the binding; with no such shim the call
    // fails.
    qel_plc_shim_entry *e = bind->last_shim != nullptr ? serving(bind, bind->last_shim->index) : nullptr;
    if (e == nullptr) return kInvalid;
    auto *r = static_cast<qel_plc_client_data_result *>(zalloc(sizeof(qel_plc_client_data_result)));
    if (r == nullptr) return kNoMemory;
    const qel_plc_shim_handlers &h = e->handlers;
    return start(
        kClientData, bind, e, r, h.pmap_client_data_async != nullptr, h.pmap_client_data_sync != nullptr,
        plc_shim_pmap_get_client_data_sync, req, handle,
        [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) { return h.pmap_client_data_async(e->info, rec, op_id); },
        [] {});
}

QEL_API void plc_shim_pmap_get_client_data_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    // The handler fills the operation's own record in place, and the same pointer is then
    // provided, so no record is swapped or freed.
    qel_plc_client_data_result *r = carried<qel_plc_client_data_result>(ctx, QEL_PLC_OPCODE_CLIENT_DATA);
    traced_call(ctx->op_id, kClientData.sync_name, rec->client_handle, e->shim_id,
                [&] { return e->handlers.pmap_client_data_sync(e->info, rec, r); });
    qel_plc_shim_pmap_provide_client_data_result(ctx, r);
}

QEL_API cerrno qel_plc_pmap_get_client_data_async(uint32_t client_handle, const qel_async_req *req,
                                                  qel_async_handle *handle) {
    if (req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR243");
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "PLERROR259");
        return kBadMagic;
    }
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR261");
    if (call.get() == nullptr) return kNotFound;
    return qel_plc_shim_pmap_client_data_async(call.get(), req, handle);
}

QEL_API cerrno qel_plc_pmap_get_client_data_result(const qel_async_handle *handle, qel_plc_client_data_result **result) {
    // The status is written into the record, and the record passes to the client, who frees it
    // with qel_plc_pmap_free_client_data_result.
    return fetch<qel_plc_client_data_result>(handle, result, QEL_PLC_OPCODE_CLIENT_DATA, [](qel_plc_client_data_result *r, uint32_t status) {
        if (r != nullptr) r->status = status;
        return r;
    });
}

QEL_API cerrno qel_plc_pmap_free_client_data_result(qel_plc_client_data_result *result) {
    if (result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR092");
        return kInvalid;
    }
    // Takes the pointer by value, so the caller's variable is not cleared as it is for statistics
    // results.
    free_client_data(result);
    return 0;
}

// The async handler gets only an operation id, not the record, so a shim fetches the record here,
// sizes it with the alloc call and then provides it.
QEL_API qel_plc_client_data_result *qel_plc_shim_get_client_data_result(qel_async_ctx *ctx) {
    return carried<qel_plc_client_data_result>(ctx, QEL_PLC_OPCODE_CLIENT_DATA);
}

QEL_API cerrno qel_plc_shim_pmap_get_client_data_result_alloc(uint64_t count, qel_plc_client_data_result *answer) {
    if (count == 0 || answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL input arguments", "PLERROR613");
        return kInvalid;
    }
    free_client_data_entries(*answer);  // a second call starts afresh
    answer->entries = static_cast<qel_plc_client_data_entry *>(zalloc(sizeof(qel_plc_client_data_entry) * count));
    if (answer->entries == nullptr || !note_room(answer->entries, count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate array", "PLERROR990");
        qel_named_free(std::exchange(answer->entries, nullptr));
        return kNoMemory;
    }
    // Set before the targets are allocated, so that a failure in the loop frees the right entries.
    // With a count of 3 and a failure at the second, entry 0 has a block to free and entries 1 and
    // 2 are still null.
    answer->count = count;
    for (uint64_t i = 0; i < count; ++i) {
        answer->entries[i].targets = zalloc(QEL_PLC_CLIENT_DATA_TARGETS_SIZE);
        if (answer->entries[i].targets == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate target array of size 1", "PLERROR390");
            free_client_data_entries(*answer);
            return kNoMemory;
        }
    }
    return 0;
}

QEL_API cerrno qel_plc_shim_pmap_provide_client_data_result(qel_async_ctx *ctx, qel_plc_client_data_result *answer) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_CLIENT_DATA || answer == nullptr) return kInvalid;
    // Entries and count come back from the shim, so they are checked against the room noted at
    // allocation before the client can walk them.
    if (!within_room(answer->entries, &answer->count, "client data")) {
        plc_shim_set_op_result(ctx, kInvalid);
        return kInvalid;
    }
    qel_plc_client_data_result *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        // A different record takes the place of the carried one, and the old one is freed after
        // provide returns. If it is the same record, freeing it would pull the answer from under
        // the client.
        if (a.request != answer) replaced = static_cast<qel_plc_client_data_result *>(std::exchange(a.request, answer));
    });
    free_client_data(replaced);
    return rc;
}

}  // extern "C"
