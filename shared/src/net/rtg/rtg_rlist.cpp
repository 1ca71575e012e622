// What an update or a read does with a route list: resetting routes and
// next hops, and handing a provider-backed list's pending route or next hop
// to the provider.
#include "rtg_rlist.h"

#include <cstring>

#include "rtg_trace.h"

namespace qel::rtg {

void reset_route(qel_rtg_route *route, uint8_t type) noexcept {
    route->type = type;
    route->action = kUnset8;
    route->status = kUnset8;
    route->prev_nh_action = kUnset8;
    route->num_nhs = 0;
    route->l3.prefix.ss_family = 0;
    route->l3.value1 = 0;
    route->l3.value2 = 0;
}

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

uint32_t rtg_shim_push_back_previous(qel_rtg_rlist *rlist) noexcept {
    uint32_t rc = 0;
    if (rlist->state == kRlistRouteOut) {
        rc = rlist->ops->push_back_route(rlist->shim, rlist->scratch_route);
        if (rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim failed push back, rlist %p, '%s'", "RTERROR328",
                             static_cast<void *>(rlist), cerr_strerror(rc));
            return kRefused;
        }
    } else if (rlist->state == kRlistNhOut) {
        rc = rlist->ops->push_back_nh(rlist->shim, rlist->scratch_route, rlist->scratch_nh);
        if (rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: shim failed nh #%d push back, rlist %p, '%s'", "RTERROR329",
                             int(rlist->scratch_route->num_nhs) - 1, static_cast<void *>(rlist), cerr_strerror(rc));
            return kRefused;
        }
    }
    rlist->state = kRlistPushed;
    return 0;
}

void rlist_update_taken(qel_rtg_rlist *rlist) noexcept {
    if (rlist->qel_impl != 0) return;
    reset_route(rlist->scratch_route, rlist->route_type);
    reset_nh(rlist->scratch_nh, rlist->scratch_nh->type);
}

}  // namespace qel::rtg
