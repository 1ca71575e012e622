// The event manager's frame: start-up, the thread "Call home EM main" with
// its dispatch manager and request queue, publishing and the minute pulse.
#pragma once

#include <stdint.h>
#include <time.h>

#include <qel/qel_dm.h>
#include <wob/ch_event.h>
#include <wob/ch_pf_types.h>

// One request on the request queue, in one block with its data.
struct ch_em_request {
    ch_em_request *link;  // the queue's
    int32_t type;         // CH_EM_REQUEST_CRON_PULSE, the only one
    void *data;           // the inline data after the record
};

#define CH_EM_REQUEST_CRON_PULSE 1
#define CH_EM_REQUEST_QUEUE_MAX 200

extern "C" {

// Starts the event manager, once: 0, or the code of the failing step.
int ch_init_em(void);
// Blocks until "Call home EM main" has started.
void ch_em_wait_for_init_done(void);
// Queues a copy of the event for matching (any thread; the caller keeps
// it): 0 (also on a standby, which drops it), 60 when its dispatcher slot
// is full, 2 without memory, else the dispatcher's code.
int ch_em_publish_event(const ch_event *event);
// Queues a minute pulse: 0 (or skipped on a standby), 2 without memory, 3
// when the request queue is full or refuses it.
int ch_em_publish_cron_pulse(const struct timespec *pulse);
int publish_queue_event(qel_dm_watched_queue queue, int32_t type, const void *data,
                        uint32_t length);
void ch_em_process_queue_event(qel_dm_watched_queue queue, void *context);
void *em_main(void *arg);

}  // extern "C"

// The dispatch manager "call-home EM DM" and the request queue, 0 before
// start-up.
qel_dm_handle ch_em_dm();
qel_dm_watched_queue ch_em_request_queue();
