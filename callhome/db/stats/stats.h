// The statistics table: entries in ascending key order (bytewise over the 68
// key bytes), one per key, owned by the table and never removed singly.
// REQUIRES: the caller holds the call-home database lock across each call.
#pragma once

#include <qel/qel_queue.h>
#include <wob/ch_stats.h>

#ifdef __cplusplus
extern "C" {
#endif

// An empty table without bound.
void ch_stats_init(qel_queue *table);
// Adds count to the counter of kind (ch_stats_counter_type), creating the
// entry of key; success, failed and drop also take count off inqueue, which
// stops at 0. A count of 0 does nothing, not even create the entry.
void ch_stats_update_counter(qel_queue *table, const ch_stats_key *key, int kind, int32_t count);
// The entry with that key, or null.
ch_stats_entry *ch_stats_find_entry(qel_queue *table, const ch_stats_key *key);
// Iteration: an entry whose event type is empty gives the first entry with
// a type (entries without one are never listed), any other the one after the
// entry of its key. 0, 5 (key not in the table) or 6 (no further entry). The
// 112 bytes are copied into entry.
uint32_t ch_stats_get_entry(qel_queue *table, ch_stats_entry *entry);
// Zeroes every entry's counters and last-success time; entries stay.
void ch_stats_clear(qel_queue *table);
// Overwrites counters and last-success time of the entry with the record's
// key (created when missing) with the record's.
void ch_stats_apply_entry(qel_queue *table, const ch_stats_entry *entry);
// Frees every entry, leaving the table empty (a profile that goes away).
void ch_stats_destroy(qel_queue *table);

#ifdef __cplusplus
}
#endif
