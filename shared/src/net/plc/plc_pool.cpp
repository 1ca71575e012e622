// The service's id-manager pools: their id words, creation and release,
// taking an id, and the counts of the handle pools.
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "pthread_lock.h"
#include "plc_internal.h"

namespace qel::plc {
namespace {

// Slots of a pool without fixed size: ids made on need, 1024 at a time.
constexpr uint32_t kSlabs = 256;
// Used with kSlabs when qel_plc_create_id_pool is given size 0: 256 * 1024 = 262144 slots.
constexpr uint32_t kSlabSize = 1024;

PoolWords g_pools;
// Taken while a pool is released, so that two threads releasing the same word cannot both destroy
// the pool: the second finds QEL_PLC_NO_POOL and returns.
pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;

// Given to PthreadMutexRef as its failure callback. It logs and returns, so it does not itself
// stop the caller.
void pool_mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: Failed to lock mutex, errno %d %s", "PLERROR001", rc, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: Failed to unlock mutex, errno %d %s", "PLERROR002", rc, strerror(rc));
}

// Returns 0 for a missing pool and for a failed count as well as for an empty pool, so 0 is fit
// for reporting but does not prove that no ids are held.
uint32_t in_use(qel_idm_pool_handle &word) noexcept {
    uint32_t n = 0;
    const qel_idm_pool_handle p = pool_of(word);
    return p != QEL_PLC_NO_POOL && qel_idm_get_count(p, &n) == 0 ? n : 0;
}

}  // namespace

PoolWords &pools() noexcept { return g_pools; }

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

// Fills the word once: if it already names a pool, the call returns 0 and ignores the name, size
// and destructor given. On failure the word is left as it was.
QEL_API cerrno qel_plc_create_id_pool(const char *name, uint32_t size, uint32_t flags,
                                      qel_idm_destructor destructor, qel_idm_pool_handle *pool) {
    if (name == nullptr || pool == nullptr) return kInvalid;
    if (pool_of(*pool) != QEL_PLC_NO_POOL) return 0;
    qel_idm_pool_handle made = 0;
    cerrno rc = size == 0 ? qel_idm_pool_create_by_slots(name, kSlabs, kSlabSize, flags, &made)
                          : qel_idm_pool_create(name, size, flags, &made);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to create ID pool '%s' size %d, '%s'", size == 0 ? "PLERROR0766" : "PLERROR005",
                         name, int(size), cerr_strerror(rc));
        return rc;
    }
    if (destructor != nullptr && (rc = qel_idm_set_destructor(made, destructor, nullptr)) != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to set ID pool ctor in '%s', '%s'", "PLERROR006", name,
                         cerr_strerror(rc));
        // The new pool has not been published yet, so this local handle is the one way to reach it
        // and it must be destroyed before returning.
        qel_idm_pool_destroy(&made);
        return rc;
    }
    PLC_EVENT(kLifecycle, "%s: Created ID pool 0x%x, '%s' size %d", "PLEVENT001", made, name, int(size));
    // Published last, with release order, so a thread that reads the word with acquire order also
    // sees the pool with its destructor set.
    std::atomic_ref<qel_idm_pool_handle>(*pool).store(made, std::memory_order_release);
    return 0;
}

QEL_API void qel_plc_free_id_pool(qel_idm_pool_handle *pool) {
    if (pool == nullptr) return;
    qel::PthreadMutexRef mu(&g_pool_mutex, pool_mutex_failed);
    std::lock_guard lock(mu);
    qel_idm_pool_handle p = pool_of(*pool);
    if (p == QEL_PLC_NO_POOL) return;
    uint32_t ids = 0;
    // Without a count it is unknown whether ids are still held, so the pool is kept.
    if (const cerrno rc = qel_idm_get_count(p, &ids); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get count from ID pool 0x%x, '%s'", "PLERROR007", p,
                         cerr_strerror(rc));
        return;
    }
    // Ids still held keep their pool for the next start.
    if (ids != 0) return;
    // Destroy takes p by address and may change it, so the value for the event is saved first.
    const qel_idm_pool_handle freed = p;
    // The word is cleared before the pool is destroyed, so a thread that reads it afterwards finds
    // no pool rather than a dead one.
    std::atomic_ref<qel_idm_pool_handle>(*pool).store(QEL_PLC_NO_POOL, std::memory_order_release);
    qel_idm_pool_destroy(&p);
    PLC_EVENT(kLifecycle, "%s: Freed ID pool 0x%x", "PLEVENT002", freed);
}

// A failure also logs how full the handle pools are, which shows whether a limit was reached. The
// caller gets the pool's own error, whatever the count call returned.
QEL_API cerrno qel_plc_get_id(qel_idm_pool_handle pool, void *ctx, qel_idm_id *id) {
    if (ctx == nullptr || id == nullptr) return kInvalid;
    const cerrno rc = qel_idm_get_id(pool, ctx, id);
    if (rc == 0) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to get ID from pool 0x%x, '%s'", "PLERROR008", pool, cerr_strerror(rc));
    qel_plc_handle_count c;
    if (qel_plc_get_handle_count(&c) == 0)
        QEL_ERROR_RECORD("ERROR: %s: Handles: client %d/%d, cmap %d/%d, pmap %d/%d, class %d/%d", "PLERROR140",
                         int(c.clients), int(c.client_max), int(c.cmaps), int(c.cmap_max), int(c.pmaps),
                         int(c.pmap_max), int(c.classes), int(c.class_max));
    return rc;
}

// Leaves the two client members untouched; qel_plc_get_handle_count sets those and then calls
// this. The pools are counted one after another, so the numbers need not belong to a single
// moment.
QEL_API cerrno qel_plc_shim_get_handle_count(qel_plc_handle_count *count) {
    if (count == nullptr) return kInvalid;
    PoolWords &p = pools();
    count->cmap_max = QEL_PLC_MAX_CMAPS;
    count->cmaps = in_use(p.cmap);
    count->pmap_max = QEL_PLC_MAX_PMAPS;
    count->pmaps = in_use(p.pmap);
    count->class_max = QEL_PLC_MAX_CLASSES;
    count->classes = in_use(p.klass);
    return 0;
}

QEL_API cerrno qel_plc_get_handle_count(qel_plc_handle_count *count) {
    if (count == nullptr) return kInvalid;
    count->client_max = QEL_PLC_MAX_CLIENTS;
    count->clients = in_use(pools().client);
    return qel_plc_shim_get_handle_count(count);
}

}  // extern "C"
