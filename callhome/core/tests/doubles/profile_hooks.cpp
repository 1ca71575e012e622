// Test doubles of the signature engine's profile hooks, the HA sync records
// and the event manager's reset, which the profile database calls.
#include "core/ds_calls.h"
#include "core/em_mgr_calls.h"
#include "core/ha_sync_calls.h"

int ch_ds_on_profile_create(ch_profile *) { return 0; }
int ch_ds_on_profile_remove(ch_profile *) { return 0; }
int ch_ds_on_profile_status_change(ch_profile *) { return 0; }
int ch_ds_on_mandatory_cfg_change(uint8_t) { return 0; }
int ch_ha_sync_global_stats_entry(ch_stats_entry *, uint8_t) { return 0; }
int ch_ha_sync_profile_stats_entry(const char *, ch_stats_entry *, uint8_t) { return 0; }
void ch_em_mgr_set_default_all_config(void) { ch_em_mgr_set_event_throttle_status(1); }
