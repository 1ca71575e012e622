// Event throttling: per event type a bucket of entries, one per profile
// subscription (event id) and kind of event the platform judges the same.
// The first event is delivered and remembered; the same one again within
// five minutes of the last is held back and counted, pushing the window out.
// When an entry goes (expired or evicted from a full bucket) having held
// events back, the first held-back event is delivered once more carrying the
// count. Events of type "test" are never held back.
// REQUIRES: the caller holds the event manager's database mutex (start-up
// excepted).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <qel/qel_common.h>
#include <qel/qel_queue.h>
#include <wob/ch_event.h>

#ifdef __cplusplus
extern "C" {
#endif

// The sliding window.
#define CH_EM_THROTTLE_WINDOW_MSEC 300000u
// Entries per bucket when the platform names no limit.
#define CH_EM_THROTTLE_DEFAULT_CAPACITY 200u

// One entry; ch_em_get_all_et_entry hands out these 736 bytes as they are.
typedef struct ch_em_throttle_entry_ {
    struct ch_em_throttle_entry_ *link;
    uint32_t event_id;
    uint32_t reserved;
    ch_event event;  // the first delivered, then the first held back
    uint64_t expiry; // wall-clock ms after which the entry goes
    int32_t throttled_count;
    uint32_t reserved2;
    struct timespec first_seen;
    struct timespec last_seen;
} ch_em_throttle_entry;

QEL_STATIC_ASSERT(sizeof(ch_event) == 672, "ch_event is 672 bytes");
QEL_STATIC_ASSERT(sizeof(ch_em_throttle_entry) == 736, "throttle record is 736 bytes");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, event_id) == 8, "event id at 8");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, event) == 16, "event at 16");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, expiry) == 688, "expiry at 688");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, throttled_count) == 696, "count at 696");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, first_seen) == 704, "first seen at 704");
QEL_STATIC_ASSERT(offsetof(ch_em_throttle_entry, last_seen) == 720, "last seen at 720");

typedef struct ch_em_throttle_bucket_ {
    struct ch_em_throttle_bucket_ *link;
    char group_name[32];  // the event type
    qel_queue entries;    // newest first, at most the capacity
} ch_em_throttle_bucket;

// Whether a new event counts as the same as a remembered one.
typedef bool (*ch_em_throttle_cmp_fn)(const ch_event *event, const ch_event *throttled);
// Delivers an event to a subscription (kind 0: a profile), not throttled again.
typedef void (*ch_em_throttle_notify_fn)(int32_t kind, uint32_t event_id, const ch_event *event);

// Status 1, no buckets (any left from before are freed without notifying),
// capacity from ch_pf_get_rlimit.
void ch_em_init_event_throttle(ch_em_throttle_cmp_fn same, ch_em_throttle_notify_fn notify);
// 1 when the event is held back, 0 when it is to be delivered.
uint32_t ch_em_do_event_throttle(uint32_t event_id, const ch_event *event);
// Removes every expired entry, notifying those that held events back.
void ch_em_handle_event_throttle_timer(void);
// 1 on, anything else off.
uint8_t ch_em_get_event_throttle_status(void);
// Stores the low 8 bits: 0, or 4 when unchanged.
uint32_t ch_em_set_event_throttle_status(uint32_t status);
uint32_t ch_em_set_default_event_throttle_status(void);
// A calloc'ed copy of every entry, buckets in creation order, entries newest
// first; 0, or 2 when memory runs out (null array, count 0).
uint32_t ch_em_get_all_et_entry(ch_em_throttle_entry **entries, uint32_t *count);

#ifdef __cplusplus
}
#endif
