// The stored configuration document, as the manager layer saves, applies and
// loads it. Each takes the database lock itself. REQUIRES: the database lock
// free.
#pragma once

extern "C" {

// The document of the whole configuration (free it), or null.
char *ch_mgr_get_nvconfig(void);
// Builds the document under the lock and hands it to the platform to store.
void ch_mgr_save_nvconfig(void);
// The same save with its result, for the client's request: 0; 2 when the
// document cannot be built (nothing is stored); 1 when the platform could
// not store it (the previous document stays). One save at a time, from
// building to storing.
int ch_save_nvconfig(void);
// How many saves wait for the one in progress (tests).
int ch_save_nvconfig_waiting(void);
// Applies a document (not the signature engine's part) under the lock.
void ch_mgr_parse_nvconfig(const char *text);
// At start-up: the stored document under the lock, then the signature
// engine's part outside it.
void ch_mgr_load_nvconfig(void);

}  // extern "C"
