// Copies of actions for runs: an entry copied whole (a requisite's), and
// the actions of a content that apply to the event signature that fired,
// copied into a run's private copy, their texts expanded with the values
// of now.
#pragma once

#include "ds/model/action.h"
#include "ds/model/run_copy.h"

extern "C" {

// A deep copy sharing no pointer with entry, or null (nothing kept).
ds_action_t *call_home_ds_action_entry_clone(const ds_action_t *entry);
// Copies the content's actions that apply to the event signature (all
// when it names no action tag) into the private copy's list: 0; 1002
// without actions; 1004 when a copy failed (nothing kept).
int call_home_ds_action_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig);

// A copy with its own text: 0; 1026 when src has no text; the text copy's
// code. On failure dst is all zeros.
int call_home_ds_script_clone(ds_script_t *dst, const ds_script_t *src);
// Appends a SCRIPT entry holding a copy of script: 0, 2, 3.
int call_home_ds_action_script_add(ds_content_t *content, const ds_script_t *script);

}  // extern "C"
