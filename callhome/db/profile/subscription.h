// The subscribed events of a profile and their registrations with the event
// manager. Every operation REQUIRES: the database lock.
//
// A profile's entries are kept in byte order of the whole spec. An entry is
// registered exactly while its profile may receive it: the service is
// enabled, the contact e-mail is set or the profile is anonymous, the profile
// is enabled, and an anonymous profile's event group allows anonymous
// reporting. Beside them every profile with a subscription owns one test
// subscription (type "test", empty subtype), registered exactly while
// another of its entries is; listing never shows it.
#pragma once

#include <stdint.h>

#include <wob/ch_db.h>
#include <wob/ch_event.h>

#include "db/profile/profile.h"

extern "C" {

// add 1 adds, 0 removes: 0; 21 built-in profile; 26 null spec or a text
// without NUL in its field; 22 group not supported; 24 bad pattern; 25 bad
// cron string; 15 already subscribed; 13 second periodic subscription of a
// group; 16 not found for removal; 1 entry not created.
int ch_set_profile_subscribe_event(ch_profile *profile, uint8_t add, const ch_event_spec *spec);
// The built-in profile keeps its subscriptions (0); a user profile loses
// them: 0, or 4 when it had none.
int ch_set_default_profile_subscribe_event(ch_profile *profile);
// Iteration: an empty event type gives the first listed subscription, else
// the one after the spec equal in every field. 0, 5, 6.
int ch_get_profile_subscribe_event(ch_profile *profile, ch_event_spec *spec);
// 1 when the test subscription exists and is registered.
int ch_profile_has_active_test_event(ch_profile *profile);
// Refreshes the registrations of every profile, in queue order.
void ch_update_event_for_all_profiles(void);

// Inserts the spec (an equal one is a failure) and registers it where
// allowed, creating the test subscription with the first one: 0 or 1.
int add_profile_event(ch_profile *profile, const ch_event_spec *spec);
// Unregisters, unlinks and frees the entry, then syncs the test
// subscription: 0, or 16 for a null entry.
int rm_profile_event(ch_profile *profile, ch_profile_event *entry);
// Removes every entry, the test subscription included.
void clean_profile_event_q(ch_profile *profile);
// Refreshes each entry but the test subscription, then syncs that one.
void update_event_for_one_profile(ch_profile *profile);
// Registers or unregisters one entry as its profile's conditions say.
void update_one_profile_event(ch_profile *profile, ch_profile_event *entry);
// Unregisters the entry when registered (its id back to 0).
void unreg_profile_event(ch_profile_event *entry);
// Registers the test subscription exactly while another entry is registered.
void sync_test_profile_event(ch_profile *profile);
// Unregisters every entry (ids back to 0).
void unreg_all_profile_events(ch_profile *profile);
// Adds every subscription of src but its test subscription to dst: 0 or
// the first failure.
int copy_profile_events(ch_profile *dst, ch_profile *src);
// Sets every entry's subscriber name to the profile's name.
void rename_profile_events(ch_profile *profile);
// The test subscription (first entry of type "test", empty subtype) or null.
ch_profile_event *find_test_profile_event(ch_profile *profile);

}  // extern "C"
