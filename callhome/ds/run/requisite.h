// Pre- and post-requisite requests: a signature's requisite command action,
// copied when the request is queued, waiting for the engine thread.
//
// REQUIRES: the signature mutex (the request queue is the engine's).
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>

#include "ds/model/info.h"

extern "C" {

typedef struct ds_requisite_t_ {
    qel_queue_elem link;
    char ds_id[9];
    char version[10];
    uint32_t kind;       // DS_REQ_PRE, DS_REQ_POST
    ds_action_t *action; // owned copy of the content's requisite action
} ds_requisite_t;

// Queues a request for the record's pre- (kind 1) or post-requisite (2)
// with a copy of its action: 0; 1024 when the same request waits already
// (it moves to the end); 1025 when a post-requisite cancels a waiting
// pre-requisite (neither runs); 1 when it cannot be made, 3 when it cannot
// be queued. The first waiting request wakes the engine thread.
int call_home_ds_requisite_add_and_notify(ds_info_t *info, uint32_t kind);
// The first waiting request, taken off the queue (free it), or null.
ds_requisite_t *call_home_ds_req_get(void);
uint32_t call_home_ds_req_queue_size(void);
// Empties the engine's request queue.
void call_home_ds_requisite_init(void);
// Frees the request's action and the request; null is ignored.
void call_home_ds_requisite_entry_free(ds_requisite_t *req);
// Releases what the content's pre- (kind 1) or post-requisite (2) owns.
void call_home_ds_requisite_clean(ds_content_t *content, uint32_t kind);

}  // extern "C"
