/*
 * Builds a cron line from a schedule kind and numbers, forcing out-of-range values into range
 * instead of failing. The caller's buffer must hold 81 bytes.
 */
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <algorithm>
#include <cstdio>

WOB_API void ch_create_cron_string(char *out, int kind, unsigned day, unsigned hour,
                                   unsigned minute) {
    hour = std::min(hour, 23u);
    minute = std::min(minute, 59u);
    const int m = static_cast<int>(minute), h = static_cast<int>(hour);
    switch (kind) {
    case CH_CRON_HOURLY:
        std::snprintf(out, 81, "%d * * * *", m);
        break;
    case CH_CRON_EVERY_N_MINUTES:
        // "*/0" is no cron step: every minute.
        std::snprintf(out, 81, "*/%d * * * *", std::max(m, 1));
        break;
    case CH_CRON_MONTHLY:
        std::snprintf(out, 81, "%d %d %d * *", m, h,
                      static_cast<int>(std::clamp(day, 1u, 31u)));
        break;
    case CH_CRON_WEEKLY:
        std::snprintf(out, 81, "%d %d * * %d", m, h, static_cast<int>(std::min(day, 7u)));
        break;
    // Any other kind becomes a daily schedule and ignores day.
    default:
        std::snprintf(out, 81, "%d %d * * *", m, h);
        break;
    }
    CH_TRACE(API, TRACE, "Create cron string as \"%s\"", out);
}
