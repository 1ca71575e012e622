// Expected-event checkers: the registry with its trace buffers, and making
// and ending a checker with its dispatch manager and watched booleans.
#include "evc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Error-checking, so that a call made again from a compare or text function
// fails (and is traced) instead of hanging.
PYM_API pthread_mutex_t pym_evc_glb_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

namespace pym::evc {

Registry *g_registry = nullptr;

Lock::Lock(const char *function, unsigned line) : function_(function), line_(line) { relock(); }

Lock::~Lock() {
    if (held_) unlock();
}

bool Lock::relock() {
    error_ = pthread_mutex_lock(&pym_evc_glb_mutex);
    held_ = error_ == 0;
    if (!held_)
        PYM_EVC_RECORD(errors(), "%s():%u:Error locking %s: err=%d", function_, line_, kMutexName,
                       error_);
    return held_;
}

void Lock::unlock() {
    held_ = false;
    if (const int rc = pthread_mutex_unlock(&pym_evc_glb_mutex); rc != 0)
        PYM_EVC_RECORD(errors(), "%s():%u:Error unlocking %s err=%d", function_, line_, kMutexName,
                       rc);
}

namespace {

inline constexpr const char *kOwnDmName = "PYM Event Checker QDM";
inline constexpr const char *kWbName = "PYM EVC WB";
inline constexpr const char *kWbHbName = "PYM EVC WB HB";

void open_buffer(qel_dt_buffer **buf, const char *name, uint32_t size) {
    // A buffer that cannot be made only costs its records.
    if (qel_dt_buffer_init(buf, name, size, size) != 0) {
        *buf = nullptr;
        return;
    }
    PYM_EVC_TRACE("%d:%s():Buffer created, size %u", __LINE__, __func__, size);
    PYM_EVC_LOG("%s():Buffer created, size %u", __func__, size);
}

// The registry, made with its buffers on first use; NULL without memory.
Registry *registry() {
    if (g_registry) return g_registry;
    g_registry = new (std::nothrow) Registry();
    if (!g_registry) return nullptr;
    open_buffer(&g_registry->traces, PYM_EVC_BUFFER_TRACES, kTraceSize);
    open_buffer(&g_registry->events, PYM_EVC_BUFFER_EVENTS, kTraceSize);
    open_buffer(&g_registry->errors, PYM_EVC_BUFFER_ERRORS, kErrorSize);
    return g_registry;
}

// Closes the buffers and frees the registry once no checker is left.
void release_registry_if_empty() {
    if (!g_registry || !g_registry->checkers.empty()) return;
    for (qel_dt_buffer **b : {&g_registry->traces, &g_registry->events, &g_registry->errors})
        if (*b) qel_dt_buffer_close(b);
    delete g_registry;
    g_registry = nullptr;
}

void wb_done_handler(qel_dm_watched_boolean *wb, void *ctx) {
    auto *evc = static_cast<pym_evc *>(ctx);
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return;
    uint8_t value = 0;
    qel_dm_watched_boolean_get(wb, &value);
    evc->done = value;
    PYM_EVC_TRACE("[%s]:%d:%s():qel_dm_watched_boolean_get(%s)", evc->name, __LINE__, __func__,
                  value ? "true" : "false");
}

void wb_heartbeat_handler(qel_dm_watched_boolean *wb, void *) {
    // The wake-up was the point: the dispatch loop now re-arms its timer.
    qel_dm_watched_boolean_set(wb, 0);
}

// Ends what make_checker made, outside the mutex: a handler running on
// another thread of a caller's dispatch manager may be waiting for it.
void free_checker(pym_evc *evc) {
    for (qel_dm_watched_boolean *wb : {evc->evc_dm_wb, evc->evc_dm_wb_hb}) {
        if (!wb) continue;
        qel_dm_watched_boolean_deregister(evc->dm, wb);
        qel_dm_watched_boolean_destroy(&wb);
    }
    if (evc->own_dm && evc->dm) qel_dm_destroy(&evc->dm);
    delete evc->impl;
    std::free(evc->name);
    std::free(evc);
}

int make_boolean(pym_evc *evc, const char *name, qel_dm_wb_handler handler,
                 qel_dm_watched_boolean **out) {
    int rc = qel_dm_watched_boolean_create(name, 0, out);
    if (rc == 0) rc = qel_dm_watched_boolean_set(*out, 0);
    if (rc == 0) rc = qel_dm_watched_boolean_register(evc->dm, *out, handler, evc);
    return rc;
}

uint32_t make_checker(const char *name, uint64_t dm, pym_evc **out) {
    auto *evc = static_cast<pym_evc *>(std::calloc(1, sizeof(pym_evc)));
    if (!evc) return PYM_EVC_RC_NO_MEMORY;
    evc->name = strdup(name);
    evc->impl = new (std::nothrow) pym_evc_impl_();
    if (!evc->name || !evc->impl) {
        free_checker(evc);
        return PYM_EVC_RC_NO_MEMORY;
    }
    int rc = 0;
    if (dm) {
        evc->dm = dm;
    } else {
        rc = qel_dm_create(&evc->dm, kOwnDmName, QEL_DM_FLAG_PRIVATE);
        evc->own_dm = rc == 0;
    }
    if (rc == 0) rc = make_boolean(evc, kWbName, wb_done_handler, &evc->evc_dm_wb);
    if (rc == 0) rc = make_boolean(evc, kWbHbName, wb_heartbeat_handler, &evc->evc_dm_wb_hb);
    if (rc != 0) {
        free_checker(evc);
        return rc == ENOMEM ? PYM_EVC_RC_NO_MEMORY : dm_failure(rc);
    }
    *out = evc;
    return 0;
}

// True when evc is a checker of the registry.
bool registered(const pym_evc *evc) {
    if (!g_registry || !evc) return false;
    const auto it = g_registry->checkers.find(evc->name);
    return it != g_registry->checkers.end() && it->second == evc;
}

}  // namespace

}  // namespace pym::evc

using namespace pym::evc;

PYM_API uint32_t pym_evc_create(pym_evc **out, const char *name, uint64_t dm) {
    if (!out || !name) return PYM_EVC_RC_BAD_ARG;
    if (dm && qel_dm_is_handle(dm) != dm) return PYM_EVC_RC_BAD_ARG;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) {
        pym_printf("Error locking pym_evc_glb_mutex: err=%d\n", lock.error());
        return lock.failure();
    }
    Registry *reg = registry();
    if (!reg) return PYM_EVC_RC_NO_MEMORY;
    if (reg->checkers.count(name)) return PYM_EVC_RC_EXISTS;
    pym_evc *evc = nullptr;
    uint32_t rc = make_checker(name, dm, &evc);
    if (rc == 0) {
        try {
            reg->checkers.emplace(evc->name, evc);
        } catch (const std::bad_alloc &) {
            rc = PYM_EVC_RC_NO_MEMORY;
        }
    }
    if (rc != 0) {
        if (evc) {
            lock.unlock();
            free_checker(evc);
            lock.relock();
        }
        release_registry_if_empty();
        return rc;
    }
    PYM_EVC_LOG("[%s] created, %s QDM %p", evc->name, dm ? "with passed" : "and created",
                reinterpret_cast<void *>(evc->dm));
    *out = evc;
    return 0;
}

PYM_API uint32_t pym_evc_destroy(pym_evc **holder) {
    if (!holder || !*holder) return PYM_EVC_RC_BAD_ARG;
    pym_evc *evc = *holder;
    Lock lock(__func__, __LINE__);
    if (!lock.ok()) return lock.failure();
    if (!registered(evc)) return PYM_EVC_RC_BAD_ARG;
    destroy_all_locked(evc);
    g_registry->checkers.erase(evc->name);
    PYM_EVC_LOG("[%s] destroyed", evc->name);
    lock.unlock();
    free_checker(evc);
    // Handlers trace under the mutex: the buffers close only after the last
    // of them has returned.
    if (lock.relock()) release_registry_if_empty();
    *holder = nullptr;
    return 0;
}
