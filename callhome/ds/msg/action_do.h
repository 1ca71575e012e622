// Whole actions run by their kind: the command and script actions of the
// runs, the message actions that send what their element lists collect. A
// callback's private copy runs all of its actions; a requisite request runs
// its one action on an empty copy.
#pragma once

#include "ds/model/action.h"
#include "ds/model/run_copy.h"

extern "C" {

// Runs one request's action on an empty private copy, without any lock:
// 0, 1 when the copy cannot be made, or the action's result.
int call_home_ds_requisite_do(ds_action_t *action);
// Runs every action of the copy in order, whatever the earlier ones gave:
// the last action's result (0 without actions).
int call_home_ds_action_do(ds_cb_notify_t *copy);
// Runs one action by its kind: 0 or an error code. A refused text (or a
// command over 127 characters) is never run or read: its action ends with
// 1001.
int call_home_ds_action_entry_do(ds_cb_notify_t *copy, ds_action_t *entry);

}  // extern "C"
