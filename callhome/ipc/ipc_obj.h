// The request and reply object of the client API (its records are public,
// in wob/ch_lib.h) and its serialised form, the data pak: the object
// followed by a data area holding copies of its present strings and blobs,
// whose slots then hold offsets into that area.
// After ch_decompose_ipc_data_pak the slots point into the block itself, so
// one free releases the reply with everything it carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <wob/ch_lib.h>

#ifdef __cplusplus
extern "C" {
#endif

// Slot accessors: an index outside 0-3 is ignored when setting and reads as
// 0 or null. Nothing is copied: the object keeps the caller's pointers.
void ch_set_ipc_obj_int(ch_ipc_obj *obj, int64_t value, int index);
int64_t ch_get_ipc_obj_int(const ch_ipc_obj *obj, int index);
void ch_set_ipc_obj_str(ch_ipc_obj *obj, const char *text, int index);
const char *ch_get_ipc_obj_str(const ch_ipc_obj *obj, int index);
void ch_set_ipc_obj_struct(ch_ipc_obj *obj, const void *data, int32_t len, int index);
// The data pointer; the length stays in obj->blobs[index].len.
const void *ch_get_ipc_obj_struct(const ch_ipc_obj *obj, int index);

// 152 plus each present string's length + 1 plus each present blob's length;
// 0 when the object cannot be serialised: a present blob of negative length,
// or a block beyond 4 GiB.
uint64_t ch_calc_ipc_data_pak_size(const ch_ipc_obj *obj);
// Fills a zeroed pak of the calculated size (data_len already set).
void ch_compose_ipc_data_pak(const ch_ipc_obj *obj, ch_ipc_data_pak *pak);
// A new data pak (the caller frees it), or null when the object cannot be
// serialised or memory runs out.
ch_ipc_data_pak *ch_create_ipc_data_pak(const ch_ipc_obj *obj);
// Turns the offsets back into pointers into the pak, in place.
void ch_decompose_ipc_data_pak(ch_ipc_data_pak *pak);

#ifdef __cplusplus
}
#endif
