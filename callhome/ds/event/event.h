// Event signatures: what must happen before a signature's actions run (one
// event, or correlated events) and the qualifier that must hold when it
// does. A content holds four, `event_sig_cnt` of them in use.
//
// REQUIRES: the signature mutex, or a run's own copy.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_ds.h>
#include <wob/ch_event.h>

#include "ds/model/event_sig.h"

extern "C" {

// Back pointers and indexes, empty lists and occurs 1 in all four.
void call_home_ds_event_init(ds_content_t *content);
// Frees the tags, entries, correlation entries, action tags and qualifier
// of all four event signatures; an entry still on the active-event list
// leaves it first.
void call_home_ds_event_clean(ds_content_t *content);
// Frees the command, compare values and regexp groups with their variables.
void call_home_ds_event_qualify_clean(ds_event_qualify_t *qualify);
// The entry whose active-event record holds event_id, or null.
ds_event_entry_t *call_home_ds_eid_lkup(const ds_event_sig_t *event_sig, uint32_t event_id);
// True when the event signature names no action tag or names atag (31
// characters); false for a null atag and a non-empty list.
bool call_home_ds_event_atag_lkup(const ds_event_sig_t *event_sig, const char *atag);
// "META", "TCL", "SCRIPT", else "UNKNOWN".
const char *call_home_ds_event_format2str(int32_t format);

}  // extern "C"
