// Statistics of the two kinds of signature download, mirrored to the HA
// standby.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>
#include <time.h>

#include <wob/ch_ds.h>

extern "C" {

typedef enum ds_dnld_type_ { DS_DNLD_PERIODIC = 0, DS_DNLD_ONDEMAND = 1 } ds_dnld_type;

// Events of call_home_ds_dnld_statistics_update.
#define DS_DNLD_STARTED 0
#define DS_DNLD_FAILED 1
#define DS_DNLD_SUCCEEDED 2

typedef struct ds_dnld_stats_t_ {
    uint32_t kind;     // ds_dnld_type
    uint32_t in_queue; // started and not finished
    uint32_t failed;
    uint32_t success;
    struct timespec last; // the last download finished; zero before
} ds_dnld_stats_t;

// "Periodic", "Ondemand", else "Unknown".
const char *call_home_ds_dnld_stat_type2str(uint32_t kind);
void ds_dnld_stats_record_fill(const ds_dnld_stats_t *entry, ds_dnld_stats_record_t *record);
// Counts a download event of a kind and sends the entry.
void call_home_ds_dnld_statistics_update(uint32_t kind, uint32_t event);
// A new array (free it) of both entries, count 2: 0, or 2.
int call_home_ds_dnld_statistics_copy(ds_dnld_stats_t **array, uint32_t *count);
// Standby: overwrites the entry of the record's kind.
void call_home_ds_dnld_stats_entry_apply(const ds_dnld_stats_t *entry);
// Zeroes both (kinds kept) and sends both.
void call_home_ds_dnld_statistics_clear(void);
// Sends both with the bulk flag.
void call_home_ds_dnld_statistics_gsync(void);

}  // extern "C"
