// The engine's state: one object behind the C functions of every part. The
// signature manager guards it with its mutex (the all-lock where the
// call-home configuration is read too); nothing here locks.
#pragma once

#include <stdint.h>

#include <qel/qel_dm.h>
#include <qel/qel_queue.h>

#include "ds/active.h"
#include "ds/id_list.h"
#include "ds/model/dnld_stats.h"

namespace wob::ds {

struct Engine {
    IdList installed;            // ds_info_t, "callhome ds info list"
    uint32_t installed_count[2]; // by scope: library, specific-use
    ActiveList active;           // ds_active_event_t, "callhome ds active list"
    IdList failures;             // ds_failure_t, "callhome ds failure list"
    ds_dnld_stats_t dnld[2];     // by ds_dnld_type
    qel_queue requisites;        // ds_requisite_t waiting for the engine thread

    uint8_t global_status;
    char url[200];
    char profile[32];
    uint8_t periodic_update;
    qel_queue env_vars;      // ds_var_t, in order of creation
    qel_queue sys_templates; // ds_var_t: "ds_signature_id", "ds_hostname"

    qel_dm_watched_queue main_queue; // ds_main_cmd_t for the engine thread
    qel_dm_watched_queue file_queue; // ds_file_cmd_t for the file thread
};

// Made when libwob is loaded and never destroyed: the engine's threads run
// for the life of the process.
extern Engine *const g_engine;
inline Engine &engine() { return *g_engine; }

}  // namespace wob::ds
