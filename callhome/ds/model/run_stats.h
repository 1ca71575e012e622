// Run statistics of the installed signatures and the execution limit they
// drive.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_ds.h>

#include "ds/model/info.h"

extern "C" {

// The HA record of a signature's statistics.
void ds_run_stats_record_fill(const ds_info_t *info, ds_run_stats_record_t *record);
// A new array (free it), one per installed signature in id order: 0, or 2;
// none installed: null, 0, 0.
int call_home_ds_statistics_copy(ds_run_stats_t **array, uint32_t *count);
void call_home_ds_run_stats_ha_sync(const ds_info_t *info, bool bulk);
// At the limit, queues engine command 1000 (deinstall, with content flag
// 0x20) or 1001 (terminate) for the signature.
void call_home_ds_max_exec_limit_check(const ds_info_t *info);

}  // extern "C"
