// The signature engine's entry points that the service calls. The engine
// takes the database lock itself in the two that must run with it free.
#pragma once

extern "C" {

// REQUIRES: the database lock free.
int ch_ds_init(void);
// Resets the engine's settings. REQUIRES: the database lock free.
int ch_ds_set_all_default(void);
// The engine's part of the configuration document (free it), or null.
char *ch_ds_get_nvconfig(void);
// Reads the engine's part of a document. REQUIRES: the database lock free.
int ch_ds_parse_nvconfig(const char *text);

}  // extern "C"
