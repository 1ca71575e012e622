// The routing service's start and stop: its three handle pools and the
// providers' init and fini; and the names of the routing protocols.
//
// A pool that still holds handles at a stop is kept, with its bindings,
// for the next start; the pools mutex serialises freeing one.
#include <qel/qel_idm.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstring>
#include <mutex>

#include "pthread_lock.h"
#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Builds three ID pools from one table, then starts the providers, and takes both down at a stop.
// Start and stop both return at once when no provider is registered. A pool's handle appears in
// its table row only once its destructor is set, and client_pool, rtable_pool and event_pool read
// the rows by fixed index, so reordering the table means changing them too. They return 0 while a
// pool is absent. A failed start frees pools through the same path as a stop. The protocol lookup
// shares nothing with the rest.
struct PoolSpec {
    const char *name;
    uint32_t size;
    qel_idm_destructor destructor;
    std::atomic<qel_idm_pool_handle> handle;  // 0 (never a pool's handle) while absent
};

// In the order they are made; freed in the reverse order.
PoolSpec g_pools[] = {
    {"RTG client bindings", 128, destroy_binding, {0}},
    {"RTG rtable bindings", 10000, destroy_rtable, {0}},
    {"RTG events", 10000, destroy_event, {0}},
};

pthread_mutex_t g_pools_mutex = PTHREAD_MUTEX_INITIALIZER;

void pools_mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: Failed to lock mutex, errno %d %s", "RTERROR001", rc, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: Failed to unlock mutex, errno %d %s", "RTERROR002", rc, strerror(rc));
}

uint32_t make_pool(PoolSpec &p) noexcept {
    // A pool kept by an earlier stop is used again as it stands, destructor included.
    if (p.handle.load(std::memory_order_acquire) != 0) return 0;
    qel_idm_pool_handle h = 0;
    uint32_t rc = qel_idm_pool_create(p.name, p.size, 0, &h);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create ID pool '%s' size %d, '%s'", "RTERROR005", p.name,
                         int(p.size), cerr_strerror(rc));
        return rc;
    }
    rc = qel_idm_set_destructor(h, p.destructor, nullptr);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to set ID pool ctor in '%s', '%s'", "RTERROR006", p.name,
                         cerr_strerror(rc));
        // The handle is still local here, so no accessor has seen this pool and it can be
        // destroyed directly.
        qel_idm_pool_destroy(&h);
        return rc;
    }
    RTG_EVENT(kLifecycle, "%s: Created ID pool 0x%x, '%s' size %d", "RTEVENT007", h, p.name, int(p.size));
    p.handle.store(h, std::memory_order_release);
    return 0;
}

// Frees a pool that no handle holds any more.
void free_pool(PoolSpec &p) noexcept {
    PthreadMutexRef mu(&g_pools_mutex, pools_mutex_failed);
    std::lock_guard lock(mu);
    qel_idm_pool_handle h = p.handle.load(std::memory_order_acquire);
    if (h == 0) return;
    uint32_t live = 0;
    const uint32_t rc = qel_idm_get_count(h, &live);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get count from ID pool 0x%x, '%s'", "RTERROR008", h,
                         cerr_strerror(rc));
        return;
    }
    // Live handles keep the pool published, so their holders can still release them through it.
    if (live != 0) return;
    RTG_EVENT(kLifecycle, "%s: Freed ID pool 0x%x", "RTEVENT009", h);
    // Cleared before the destroy, so that an accessor called from here on gets 0 and not the
    // handle of a destroyed pool.
    p.handle.store(0, std::memory_order_release);
    qel_idm_pool_destroy(&h);
}

void free_pools(size_t n) noexcept {
    while (n-- > 0) free_pool(g_pools[n]);
}

}  // namespace

qel_idm_pool_handle client_pool() noexcept { return g_pools[0].handle.load(std::memory_order_acquire); }
qel_idm_pool_handle rtable_pool() noexcept { return g_pools[1].handle.load(std::memory_order_acquire); }
qel_idm_pool_handle event_pool() noexcept { return g_pools[2].handle.load(std::memory_order_acquire); }

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_init(uint32_t) {
    if (qel_rtg_get_num_reg_shims() == 0) return 0;
    for (size_t i = 0; i < std::size(g_pools); ++i) {
        const uint32_t rc = make_pool(g_pools[i]);
        if (rc != 0) {
            // Row i cleaned up after itself, so only the rows before it are freed: if the events
            // pool (i = 2) fails, row 1 goes, then row 0.
            free_pools(i);
            return rc;
        }
    }
    const uint32_t rc = qel_rtg_shim_init();
    if (rc != 0) free_pools(std::size(g_pools));
    return rc;
}

QEL_API void qel_rtg_fini(void) {
    if (qel_rtg_get_num_reg_shims() == 0) return;
    free_pools(std::size(g_pools));
    qel_rtg_shim_fini();
}

QEL_API const char *qel_proto_to_string(uint32_t protocol) {
    static const char *const kNames[] = {
        "test", "app",  "connected", "static", "RIP",    "EIGRP", "IGRP", "IGRP2", "ISIS", "ESIS",  "OSPF",
        "OPSFV3", "BGP", "LISP",    "HSRP",   "NHRP",   "MOBILE", "NEMO", "ND",    "ODR",  "RPL",   "LOCAL",
    };
    if (protocol == 0) return "none";
    // Only a single bit has a name: 16 & 15 is 0, so 16 goes on to bit 4, "RIP"; 17 & 16 is 16, so
    // 17 is "unknown". Zero would pass this test and has no lowest bit to count, hence the earlier
    // return.
    if ((protocol & (protocol - 1)) != 0) return "unknown";
    const auto bit = size_t(__builtin_ctz(protocol));
    return bit < std::size(kNames) ? kNames[bit] : "unknown";
}

}  // extern "C"
