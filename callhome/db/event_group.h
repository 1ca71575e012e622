// The event groups the platform supports, imported once at start-up. Every
// operation but the import REQUIRES: the database lock. A group is found by
// type and subtype, both compared exactly.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_pf_types.h>

extern "C" {

// Imports the platform's groups (ch_pf_get_supported_event_groups) and
// empties the active events: 0; 1 when the platform gives no table; 2 or 3
// when a group cannot be stored (the list is left empty).
int ch_init_event(void);
// The import steps over a flat table (groups each followed by their
// actions), which it frees: ch_init_event after the platform call.
int ch_init_event_from_table(void *table, int count);

bool ch_is_event_group_supported(const char *type, const char *subtype);
// The group's anonymous-allowed flag; true (and an error line) for an
// unknown group.
bool ch_is_event_allow_anonymous(const char *type, const char *subtype);
// A new array (free it) of the groups without their actions, in platform
// order: 0; 2 without memory. *groups and *count are null and 0 first.
int ch_get_all_event_groups(ch_event_group **groups, uint32_t *count);
// A new array (free it) of copies of the group's actions: 0; 22 for an
// unknown group; 47 for a group without actions; 2 without memory.
// *actions and *count are null and 0 first.
int ch_get_event_group_actions(const char *type, const char *subtype, ch_event_action **actions,
                               uint32_t *count);

}  // extern "C"
