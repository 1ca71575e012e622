// The database's side of the records: the statistics tables, which the
// service core builds (left to the host until it is part of libwob).
#pragma once

#include <wob/ch_stats.h>

extern "C" {

// Finds or creates the entry with the key and takes the counters and the
// last-success time; an unknown profile changes nothing. Takes the lock.
void ch_mgr_apply_global_stats_entry(const ch_stats_entry *entry);
void ch_mgr_apply_profile_stats_entry(const char *profile, const ch_stats_entry *entry);
// Every entry of the global table, then of each profile's table, sent as
// bulk records. Take the lock.
void ch_mgr_gsync_global_stats(void);
void ch_mgr_gsync_all_profile_stats(void);

}  // extern "C"
