// Route-table updates: an update list sent to the table's provider as
// opcode 3, and its result with the list back.
#include <qel/qel_async.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

using namespace qel::rtg;

extern "C" {

// Sends a route list to the provider of the table it names and later hands back the outcome. The
// update checks its arguments, retains the table's binding and its client's, tests whether this
// client may update at all, and lets go of both before returning. The result call fetches the
// finished operation, copies what it needs, and withdraws the context. An options record must
// carry the init marker set here, or the update refuses it.
QEL_API uint32_t qel_rtg_rtable_upd_option_init(qel_rtg_rtable_upd_option *option) {
    if (option == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL options", "RTERROR115");
        return kInvalid;
    }
    *option = qel_rtg_rtable_upd_option{QEL_INIT_MAGIC, 0};
    return 0;
}

QEL_API uint32_t qel_rtg_rtable_upd_async(qel_rtg_rlist *rlist, const qel_rtg_rtable_upd_option *option,
                                          const qel_async_req *req, qel_async_handle *handle) {
    if (req == nullptr || handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR116");
        return kInvalid;
    }
    // Options may be left out: null passes this check and goes on to the provider call as null.
    if (option != nullptr && option->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in options", "RTERROR117");
        return kMarker;
    }
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in async_req", "RTERROR118");
        return kMarker;
    }
    uint32_t rtable_handle = 0;
    uint32_t rc = qel_rtg_rlist_get_route_table(rlist, &rtable_handle);
    if (rc != 0) return rc;
    qel_rtg_bind_ctx *b = nullptr;
    qel_rtg_rtable_ctx *rt = nullptr;
    if ((rc = rtg_retain_and_check_bindings(rtable_handle, &b, &rt)) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain bindings from rtable handle 0x%x", "RTERROR119", rtable_handle);
        return rc;
    }
    RTG_EVENT(kStep,
              "%s: Updating rtable, client handle 0x%x rtable handle 0x%x table ID 0x%x rlist %p has %d routes %d nhs",
              "RTEVENT120", b->handle, rtable_handle, rt->table_id, static_cast<void *>(rlist),
              int(rlist->num_routes), int(rlist->num_nhs));
    // From here failures only set rc, so that every branch reaches the release of both bindings
    // below. A client bound without a repopulate callback cannot update, even if its bind is not
    // read-only.
    if (b->repopulate == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL repopulate cb", "RTERROR121");
        rc = kNoEnt;
    } else if ((b->options & QEL_RTG_BIND_OPT_READONLY) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Permission denied, readonly bind", "RTERROR122");
        rc = kNotAllowed;
    } else {
        rc = qel_rtg_shim_rtable_upd_async(b, rt, rlist, option, req, handle);
    }
    rtg_release_bindings(&b, &rt);
    return rc;
}

QEL_API uint32_t qel_rtg_rtable_upd_get_result(const qel_async_handle *handle, qel_rtg_rtable_upd_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR055");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    const uint32_t rc = fetch_result(handle, QEL_RTG_OP_RTABLE_UPD, &ctx);
    if (rc != 0) return rc;
    // Copied before the withdrawal, after which ctx is not touched again; the lines below use only
    // the copy.
    const OpArea a = area(ctx);
    qel_async_impl_withdrawn_ctx(ctx);
    // The list is the client's again either way; the operation's end lets
    // go of it.
    if (rtable_withdrawn(a.rtable_handle)) return kNoEnt;
    *result = qel_rtg_rtable_upd_result{a.head.op_status, a.u.upd.rlist};
    // The result is filled in even when this is not 0: op_status travels in the result,
    // internal_status is the return value.
    return a.head.internal_status;
}

}  // extern "C"
