// Route lists on the client's side: creation for a route-table binding,
// deletion (left to an operation that still holds the list), and the list
// and route calls, which forward to the list's storage (rtg_shim_rlist.cpp).
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <new>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Creates, deletes and edits clients' route lists, keeping the list record here and leaving the
// routes to the shim. A new list belongs to one bound route table: the bindings are retained, the
// record is allocated, and the shim adds the provider side before the caller sees the pointer.
// Deletion runs at once or is put off through the record's hold until the last operation lets go.
// The other calls test their arguments and the marker, then read or set a field or forward to the
// shim; calls on a route find the list through its rlist pointer.
bool null_arg(bool is_null, const char *code) noexcept {
    if (!is_null) return false;
    QEL_ERROR_RECORD("ERROR: %s: NULL argument", code);
    return true;
}

// Creation common to every usage; retain_code names the bindings' failure.
uint32_t create_rlist(uint8_t usage, uint32_t arg, uint32_t rtable_handle, qel_rtg_rlist **out,
                      const char *retain_code) noexcept {
    *out = nullptr;
    // The bindings come before the allocation, so a table handle that cannot be used returns with
    // nothing to undo and *out still null.
    HeldBindings held;
    uint32_t rc = held.retain(rtable_handle);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain bindings from rtable handle 0x%x", retain_code, rtable_handle);
        return rc;
    }
    qel_rtg_bind_ctx *const b = held.binding();
    // Routes exist for L3 unicast bindings only.
    if (b->route_type != QEL_RTG_ROUTE_TYPE_L3_UCAST) return QEL_NO_HANDLER;
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_rlist), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate rlist context, size %d", "RTERROR043",
                         int(sizeof(qel_rtg_rlist)));
        return kNoMem;
    }
    // The record's hold contains a std::atomic, so the record is constructed in place; hold then
    // starts at 0, meaning no operation and no pending delete.
    auto *l = new (mem) qel_rtg_rlist{};
    l->magic = kRlistMagic;
    l->usage = usage;
    l->route_type = uint8_t(b->route_type);
    l->rtable_handle = rtable_handle;
    rc = qel_rtg_shim_create_rlist(b->entry, b, held.rtable(), b->route_type, arg, l);
    if (rc != 0) {
        // Just the record is freed when the provider side could not be made; delete_rlist would
        // call the shim's delete as well.
        free_rlist_record(l);
    } else {
        RTG_EVENT(kStep, "%s: Created rlist %p for route type %d rtable handle 0x%x", "RTEVENT044",
                  static_cast<void *>(l), int(l->route_type), rtable_handle);
        *out = l;
    }
    return rc;
}

// The shim goes first because it is still given the record. The record is freed whatever the shim
// answers, so a nonzero code reports a provider failure on a list that is gone and must not be
// deleted again.
uint32_t delete_rlist(qel_rtg_rlist *l) noexcept {
    const uint32_t rc = qel_rtg_shim_delete_rlist(l);
    free_rlist_record(l);
    return rc;
}

}  // namespace

void free_rlist_record(qel_rtg_rlist *rlist) noexcept { free_record(rlist); }

// Finishes a delete that was put off; the shim's code is dropped because the client's delete call
// has already answered 0. With two operations on a list the hold is 2. The client's delete makes
// it 0x80000002, the first drop leaves 0x80000001, and the second drop finds exactly that value
// and reports that the list is to be freed.
void free_held_rlist(qel_rtg_rlist *rlist) noexcept { delete_rlist(rlist); }

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_create_rlist(uint32_t rtable_handle, uint32_t arg, qel_rtg_rlist **rlist) {
    if (null_arg(rlist == nullptr, "RTERROR123")) return kInvalid;
    return create_rlist(QEL_RTG_RLIST_USAGE_UPDATE, arg, rtable_handle, rlist, "RTERROR124");
}

QEL_API uint32_t qel_create_rlist_internal(uint8_t usage, uint32_t arg, uint32_t rtable_handle,
                                           qel_rtg_rlist **rlist) {
    if (rlist == nullptr || usage > QEL_RTG_RLIST_USAGE_EVENT) return kInvalid;
    return create_rlist(usage, arg, rtable_handle, rlist, "RTERROR045");
}

QEL_API uint32_t qel_rtg_delete_rlist(qel_rtg_rlist **rlist) {
    if (null_arg(rlist == nullptr, "RTERROR125")) return kInvalid;
    qel_rtg_rlist *l = *rlist;
    RTG_EVENT(kStep, "%s: Deleting rlist %p", "RTEVENT126", static_cast<void *>(l));
    // Nothing to delete counts as success. The caller's pointer is nulled below even when the
    // delete is put off, so repeating the call with the same variable ends here.
    if (l == nullptr) return 0;
    RTG_CHECK_MAGIC(l, kRlistMagic, "RLIST");
    *rlist = nullptr;
    // An update not provided yet still works on it: its end frees it.
    if (!l->hold.delete_now()) return 0;
    return delete_rlist(l);
}

QEL_API uint32_t qel_rtg_reset_rlist(qel_rtg_rlist *rlist) {
    if (null_arg(rlist == nullptr, "RTERROR127")) return kInvalid;
    RTG_EVENT(kStep, "%s: Resetting rlist %p", "RTEVENT128", static_cast<void *>(rlist));
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    return qel_rtg_shim_reset_rlist(rlist);
}

QEL_API uint32_t qel_rtg_rlist_get_num_routes(qel_rtg_rlist *rlist, uint64_t *count) {
    if (null_arg(rlist == nullptr || count == nullptr, "RTERROR129")) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    return qel_rtg_shim_rlist_get_num_routes(rlist, count);
}

QEL_API uint32_t qel_rtg_rlist_set_last_in_batch(qel_rtg_rlist *rlist) {
    if (null_arg(rlist == nullptr, "RTERROR129")) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    rlist->last_in_batch = 1;
    // The provider reads the mark on its side of the list.
    if (rlist->shim != nullptr) rlist->shim->last_in_batch = 1;
    return 0;
}

QEL_API uint32_t qel_rtg_rlist_get_route_table(const qel_rtg_rlist *rlist, uint32_t *rtable_handle) {
    if (null_arg(rlist == nullptr || rtable_handle == nullptr, "RTERROR130")) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    // A zero handle stands for a list without a route table; the caller's variable is then left
    // alone.
    if (rlist->rtable_handle == 0) return kNotAllowed;
    *rtable_handle = rlist->rtable_handle;
    return 0;
}

QEL_API uint32_t qel_rtg_rlist_append_route(qel_rtg_rlist *rlist, uint32_t value, qel_rtg_route **route) {
    if (null_arg(rlist == nullptr || route == nullptr, "RTERROR131")) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    return qel_rtg_shim_rlist_append_route(rlist, value, route);
}

QEL_API qel_rtg_route *qel_rtg_rlist_get_next_route(qel_rtg_rlist *rlist, qel_rtg_route *prev) {
    if (null_arg(rlist == nullptr, "RTERROR132")) return nullptr;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    return qel_rtg_shim_rlist_get_next_route(rlist, prev);
}

QEL_API uint32_t qel_rtg_route_append_next_hop(qel_rtg_route *route, qel_rtg_next_hop **nh) {
    if (null_arg(route == nullptr || nh == nullptr, "RTERROR069")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    // The shim appends through the list, so a detached route has nowhere to put a next hop.
    if (route->rlist == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Cannot append nh in route %p, route not in rlist", "RTERROR070",
                         static_cast<void *>(route));
        return kNotAllowed;
    }
    return qel_rtg_shim_rlist_append_nh(route->rlist, route, nh);
}

QEL_API qel_rtg_next_hop *qel_rtg_route_get_next_hop(qel_rtg_route *route, qel_rtg_next_hop *prev) {
    if (null_arg(route == nullptr, "RTERROR082")) return nullptr;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    if (route->rlist == nullptr) return nullptr;
    return qel_rtg_shim_rlist_get_next_hop(route->rlist, route, prev);
}

QEL_API uint32_t qel_rtg_wbt_rlist_set_pred(qel_rtg_rlist *rlist, uint32_t flags, uint32_t val1, uint32_t val2) {
    // flags may be 0 to 0xfffe and the two values 0 to 0xfe, so the casts below lose nothing: 0xfe
    // is stored, 0xff is refused. A refused call changes nothing.
    if (rlist == nullptr || flags >= 0xffff || val1 >= 0xff || val2 >= 0xff) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    rlist->wbt_flags = uint16_t(flags);
    rlist->wbt_val1 = uint8_t(val1);
    rlist->wbt_val2 = uint8_t(val2);
    return 0;
}

QEL_API uint32_t qel_rtg_wbt_rlist_get_pred(const qel_rtg_rlist *rlist, uint32_t *flags, uint32_t *val1,
                                            uint32_t *val2) {
    if (rlist == nullptr || flags == nullptr || val1 == nullptr || val2 == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(rlist, kRlistMagic, "RLIST");
    *flags = rlist->wbt_flags;
    *val1 = rlist->wbt_val1;
    *val2 = rlist->wbt_val2;
    return 0;
}

}  // extern "C"
