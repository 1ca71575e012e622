// Pre- and post-requisite requests: a signature's requisite command action,
// copied when the request is queued, waiting for the engine thread.
//
// REQUIRES: the signature mutex (the request queue is the engine's).
#pragma once

#include <stdint.h>

#include <qel/qel_queue.h>

#include "ds/model/info.h"

extern "C" {

#define DS_REQ_PRE 1
#define DS_REQ_POST 2

typedef struct ds_requisite_t_ {
    qel_queue_elem link;
    char ds_id[9];
    char version[10];
    uint32_t kind;       // DS_REQ_PRE, DS_REQ_POST
    ds_action_t *action; // owned copy of the content's requisite action
} ds_requisite_t;

// Empties the engine's request queue.
void call_home_ds_requisite_init(void);
// Frees the request's action and the request; null is ignored.
void call_home_ds_requisite_entry_free(ds_requisite_t *req);
// Releases what the content's pre- (kind 1) or post-requisite (2) owns.
void call_home_ds_requisite_clean(ds_content_t *content, uint32_t kind);

}  // extern "C"
