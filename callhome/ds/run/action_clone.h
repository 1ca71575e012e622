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

}  // extern "C"
