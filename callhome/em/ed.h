// The event dispatcher: publishers copy events into a priority heap and
// return at once; one thread, "Call home EM ED", takes them out one at a time
// and runs the matching on each. Every event type of the platform's event
// groups has a slot that counts its pending events (published, not yet
// filtered); a slot with 200 refuses more. The heap serves types in rounds:
// an event's round is one past the last round of its type, or the round the
// dispatcher is serving when that is later, and arrival decides within a
// round. So each type is filtered in publish order, a quiet type joins the
// round being served, and a burst of one type cannot starve the others.
#pragma once

#include <stdint.h>

#include <wob/ch_event.h>
#include <wob/ch_pf_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pending events one slot may hold.
#define CH_EM_ED_MAX_PENDING 200
// The heap's array starts with and never shrinks below this many places.
#define CH_EM_ED_MIN_CAPACITY 512

// Result of a publish refused because its slot is full ("Event queue is full.").
#define CH_EM_ED_FULL 60

// One dispatcher slot. Names and the list are fixed at start-up; the
// pending counts are guarded by the ED mutex, last_round by the heap mutex.
typedef struct ch_em_ed_ {
    struct ch_em_ed_ *link;
    char name[32];     // the event type served; empty for the default slot
    int32_t pending;   // 0 to CH_EM_ED_MAX_PENDING
    uint64_t last_round;
} ch_em_ed;

// Runs the matching of one event, on the dispatcher thread.
typedef void (*ch_em_ed_filter_fn)(ch_event *event);

// Builds one slot per distinct type of the groups (groups sharing a type
// share a slot; types are cut to 31 characters), the default slot for every
// other type, the heap, and starts the dispatcher thread, which calls filter
// for each event. Once per process: 0, or 1 when already started or the
// thread cannot be started, 2 when memory runs out.
uint32_t ch_em_ed_init(const ch_event_group *groups, uint32_t count, ch_em_ed_filter_fn filter);

// Copies the event into the heap; any thread, never waits for matching.
// 0 when queued, 60 when its slot holds 200 pending events, 2 when memory
// runs out, 1 or 2 when the heap cannot grow (or before ch_em_ed_init).
uint32_t ch_em_ed_publish_event(const ch_event *event);

// Starts the detached dispatcher thread: ch_create_thread's result.
uint32_t spawn_ed_thread(void);

// The heap's entry count and array capacity (for tests and diagnostics).
void ch_em_ed_get_queue_info(int32_t *count, int32_t *capacity);

#ifdef __cplusplus
}
#endif
