// The signature manager: the locked front of the engine. It owns the two
// locks, decides what a received signature does (add, replace, deinstall,
// nothing) and keeps the event registrations of all installed signatures in
// step with the configuration, the files and the HA standby with each
// install.
//
// Lock order: the call-home database lock before the signature mutex (the
// pair is the all-lock), the signature mutex before the event manager's.
// Neither is recursive and no operation here calls another that locks.
// Operations marked "all-lock" must be called without the database lock;
// the configuration hooks are called with it held and take the mutex only.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_ds.h>

#include "ds/lock.h"
#include "ds/model/dnld_stats.h"
#include "ds/model/failure.h"
#include "ds/model/info.h"
#include "ds/model/run_stats.h"
#include "ds/run/requisite.h"
#include "ds/vars/vars.h"

struct ch_profile_;

extern "C" {

typedef enum ds_update_source_ {
    DS_SRC_PERIODIC = 0,
    DS_SRC_ONDEMAND = 1,
    DS_SRC_BRINGUP = 2,
    DS_SRC_HA = 3,
    DS_SRC_LOAD = 4
} ds_update_source;

// all-lock. Installs received (taking it over) by the decision against the
// installed copy, written to *decision (may be null): 0 or the failing
// step's code; received is freed on every path but a successful add or
// replace.
uint32_t call_home_ds_mgr_ds_update(uint32_t source, ds_info_t *received, uint32_t *decision);
// Mutex. One signature (1017 when unknown) or, for null, all.
uint32_t call_home_ds_mgr_deinstall(const char *id);
// Mutex. Events unregistered, status terminated, record and file kept: 0,
// 1 for a null or empty id, 1017.
uint32_t call_home_ds_mgr_ds_terminate(const char *id);

// all-lock; 4 when unchanged, 1021 when the register-all failed (the old
// value is back).
uint32_t call_home_ds_mgr_global_status_set(uint32_t enabled);
uint32_t call_home_ds_mgr_profile_set(const char *name);
uint32_t call_home_ds_mgr_default_config_set(void);
// Mutex; the caller holds the database lock.
void call_home_ds_mgr_mandatory_cfg_change(bool ok);
void call_home_ds_mgr_profile_create(const struct ch_profile_ *profile);
void call_home_ds_mgr_profile_remove(const struct ch_profile_ *profile);
void call_home_ds_mgr_profile_status_change(const struct ch_profile_ *profile);
// all-lock (the variable's users may register). 1 for an empty value, the
// name check's code, the add's or update's.
uint32_t call_home_ds_mgr_env_set(const char *name, const char *value);
// all-lock. A name starting "all" (any case) clears all; 1005 when unknown.
uint32_t call_home_ds_mgr_env_unset(const char *name);

// Start-up: default configuration and the system-variable templates.
// REQUIRES: the all-lock, before any signature is installed.
void call_home_ds_cfg_init(void);

// Plain locked wrappers: the lock (the all-lock where the call reads the
// call-home configuration), the unlocked operation, the unlock.
void call_home_ds_mgr_cfg_init(void);
uint8_t call_home_ds_mgr_global_status_get(void);
void call_home_ds_mgr_dnld_url_set(const char *url);
char *call_home_ds_mgr_dnld_url_get(void);
int call_home_ds_mgr_ds_info_getnext(ds_info_t *buffer);
void call_home_ds_mgr_profile_get(char *out);
bool call_home_ds_mgr_default_config_chk(void);
uint32_t call_home_ds_mgr_env_var_cnt_get(void);
int call_home_ds_mgr_env_all_get(char **names, char **values, uint32_t *count);
uint32_t call_home_ds_mgr_num_get_byscope(uint32_t scope);
char *call_home_ds_mgr_nvconfig_get(void);
int call_home_ds_mgr_nvconfig_parse(const char *text);
int call_home_ds_mgr_failure_add(const void *id_holder, const char *name, uint32_t stage,
                                 const char *error);
void call_home_ds_mgr_failure_del(const void *id_holder);
void call_home_ds_mgr_all_info_gsync(void);
ds_requisite_t *call_home_ds_mgr_requisite_get(void);
uint32_t call_home_ds_mgr_req_queue_size_get(void);
void call_home_ds_mgr_periodic_update_flag_set(uint8_t flag);
int call_home_ds_mgr_statistics_copy(ds_run_stats_t **array, uint32_t *count);
int call_home_ds_mgr_dnld_statistics_copy(ds_dnld_stats_t **array, uint32_t *count);
int call_home_ds_mgr_failure_copy(ds_failure_t **array, uint32_t *count);
int call_home_ds_mgr_all_base_info_get(ds_base_info_t **array, uint32_t *count);
void call_home_ds_mgr_dnld_statistics_update(uint32_t kind, uint32_t event);
void call_home_ds_mgr_dnld_stats_entry_apply(const ds_dnld_stats_t *entry);
void call_home_ds_mgr_dnld_statistics_clear(void);
void call_home_ds_mgr_statistics_gsync(void);
void call_home_ds_mgr_failure_entry_apply(const ds_failure_t *entry);
void call_home_ds_mgr_failure_del_apply(const char *id);
void call_home_ds_mgr_failure_clear(void);
void call_home_ds_mgr_failure_gsync(void);
int call_home_ds_mgr_prompt_var_clone(const char *id, const char *name, ds_prompt_var_t *out);
int call_home_ds_mgr_v1_suppress_check(const void *notify);
int call_home_ds_mgr_v1_suppress_verify(const void *notify);
void call_home_ds_mgr_v1_suppress_del(const void *notify);

}  // extern "C"

namespace wob::ds {

// Test view of the all-registered flag.
bool all_registered();

}  // namespace wob::ds
