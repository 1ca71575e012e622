// The six routing operations on the provider's side: each starts on the
// client's thread, then either calls the provider's asynchronous handler
// there or runs its synchronous handler on the sync worker, whose result
// the library provides.
#include <qel/qel_async.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg_shim.h>
#include <qel/qel_string.h>

#include <new>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// The handler pair names of each opcode, as the records give them.
const char *async_name(uint32_t opcode) noexcept {
    // The opcode itself is the index, so the order of the names must follow the opcode values, and
    // the empty slot 0 only keeps the others in place: opcode 3 gives "rtable_upd.async". A new
    // opcode needs a name both here and in sync_name.
    static const char *const kNames[] = {"",                    "bind.async",          "bind_rtable.async",
                                         "rtable_upd.async",    "get_routes.async",    "event_rte_upd.async",
                                         "event_tbl_upd.async"};
    // An opcode of 7 or more lies past the table and gives an empty name instead of a read beyond
    // the array.
    return opcode < std::size(kNames) ? kNames[opcode] : "";
}
// Keeps the same slots as async_name, so one opcode names both halves of a handler pair: 4 is
// "get_routes.async" there and "get_routes.sync" here.
const char *sync_name(uint32_t opcode) noexcept {
    static const char *const kNames[] = {"",                   "bind.sync",          "bind_rtable.sync",
                                         "rtable_upd.sync",    "get_routes.sync",    "event_rte_upd.sync",
                                         "event_tbl_upd.sync"};
    return opcode < std::size(kNames) ? kNames[opcode] : "";
}

// What a worker step reads of its operation.
struct Snapshot {
    // Points at the registered entry itself, not a copy. The count that the bind adds to the entry
    // keeps it registered while the binding refers to it.
    const qel_rtg_shim_entry *entry;
    uint32_t client;
    // A copy by value, but the pointers inside still lead to the operation's own objects, such as
    // the getter of a read.
    OpArea area;
};
// Copies the area under the operation's lock, the same lock under which start_op filled it, and
// gives the lock back before returning. The worker step can then run the provider's handler for as
// long as it takes without holding the operation.
Snapshot snapshot(qel_async_ctx *ctx) noexcept {
    qel_async_impl_lock_op(ctx);
    const OpArea a = area(ctx);
    qel_async_impl_unlock_op(ctx);
    return Snapshot{a.entry, a.head.client_handle, a};
}

// A worker step whose binding (or record) is gone: the operation completes
// with 0xa0000002.
void provide_missing(qel_async_ctx *ctx) noexcept {
    // There is no unlock in this function: rtg_shim_deliver_result is entered with the operation
    // locked, whether or not the statuses were written.
    qel_async_impl_lock_op(ctx);
    // A result that was already provided keeps its statuses; only an operation still without one
    // is marked as missing.
    if (ctx->result_provided == 0) {
        area(ctx).head.internal_status = kNoEnt;
        area(ctx).head.op_status = kNoEnt;
    }
    rtg_shim_deliver_result(ctx);
}

// Handed to qel_async_impl_submit together with the worker step, so it belongs to the synchronous
// path only. The area is copied under the lock so that the two statuses in the record come from
// the same moment, and the bindings are released last, once nothing more is read from the
// operation.
void sync_done(qel_async_ctx *ctx) {
    qel_async_impl_lock_op(ctx);
    const OpArea a = area(ctx);
    qel_async_impl_unlock_op(ctx);
    RTG_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d shim %d ended, internal status '%s' op status '%s'", "RTEVENT311",
              ctx->op_id, int(ctx->opcode), int(a.shim_id), Text(a.head.internal_status).text,
              Text(a.head.op_status).text);
    release_op_bindings(ctx);
}

// Translates the provider's own "pending" code into the one the async library uses; other codes
// pass unchanged. The asynchronous path in start_op provides the same QEL_ASYNC_PENDING, so a
// client sees one code for a pending bind whichever handler the provider has.
uint32_t bind_pending_as_async(uint32_t rc) noexcept { return rc == QEL_SHIM_BIND_PENDING ? QEL_ASYNC_PENDING : rc; }

}  // namespace

// ---- Sync worker steps ----

void rtg_shim_native_client_bind_sync(qel_async_ctx *ctx, void *) {
    // The worker steps share one shape: take the snapshot, look up the provider's records through
    // the operation, call the synchronous handler, provide its return code as the result. The
    // records are looked up here and not carried over from the start, because the binding may have
    // gone while the step waited for the worker.
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    if (bind == nullptr) return provide_missing(ctx);
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client,
                                     [&] { return s.entry->bind_sync(s.entry->info, bind); });
    // A synchronous handler may also leave the bind status for later, so its code is translated
    // before it is provided.
    qel_rtg_shim_provide_bind_result(ctx, bind_pending_as_async(rc));
}

void rtg_shim_native_rtable_bind_sync(qel_async_ctx *ctx, void *) {
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    // The table's record is looked up only once the bind record is found, so the single null check
    // below covers both.
    qel_rtg_shim_rtable_ctx *rtable = bind != nullptr ? qel_rtg_shim_get_rtable_ctx(ctx) : nullptr;
    if (rtable == nullptr) return provide_missing(ctx);
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client,
                                     [&] { return s.entry->bind_rtable_sync(s.entry->info, bind, rtable); });
    qel_rtg_shim_provide_bind_rtable_result(ctx, rc);
}

void rtg_shim_native_rtable_upd_sync(qel_async_ctx *ctx, void *) {
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    qel_rtg_shim_rtable_ctx *rtable = bind != nullptr ? qel_rtg_shim_get_rtable_ctx(ctx) : nullptr;
    if (rtable == nullptr) return provide_missing(ctx);
    // The address is taken in the operation's own area and not in the snapshot, which ends with
    // this function. Without an option from the client the handler gets null, not an option full
    // of zeros.
    const qel_rtg_rtable_upd_option *option = s.area.has_option != 0 ? &area(ctx).u.upd.option : nullptr;
    // The operation has held this list since its start, so a client that deletes it meanwhile does
    // not free it under the handler.
    qel_rtg_shim_rlist_ctx *rlist = qel_rtg_shim_get_rlist_ctx(ctx);
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client, [&] {
        return s.entry->rtable_upd_sync(s.entry->info, bind, rtable, rlist, option);
    });
    qel_rtg_shim_provide_rtable_upd_result(ctx, rc);
}

void rtg_shim_native_get_routes_sync(qel_async_ctx *ctx, void *) {
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    qel_rtg_shim_rtable_ctx *rtable = bind != nullptr ? qel_rtg_shim_get_rtable_ctx(ctx) : nullptr;
    if (rtable == nullptr) return provide_missing(ctx);
    qel_rtg_shim_rlist_ctx *rlist = qel_rtg_shim_get_rlist_ctx(ctx);
    // The getter and the continue flag come from the snapshot: the handler sees the flag as it was
    // worked out when the read was started, not as it would be worked out now.
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client, [&] {
        return s.entry->get_routes_sync(s.entry->info, bind, rtable, rlist, s.area.u.get.getter,
                                        s.area.continue_flag);
    });
    qel_rtg_shim_provide_get_routes_result(ctx, rc);
}

void rtg_shim_native_event_rte_upd_sync(qel_async_ctx *ctx, void *) {
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    // From here each lookup runs only if the one before it succeeded, so a null event at the end
    // stands for whichever of the four records was missing, and one check is enough.
    qel_rtg_shim_rtable_ctx *rtable = bind != nullptr ? qel_rtg_shim_get_rtable_ctx(ctx) : nullptr;
    qel_rtg_shim_reg_ctx *reg = rtable != nullptr ? qel_rtg_shim_get_reg_ctx(ctx) : nullptr;
    shim_event_rte_ctx *event = reg != nullptr ? qel_rtg_shim_get_event_rte_ctx(ctx) : nullptr;
    if (event == nullptr) return provide_missing(ctx);
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client, [&] {
        return s.entry->event_rte_upd_sync(s.entry->info, bind, reg, rtable, event);
    });
    qel_rtg_shim_provide_event_rte_upd_result(ctx, rc);
}

void rtg_shim_native_event_tbl_upd_sync(qel_async_ctx *ctx, void *) {
    const Snapshot s = snapshot(ctx);
    qel_rtg_shim_bind_ctx *bind = qel_rtg_shim_get_bind_ctx(ctx);
    qel_rtg_shim_rtable_ctx *rtable = bind != nullptr ? qel_rtg_shim_get_rtable_ctx(ctx) : nullptr;
    qel_rtg_shim_reg_ctx *reg = rtable != nullptr ? qel_rtg_shim_get_reg_ctx(ctx) : nullptr;
    // The same chain as for route events, ending in the table event's record. The two record types
    // differ in layout, so each step must use the getter of its own type.
    shim_event_tbl_ctx *event = reg != nullptr ? qel_rtg_shim_get_event_tbl_ctx(ctx) : nullptr;
    if (event == nullptr) return provide_missing(ctx);
    const uint32_t rc = call_handler(*s.entry, ctx->op_id, sync_name(ctx->opcode), s.client, [&] {
        return s.entry->event_tbl_upd_sync(s.entry->info, bind, reg, rtable, event);
    });
    qel_rtg_shim_provide_event_tbl_upd_result(ctx, rc);
}

namespace {

// Starts an operation of the client (on rtable, null for a bind): fill
// puts the opcode's fields into its area; with an asynchronous handler,
// call_async(op_id) calls it here, else work runs on the sync worker. 0
// means the completion will come; on failure the operation is gone.
template <class Fill, class CallAsync>
uint32_t start_op(uint32_t opcode, qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable, const qel_async_req *req,
                  qel_async_handle *handle, bool has_async, qel_async_work_fn work, Fill &&fill,
                  CallAsync &&call_async) {
    // If the creation fails, fill has not run and nothing was handed over. Callers depend on this:
    // start_event_update frees its copy itself in just this case.
    qel_async_ctx *ctx = nullptr;
    uint32_t rc = qel_async_impl_create_ctx(opcode, req, handle, &ctx);
    if (rc != 0) return rc;
    // Reads the entry from the binding, so a bind has to set binding->entry before it comes here.
    const qel_rtg_shim_entry &e = *binding->entry;
    // Kept aside because the operation is known only by its id once a handler has been called.
    const uint32_t op_id = handle->op_id;
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    // A client without a queue is marked by 0 here, whatever its qdm field holds.
    a.head.client_qdm = binding->has_queue ? binding->qdm : 0;
    a.head.client_handle = binding->handle;
    a.rtable_handle = rtable != nullptr ? rtable->handle : 0;
    a.shim_id = e.shim_id;
    a.entry = &e;
    // Runs under the lock and before any handler or worker step is started, so neither can meet a
    // half-filled area. A destructor that fill sets is in place by then as well.
    fill(ctx, a);
    // Unlocked before the provider is called, since its handler may provide the result on this
    // same thread before it returns.
    qel_async_impl_unlock_op(ctx);

    if (!has_async) {
        RTG_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d shim %d starting", "RTEVENT310", op_id, int(opcode),
                  int(e.shim_id));
        // From a successful submit on, the result comes from the worker step and the caller only
        // learns that the operation was started.
        rc = qel_async_impl_submit(ctx, sync_done, work, nullptr);
        // The worker did not take the operation, so it is discarded here. Fill has run by now, so
        // what it handed over is left to the operation's destructor and the caller must not free
        // it again.
        if (rc != 0) qel_async_impl_discard_ctx(ctx);
        return rc;
    }
    // Recorded before the call, because the operation may already be complete when the handler
    // returns.
    RTG_EVENT(kStep, "%s: OP ID 0x%x async opcode %d shim %d starting", "RTEVENT312", op_id, int(opcode),
              int(e.shim_id));
    // From this call on ctx must not be used: the provider may have completed the operation, and
    // its memory may be gone. What follows reaches it by op_id.
    rc = call_handler(e, op_id, async_name(opcode), binding->handle, [&] { return call_async(op_id); });
    if (opcode == QEL_RTG_OP_BIND && rc == QEL_SHIM_BIND_PENDING) {
        // The provider reports the bind status later: the bind completes
        // now with "pending".
        qel_async_ctx *guarded = nullptr;
        // The guard finds the operation again by its id and keeps it for the provide, and the
        // yield gives it back. If it cannot be had there is nothing left to complete, and the
        // start still counts as a success.
        if (qel_async_impl_op_guard(op_id, &guarded) == 0) {
            qel_rtg_shim_provide_bind_result(guarded, QEL_ASYNC_PENDING);
            qel_async_impl_op_yield(guarded);
        }
        return 0;
    }
    // The library settles what the handler's code means for an operation that may have ended
    // meanwhile; its answer is the result of the start.
    return qel_async_impl_handler_returned(op_id, rc);
}

// For the two bind operations, which need nothing in the area beyond what start_op writes itself.
void no_fields(qel_async_ctx *, OpArea &) noexcept {}

template <class Event>
void free_event_ctx(Event *event) noexcept {
    // Null is accepted. The mask is a separate allocation reached through the event, so it has to
    // be freed first.
    if (event == nullptr) return;
    qel_named_free(event->mask);
    qel_named_free(event);
}

// The operation's copy of a client's event request, its mask cut to 127
// characters; null when out of memory.
template <class Event>
Event *copy_event(const Event &fields, const char *mask) noexcept {
    // The operation can outlive the client's call, so it needs its own event and its own mask
    // text. Both allocations are tried before either is checked, which leaves a single failure
    // path that gives back whichever succeeded.
    auto *event = static_cast<Event *>(qel_named_malloc(sizeof(Event), QEL_MEM_RTG));
    char *text = mask != nullptr ? static_cast<char *>(qel_named_malloc(QEL_RTG_TAG_MAX, QEL_MEM_RTG)) : nullptr;
    // A null text is a failure only if the client gave a mask; without one it is the normal case.
    if (event == nullptr || (mask != nullptr && text == nullptr)) {
        qel_named_free(event);
        qel_named_free(text);
        return nullptr;
    }
    *event = fields;
    // Must follow the assignment of the fields, which carry a null mask and would wipe the
    // pointer. A mask of 200 characters is kept as its first 127.
    event->mask = text != nullptr ? sstrncpy(text, mask, QEL_RTG_TAG_MAX) : nullptr;
    return event;
}

// The two overloads choose the area's member by the event's type, which lets start_event_update be
// one template for both kinds of event.
void put_event(OpArea &a, shim_event_rte_ctx *event) noexcept { a.u.rte = event; }
void put_event(OpArea &a, shim_event_tbl_ctx *event) noexcept { a.u.tbl = event; }

// The entry of an operation's client, with the records handed in checked.
const qel_rtg_shim_entry *checked_entry(const qel_rtg_bind_ctx *binding, const qel_rtg_rtable_ctx *rtable,
                                        const char *fn, int line) noexcept {
    // The function and line are passed down so that a bad record is reported at the operation that
    // was handed it, not at this helper.
    const qel_rtg_shim_entry &e = entry_of(binding, fn, line);
    if (rtable->magic != kRtableMagic) bad_magic("RTABLE_BIND", rtable->magic, fn, line);
    return &e;
}
// A macro because __func__ and __LINE__ have to expand in the calling function.
#define CHECKED_ENTRY(binding, rtable) checked_entry((binding), (rtable), __func__, __LINE__)

}  // namespace

// An update or read holds its list or getter from its start to its end: a
// client that deletes it meanwhile leaves the free to the operation's
// end, after the provider's provide and yield.
void rtg_shim_rtable_upd_dtor(qel_async_ctx *, void *rlist) {
    auto *l = static_cast<qel_rtg_rlist *>(rlist);
    // Undoes the one hold.take() made when the update was started. The list is freed only if
    // drop() says so; otherwise it remains the client's.
    if (l->hold.drop()) free_held_rlist(l);
}
void rtg_shim_get_routes_dtor(qel_async_ctx *, void *getter) {
    auto *g = static_cast<qel_rtg_getter *>(getter);
    // The same for the hold that the start of a read takes on its getter.
    if (g->hold.drop()) free_held_getter(g);
}

// The destructors of the event-update operations' records.
void rtg_shim_event_rte_async_dtor(qel_async_ctx *, void *event) {
    // The cast must name the real type: the mask is the third field of a route event but the
    // fourth of a table event, so freeing through the wrong type would free the wrong pointer.
    free_event_ctx(static_cast<shim_event_rte_ctx *>(event));
}
void rtg_shim_event_tbl_async_dtor(qel_async_ctx *, void *event) {
    free_event_ctx(static_cast<shim_event_tbl_ctx *>(event));
}

namespace {

// Starts an event update whose request copy ev goes with the operation:
// its destructor frees the copy; a start that never made the operation
// frees it here.
template <class Event, class CallAsync>
uint32_t start_event_update(uint32_t opcode, qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable, Event *ev,
                            const qel_async_req *req, qel_async_handle *handle, bool has_async,
                            qel_async_work_fn work, qel_async_dtor_fn dtor, CallAsync &&call_async) {
    // Tells who frees ev, and becomes true only inside fill. If the operation was never created it
    // stays false and the copy is freed below; if the submit or the handler fails later it is true
    // and the destructor has the copy. Deciding by rc alone would free the copy twice in that
    // second case.
    bool owned = false;
    const uint32_t rc = start_op(
        opcode, binding, rtable, req, handle, has_async, work,
        [&](qel_async_ctx *ctx, OpArea &a) {
            put_event(a, ev);
            // The destructor and its argument are set together with the hand-over, under the
            // operation's lock, so there is no moment at which nobody owns the copy.
            ctx->destructor = dtor;
            ctx->destructor_arg = ev;
            owned = true;
        },
        std::forward<CallAsync>(call_async));
    // Once owned is true, ev may already have been freed with a completed operation, so it is not
    // touched here.
    if (!owned) free_event_ctx(ev);
    return rc;
}

}  // namespace

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_shim_bind_async(qel_rtg_bind_ctx *binding, const qel_async_req *req,
                                         qel_async_handle *handle) {
    if (binding == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    // The address families and the options of the binding decide which provider serves it. This
    // comes before any allocation, so a client no provider suits leaves nothing to undo.
    qel_rtg_shim_entry *e = select_shim(binding->afi, binding->safi, binding->options);
    if (e == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to find available shim for client '%s', afi 0x%x safi 0x%x options 0x%x",
                         "RTERROR343", tag_text(binding->tag), binding->afi, binding->safi, binding->options);
        return kNoEnt;
    }
    auto *bind = static_cast<qel_rtg_shim_bind_ctx *>(qel_named_calloc(1, sizeof(qel_rtg_shim_bind_ctx), QEL_MEM_RTG));
    if (bind == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate bind context for client '%s' size %d", "RTERROR302",
                         tag_text(binding->tag), int(sizeof(qel_rtg_shim_bind_ctx)));
        return kNoMem;
    }
    *bind = qel_rtg_shim_bind_ctx{binding->protocol, binding->tag,     binding->afi,    binding->scheme,
                                  binding->safi,     binding->options, binding->value1, binding->value2,
                                  binding->hold_time, binding->handle,
                                  uint8_t(binding->watch.callback != nullptr ? 1 : 0)};
    // The entry stays registered while the binding refers to it.
    if (binding->entry == nullptr) {
        // Done only for a binding that has no entry yet, so binding again does not count the same
        // binding twice.
        binding->entry = e;
        e->bindings.fetch_add(1, std::memory_order_acq_rel);
    }
    // Set before the start because the handler, or the worker step that looks the record up, may
    // run before start_op returns.
    binding->shim_bind = bind;
    // The null table leaves the operation's table handle at 0.
    const uint32_t rc = start_op(
        QEL_RTG_OP_BIND, binding, nullptr, req, handle, e->bind_async != nullptr, rtg_shim_native_client_bind_sync,
        no_fields, [&](uint32_t op_id) { return e->bind_async(e->info, bind, op_id); });
    // A failed start takes the provider's bind state off the binding again. A bind that the
    // provider left pending does not come here, as start_op returns 0 for it.
    if (rc != 0) qel_rtg_shim_bind_fini(binding);
    return rc;
}

QEL_API uint32_t qel_rtg_shim_bind_rtable_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                const qel_async_req *req, qel_async_handle *handle) {
    if (binding == nullptr || rtable == nullptr || req == nullptr || handle == nullptr) return kInvalid;
    // Checks the magic of the table and goes through entry_of for the binding before either is
    // used.
    const qel_rtg_shim_entry *e = CHECKED_ENTRY(binding, rtable);
    auto *shim = static_cast<qel_rtg_shim_rtable_ctx *>(qel_named_calloc(1, sizeof(qel_rtg_shim_rtable_ctx), QEL_MEM_RTG));
    if (shim == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate rtable context for table ID %d size %d", "RTERROR303",
                         int(rtable->table_id), int(sizeof(qel_rtg_shim_rtable_ctx)));
        return kNoMem;
    }
    *shim = qel_rtg_shim_rtable_ctx{rtable->table_id, rtable->handle, 0};
    // The record goes with the binding, whatever becomes of the bind.
    rtable->shim_rtable = shim;
    // Read before the start, so that the handler is called with the record the binding had on
    // entry.
    qel_rtg_shim_bind_ctx *bind = binding->shim_bind;
    return start_op(QEL_RTG_OP_BIND_RTABLE, binding, rtable, req, handle, e->bind_rtable_async != nullptr,
                    rtg_shim_native_rtable_bind_sync, no_fields,
                    [&](uint32_t op_id) { return e->bind_rtable_async(e->info, bind, shim, op_id); });
}

QEL_API uint32_t qel_rtg_shim_rtable_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                               qel_rtg_rlist *rlist, const qel_rtg_rtable_upd_option *option,
                                               const qel_async_req *req, qel_async_handle *handle) {
    if (binding == nullptr || rtable == nullptr || rlist == nullptr || req == nullptr || handle == nullptr)
        return kInvalid;
    const qel_rtg_shim_entry *e = CHECKED_ENTRY(binding, rtable);
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    // A list whose qel_impl is 0 has to pass this step before it may be sent. It runs before the
    // operation exists and before the list is held, so a refusal can simply return.
    if (rlist->qel_impl == 0 && rtg_shim_push_back_previous(rlist) != 0) return kRefused;
    qel_rtg_shim_bind_ctx *bind = binding->shim_bind;
    qel_rtg_shim_rtable_ctx *shim = rtable->shim_rtable;
    // Filled in by the first lambda and read by the second, which works because start_op runs fill
    // before it calls the handler. It points into the operation's area, so the client's own option
    // need last no longer than this call.
    const qel_rtg_rtable_upd_option *copied = nullptr;
    return start_op(
        QEL_RTG_OP_RTABLE_UPD, binding, rtable, req, handle, e->rtable_upd_async != nullptr,
        rtg_shim_native_rtable_upd_sync,
        [&](qel_async_ctx *ctx, OpArea &a) {
            a.u.upd.rlist = rlist;
            // Taken here and not before start_op, so a hold exists only where an operation exists
            // whose destructor drops it. A creation that fails leaves the list's count alone.
            rlist->hold.take();
            ctx->destructor = rtg_shim_rtable_upd_dtor;
            ctx->destructor_arg = rlist;
            if (option != nullptr) {
                a.u.upd.option = *option;
                // The worker step goes by this flag, as the option is stored by value and cannot
                // itself show that it was left out.
                a.has_option = 1;
                copied = &a.u.upd.option;
            }
        },
        [&](uint32_t op_id) { return e->rtable_upd_async(e->info, bind, shim, rlist->shim, copied, op_id); });
}

QEL_API uint32_t qel_rtg_shim_get_routes_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                               qel_rtg_rlist *rlist, qel_rtg_getter *getter,
                                               const qel_async_req *req, qel_async_handle *handle) {
    if (binding == nullptr || rtable == nullptr || rlist == nullptr || getter == nullptr || req == nullptr ||
        handle == nullptr)
        return kInvalid;
    const qel_rtg_shim_entry *e = CHECKED_ENTRY(binding, rtable);
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    qel_rtg_shim_bind_ctx *bind = binding->shim_bind;
    qel_rtg_shim_rtable_ctx *shim = rtable->shim_rtable;
    // Worked out once, before the request is counted below, and given to both paths: the handler
    // called here gets it directly, the worker step through the area.
    const uint32_t continue_flag = getter_continue_flag(*getter);
    const uint32_t rc = start_op(
        QEL_RTG_OP_GET_ROUTES, binding, rtable, req, handle, e->get_routes_async != nullptr,
        rtg_shim_native_get_routes_sync,
        [&](qel_async_ctx *ctx, OpArea &a) {
            a.u.get.rlist = rlist;
            a.u.get.getter = getter;
            // Paired with the drop in rtg_shim_get_routes_dtor, and set up in the same locked step
            // as that destructor.
            getter->hold.take();
            ctx->destructor = rtg_shim_get_routes_dtor;
            ctx->destructor_arg = getter;
            a.continue_flag = continue_flag;
        },
        [&](uint32_t op_id) {
            return e->get_routes_async(e->info, bind, shim, rlist->shim, getter, continue_flag, op_id);
        });
    // Only a read that was started counts as a request; a failed start leaves the count as it was.
    if (rc == 0) ++getter->requests;
    return rc;
}

QEL_API uint32_t qel_rtg_shim_event_rte_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                  const qel_rtg_event_rte_req *event, const qel_async_req *req,
                                                  qel_async_handle *handle) {
    if (binding == nullptr || rtable == nullptr || event == nullptr || req == nullptr || handle == nullptr)
        return kInvalid;
    const qel_rtg_shim_entry *e = CHECKED_ENTRY(binding, rtable);
    // Events are optional for a provider. Without this check an entry with neither handler would
    // take the synchronous path and reach a step with no handler to call.
    if (e->event_rte_upd_async == nullptr && e->event_rte_upd_sync == nullptr) return QEL_NO_HANDLER;
    // The mask in the fields is null on purpose: the client's text is passed beside them and
    // copy_event puts its own copy in.
    shim_event_rte_ctx *ev =
        copy_event(shim_event_rte_ctx{event->detach, event->protocol, nullptr, event->cls, event->attr}, event->mask);
    if (ev == nullptr) return kNoMem;
    // From here ev belongs to start_event_update, on success and on failure alike, so it must not
    // be freed in this function.
    return start_event_update(QEL_RTG_OP_EVENT_RTE_UPD, binding, rtable, ev, req, handle,
                              e->event_rte_upd_async != nullptr, rtg_shim_native_event_rte_upd_sync,
                              rtg_shim_event_rte_async_dtor, [&](uint32_t op_id) {
                                  // Runs inside the start on the client's thread, after the
                                  // operation has taken ev over, so the provider is given the same
                                  // copy that the operation's destructor will free.
                                  return e->event_rte_upd_async(e->info, binding->shim_bind, binding->shim_reg,
                                                                rtable->shim_rtable, ev, op_id);
                              });
}

QEL_API uint32_t qel_rtg_shim_event_tbl_upd_async(qel_rtg_bind_ctx *binding, qel_rtg_rtable_ctx *rtable,
                                                  const qel_rtg_event_tbl_req *event, const qel_async_req *req,
                                                  qel_async_handle *handle) {
    if (binding == nullptr || rtable == nullptr || event == nullptr || req == nullptr || handle == nullptr)
        return kInvalid;
    const qel_rtg_shim_entry *e = CHECKED_ENTRY(binding, rtable);
    // Looks at the table event pair only: a provider may take route events and still have no
    // handler for these.
    if (e->event_tbl_upd_async == nullptr && e->event_tbl_upd_sync == nullptr) return QEL_NO_HANDLER;
    shim_event_tbl_ctx *ev =
        copy_event(shim_event_tbl_ctx{event->detach, event->events, event->protocol, nullptr}, event->mask);
    if (ev == nullptr) return kNoMem;
    // The opcode, worker step and destructor must be of the same event kind as ev, since the
    // destructor receives it as a bare pointer that carries no type.
    return start_event_update(QEL_RTG_OP_EVENT_TBL_UPD, binding, rtable, ev, req, handle,
                              e->event_tbl_upd_async != nullptr, rtg_shim_native_event_tbl_upd_sync,
                              rtg_shim_event_tbl_async_dtor, [&](uint32_t op_id) {
                                  return e->event_tbl_upd_async(e->info, binding->shim_bind, binding->shim_reg,
                                                                rtable->shim_rtable, ev, op_id);
                              });
}

}  // extern "C"
