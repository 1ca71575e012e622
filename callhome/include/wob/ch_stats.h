/*
 * Message statistics records: the 68-byte key and the 112-byte entry. The
 * same 112 bytes are copied out by statistics requests and travel in
 * high-availability records, so the layout is fixed.
 */
#ifndef WOB_CH_STATS_H
#define WOB_CH_STATS_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <qel/qel_common.h>
#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a message leaves: a profile's transport methods are a set of these
 * bits, a statistics key holds one of them. */
typedef enum ch_transport_method_ {
    CH_TRANSPORT_EMAIL = 1,
    CH_TRANSPORT_HTTP = 2
} ch_transport_method;

/* Compared bytewise over all 68 bytes: build it zero-filled, texts padded. */
typedef struct ch_stats_key_ {
    char event_type[32];
    char event_subtype[32];
    uint16_t transport_method; /* ch_transport_method */
    uint16_t subscribed_type;  /* 1 normal, 2 pattern, 4 periodic, 8 on-demand */
} ch_stats_key;

typedef struct ch_stats_entry_ {
    struct ch_stats_entry_ *link; /* the table's link; meaningless in a copy */
    ch_stats_key key;
    uint32_t reserved; /* zero */
    uint32_t inqueue;  /* handed to delivery, not finished */
    uint32_t success;
    uint32_t failed;
    uint32_t drop; /* dropped by the rate limit */
    struct timespec last_success; /* zero until the first success */
} ch_stats_entry;

typedef enum ch_stats_counter_type_ {
    CH_STATS_COUNTER_INQUEUE = 0,
    CH_STATS_COUNTER_SUCCESS = 1,
    CH_STATS_COUNTER_FAILED = 2,
    CH_STATS_COUNTER_DROP = 3
} ch_stats_counter_type;

QEL_STATIC_ASSERT(sizeof(ch_stats_key) == 68, "ch_stats_key is 68 bytes");
QEL_STATIC_ASSERT(offsetof(ch_stats_key, transport_method) == 64, "transport at 64");
QEL_STATIC_ASSERT(offsetof(ch_stats_key, subscribed_type) == 66, "subscribed type at 66");
QEL_STATIC_ASSERT(sizeof(ch_stats_entry) == 112, "ch_stats_entry is 112 bytes");
QEL_STATIC_ASSERT(offsetof(ch_stats_entry, key) == 8, "key at 8");
QEL_STATIC_ASSERT(offsetof(ch_stats_entry, inqueue) == 80, "counters at 80");
QEL_STATIC_ASSERT(offsetof(ch_stats_entry, drop) == 92, "drop at 92");
QEL_STATIC_ASSERT(offsetof(ch_stats_entry, last_success) == 96, "last success at 96");

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_STATS_H */
