// The hand-off of HA sync records. On Linux no peer takes them; the tests'
// build (WOB_COMMON_TEST_HOOKS, the wob_common archive) lets a watcher see
// each record, which the shipped library never holds.
#include <wob/ch_shim.h>

#ifdef WOB_COMMON_TEST_HOOKS
#include "common/shim_hook.h"

namespace {
ch_shim_ha_sync_hook g_ha_sync_hook = nullptr;
}  // namespace

void ch_shim_set_ha_sync_hook(ch_shim_ha_sync_hook hook) {
    __atomic_store_n(&g_ha_sync_hook, hook, __ATOMIC_RELEASE);
}

WOB_API void ch_shim_ha_sync(const ch_ha_sync_record *record, uint8_t flag) {
    const ch_shim_ha_sync_hook hook = __atomic_load_n(&g_ha_sync_hook, __ATOMIC_ACQUIRE);
    if (hook != nullptr) hook(record, flag);
}
#else
WOB_API void ch_shim_ha_sync(const ch_ha_sync_record *, uint8_t) {}
#endif
