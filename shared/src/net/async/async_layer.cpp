// The layer's start, stop and drain: its two dispatch managers and the
// op-id pool.
//
// The layer is started while g_started is set. Its pool outlives a stop
// while contexts are still held (by a provider, a waiter, a queued
// completion), so those holders finish on a valid pool; the last context
// freed takes the pool with it, and a start in between reuses it.
#include <qel/qel_async.h>
#include <qel/qel_dm.h>
#include <qel/qel_idm.h>
#include <qel/qel_time.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "async_internal.h"
#include "async_trace.h"
#include "scope_guard.h"

namespace qel::net::async {
namespace {

constexpr uint32_t kDrainPolls = 400;
constexpr uint32_t kDrainIntervalMs = 10;

// Start and stop run one at a time.
pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit PthreadMutexRef g_life_mu(&g_life_mutex);
// Guards the pool's coming and going against the last free after a stop.
pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit PthreadMutexRef g_pool_mu(&g_pool_mutex);

std::atomic<qel_idm_pool_handle> g_pool{0};
std::atomic<bool> g_started{false};
std::atomic<qel_dm_handle> g_async_qdm{0};
std::atomic<qel_dm_handle> g_sync_qdm{0};

cerrno dm_error(int rc) { return QEL_ASYNC_ERR_DM(uint32_t(rc)); }

// A private dispatch manager served by one thread named after it.
cerrno create_qdm(const char *name, qel_dm_handle *out) {
    qel_dm_threadpool_attr attr;
    int rc = qel_dm_threadpool_attr_init(&attr);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to init thread pool attrs for QDM '%s', '%s'", "ADERROR015", name,
                         strerror(rc));
        return dm_error(rc);
    }
    qel_dm_handle h = 0;
    rc = qel_dm_create(&h, name, QEL_DM_FLAG_PRIVATE);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create QDM '%s', '%s'", "ADERROR016", name, strerror(rc));
        return dm_error(rc);
    }
    attr.min_wait = attr.max_wait = attr.max_threads = 1;
    rc = qel_dm_threadpool_create(h, 0, &attr, nullptr);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create thread pool for QDM '%s', '%s'", "ADERROR017", name,
                         strerror(rc));
        qel_dm_destroy(&h);
        return dm_error(rc);
    }
    *out = h;
    return 0;
}

void destroy_qdm(qel_dm_handle h) {
    if (h != 0 && qel_dm_is_handle(h) != 0) qel_dm_destroy(&h);
}

// The pool, made when no earlier one lingers. REQUIRES: g_pool_mu.
cerrno make_pool(bool &made) {
    made = false;
    if (g_pool.load(std::memory_order_relaxed) != 0) return 0;
    qel_idm_pool_handle p = 0;
    cerrno rc = qel_idm_pool_create(QEL_ASYNC_POOL_NAME, QEL_ASYNC_MAX_OPS, 0, &p);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create ID pool size %d, '%s'", "ADERROR009",
                         int(QEL_ASYNC_MAX_OPS), cerr_strerror(rc));
        return rc;
    }
    rc = qel_idm_set_destructor(p, free_ctx, nullptr);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to set ID pool ctor, '%s'", "ADERROR010", cerr_strerror(rc));
        qel_idm_pool_destroy(&p);
        return rc;
    }
    g_pool.store(p, std::memory_order_release);
    made = true;
    return 0;
}

// Every operation still live at a stop ends: waiters are let go (their wait
// answers 0xa0000002) and the rest discarded. Nothing is held for providers
// past the stop: a later provide finds no operation.
void end_live_ops() {
    const qel_idm_pool_handle ids = pool();
    qel_idm_id id = 0;
    while (void *p = qel_idm_lookup_next_and_retain(ids, id, &id)) {
        OpBlock *b = static_cast<OpBlock *>(p);
        op_mutex(&b->ctx).lock();
        const uint32_t opcode = b->ctx.opcode;
        const bool first = end_unheard_locked(b, true);
        const bool provider = take_provider_ref(b);
        op_mutex(&b->ctx).unlock();
        QEL_ASYNC_EVENT(kLeftOver, "%s: OP ID 0x%x opcode %d ended by stop", "ADEVENT011", id, opcode);
        if (first) withdraw_creation(id, "ADERROR028");
        if (provider) release_op(id, "ADERROR030");
        release_op(id, "ADERROR029");
    }
    release_all_departed();
}

cerrno read_count(qel_idm_pool_handle ids, uint32_t &count) {
    const cerrno rc = qel_idm_get_count(ids, &count);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: failed to get count from async ID pool 0x%x, %s", "ADERROR018", ids,
                         cerr_strerror(rc));
        count = 0;
    }
    return rc;
}

}  // namespace

qel_idm_pool_handle pool() noexcept { return g_pool.load(std::memory_order_acquire); }
bool started() noexcept { return g_started.load(std::memory_order_acquire); }
qel_dm_handle sync_qdm() noexcept { return g_sync_qdm.load(std::memory_order_acquire); }

void retire_pool_if_idle() noexcept {
    std::lock_guard lock(g_pool_mu);
    qel_idm_pool_handle p = g_pool.load(std::memory_order_relaxed);
    uint32_t count = 0;
    if (started() || p == 0 || qel_idm_get_count(p, &count) != 0 || count != 0) return;
    g_pool.store(0, std::memory_order_release);
    qel_idm_pool_destroy(&p);
}

}  // namespace qel::net::async

using namespace qel::net::async;

extern "C" {

QEL_API cerrno qel_async_impl_init(void) {
    std::lock_guard life_lock(g_life_mu);
    if (started()) return 0;
    qel_dm_handle async_qdm = 0;
    qel_dm_handle sync_worker = 0;
    cerrno rc = create_qdm(QEL_ASYNC_QDM_NAME, &async_qdm);
    if (rc != 0) return rc;
    rc = create_qdm(QEL_ASYNC_SYNC_QDM_NAME, &sync_worker);
    if (rc != 0) {
        destroy_qdm(async_qdm);
        return rc;
    }
    qel::ScopeGuard undo([&] {
        destroy_qdm(sync_worker);
        destroy_qdm(async_qdm);
    });
    bool made = false;
    {
        std::lock_guard pool_lock(g_pool_mu);
        rc = make_pool(made);
        if (rc != 0) return rc;
        g_async_qdm.store(async_qdm, std::memory_order_release);
        g_sync_qdm.store(sync_worker, std::memory_order_release);
        g_started.store(true, std::memory_order_release);
    }
    undo.dismiss();
    if (made)
        QEL_ASYNC_EVENT(kLifecycle, "%s: Created ID pool 0x%x, size %d", "ADEVENT001", pool(),
                        int(QEL_ASYNC_MAX_OPS));
    QEL_ASYNC_EVENT(kLifecycle, "%s: async processing inited", "ADEVENT004");
    return 0;
}

QEL_API cerrno qel_async_impl_fini(void) {
    std::lock_guard life_lock(g_life_mu);
    QEL_ASYNC_EVENT(kLifecycle, "%s: async fini start", "ADEVENT005");
    {
        std::lock_guard pool_lock(g_pool_mu);
        g_started.store(false, std::memory_order_release);
    }
    // No submit gets through once the handle is gone; what was submitted
    // before runs, so each sync job ends with its references.
    const qel_dm_handle sync_worker = g_sync_qdm.exchange(0, std::memory_order_acq_rel);
    if (sync_worker != 0 && !on_sync_worker()) flush_sync_worker(sync_worker);
    destroy_qdm(sync_worker);
    destroy_qdm(g_async_qdm.exchange(0, std::memory_order_acq_rel));
    end_live_ops();
    retire_pool_if_idle();
    QEL_ASYNC_EVENT(kLifecycle, "%s: async fini end", "ADEVENT005");
    return 0;
}

QEL_API cerrno qel_async_impl_drain_ops(void) {
    const qel_idm_pool_handle ids = pool();
    uint32_t count = 0;
    uint32_t retries = 0;
    if (read_count(ids, count) == 0) {
        QEL_ASYNC_EVENT(kLifecycle, "%s: async finishing, %d async ops remain", "ADEVENT006", int(count));
        uint32_t polls = 1;
        while (count != 0 && polls < kDrainPolls) {
            qel_time_sleep(kDrainIntervalMs);
            if (read_count(ids, count) != 0) break;
            ++polls;
        }
        retries = count == 0 ? polls - 1 : polls;
    }
    QEL_ASYNC_EVENT(count == 0 ? kLifecycle : kLeftOver,
                    "%s: async drained after %d retries every %dms, %d async ops remain", "ADEVENT006",
                    int(retries), int(kDrainIntervalMs), int(count));
    qel_idm_id id = 0;
    while (qel_idm_lookup_next_and_retain(ids, id, &id) != nullptr) {
        QEL_ASYNC_EVENT(kLeftOver, "%s: OP ID 0x%x remains", "ADEVENT999", id);
        qel_idm_release_id(ids, id);
    }
    return 0;
}

QEL_API qel_dm_handle qel_async_impl_get_qdm(void) {
    return started() ? g_async_qdm.load(std::memory_order_acquire) : 0;
}

QEL_API cerrno qel_async_get_stats(uint32_t *capacity, uint32_t *in_use) {
    if (capacity == nullptr || in_use == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
        return QEL_ASYNC_ERR_INVALID;
    }
    *capacity = QEL_ASYNC_MAX_OPS;
    *in_use = 0;
    if (started()) qel_idm_get_count(pool(), in_use);
    return 0;
}

}  // extern "C"
