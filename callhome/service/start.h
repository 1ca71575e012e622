// Start-up of the service and its main thread.
#pragma once

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

extern "C" {

// The body of "Call home main": initialise, wait for the event manager,
// load the stored configuration, signal done, then serve the main dispatch
// manager for ever. Ends after signalling when the initialisation failed.
void *ch_main(void *arg);
// The ordered initialisation: 0, or the first failing step's result.
int ch_init(void);
// The main thread's timer tree with the rate-limit timer on qdm: 0 or 1.
int create_timers(qel_dm_handle qdm);
// Expiry handler of that tree.
void process_timer_event(qel_mgd_timer *tree, qel_mgd_timer *leaf, void *context);
// The main dispatch manager, 0 before ch_init made it.
qel_dm_handle ch_get_main_qdm(void);

}  // extern "C"

// The start-up step of the request servers, which come after the service:
// the client API hands it over before it starts the service (without one the
// step does nothing and counts as done).
void ch_start_set_request_servers(int (*init)(void));

// Hands each area below the service what it reaches in the areas above it:
// the event manager, the HA records and the signature engine to the
// database, notification and the engine to the event manager, the engine to
// the HA records. The first step of ch_init, before anything registers.
void ch_connect_areas(void);
