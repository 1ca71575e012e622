// Start and stop of the policy service and of its shim layer: the pools,
// the class-default class map and the shims' init and fini. Network-services
// start and stop call them under their own lock.
#include "plc_internal.h"

namespace qel::plc {
namespace {

struct HandlePool {
    const char *name;
    uint32_t size;
    qel_idm_pool_handle PoolWords::*word;
};
constexpr HandlePool kHandlePools[] = {
    {"cmap handles", QEL_PLC_MAX_CMAPS, &PoolWords::cmap},
    {"pmap handles", QEL_PLC_MAX_PMAPS, &PoolWords::pmap},
    {"class handles", QEL_PLC_MAX_CLASSES, &PoolWords::klass},
};

void free_handle_pools() noexcept {
    for (const HandlePool &p : kHandlePools) qel_plc_free_id_pool(&(pools().*p.word));
}

void free_service_pools() noexcept {
    qel_plc_free_id_pool(&pools().client);
    caps_store_free(CapsStore::kTable);
    caps_store_free(CapsStore::kPipeline);
}

// Each registered shim's init, in index order, with the providers'
// dispatch manager in its info; on a failure the shims before it are
// finished and the failure returned.
cerrno init_shims() noexcept {
    for (uint32_t i = 0; i < kMaxShims; ++i) {
        qel_plc_shim_entry *e = entry_at(i);
        if (e == nullptr || e->handlers.init == nullptr) continue;
        PLC_CHECK_ENTRY(e);
        e->info->qdm = qel_async_impl_get_qdm();
        const cerrno rc = traced_call(0, "init", 0, e->shim_id, [&] { return e->handlers.init(e->info); });
        if (rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to init shim %d, '%s'", "PLERROR331", int(e->shim_id),
                             cerr_strerror(rc));
            finish_shims(i);
            return rc;
        }
    }
    return 0;
}

}  // namespace
}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno qel_plc_init(uint32_t) {
    if (qel_plc_get_num_reg_shims() == 0) {
        PLC_EVENT(kLifecycle, "%s: Not initializing policy because no shim registered", "PLEVENT070");
        return 0;
    }
    if (const cerrno rc = caps_store_create(CapsStore::kTable); rc != 0) return rc;
    if (const cerrno rc = caps_store_create(CapsStore::kPipeline); rc != 0) return rc;
    if (const cerrno rc = qel_plc_create_id_pool("PLC client bindings", QEL_PLC_MAX_CLIENTS, 0, destroy_binding,
                                                 &pools().client);
        rc != 0)
        return rc;
    if (const cerrno rc = qel_plc_shim_init(); rc != 0) {
        free_service_pools();
        return rc;
    }
    PLC_EVENT(kLifecycle, "%s: Policy initialized succesfully", "PLEVENT089");
    return 0;
}

QEL_API void qel_plc_fini(void) {
    if (qel_plc_get_num_reg_shims() == 0) return;
    free_service_pools();
    qel_plc_shim_fini();
}

QEL_API cerrno qel_plc_shim_init(void) {
    for (const HandlePool &p : kHandlePools) {
        if (const cerrno rc = qel_plc_create_id_pool(p.name, p.size, 0, free_key, &(pools().*p.word)); rc != 0) {
            free_handle_pools();
            return rc;
        }
    }
    const uint32_t mask = registered_mask();
    if (mask != 0) {
        if (const cerrno rc = make_class_default(uint32_t(__builtin_ctz(mask))); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to create class-default handle - '%s'", "PLERROR300",
                             cerr_strerror(rc));
            free_handle_pools();
            return rc;
        }
    }
    if (const cerrno rc = init_shims(); rc != 0) {
        drop_class_default();
        free_handle_pools();
        return rc;
    }
    return 0;
}

QEL_API void qel_plc_shim_fini(void) {
    drop_class_default();
    free_handle_pools();
    finish_shims(kMaxShims);
}

}  // extern "C"
