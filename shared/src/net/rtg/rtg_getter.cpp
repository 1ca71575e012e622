// Reading routes: filters, getters with their own provider-backed list,
// page reads (opcode 4), their results, and the advance to the next page
// after the last route's key.
#include <qel/qel_async.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstring>
#include <new>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Exclusive upper bound for the range check: 5 and above is an invalid argument, while 1 to 4 pass
// it and are then turned down as unsupported.
constexpr uint32_t kRouteTypes = 5;  // 0 is supported, 1-4 are known

// Records the caller's own error code when the test is true, so each entry point's log line can be
// told apart. Callers run it before RTG_CHECK_MAGIC, which dereferences its record.
bool null_arg(bool is_null, const char *code) noexcept {
    if (!is_null) return false;
    QEL_ERROR_RECORD("ERROR: %s: NULL argument", code);
    return true;
}

// The list goes first because its pointer is read from the record. The record is freed even when
// deleting the list fails, so the returned code reports that failure but leaves nothing to retry.
// The filter is left alone, as the getter only points at it.
uint32_t delete_getter(qel_rtg_getter *g) noexcept {
    const uint32_t rc = qel_rtg_delete_rlist(&g->rlist);
    free_record(g);
    return rc;
}

}  // namespace

// Gives code outside this file the same teardown, for a getter whose deletion was put off because
// a read still held it.
void free_held_getter(qel_rtg_getter *getter) noexcept { delete_getter(getter); }

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_create_filter(uint32_t route_type, qel_rtg_filter **filter) {
    if (null_arg(filter == nullptr, "RTERROR133")) return kInvalid;
    if (route_type >= kRouteTypes) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid route type %d", "RTERROR135", int(route_type));
        return kInvalid;
    }
    // Two refusals with different codes: type 3 passes the range check and gets QEL_NO_HANDLER
    // here, type 7 already got kInvalid above. In both cases *filter is left unwritten.
    if (route_type != QEL_RTG_ROUTE_TYPE_L3_UCAST) {
        QEL_ERROR_RECORD("ERROR: %s: Unsupported route type %d", "RTERROR134", int(route_type));
        return QEL_NO_HANDLER;
    }
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_filter), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate filter, size %d", "RTERROR136", int(sizeof(qel_rtg_filter)));
        return kNoMem;
    }
    auto *f = new (mem) qel_rtg_filter{};
    f->magic = kFilterMagic;
    f->type = uint8_t(route_type);
    *filter = f;
    return 0;
}

QEL_API uint32_t qel_rtg_delete_filter(qel_rtg_filter **filter) {
    if (null_arg(filter == nullptr, "RTERROR137")) return kInvalid;
    qel_rtg_filter *f = *filter;
    // Deleting an empty handle succeeds, and a successful delete nulls the caller's pointer, so a
    // second call through the same variable does nothing.
    if (f == nullptr) return 0;
    RTG_CHECK_MAGIC(f, kFilterMagic, "FILTER");
    free_record(f);
    *filter = nullptr;
    return 0;
}

QEL_API qel_rtg_l3_ucast_filter *qel_rtg_downcast_l3_ucast_filter(qel_rtg_filter *filter) {
    if (filter == nullptr) return nullptr;
    RTG_CHECK_MAGIC(filter, kFilterMagic, "FILTER");
    // The result points inside the filter record, so it must not be freed by itself or used after
    // the filter is deleted.
    return filter->type == QEL_RTG_ROUTE_TYPE_L3_UCAST ? &filter->l3 : nullptr;
}

QEL_API uint32_t qel_rtg_create_getter(uint32_t rtable_handle, qel_rtg_getter **getter) {
    if (null_arg(getter == nullptr, "RTERROR138")) return kInvalid;
    *getter = nullptr;
    // Its destructor releases the client and table references on every return below. The getter
    // keeps only the handle number, so each read has to retain the bindings again.
    HeldBindings held;
    uint32_t rc = held.retain(rtable_handle);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain bindings from rtable handle 0x%x", "RTERROR139", rtable_handle);
        return rc;
    }
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_getter), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate getter, size %d", "RTERROR140", int(sizeof(qel_rtg_getter)));
        return kNoMem;
    }
    auto *g = new (mem) qel_rtg_getter{};
    g->magic = kGetterMagic;
    g->rtable_handle = rtable_handle;
    // Copied while the binding is held. Later checks of a filter's type and the downcast use this
    // copy without looking the binding up.
    g->route_type = held.binding()->route_type;
    // A binding of another route type is refused here (no routes for it).
    rc = qel_create_rlist_internal(QEL_RTG_RLIST_USAGE_GETTER, 0, rtable_handle, &g->rlist);
    if (rc != 0) {
        // No list exists yet on this path, so only the record is freed; *getter stays null from
        // the start of the call.
        free_record(g);
    } else {
        RTG_EVENT(kStep, "%s: Created getter %p for rtable handle 0x%x", "RTEVENT141", static_cast<void *>(g),
                  rtable_handle);
        *getter = g;
    }
    return rc;
}

QEL_API uint32_t qel_rtg_delete_getter(qel_rtg_getter **getter) {
    if (null_arg(getter == nullptr, "RTERROR142")) return kInvalid;
    qel_rtg_getter *g = *getter;
    RTG_EVENT(kStep, "%s: Deleting getter %p", "RTEVENT143", static_cast<void *>(g));
    if (g == nullptr) return 0;
    RTG_CHECK_MAGIC(g, kGetterMagic, "GETTER");
    *getter = nullptr;
    // A read not provided yet still fills it: its end frees it.
    if (!g->hold.delete_now()) return 0;
    return delete_getter(g);
}

QEL_API uint32_t qel_rtg_getter_set_max_routes(qel_rtg_getter *getter, uint64_t max_routes) {
    if (null_arg(getter == nullptr, "RTERROR148")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    RTG_EVENT(kStep, "%s: Getter %p set with %d max routes", "RTEVENT149", static_cast<void *>(getter),
              int(max_routes));
    getter->max_routes = max_routes;
    return 0;
}

QEL_API uint32_t qel_rtg_getter_get_max_routes(const qel_rtg_getter *getter, uint64_t *max_routes) {
    if (null_arg(getter == nullptr || max_routes == nullptr, "RTERROR150")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    *max_routes = getter->max_routes;
    return 0;
}

QEL_API uint32_t qel_rtg_getter_set_filter(qel_rtg_getter *getter, qel_rtg_filter *filter) {
    if (null_arg(getter == nullptr || filter == nullptr, "RTERROR151")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    RTG_CHECK_MAGIC(filter, kFilterMagic, "FILTER");
    // On a mismatch the filter set earlier stays in place. On a match only the pointer is stored,
    // so the filter must outlive its use by the getter.
    if (filter->type != getter->route_type) return kNotAllowed;
    getter->filter = filter;
    return 0;
}

QEL_API uint32_t qel_rtg_getter_get_filter(const qel_rtg_getter *getter, qel_rtg_filter **filter) {
    if (null_arg(getter == nullptr || filter == nullptr, "RTERROR152")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    *filter = getter->filter;
    return 0;
}

QEL_API uint32_t qel_rtg_getter_set_prefix_match(qel_rtg_getter *getter, uint32_t prefix_match) {
    if (null_arg(getter == nullptr, "RTERROR153")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    // A flag kept as a number: 0 and 1 are accepted, 2 gives kInvalid and leaves the former
    // setting.
    if (prefix_match > 1) {
        QEL_ERROR_RECORD("ERROR: %s: Wrong prefix match %d", "RTERROR154", int(prefix_match));
        return kInvalid;
    }
    getter->prefix_match = prefix_match;
    return 0;
}

// The list handed out still belongs to the getter: it is deleted with it, and qel_rtg_getter_next
// resets it between pages.
QEL_API uint32_t qel_rtg_getter_get_rlist(const qel_rtg_getter *getter, qel_rtg_rlist **rlist) {
    if (null_arg(getter == nullptr || rlist == nullptr, "RTERROR155")) return kInvalid;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    *rlist = getter->rlist;
    return 0;
}

QEL_API qel_rtg_l3_ucast_getter *qel_rtg_downcast_l3_ucast_getter(qel_rtg_getter *getter) {
    if (getter == nullptr) return nullptr;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    // Points at the getter's own key fields, the ones qel_rtg_getter_next overwrites with the last
    // route's key.
    return getter->route_type == QEL_RTG_ROUTE_TYPE_L3_UCAST ? &getter->l3 : nullptr;
}

QEL_API uint32_t qel_rtg_get_routes_async(qel_rtg_getter *getter, const qel_async_req *req,
                                          qel_async_handle *handle) {
    if (null_arg(getter == nullptr || req == nullptr || handle == nullptr, "RTERROR156")) return kInvalid;
    if (req->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in get routes async_req", "RTERROR157");
        return kMarker;
    }
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    // One read at a time per getter, since a read fills the getter's single list.
    if (getter->state == kGetterReading) {
        QEL_ERROR_RECORD("ERROR: %s: Getter %p is busy", "RTERROR158", static_cast<void *>(getter));
        return kBusy;
    }
    qel_rtg_bind_ctx *b = nullptr;
    qel_rtg_rtable_ctx *rt = nullptr;
    uint32_t rc = rtg_retain_and_check_bindings(getter->rtable_handle, &b, &rt);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain bindings from rtable handle 0x%x", "RTERROR159",
                         getter->rtable_handle);
        return rc;
    }
    RTG_EVENT(kStep, "%s: Getting routes, client handle 0x%x rtable handle 0x%x getter %p", "RTEVENT160", b->handle,
              getter->rtable_handle, static_cast<void *>(getter));
    rc = qel_rtg_shim_get_routes_async(b, rt, getter->rlist, getter, req, handle);
    getter->state = kGetterReading;
    // Drops only the references taken above, whether or not the read was started. Those the
    // provider's lookups take for the operation are counted in its OpArea and dropped separately.
    rtg_release_bindings(&b, &rt);
    return rc;
}

QEL_API uint32_t qel_rtg_get_routes_get_result(const qel_async_handle *handle, qel_rtg_get_routes_result *result) {
    if (handle == nullptr || result == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR056");
        return kInvalid;
    }
    qel_async_ctx *ctx = nullptr;
    const uint32_t rc = fetch_result(handle, QEL_RTG_OP_GET_ROUTES, &ctx);
    // Before the result is provided this is QEL_ASYNC_PENDING, with the operation untouched, so
    // the caller can ask again later.
    if (rc != 0) return rc;
    // A copy, not a reference: the fields are still read after the next call has ended the
    // operation.
    const OpArea a = area(ctx);
    qel_async_impl_withdrawn_ctx(ctx);
    // The operation has already ended, so a withdrawn table costs the caller this result: kNoEnt,
    // with *result unwritten.
    if (rtable_withdrawn(a.rtable_handle)) return kNoEnt;
    *result = qel_rtg_get_routes_result{a.head.op_status, a.u.get.getter};
    // Two statuses reach the caller: this return value, and op_status inside the result, which
    // needs its own check.
    return a.head.internal_status;
}

QEL_API bool qel_rtg_getter_next(qel_rtg_getter *getter) {
    // A paging loop must end: NULL answers false.
    if (null_arg(getter == nullptr, "RTERROR144")) return false;
    RTG_CHECK_MAGIC(getter, kGetterMagic, "GETTER");
    // Without a read there is no page to move on from, so the getter keeps its state and key.
    if (getter->state == kGetterNew) return false;
    getter->state = kGetterAdvanced;
    const qel_rtg_route *last = qel_rtg_shim_rlist_get_last_route(getter->rlist);
    // An empty page ends the paging. A short page that is not empty still answers true, so the
    // caller finds the end with one more read.
    if (last == nullptr) {
        RTG_EVENT(kStep, "%s: Getter %p finished iterating", "RTEVENT145", static_cast<void *>(getter));
        return false;
    }
    // The key is taken before the reset below clears the list it comes from. If the page ended
    // with a /24 route, prefix becomes that route's prefix and prefix_len 24, and the next read
    // continues after it.
    std::memcpy(&getter->l3.prefix, &last->l3.prefix, sizeof getter->l3.prefix);
    getter->l3.prefix_len = last->l3.prefix_len;
    getter->l3.key = last->l3.key;
    // The list must be emptied before the next page fills it. If that fails the answer is false,
    // as at the end of the routes, and only the error record tells the two apart.
    if (const uint32_t rc = qel_rtg_shim_reset_rlist(getter->rlist); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Resetting rlist failed, '%s'", "RTERROR146", cerr_strerror(rc));
        return false;
    }
    RTG_EVENT(kStep, "%s: Getter %p has more", "RTEVENT147", static_cast<void *>(getter));
    return true;
}

}  // extern "C"
