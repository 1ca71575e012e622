// What the content, handles and statistics queries share: the serving
// shim, the hand-over to its slot, the sync worker's start, shim ids on the
// answer's handles, and the provide and fetch of an answer carried in the
// operation's request.
#pragma once

#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <cstring>
#include <initializer_list>
#include <utility>

#include "plc_internal.h"

namespace qel::plc {

inline void *query_zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// False, else the record under code.
bool bad_req(const qel_async_req *req, const char *code) noexcept;

// The client's last shim (one it is bound to), or null.
qel_plc_shim_entry *last_shim(qel_plc_client_bind *bind) noexcept;
// The shim a handle's shim id names for the binding (registered, the client
// bound to it), or null.
qel_plc_shim_entry *serving(qel_plc_client_bind *bind, uint32_t shim_id) noexcept;

// The sync worker's start: the bind record with the shim current, or the
// operation completed with the failure (null then).
qel_plc_shim_bind_ctx *sync_begin(qel_async_ctx *ctx, qel_plc_shim_entry *e) noexcept;

// The current shim's id on each handle; 0 says "no such object" and stays
// 0. A failure completes the operation with it (recorded under code).
cerrno append_shim(qel_async_ctx *ctx, uint64_t *handles, uint64_t count, const char *code = "PLERROR832") noexcept;

// count pointers into one zeroed block of count 32-byte names.
inline constexpr size_t kNameSize = 32;
char **make_names(uint64_t count) noexcept;
void free_names(char **names) noexcept;

// Makes shim_id the thread's current shim for the library's own merge or
// provide, then restores what was there.
class ServedShim {
public:
    explicit ServedShim(uint32_t shim_id) noexcept : had_(current_shim(&before_)) {
        set_current_shim(uint16_t(shim_id));
    }
    ~ServedShim() { set_current_shim(had_ ? before_ : 0); }
    ServedShim(const ServedShim &) = delete;
    ServedShim &operator=(const ServedShim &) = delete;

private:
    uint16_t before_ = 0;
    bool had_;
};

// Hands the request to the shim: async handler, else sync work, else
// QEL_NO_HANDLER. The operation is discarded on failure.
template <class Async>
cerrno hand_over(qel_async_ctx *ctx, qel_plc_client_bind *bind, qel_plc_shim_entry *e, bool has_async,
                 bool has_sync, const char *async_name, qel_async_work_fn work, Async &&async) noexcept {
    const uint32_t op_id = ctx->op_id;
    cerrno rc = QEL_NO_HANDLER;
    if (has_async) {
        async_starting(op_id, ctx->opcode, e->shim_id);
        rc = traced_call(op_id, async_name, bind->client_handle, e->shim_id,
                         [&] { return async(bind->binds[e->index], op_id_for_shim(op_id, e->index)); });
        return qel_async_impl_handler_returned(op_id, rc);
    }
    if (has_sync) {
        sync_starting(op_id, ctx->opcode, e->shim_id);
        rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, work, e);
    }
    if (rc != 0) qel_async_impl_discard_ctx(ctx);
    return rc;
}

// A new operation carrying request q (freed with it from here on by
// on_free); the serving shim is the operation's.
template <class Request>
cerrno open_op(qel_plc_client_bind *bind, uint32_t opcode, qel_plc_shim_entry *e, Request *q,
               void (*on_free)(qel_async_ctx *), const qel_async_req *req, qel_async_handle *handle,
               qel_async_ctx **ctx) noexcept {
    if (const cerrno rc = create_op(bind, opcode, req, handle, ctx); rc != 0) return rc;
    qel_async_impl_lock_op(*ctx);
    OpArea &a = area(*ctx);
    a.entry = e;
    a.request = q;
    a.on_free = on_free;
    qel_async_impl_unlock_op(*ctx);
    return 0;
}

// The request the operation carries (an opcode of ops), or null.
template <class Request>
Request *carried_request(qel_async_ctx *ctx, std::initializer_list<uint32_t> ops) noexcept {
    if (ctx == nullptr) return nullptr;
    bool known = false;
    for (uint32_t op : ops) known = known || ctx->opcode == op;
    if (!known) return nullptr;
    qel_async_impl_lock_op(ctx);
    auto *q = static_cast<Request *>(area(ctx).request);
    qel_async_impl_unlock_op(ctx);
    return q;
}

// Records answer as the operation's (the request's slot) and delivers; an
// answer it replaces is freed.
template <class Request, class Answer, class Free>
cerrno provide_answer(qel_async_ctx *ctx, uint32_t opcode, Answer *answer, Answer *Request::*slot,
                      Free &&free_answer) noexcept {
    if (ctx == nullptr || ctx->opcode != opcode || answer == nullptr) return kInvalid;
    Answer *replaced = nullptr;
    const cerrno rc = qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = answer->status;
        auto *q = static_cast<Request *>(a.request);
        if (q != nullptr && q->*slot != answer) replaced = std::exchange(q->*slot, answer);
    });
    free_answer(replaced);
    return rc;
}

// Hands the answer out of the operation with the operation's status;
// took_over(request, answer) clears what the answer took from the request.
template <class Request, class Answer, class TookOver>
cerrno fetch_answer(const qel_async_handle *handle, uint32_t opcode, Answer *Request::*slot, Answer **out,
                    TookOver &&took_over) noexcept {
    if (handle == nullptr || out == nullptr) return kInvalid;
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, opcode, &ctx); rc != 0) return rc;
    auto *q = static_cast<Request *>(area(ctx).request);
    Answer *r = q != nullptr ? std::exchange(q->*slot, nullptr) : nullptr;
    if (r != nullptr) {
        r->status = area(ctx).head.op_status;
        took_over(*q, *r);
    }
    *out = r;
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

// A shim's answer past its room: the operation ends with 0xa0000016,
// which the shim gets too.
inline cerrno answer_refused(qel_async_ctx *ctx) noexcept {
    plc_shim_set_op_result(ctx, kInvalid);
    return kInvalid;
}

// ---- By-name answers (both kinds share one layout) ----

// The answer's arrays each hold its count (cut to the least room if not).
template <class Answer>
bool by_name_fits(Answer *a, const char *what) noexcept {
    bool fits = true;
    for (const void *p : {static_cast<const void *>(a->handles), static_cast<const void *>(a->names),
                          static_cast<const void *>(a->statuses)})
        fits = within_room(p, &a->count, what) && fits;
    return fits;
}

template <class Answer>
void free_by_name(Answer *r) noexcept {
    if (r == nullptr) return;
    forget_rooms({r->handles, r->statuses});
    qel_named_free(r->handles);
    free_names(r->names);
    qel_named_free(r->statuses);
    qel_named_free(r);
}

struct ByNameCodes {
    const char *null_args, *handles, *statuses, *statuses_text;
};

// The answer's handle and status arrays for the request's count; it takes
// the request's names.
template <class Request, class Answer>
cerrno alloc_by_name(Request *request, Answer *answer, const ByNameCodes &c) noexcept {
    if (request == nullptr || answer == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL input arguments", c.null_args);
        return kInvalid;
    }
    const uint64_t n = request->count;
    auto *handles = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * n));
    if (handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate handle array of size %d", c.handles, int(n));
        return kNoMemory;
    }
    auto *statuses = static_cast<uint32_t *>(query_zalloc(sizeof(uint32_t) * n));
    if (statuses == nullptr || !note_room(handles, n) || !note_room(statuses, n)) {
        QEL_ERROR_RECORD(c.statuses_text, c.statuses, int(n));
        forget_rooms({handles});
        qel_named_free(handles);
        qel_named_free(statuses);
        return kNoMemory;
    }
    forget_rooms({answer->handles, answer->statuses});
    qel_named_free(std::exchange(answer->handles, handles));
    qel_named_free(std::exchange(answer->statuses, statuses));
    if (answer->names != request->names) free_names(answer->names);
    answer->names = request->names;
    answer->count = n;
    return 0;
}

// A by-name answer of count zeroed handles and statuses (codes: the
// record, the handles, the statuses).
template <class Answer>
cerrno create_by_name(uint64_t count, Answer **answer, const char *const (&codes)[3]) noexcept {
    if (answer == nullptr || count == 0) return kInvalid;
    auto *r = static_cast<Answer *>(query_zalloc(sizeof(Answer)));
    const char *failed = nullptr;
    if (r == nullptr)
        failed = codes[0];
    else if ((r->handles = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * count))) == nullptr)
        failed = codes[1];
    else if ((r->statuses = static_cast<uint32_t *>(query_zalloc(sizeof(uint32_t) * count))) == nullptr)
        failed = codes[2];
    else if (!note_room(r->handles, count) || !note_room(r->statuses, count))
        failed = codes[0];
    if (failed != nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", failed);
        free_by_name(r);
        return kNoMemory;
    }
    r->count = count;
    *answer = r;
    return 0;
}

// Each requested name equal to a key's name (keys of every client, in pool
// order: a later key wins) takes the key's handle.
template <class Answer>
void match_keys(qel_idm_pool_handle pool, const char *const *names, Answer *answer) noexcept {
    qel_idm_id prev = 0;
    qel_idm_id id = 0;
    while (const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_next_and_retain(pool, prev, &id))) {
        for (uint64_t i = 0; i < answer->count; ++i)
            if (names[i] != nullptr && std::strncmp(names[i], rec->key.name, sizeof rec->key.name) == 0)
                answer->handles[i] = handle_of(*rec, id);
        qel_idm_release_id(pool, id);
        prev = id;
    }
}

// ---- Statistics (plc_query_content.cpp) ----

// The classes a query asks: a copy of the input's handles (one when an
// array comes with count 0, none without an array).
cerrno copy_classes(const qel_plc_pmap_input &in, uint64_t *count, uint64_t **handles) noexcept;

}  // namespace qel::plc
