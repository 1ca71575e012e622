// The manager's plain locked wrappers: the lock, the unlocked operation,
// the unlock.
#include <stdio.h>

#include "ds/lock.h"
#include "ds/mgr/mgr.h"
#include "ds/model/config.h"
#include "ds/model/dnld_stats.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds/run/requisite.h"
#include "ds/store/sync.h"
#include "ds/vars/var_ops.h"

using namespace wob::ds;

extern "C" {

void call_home_ds_mgr_cfg_init(void) {
    // The unlocked initialisation requires the all-lock, and this wrapper is what takes it.
    locked<AllLock>([] { call_home_ds_cfg_init(); });
}

uint8_t call_home_ds_mgr_global_status_get(void) {
    // The status is returned by value and may be out of date once the mutex is released.
    return locked<DsLock>([] { return call_home_ds_global_status_get(); });
}

void call_home_ds_mgr_dnld_url_set(const char *url) {
    locked<DsLock>([url] { call_home_ds_url_set(url); });
}

char *call_home_ds_mgr_dnld_url_get(void) {
    // Takes the all-lock rather than the mutex alone, because the call reads the call-home
    // configuration as well.
    return locked<AllLock>([] { return call_home_ds_dnld_url_get(); });
}

int call_home_ds_mgr_ds_info_getnext(ds_info_t *buffer) {
    // Answered before locking, so a null buffer never reaches the unlocked operation.
    if (buffer == nullptr) return 1;
    return locked<DsLock>([buffer] { return call_home_ds_info_getnext(buffer); });
}

void call_home_ds_mgr_profile_get(char *out) {
    // The name is copied out under the mutex instead of returning the pointer, since a later
    // profile change could alter the text behind it. out must hold DS_PROFILE_NAME_MAX + 1 bytes;
    // a longer name is cut to fit.
    locked<DsLock>([out] { snprintf(out, DS_PROFILE_NAME_MAX + 1, "%s", call_home_ds_profile_get()); });
}

bool call_home_ds_mgr_default_config_chk(void) {
    return locked<DsLock>([] { return call_home_ds_dflt_cfg_chk(); });
}

uint32_t call_home_ds_mgr_num_get_byscope(uint32_t scope) {
    return locked<DsLock>([scope] { return call_home_ds_num_get_byscope(scope); });
}

int call_home_ds_mgr_failure_add(const void *id_holder, const char *name, uint32_t stage,
                                 const char *error) {
    // The capture copies the pointers, not the text, so the strings must stay valid until the call
    // returns. Code already holding the mutex, like the done step of a run, calls the unlocked
    // operation directly, as the mutex is not recursive.
    return locked<DsLock>([=] { return call_home_ds_failure_add(id_holder, name, stage, error); });
}

void call_home_ds_mgr_failure_del(const void *id_holder) {
    locked<DsLock>([id_holder] { call_home_ds_failure_del(id_holder); });
}

// Locking here as well would block on the mutex that the call takes for itself. For the same
// reason the caller must not hold it.
void call_home_ds_mgr_all_info_gsync(void) {
    // Takes the signature mutex itself, for the copies only.
    ds_all_info_gsync();
}

ds_requisite_t *call_home_ds_mgr_requisite_get(void) {
    // Needs the database lock too, so it must not be called from code that already holds either
    // lock.
    return locked<AllLock>([] { return call_home_ds_req_get(); });
}

uint32_t call_home_ds_mgr_req_queue_size_get(void) {
    // A snapshot: the queue may grow or shrink as soon as the mutex is released, so do not rely on
    // it for a later step.
    return locked<DsLock>([] { return call_home_ds_req_queue_size(); });
}

void call_home_ds_mgr_periodic_update_flag_set(uint8_t flag) {
    locked<DsLock>([flag] { call_home_ds_periodic_update_flag_set(flag); });
}

int call_home_ds_mgr_statistics_copy(ds_run_stats_t **array, uint32_t *count) {
    // The array and its count are taken in one hold of the mutex, so they describe the same
    // moment. The other copy wrappers below work the same way.
    return locked<DsLock>([=] { return call_home_ds_statistics_copy(array, count); });
}

int call_home_ds_mgr_dnld_statistics_copy(ds_dnld_stats_t **array, uint32_t *count) {
    return locked<DsLock>([=] { return call_home_ds_dnld_statistics_copy(array, count); });
}

int call_home_ds_mgr_failure_copy(ds_failure_t **array, uint32_t *count) {
    return locked<DsLock>([=] { return call_home_ds_failure_copy(array, count); });
}

int call_home_ds_mgr_all_base_info_get(ds_base_info_t **array, uint32_t *count) {
    return locked<DsLock>([=] { return call_home_ds_all_base_info_get(array, count); });
}

void call_home_ds_mgr_dnld_statistics_update(uint32_t kind, uint32_t event) {
    locked<DsLock>([=] { call_home_ds_dnld_statistics_update(kind, event); });
}

void call_home_ds_mgr_dnld_stats_entry_apply(const ds_dnld_stats_t *entry) {
    locked<DsLock>([entry] { call_home_ds_dnld_stats_entry_apply(entry); });
}

void call_home_ds_mgr_dnld_statistics_clear(void) {
    locked<DsLock>([] { call_home_ds_dnld_statistics_clear(); });
}

void call_home_ds_mgr_statistics_gsync(void) {
    // Covers the download statistics. Run statistics are sent per signature, by the done and clear
    // steps of the run code.
    locked<DsLock>([] { call_home_ds_dnld_statistics_gsync(); });
}

void call_home_ds_mgr_failure_entry_apply(const ds_failure_t *entry) {
    locked<DsLock>([entry] { call_home_ds_failure_entry_apply(entry); });
}

void call_home_ds_mgr_failure_del_apply(const char *id) {
    locked<DsLock>([id] { call_home_ds_failure_del_apply(id); });
}

void call_home_ds_mgr_failure_clear(void) {
    locked<DsLock>([] { call_home_ds_failure_clear(); });
}

void call_home_ds_mgr_failure_gsync(void) {
    locked<DsLock>([] { call_home_ds_failure_gsync(); });
}

int call_home_ds_mgr_prompt_var_clone(const char *id, const char *name, ds_prompt_var_t *out) {
    // Lookup and copy share one hold of the mutex, so the signature cannot be deinstalled between
    // them.
    return locked<DsLock>([=] { return call_home_ds_prompt_var_clone(id, name, out); });
}

// Version-1 message suppression is not kept.
int call_home_ds_mgr_v1_suppress_check(const void *) { return 0; }
// Takes no lock, as no state is read.
int call_home_ds_mgr_v1_suppress_verify(const void *) { return 0; }
// Nothing is stored for a notification, so there is nothing to remove.
void call_home_ds_mgr_v1_suppress_del(const void *) {}

}  // extern "C"
