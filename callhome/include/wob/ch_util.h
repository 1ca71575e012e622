/* Call-home helpers: threads, system name, cron strings, bounded printf,
 * event severities. */
#ifndef WOB_CH_UTIL_H
#define WOB_CH_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ch_event_severity_ {
    CH_SEV_DEBUG = 0,
    CH_SEV_NORMAL = 1,
    CH_SEV_NOTIFICATION = 2,
    CH_SEV_WARNING = 3,
    CH_SEV_MINOR = 4,
    CH_SEV_MAJOR = 5,
    CH_SEV_CRITICAL = 6,
    CH_SEV_FATAL = 7,
    CH_SEV_DISASTER = 8,
    CH_SEV_CATASTROPHIC = 9
} ch_event_severity;

/* Kinds of ch_create_cron_string; any other kind is daily. */
#define CH_CRON_HOURLY 0
#define CH_CRON_EVERY_N_MINUTES 1
#define CH_CRON_MONTHLY 2
#define CH_CRON_WEEKLY 3
#define CH_CRON_DAILY 4

/* Starts a detached thread named name running entry(arg): 0, or 1. */
WOB_API int ch_create_thread(void *(*entry)(void *), void *arg, const char *name);

/* The host name, always terminated, "" when it cannot be read; buf holds 256. */
WOB_API void ch_get_system_name(char *buf);
/* The system name as messages show it (out holds 256): with bit value 2 of
 * the data privacy level "XXXXXX" (mode 0), "" (mode 1) or "UNKNOWN";
 * else "anonymous" when anonymous; else the host name. */
WOB_API void ch_get_scrubbed_system_name(char *out, uint16_t data_privacy_level, bool anonymous,
                                         int mode);

/* A five-field cron string into out (81 bytes): hour clamped to 23, minute
 * to 59; kind 1 "every n minutes" takes minute as n, 0 counting as 1; kind 2
 * takes day 1-31, kind 3 weekday up to 7. */
WOB_API void ch_create_cron_string(char *out, int kind, unsigned day, unsigned hour,
                                   unsigned minute);

/* vsnprintf that returns what it stored: min(result, size - 1), 0 for size
 * 0, a negative result unchanged. */
WOB_API int zarvo_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The severity named name (case-sensitive), else 1 (normal). */
WOB_API uint32_t ch_get_event_severity_from_str(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_UTIL_H */
