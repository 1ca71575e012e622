// The exported entries of the engine's configuration: its settings, the
// call-home service's four hooks (called holding its database lock) and the
// engine's part of the saved configuration. Each forwards to the manager,
// which takes its own locks.
#include <wob/ch_ds.h>

#include "ds/mgr/mgr.h"

namespace {

int code(uint32_t rc) { return static_cast<int>(rc); }

}  // namespace

extern "C" {

WOB_API bool ch_ds_is_default_config(void) { return call_home_ds_mgr_default_config_chk(); }

WOB_API int ch_ds_set_all_default(void) { return code(call_home_ds_mgr_default_config_set()); }

WOB_API uint32_t ch_ds_get_env_var_cnt(void) { return call_home_ds_mgr_env_var_cnt_get(); }

WOB_API int ch_ds_get_all_env_var(char **names, char **values, uint32_t *count) {
    return call_home_ds_mgr_env_all_get(names, values, count);
}

WOB_API int ch_ds_set_env_var(bool set, const char *name, const char *value) {
    return code(set ? call_home_ds_mgr_env_set(name, value) : call_home_ds_mgr_env_unset(name));
}

WOB_API int ch_ds_set_default_env_var(const char *name) { return code(call_home_ds_mgr_env_unset(name)); }

WOB_API void ch_ds_get_profile(char *out) {
    if (out != nullptr) call_home_ds_mgr_profile_get(out);
}

WOB_API int ch_ds_set_profile(const char *name) { return code(call_home_ds_mgr_profile_set(name)); }

// A null name is the default profile.
WOB_API int ch_ds_set_default_profile(void) { return code(call_home_ds_mgr_profile_set(nullptr)); }

WOB_API bool ch_ds_get_global_status(void) { return call_home_ds_mgr_global_status_get() == 1; }

WOB_API int ch_ds_set_global_status(bool enabled) {
    return code(call_home_ds_mgr_global_status_set(enabled ? 1 : 0));
}

WOB_API int ch_ds_set_default_global_status(void) { return code(call_home_ds_mgr_global_status_set(1)); }

WOB_API void ch_ds_on_mandatory_cfg_change(bool ready) { call_home_ds_mgr_mandatory_cfg_change(ready); }

WOB_API void ch_ds_on_profile_create(const struct ch_profile_ *profile) {
    call_home_ds_mgr_profile_create(profile);
}

WOB_API void ch_ds_on_profile_remove(const struct ch_profile_ *profile) {
    call_home_ds_mgr_profile_remove(profile);
}

WOB_API void ch_ds_on_profile_status_change(const struct ch_profile_ *profile) {
    call_home_ds_mgr_profile_status_change(profile);
}

WOB_API char *ch_ds_get_nvconfig(void) { return call_home_ds_mgr_nvconfig_get(); }

WOB_API void ch_ds_parse_nvconfig(const char *text) { call_home_ds_mgr_nvconfig_parse(text); }

}  // extern "C"
