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

}  // extern "C"

// What a callback hands its record to, by subscriber kind: notification's
// ch_handle_event for profiles (0), the signature engine's event handler for
// its kinds 1 and 2 and its periodic update for 4. Those areas come after the
// event manager, so the service's start-up (or a test) sets them before any
// registration; a kind without one ends its callbacks with nothing run. The
// record stays the event manager's.
using ch_em_subscriber = void (*)(ch_em_event_cb_info *info);
void ch_em_set_subscriber(int32_t kind, ch_em_subscriber fn);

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
