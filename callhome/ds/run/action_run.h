// Running a private copy's actions: the action list in order, and for each
// action with elements its element list on one platform TTY, with the
// flow choices, repeated-command groups, command reuse and the outputs the
// message actions send.
//
// Everything runs on the run's own copy without any lock, except the
// binding, which the clone step calls under the all-lock.
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>

#include "ds/model/action.h"
#include "ds/run/cb_notify.h"

extern "C" {

// One kept output: its name (the command, or "more " and the file path)
// and text, both owned; null in a slot not filled.
typedef struct ds_action_output_slot_t_ {
    char *name;
    char *text;
} ds_action_output_slot_t;

// The outputs of one message action's element list.
typedef struct ds_action_output_t_ {
    uint32_t count;     // slots filled so far
    uint32_t capacity;  // slots in the array
    char *latest;       // the last output of any element, owned; the flow choice's input
    ds_action_output_slot_t *slots;
} ds_action_output_t;

// Most slots one element list may ask for; more fail the action with 2.
#define DS_ACTION_OUTPUT_MAX 65535u

// Runs a CMD action's element list and groups: 0 or an error code.
int ds_action_cmd_do(ds_cb_notify_t *copy, ds_action_t *entry);
// Runs the element list collecting outputs into out (zeroed first; one
// slot per execution of its DATA and FILE elements): 0; 2 without memory
// for the slots or over DS_ACTION_OUTPUT_MAX of them; 1001 when the list
// failed (out is then released). On 0 the caller releases out with
// ds_action_output_clean.
int ds_action_run_and_save_output(ds_cb_notify_t *copy, ds_action_output_t *out, qel_queue *elements);
// Frees the latest output, every slot's name and text and the slots, and
// zeroes the record; null is ignored.
void ds_action_output_clean(ds_action_output_t *out);
// Binds the references of every action's texts that name a regexp variable
// of the groups to that variable, so that its later values show in them.
void call_home_ds_action_regexp_var_update(ds_action_list_t *list, qel_queue *regexp_groups);

}  // extern "C"
