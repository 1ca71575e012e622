/*
 * Clocks, time arithmetic, conversions, text formats, sleep, jitter, and
 * passive timers.
 *
 * Every timespec this header returns is normalised (0 <= tv_nsec < 1e9);
 * inputs are normalised first. A passive timer is an expiry time on the
 * monotonic clock; 0 s / 0 ns means stopped, and every operation that sets an
 * expiry from arithmetic turns an exact 0/0 into 0 s / 1 ns.
 */
#ifndef QEL_QEL_TIME_H
#define QEL_QEL_TIME_H

#include <time.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

typedef struct timespec qel_ptimer;

/* NTP timestamp: seconds since 1900-01-01 and 2^-32 fractions (host order). */
typedef struct qel_ntp_ts_ {
    uint32_t seconds;
    uint32_t fraction;
} qel_ntp_ts;

/* Comparison codes for qel_ptimer_compare(left, code, right). */
typedef enum qel_ptimer_op_ {
    QEL_PTIMER_EQ = 1, /* equal */
    QEL_PTIMER_NE = 2, /* not equal */
    QEL_PTIMER_GT = 3, /* left later */
    QEL_PTIMER_GE = 4, /* left later or equal */
    QEL_PTIMER_LT = 5, /* left earlier */
    QEL_PTIMER_LE = 6  /* left earlier or equal */
} qel_ptimer_op;

/* Jitter kinds. */
#define QEL_JITTER_EARLIER 1
#define QEL_JITTER_AROUND 2
#define QEL_JITTER_LATER 3

/* Kinds of qel_time_format_timespec2 / qel_time_format_system_default. */
#define QEL_TIME_UTC 1
#define QEL_TIME_LOCAL 2

/* Size qel_time_format_system_default needs. */
#define QEL_TIME_SYSTEM_DEFAULT_SIZE 28

/* ---- Clocks ---- */

/* Monotonic clock: 0, 22 for NULL, or the clock's errno. */
QEL_API int qel_time_get_timespec(struct timespec *out);
QEL_API int qel_ptimer_get_time(struct timespec *out);
/* Realtime clock; a pending clock_set_time shift is applied to this one
 * reading and cleared. */
QEL_API int qel_time_get_timespec_realtime(struct timespec *out);
QEL_API int qel_get_time(struct timespec *out);
/* Sets a one-shot shift, in seconds, of the next realtime reading. */
QEL_API void clock_set_time(int64_t seconds);
/* Realtime minus monotonic, computed once per process. */
QEL_API int qel_time_get_boot_timespec(struct timespec *out);
/* Milliseconds since boot. */
QEL_API uint64_t qel_time_get_boot_time(void);
/* Milliseconds since midnight UTC. */
QEL_API uint32_t qel_time_get_icmp_time(void);
/* Local zone's offset from UTC now, in seconds: 0, 22, clock errno, or 14. */
QEL_API int qel_time_get_tzone_offset(int32_t *out);
/* Sleeps ms milliseconds (whole seconds first); a signal cuts it short. */
QEL_API void qel_time_sleep(uint32_t ms);

/* ---- Conversions ---- */

/* s * 1000 + ns rounded to the nearest ms (500000 ns rounds up): 0, 22 for
 * NULL or a negative time, or 14 when the result does not fit 64 bits. */
QEL_API int qel_time_timespec_to_msec64(const struct timespec *ts, uint64_t *out);
/* As above; 14 when the result does not fit 32 bits. */
QEL_API int qel_time_timespec_to_msec(const struct timespec *ts, uint32_t *out);
/* The results above, or 0 on any failure. */
QEL_API uint32_t qel_timespec_to_msec(const struct timespec *ts);
QEL_API uint64_t qel_timespec_to_msec64(const struct timespec *ts);
QEL_API int qel_time_msec_to_timespec(uint32_t ms, struct timespec *out);
/* 22 for NULL or ms above 2147483647999. */
QEL_API int qel_time_msec64_to_timespec(uint64_t ms, struct timespec *out);
QEL_API int qel_time_timespec_to_ntp_ts(const struct timespec *ts, qel_ntp_ts *out);
QEL_API int qel_time_ntp_ts_to_timespec(const qel_ntp_ts *ntp, struct timespec *out);
/* |a - b| (0/0 becomes 0/1): 0 or 22. */
QEL_API int qel_time_diff(const struct timespec *a, const struct timespec *b,
                          struct timespec *out);
/* Duration text: "%lluy%lluw", "%lluw%llud", "%llud%02lluh" or "HH:MM:SS".
 * 0, or 22 for NULL, size 0 or a text that does not fit (buf then holds the
 * cut, terminated text). */
QEL_API int qel_time_msec64_to_string(uint64_t ms, char *buf, size_t size);

/* ---- Formats ---- */

/* strftime of t in local time; the length written, or 0. */
QEL_API size_t qel_time_format_timespec(const struct timespec *t, const char *format, int ignored,
                                        char *buf, size_t size);
/* As above in UTC (kind 1) or local time (kind 2); other kinds give 0. */
QEL_API size_t qel_time_format_timespec2(const struct timespec *t, const char *format, int kind,
                                         char *buf, size_t size);
/* "%a %b %d %T" ".mmm " "%Z" into buf (at least 28 bytes); its length. */
QEL_API size_t qel_time_format_system_default(const struct timespec *t, int kind, char *buf);

/* ---- Passive timers ---- */

/* expiry = now + delay; a negative delay leaves the timer at now. */
QEL_API void qel_ptimer_start(qel_ptimer *timer, const struct timespec *delay);
QEL_API void qel_ptimer_start_jitter(qel_ptimer *timer, const struct timespec *delay,
                                     uint32_t percent, int kind);
/* expiry += interval (the next period); a negative interval changes nothing. */
QEL_API void qel_ptimer_update(qel_ptimer *timer, const struct timespec *interval);
/* As update with an interval jittered earlier (kind 1). */
QEL_API void qel_ptimer_update_jitter(qel_ptimer *timer, const struct timespec *interval,
                                      uint32_t percent);
QEL_API void qel_ptimer_update_jitter_with_type(qel_ptimer *timer,
                                                const struct timespec *interval,
                                                uint32_t percent, int kind);
QEL_API void qel_ptimer_stop(qel_ptimer *timer);
QEL_API bool qel_ptimer_running(const qel_ptimer *timer);
/* Now is at or after the expiry (a stopped timer is awake). */
QEL_API bool qel_ptimer_awake(const qel_ptimer *timer);
QEL_API bool qel_ptimer_running_and_awake(const qel_ptimer *timer);
QEL_API bool qel_ptimer_running_and_sleeping(const qel_ptimer *timer);
/* expiry <= now <= expiry + length. */
QEL_API bool qel_ptimer_in_interval(const qel_ptimer *timer, const struct timespec *length);
/* expiry - now, or 0/0 when now is later. */
QEL_API void qel_ptimer_left_sleeping(struct timespec *out, const qel_ptimer *timer);
/* now - expiry. */
QEL_API void qel_ptimer_elapsed_time(struct timespec *out, const qel_ptimer *timer);
/* a when b is stopped or a runs and is not later than b; otherwise b. */
QEL_API const qel_ptimer *qel_ptimer_soonest(const qel_ptimer *a, const qel_ptimer *b);
/* 1 or 0; NULL arguments or an unknown code give 0. */
QEL_API int qel_ptimer_compare(const qel_ptimer *left, qel_ptimer_op code,
                               const qel_ptimer *right);
/* later - earlier; 0/0 becomes 0/1. */
QEL_API void qel_ptimer_diff_timespec(struct timespec *out, const struct timespec *earlier,
                                      const struct timespec *later);
/* a + b. */
QEL_API void qel_ptimer_add_timespec(qel_ptimer *out, const struct timespec *a,
                                     const struct timespec *b);
/* timer + delta; 0/0 becomes 0/1. */
QEL_API void qel_ptimer_add_delta(qel_ptimer *out, const qel_ptimer *timer,
                                  const struct timespec *delta);
QEL_API void qel_ptimer_copy_timestamp(const qel_ptimer *src, qel_ptimer *dst);

/* Changes ts in place by up to percent % (kind QEL_JITTER_*); sub-ms parts
 * are dropped. percent above 99 changes nothing; a negative ts, or a range
 * below 2 ms, is only normalised. Delays beyond 32-bit milliseconds are
 * jittered over their full 64-bit range. */
QEL_API void qel_time_calculate_jitter(struct timespec *ts, uint32_t percent, int kind);

QEL_END_DECLS

#endif /* QEL_QEL_TIME_H */
