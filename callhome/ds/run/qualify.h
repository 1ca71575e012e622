// The qualifier of an event signature: copied into each callback's private
// copy and run there, over command output (outside data), without a lock.
#pragma once

#include <stdint.h>

#include "ds/model/event_sig.h"
#include "ds/model/info.h"
#include "ds/model/run_copy.h"

extern "C" {

// Copies the event signature's qualifier into the private copy (flag
// DS_CB_HAS_QUALIFIER): 0, or the clone's code.
int call_home_ds_event_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig);
// Makes dst (empty) an independent copy of src: 0, 1, 2 or 3; what was
// copied before a failure stays in dst and is freed with it.
int ds_event_qualify_clone(ds_event_qualify_t *dst, const ds_event_qualify_t *src);
// Runs the compare values, the command and its regexp groups: *result 1
// lets the actions run. 0, or 1 when the command gave no output, 2 without
// memory, 24 for a pattern that does not compile.
int call_home_ds_event_qualify_run(ds_cb_notify_t *copy, ds_event_qualify_t *qualify, uint8_t *result);
// One group's rounds over text: *outcome 0 (matched, no conditions), 1
// (some round passed), 2 (none did): 0, 2 or 24.
int ds_regexp_repeat_match(ds_regexp_group_t *group, const char *text, int *outcome);

// Scripts in qualifiers and events are not supported: always null.
ds_script_t *call_home_ds_qualifier_script_lkup(const char *name, const ds_info_t *info);
ds_script_t *call_home_ds_event_script_lkup(const char *name, const ds_info_t *info);

}  // extern "C"
