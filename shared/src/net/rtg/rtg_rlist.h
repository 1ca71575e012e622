// Internal: route lists, routes, next hops and getters, and what an update
// or a read operation does with them.
//
// A list is held by the library (a queue of routes, each with its chain of
// next hops) or backed by its provider, which keeps the routes in its own
// storage: the library then moves one route or next hop at a time between
// that storage and the list's scratch route and scratch next hop.
#pragma once

#include <qel/qel_queue.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <sys/socket.h>

#include <cstdint>

#include "rtg_internal.h"

// The L3 unicast part of a route: the prefix, its length and the key word
// form the route's key.
struct qel_rtg_l3_ucast_route {
    struct sockaddr_storage prefix;  // a sockaddr_in or sockaddr_in6
    uint16_t prefix_len;
    uint32_t key;
    uint32_t value1;
    uint32_t value2;
};

struct qel_rtg_route {
    qel_rtg_route *link;  // in its list's queue
    uint32_t magic;       // kRouteMagic
    uint8_t type;
    uint8_t action;  // 0-3, 255 not set
    uint8_t status;  // 255 not set
    uint32_t status_detail;
    uint8_t prev_nh_action;  // 255 none yet
    uint16_t num_nhs;        // 65535: not set by the provider yet
    uint32_t owner;
    uint64_t owner_value;
    qel_rtg_next_hop *first_nh;
    qel_rtg_next_hop *last_nh;
    qel_rtg_rlist *rlist;  // null until appended to a list
    qel_rtg_l3_ucast_route l3;
};

struct qel_rtg_l3_ucast_next_hop {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    struct sockaddr_storage addr;
    uint64_t value64;
    uint32_t value4;
};

struct qel_rtg_next_hop {
    qel_rtg_next_hop *link;  // the route's next one
    uint32_t magic;          // kNhMagic
    uint8_t type;
    uint8_t action;  // 10-12, 255 not set
    uint8_t flags;   // bit 0: status set
    uint32_t status;
    qel_rtg_route *route;  // null until appended to a route
    qel_rtg_l3_ucast_next_hop l3;
};

struct qel_rtg_rlist {
    uint32_t magic;  // kRlistMagic
    uint8_t usage;   // QEL_RTG_RLIST_USAGE_
    uint8_t route_type;
    uint8_t qel_impl;  // 1 held by the library, 0 backed by the provider
    uint8_t last_in_batch;
    uint32_t rtable_handle;
    uint16_t wbt_flags;
    uint8_t wbt_val1;
    uint8_t wbt_val2;
    uint64_t num_routes;
    uint64_t num_nhs;
    const qel_rtg_shim_rlist_ops *ops;  // the provider's table for the usage
    uint32_t state;                     // provider-backed: qel::rtg::kRlist...
    qel_rtg_route *scratch_route;       // provider-backed
    qel_rtg_next_hop *scratch_nh;       // provider-backed
    qel_queue routes;                   // library-held
    qel_rtg_shim_rlist_ctx *shim;
};

// The resume key of a getter.
struct qel_rtg_l3_ucast_getter {
    struct sockaddr_storage prefix;
    uint16_t prefix_len;
    uint32_t key;
};

struct qel_rtg_getter {
    uint32_t magic;  // kGetterMagic
    uint32_t rtable_handle;
    qel_rtg_rlist *rlist;
    void *filter;
    uint32_t route_type;
    uint32_t state;  // 0 no read yet, 1 read started, 2 advanced
    uint32_t prefix_match;
    uint64_t max_routes;
    uint32_t requests;  // reads started
    qel_rtg_l3_ucast_getter l3;
};

namespace qel::rtg {

// States of a provider-backed list.
inline constexpr uint32_t kRlistIdle = 0;
inline constexpr uint32_t kRlistRouteOut = 1;
inline constexpr uint32_t kRlistNhOut = 2;
inline constexpr uint32_t kRlistFull = 3;
inline constexpr uint32_t kRlistPushed = 4;

inline constexpr uint8_t kUnset8 = 255;
inline constexpr uint16_t kNhCountUnset = 65535;

// Resets a route (action, status and previous next-hop action not set, no
// next hops, no prefix family, the trailing values 0) and a next hop.
void reset_route(qel_rtg_route *route, uint8_t type) noexcept;
void reset_nh(qel_rtg_next_hop *nh, uint8_t type) noexcept;

// Hands what the client filled last into a provider-backed list to the
// provider (before an append and before an update): 0, or kRefused when
// the provider refused it (the state stays).
uint32_t rtg_shim_push_back_previous(qel_rtg_rlist *rlist) noexcept;
// After the provider took an update list: its scratch records are reset.
void rlist_update_taken(qel_rtg_rlist *rlist) noexcept;

// The continue flag of a getter's next read: 1 once it read, else its
// prefix-match setting.
inline uint32_t getter_continue_flag(const qel_rtg_getter &g) noexcept {
    return g.requests != 0 ? 1u : g.prefix_match;
}

}  // namespace qel::rtg
