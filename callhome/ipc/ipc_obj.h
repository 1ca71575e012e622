// The request and reply object of the client API and its serialised form,
// the data pak: the object followed by a data area holding copies of its
// present strings and blobs, whose slots then hold offsets into that area.
// After ch_decompose_ipc_data_pak the slots point into the block itself, so
// one free releases the reply with everything it carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <qel/qel_common.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CH_IPC_OBJ_SLOTS 4

typedef struct ch_ipc_blob_ {
    int32_t len;
    uint32_t reserved;
    const void *data;  // null: no blob
} ch_ipc_blob;

typedef struct ch_ipc_obj_ {
    int32_t req_code;
    int32_t result_code;  // in a reply: the call-home result code; 0 in a request
    int64_t ints[CH_IPC_OBJ_SLOTS];
    const char *strs[CH_IPC_OBJ_SLOTS];  // null: no string
    ch_ipc_blob blobs[CH_IPC_OBJ_SLOTS];
} ch_ipc_obj;

// One block of sizeof(ch_ipc_data_pak) + data_len bytes.
typedef struct ch_ipc_data_pak_ {
    ch_ipc_obj obj;
    uint8_t reserved[8];
    uint32_t data_len;
    uint8_t data[];  // strings (each with its NUL), then blobs; 4 zero bytes follow
} ch_ipc_data_pak;

QEL_STATIC_ASSERT(sizeof(ch_ipc_blob) == 16, "blob slot is 16 bytes");
QEL_STATIC_ASSERT(offsetof(ch_ipc_blob, data) == 8, "blob data at 8");
QEL_STATIC_ASSERT(sizeof(ch_ipc_obj) == 136, "ch_ipc_obj is 136 bytes");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, result_code) == 4, "result code at 4");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, ints) == 8, "integers at 8");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, strs) == 40, "strings at 40");
QEL_STATIC_ASSERT(offsetof(ch_ipc_obj, blobs) == 72, "blobs at 72");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, reserved) == 136, "reserved at 136");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, data_len) == 144, "data length at 144");
QEL_STATIC_ASSERT(offsetof(ch_ipc_data_pak, data) == 148, "data at 148");
QEL_STATIC_ASSERT(sizeof(ch_ipc_data_pak) == 152, "data pak head is 152 bytes");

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
