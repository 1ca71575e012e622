// The variables' operations: the reparse that binds a parsed signature's
// texts, system, environment, prompt and syslog values, and what a change
// re-expands and re-registers. A change re-expands only its variable's
// users and re-registers only the event signatures it marked.
//
// REQUIRES: the signature mutex; the all-lock for those that compute system
// values or may register events (reparse, system update, environment
// changes, re-registration).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_ha.h>

#include "ds/model/event_sig.h"
#include "ds/model/info.h"
#include "ds/model/run_copy.h"
#include "ds/vars/vars.h"

extern "C" {

// Prepares a parsed record for install: status pending; 1014 without
// content or version, 1013 for a bad id (nothing else done); flags 0x10
// and 0x80 where nothing needs binding; the system variables; every text
// bound and expanded. Then 1 for a TCL content, else 0.
int call_home_ds_content_reparse(ds_info_t *info);
// Recomputes both system variables; a changed one re-expands its users.
void call_home_ds_sys_var_value_update(ds_content_t *content);

// Environment variables (the engine's list, in order of creation).
ds_var_t *call_home_ds_env_var_add(const char *name, const char *value);
// 4 when the value is unchanged, else 0.
int call_home_ds_env_var_update(ds_var_t *var, const char *value);
void call_home_ds_env_var_del(ds_var_t *var);
ds_var_t *call_home_ds_env_var_lkup(const char *name);
uint32_t call_home_ds_env_var_cnt_get(void);
// Two new tables (free them) of 16-byte names and 128-byte values: 0, or 2
// (both null); with no variable both null, count 0, 0.
int call_home_ds_env_all_get(char **names, char **values, uint32_t *count);
// 4 when there is none, else 0.
int call_home_ds_env_all_unset(void);
// Binds the unresolved references named like var in every installed
// signature and registers those whose event tags it completed.
void ds_walk_and_update_var(ds_var_t *var);

// Prompt variables.
// 0; 1017 for an unknown signature, 1031 for an unknown name (exact).
int call_home_ds_prompt_var_clone(const char *id, const char *name, ds_prompt_var_t *out);
// One copy per variable in list order (free it), links and users cleared,
// then an entry with an empty name that ends the array; null without
// memory.
ds_prompt_var_t *call_home_ds_prompt_var_queue_clone(qel_queue *prompts);
// Stores the values of the array (ended by an empty name, as the clone
// makes it; matched by name) that suit their variables: true when every
// variable has a value afterwards and none was refused or missing. The
// list may have changed since the clone: the array's own end bounds it.
bool call_home_ds_prompt_var_queue_update(const char *id, qel_queue *prompts, const ds_prompt_var_t *array);
void call_home_ds_prompt_var_queue_ha_sync(const ds_info_t *info, bool bulk);
bool call_home_ds_prompt_var_val_verify(const ds_prompt_var_t *prompt, const char *value);

// Regexp and syslog event variables.
ds_regexp_var_t *call_home_ds_regexp_group_queue_lkup(const char *name, qel_queue *groups);
void call_home_ds_syslog_evt_var_update(ds_cb_notify_t *copy, ds_event_sig_t *event_sig);
void call_home_ds_syslog_evt_var_unset(ds_content_t *content);

// Registration after variable changes. The registrations come after the
// variables: the engine's start (or a test) hands their calls over; until
// then a change registers and unregisters nothing (1 from the add).
typedef struct ds_vars_event_link_t_ {
    int (*reg)(ds_info_t *info);
    void (*unreg)(ds_info_t *info);
    // The changed event signatures of a registered content, again.
    void (*re_reg)(ds_content_t *content);
} ds_vars_event_link_t;
// Kept by pointer (hand over one that lives for the process); null takes
// the link away again.
void call_home_ds_vars_set_event_link(const ds_vars_event_link_t *link);
int call_home_ds_var_add_event_reg(ds_content_t *content);
void call_home_ds_var_update_event_re_reg(ds_content_t *content);
// The owner's registrations removed (its status back to pending).
void call_home_ds_var_event_unreg(ds_content_t *content);

}  // extern "C"
