// What the routing benchmarks share: the services' start, standing in for
// the network services' (marked started through libqel's test seam), and a
// client bound with its main table.
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg.h>

#include <cstdint>

#include "netinfra_seam.h"

namespace qel::bench {

// The asynchronous layer and the routing service, started once the
// providers are registered; stopped in the reverse order.
struct RtgStarted {
    bool ok = false;
    RtgStarted() {
        ok = qel_async_impl_init() == 0 && qel_rtg_init(0) == 0;
        qel_netinfra_test_set_started(ok);
    }
    ~RtgStarted() {
        qel_netinfra_test_set_started(false);
        qel_async_impl_drain_ops();
        qel_rtg_fini();
        qel_async_impl_fini();
    }
    RtgStarted(const RtgStarted &) = delete;
    RtgStarted &operator=(const RtgStarted &) = delete;
};

inline void rtg_ignore_repopulate(const qel_rtg_repopulate_info *) {}

// An up client of afi and bind options (it may update) with the main
// table bound; false when any step fails.
inline bool rtg_bind_main_table(uint32_t afi, uint32_t options, const char *tag, uint32_t *client,
                                uint32_t *table) {
    qel_rtg_bind_attr attr;
    qel_rtg_bind_attr_init(&attr);
    attr.afi = afi;
    attr.safi = QEL_RTG_SAFI_UNICAST;
    attr.tag = tag;
    attr.options = options;
    attr.repopulate = rtg_ignore_repopulate;
    qel_async_req req;
    qel_async_req_init(&req);
    qel_async_handle h{};
    qel_rtg_bind_result bound{};
    if (qel_rtg_bind_async(&attr, nullptr, &req, client, &h) != 0 || qel_async_wait(&h) != 0 ||
        qel_rtg_bind_get_result(&h, &bound) != 0 || bound.bind_status != 0)
        return false;
    qel_rtg_bind_rtable_result tb{};
    return qel_rtg_bind_rtable_async(*client, 254, &req, table, &h) == 0 && qel_async_wait(&h) == 0 &&
           qel_rtg_bind_rtable_get_result(&h, &tb) == 0 && tb.status == 0;
}

}  // namespace qel::bench
