/*
 * The event record and the subscription spec. Both are zero-filled whole
 * (gaps included) before any field is written, and text fields are written
 * only with bounded copies, so records compare byte by byte.
 */
#ifndef WOB_CH_EVENT_H
#define WOB_CH_EVENT_H

#include <stdint.h>
#include <time.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of subscription; bits, so event groups state a set of them. */
typedef enum ch_subscribed_type_ {
    CH_SUBSCRIBED_NORMAL = 1,   /* by minimum severity */
    CH_SUBSCRIBED_PATTERN = 2,  /* regular expression over the description */
    CH_SUBSCRIBED_PERIODIC = 4  /* cron string */
} ch_subscribed_type;

/* One event; always copied by value. */
typedef struct ch_event_ {
    char type[32];
    char subtype[32];
    uint32_t severity; /* ch_event_severity, compared unsigned */
    struct timespec publish_time;
    uint32_t throttled_count;
    char location[64];      /* "", "ALL" or a module location */
    char description[256];  /* for syslog events the syslog line */
    char expand_part[260];  /* group-specific; at most 255 characters */
} ch_event;

/* One subscription. */
typedef struct ch_event_spec_ {
    char event_type[32];
    char event_subtype[32];
    uint16_t event_subscribed_type; /* ch_subscribed_type */
    uint32_t event_severity;        /* minimum severity */
    char event_param[128];          /* regular expression or cron string */
    char event_expand_part[256];
} ch_event_spec;

/* The event's description (not copied). */
WOB_API const char *ch_get_syslog_msg(const ch_event *event);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_EVENT_H */
