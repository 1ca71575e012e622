// The statistics of the service and of each profile, as the database keeps
// them: one counter update goes to both tables, and every changed entry is
// mirrored to the standby unit. Every operation REQUIRES: the database lock.
#pragma once

#include <stdint.h>

#include <wob/ch_notify.h>
#include <wob/ch_stats.h>

#include "db/profile/profile.h"

extern "C" {

// Empties the global table (entries freed).
void ch_db_init_stats(void);
// Adds count to the counter of kind under the send info's statistics key,
// in the global table and, when the send info names a live profile, in that
// profile's; each changed entry is mirrored (bulk flag 0).
void ch_db_update_stats(const ch_send_info *info, int32_t count, int kind);
// Iteration over the profile's table, or the global one for a null profile:
// an entry whose event type is empty gets the first, else the one after its
// key. 0, 5 (key not in the table), 6 (no further entry).
int ch_db_get_stats_entry(ch_profile *profile, ch_stats_entry *entry);
// Zeroes every counter, global then per profile, mirroring each entry.
void ch_db_clear_all_stats(void);
// The standby side: overwrite (or create) the entry of the record's key.
// Nothing is mirrored.
void ch_db_apply_global_stats_entry(const ch_stats_entry *record);
void ch_db_apply_profile_stats_entry(ch_profile *profile, const ch_stats_entry *record);
// Bulk resynchronisation: every entry mirrored with bulk flag 1.
void ch_db_gsync_global_stats(void);
void ch_db_gsync_all_profile_stats(void);

}  // extern "C"
