// Internal: route lists, routes, next hops, getters and filters, and what
// an update or a read operation does with them.
//
// A list is held by the library (a queue of routes, each with its chain of
// next hops) or backed by its provider, which keeps the routes in its own
// storage: the library then moves one route or next hop at a time between
// that storage and the list's scratch route and scratch next hop.
#pragma once

#include <qel/qel_queue.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <atomic>
#include <cstdint>

#include "rtg_internal.h"

namespace qel::rtg {

// What an operation carrying a list or a getter holds: the client may
// delete the record while an operation it went with is not provided yet,
// and the last of the two then frees it.
class OpHold {
public:
    // An operation takes the record.
    void take() noexcept { word_.fetch_add(1, std::memory_order_acq_rel); }
    // An operation lets go: true when the client deleted the record
    // meanwhile, which the caller then frees.
    bool drop() noexcept { return word_.fetch_sub(1, std::memory_order_acq_rel) == (kDeleted | 1); }
    // The client deletes the record: true when no operation holds it, so
    // the caller frees it now; else the last drop frees it.
    bool delete_now() noexcept { return (word_.fetch_or(kDeleted, std::memory_order_acq_rel) & ~kDeleted) == 0; }

private:
    static constexpr uint32_t kDeleted = 0x80000000u;
    std::atomic<uint32_t> word_{0};
};

}  // namespace qel::rtg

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
    const qel_rtg_shim_entry *entry;    // provider-backed: counts the list
    uint32_t state;                     // provider-backed: qel::rtg::kRlist...
    qel_rtg_route *scratch_route;       // provider-backed
    qel_rtg_next_hop *scratch_nh;       // provider-backed
    qel_queue routes;                   // library-held
    qel_rtg_shim_rlist_ctx *shim;
    qel::rtg::OpHold hold;              // update operations carrying it
};

struct qel_rtg_filter {
    uint32_t magic;  // kFilterMagic
    uint8_t type;
    qel_rtg_l3_ucast_filter l3;
};

struct qel_rtg_getter {
    uint32_t magic;  // kGetterMagic
    uint32_t rtable_handle;
    qel_rtg_rlist *rlist;
    qel_rtg_filter *filter;
    uint32_t route_type;
    uint32_t state;  // 0 no read yet, 1 read started, 2 advanced
    uint32_t prefix_match;
    uint64_t max_routes;
    uint32_t requests;  // reads started
    qel_rtg_l3_ucast_getter l3;
    qel::rtg::OpHold hold;  // read operations carrying it
};

namespace qel::rtg {

// States of a provider-backed list.
inline constexpr uint32_t kRlistIdle = 0;
inline constexpr uint32_t kRlistRouteOut = 1;
inline constexpr uint32_t kRlistNhOut = 2;
inline constexpr uint32_t kRlistFull = 3;
inline constexpr uint32_t kRlistPushed = 4;

// Getter states.
inline constexpr uint32_t kGetterNew = 0;
inline constexpr uint32_t kGetterReading = 1;
inline constexpr uint32_t kGetterAdvanced = 2;

inline constexpr uint8_t kUnset8 = 255;
inline constexpr uint16_t kNhCountUnset = 65535;

// Resets a route (action, status and previous next-hop action not set, no
// next hops, no prefix family, the trailing values 0) and a next hop.
void reset_route(qel_rtg_route *route, uint8_t type) noexcept;
void reset_nh(qel_rtg_next_hop *nh, uint8_t type) noexcept;
// Frees a route with the chain of next hops a library-held list gave it.
void free_route_chain(qel_rtg_route *route) noexcept;

// Hands what the client filled last into a provider-backed list to the
// provider (before an append and before an update): 0, or kRefused when
// the provider refused it (the state stays).
uint32_t rtg_shim_push_back_previous(qel_rtg_rlist *rlist) noexcept;
// After the provider took an update list: its scratch records are reset.
void rlist_update_taken(qel_rtg_rlist *rlist) noexcept;
// Frees a list whose provider side is gone (or was never made).
void free_rlist_record(qel_rtg_rlist *rlist) noexcept;

// The continue flag of a getter's next read: 1 once it read, else its
// prefix-match setting.
inline uint32_t getter_continue_flag(const qel_rtg_getter &g) noexcept {
    return g.requests != 0 ? 1u : g.prefix_match;
}

// Free a list or getter deleted while an operation held it (the
// operations' destructors).
void free_held_rlist(qel_rtg_rlist *rlist) noexcept;
void free_held_getter(qel_rtg_getter *getter) noexcept;

}  // namespace qel::rtg
