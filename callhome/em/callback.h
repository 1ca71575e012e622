// Callback records and the threads that hand them to subscribers.
//
// A match becomes a record that one of at most 48 kept worker threads
// ("Call home event manager event cb") runs; the live count admits it.
#pragma once

#include <stdint.h>

#include <wob/ch_em.h>

extern "C" {

// Body of every callback: calls the subscriber by the record's kind, frees
// the record, then lowers the live count. Returns 0.
int ch_em_event_cb_thread(ch_em_event_cb_info *info);
// The notification of a profile's match (the notification area's).
void ch_handle_event(ch_em_event_cb_info *info);

}  // extern "C"

// A zeroed record with count contexts, or null ("Calloc error ..." written).
ch_em_event_cb_info *ch_em_alloc_cb_info(int32_t kind, int32_t count);
void ch_em_free_cb_info(ch_em_event_cb_info *info);
// Starts a callback for the record under the limit, or drops it; the record
// is consumed either way. REQUIRES the event-manager database mutex.
void ch_em_start_event_cb(ch_em_event_cb_info *info);
// Hands the record to a worker, starting one when none is idle and fewer
// than 48 exist: false when no worker could take it (the record stays the
// caller's).
bool ch_em_cb_pool_submit(ch_em_event_cb_info *info);
