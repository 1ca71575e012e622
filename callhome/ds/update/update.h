// Signature updates from the backend: the monthly schedule and its
// subscription, the request (its id, control record, download thread and
// content), and the reply with its per-entry install.
//
// A download runs on its own detached thread, with no lock held while it
// sends; it takes the all-lock to prepare the request and the manager's
// locks call by call while it installs what the reply carries.
#pragma once

#include <stdint.h>
#include <time.h>

#include <qel/qel_queue.h>
#include <wob/ch_ds.h>
#include <wob/ch_event.h>
#include <wob/ch_notify.h>

extern "C" {

// Request kinds.
#define DS_REQ_REGULAR 0
#define DS_REQ_FORCE_DOWNLOAD 1

// An id of a force-download: at most 8 characters, zero-filled.
typedef char ds_dnld_id_t[9];

// One download's control record, owned by its thread.
typedef struct ds_dnld_ctrl_t_ {
    char *url;          // comma-terminated HTTP destinations, owned
    int32_t req_type;   // DS_REQ_REGULAR or DS_REQ_FORCE_DOWNLOAD
    int32_t dnld_type;  // ds_dnld_type
    uint32_t id_count;
    ds_dnld_id_t *ids;  // id_count entries, owned; null when 0
} ds_dnld_ctrl_t;

// One entry of a reply, zero-filled when made.
typedef struct ds_dnld_resp_entry_t_ {
    qel_queue_elem link;
    char id[9];
    char revision[10];
    uint8_t deinstalled;
    char *content; // the signed document, owned
    uint32_t content_len;
    char error_code[32];
    char error_detail[128];
} ds_dnld_resp_entry_t;

// One reply: its entries in document order.
typedef struct ds_dnld_resp_t_ {
    char id[32];
    char date[32];
    qel_queue entries; // ds_dnld_resp_entry_t
} ds_dnld_resp_t;

// Schedule and request id. Run on the engine thread at start; the register
// after the event manager's start-up is done.
void call_home_ds_update_req_id_init(void);
void call_home_ds_periodic_update_register(void);
// The monthly subscription's spec (cron string "%d %d %d * *" of minute,
// hour and day) for a system name, with the clock's nanoseconds.
void periodic_update_event_spec_compose(ch_event_spec *spec);

// Starts a detached download thread: 1 when started, else 0. ids holds
// id_count texts (each cut to 8 characters), or is null for 0. A periodic
// download that does not start clears the periodic-update mark, so the
// next monthly trigger runs. REQUIRES: no call-home database lock (the URL
// is read under the all-lock).
int call_home_ds_update_thread_create(int32_t req_type, int32_t dnld_type, uint32_t id_count,
                                      const char *const *ids);
// One download, on the calling thread: 0 when the reply was read, else 1.
uint32_t ds_download(const ds_dnld_ctrl_t *ctrl);
// The request's content (free it), or null. REQUIRES: the all-lock (reads
// the installed list and takes the next request id).
char *call_home_ds_dnld_content_build(const ds_dnld_ctrl_t *ctrl);

// The reply of a download of dnld_type (ds_dnld_type): 0 when it was read,
// whatever happened to its entries; 1 when it cannot be read.
uint32_t call_home_ds_dnld_rsp_handle(uint32_t dnld_type, const char *reply);
// The reply read into a new record (free with ds_dnld_resp_free): 0, 1
// when it cannot be read.
uint32_t ds_dnld_resp_handle(const char *reply, ds_dnld_resp_t **out);
void ds_dnld_resp_free(ds_dnld_resp_t *resp);
// call_home_ds_resp_has_assignment is exported: wob/ch_ds.h.

// all-lock. The monthly trigger: marks a periodic update and arms the
// update timer, unless one is in progress or the feature is not ready.
void call_home_ds_mgr_update_process(void);
// all-lock. The update request's message context (release it with
// ch_clean_notify_info, which frees it too), or null.
ch_notify_info *call_home_ds_mgr_dnld_notify_info_prepare(const ds_dnld_ctrl_t *ctrl);

// The update's wall clock (request id, monthly time, request date).
void call_home_ds_update_clock(struct timespec *now);
// Only in the tests' build (wob_ds_test_hooks): what that clock reads, which
// they replace; never null.
extern void (*call_home_ds_update_clock_hook)(struct timespec *now);

}  // extern "C"
