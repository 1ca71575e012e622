// The manager's side of a signature run: the clone step that opens it, the
// done step that closes it with its statistics, the statistics themselves,
// and the prompt-value and immediate-install operations.
//
// Each takes its own lock (named below); none may be called holding the
// signature mutex, and those taking the all-lock not holding the call-home
// database lock either.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "ds/run/cb_notify.h"
#include "ds/vars/vars.h"

extern "C" {

// all-lock. Opens one run of the signature whose event fired: id and event
// tag, the executable check (1011 at the execution limit, 1028 with
// unresolved variables), system and syslog variables, the qualifier, the
// actions, the message context; counts the run. 1006 for an unknown event
// id, or the failing fill's code; nothing is counted then.
uint32_t call_home_ds_mgr_cb_clone(ds_cb_notify_t *copy);
// Mutex. Closes a run opened by the clone step: the running count, and for
// a run whose actions ran (ran true, whatever their time) the statistics,
// the failure entry, the execution limit and the standby's record. 0, or
// 1017 when the signature is gone.
uint32_t call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran);

// Mutex. The standby's apply of a signature's run statistics, then the
// execution-limit check; "not found." for an unknown id.
void call_home_ds_mgr_statistics_update(const char *id, uint32_t count, uint32_t avg_ms, uint32_t max_ms);
// Mutex. Zeroes the run statistics of every signature without an execution
// limit and sends each to the standby.
void call_home_ds_mgr_statistics_clear(void);

// Mutex. A new copy of the signature's prompt variables (free it) and
// their count: 0 (none: array untouched, count 0), 1 for a failed copy,
// 1017 for an unknown id.
uint32_t call_home_ds_mgr_prompt_var_queue_clone(const char *id, ds_prompt_var_t **array, uint32_t *count);
// all-lock. Sets the prompt values and, once they are all set, registers
// the events (again, when they were set before): 0, or 1017.
uint32_t call_home_ds_mgr_prompt_var_queue_update(const char *id, const ds_prompt_var_t *array);
// all-lock. Registers an immediate signature's events: 0, 1003 for one
// that is not immediate, 1017, or the registration's code.
uint32_t call_home_ds_mgr_immediate_install(const char *id);

// Signature syslog events are never throttled here: 0.
int call_home_ds_mgr_syslog_throttle(const ds_cb_notify_t *copy);

}  // extern "C"
