// Senders of high-availability records, one per kind of change. Each traces
// one line and hands the record to ch_shim_ha_sync with the bulk flag (true
// while ch_ha_do_gsync runs); none answers or keeps anything, so the caller's
// memory is its own again when the call returns. Callable from any thread,
// with the database lock or the engine's mutex held.
#pragma once

#include <stdbool.h>

#include <wob/ch_ha.h>
#include <wob/ch_stats.h>

extern "C" {

void ch_ha_sync_global_stats_entry(const ch_stats_entry *entry, bool bulk);
// The name is cut to 31 characters.
void ch_ha_sync_profile_stats_entry(const char *profile, const ch_stats_entry *entry, bool bulk);
// Empty content: the signature was deinstalled. Without memory nothing is sent.
void ch_ha_sync_ds_file(const char *id, const char *content, bool bulk);
void ch_ha_sync_run_stats(const ds_run_stats_record_t *record, bool bulk);
void ch_ha_sync_dnld_stats(const ds_dnld_stats_record_t *record, bool bulk);
// The caller has put the stage's letter at stage_text.
void ch_ha_sync_ds_failure(const ds_failure_record_t *record, bool bulk);
// The id is cut to 8 characters.
void ch_ha_sync_ds_prompt_var(const char *id, const ds_prompt_value_t *record, bool bulk);

}  // extern "C"
