// A client's event callbacks and its requests for table and route events
// of a route table (opcodes 6 and 5), with their results.
#include <qel/qel_async.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// event_cb is cleared last, with release, because a null there is what lets the next registration
// in. Whoever then takes it also sees the other fields cleared, so these stores can't wipe out the
// new callbacks.
void clear_callbacks(qel_rtg_bind_ctx *b) noexcept {
    b->tbl_cb.store(nullptr, std::memory_order_relaxed);
    b->rte_cb.store(nullptr, std::memory_order_relaxed);
    b->res_cb.store(nullptr, std::memory_order_relaxed);
    b->event_user_data.store(nullptr, std::memory_order_relaxed);
    b->event_cb.store(nullptr, std::memory_order_release);
}

// One bit, or every protocol without a mask text.
bool valid_protocol(uint32_t protocol, const char *mask) noexcept {
    // Decided before the bit test, so a mask text with every protocol is refused outright.
    if (protocol == QEL_RTG_PROTO_ALL) return mask == nullptr;
    // Clearing the lowest bit must leave nothing: 0x4 & 0x3 is 0 and passes, 0x6 & 0x5 is 0x4 and
    // fails. Zero would pass that test too, hence the separate check.
    return protocol != 0 && (protocol & (protocol - 1)) == 0;
}

// The common steps of an event request; start(binding, rtable) starts the
// operation once the request is found good.
template <class Req, class Check, class Trace, class Start>
uint32_t event_update(const Req *req, const qel_async_req *async_req, qel_async_handle *handle, Check &&check,
                      Trace &&trace, Start &&start) noexcept {
    // All of these checks come before anything is retained, so they can return directly.
    if (req == nullptr || async_req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR193");
        return kInvalid;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in request", "RTERROR194");
        return kMarker;
    }
    if (async_req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "RTERROR195");
        return kMarker;
    }
    qel_rtg_bind_ctx *b = nullptr;
    qel_rtg_rtable_ctx *rt = nullptr;
    // Finds the binding from the table, not from the request's client handle, and retains both.
    // When it fails, this function returns with nothing to release.
    uint32_t rc = rtg_retain_and_check_bindings(req->rtable_handle, &b, &rt);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain rtable handle", "RTERROR196");
        return rc;
    }
    // The table must belong to the client named in the request, or one client could change events
    // on another's table.
    if (req->client_handle != b->handle) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain rtable handle 0x%x != 0x%x", "RTERROR197", req->client_handle,
                         b->handle);
        rc = kInvalid;
    } else if (req->detach > 1 || !valid_protocol(req->protocol, req->mask) || !check(*req)) {
        // Reached for a detach other than 0 or 1, a protocol that valid_protocol refuses, or a
        // request that fails the caller's own check.
        QEL_ERROR_RECORD("ERROR: %s: Invalid request", "RTERROR198");
        rc = kInvalid;
    } else {
        // Traced before the start, so the record precedes whatever the provider does with the
        // request.
        trace(*b, *rt);
        rc = start(b, rt);
    }
    // Refused and started requests both come through here, so the two references are dropped
    // exactly once.
    rtg_release_bindings(&b, &rt);
    return rc;
}

// Completes the "%stach" in the trace formats: "de" gives "detach" and "at" gives "attach".
const char *attach_text(uint32_t detach) noexcept { return detach != 0 ? "de" : "at"; }
// Stands in for an absent mask, as a null must not reach %s.
const char *mask_text(const char *mask) noexcept { return mask != nullptr ? mask : "-"; }

// The result fetch of opcodes 5 and 6.
uint32_t event_update_result(const qel_async_handle *handle, uint32_t opcode, uint32_t *status) noexcept {
    if (handle == nullptr || status == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR200");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    const uint32_t rc = fetch_result(handle, opcode, &ctx);
    if (rc != 0) return rc;
    // The head and op_id are copied first, since the context may be gone after the withdraw.
    const qel_async_svc_head head = area(ctx).head;
    const uint32_t op_id = ctx->op_id;
    qel_async_impl_withdrawn_ctx(ctx);
    // Retained only to see that the client still exists; the binding itself is not used. If it is
    // gone, status stays unwritten.
    if (retain_client(head.client_handle) == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x, op_id %d opcode %d, '%s'", "RTERROR201",
                         head.client_handle, int(op_id), int(opcode), cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    *status = head.op_status;
    release_client(head.client_handle);
    // As with the bind, this says whether the operation worked, while *status holds the provider's
    // answer.
    return head.internal_status;
}

}  // namespace
}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

// Returns nothing, so a null is only recorded. The caller still sets cb and at least one of tbl,
// rte and res, or the registration is refused.
QEL_API void qel_rtg_event_reg_info_init(qel_rtg_event_reg_info *info) {
    if (info == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL info", "RTERROR180");
        return;
    }
    *info = qel_rtg_event_reg_info{};
    info->magic = QEL_INIT_MAGIC;
}

// The caller still has to name the client, its table and a protocol: a single bit, or
// QEL_RTG_PROTO_ALL without a mask.
QEL_API void qel_rtg_event_tbl_req_init(qel_rtg_event_tbl_req *req) {
    if (req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL request", "RTERROR190");
        return;
    }
    *req = qel_rtg_event_tbl_req{};
    req->magic = QEL_INIT_MAGIC;
}

// Needs what a table request needs, and a nonzero cls and attr as well.
QEL_API void qel_rtg_event_rte_req_init(qel_rtg_event_rte_req *req) {
    if (req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL request", "RTERROR191");
        return;
    }
    *req = qel_rtg_event_rte_req{};
    req->magic = QEL_INIT_MAGIC;
}

// A client has one set of callbacks at a time, and must deregister before it registers another.
// The registration handle is the client handle itself, written on success only.
QEL_API uint32_t qel_rtg_register_callbacks(uint32_t client_handle, const qel_rtg_event_reg_info *info,
                                            void *user_data, uint32_t *reg_handle) {
    if (info == nullptr || reg_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR181");
        return kInvalid;
    }
    if (info->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in reg info", "RTERROR182");
        return kMarker;
    }
    // Counts the optional callbacks given. cb with rte alone counts 1 and is accepted; cb alone
    // counts 0 and is refused.
    const int others = (info->tbl != nullptr) + (info->rte != nullptr) + (info->res != nullptr);
    if (info->cb == nullptr || others == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Missing callbacks: cb %p total: %d", "RTERROR183",
                         reinterpret_cast<void *>(info->cb), others);
        return kInvalid;
    }
    qel_rtg_bind_ctx *b = retain_client(client_handle);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle", "RTERROR184");
        return kInvalid;
    }
    // Checked before the exchange below, which is skipped on failure, so a client that is not up
    // doesn't take the callback slot.
    uint32_t rc = qel_rtg_is_client_bind_up(b);
    qel_rtg_event_cb none = nullptr;
    // Swapping null for cb claims the slot, so of two registrations at once just one goes on. The
    // loser finds the callback already there in none, which is what the record shows.
    if (rc == 0 && !b->event_cb.compare_exchange_strong(none, info->cb, std::memory_order_acq_rel)) {
        QEL_ERROR_RECORD("ERROR: %s: Callbacks registered: cb %p tbl %p rte %p res %p", "RTERROR185",
                         reinterpret_cast<void *>(none), reinterpret_cast<void *>(b->tbl_cb.load()),
                         reinterpret_cast<void *>(b->rte_cb.load()), reinterpret_cast<void *>(b->res_cb.load()));
        rc = kExists;
    }
    if (rc == 0) {
        RTG_EVENT(kLifecycle, "%s: Registering callbacks: client 0x%x cb %p tbl %p rte %p res %p", "RTEVENT186",
                  client_handle, reinterpret_cast<void *>(info->cb), reinterpret_cast<void *>(info->tbl),
                  reinterpret_cast<void *>(info->rte), reinterpret_cast<void *>(info->res));
        // Only the call that claimed the slot gets here, so these stores don't compete with
        // another registration's.
        b->event_user_data.store(user_data, std::memory_order_relaxed);
        b->tbl_cb.store(info->tbl, std::memory_order_relaxed);
        b->rte_cb.store(info->rte, std::memory_order_relaxed);
        b->res_cb.store(info->res, std::memory_order_release);
        // The provider is told once all the fields are set, since it is handed the binding and not
        // the callbacks. If it refuses, they are cleared so that the client can try again.
        rc = qel_rtg_shim_register_callbacks(b);
        if (rc != 0)
            clear_callbacks(b);
        else
            *reg_handle = client_handle;
    }
    release_client(client_handle);
    return rc;
}

// Clears the callbacks, tells the provider and zeroes the caller's handle. The handle is zeroed
// even if the provider fails, as the callbacks are gone by then; its error is still returned.
QEL_API uint32_t qel_rtg_deregister_callbacks(uint32_t *reg_handle) {
    if (reg_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR187");
        return kInvalid;
    }
    const uint32_t h = *reg_handle;
    qel_rtg_bind_ctx *b = retain_client(h);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle - %s", "RTERROR188", __func__);
        return kInvalid;
    }
    RTG_EVENT(kLifecycle, "%s: Deregistering callbacks, reg handle 0x%x", "RTEVENT189", h);
    // Must be read before the clear, which would make every client look unregistered.
    const bool registered = b->event_cb.load(std::memory_order_acquire) != nullptr;
    clear_callbacks(b);
    // The provider hears of clients whose callbacks it registered only.
    const uint32_t rc = registered ? qel_rtg_shim_deregister_callbacks(b) : 0;
    release_client(h);
    *reg_handle = 0;
    return rc;
}

// Attaches or detaches table events, as req->detach says. The event bits are not checked here, so
// even a value of 0 goes on to the provider.
QEL_API uint32_t qel_rtg_event_tbl_upd_async(const qel_rtg_event_tbl_req *req, const qel_async_req *async_req,
                                             qel_async_handle *handle) {
    return event_update(
        req, async_req, handle, [](const qel_rtg_event_tbl_req &) { return true; },
        [&](const qel_rtg_bind_ctx &b, const qel_rtg_rtable_ctx &rt) {
            RTG_EVENT(kStep,
                      "%s: Updating tbl event, clienth 0x%x rtableh 0x%x table ID 0x%x%stach protocol 0x%x mask %s "
                      "events 0x%x",
                      "RTEVENT199", b.handle, rt.handle, rt.table_id, attach_text(req->detach), req->protocol,
                      mask_text(req->mask), req->events);
        },
        [&](qel_rtg_bind_ctx *b, qel_rtg_rtable_ctx *rt) {
            // Runs inside event_update while both references are held, so the binding and table
            // stay valid throughout the provider's call.
            return qel_rtg_shim_event_tbl_upd_async(b, rt, req, async_req, handle);
        });
}

// Differs from the table request in its own check: a class or attribute of 0 is refused before the
// provider sees the request.
QEL_API uint32_t qel_rtg_event_rte_upd_async(const qel_rtg_event_rte_req *req, const qel_async_req *async_req,
                                             qel_async_handle *handle) {
    return event_update(
        req, async_req, handle, [](const qel_rtg_event_rte_req &r) { return r.cls != 0 && r.attr != 0; },
        [&](const qel_rtg_bind_ctx &b, const qel_rtg_rtable_ctx &rt) {
            RTG_EVENT(kStep,
                      "%s: Updating rte event, clienth 0x%x rtableh 0x%x table ID 0x%x%stach protocol 0x%x mask %s "
                      "class 0x%x attr 0x%x",
                      "RTEVENT199", b.handle, rt.handle, rt.table_id, attach_text(req->detach), req->protocol,
                      mask_text(req->mask), req->cls, req->attr);
        },
        [&](qel_rtg_bind_ctx *b, qel_rtg_rtable_ctx *rt) {
            return qel_rtg_shim_event_rte_upd_async(b, rt, req, async_req, handle);
        });
}

// Fits only handles from qel_rtg_event_tbl_upd_async, as the opcode is passed on to the fetch for
// comparison.
QEL_API uint32_t qel_rtg_event_tbl_upd_get_result(const qel_async_handle *handle, uint32_t *status) {
    return event_update_result(handle, QEL_RTG_OP_EVENT_TBL_UPD, status);
}

// The counterpart for qel_rtg_event_rte_upd_async, with the same split between *status and the
// return value.
QEL_API uint32_t qel_rtg_event_rte_upd_get_result(const qel_async_handle *handle, uint32_t *status) {
    return event_update_result(handle, QEL_RTG_OP_EVENT_RTE_UPD, status);
}

}  // extern "C"
