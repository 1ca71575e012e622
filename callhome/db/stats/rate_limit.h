// At most the configured number of send attempts per fixed 60-second window.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

extern "C" {

#define CH_RATE_LIMIT_WINDOW_MS 60000
#define CH_RATE_LIMIT_TIMER_TYPE 0

// Counts one attempt and answers whether it is over the limit (the counter
// grows on refused attempts too). REQUIRES: the database lock.
bool ch_is_rate_limit_threshold_exceeded(void);
// Ends the window: the counter back to 0, the timer restarted for 60000 ms.
// REQUIRES: the database lock.
void ch_process_rate_limit_timer_event(void);
// Makes rate_limit_timer, a type-0 leaf under tree and parent, and starts it
// for 60000 ms: 0, or 1. The tree is served by qdm (attached by the caller).
int ch_create_rate_limit_timer(qel_dm_handle qdm, qel_mgd_timer *tree, qel_mgd_timer *parent);

}  // extern "C"
