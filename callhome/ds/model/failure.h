// The failure history ("callhome ds failure list"): one entry per
// signature that last failed somewhere between download and action, in
// ascending id value, mirrored to the HA standby.
//
// REQUIRES: the signature mutex.
#pragma once

#include <stdint.h>
#include <time.h>

#include <wob/ch_ds.h>

extern "C" {

typedef enum ds_failure_stage_ {
    DS_FAIL_UNKNOWN = 0, // never recorded; a stage-0 HA record deletes
    DS_FAIL_DOWNLOAD = 1,
    DS_FAIL_FILE_SAVE = 2,
    DS_FAIL_PARSE = 3,
    DS_FAIL_SIGN_VERIFY = 4,
    DS_FAIL_REGISTER = 5,
    DS_FAIL_ACTION = 6
} ds_failure_stage;

typedef struct ds_failure_t_ {
    char id[9];
    char name[32];  // empty when the failure came before the name was known
    uint32_t stage; // ds_failure_stage
    char error[64];
    struct timespec time;
} ds_failure_t;

// The stage's letter ("U" for any value without one) and its word.
const char *call_home_ds_failure_stage2letter(uint32_t stage);
const char *call_home_ds_failure_stage2word(uint32_t stage);
// The HA record of an entry: the stage letter at stage_text.
void ds_failure_record_fill(const ds_failure_t *entry, ds_failure_record_t *record);

// id_holder: a record whose first field is the signature id (a ds_info_t),
// or the id text. Adds or updates the entry and sends it to the standby:
// 0; 2 or 1 when it could not be added. An empty id does nothing.
int call_home_ds_failure_add(const void *id_holder, const char *name, uint32_t stage,
                             const char *error);
// Removes the entry and sends the removal (a stage-0 record); nothing
// without one.
void call_home_ds_failure_del(const void *id_holder);
// Standby: removes the entry, sends nothing.
void call_home_ds_failure_del_apply(const char *id);
// Standby: adds or overwrites the entry with the record, its time included.
void call_home_ds_failure_entry_apply(const ds_failure_t *entry);
// Removes every entry, sends nothing.
void call_home_ds_failure_clear(void);
// Sends every entry with the bulk flag.
void call_home_ds_failure_gsync(void);
// A new array (free it) of the entries in order: 0, or 2; none: null, 0, 0.
int call_home_ds_failure_copy(ds_failure_t **array, uint32_t *count);

}  // extern "C"
