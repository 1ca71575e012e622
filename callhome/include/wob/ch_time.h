/* Call-home time strings, all in local time. */
#ifndef WOB_CH_TIME_H
#define WOB_CH_TIME_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Real-time clock in milliseconds since the epoch; 0 when unreadable. */
WOB_API uint64_t ch_get_realtime_msec(void);
/* "%a %b %d %T.mmm %Z" of t (at most 27 characters; out holds 28). */
WOB_API void ch_timespec_to_timestamp(const struct timespec *t, char *out);
/* The trace timestamp of now, or "NO_TIME_INFO"; out holds 29 (use 32). */
WOB_API void ch_get_current_timestamp(char *out);
/* "GMT+hh:mm" / "GMT-hh:mm" of the local zone now (out holds 10); false,
 * out unchanged, when the offset cannot be read. */
WOB_API bool ch_make_tzone_str(char *out);
/* "%Y-%m-%d %T GMT+hh:mm" (29 characters; out holds 30); without a zone
 * offset the text ends with the blank after the seconds. */
WOB_API void ch_timespec_to_str(const struct timespec *t, char *out);
/* "%Y-%m-%d %T" (out holds 30). */
WOB_API void ch_timespec_to_str_no_tzone(const struct timespec *t, char *out);
/* ch_timespec_to_str of now, or "NO_TIME_INFO"; out holds 30. */
WOB_API void ch_get_current_time_str(char *out);
/* Sleeps ms milliseconds. */
WOB_API void ch_sleep_for(int ms);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_TIME_H */
