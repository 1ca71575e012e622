// The event manager's and the request servers' start, as start-up calls them.
#pragma once

extern "C" {

// Starts the event manager and its threads: 0 or the failing step's code.
int ch_init_em(void);
// Blocks until the event manager's own thread has finished its start.
void ch_em_wait_for_init_done(void);
// The in-process request servers: 0.
int ch_ipc_init(void);

}  // extern "C"
