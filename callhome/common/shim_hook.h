// A watcher of the records handed to ch_shim_ha_sync, for tests: only the
// tests' build of ha_sync.cpp (the wob_common archive) has it; on Linux
// nothing else sees the records.
#pragma once

#include <wob/ch_shim.h>

extern "C" {

// Called on the sender's thread with the record while the send lasts.
typedef void (*ch_shim_ha_sync_hook)(const ch_ha_sync_record *record, uint8_t flag);

// Replaces the watcher (null: none); any thread.
void ch_shim_set_ha_sync_hook(ch_shim_ha_sync_hook hook);

}  // extern "C"
