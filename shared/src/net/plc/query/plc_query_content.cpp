// Reading class maps by handle or by name: the request a shim is handed,
// the answers it fills, and the library's by-name answer from the key
// table when the shim has no handler. The request and its answer go with
// the operation unless the client fetched the answer.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_string.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "plc_internal.h"
#include "plc_query.h"

namespace qel::plc {

// Answers class-map queries by handle or by name. A client call checks its arguments and retains
// the binding; the shim-layer call then builds a request with its own copy of the input, opens an
// operation that carries it, and hands it to the shim's async or sync handler. The handler's
// answer comes back through a provide call, which checks array sizes and tags handles with the
// shim id, and the client fetches it. Request and answer may share an array, so the freeing code
// compares pointers to release it once.
bool bad_req(const qel_async_req *req, const char *code) noexcept {
    if (req->magic == QEL_INIT_MAGIC) return false;
    QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", code);
    return true;
}

// The remembered shim counts only while the client still has a bind in that shim's slot; otherwise
// the result is null, which begin turns into kInvalid.
qel_plc_shim_entry *last_shim(qel_plc_client_bind *bind) noexcept {
    qel_plc_shim_entry *e = bind->last_shim;
    if (e == nullptr || bind->binds[e->index] == nullptr) return nullptr;
    PLC_CHECK_ENTRY(e);
    return e;
}

// The id is range-checked before it indexes the binding's arrays: 0 and everything from kMaxShims
// up are refused, as are shims that are not registered or that this client has no bind with.
qel_plc_shim_entry *serving(qel_plc_client_bind *bind, uint32_t shim_id) noexcept {
    if (shim_id == 0 || shim_id >= kMaxShims || !qel_plc_is_shim_registered(shim_id)) return nullptr;
    if (bind->binds[shim_id] == nullptr) return nullptr;
    qel_plc_shim_entry *e = bind->shims[shim_id];
    if (e != nullptr) PLC_CHECK_ENTRY(e);
    return e;
}

// A null return means the operation's result is already set, so the caller just leaves. On success
// the current shim has been set too, which append_shim relies on when the answer is provided.
qel_plc_shim_bind_ctx *sync_begin(qel_async_ctx *ctx, qel_plc_shim_entry *e) noexcept {
    PLC_CHECK_ENTRY(e);
    qel_plc_shim_bind_ctx *rec = qel_plc_shim_get_bind_ctx(ctx);
    if (rec == nullptr) {
        plc_shim_set_op_result(ctx, kNotFound);
        return nullptr;
    }
    if (const cerrno rc = set_current_shim(uint16_t(e->shim_id)); rc != 0) {
        plc_shim_set_op_result(ctx, rc);
        return nullptr;
    }
    return rec;
}

// Tags the handles in place for the client. Without an array or a current shim they stay as they
// are and the call succeeds. On a failure the operation's result is already set here, and entries
// before the failing one have been changed.
cerrno append_shim(qel_async_ctx *ctx, uint64_t *handles, uint64_t count, const char *code) noexcept {
    uint16_t shim = 0;
    if (handles == nullptr || !current_shim(&shim)) return 0;
    for (uint64_t i = 0; i < count; ++i) {
        // A zero entry stands for no handle; tagging it would make it look like one.
        if (handles[i] == 0) continue;
        if (const cerrno rc = qel_plc_shim_append_shim_id_to_handle(&handles[i], shim); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim id append to handle failed [%s]", code, cerr_strerror(rc));
            plc_shim_set_op_result(ctx, rc);
            return rc;
        }
    }
    return 0;
}

// All the names live in one block that starts at names[0], so two frees cover any count. Text must
// be copied into the slots; pointing names[0] elsewhere would make this free the wrong memory.
void free_names(char **names) noexcept {
    if (names == nullptr) return;
    forget_rooms({names});
    qel_named_free(names[0]);
    qel_named_free(names);
}

// One pointer array and one zeroed block of kNameSize bytes per name: with count 3, names[2]
// points 2 * kNameSize bytes into the block. The count must be at least 1, because free_names
// reads names[0].
char **make_names(uint64_t count) noexcept {
    auto **names = static_cast<char **>(query_zalloc(sizeof(char *) * count));
    if (names == nullptr) return nullptr;
    auto *block = static_cast<char *>(query_zalloc(kNameSize * count));
    if (block == nullptr) {
        qel_named_free(names);
        return nullptr;
    }
    for (uint64_t i = 0; i < count; ++i) names[i] = block + kNameSize * i;
    // The pointers are filled in before this, so that on failure free_names finds the block
    // through names[0].
    if (!note_room(names, count)) {
        free_names(names);
        return nullptr;
    }
    return names;
}

// Null class_handles give a null array and success, with the count passed on as it came. If the
// allocation fails, *handles is null and *count still holds the input's number.
cerrno copy_classes(const qel_plc_pmap_input &in, uint64_t *count, uint64_t **handles) noexcept {
    *count = in.class_count;
    *handles = nullptr;
    if (in.class_handles == nullptr) return 0;
    // A count of 0 with an array present is read as one handle: one entry is copied and the count
    // becomes 1. A count of 3 copies three and stays 3.
    const uint64_t n = in.class_count == 0 ? 1 : in.class_count;
    *handles = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * n));
    if (*handles == nullptr) return kNoMemory;
    std::memcpy(*handles, in.class_handles, sizeof(uint64_t) * n);
    if (in.class_count == 0) *count = 1;
    return 0;
}

namespace {

void *zalloc(size_t size) noexcept { return query_zalloc(size); }

// Frees complete and half-built answers. count has to match the attrs array, since each entry's
// match holder is deleted before the array itself.
void free_by_handle(qel_plc_cmap_by_handle_result *r) noexcept {
    if (r == nullptr) return;
    // The recorded sizes are dropped before the memory, because the allocator may give a freed
    // address to another array.
    forget_rooms({r->handles, r->attrs, r->statuses});
    qel_named_free(r->handles);
    if (r->attrs != nullptr) {
        for (uint64_t i = 0; i < r->count; ++i) qel_plc_delete_match_holder(r->attrs[i].matches);
        qel_named_free(r->attrs);
    }
    free_names(r->names);
    qel_named_free(r->statuses);
    qel_named_free(r);
}


// The request with whatever of it no answer took over.
void free_request(qel_plc_cmap_get_request *q) noexcept {
    if (q == nullptr) return;
    // After the result alloc call the answer points at the request's own handles array. Equal
    // pointers mean that free_by_handle below releases it; freeing it here too would be a double
    // free. The test has to come before the answers are freed, as it reads them.
    if (q->by_handle == nullptr || q->by_handle->handles != q->handles) {
        forget_rooms({q->handles});
        qel_named_free(q->handles);
    }
    // The same rule for the names: a shared array is left to the by-name answer.
    if (q->by_name == nullptr || q->by_name->names != q->names) free_names(q->names);
    free_by_handle(q->by_handle);
    free_by_name(q->by_name);
    qel_named_free(q);
}

void free_carried(qel_async_ctx *ctx) {
    // Taking the pointer out of the operation first means that a second run finds null and frees
    // nothing.
    free_request(static_cast<qel_plc_cmap_get_request *>(std::exchange(area(ctx).request, nullptr)));
}

// The serving shim and a new request of the query.
cerrno begin(qel_plc_client_bind *bind, uint32_t opcode, uint64_t count, qel_plc_shim_entry **e,
             qel_plc_cmap_get_request **q) noexcept {
    PLC_CHECK_BIND(bind);
    // Checked before anything is allocated, so when begin fails for either reason the caller has
    // no request to free.
    if ((*e = last_shim(bind)) == nullptr) return kInvalid;
    *q = static_cast<qel_plc_cmap_get_request *>(zalloc(sizeof(qel_plc_cmap_get_request)));
    if (*q == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR378");
        return kNoMemory;
    }
    (*q)->opcode = opcode;
    (*q)->count = count;
    return 0;
}

// A new content operation carrying q (freed with it from here on).
cerrno open_cmap_op(qel_plc_client_bind *bind, uint32_t opcode, qel_plc_shim_entry *e, qel_plc_cmap_get_request *q,
                    const qel_async_req *req, qel_async_handle *handle, qel_async_ctx **ctx) noexcept {
    // On success the operation owns q and frees it through free_carried. On failure q is freed
    // right here, so callers return the code and must not touch q again.
    if (const cerrno rc = open_op(bind, opcode, e, q, free_carried, req, handle, ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", "PLERROR367", cerr_strerror(rc));
        free_request(q);
        return rc;
    }
    return 0;
}

// What a fetched answer took over from the request leaves with it.
void took_handles(qel_plc_cmap_get_request &q, qel_plc_cmap_by_handle_result &r) noexcept {
    // The client now owns the shared array, so the request forgets it; otherwise ending the
    // operation would free memory the client still uses. An answer with an array of its own leaves
    // the request's array to the request.
    if (r.handles == q.handles) q.handles = nullptr;
}
void took_names(qel_plc_cmap_get_request &q, qel_plc_cmap_by_name_result &r) noexcept {
    if (r.names == q.names) q.names = nullptr;
}

// The library's by-name answer on this thread: the class-default class map
// for a first name "class-default", else every key of the pool compared.
cerrno serve_by_name(qel_async_ctx *ctx, qel_plc_shim_entry *e, uint64_t count, const char *const *names) noexcept {
    qel_plc_cmap_by_name_result *answer = nullptr;
    // The answer is not attached to the request yet, and on failure there is none, so discarding
    // the operation is all the cleanup needed.
    if (const cerrno rc = qel_plc_shim_cmap_create_get_result(nullptr, nullptr, count, &answer); rc != 0) {
        qel_async_impl_discard_ctx(ctx);
        return rc;
    }
    // Attached under the operation's lock, the one qel_plc_shim_get_cmap_get_ctx takes to read the
    // request. From here the answer goes with the request.
    qel_async_impl_lock_op(ctx);
    static_cast<qel_plc_cmap_get_request *>(area(ctx).request)->by_name = answer;
    qel_async_impl_unlock_op(ctx);
    // Up to the caller's terminator: a shorter name is not read past.
    if (std::strncmp(names[0], "class-default", sizeof "class-default") == 0) {
        // The compared length is 14, terminator included: "class-default" lands here, while
        // "class-default2" differs at index 13 and goes to the key table. Only the first slot is
        // filled on this path.
        answer->handles[0] = class_default_cmap();
    } else {
        match_keys(pool_of(pools().cmap), names, answer);
    }
    // Must stay in scope until the provide call returns: that call tags the handles through
    // append_shim, which needs a current shim, and no handler has set one here.
    const ServedShim served(e->shim_id);
    return qel_plc_shim_cmap_provide_get_by_name_result(ctx, answer);
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_cmap_input_init(qel_plc_cmap_input *input) {
    if (input == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR448");
        return kInvalid;
    }
    // Clearing comes first, since it would wipe the magic that the get call insists on.
    std::memset(input, 0, sizeof *input);
    input->magic = QEL_INIT_MAGIC;
    return 0;
}

// ---- By handle ----

QEL_API cerrno plc_shim_cmap_get_by_handle_async(qel_plc_client_bind *bind, const qel_plc_cmap_input *input,
                                                 const qel_async_req *req, qel_async_handle *handle) {
    // A count of 0 is refused because the arrays below are sized by it.
    if (bind == nullptr || input == nullptr || input->count == 0 || input->handles == nullptr || req == nullptr ||
        handle == nullptr)
        return kInvalid;
    qel_plc_shim_entry *e = nullptr;
    qel_plc_cmap_get_request *q = nullptr;
    if (const cerrno rc = begin(bind, QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE, input->count, &e, &q); rc != 0) return rc;
    q->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * input->count));
    // The size is recorded with the array because the provide call later checks each array of the
    // answer against its count, and this one may become the answer's.
    if (q->handles == nullptr || !note_room(q->handles, input->count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR321");
        free_request(q);
        return kNoMemory;
    }
    // The shim sees handles without the shim id that append_shim adds for clients; providing the
    // answer puts it back. Working on a copy leaves the client's array unchanged.
    for (uint64_t i = 0; i < input->count; ++i) q->handles[i] = qel_plc_unset_shim_id(input->handles[i]);
    // An empty answer is made up front, so a sync handler has something to fill. Its arrays come
    // from qel_plc_shim_cmap_get_by_handle_result_alloc, once the handler calls it.
    q->by_handle = static_cast<qel_plc_cmap_by_handle_result *>(zalloc(sizeof(qel_plc_cmap_by_handle_result)));
    if (q->by_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocated the result struct", "PLERROR371");
        free_request(q);
        return kNoMemory;
    }
    q->by_handle->value = input->value;
    qel_async_ctx *ctx = nullptr;
    // No cleanup follows here or below: q belongs to the operation or has already been freed.
    if (const cerrno rc = open_cmap_op(bind, QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE, e, q, req, handle, &ctx); rc != 0)
        return rc;
    const qel_plc_shim_handlers &h = e->handlers;
    // This only logs; the operation is already open, so the call's result still comes from
    // hand_over, which is told that neither handler exists.
    if (h.cmap_get_async == nullptr && h.cmap_get_sync == nullptr)
        QEL_ERROR_RECORD("ERROR: %s: No handler registered for cmap get by handle", "PLERROR702");
    return hand_over(ctx, bind, e, h.cmap_get_async != nullptr, h.cmap_get_sync != nullptr, "cmap.get_async",
                     plc_shim_native_cmap_get_sync,
                     [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) { return h.cmap_get_async(e->info, rec, q, op_id); });
}

// Runs a sync handler for an operation; arg is the shim entry. The handler fills the request's
// by_handle answer in place, and that same answer is then provided on the handler's behalf, so a
// sync handler does not provide it itself.
QEL_API void plc_shim_native_cmap_get_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_cmap_get_request *q = qel_plc_shim_get_cmap_get_ctx(ctx);
    traced_call(ctx->op_id, "cmap.get_sync", rec->client_handle, e->shim_id,
                [&] { return e->handlers.cmap_get_sync(e->info, rec, q, q->by_handle); });
    qel_plc_shim_cmap_provide_get_by_handle_result(ctx, q->by_handle);
}

QEL_API cerrno qel_plc_cmap_get_by_handle_async(uint32_t client_handle, const qel_plc_cmap_input *input,
                                                uint32_t option, const qel_async_req *req, qel_async_handle *handle) {
    if (client_handle == 0 || req == nullptr || handle == nullptr || input == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR085");
        return kInvalid;
    }
    // The magic is tested before the count and handles are used, as a struct that never went
    // through the init call may hold garbage there.
    if (input->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in cmap_input", "PLERROR449");
        return kBadMagic;
    }
    if (input->count == 0 || input->handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid count of class handles %d", "PLERROR068", int(input->count));
        return kInvalid;
    }
    if (bad_req(req, "PLERROR279")) return kBadMagic;
    if (option > 3) {
        QEL_ERROR_RECORD("ERROR: %s: Not valid option passed as arg", "PLERROR280");
        return kBadMagic;
    }
    // Holds the client binding for the length of this call, so the pointer from get() must not
    // outlive it.
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR015");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_cmap_get_by_handle_async(call.get(), input, req, handle);
}

// Picks the by_handle member of the request as the answer to fetch; took_handles then separates
// the shared handles array from the request, so that the client's free and the operation's end do
// not meet on it.
QEL_API cerrno qel_plc_cmap_get_by_handle_result(const qel_async_handle *handle, qel_plc_cmap_by_handle_result **result) {
    return fetch_answer(handle, QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE, &qel_plc_cmap_get_request::by_handle, result,
                        took_handles);
}

QEL_API cerrno qel_plc_cmap_free_get_by_handle_result(qel_plc_cmap_by_handle_result *result) {
    if (result == nullptr) return kInvalid;
    free_by_handle(result);
    return 0;
}

// Serves both content queries and gives null for other opcodes, whose operations may carry a
// request of another type. The pointer stays owned by the operation; the lock covers just the
// read.
QEL_API qel_plc_cmap_get_request *qel_plc_shim_get_cmap_get_ctx(qel_async_ctx *ctx) {
    if (ctx == nullptr ||
        (ctx->opcode != QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE && ctx->opcode != QEL_PLC_OPCODE_CMAP_GET_BY_NAME))
        return nullptr;
    qel_async_impl_lock_op(ctx);
    auto *q = static_cast<qel_plc_cmap_get_request *>(area(ctx).request);
    qel_async_impl_unlock_op(ctx);
    return q;
}

// Gives an answer its arrays, sized by the request's count. Everything is built in a local struct
// and moved over once complete, so a failure leaves the passed answer as it was.
QEL_API cerrno qel_plc_shim_cmap_get_by_handle_result_alloc(qel_plc_cmap_get_request *request,
                                                            qel_plc_cmap_by_handle_result *answer) {
    if (request == nullptr || answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL input arguments", "PLERROR416");
        return kInvalid;
    }
    const uint64_t n = request->count;
    qel_plc_cmap_by_handle_result made{};
    made.count = n;
    made.attrs = static_cast<qel_plc_cmap_attr *>(zalloc(sizeof(qel_plc_cmap_attr) * n));
    bool ok = made.attrs != nullptr;
    // Stops at the first holder that cannot be made; the entries after it remain null from the
    // zeroed array.
    for (uint64_t i = 0; ok && i < n; ++i) ok = (made.attrs[i].matches = qel_plc_create_match_holder()) != nullptr;
    if (!ok) QEL_ERROR_RECORD("ERROR: %s: Failed to allocate cmap attr array of size %d", "PLERROR399", int(n));
    if (ok && (made.names = make_names(n)) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate name array of size %d", "PLERROR400", int(n));
        ok = false;
    }
    if (ok && (made.statuses = static_cast<uint32_t *>(zalloc(sizeof(uint32_t) * n))) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate cerrno array of size %d", "PLERROR402", int(n));
        ok = false;
    }
    // names is missing from this list because make_names has recorded its own size, and handles
    // was recorded when the request was built.
    ok = ok && note_room(made.attrs, n) && note_room(made.statuses, n);
    if (!ok) {
        auto *partial = static_cast<qel_plc_cmap_by_handle_result *>(zalloc(sizeof made));
        if (partial != nullptr) *partial = made;
        else qel_named_free(made.attrs);  // nothing else was made
        free_by_handle(partial);
        return kNoMemory;
    }
    // A second call starts afresh; the request's handles pass to the answer.
    if (answer->handles != request->handles) {
        // Reached only when the answer holds an array of its own. After an earlier call it holds
        // the request's array, which is still needed and is assigned again below.
        forget_rooms({answer->handles});
        qel_named_free(answer->handles);
    }
    answer->handles = nullptr;
    forget_rooms({answer->attrs, answer->statuses});
    if (answer->attrs != nullptr) {
        // Runs over the old count, so it has to come before the new count is stored: an earlier
        // answer of 2 entries must not be walked with a request count of 5.
        for (uint64_t i = 0; i < answer->count; ++i) qel_plc_delete_match_holder(answer->attrs[i].matches);
        qel_named_free(answer->attrs);
    }
    free_names(answer->names);
    qel_named_free(answer->statuses);
    answer->count = n;
    answer->attrs = made.attrs;
    answer->names = made.names;
    answer->statuses = made.statuses;
    // The array is now shared by request and answer. free_request and took_handles recognise this
    // by comparing the pointers, so it is not copied.
    answer->handles = request->handles;
    return 0;
}

QEL_API cerrno qel_plc_shim_cmap_provide_get_by_handle_result(qel_async_ctx *ctx, qel_plc_cmap_by_handle_result *answer) {
    // With a null answer or context, or another opcode, the checks are skipped and provide_answer
    // gets the arguments as they came.
    if (answer != nullptr && ctx != nullptr && ctx->opcode == QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE) {
        // Four arrays of one count: each must hold it.
        bool fits = true;
        // The size check stands to the left of the &&, so all four arrays are looked at even after
        // one has failed.
        for (const void *a : {static_cast<const void *>(answer->handles), static_cast<const void *>(answer->attrs),
                              static_cast<const void *>(answer->names), static_cast<const void *>(answer->statuses)})
            fits = within_room(a, &answer->count, "cmap by handle") && fits;
        if (!fits) return answer_refused(ctx);
        // append_shim has already set the operation's result when it fails, so returning the code
        // is enough.
        if (const cerrno rc = append_shim(ctx, answer->handles, answer->count); rc != 0) return rc;
    }
    return provide_answer(ctx, QEL_PLC_OPCODE_CMAP_GET_BY_HANDLE, answer, &qel_plc_cmap_get_request::by_handle,
                          free_by_handle);
}

// ---- By name ----

QEL_API cerrno plc_shim_cmap_get_by_name_async(qel_plc_client_bind *bind, uint64_t count, const char *const *names,
                                               const qel_async_req *req, qel_async_handle *handle) {
    // Only the first name has to be present; later null entries are tolerated when the names are
    // copied.
    if (bind == nullptr || count == 0 || names == nullptr || names[0] == nullptr || req == nullptr ||
        handle == nullptr)
        return kInvalid;
    qel_plc_shim_entry *e = nullptr;
    qel_plc_cmap_get_request *q = nullptr;
    if (const cerrno rc = begin(bind, QEL_PLC_OPCODE_CMAP_GET_BY_NAME, count, &e, &q); rc != 0) return rc;
    const qel_plc_shim_handlers &h = e->handlers;
    // True when the shim has neither by-name handler and the library answers instead.
    const bool served = h.cmap_get_by_name_async == nullptr && h.cmap_get_by_name_sync == nullptr;
    if (!served) {
        // A handler may run after the caller's strings are gone, so it gets copies. The library's
        // own answer is made before this function returns and reads the caller's strings directly,
        // which is why that path skips the copy.
        if ((q->names = make_names(count)) == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate name array of size %zd", "PLERROR324", size_t(count));
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate name array of size %d", "PLERROR381", int(count));
            free_request(q);
            return kNoMemory;
        }
        // A null name leaves its slot as an empty string, since the block is zeroed, so positions
        // still match the caller's array. Copies are bounded by kNameSize.
        for (uint64_t i = 0; i < count; ++i)
            if (names[i] != nullptr) sstrncpy(q->names[i], names[i], kNameSize);
        q->by_name = static_cast<qel_plc_cmap_by_name_result *>(zalloc(sizeof(qel_plc_cmap_by_name_result)));
        if (q->by_name == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocated the result struct", "PLERROR369");
            free_request(q);
            return kNoMemory;
        }
    }
    qel_async_ctx *ctx = nullptr;
    // As in the by-handle call, q is the operation's from here on and is already freed if this
    // fails.
    if (const cerrno rc = open_cmap_op(bind, QEL_PLC_OPCODE_CMAP_GET_BY_NAME, e, q, req, handle, &ctx); rc != 0) return rc;
    if (served) return serve_by_name(ctx, e, count, names);
    return hand_over(ctx, bind, e, h.cmap_get_by_name_async != nullptr, h.cmap_get_by_name_sync != nullptr,
                     "cmap.get_by_name_async", plc_shim_native_cmap_get_by_names_sync,
                     [&](qel_plc_shim_bind_ctx *rec, uint32_t op_id) {
                         return h.cmap_get_by_name_async(e->info, rec, q, op_id);
                     });
}

// The by-name twin of the sync call above: the handler fills the request's by_name answer, which
// is provided straight after it returns.
QEL_API void plc_shim_native_cmap_get_by_names_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_cmap_get_request *q = qel_plc_shim_get_cmap_get_ctx(ctx);
    traced_call(ctx->op_id, "cmap.get_by_name_sync", rec->client_handle, e->shim_id,
                [&] { return e->handlers.cmap_get_by_name_sync(e->info, rec, q, q->by_name); });
    qel_plc_shim_cmap_provide_get_by_name_result(ctx, q->by_name);
}

QEL_API cerrno qel_plc_cmap_get_by_name_async(uint32_t client_handle, uint64_t count, const char *const *names,
                                              uint32_t option, const qel_async_req *req, qel_async_handle *handle) {
    if (req == nullptr || handle == nullptr || names == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR067");
        return kInvalid;
    }
    // The count is tested first so that names[0] is not read from an empty array.
    if (count == 0 || names[0] == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid count of names %d", "PLERROR275", int(count));
        return kInvalid;
    }
    if (bad_req(req, "PLERROR281")) return kBadMagic;
    if (option > 3) {
        QEL_ERROR_RECORD("ERROR: %s: Not valid option passed as arg", "PLERROR282");
        return kBadMagic;
    }
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR071");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_cmap_get_by_name_async(call.get(), count, names, req, handle);
}

// Once fetched, the answer is the client's to free; took_names makes the request let go of a names
// array the two share.
QEL_API cerrno qel_plc_cmap_get_by_name_result(const qel_async_handle *handle, qel_plc_cmap_by_name_result **result) {
    return fetch_answer(handle, QEL_PLC_OPCODE_CMAP_GET_BY_NAME, &qel_plc_cmap_get_request::by_name, result,
                        took_names);
}

QEL_API cerrno qel_plc_cmap_free_get_by_name_result(qel_plc_cmap_by_name_result *result) {
    if (result == nullptr) return kInvalid;
    free_by_name(result);
    return 0;
}

QEL_API cerrno qel_plc_shim_cmap_get_by_name_result_alloc(qel_plc_cmap_get_request *request,
                                                          qel_plc_cmap_by_name_result *answer) {
    return alloc_by_name(request, answer,
                         {"PLERROR415", "PLERROR404", "PLERROR398", "ERROR: %s: Failed to allocate cerrno array of size %d"});
}

// Shims and serve_by_name both end here, so library answers get the same size check and shim-id
// tagging as a handler's. The tag depends on the current shim at the time of the call.
QEL_API cerrno qel_plc_shim_cmap_provide_get_by_name_result(qel_async_ctx *ctx, qel_plc_cmap_by_name_result *answer) {
    if (answer != nullptr && ctx != nullptr && ctx->opcode == QEL_PLC_OPCODE_CMAP_GET_BY_NAME) {
        if (!by_name_fits(answer, "cmap by name")) return answer_refused(ctx);
        if (const cerrno rc = append_shim(ctx, answer->handles, answer->count); rc != 0) return rc;
    }
    return provide_answer(ctx, QEL_PLC_OPCODE_CMAP_GET_BY_NAME, answer, &qel_plc_cmap_get_request::by_name,
                          free_by_name<qel_plc_cmap_by_name_result>);
}

// Makes an answer from a count alone, with no request behind it; serve_by_name passes null for the
// first two arguments.
QEL_API cerrno qel_plc_shim_cmap_create_get_result(void *, void *, uint64_t count, qel_plc_cmap_by_name_result **answer) {
    return create_by_name(count, answer, {"PLERROR347", "PLERROR338", "PLERROR397"});
}

}  // extern "C"
