// The active events: one record for each profile subscription registered
// with the event manager, mapping the event id to the subscription entry.
// Every operation REQUIRES: the database lock.
#pragma once

#include <stdint.h>

#include <wob/ch_db.h>

extern "C" {

// Subscriber kind of a profile subscription.
#define CH_SUBSCRIBER_PROFILE 0

// Empties the list (records freed; the entries are their profiles').
void ch_init_active_events(void);
// Registers the entry's spec under its subscriber name and records it: the
// event id, or 0 when the event manager refused or the record could not be
// stored (nothing then stays registered). The caller stores the id.
uint32_t ch_reg_event(ch_profile_event *entry);
// Unregisters id from the event manager, then drops its record.
void ch_unreg_event(uint32_t id);
// The entry recorded under id, or null.
ch_profile_event *ch_get_profile_event_from_eid(uint32_t id);
// A new array (free it) with a copy of every recorded entry, in registration
// order: 0; 2 without memory. *events and *count are null and 0 first.
int ch_get_all_active_events(ch_profile_event **events, uint32_t *count);

}  // extern "C"
