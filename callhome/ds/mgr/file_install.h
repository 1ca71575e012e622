// Signature files installed: the signed text verified, its verified bytes
// parsed, the record handed to the install; the load of one file and the
// start-up load of every stored one.
#pragma once

#include <stdint.h>

extern "C" {

// Verifies the text, parses its signed content into a new record and hands
// that to the install with source (ds_update_source): 0, the check's code
// (1 too for a text the reader cannot read), 2, 1019 (failure history stage 3), or the install's code. text stays the
// caller's.
uint32_t call_home_ds_file_parse(uint32_t source, const char *text, uint32_t len);
// Reads and installs one file with source 4: 0, 1 when unreadable, or as
// call_home_ds_file_parse.
uint32_t call_home_ds_file_load(const char *path);
// Thread body: loads every stored "*.ds" regular file with source 2.
void *call_home_ds_file_bringup(void *arg);

}  // extern "C"
