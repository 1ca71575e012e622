// Reading policy maps and their classes: the classes of given policy maps
// (one shim for all of them), a policy map's content by handle, and policy
// maps by name, served by a shim's handler or by the library from its key
// tables. The request and its answer go with the operation unless the
// client fetched the answer.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_stat.h>
#include <qel/qel_string.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "plc_internal.h"
#include "plc_query.h"

namespace qel::plc {
namespace {

// The clean-up functions below rely on this memory being zeroed: they run over half-built records
// too, and a pointer that was not set yet must read as null.
void *zalloc(size_t size) noexcept { return query_zalloc(size); }

// ---- Records ----

void free_class_lists(qel_plc_class_list *lists, uint64_t count) noexcept {
    // A null array is fine here whatever the count says, since an answer can be freed before its
    // lists were allocated.
    if (lists == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) {
        // The room noted for an array is looked up by its address, so it is forgotten before the
        // block goes back. A later allocation at the same address would otherwise meet the old
        // entry.
        forget_rooms({lists[i].handles});
        qel_named_free(lists[i].handles);
    }
    forget_rooms({lists});
    qel_named_free(lists);
}

// Frees an answer in any state of completion. While the answer is being built its count is still
// 0, so the list array goes without a walk over its entries, which hold nothing yet.
void free_class_answer(qel_plc_class_handles_result *r) noexcept {
    if (r == nullptr) return;
    forget_rooms({r->pmap_handles});
    qel_named_free(r->pmap_handles);
    free_class_lists(r->classes, r->count);
    qel_named_free(r);
}

void free_class_request(qel_async_ctx *ctx) {
    // The exchange empties the slot, so a second call finds null and returns. The request's own
    // pmap_handles is not freed here: it points to the array that belongs to the answer.
    auto *q = static_cast<qel_plc_class_get_request *>(std::exchange(area(ctx).request, nullptr));
    if (q == nullptr) return;
    free_class_answer(q->answer);
    qel_named_free(q);
}

// Releases the holders of each entry, then the array. count must be the number of entries the
// array was allocated with or a smaller one. After a failed allocation in
// qel_plc_shim_class_get_result_alloc some holders are still null when they are passed on.
void free_attrs(qel_plc_class_attr *attrs, uint64_t count) noexcept {
    if (attrs == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) {
        qel_plc_delete_action_holder(attrs[i].actions);
        qel_plc_delete_match_holder(attrs[i].matches);
    }
    forget_rooms({attrs});
    qel_named_free(attrs);
}

void free_by_handle(qel_plc_pmap_by_handle_result *r) noexcept {
    if (r == nullptr) return;
    qel_named_free(r->name);
    qel_named_free(r->target);
    // class_count can be nonzero while classes is null, because the name allocation sets it ahead
    // of the class allocation. free_attrs returns on the null array before it looks at the count.
    free_attrs(r->classes, r->class_count);
    qel_named_free(r);
}


void free_request(qel_plc_pmap_get_request *q) noexcept {
    if (q == nullptr) return;
    qel_named_free(q->class_handles);
    // The answer may use the very names array of the request. In that case it is left to
    // free_by_name below, so that it is freed once. The comparison reads by_name and so has to
    // come before by_name is freed.
    if (q->by_name == nullptr || q->by_name->names != q->names) free_names(q->names);
    free_by_handle(q->by_handle);
    free_by_name(q->by_name);
    qel_named_free(q);
}

// Release function of both the by-handle and the by-name operation, which carry the same request
// type. Clearing the slot first keeps a repeated call from freeing the request twice.
void free_carried(qel_async_ctx *ctx) {
    free_request(static_cast<qel_plc_pmap_get_request *>(std::exchange(area(ctx).request, nullptr)));
}

// The request of an operation, attached before anything can fail.
qel_plc_pmap_get_request *attach_request(qel_async_ctx *ctx, uint32_t opcode, uint64_t count) noexcept {
    // On failure nothing is attached, and the caller still has to discard the operation. After
    // success the operation owns the request, so callers clean up by discarding the operation and
    // do not free the request themselves.
    auto *q = static_cast<qel_plc_pmap_get_request *>(zalloc(sizeof(qel_plc_pmap_get_request)));
    if (q == nullptr) return nullptr;
    q->opcode = opcode;
    q->count = count;
    qel_async_impl_lock_op(ctx);
    area(ctx).request = q;
    qel_async_impl_unlock_op(ctx);
    return q;
}

// A by-handle answer shares no array with its request, so there is nothing to detach when the
// client takes it.
void no_took_over(qel_plc_pmap_get_request &, qel_plc_pmap_by_handle_result &) noexcept {}
// Once the client owns the answer, a shared names array is the client's too. Without this the
// request would still point to it, and free_request would free names that the client is reading.
void took_names(qel_plc_pmap_get_request &q, qel_plc_pmap_by_name_result &r) noexcept {
    if (r.names == q.names) q.names = nullptr;
}
// The answer owns the policy-map array the request points to.
void took_maps(qel_plc_class_get_request &q, qel_plc_class_handles_result &) noexcept { q.pmap_handles = nullptr; }

// The library's answer to class get-handles: each map's classes in
// key-table order.
cerrno serve_classes(qel_async_ctx *ctx, qel_plc_shim_entry *e, qel_plc_class_handles_result *answer) noexcept {
    for (uint64_t m = 0; m < answer->count; ++m) {
        // A first pass without a list only counts. A map without classes keeps its zeroed entry, a
        // null array with count 0, and is still part of the answer at its own index.
        const uint64_t n = plc_shim_collect_class_handles(answer->pmap_handles[m], nullptr);
        if (n == 0) continue;
        qel_plc_class_list &entry = answer->classes[m];
        entry.handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * n));
        // The array is stored in the entry before its room is noted, so on either failure it is
        // already reachable from the answer and goes when the caller discards the operation.
        if (entry.handles == nullptr || !note_room(entry.handles, n)) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR386");
            return kNoMemory;
        }
        // The second pass fills the array, starting at count 0 with room for n handles. The entry
        // takes the count this pass reports and not n, because the two passes are separate calls.
        qel_plc_handle_list list{0, entry.handles, n};
        plc_shim_collect_class_handles(answer->pmap_handles[m], &list);
        entry.count = list.count;
    }
    // The provide function turns down a thread without a current shim. No handler call has set one
    // on this path, so the shim is set here, and the object has to live until the provide call has
    // returned.
    const ServedShim served(e->shim_id);
    return qel_plc_shim_class_provide_get_handles_result(ctx, answer);
}

// The library's by-name answer: every policy map of the key table whose
// name equals a requested one (a later key wins).
cerrno serve_by_name(qel_async_ctx *ctx, qel_plc_shim_entry *e, qel_plc_pmap_get_request *q,
                     const char *const *names) noexcept {
    qel_plc_pmap_by_name_result *answer = nullptr;
    if (const cerrno rc = qel_plc_shim_pmap_create_get_result(nullptr, nullptr, q->count, &answer); rc != 0) {
        qel_async_impl_discard_ctx(ctx);
        return rc;
    }
    qel_async_impl_lock_op(ctx);
    // The answer is attached before it is filled, so from here on it is released together with the
    // operation.
    q->by_name = answer;
    qel_async_impl_unlock_op(ctx);
    // The search reads the caller's own names, because this path makes no copy of them in the
    // request. That works as the search is finished before the call returns.
    match_keys(pool_of(pools().pmap), names, answer);
    const ServedShim served(e->shim_id);
    return qel_plc_shim_pmap_provide_get_by_name_result(ctx, answer);
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// ---- Classes of policy maps ----

QEL_API cerrno plc_shim_class_get_all_handles_async(qel_plc_client_bind *bind, uint64_t count,
                                                    const uint64_t *pmap_handles, const qel_async_req *req,
                                                    qel_async_handle *handle) {
    // bind has to stay retained for the whole call; qel_plc_class_get_handles_async sees to that
    // with its CallBinding.
    if (bind == nullptr || count == 0 || pmap_handles == nullptr || req == nullptr || handle == nullptr)
        return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_CLASS_GET_HANDLES, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: async impl context creation failed[%s]", "PLERROR408", cerr_strerror(rc));
        return rc;
    }
    // The result is checked only after the slot and the release function are set.
    // free_class_request accepts a null request, so the operation can be discarded whether this
    // allocation worked or not.
    auto *q = static_cast<qel_plc_class_get_request *>(zalloc(sizeof(qel_plc_class_get_request)));
    qel_async_impl_lock_op(ctx);
    area(ctx).request = q;
    area(ctx).on_free = free_class_request;
    qel_async_impl_unlock_op(ctx);
    // Discarding the operation also releases q and the answer with its arrays, so neither may be
    // touched after this has run. Each later refusal up to the choice of handler goes through
    // here.
    auto refused = [&](cerrno rc) {
        qel_async_impl_discard_ctx(ctx);
        QEL_ERROR_RECORD("ERROR: %s: qel_plc_shim_class_get_handles_alloc failed[%s]", "PLERROR409",
                         cerr_strerror(rc));
        return rc;
    };
    if (q == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocated the get ctx struct", "PLERROR372");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    // The answer hangs on the request from the start, so the failures below need no clean-up of
    // their own.
    auto *answer = q->answer =
        static_cast<qel_plc_class_handles_result *>(zalloc(sizeof(qel_plc_class_handles_result)));
    if (answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR379");
        return refused(kNoMemory);
    }
    if ((answer->pmap_handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * count))) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR350");
        return refused(kNoMemory);
    }
    // The noted rooms are what the provide function later checks the counts against. A handler
    // that was asked about 2 maps and sets the answer's count to 3 is refused there, before any
    // loop runs past the arrays.
    if ((answer->classes = static_cast<qel_plc_class_list *>(zalloc(sizeof(qel_plc_class_list) * count))) == nullptr ||
        !note_room(answer->classes, count) || !note_room(answer->pmap_handles, count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate data array of size %d", "PLERROR385", int(count));
        return refused(kNoMemory);
    }
    // All the maps of one shim: the first difference refuses the query.
    const uint32_t shim_id = QEL_PLC_HANDLE_SHIM(pmap_handles[0]);
    // Comparing neighbours is enough, as a run without a difference has the shim of the first
    // handle throughout. With shims 3, 3, 5 the check at i = 2 finds 5 after 3, records both and
    // refuses with kNotPermitted.
    for (uint64_t i = 1; i < count; ++i) {
        const uint32_t id = QEL_PLC_HANDLE_SHIM(pmap_handles[i]);
        const uint32_t before = QEL_PLC_HANDLE_SHIM(pmap_handles[i - 1]);
        if (id != before) {
            QEL_ERROR_RECORD("ERROR: %s: Mix shim handles id[%u] [%u]", "PLERROR570", id, before);
            return refused(kNotPermitted);
        }
    }
    qel_plc_shim_entry *e = serving(bind, shim_id);
    if (e == nullptr) return refused(kInvalid);
    // The caller's array is copied, so it need not outlive this call. The count is set only now
    // that both arrays exist and the query is accepted.
    std::memcpy(answer->pmap_handles, pmap_handles, sizeof(uint64_t) * count);
    answer->count = count;
    q->count = count;
    // This is a second pointer to the answer's array and not a copy. The answer frees it, and
    // took_maps clears this pointer when the client takes the answer.
    q->pmap_handles = answer->pmap_handles;
    qel_async_impl_lock_op(ctx);
    // The operation was created before the shim was known, so its entry is filled in afterwards.
    // The by-handle and by-name queries find their shim first and pass it to open_op.
    area(ctx).entry = e;
    qel_async_impl_unlock_op(ctx);

    const qel_plc_shim_handlers &h = e->handlers;
    cerrno rc = 0;
    // One of the two handlers exists in this branch, so when the async flag is false the sync
    // handler is there and the second flag can be a plain true. With neither handler the library
    // answers itself, and only on that path is a failure followed by a discard here.
    if (h.class_get_handles_async != nullptr || h.class_get_handles_sync != nullptr)
        rc = hand_over(ctx, bind, e, h.class_get_handles_async != nullptr, true, "class.get_handles_async",
                       plc_shim_native_class_get_handles_sync, [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) {
                           return h.class_get_handles_async(e->info, rec, q, op_id);
                       });
    else if ((rc = serve_classes(ctx, e, answer)) != 0)
        qel_async_impl_discard_ctx(ctx);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: failed func plc_shim_class_get_all_handles[%s]", "PLERROR107", cerr_strerror(rc));
    return rc;
}

// Runs the sync handler for an operation; arg is the shim entry. The handler fills q->answer in
// place, and the answer is then provided from here, so a sync handler does not have to call the
// provide function.
QEL_API void plc_shim_native_class_get_handles_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    // Without a bind record the handler is not called and no answer is provided from here.
    if (rec == nullptr) return;
    auto *q = carried_request<qel_plc_class_get_request>(ctx, {QEL_PLC_OPCODE_CLASS_GET_HANDLES});
    traced_call(ctx->op_id, "class.get_handles_sync", rec->client_handle, e->shim_id,
                [&] { return e->handlers.class_get_handles_sync(e->info, rec, q, q->answer); });
    qel_plc_shim_class_provide_get_handles_result(ctx, q->answer);
}

// Lets a shim that has only the operation at hand reach the answer it has to fill. The result is
// null when no matching request is carried.
QEL_API qel_plc_class_handles_result *qel_plc_shim_get_class_handles_result(qel_async_ctx *ctx) {
    auto *q = carried_request<qel_plc_class_get_request>(ctx, {QEL_PLC_OPCODE_CLASS_GET_HANDLES});
    return q != nullptr ? q->answer : nullptr;
}

// Gives the entry of one policy map an array for count handles. A map without classes needs no
// call, since its zeroed entry already means none, and a count of 0 is refused.
QEL_API cerrno qel_plc_shim_class_get_handles_result_alloc(uint64_t count, void *, qel_plc_class_list *entry) {
    if (count == 0 || entry == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid or NULL arguments", "PLERROR427");
        return kInvalid;
    }
    // The new array is complete, room included, before the entry is touched, so a failure leaves
    // the entry with its former array and count.
    auto *handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * count));
    if (handles == nullptr || !note_room(handles, count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR387");
        qel_named_free(handles);
        return kNoMemory;
    }
    // Calling this again for the same entry replaces the array. The former one and its noted room
    // go first, and its handles are not carried over.
    forget_rooms({entry->handles});
    qel_named_free(std::exchange(entry->handles, handles));
    // The count is the full size asked for. A shim that writes fewer handles has to lower it, or
    // the provide function treats the zeros at the end as handles too.
    entry->count = count;
    return 0;
}

QEL_API cerrno qel_plc_shim_class_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_class_handles_result *answer) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_CLASS_GET_HANDLES || answer == nullptr) return kInvalid;
    uint16_t shim = 0;
    // Needs a current shim on the calling thread, so a thread on which none is set gets
    // kNotPermitted and the answer is not looked at.
    if (!current_shim(&shim)) {
        QEL_ERROR_RECORD("ERROR: %s: failed qel_thread_getspecific", "PLCERROR934");
        return kNotPermitted;
    }
    // The maps' count, then each map's classes.
    bool fits = within_room(answer->pmap_handles, &answer->count, "class lists");
    // The check stands before "&& fits" so that it runs even after an earlier one has failed. The
    // outer arrays come first because the loop below walks the lists by answer->count.
    fits = within_room(answer->classes, &answer->count, "class lists") && fits;
    for (uint64_t m = 0; answer->classes != nullptr && m < answer->count; ++m)
        fits = within_room(answer->classes[m].handles, &answer->classes[m].count, "class handles") && fits;
    // All counts are checked before the first append_shim call, since those calls work through as
    // many handles as the counts say.
    if (!fits) return answer_refused(ctx);
    if (const cerrno rc = append_shim(ctx, answer->pmap_handles, answer->count); rc != 0) return rc;
    // A map without classes passes a null array with count 0 here.
    for (uint64_t m = 0; answer->classes != nullptr && m < answer->count; ++m)
        if (const cerrno rc = append_shim(ctx, answer->classes[m].handles, answer->classes[m].count); rc != 0)
            return rc;
    // The member pointer names the request field that holds this kind of answer, which lets the
    // three provide functions share one routine. The last argument is the matching release
    // function.
    return provide_answer(ctx, QEL_PLC_OPCODE_CLASS_GET_HANDLES, answer, &qel_plc_class_get_request::answer,
                          free_class_answer);
}

QEL_API cerrno qel_plc_class_get_handles_async(uint32_t client_handle, uint64_t count, const uint64_t *pmap_handles,
                                               const qel_async_req *req, qel_async_handle *handle) {
    if (client_handle == 0 || pmap_handles == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR087");
        return kInvalid;
    }
    if (count == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid count of policy maps %d", "PLERROR276", int(count));
        return kInvalid;
    }
    if (bad_req(req, "PLERROR287")) return kBadMagic;
    // The binding is held by this object until the function returns, which covers the whole inner
    // call. An unknown client handle ends in kNotFound before any operation exists.
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR072");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_class_get_all_handles_async(call.get(), count, pmap_handles, req, handle);
}

QEL_API cerrno qel_plc_class_get_handles_result(const qel_async_handle *handle, qel_plc_class_handles_result **result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR269");
        return kInvalid;
    }
    // took_maps cuts the request's pointer into the answer as part of the handover. The client
    // then owns the result and gives it back through qel_plc_class_free_get_handles_result.
    const cerrno rc = fetch_answer(handle, QEL_PLC_OPCODE_CLASS_GET_HANDLES, &qel_plc_class_get_request::answer,
                                   result, took_maps);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: Operation discarded", "PLERROR082");
    return rc;
}

QEL_API cerrno qel_plc_class_free_get_handles_result(qel_plc_class_handles_result *result) {
    if (result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR094");
        return kInvalid;
    }
    free_class_answer(result);
    return 0;
}

// ---- A policy map by handle ----

QEL_API cerrno plc_shim_pmap_get_by_handle_async(qel_plc_client_bind *bind, const qel_plc_pmap_input *input,
                                                 uint32_t option, const qel_async_req *req, qel_async_handle *handle) {
    if (bind == nullptr || input == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // The shim comes from the policy-map handle and is looked up before the operation is created,
    // so a bad handle leaves nothing to discard.
    qel_plc_shim_entry *e = serving(bind, QEL_PLC_HANDLE_SHIM(input->pmap_handle));
    if (e == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: invalid handle/shim_id to get pmap byhandle async[%lx]", "PLERROR567",
                         static_cast<unsigned long>(input->pmap_handle));
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    // No request exists yet, hence the null; attach_request adds it next. free_carried is in place
    // from the start, so each later failure only has to discard the operation.
    if (const cerrno rc = open_op(bind, QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE, e,
                                  static_cast<qel_plc_pmap_get_request *>(nullptr), free_carried, req, handle, &ctx);
        rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", "PLERROR368", cerr_strerror(rc));
        return rc;
    }
    qel_plc_pmap_get_request *q = attach_request(ctx, QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE, 0);
    // Two failures share one way out, both with kNoMemory. A missing request records PLERROR380
    // and then PLERROR426; a failed copy of the classes records PLERROR382 and then PLERROR426.
    const char *failed = q == nullptr ? "PLERROR380" : nullptr;
    if (q != nullptr && copy_classes(*input, &q->count, &q->class_handles) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate info array of size %d", "PLERROR382", int(input->class_count));
        failed = "PLERROR426";
    }
    if (failed != nullptr) {
        if (q == nullptr) QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", failed);
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocated shim get ctx", "PLERROR426");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    q->pmap_handle = input->pmap_handle;
    q->option = option;
    q->by_handle = static_cast<qel_plc_pmap_by_handle_result *>(zalloc(sizeof(qel_plc_pmap_by_handle_result)));
    if (q->by_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocated the result struct", "PLERROR373");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    // The two input values travel in the answer and are not set in the request, so a handler finds
    // them in by_handle.
    q->by_handle->values[0] = input->values[0];
    q->by_handle->values[1] = input->values[1];
    const qel_plc_shim_handlers &h = e->handlers;
    // Unlike the other two queries this one has no answer from the key tables. The missing handler
    // is recorded, and hand_over is still called, with both flags false, to settle the operation.
    if (h.pmap_get_async == nullptr && h.pmap_get_sync == nullptr)
        QEL_ERROR_RECORD("ERROR: %s: No handler registered for pmap get by handle", "PLERROR703");
    return hand_over(ctx, bind, e, h.pmap_get_async != nullptr, h.pmap_get_sync != nullptr, "pmap.get_async",
                     plc_shim_native_pmap_get_sync,
                     [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) { return h.pmap_get_async(e->info, rec, q, op_id); });
}

QEL_API void plc_shim_native_pmap_get_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_pmap_get_request *q = qel_plc_shim_get_pmap_get_ctx(ctx);
    traced_call(ctx->op_id, "pmap.get_sync", rec->client_handle, e->shim_id,
                [&] { return e->handlers.pmap_get_sync(e->info, rec, q, q->by_handle); });
    // The answer is provided as the handler left it, whatever traced_call returned.
    qel_plc_shim_pmap_provide_get_by_handle_result(ctx, q->by_handle);
}

QEL_API cerrno qel_plc_pmap_get_by_handle_async(uint32_t client_handle, const qel_plc_pmap_input *input,
                                                uint32_t option, const qel_async_req *req, qel_async_handle *handle) {
    if (handle == nullptr || input == nullptr || req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR088");
        return kInvalid;
    }
    if (input->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in pmap_input", "PLERROR285");
        return kBadMagic;
    }
    // A null array is accepted with a class count of 0, which asks for the policy map without
    // naming classes.
    if (input->class_count > 0 && input->class_handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid class handle array", "PLERROR452");
        return kInvalid;
    }
    if (bad_req(req, "PLERROR285")) return kBadMagic;
    if (option > 3) {
        QEL_ERROR_RECORD("ERROR: %s: Not valid option passed as arg", "PLERROR286");
        return kBadMagic;
    }
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR073");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_pmap_get_by_handle_async(call.get(), input, option, req, handle);
}

QEL_API cerrno qel_plc_pmap_get_by_handle_result(const qel_async_handle *handle, qel_plc_pmap_by_handle_result **result) {
    // On success the client owns the answer and returns it through
    // qel_plc_pmap_free_get_by_handle_result.
    return fetch_answer(handle, QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE, &qel_plc_pmap_get_request::by_handle, result,
                        no_took_over);
}

QEL_API cerrno qel_plc_pmap_free_get_by_handle_result(qel_plc_pmap_by_handle_result *result) {
    if (result == nullptr) return kInvalid;
    free_by_handle(result);
    return 0;
}

// Both policy-map queries carry the same request type, so one accessor serves both opcodes. Which
// of by_handle and by_name is in use follows from the request's opcode.
QEL_API qel_plc_pmap_get_request *qel_plc_shim_get_pmap_get_ctx(qel_async_ctx *ctx) {
    return carried_request<qel_plc_pmap_get_request>(
        ctx, {QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE, QEL_PLC_OPCODE_PMAP_GET_BY_NAME});
}

QEL_API cerrno qel_plc_shim_pmap_get_by_handle_result_alloc(qel_plc_pmap_get_request *request,
                                                            qel_plc_pmap_by_handle_result *answer) {
    if (request == nullptr || answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL input arguments", "PLERROR413");
        return kInvalid;
    }
    // Both buffers are allocated before the answer changes, so a shim sees either both replaced
    // or, after kNoMemory, the answer as it was.
    auto *name = static_cast<char *>(zalloc(kNameSize));
    if (name == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate name array of size 1", "PLERROR389");
        return kNoMemory;
    }
    auto *target = static_cast<char *>(zalloc(kNameSize));
    if (target == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate target array of size 1", "PLERROR390");
        qel_named_free(name);
        return kNoMemory;
    }
    // The classes stay until the class allocation replaces them.
    if (answer->classes == nullptr) answer->class_count = request->count;
    answer->pmap_handle = request->pmap_handle;
    // A repeated call frees the former strings, so pointers a shim kept to them are no longer
    // valid.
    qel_named_free(std::exchange(answer->name, name));
    qel_named_free(std::exchange(answer->target, target));
    return 0;
}

QEL_API cerrno qel_plc_shim_class_get_result_alloc(qel_plc_pmap_get_request *request, uint64_t count,
                                                   qel_plc_pmap_by_handle_result *answer) {
    if (request == nullptr || answer == nullptr || count == 0) {
        QEL_ERROR_RECORD("ERROR: %s: NULL input arguments", "PLERROR414");
        return kInvalid;
    }
    auto *attrs = static_cast<qel_plc_class_attr *>(zalloc(sizeof(qel_plc_class_attr) * count));
    bool ok = attrs != nullptr;
    // Each entry needs both holders. The loop stops at the first failure, and free_attrs then gets
    // the whole array, with the entries not reached still zeroed.
    for (uint64_t i = 0; ok && i < count; ++i)
        ok = (attrs[i].actions = qel_plc_create_action_holder()) != nullptr &&
             (attrs[i].matches = qel_plc_create_match_holder()) != nullptr;
    ok = ok && note_room(attrs, count);
    if (!ok) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate pmap attr array of size %d", "PLERROR391", int(count));
        free_attrs(attrs, count);
        return kNoMemory;
    }
    // Entry i names the class asked at i (while the answer's earlier count
    // and the request have one).
    const uint64_t asked = answer->classes == nullptr ? answer->class_count : 0;
    // The handles are filled in only if the name allocation ran first and no classes exist yet.
    // With 3 classes asked for, it sets class_count to 3; a call here with count 2 then gives
    // min(3, 2, 3) = 2, so entries 0 and 1 get their handles. A second call with count 4 finds
    // classes present, takes asked as 0 and leaves all 4 handles zero for the shim to set.
    const uint64_t named = request->class_handles != nullptr ? std::min({asked, count, request->count}) : 0;
    for (uint64_t i = 0; i < named; ++i) attrs[i].class_handle = request->class_handles[i];
    // The former entries are freed by their own count, so this has to come before class_count is
    // overwritten.
    free_attrs(std::exchange(answer->classes, attrs), answer->class_count);
    answer->class_count = count;
    return 0;
}

QEL_API cerrno qel_plc_shim_pmap_provide_get_by_handle_result(qel_async_ctx *ctx, qel_plc_pmap_by_handle_result *answer) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE || answer == nullptr) return kInvalid;
    // The class count is checked against the noted room first, because the loop below writes into
    // each entry up to that count.
    if (!within_room(answer->classes, &answer->class_count, "pmap classes")) return answer_refused(ctx);
    if (const cerrno rc = append_shim(ctx, &answer->pmap_handle, 1); rc != 0) return rc;
    for (uint64_t i = 0; answer->classes != nullptr && i < answer->class_count; ++i) {
        qel_plc_class_attr &c = answer->classes[i];
        if (const cerrno rc = append_shim(ctx, &c.class_handle, 1, "PLERROR833"); rc != 0) return rc;
        // cmap_handle counts as a handle only when its flag is set. A shim that fills the field
        // without the flag gets it passed on unchanged by this step.
        if ((c.flags & QEL_PLC_CLASS_ATTR_HAS_CMAP) != 0)
            if (const cerrno rc = append_shim(ctx, &c.cmap_handle, 1, "PLERROR833"); rc != 0) return rc;
    }
    return provide_answer(ctx, QEL_PLC_OPCODE_PMAP_GET_BY_HANDLE, answer, &qel_plc_pmap_get_request::by_handle,
                          free_by_handle);
}

// ---- Policy maps by name ----

QEL_API cerrno plc_shim_pmap_get_by_name_async(qel_plc_client_bind *bind, uint64_t count, const char *const *names,
                                               const qel_async_req *req, qel_async_handle *handle) {
    if (bind == nullptr || count == 0 || names == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    // Names carry no shim id as handles do, so the shim is taken from the client's binding.
    qel_plc_shim_entry *e = last_shim(bind);
    if (e == nullptr) return kInvalid;
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = open_op(bind, QEL_PLC_OPCODE_PMAP_GET_BY_NAME, e,
                                  static_cast<qel_plc_pmap_get_request *>(nullptr), free_carried, req, handle, &ctx);
        rc != 0)
        return rc;
    qel_plc_pmap_get_request *q = attach_request(ctx, QEL_PLC_OPCODE_PMAP_GET_BY_NAME, count);
    if (q == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR380");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    const qel_plc_shim_handlers &h = e->handlers;
    // With no handler the library answers at once from the caller's names, which is why this
    // stands before the names are copied.
    if (h.pmap_get_by_name_async == nullptr && h.pmap_get_by_name_sync == nullptr)
        return serve_by_name(ctx, e, q, names);
    // The handler works from the request, so the names are copied and the caller's strings need
    // not outlive the call.
    if ((q->names = make_names(count)) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate name array of size %d", "PLERROR395", int(count));
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR383");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    // A null name is skipped and its slot stays as make_names left it, so the later names keep
    // their index.
    for (uint64_t i = 0; i < count; ++i)
        if (names[i] != nullptr) sstrncpy(q->names[i], names[i], kNameSize);
    // The handler gets a blank answer here and can have its arrays made by
    // qel_plc_shim_pmap_get_by_name_result_alloc. On the library's own path serve_by_name attaches
    // an answer that already has them.
    q->by_name = static_cast<qel_plc_pmap_by_name_result *>(zalloc(sizeof(qel_plc_pmap_by_name_result)));
    if (q->by_name == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocated the result struct", "PLERROR370");
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    return hand_over(ctx, bind, e, h.pmap_get_by_name_async != nullptr, h.pmap_get_by_name_sync != nullptr,
                     "pmap.get_by_name_async", plc_shim_native_pmap_get_by_names_sync,
                     [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) {
                         return h.pmap_get_by_name_async(e->info, rec, q, op_id);
                     });
}

QEL_API void plc_shim_native_pmap_get_by_names_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_pmap_get_request *q = qel_plc_shim_get_pmap_get_ctx(ctx);
    traced_call(ctx->op_id, "pmap.get_by_name_sync", rec->client_handle, e->shim_id,
                [&] { return e->handlers.pmap_get_by_name_sync(e->info, rec, q, q->by_name); });
    // As with the other sync runners, the answer is provided here after the handler has returned,
    // so the handler only fills it.
    qel_plc_shim_pmap_provide_get_by_name_result(ctx, q->by_name);
}

QEL_API cerrno qel_plc_pmap_get_by_name_async(uint32_t client_handle, uint64_t count, const char *const *names,
                                              uint32_t option, const qel_async_req *req, qel_async_handle *handle) {
    if (req == nullptr || handle == nullptr || names == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR271");
        return kInvalid;
    }
    if (count == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid count of names %d", "PLERROR242", int(count));
        return kInvalid;
    }
    if (bad_req(req, "PLERROR241")) return kBadMagic;
    if (option > 3) {
        QEL_ERROR_RECORD("ERROR: %s: Not valid option passed as arg", "PLERROR288");
        return kBadMagic;
    }
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR076");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_pmap_get_by_name_async(call.get(), count, names, req, handle);
}

QEL_API cerrno qel_plc_pmap_get_by_name_result(const qel_async_handle *handle, qel_plc_pmap_by_name_result **result) {
    // took_names leaves the client as the only owner of a names array that request and answer
    // shared.
    return fetch_answer(handle, QEL_PLC_OPCODE_PMAP_GET_BY_NAME, &qel_plc_pmap_get_request::by_name, result,
                        took_names);
}

QEL_API cerrno qel_plc_pmap_free_get_by_name_result(qel_plc_pmap_by_name_result *result) {
    if (result == nullptr) return kInvalid;
    free_by_name(result);
    return 0;
}

QEL_API cerrno qel_plc_shim_pmap_get_by_name_result_alloc(qel_plc_pmap_get_request *request,
                                                          qel_plc_pmap_by_name_result *answer) {
    return alloc_by_name(request, answer,
                         {"PLERROR412", "PLERROR405", "PLERROR403", "ERROR: %s: Failed to allocate pmap status array of size %d"});
}

QEL_API cerrno qel_plc_shim_pmap_provide_get_by_name_result(qel_async_ctx *ctx, qel_plc_pmap_by_name_result *answer) {
    // Only a matching operation with an answer is checked and has its handles completed here. Null
    // arguments or another opcode go straight on to provide_answer, which is given the expected
    // opcode.
    if (answer != nullptr && ctx != nullptr && ctx->opcode == QEL_PLC_OPCODE_PMAP_GET_BY_NAME) {
        // The room check comes before append_shim, which works through the handles by the answer's
        // count.
        if (!by_name_fits(answer, "pmap by name")) return answer_refused(ctx);
        if (const cerrno rc = append_shim(ctx, answer->handles, answer->count); rc != 0) return rc;
    }
    return provide_answer(ctx, QEL_PLC_OPCODE_PMAP_GET_BY_NAME, answer, &qel_plc_pmap_get_request::by_name,
                          free_by_name<qel_plc_pmap_by_name_result>);
}

// The two unnamed arguments are ignored, and serve_by_name passes null for them. The caller owns
// the new answer until it is attached to a request or provided.
QEL_API cerrno qel_plc_shim_pmap_create_get_result(void *, void *, uint64_t count, qel_plc_pmap_by_name_result **answer) {
    return create_by_name(count, answer, {"PLERROR348", "PLERROR340", "PLERROR335"});
}

}  // extern "C"
