// What the HA records reach of the signature engine, which comes after them:
// the apply handlers of its records on the standby and its parts of the bulk
// sync. The service's start-up (or a test) hands the engine's functions over
// before any record arrives; until then its records are traced and dropped
// and the bulk sync sends none of its state.
//
// The table is kept by pointer: hand over one that lives for the process.
#pragma once

#include <wob/ch_ha.h>

struct ch_ha_engine {
    void (*apply_ds_file)(const char *id, const char *text);
    void (*apply_run_stats)(const ds_run_stats_record_t *record);
    void (*apply_dnld_stats)(const ds_dnld_stats_record_t *record);
    void (*apply_ds_failure)(const ds_failure_record_t *record);
    void (*apply_prompt_var)(const char *id, const ds_prompt_value_t *record);
    void (*gsync_all_ds_info)(void);
    void (*gsync_dnld_stats)(void);
    void (*gsync_ds_failure)(void);
};

// Null takes the link away again.
void ch_ha_set_engine(const ch_ha_engine *engine);

namespace wob::ha {

// The engine handed over, or null.
const ch_ha_engine *engine();

}  // namespace wob::ha
