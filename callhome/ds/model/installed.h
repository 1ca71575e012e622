// The installed signatures ("callhome ds info list"), in ascending order of
// id value (ds_id_value), one per value. The list owns nothing: records are
// freed by the operations that say so.
//
// REQUIRES: the signature mutex. A record found stays valid only while it
// is held.
#pragma once

#include <stdint.h>

#include <qel/qel_list.h>

#include "ds/model/info.h"

extern "C" {

// Removes the record from the list, then frees it.
void call_home_ds_info_destroy(ds_info_t *info);
// Takes the installed record out and puts the new one in: 0, or 1 when
// either step fails (the first failure stops). The installed record is not
// freed.
int call_home_ds_info_replace(ds_info_t *installed, ds_info_t *received);
// Inserts in id order and counts the scope: 0, or 1 for an id value already
// listed (or no list).
int call_home_ds_info_list_insert(ds_info_t *info);
// Takes the record out (by identity) and uncounts its scope: 0, or 1.
int ds_info_list_remove(ds_info_t *info);
// The installed record with the id value of the first 8 characters of id.
ds_info_t *call_home_ds_info_lkup(const char *id);
// Copies the record after the one whose id the buffer holds (the first for
// an empty id) over the buffer, without its pointers: 0, or 1017.
int call_home_ds_info_getnext(ds_info_t *buffer);
// The list, for walks in id order (ds_list_elem_next, ds_list_elem_data).
qel_list *call_home_ds_list_get(void);
// Installed signatures of scope 0 or 1; 0 for any other scope.
uint32_t call_home_ds_num_get_byscope(uint32_t scope);

}  // extern "C"
