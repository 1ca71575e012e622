// The manager's plain locked wrappers: the lock, the unlocked operation,
// the unlock.
#include <stdio.h>

#include "ds/mgr/engine_ops.h"
#include "ds/mgr/lock.h"
#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/store/nvconfig.h"
#include "ds/store/sync.h"

using namespace wob::ds;

extern "C" {

void call_home_ds_mgr_cfg_init(void) {
    locked<AllLock>([] { call_home_ds_cfg_init(); });
}

uint8_t call_home_ds_mgr_global_status_get(void) {
    return locked<DsLock>([] { return call_home_ds_global_status_get(); });
}

void call_home_ds_mgr_dnld_url_set(const char *url) {
    locked<DsLock>([url] { call_home_ds_url_set(url); });
}

char *call_home_ds_mgr_dnld_url_get(void) {
    return locked<AllLock>([] { return call_home_ds_dnld_url_get(); });
}

int call_home_ds_mgr_ds_info_getnext(ds_info_t *buffer) {
    if (buffer == nullptr) return 1;
    return locked<DsLock>([buffer] { return call_home_ds_info_getnext(buffer); });
}

void call_home_ds_mgr_profile_get(char *out) {
    locked<DsLock>([out] { snprintf(out, DS_PROFILE_NAME_MAX + 1, "%s", call_home_ds_profile_get()); });
}

bool call_home_ds_mgr_default_config_chk(void) {
    return locked<DsLock>([] { return call_home_ds_dflt_cfg_chk(); });
}

uint32_t call_home_ds_mgr_env_var_cnt_get(void) {
    return locked<DsLock>([] { return call_home_ds_env_var_cnt_get(); });
}

int call_home_ds_mgr_env_all_get(char **names, char **values, uint32_t *count) {
    return locked<DsLock>([=] { return call_home_ds_env_all_get(names, values, count); });
}

uint32_t call_home_ds_mgr_num_get_byscope(uint32_t scope) {
    return locked<DsLock>([scope] { return call_home_ds_num_get_byscope(scope); });
}

char *call_home_ds_mgr_nvconfig_get(void) {
    // The service's writer calls this holding the database lock.
    return locked<DsLock>([] { return call_home_ds_nvconfig_get(); });
}

int call_home_ds_mgr_nvconfig_parse(const char *text) { return call_home_ds_nvconfig_parse(text); }

int call_home_ds_mgr_failure_add(const void *id_holder, const char *name, uint32_t stage,
                                 const char *error) {
    return locked<DsLock>([=] { return call_home_ds_failure_add(id_holder, name, stage, error); });
}

void call_home_ds_mgr_failure_del(const void *id_holder) {
    locked<DsLock>([id_holder] { call_home_ds_failure_del(id_holder); });
}

void call_home_ds_mgr_all_info_gsync(void) { ds_all_info_gsync(); }

}  // extern "C"
