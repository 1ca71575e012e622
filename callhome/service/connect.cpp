// The links from the areas below the service to the areas above them: each
// lower area calls only down and reaches up through what is handed over
// here, at the start of ch_init.
#include <wob/ch_ds.h>
#include <wob/ch_em.h>

#include "db/hooks.h"
#include "em/callback.h"
#include "ha/ha_engine.h"
#include "ha/ha_sync.h"
#include "notify/handle_event.h"
#include "start.h"

namespace {

constexpr ch_db_event_registry kEventRegistry{ch_em_mgr_reg_event, ch_em_mgr_unreg_event,
                                              ch_em_mgr_set_default_all_config};

constexpr ch_db_stats_mirror kStatsMirror{ch_ha_sync_global_stats_entry,
                                          ch_ha_sync_profile_stats_entry};

// The signature engine's entry points, for the areas before it.
constexpr ch_db_engine_hooks kEngineHooks{
    [](const ch_profile_ *p) { ch_ds_on_profile_create(p); },
    [](const ch_profile_ *p) { ch_ds_on_profile_remove(p); },
    [](const ch_profile_ *p) { ch_ds_on_profile_status_change(p); },
    [](bool ready) { ch_ds_on_mandatory_cfg_change(ready); },
    [] { return ch_ds_set_all_default(); },
};

constexpr ch_ha_engine kHaEngine{
    [](const char *id, const char *text) { ch_ds_apply_ds_file(id, text); },
    [](const ds_run_stats_record_t *r) { ch_ds_apply_run_stats(r); },
    [](const ds_dnld_stats_record_t *r) { ch_ds_apply_dnld_stats(r); },
    [](const ds_failure_record_t *r) { ch_ds_apply_ds_failure(r); },
    [](const char *id, const ds_prompt_value_t *r) { ch_ds_apply_prompt_var(id, r); },
    [] { ch_ds_gsync_all_ds_info(); },
    [] { ch_ds_gsync_dnld_stats(); },
    [] { ch_ds_gsync_ds_failure(); },
};

void engine_event(ch_em_event_cb_info *info) { ch_ds_handle_event(info); }
void start_periodic_update(ch_em_event_cb_info *) { ch_ds_start_periodic_update(); }

}  // namespace

void ch_connect_areas(void) {
    ch_db_set_event_registry(&kEventRegistry);
    ch_db_set_stats_mirror(&kStatsMirror);
    ch_db_set_engine_hooks(&kEngineHooks);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_PROFILE, ch_handle_event);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS, engine_event);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS_MULTI, engine_event);
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_DS_PERIODIC, start_periodic_update);
    ch_ha_set_engine(&kHaEngine);
}
