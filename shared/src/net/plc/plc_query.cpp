// Reading class maps back: the iterator over the class-map key table,
// served by the library on the caller's thread, and get-handles, gathered
// from every registered shim. What an operation carries is freed by its
// end unless the client fetched it.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "plc_internal.h"
#include "plc_itr.h"

namespace qel::plc {
namespace {

void *zalloc(size_t size) noexcept { return qel_named_calloc(1, size, QEL_MEM_PLC); }

// Also passed as a template argument to the page helpers, which gives them the way to free this
// page type.
void free_page(qel_plc_cmap_itr_result *page) noexcept {
    if (page == nullptr) return;
    qel_named_free(page->handles);
    qel_named_free(page);
}

// Reads req without a test, so callers must have ruled out null first. True means the request was
// rejected and the reason is already logged.
bool bad_req(const qel_async_req *req, const char *code) noexcept {
    if (req->magic == QEL_INIT_MAGIC) return false;
    QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", code);
    return true;
}

// ---- Get-handles ----

// A get-handles operation's own state (the operation's extra): one partial
// per shim index, and the reports counted towards the shims asked.
struct Gather {
    // Indexed by the shim's place in the registry. A slot is null before its shim is asked and
    // again once its partial is merged or dropped, so a non-null slot means the operation still
    // owns that partial.
    qel_plc_handles_result *partials[kMaxShims];
    // Changed under the operation's lock, since shims may report from different threads.
    uint32_t reported;
    uint32_t expected;
};

// The partials and the answer point at one shared copy of the filter. With three shims that makes
// four pointers to it, so with_filter is true just for the answer; passing true for a partial
// would free the copy too early and then twice.
void free_handles(qel_plc_handles_result *r, bool with_filter) noexcept {
    if (r == nullptr) return;
    qel_named_free(r->handles);
    if (with_filter) qel_named_free(r->filter);
    qel_named_free(r);
}

// Partials and the answer go with the operation: a shim that accepted may
// still fill its partial after the query failed.
void free_gather(qel_async_ctx *ctx) {
    // Either pointer may be null when the query failed during its first allocations. The exchanges
    // empty the slots, so a second run would find nothing to free.
    OpArea &a = area(ctx);
    if (auto *g = static_cast<Gather *>(std::exchange(a.extra, nullptr))) {
        for (auto *p : g->partials) free_handles(p, false);
        qel_named_free(g);
    }
    free_handles(static_cast<qel_plc_handles_result *>(std::exchange(a.request, nullptr)), true);
}

// The thread's current shim as a registry index, or kMaxShims.
uint32_t current_index() noexcept {
    // Valid indexes lie below kMaxShims, so that value can stand for "none" and callers must test
    // for it before indexing.
    uint16_t shim = 0;
    return current_shim(&shim) && shim < kMaxShims ? shim : kMaxShims;
}

// Makes shim_id the thread's current shim for the library's own merge,
// then restores what was there.
class ServedShim {
public:
    explicit ServedShim(uint32_t shim_id) noexcept : had_(current_shim(&before_)) {
        set_current_shim(uint16_t(shim_id));
    }
    // A thread that had no current shim gets 0 back, so the served shim does not stay behind on a
    // client's thread.
    ~ServedShim() { set_current_shim(had_ ? before_ : 0); }
    ServedShim(const ServedShim &) = delete;
    ServedShim &operator=(const ServedShim &) = delete;

private:
    // Must stay declared before had_. Members are initialised in declaration order, and the
    // initialiser of had_ writes into before_; in the other order the = 0 would wipe the saved
    // value.
    uint16_t before_ = 0;
    bool had_;
};

// One shim counted as reported; the last report delivers.
cerrno count_report(qel_async_ctx *ctx, Gather &g) noexcept {
    // The increment and the comparison share one lock, so exactly one report sees the counts meet.
    // With expected at 3, the first two return 0 and the third provides the answer, after the lock
    // is released. A shim's data must be merged before this is called, since the answer may go out
    // at once.
    qel_async_impl_lock_op(ctx);
    const bool last = ++g.reported == g.expected;
    qel_async_impl_unlock_op(ctx);
    if (!last) return 0;
    return qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        a.head.op_status = static_cast<qel_plc_handles_result *>(a.request)->status;
    });
}

// Serves a shim without get-handles handlers from the key table.
cerrno serve_from_keys(qel_async_ctx *ctx, Gather &g, qel_plc_shim_entry *e, const qel_plc_shim_bind_ctx *rec) {
    // The first pass, without a list, just counts, so that the array can be sized. The second pass
    // below fills it.
    const uint64_t n = plc_shim_collect_cmap_handles(rec, nullptr);
    if (n == 0) {
        PLC_EVENT(kStep, "%s: Shim id[%u] relies on qel to managed handle and has not created any object", __func__,
                  e->shim_id);
        qel_async_impl_lock_op(ctx);
        // Detached and freed under the lock, so free_gather cannot find the same partial. The shim
        // still has to be counted, or the operation would wait for it for ever.
        free_handles(std::exchange(g.partials[e->index], nullptr), false);
        qel_async_impl_unlock_op(ctx);
        return count_report(ctx, g);
    }
    qel_plc_handles_result *partial = g.partials[e->index];
    partial->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * n));
    if (partial->handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Alloc of cmap handle failed", "PLERROR410");
        return kNoMemory;
    }
    qel_plc_handle_list list{0, partial->handles, n};
    plc_shim_collect_cmap_handles(rec, &list);
    // Taken from the list rather than from n, because keys may have changed between the two
    // passes.
    partial->count = list.count;
    // The provide call finds its partial through the thread's current shim. This is the client's
    // thread, which need not have one, so the served shim is set for the length of the call.
    const ServedShim served(e->shim_id);
    return qel_plc_shim_cmap_provide_get_handles_result(ctx, partial);
}

}  // namespace

// Shared by the class-map and policy-map iterators, which differ in their error codes. After the
// null check, *out is cleared first, so later failures leave the caller with null rather than an
// old pointer.
cerrno start_itr(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter, qel_plc_itr **out,
                 const ItrStartCodes &codes) noexcept {
    if (out == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", codes.no_out);
        return kInvalid;
    }
    *out = nullptr;
    if (filter != nullptr && filter->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in iterator filter", codes.bad_filter);
        return kBadMagic;
    }
    qel_plc_client_bind *bind = retain_binding(client_handle);
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, '%s'", codes.no_client, client_handle,
                         cerr_strerror(kNotFound));
        return kInvalid;
    }
    // The binding was retained just to show that the handle names a live client. The iterator
    // keeps the handle value, so an open iterator does not hold the client, and the get-next calls
    // have to retain it again.
    release_binding(client_handle);
    auto *itr = static_cast<qel_plc_itr *>(zalloc(sizeof(qel_plc_itr)));
    if (itr == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate iterator of size %zd", codes.no_memory, sizeof(qel_plc_itr));
        return kNoMemory;
    }
    // The rest of the iterator is zero from the allocation, which makes the walk begin at position
    // 0. The filter is copied by value, so the caller's struct need not outlive this call.
    itr->client_handle = client_handle;
    if (filter != nullptr)
        itr->filter = *filter;
    else
        qel_plc_itr_filter_init(&itr->filter);
    itr->page_size = page_size;
    *out = itr;
    return 0;
}

// Lists the client's own keys from the saved position on, looking at no more than room keys. With
// room 4 and ids 3, 5, 8 and 9, where 5 belongs to another client, it lists three handles, returns
// 4 and leaves the position at 9. The array out must hold room entries, and *count must start at
// 0, because it is also the write index.
uint64_t walk_own_keys(qel_idm_pool_handle pool, const qel_plc_client_bind *bind, qel_plc_itr *itr, uint64_t room,
                       uint64_t *out, uint64_t *count) noexcept {
    // Keys of other clients count towards the page but are not listed.
    qel_idm_id pos = itr->position;
    uint64_t visited = 0;
    qel_idm_id id = 0;
    while (visited < room) {
        // The lookup returns the record retained. It must be read before qel_idm_release_id below,
        // after which it may go away.
        const auto *rec = static_cast<const KeyRecord *>(qel_idm_lookup_next_and_retain(pool, pos, &id));
        if (rec == nullptr) break;
        if (rec->has_owner && qel_plc_compare_client_ids(&rec->owner, &bind->ids)) out[(*count)++] = handle_of(*rec, id);
        qel_idm_release_id(pool, id);
        pos = id;
        ++visited;
    }
    // Saved even when nothing was listed, so the next call goes on behind the keys of other
    // clients instead of visiting them again.
    itr->position = pos;
    return visited;
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// Sets the magic that start_itr demands of a filter, so a caller has to run this before passing
// one. start_itr also uses it on its own zeroed filter when the caller gave none.
QEL_API cerrno qel_plc_itr_filter_init(qel_plc_itr_filter *filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR057");
        return kInvalid;
    }
    filter->magic = QEL_INIT_MAGIC;
    filter->selector = 3;
    return 0;
}

QEL_API cerrno qel_plc_cmap_itr_start(uint32_t client_handle, uint32_t page_size, const qel_plc_itr_filter *filter,
                                      qel_plc_itr **out) {
    return start_itr(client_handle, page_size, filter, out, {"PLERROR250", "PLERROR060", "PLERROR061", "PLERROR062"});
}

QEL_API cerrno qel_plc_shim_cmap_itr_get_next(qel_plc_client_bind *bind, qel_plc_itr *itr, const qel_async_req *req,
                                              qel_async_handle *handle) {
    if (bind == nullptr || itr == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_CMAP_ITR, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: async impl context creation failed[%s]", "PLERROR345", cerr_strerror(rc));
        return rc;
    }
    // At least one key per page: a room of 0 would make no progress through the table.
    const uint64_t room = std::max<uint64_t>(itr->page_size, 1);
    auto *page = static_cast<qel_plc_cmap_itr_result *>(zalloc(sizeof(qel_plc_cmap_itr_result)));
    if (page == nullptr || (page->handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * room))) == nullptr) {
        if (page == nullptr)
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR320");
        else
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR322");
        QEL_ERROR_RECORD("ERROR: %s: cmap iterator result creation failed[%s]", "PLERROR334",
                         cerr_strerror(kNoMemory));
        // Nothing has handed the page to the operation yet, so it is freed separately from the
        // context. It may be null or lack its array.
        free_page(page);
        qel_async_impl_discard_ctx(ctx);
        return kNoMemory;
    }
    return fill_page<qel_plc_cmap_itr_result, free_page>(ctx, bind, itr, room, pool_of(pools().cmap), QEL_PLC_OPCODE_CMAP_ITR, page);
}

QEL_API cerrno qel_plc_cmap_itr_get_next_async(qel_plc_itr *itr, const qel_async_req *req, qel_async_handle *handle) {
    return itr_get_next_call(itr, req, handle,
                             {"PLERROR246", "PLERROR251", "PLERROR064", "PLERROR090",
                              "ERROR: %s: Failed function qel_plc_shim_cmap_itr_get_next %s"},
                             qel_plc_shim_cmap_itr_get_next);
}

// Nothing to set up, as qel_plc_shim_cmap_itr_get_next allocates the page itself.
QEL_API cerrno qel_plc_shim_cmap_init_itr_result(void) { return QEL_NO_HANDLER; }

QEL_API cerrno qel_plc_shim_cmap_provide_itr_result(qel_async_ctx *ctx, qel_plc_cmap_itr_result *page) {
    return provide_page<qel_plc_cmap_itr_result, free_page>(ctx, QEL_PLC_OPCODE_CMAP_ITR, page);
}

// The client then owns the page and returns it through qel_plc_cmap_free_itr_result.
QEL_API cerrno qel_plc_cmap_get_itr_result(const qel_async_handle *handle, qel_plc_cmap_itr_result **page) {
    return take_page(handle, page, QEL_PLC_OPCODE_CMAP_ITR, "PLERROR267", "PLERROR078");
}

QEL_API cerrno qel_plc_cmap_free_itr_result(qel_plc_cmap_itr_result *page) {
    return free_page_call<qel_plc_cmap_itr_result, free_page>(page, "PLERROR069");
}

QEL_API cerrno qel_plc_cmap_itr_end(qel_plc_itr **itr) { return end_itr(itr, "PLERROR244"); }

}  // extern "C"

extern "C" {

QEL_API cerrno qel_plc_cmap_get_filter_init(qel_plc_cmap_get_filter *filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR272");
        return kInvalid;
    }
    // Clears the whole struct, since the query later copies it byte for byte and hands that copy
    // to the shims.
    std::memset(filter, 0, sizeof *filter);
    filter->magic = QEL_INIT_MAGIC;
    filter->selector = 3;
    return 0;
}

// Asks the registered shims in index order and returns once they have been started; the answer is
// delivered by whichever report comes last. Some shims report inside this loop, others later from
// their own threads. An error from one shim fails the entire query, even if earlier shims have
// already accepted it.
QEL_API cerrno plc_shim_cmap_get_all_handles_async(qel_plc_client_bind *bind, const qel_plc_cmap_get_filter *filter,
                                                   const qel_async_req *req, qel_async_handle *handle) {
    if (bind == nullptr || filter == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, QEL_PLC_OPCODE_CMAP_GET_HANDLES, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", "PLERROR406", cerr_strerror(rc));
        return rc;
    }
    // Taken by value for the tracing calls and for the ids given to the shims.
    const uint32_t op_id = handle->op_id;
    auto failed = [&](cerrno rc) {
        // Discarding the context leads to free_gather, which releases the answer, the partials and
        // the filter copy. Nothing attached to the operation may be freed by hand before this.
        qel_async_impl_discard_ctx(ctx);
        QEL_ERROR_RECORD("ERROR: %s: failed func plc_shim_cmap_get_all_handles[%s]", "PLERROR107", cerr_strerror(rc));
        return rc;
    };
    auto *acc = static_cast<qel_plc_handles_result *>(zalloc(sizeof(qel_plc_handles_result)));
    auto *g = static_cast<Gather *>(zalloc(sizeof(Gather)));
    void *copy = zalloc(sizeof *filter);
    // Attached before the null checks, so that a failure of one allocation still frees the other
    // through on_free.
    qel_async_impl_lock_op(ctx);
    area(ctx).request = acc;
    area(ctx).extra = g;
    area(ctx).on_free = free_gather;
    qel_async_impl_unlock_op(ctx);
    if (acc == nullptr || g == nullptr) {
        // The filter copy is not yet part of the answer, so free_gather would miss it.
        qel_named_free(copy);
        QEL_ERROR_RECORD("ERROR: %s: cmap handles result creation failed[%s]", "PLERROR376", cerr_strerror(kNoMemory));
        return failed(kNoMemory);
    }
    if (copy == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Memory allocation failed for filter", "PLERROR418");
        return failed(kNoMemory);
    }
    std::memcpy(copy, filter, sizeof *filter);
    // From here the answer owns the copy. The partials below borrow the same pointer.
    acc->filter = copy;
    auto *filter_copy = static_cast<qel_plc_cmap_get_filter *>(copy);

    // Every shim is counted before the first can report.
    const uint32_t mask = registered_mask();
    // For example, mask 0b101 gives expected = 2. If shims were counted while being asked, a first
    // shim that reports at once would make 1 equal 1 and deliver an answer without the second.
    for (uint32_t i = 0; i < kMaxShims; ++i)
        if ((mask & (1u << i)) != 0) ++g->expected;
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        qel_plc_shim_entry *e = entry_at(i);
        PLC_CHECK_ENTRY(e);
        auto *partial = static_cast<qel_plc_handles_result *>(zalloc(sizeof(qel_plc_handles_result)));
        if (partial == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: cmap handles result creation failed[%s]", "PLERROR376",
                             cerr_strerror(kNoMemory));
            return failed(kNoMemory);
        }
        partial->filter = copy;
        qel_async_impl_lock_op(ctx);
        // Stored before the shim is called, because a shim may provide its result from inside the
        // call and is refused if its slot does not hold the partial.
        g->partials[i] = partial;
        area(ctx).entry = e;
        qel_async_impl_unlock_op(ctx);
        qel_plc_shim_bind_ctx *rec = bind->binds[i];
        const qel_plc_shim_handlers &h = e->handlers;
        cerrno rc = 0;
        // An asynchronous handler is preferred, then a synchronous one run through
        // qel_async_impl_submit, then the library's key table. The first two receive the bind
        // context, so they need rec to be non-null; a shim the client is not bound to falls
        // through to the last branch.
        if (h.cmap_get_handles_async != nullptr && rec != nullptr) {
            async_starting(op_id, QEL_PLC_OPCODE_CMAP_GET_HANDLES, e->shim_id);
            rc = traced_call(op_id, "cmap.get_handles_async", bind->client_handle, e->shim_id, [&] {
                // The shim gets an id derived from the operation and its index, as several shims
                // share this one operation.
                return h.cmap_get_handles_async(e->info, rec, filter_copy, op_id_for_shim(op_id, i));
            });
        } else if (h.cmap_get_handles_sync != nullptr && rec != nullptr) {
            sync_starting(op_id, QEL_PLC_OPCODE_CMAP_GET_HANDLES, e->shim_id);
            rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, plc_shim_native_cmap_get_handles_sync, e);
        } else if (rec != nullptr) {
            rc = serve_from_keys(ctx, *g, e, rec);
        } else {
            // Not bound to this shim: it has nothing of the client's.
            qel_async_impl_lock_op(ctx);
            // An unbound shim was included in expected, so it must report as well; its unused
            // partial is dropped first.
            free_handles(std::exchange(g->partials[i], nullptr), false);
            qel_async_impl_unlock_op(ctx);
            rc = count_report(ctx, *g);
        }
        if (rc != 0) return failed(rc);
    }
    return 0;
}

// Submitted by plc_shim_cmap_get_all_handles_async with the shim's entry as arg. It wraps a
// synchronous handler so that it ends in the same provide call as the asynchronous ones: the
// handler fills the partial and this function provides it.
QEL_API void plc_shim_native_cmap_get_handles_sync(qel_async_ctx *ctx, void *arg) {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    PLC_CHECK_ENTRY(e);
    qel_plc_shim_bind_ctx *rec = qel_plc_shim_get_bind_ctx(ctx);
    if (rec == nullptr) {
        plc_shim_set_op_result(ctx, kNotFound);
        return;
    }
    // Must come before the partial is looked up, because both the lookup and the provide call pick
    // the slot by the thread's current shim.
    if (const cerrno rc = set_current_shim(uint16_t(e->shim_id)); rc != 0) {
        plc_shim_set_op_result(ctx, rc);
        return;
    }
    qel_plc_handles_result *partial = qel_plc_shim_get_cmap_handles_result(ctx);
    if (partial == nullptr) return;
    traced_call(ctx->op_id, "cmap.get_handles_sync", rec->client_handle, e->shim_id, [&] {
        return e->handlers.cmap_get_handles_sync(e->info, rec, static_cast<qel_plc_cmap_get_filter *>(partial->filter),
                                                 partial);
    });
    qel_plc_shim_cmap_provide_get_handles_result(ctx, partial);
}

// Returns a borrowed pointer to the current shim's partial. It is null for another kind of
// operation, for a thread without a current shim, and once the partial has been provided. The
// caller must not free it, as it still belongs to the operation.
QEL_API qel_plc_handles_result *qel_plc_shim_get_cmap_handles_result(qel_async_ctx *ctx) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_CMAP_GET_HANDLES) return nullptr;
    const uint32_t index = current_index();
    if (index == kMaxShims) {
        QEL_ERROR_RECORD("ERROR: %s: qel_thread_getspecific failed", "PLERROR467");
        return nullptr;
    }
    qel_async_impl_lock_op(ctx);
    auto *g = static_cast<Gather *>(area(ctx).extra);
    qel_plc_handles_result *p = g != nullptr ? g->partials[index] : nullptr;
    qel_async_impl_unlock_op(ctx);
    return p;
}

// Gives the partial a zeroed array of count handles. The partial's count is set to the full size
// at once, so a shim that fills fewer entries has to lower it, or zero entries are merged into the
// answer too.
QEL_API cerrno qel_plc_shim_cmap_get_handles_result_alloc(void *, uint64_t count, qel_plc_handles_result *partial) {
    if (count == 0 || partial == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid or NULL arguments", "PLERROR419");
        return kInvalid;
    }
    auto *handles = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * count));
    if (handles == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", "PLERROR337");
        return kNoMemory;
    }
    // The old array is replaced after the new one exists, so a failed allocation leaves the
    // partial as it was.
    qel_named_free(std::exchange(partial->handles, handles));
    partial->count = count;
    return 0;
}

// Moves one shim's handles into the answer: check ownership, mark the handles with the shim id,
// append them, free the partial, then report. It must run on a thread whose current shim is the
// one reporting.
QEL_API cerrno qel_plc_shim_cmap_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_handles_result *partial) {
    if (ctx == nullptr || ctx->opcode != QEL_PLC_OPCODE_CMAP_GET_HANDLES || partial == nullptr) return kInvalid;
    const uint32_t index = current_index();
    if (index == kMaxShims) {
        QEL_ERROR_RECORD("ERROR: %s: failed qel_thread_getspecific", "PLCERROR932");
        return kNotPermitted;
    }
    qel_async_impl_lock_op(ctx);
    auto *g = static_cast<Gather *>(area(ctx).extra);
    // Just the partial in the shim's own slot is accepted. The slot is emptied by the merge, so
    // providing the same partial twice gives kInvalid instead of a second count. The pointer is
    // compared, not followed, so a stale one does no harm here.
    const bool own = g != nullptr && g->partials[index] == partial;
    qel_async_impl_unlock_op(ctx);
    if (!own) return kInvalid;
    const uint32_t shim_id = entry_at(index)->shim_id;
    // Handles from several shims end up in one array, so each is changed in place to carry its
    // shim's id before the merge.
    for (uint64_t i = 0; i < partial->count && partial->handles != nullptr; ++i) {
        if (const cerrno rc = qel_plc_shim_append_shim_id_to_handle(&partial->handles[i], shim_id); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim id append to handle failed [%s]", "PLERROR832", cerr_strerror(rc));
            return plc_shim_set_op_result(ctx, rc);
        }
    }
    qel_async_impl_lock_op(ctx);
    auto *acc = static_cast<qel_plc_handles_result *>(area(ctx).request);
    // A count without an array is treated as zero handles; the shim then adds nothing but still
    // reports.
    const uint64_t n = partial->handles != nullptr ? partial->count : 0;
    uint64_t *merged = nullptr;
    // Grown under the lock, because another shim may be merging at the same time and both the old
    // count and the old array must stay put during the copy. With 3 handles gathered and 2 new
    // ones, 5 are allocated and the new ones start at index 3.
    if (n != 0) merged = static_cast<uint64_t *>(zalloc(sizeof(uint64_t) * (acc->count + n)));
    if (n != 0 && merged == nullptr) {
        qel_async_impl_unlock_op(ctx);
        QEL_ERROR_RECORD("ERROR: %s: cmap handles result creation failed ENOMEM", "PLERROR799");
        return plc_shim_set_op_result(ctx, kNoMemory);
    }
    if (merged != nullptr) {
        // Before the first merge acc->handles is null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (acc->count != 0) std::memcpy(merged, acc->handles, sizeof(uint64_t) * acc->count);
        std::memcpy(merged + acc->count, partial->handles, sizeof(uint64_t) * n);
        qel_named_free(std::exchange(acc->handles, merged));
        acc->count += n;
    }
    acc->status = partial->status;
    // Emptying the slot under the lock makes this call the sole owner of the partial, so it can be
    // freed after unlocking without free_gather seeing it.
    g->partials[index] = nullptr;
    qel_async_impl_unlock_op(ctx);
    free_handles(partial, false);
    // Reported after the merge, so the last report finds the handles of the earlier ones already
    // in the answer.
    return count_report(ctx, *g);
}

// Checks the arguments before the client is looked up. Both the request and the filter must carry
// the magic, which for the filter comes from qel_plc_cmap_get_filter_init. The filter is copied by
// the query, so the caller may reuse it once this returns.
QEL_API cerrno qel_plc_cmap_get_handles_async(uint32_t client_handle, const qel_plc_cmap_get_filter *filter,
                                              const qel_async_req *req, qel_async_handle *handle) {
    if (client_handle == 0 || filter == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR084");
        return kInvalid;
    }
    if (bad_req(req, "PLERROR070")) return kBadMagic;
    if (filter->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in filter(not intialized)", "PLERROR278");
        return kBadMagic;
    }
    // Stays in scope until the query has been started, since the loop over the shims reads
    // bind->binds.
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", "PLERROR002");
    if (call.get() == nullptr) return kNotFound;
    return plc_shim_cmap_get_all_handles_async(call.get(), filter, req, handle);
}

QEL_API cerrno qel_plc_cmap_get_handles_result(const qel_async_handle *handle, qel_plc_handles_result **result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR268");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = fetch_result(handle, QEL_PLC_OPCODE_CMAP_GET_HANDLES, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Operation discarded", "PLERROR079");
        return rc;
    }
    // Taken out of the operation so that free_gather does not release it with the rest. The client
    // now owns the answer together with its filter copy. The status comes from the operation's
    // head, where the delivering report put it.
    auto *r = static_cast<qel_plc_handles_result *>(std::exchange(area(ctx).request, nullptr));
    if (r != nullptr) r->status = area(ctx).head.op_status;
    *result = r;
    qel_async_impl_withdrawn_ctx(ctx);
    return 0;
}

QEL_API cerrno qel_plc_cmap_free_get_handles_result(qel_plc_handles_result *result) {
    if (result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", "PLERROR092");
        return kInvalid;
    }
    // The answer owns the shared filter copy, so it is freed along with the handles.
    free_handles(result, true);
    return 0;
}

}  // extern "C"
