// The exported entries of the engine's configuration: the call-home
// service's four hooks (called holding its database lock) and the engine's
// part of the saved configuration.
#include <wob/ch_ds.h>

#include "ds/mgr/mgr.h"

extern "C" {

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
