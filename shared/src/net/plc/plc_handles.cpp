// Get-handles of class maps and of policy maps: every registered shim is
// asked (its async handler, its sync handler as work, or the library from
// the key table), and the partials are merged in the order the shims
// report. What an operation carries is freed by its end unless the client
// fetched it.
#include <qel/qel_mem.h>
#include <qel/qel_plc_query.h>
#include <qel/qel_plc_stat.h>

#include <cstring>
#include <utility>

#include "plc_internal.h"
#include "plc_itr.h"
#include "plc_query.h"

namespace qel::plc {
namespace {

// The copy of a class map filter is one flat block, so this only gives free_handles a function of
// the common shape to call.
void free_cmap_filter(void *f) noexcept { qel_named_free(f); }

// Frees the library's copy together with the target holder cloned for it in PmapHandles::copy. A
// null filter arrives here when the copy could not be made and the answer is freed without one,
// hence the test before targets is read.
void free_pmap_filter(void *f) noexcept {
    if (f == nullptr) return;
    qel_plc_delete_target_holder(static_cast<qel_plc_pmap_filter *>(f)->targets);
    qel_named_free(f);
}

// What the shared templates need to know of class maps: filter type, handler slots, texts and
// codes, and the key table collector. A query for another kind of object needs only such a struct,
// and gather, native_sync and merge stay unchanged.
struct CmapHandles {
    using Filter = qel_plc_cmap_get_filter;
    static constexpr uint32_t opcode = QEL_PLC_OPCODE_CMAP_GET_HANDLES;
    static constexpr const char *async_name = "cmap.get_handles_async";
    static constexpr const char *sync_name = "cmap.get_handles_sync";
    static constexpr const char *create_failed = "PLERROR406";
    static constexpr const char *acc_failed = "PLERROR376";
    static constexpr const char *acc_text = "ERROR: %s: cmap handles result creation failed[%s]";
    static constexpr const char *filter_failed = "PLERROR418";
    static constexpr const char *keys_failed = "PLERROR410";
    static constexpr const char *keys_text = "ERROR: %s: Alloc of cmap handle failed";
    static constexpr const char *none_text =
        "%s: Shim id[%u] relies on qel to managed handle and has not created any object";
    static constexpr const char *failed_text = "ERROR: %s: failed func plc_shim_cmap_get_all_handles[%s]";
    static constexpr const char *no_current = "PLCERROR932";
    static constexpr const char *merge_text = "ERROR: %s: cmap handles result creation failed ENOMEM";
    static constexpr void (*free_filter)(void *) = free_cmap_filter;
    // A null slot is a normal value: gather then tries the synchronous slot, and after that the
    // key table.
    static auto async_slot(const qel_plc_shim_handlers &h) { return h.cmap_get_handles_async; }
    static auto sync_slot(const qel_plc_shim_handlers &h) { return h.cmap_get_handles_sync; }
    static uint64_t collect(const qel_plc_shim_bind_ctx *rec, uint32_t shim_id, qel_plc_handle_list *list) {
        return collect_served_cmaps(rec, shim_id, list);
    }
    // A plain member copy is enough, because free_cmap_filter releases nothing but the block
    // itself.
    static Filter *copy(const Filter *f) {
        auto *c = static_cast<Filter *>(query_zalloc(sizeof *f));
        if (c != nullptr) *c = *f;
        return c;
    }
    // The shim's asynchronous handler gets the library's copy.
    static const Filter *for_async(const Filter *, const Filter *copy) { return copy; }
};

// The policy map counterpart of CmapHandles. It differs in substance in two places: the filter
// owns a target holder, which has to be cloned and freed with it, and the asynchronous handler is
// given another filter object.
struct PmapHandles {
    using Filter = qel_plc_pmap_filter;
    static constexpr uint32_t opcode = QEL_PLC_OPCODE_PMAP_GET_HANDLES;
    static constexpr const char *async_name = "pmap.get_handles_async";
    static constexpr const char *sync_name = "pmap.get_handles_sync";
    static constexpr const char *create_failed = "PLERROR407";
    static constexpr const char *acc_failed = "PLERROR377";
    static constexpr const char *acc_text = "ERROR: %s: pmap handles result creation failed[%s]";
    static constexpr const char *filter_failed = "PLERROR417";
    static constexpr const char *keys_failed = "PLERROR411";
    static constexpr const char *keys_text = "ERROR: %s: Alloc of pmap handle failed";
    static constexpr const char *none_text =
        "%s: Shim id[%u] relies on qel to managed handleand has not created any object";
    static constexpr const char *failed_text = "ERROR: %s: failed func plc_shim_pmap_get_all_handles[%s]";
    static constexpr const char *no_current = "PLCERROR933";
    static constexpr const char *merge_text = "ERROR: %s: pmap handles result creation failed ENOMEM";
    static constexpr void (*free_filter)(void *) = free_pmap_filter;
    static auto async_slot(const qel_plc_shim_handlers &h) { return h.pmap_get_handles_async; }
    static auto sync_slot(const qel_plc_shim_handlers &h) { return h.pmap_get_handles_sync; }
    static uint64_t collect(const qel_plc_shim_bind_ctx *rec, uint32_t shim_id, qel_plc_handle_list *list) {
        return collect_served_pmaps(rec, shim_id, list);
    }
    // A clone that cannot be made leaves the copy without targets.
    static Filter *copy(const Filter *f) {
        auto *c = static_cast<Filter *>(query_zalloc(sizeof *f));
        if (c == nullptr) return nullptr;
        *c = *f;
        // The member copy above has just put the caller's pointer here. It must be replaced by a
        // clone or null, or free_pmap_filter would free the caller's own targets.
        c->targets = f->targets != nullptr ? qel_plc_clone_target_holder(f->targets) : nullptr;
        return c;
    }
    // The asynchronous handler sees the caller's filter with the caller's targets, even if the
    // clone failed. The copy serves the synchronous handler, through the partial, and goes out
    // with the answer.
    static const Filter *for_async(const Filter *caller, const Filter *) { return caller; }
};

// A get-handles operation's own state (the operation's extra): one partial
// per shim index, and the reports counted towards the shims asked.
struct Gather {
    // Indexed by registry index, not by shim id. A slot is filled before its shim is called and is
    // null again once the partial is merged or dropped, so whatever is left here belongs to the
    // operation and goes in free_gather.
    qel_plc_handles_result *partials[kMaxShims];
    // Raised under the operation's lock, since shims may report from different threads.
    uint32_t reported;
    // Final before the first shim is called, and not changed after that.
    uint32_t expected;
};

// Frees an answer or a partial. The partials borrow the filter copy that the answer owns, so they
// are freed with a null free_filter; passing the real one for them would free the copy more than
// once.
void free_handles(qel_plc_handles_result *r, void (*free_filter)(void *)) noexcept {
    if (r == nullptr) return;
    // The recorded room goes before the array does, so that a later array at the same address
    // cannot meet a stale record.
    forget_rooms({r->handles});
    qel_named_free(r->handles);
    if (free_filter != nullptr) free_filter(r->filter);
    qel_named_free(r);
}

// Partials and the answer go with the operation: a shim that accepted may
// still fill its partial after the query failed.
template <class K>
void free_gather(qel_async_ctx *ctx) {
    // Either pointer may be null, as when one of the two allocations in gather failed. Both are
    // exchanged for null as they are taken, so nothing freed stays reachable through the
    // operation.
    OpArea &a = area(ctx);
    if (auto *g = static_cast<Gather *>(std::exchange(a.extra, nullptr))) {
        for (auto *p : g->partials) free_handles(p, nullptr);
        qel_named_free(g);
    }
    free_handles(static_cast<qel_plc_handles_result *>(std::exchange(a.request, nullptr)), K::free_filter);
}

// The thread's current shim as a registry index, or kMaxShims.
uint32_t current_index() noexcept {
    // kMaxShims stands both for a thread without a current shim and for a number out of range, so
    // callers need one test before they index partials.
    uint16_t shim = 0;
    return current_shim(&shim) && shim < kMaxShims ? shim : kMaxShims;
}

// One shim counted as reported; the last report delivers.
cerrno count_report(qel_async_ctx *ctx, Gather &g) noexcept {
    // Raising and comparing under one lock lets exactly one reporter see the counts meet. With
    // three shims expected, the first two reports return 0 and the third goes on to provide. The
    // counts are not read after the unlock, because another thread's last report may by then have
    // ended the operation.
    qel_async_impl_lock_op(ctx);
    const bool last = ++g.reported == g.expected;
    qel_async_impl_unlock_op(ctx);
    if (!last) return 0;
    return qel::net::provide(kService, ctx, [&] {
        OpArea &a = area(ctx);
        // The operation takes the answer's status: that of the partial merged last, or the zero it
        // was allocated with if every shim had nothing.
        a.head.op_status = static_cast<qel_plc_handles_result *>(a.request)->status;
    });
}

// A shim with nothing to give: its partial dropped, its report counted.
cerrno report_nothing(qel_async_ctx *ctx, Gather &g, uint32_t index) noexcept {
    // The slot is emptied before the report is counted, while the operation still waits for this
    // shim. If no shim has anything, the client still gets an answer, with a count of 0.
    qel_async_impl_lock_op(ctx);
    free_handles(std::exchange(g.partials[index], nullptr), nullptr);
    qel_async_impl_unlock_op(ctx);
    return count_report(ctx, g);
}

// Declared ahead because serve_from_keys ends in the same merge that the shims' own answers go
// through.
template <class K>
cerrno merge(qel_async_ctx *ctx, qel_plc_handles_result *partial) noexcept;

// Serves a shim without get-handles handlers from the key table: the
// client's objects that this shim made, since every shim is served in turn.
template <class K>
cerrno serve_from_keys(qel_async_ctx *ctx, Gather &g, qel_plc_shim_entry *e, const qel_plc_shim_bind_ctx *rec) {
    // With a null list, collect only counts. This first pass sizes the array and the second fills
    // it.
    const uint64_t n = K::collect(rec, e->shim_id, nullptr);
    if (n == 0) {
        PLC_EVENT(kStep, K::none_text, __func__, e->shim_id);
        return report_nothing(ctx, g, e->index);
    }
    // The array is stored in the partial before it is checked, so if its room cannot be recorded
    // the operation's end still frees it.
    qel_plc_handles_result *partial = g.partials[e->index];
    partial->handles = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * n));
    if (partial->handles == nullptr || !note_room(partial->handles, n)) {
        QEL_ERROR_RECORD(K::keys_text, K::keys_failed);
        return kNoMemory;
    }
    // Keys may come and go between the two passes. Room n stops the second pass from writing past
    // the array, and the count is taken from what it really stored: if 3 were counted and one was
    // deleted since, the partial reports 2.
    qel_plc_handle_list list{0, partial->handles, n};
    K::collect(rec, e->shim_id, &list);
    partial->count = list.count;
    // merge finds the slot through the thread's current shim, and no handler call has set one on
    // this path. It has to stay set until merge returns.
    const ServedShim served(e->shim_id);
    return merge<K>(ctx, partial);
}

// Starts one operation for all shims: sets up the answer and the filter copy, fixes the number of
// reports to wait for, then asks each shim in index order. Shims may answer during the loop or
// long after it, and the client is answered by whichever report comes last, not by this function.
// The first shim that cannot be asked fails the whole query.
template <class K>
cerrno gather(qel_plc_client_bind *bind, const typename K::Filter *filter, const qel_async_req *req,
              qel_async_handle *handle, qel_async_work_fn worker) noexcept {
    if (bind == nullptr || filter == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    PLC_CHECK_BIND(bind);
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = create_op(bind, K::opcode, req, handle, &ctx); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed func qel_async_impl_create_ctx[%s]", K::create_failed,
                         cerr_strerror(rc));
        return rc;
    }
    const uint32_t op_id = handle->op_id;
    // Frees nothing itself: what hangs on the operation is left to on_free, which is why every
    // allocation is attached before anything can fail.
    auto failed = [&](cerrno rc) {
        qel_async_impl_discard_ctx(ctx);
        QEL_ERROR_RECORD(K::failed_text, "PLERROR107", cerr_strerror(rc));
        return rc;
    };
    auto *acc = static_cast<qel_plc_handles_result *>(query_zalloc(sizeof(qel_plc_handles_result)));
    auto *g = static_cast<Gather *>(query_zalloc(sizeof(Gather)));
    // Both pointers are attached before they are tested, so if only one allocation succeeded it is
    // still freed with the operation.
    qel_async_impl_lock_op(ctx);
    area(ctx).request = acc;
    area(ctx).extra = g;
    area(ctx).on_free = free_gather<K>;
    qel_async_impl_unlock_op(ctx);
    if (acc == nullptr || g == nullptr) {
        QEL_ERROR_RECORD(K::acc_text, K::acc_failed, cerr_strerror(kNoMemory));
        return failed(kNoMemory);
    }
    typename K::Filter *copy = K::copy(filter);
    if (copy == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Memory allocation failed for filter", K::filter_failed);
        return failed(kNoMemory);
    }
    // From here the answer owns the copy, and the partials only point to it.
    acc->filter = copy;

    // Every shim is counted before the first can report.
    const uint32_t mask = registered_mask();
    // With mask 5, shims 0 and 2 are asked and expected is 2. Counting inside the loop below would
    // give 1 when shim 0 is called, and a report made at once would deliver without shim 2.
    for (uint32_t i = 0; i < kMaxShims; ++i)
        if ((mask & (1u << i)) != 0) ++g->expected;
    // Uses the mask read above and does not ask again, so a shim registered in the meantime cannot
    // be called without having been counted.
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        qel_plc_shim_entry *e = entry_at(i);
        PLC_CHECK_ENTRY(e);
        auto *partial = static_cast<qel_plc_handles_result *>(query_zalloc(sizeof(qel_plc_handles_result)));
        if (partial == nullptr) {
            QEL_ERROR_RECORD(K::acc_text, K::acc_failed, cerr_strerror(kNoMemory));
            return failed(kNoMemory);
        }
        partial->filter = copy;
        qel_async_impl_lock_op(ctx);
        // The slot must be filled before the shim is called, since a handler may ask for its
        // partial or provide it before it returns.
        g->partials[i] = partial;
        area(ctx).entry = e;
        qel_async_impl_unlock_op(ctx);
        qel_plc_shim_bind_ctx *rec = bind->binds[i];
        // The asynchronous handler is preferred, then the synchronous one, and the key table
        // serves a shim that has neither.
        const auto async = K::async_slot(e->handlers);
        cerrno rc = 0;
        if (rec == nullptr) {
            // Not bound to this shim: it has nothing of the client's.
            rc = report_nothing(ctx, *g, i);
        } else if (async != nullptr) {
            async_starting(op_id, K::opcode, e->shim_id);
            rc = traced_call(op_id, K::async_name, bind->client_handle, e->shim_id, [&] {
                return async(e->info, rec, K::for_async(filter, copy), op_id_for_shim(op_id, i));
            });
        } else if (K::sync_slot(e->handlers) != nullptr) {
            sync_starting(op_id, K::opcode, e->shim_id);
            // The entry travels as the work's argument, and native_sync reads it back from there.
            rc = qel_async_impl_submit(ctx, plc_shim_sync_op_done, worker, e);
        } else {
            rc = serve_from_keys<K>(ctx, *g, e, rec);
        }
        // Shims further on are not asked once one fails, even though earlier ones may already have
        // been merged.
        if (rc != 0) return failed(rc);
    }
    return 0;
}

// Finds the calling shim's own partial, so a handler needs no index. The answer is null for an
// operation of the other kind, outside a shim's call, and after the partial was merged or dropped.
template <class K>
qel_plc_handles_result *partial_of(qel_async_ctx *ctx) noexcept {
    if (ctx == nullptr || ctx->opcode != K::opcode) return nullptr;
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

// Runs a synchronous handler as work. The handler fills the partial in place, and the merge
// afterwards counts as the shim's report, so the handler need not provide anything itself.
template <class K>
void native_sync(qel_async_ctx *ctx, void *arg) noexcept {
    auto *e = static_cast<qel_plc_shim_entry *>(arg);
    qel_plc_shim_bind_ctx *rec = sync_begin(ctx, e);
    if (rec == nullptr) return;
    qel_plc_handles_result *partial = partial_of<K>(ctx);
    if (partial == nullptr) return;
    traced_call(ctx->op_id, K::sync_name, rec->client_handle, e->shim_id, [&] {
        return K::sync_slot(e->handlers)(e->info, rec, static_cast<typename K::Filter *>(partial->filter), partial);
    });
    merge<K>(ctx, partial);
}

// Gives a shim a zeroed array for its partial and records its size, against which merge checks the
// count. If this fails, the partial keeps the array and count it had.
cerrno alloc_handles(uint64_t count, qel_plc_handles_result *partial, const char *bad, const char *no_memory) noexcept {
    if (count == 0 || partial == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid or NULL arguments", bad);
        return kInvalid;
    }
    auto *handles = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * count));
    if (handles == nullptr || !note_room(handles, count)) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate memory", no_memory);
        qel_named_free(handles);
        return kNoMemory;
    }
    // A repeated call replaces the earlier array, and handles already written to that one are
    // lost.
    forget_rooms({partial->handles});
    qel_named_free(std::exchange(partial->handles, handles));
    // The count starts at the full size, and merge takes as many entries as it says. A shim that
    // asked for 8 and filled 5 has to lower it to 5.
    partial->count = count;
    return 0;
}

// Merges the current shim's partial after those merged before; the last
// report delivers.
template <class K>
cerrno merge(qel_async_ctx *ctx, qel_plc_handles_result *partial) noexcept {
    // Checks that the partial belongs to the current shim, marks its handles, appends them to the
    // answer and only then counts the report. The opcode test keeps a class map partial out of a
    // policy map operation and the reverse.
    if (ctx == nullptr || ctx->opcode != K::opcode || partial == nullptr) return kInvalid;
    const uint32_t index = current_index();
    if (index == kMaxShims) {
        QEL_ERROR_RECORD("ERROR: %s: failed qel_thread_getspecific", K::no_current);
        return kNotPermitted;
    }
    qel_async_impl_lock_op(ctx);
    auto *g = static_cast<Gather *>(area(ctx).extra);
    // Only the pointer is compared, so a partial that was already merged and freed is turned down
    // without being read. This also stops the merge in native_sync when the handler provided its
    // partial itself.
    const bool own = g != nullptr && g->partials[index] == partial;
    qel_async_impl_unlock_op(ctx);
    if (!own) return kInvalid;
    // Must come before the loop below, which writes to every handle up to the count.
    if (!within_room(partial->handles, &partial->count, "handles")) {
        plc_shim_set_op_result(ctx, kInvalid);
        return kInvalid;
    }
    const uint32_t shim_id = entry_at(index)->shim_id;
    // Only handles with empty shim bits change: 0x5 from shim 1 becomes 0x2000000000000005, while
    // one made by the library already carries its bits and stays as it is.
    for (uint64_t i = 0; i < partial->count && partial->handles != nullptr; ++i) {
        if (const cerrno rc = qel_plc_shim_append_shim_id_to_handle(&partial->handles[i], shim_id); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim id append to handle failed [%s]", "PLERROR832", cerr_strerror(rc));
            return plc_shim_set_op_result(ctx, rc);
        }
    }
    // From here to the unlock the answer is read, enlarged and replaced as one step, so two shims
    // merging at once cannot lose each other's handles.
    OpMutex op(ctx);
    std::unique_lock lock(op);
    auto *acc = static_cast<qel_plc_handles_result *>(area(ctx).request);
    // A count without an array is taken as nothing to add, but the shim's report is still counted.
    const uint64_t n = partial->handles != nullptr ? partial->count : 0;
    uint64_t *merged = nullptr;
    // With 2 handles gathered and 3 to add, the new array holds 5: the old ones at 0 and 1, the
    // new ones from 2 on. If it cannot be allocated, the answer keeps what it had and the partial
    // stays in its slot for the operation to free.
    if (n != 0) merged = static_cast<uint64_t *>(query_zalloc(sizeof(uint64_t) * (acc->count + n)));
    if (n != 0 && merged == nullptr) {
        lock.unlock();
        QEL_ERROR_RECORD(K::merge_text, "PLERROR799");
        return plc_shim_set_op_result(ctx, kNoMemory);
    }
    if (merged != nullptr) {
        if (acc->count != 0) std::memcpy(merged, acc->handles, sizeof(uint64_t) * acc->count);
        std::memcpy(merged + acc->count, partial->handles, sizeof(uint64_t) * n);
        qel_named_free(std::exchange(acc->handles, merged));
        acc->count += n;
    }
    acc->status = partial->status;
    // Once the slot is empty, the partial belongs to this call alone. Otherwise free_gather could
    // free it a second time.
    g->partials[index] = nullptr;
    lock.unlock();
    free_handles(partial, nullptr);
    // Counted last, because until this report is in, the operation still waits and neither the
    // answer nor g goes out with a delivery.
    return count_report(ctx, *g);
}

// The codes that differ between the two client calls. They are filled by position, so the order of
// the members is the order in the callers' lists.
struct CallCodes {
    const char *no_arg, *bad_req, *bad_filter, *no_client;
};

// The common front of both client calls: checks the arguments, then holds the client's binding
// while the provider starts the operation. Nothing has been started when a check fails, so the
// client has no result to fetch.
template <class K>
cerrno client_call(uint32_t client_handle, const typename K::Filter *filter, const qel_async_req *req,
                   qel_async_handle *handle, const CallCodes &c,
                   cerrno (*provider)(qel_plc_client_bind *, const typename K::Filter *, const qel_async_req *,
                                      qel_async_handle *)) noexcept {
    if (client_handle == 0 || filter == nullptr || req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", c.no_arg);
        return kInvalid;
    }
    if (bad_req(req, c.bad_req)) return kBadMagic;
    // The magic is what the filter's init function writes, so a filter that never went through it
    // is turned down before its other members are used.
    if (filter->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in filter(not intialized)", c.bad_filter);
        return kBadMagic;
    }
    // The binding is held by this object until the function returns, and so for the whole of the
    // provider's call.
    const CallBinding call(client_handle, "ERROR: %s: Failed to retain client handle", c.no_client);
    if (call.get() == nullptr) return kNotFound;
    return provider(call.get(), filter, req, handle);
}

// Frees an answer the client has fetched. Unlike a partial it owns its filter copy, so the
// function matching the kind of query has to be passed.
cerrno free_call(qel_plc_handles_result *result, void (*free_filter)(void *), const char *code) noexcept {
    if (result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null argument", code);
        return kInvalid;
    }
    free_handles(result, free_filter);
    return 0;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// ---- Class maps ----

QEL_API cerrno qel_plc_cmap_get_filter_init(qel_plc_cmap_get_filter *filter) {
    if (filter == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "PLERROR272");
        return kInvalid;
    }
    // Zeroing has to come first, as it would otherwise wipe the magic and the selector.
    std::memset(filter, 0, sizeof *filter);
    filter->magic = QEL_INIT_MAGIC;
    filter->selector = 3;
    return 0;
}

QEL_API cerrno plc_shim_cmap_get_all_handles_async(qel_plc_client_bind *bind, const qel_plc_cmap_get_filter *filter,
                                                   const qel_async_req *req, qel_async_handle *handle) {
    return gather<CmapHandles>(bind, filter, req, handle, plc_shim_native_cmap_get_handles_sync);
}

QEL_API void plc_shim_native_cmap_get_handles_sync(qel_async_ctx *ctx, void *entry) {
    native_sync<CmapHandles>(ctx, entry);
}

QEL_API qel_plc_handles_result *qel_plc_shim_get_cmap_handles_result(qel_async_ctx *ctx) {
    return partial_of<CmapHandles>(ctx);
}

QEL_API cerrno qel_plc_shim_cmap_get_handles_result_alloc(void *, uint64_t count, qel_plc_handles_result *partial) {
    return alloc_handles(count, partial, "PLERROR419", "PLERROR337");
}

QEL_API cerrno qel_plc_shim_cmap_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_handles_result *partial) {
    // Asynchronous handlers finish here, and the call must be made with the shim current on the
    // thread, or it ends in kNotPermitted.
    return merge<CmapHandles>(ctx, partial);
}

QEL_API cerrno qel_plc_cmap_get_handles_async(uint32_t client_handle, const qel_plc_cmap_get_filter *filter,
                                              const qel_async_req *req, qel_async_handle *handle) {
    return client_call<CmapHandles>(client_handle, filter, req, handle,
                                    {"PLERROR084", "PLERROR070", "PLERROR278", "PLERROR002"},
                                    plc_shim_cmap_get_all_handles_async);
}

QEL_API cerrno qel_plc_cmap_get_handles_result(const qel_async_handle *handle, qel_plc_handles_result **result) {
    // A result taken here is the client's and goes back through
    // qel_plc_cmap_free_get_handles_result.
    return take_page(handle, result, QEL_PLC_OPCODE_CMAP_GET_HANDLES, "PLERROR268", "PLERROR079");
}

QEL_API cerrno qel_plc_cmap_free_get_handles_result(qel_plc_handles_result *result) {
    return free_call(result, free_cmap_filter, "PLERROR092");
}

// ---- Policy maps ----

QEL_API cerrno plc_shim_pmap_get_all_handles_async(qel_plc_client_bind *bind, const qel_plc_pmap_filter *filter,
                                                   const qel_async_req *req, qel_async_handle *handle) {
    return gather<PmapHandles>(bind, filter, req, handle, plc_shim_native_pmap_get_handles_sync);
}

QEL_API void plc_shim_native_pmap_get_handles_sync(qel_async_ctx *ctx, void *entry) {
    native_sync<PmapHandles>(ctx, entry);
}

QEL_API qel_plc_handles_result *qel_plc_shim_get_pmap_handles_result(qel_async_ctx *ctx) {
    return partial_of<PmapHandles>(ctx);
}

QEL_API cerrno qel_plc_shim_pmap_get_handles_result_alloc(void *, uint64_t count, qel_plc_handles_result *partial) {
    return alloc_handles(count, partial, "PLERROR420", "PLERROR341");
}

QEL_API cerrno qel_plc_shim_pmap_provide_get_handles_result(qel_async_ctx *ctx, qel_plc_handles_result *partial) {
    return merge<PmapHandles>(ctx, partial);
}

QEL_API cerrno qel_plc_pmap_get_handles_async(uint32_t client_handle, const qel_plc_pmap_filter *filter,
                                              const qel_async_req *req, qel_async_handle *handle) {
    return client_call<PmapHandles>(client_handle, filter, req, handle,
                                    {"PLERROR086", "PLERROR283", "PLERROR284", "PLERROR066"},
                                    plc_shim_pmap_get_all_handles_async);
}

QEL_API cerrno qel_plc_pmap_get_handles_result(const qel_async_handle *handle, qel_plc_handles_result **result) {
    return take_page(handle, result, QEL_PLC_OPCODE_PMAP_GET_HANDLES, "PLERROR265", "PLERROR081");
}

QEL_API cerrno qel_plc_pmap_free_get_handles_result(qel_plc_handles_result *result) {
    // The policy map filter function matters here: with the class map one, the cloned target
    // holder would be left behind.
    return free_call(result, free_pmap_filter, "PLERROR093");
}

}  // extern "C"
