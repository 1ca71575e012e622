// Routes and next hops: making and freeing them, their fields, and the
// rule that binds a next hop's action to its route's.
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstdlib>
#include <new>

#include "rtg_internal.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Makes, resets, edits and frees the route and next-hop records that route lists are built from. A
// new record is zeroed, given its marker and reset to its unset values, which the action and
// status getters report as kUnset. A next hop in a route points back to it; setting the next hop's
// action is checked against the route's action and then noted on the route, so the route's action
// has to be set first. free_route_chain frees a route with its next hops, while the single delete
// calls free one record.
constexpr uint8_t kNhStatusSet = 0x1;

// Callers join two of these tests with ||, so the first null pointer is recorded and the second is
// not examined.
bool null_arg(const void *p, const char *code) noexcept {
    if (p != nullptr) return false;
    QEL_ERROR_RECORD("ERROR: %s: NULL argument", code);
    return true;
}

// Ends the process, where the create calls answer QEL_NO_HANDLER for the same case; they test the
// type before they reset, so they do not get here.
[[noreturn]] void unsupported_type(uint8_t type) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: Unsupported route type %d", "RTERROR000", int(type));
    std::abort();
}

// rtg_compatible_hop_list_actions: may a next hop of route take action?
uint32_t rtg_compatible_hop_list_actions(const qel_rtg_route &route, uint8_t action) noexcept {
    switch (route.action) {
    // Adding and replacing share one rule: the next hops may only be added, and another action
    // gives kNotAllowed.
    case QEL_RTG_ROUTE_ACTION_ADD:
    case QEL_RTG_ROUTE_ACTION_REPLACE:
        if (action == QEL_RTG_NH_ACTION_ADD) return 0;
        QEL_ERROR_RECORD("ERROR: %s: Route action ADD incompatible with nh action %d", "RTERROR075", int(action));
        return kNotAllowed;
    case QEL_RTG_ROUTE_ACTION_DEL:
        if (action == QEL_RTG_NH_ACTION_DEL) return 0;
        QEL_ERROR_RECORD("ERROR: %s: Route action DEL incompatible with nh action %d", "RTERROR077", int(action));
        return kNotAllowed;
    // With next hops set to 10, 10 and 12 in turn, prev_nh_action ends at 12 and a following 11 is
    // refused.
    case QEL_RTG_ROUTE_ACTION_UPDATE:
        // Non-decreasing along the route: 10 before 11 before 12.
        if (route.prev_nh_action == kUnset8 || action >= route.prev_nh_action) return 0;
        QEL_ERROR_RECORD("ERROR: %s: Previous nh action %d incompatible with nh action %d", "RTERROR076",
                         int(route.prev_nh_action), int(action));
        return kNotAllowed;
    // Also reached while the route's action is still 255, so a next hop in a route cannot take an
    // action before the route has one.
    default:
        QEL_ERROR_RECORD("ERROR: %s: Invalid route action %d", "RTERROR078", int(route.action));
        return kInvalid;
    }
}

}  // namespace

// Leaves the marker, the links, the next-hop chain, the owner and the owning list alone. The old
// status_detail and prefix bytes stay too; status 255 and family 0 mark them as not set.
void reset_route(qel_rtg_route *route, uint8_t type) noexcept {
    if (type != QEL_RTG_ROUTE_TYPE_L3_UCAST) unsupported_type(type);
    route->type = type;
    route->action = kUnset8;
    route->status = kUnset8;
    route->prev_nh_action = kUnset8;
    // 0 rather than kNhCountUnset, so a new route reports a count of 0 instead of kUnset.
    route->num_nhs = 0;
    route->l3.prefix.ss_family = 0;
    route->l3.value1 = 0;
    route->l3.value2 = 0;
}

// Accepts whatever type it is given, unlike reset_route. The link and the route pointer stay, and
// the old status value remains but cannot be fetched once its flag is cleared.
void reset_nh(qel_rtg_next_hop *nh, uint8_t type) noexcept {
    nh->type = type;
    nh->action = kUnset8;
    nh->flags = 0;
    nh->l3.value1 = 0;
    nh->l3.value2 = 0;
    nh->l3.value3 = 0;
    nh->l3.addr.ss_family = 0;
    nh->l3.value64 = 0;
    nh->l3.value4 = 0;
}

void free_route_chain(qel_rtg_route *route) noexcept {
    for (qel_rtg_next_hop *nh = route->first_nh; nh != nullptr;) {
        // Read before the delete, which frees the record holding the link and nulls nh.
        qel_rtg_next_hop *next = nh->link;
        qel_rtg_delete_nh_internal(&nh);
        nh = next;
    }
    // Goes last because the chain hangs off the route. Only the local copy of the pointer is
    // nulled, so the caller must drop its own.
    qel_rtg_delete_route_internal(&route);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_route_type_to_nh_type(uint8_t route_type, uint8_t *nh_type) {
    if (nh_type == nullptr || route_type != QEL_RTG_ROUTE_TYPE_L3_UCAST) return kInvalid;
    *nh_type = QEL_RTG_NH_TYPE_L3_UCAST;
    return 0;
}

QEL_API uint32_t qel_rtg_create_route_internal(uint8_t route_type, qel_rtg_route **route) {
    *route = nullptr;
    // Tested ahead of reset_route, which would abort on such a type.
    if (route_type != QEL_RTG_ROUTE_TYPE_L3_UCAST) return QEL_NO_HANDLER;
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_route), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate route context, size %d", "RTERROR049",
                         int(sizeof(qel_rtg_route)));
        return kNoMem;
    }
    auto *r = new (mem) qel_rtg_route{};
    r->magic = kRouteMagic;
    // Zeroed memory is not enough: 0 is a valid route action, so the unset fields need their 255
    // written.
    reset_route(r, route_type);
    *route = r;
    return 0;
}

QEL_API uint32_t qel_rtg_create_nh_internal(uint8_t nh_type, qel_rtg_next_hop **nh) {
    *nh = nullptr;
    // reset_nh does not test the type, so a new record depends on this check.
    if (nh_type != QEL_RTG_NH_TYPE_L3_UCAST) return QEL_NO_HANDLER;
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_next_hop), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate next hop context, size %d", "RTERROR050",
                         int(sizeof(qel_rtg_next_hop)));
        return kNoMem;
    }
    auto *h = new (mem) qel_rtg_next_hop{};
    h->magic = kNhMagic;
    reset_nh(h, nh_type);
    *nh = h;
    return 0;
}

// Frees the route record alone: next hops still chained to it are not freed, and the route is not
// taken out of its list. The argument itself must not be null, but a null route in it gives 0.
QEL_API uint32_t qel_rtg_delete_route_internal(qel_rtg_route **route) {
    qel_rtg_route *r = *route;
    if (r == nullptr) return 0;
    RTG_CHECK_MAGIC(r, kRouteMagic, "ROUTE");
    free_record(r);
    *route = nullptr;
    return 0;
}

// Does not unlink the next hop, so nothing may reach it afterwards through the route's first_nh or
// last_nh or a neighbour's link.
QEL_API uint32_t qel_rtg_delete_nh_internal(qel_rtg_next_hop **nh) {
    qel_rtg_next_hop *h = *nh;
    if (h == nullptr) return 0;
    RTG_CHECK_MAGIC(h, kNhMagic, "NH");
    free_record(h);
    *nh = nullptr;
    return 0;
}

QEL_API uint32_t qel_rtg_create_route(uint8_t route_type, qel_rtg_route **route) {
    if (route == nullptr) return kInvalid;
    return qel_rtg_create_route_internal(route_type, route);
}

QEL_API uint32_t qel_rtg_create_next_hop(uint8_t nh_type, qel_rtg_next_hop **nh) {
    if (nh == nullptr) return kInvalid;
    return qel_rtg_create_nh_internal(nh_type, nh);
}

QEL_API uint32_t qel_rtg_delete_route(qel_rtg_route **route) {
    if (route == nullptr) return kInvalid;
    return qel_rtg_delete_route_internal(route);
}

QEL_API uint32_t qel_rtg_delete_next_hop(qel_rtg_next_hop **nh) {
    if (nh == nullptr) return kInvalid;
    return qel_rtg_delete_nh_internal(nh);
}

// An unsupported route_type ends the process through reset_route; a null route is ignored.
QEL_API void qel_rtg_reset_route(qel_rtg_route *route, uint8_t route_type) {
    if (route == nullptr) return;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    reset_route(route, route_type);
}

QEL_API void qel_rtg_reset_nh(qel_rtg_next_hop *nh, uint8_t nh_type) {
    if (nh == nullptr) return;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    reset_nh(nh, nh_type);
}

QEL_API uint32_t qel_rtg_route_get_type(const qel_rtg_route *route, uint32_t *type) {
    if (null_arg(route, "RTERROR058") || null_arg(type, "RTERROR058")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    *type = route->type;
    return 0;
}

QEL_API uint32_t qel_rtg_next_hop_get_type(const qel_rtg_next_hop *nh, uint32_t *type) {
    if (null_arg(nh, "RTERROR059") || null_arg(type, "RTERROR059")) return kInvalid;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    *type = nh->type;
    return 0;
}

QEL_API uint32_t qel_rtg_route_set_action(qel_rtg_route *route, uint32_t action) {
    if (null_arg(route, "RTERROR061")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    // Also keeps out 255, so this call cannot return the action to unset. Next hops that already
    // have an action are not checked again when the route's action changes, and prev_nh_action is
    // kept.
    if (action > QEL_RTG_ROUTE_ACTION_DEL) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid route action %d with route %p", "RTERROR062", int(action),
                         static_cast<void *>(route));
        return kInvalid;
    }
    route->action = uint8_t(action);
    return 0;
}

// An unset action is still written out, as 255, together with kUnset; the status and count getters
// leave the output alone in that case.
QEL_API uint32_t qel_rtg_route_get_action(const qel_rtg_route *route, uint32_t *action) {
    if (null_arg(route, "RTERROR063") || null_arg(action, "RTERROR063")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    *action = route->action;
    return route->action == kUnset8 ? kUnset : 0;
}

QEL_API uint32_t qel_rtg_next_hop_get_action(const qel_rtg_next_hop *nh, uint32_t *action) {
    if (null_arg(nh, "RTERROR079") || null_arg(action, "RTERROR079")) return kInvalid;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    *action = nh->action;
    return nh->action == kUnset8 ? kUnset : 0;
}

QEL_API uint32_t qel_rtg_next_hop_set_action(qel_rtg_next_hop *nh, uint32_t action) {
    if (null_arg(nh, "RTERROR073")) return kInvalid;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    if (action < QEL_RTG_NH_ACTION_ADD || action > QEL_RTG_NH_ACTION_DEL) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid next hop action %d in nh %p", "RTERROR074", int(action),
                         static_cast<void *>(nh));
        return kInvalid;
    }
    // A next hop outside a route has nothing to agree with, so the range test is enough for it.
    qel_rtg_route *route = nh->route;
    if (route != nullptr) {
        RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
        // Checked before either record is written, so a refusal leaves both as they were.
        if (const uint32_t rc = rtg_compatible_hop_list_actions(*route, uint8_t(action)); rc != 0) return rc;
        // Remembers the latest action set, not the position of its next hop, so the order of the
        // calls is what an update route is checked on.
        route->prev_nh_action = uint8_t(action);
    }
    nh->action = uint8_t(action);
    return 0;
}

QEL_API uint32_t qel_rtg_route_set_status(qel_rtg_route *route, const qel_rtg_route_status *status) {
    if (null_arg(route, "RTERROR064") || null_arg(status, "RTERROR064")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    // 255 is the unset mark, so a status of 255 reads back as kUnset.
    route->status = uint8_t(status->status);
    route->status_detail = status->detail;
    return 0;
}

QEL_API uint32_t qel_rtg_route_get_status(const qel_rtg_route *route, qel_rtg_route_status *status) {
    if (null_arg(route, "RTERROR067") || null_arg(status, "RTERROR067")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    if (route->status == kUnset8) {
        QEL_ERROR_RECORD("ERROR: %s: Route status unset in route %p", "RTERROR068", static_cast<const void *>(route));
        return kUnset;
    }
    *status = qel_rtg_route_status{route->status, route->status_detail};
    return 0;
}

QEL_API uint32_t qel_rtg_route_set_owner(qel_rtg_route *route, const qel_rtg_route_owner *owner) {
    if (null_arg(route, "RTERROR065") || null_arg(owner, "RTERROR065")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    route->owner = owner->id;
    route->owner_value = owner->value;
    return 0;
}

// The owner has no unset mark: a route that was not given one answers with the zeros it was
// created with, and a reset keeps the previous owner.
QEL_API uint32_t qel_rtg_route_get_owner(const qel_rtg_route *route, qel_rtg_route_owner *owner) {
    if (null_arg(route, "RTERROR060") || null_arg(owner, "RTERROR060")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    *owner = qel_rtg_route_owner{route->owner, route->owner_value};
    return 0;
}

QEL_API uint32_t qel_rtg_route_get_num_next_hops(const qel_rtg_route *route, uint64_t *count) {
    if (null_arg(route, "RTERROR071") || null_arg(count, "RTERROR071")) return kInvalid;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    if (route->num_nhs == kNhCountUnset) {
        QEL_ERROR_RECORD("ERROR: %s: Num next hops unset in route %p", "RTERROR072", static_cast<const void *>(route));
        return kUnset;
    }
    *count = route->num_nhs;
    return 0;
}

QEL_API uint32_t qel_rtg_next_hop_set_status(qel_rtg_next_hop *nh, const uint32_t *status) {
    if (null_arg(nh, "RTERROR066") || null_arg(status, "RTERROR066")) return kInvalid;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    nh->status = *status;
    // The status can be any 32-bit value, so its presence is kept in a flag bit instead of a
    // reserved number.
    nh->flags |= kNhStatusSet;
    return 0;
}

QEL_API uint32_t qel_rtg_next_hop_get_status(const qel_rtg_next_hop *nh, uint32_t *status) {
    if (null_arg(nh, "RTERROR080") || null_arg(status, "RTERROR080")) return kInvalid;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    if ((nh->flags & kNhStatusSet) == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Next hop status unset in nh %p", "RTERROR081", static_cast<const void *>(nh));
        return kUnset;
    }
    *status = nh->status;
    return 0;
}

// The result points into the route record: writes through it change the route, and it is valid
// only as long as the route exists.
QEL_API qel_rtg_l3_ucast_route *qel_rtg_downcast_l3_ucast_route(qel_rtg_route *route) {
    if (route == nullptr) return nullptr;
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    return route->type == QEL_RTG_ROUTE_TYPE_L3_UCAST ? &route->l3 : nullptr;
}

// As with a route, the pointer shares the next hop's lifetime and is not freed on its own.
QEL_API qel_rtg_l3_ucast_next_hop *qel_rtg_downcast_l3_ucast_next_hop(qel_rtg_next_hop *nh) {
    if (nh == nullptr) return nullptr;
    RTG_CHECK_MAGIC(nh, kNhMagic, "NH");
    return nh->type == QEL_RTG_NH_TYPE_L3_UCAST ? &nh->l3 : nullptr;
}

QEL_API uint32_t qel_rtg_shim_create_route(uint8_t route_type, qel_rtg_route **route) {
    return qel_rtg_create_route(route_type, route);
}

QEL_API uint32_t qel_rtg_shim_delete_route(qel_rtg_route **route) {
    // Needed here because the internal delete reads through the pointer at once.
    if (route == nullptr) return kInvalid;
    return qel_rtg_delete_route_internal(route);
}

QEL_API uint32_t qel_rtg_shim_route_set_num_next_hops(qel_rtg_route *route, uint32_t count) {
    if (route == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR353");
        return kInvalid;
    }
    RTG_CHECK_MAGIC(route, kRouteMagic, "ROUTE");
    // The top value reads as "not set".
    if (count >= kNhCountUnset) {
        QEL_ERROR_RECORD("ERROR: %s: Num next hop %d too big", "RTERROR354", int(count));
        return kTooMany;
    }
    // 65534 is the largest count that gets here, so the cast is exact. Only the number is stored;
    // the chain of next hops is not touched.
    route->num_nhs = uint16_t(count);
    return 0;
}

}  // extern "C"
