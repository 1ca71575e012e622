// High-availability sync records of statistics entries, as the database
// calls them. The HA layer builds these; until then libwob leaves them to the
// host and the tests link doubles. bulk is 1 during a bulk
// resynchronisation, else 0.
#pragma once

#include <stdint.h>

#include <wob/ch_stats.h>

extern "C" {

// Record type 1001: the entry.
int ch_ha_sync_global_stats_entry(ch_stats_entry *entry, uint8_t bulk);
// Record type 1002: the profile name (32 bytes), then the entry.
int ch_ha_sync_profile_stats_entry(const char *profile_name, ch_stats_entry *entry, uint8_t bulk);

}  // extern "C"
