// Signature files: one ".ds" file per installed signature in the signature
// directory, the signed text exactly as received, verified again at every
// load. Reads take no lock; writes and removals run on the file thread in
// the order queued, each putting a whole file in place at once.
#pragma once

#include <stdint.h>

#include "ds/model/info.h"

extern "C" {

#define DS_PATH_MAX 256
// Largest signature file read (anything bigger is refused).
#define DS_FILE_MAX (1024 * 1024)

// Reads the signature directory's path once, before the start-up load.
void call_home_ds_file_path_init(void);
// "<dir>/<id>.ds" into out (DS_PATH_MAX + 1 bytes, cut to fit): the length
// snprintf gives.
int call_home_ds_file_path_compose(char *out, const char *id);
// A new NUL-terminated copy of the whole file (free it), or null: only a
// regular file, not through a link, of at most DS_FILE_MAX bytes.
char *call_home_ds_file_read(const char *path);
// Queue the write of info's file with the first len bytes of text (up to
// its NUL): 0, 1012 for a null text, 2 without memory.
uint32_t call_home_ds_file_save(const ds_info_t *info, const char *text, uint32_t len);
uint32_t call_home_ds_file_replace(const ds_info_t *info, const char *text, uint32_t len);
// Queue the removal of info's file.
void call_home_ds_file_del(const ds_info_t *info);
int call_home_ds_file_sync_update(void);
// File thread: put the file of id in place (min(strlen + 1, len) bytes of
// text) / remove it: 0 or 1.
int call_home_ds_disk_file_write(const char *id, const char *text, int32_t len);
int call_home_ds_disk_file_remove(const char *id);
// The directory exists (made 0744 when missing): 0, or 1.
int create_ds_dir(void);

}  // extern "C"

namespace wob::ds {

// The signature directory (empty before call_home_ds_file_path_init).
const char *ds_path();
// Sets the signature directory (at most DS_PATH_MAX characters kept):
// call_home_ds_file_path_init sets the platform's.
void ds_path_set(const char *path);

}  // namespace wob::ds
