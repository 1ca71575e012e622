// The engine's part of the saved call-home configuration: enabled state,
// signature profile and environment variables, one element per line, names
// and values escaped.
#pragma once

extern "C" {

// A new text (free it) of the fragment, or null without memory.
// REQUIRES: the signature mutex, and the database lock (the writer's).
char *call_home_ds_nvconfig_get(void);
// Applies the fragment's elements wherever they stand in the whole saved
// document, through the manager's locked setters: the reader's code.
// REQUIRES: no lock held.
int call_home_ds_nvconfig_parse(const char *text);

}  // extern "C"
