// The record of a signature's private copy for one callback: the actions
// that apply to the event signature that fired, its qualifier, the message
// context and the outputs of the commands already run. The behaviour is in
// run/.
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>
#include <wob/ch_em.h>
#include <wob/ch_notify.h>

#include "ds/model/action.h"
#include "ds/model/event_sig.h"

extern "C" {

// ds_cb_notify_t.flags: the qualifier copy is filled.
#define DS_CB_HAS_QUALIFIER 0x1

typedef struct ds_cb_rcmd_t_ {
    qel_queue_elem link;
    char cmd[256];  // the final command text
    char *output;   // owned copy of its output
    struct ds_cb_rcmd_t_ *bucket_next;  // the index's chain
    uint32_t hash;                      // of cmd
} ds_cb_rcmd_t;

// The index over a copy's command cache: chains by the command's hash, in a
// table of the copy's own until the cache outgrows it.
#define DS_CB_RCMD_BUCKETS 64
typedef struct ds_cb_rcmd_index_t_ {
    ds_cb_rcmd_t *inline_buckets[DS_CB_RCMD_BUCKETS];
    ds_cb_rcmd_t **grown;  // owned, or null while the inline table serves
    uint32_t size;         // buckets in use: DS_CB_RCMD_BUCKETS or grown's
    uint32_t count;
} ds_cb_rcmd_index_t;

struct ds_cb_notify_t_ {
    char ds_id[9];
    uint64_t ds_serial;          // the record the clone step counted the run on
    char etag[32];               // the entry's eTag, or "multi-events"
    ch_notify_info *notify;      // owned
    ds_action_list_t actions;    // the copied actions
    ch_em_event_ctx_info *ctx;   // not owned
    uint32_t ctx_count;
    qel_queue rcmd;              // ds_cb_rcmd_t
    ds_cb_rcmd_index_t rcmd_index;
    uint32_t flags;              // DS_CB_ bits
    ds_event_qualify_t qualify;  // copy of the event signature's qualifier
};

}  // extern "C"
