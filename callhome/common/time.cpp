/*
 * Reads the wall clock and turns it into milliseconds or text. The two current-time functions read
 * the clock and hand the result to the formatters, and the longer format is built from a date-time
 * part with the time zone written after it.
 */
#include <qel/qel_time.h>
#include <wob/ch_string.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

WOB_API uint64_t ch_get_realtime_msec(void) {
    struct timespec now{};
    if (qel_time_get_timespec_realtime(&now) != 0) return 0;
    // Whole milliseconds, the rest cut off: 2 s and 3999999 ns give 2003.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

WOB_API void ch_timespec_to_timestamp(const struct timespec *t, char *out) {
    qel_time_format_system_default(t, QEL_TIME_LOCAL, out);
}

WOB_API void ch_get_current_timestamp(char *out) {
    // Written first, so that it remains as the text when the clock cannot be read.
    safe_strncpy(out, "NO_TIME_INFO", 28);
    struct timespec now{};
    if (qel_time_get_timespec_realtime(&now) == 0) ch_timespec_to_timestamp(&now, out);
}

WOB_API bool ch_make_tzone_str(char *out) {
    int32_t offset = 0;
    if (qel_time_get_tzone_offset(&offset) != 0) {
        CH_TRACE(API, ERROR, "get time zone offset failed");
        return false;
    }
    const int32_t magnitude = std::abs(offset);
    char text[32];
    // An offset of -12600 s gives "GMT-03:30": the sign is printed apart, so hours and minutes
    // come from the magnitude.
    std::snprintf(text, sizeof text, "GMT%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    safe_strncpy(out, text, 9);
    return true;
}

WOB_API void ch_timespec_to_str_no_tzone(const struct timespec *t, char *out) {
    if (qel_time_format_timespec(t, "%Y-%m-%d %T", 0, out, 29) == 0) out[0] = '\0';
}

WOB_API void ch_timespec_to_str(const struct timespec *t, char *out) {
    ch_timespec_to_str_no_tzone(t, out);
    if (std::strlen(out) != 19) return;  // a year beyond four digits: no room for the zone
    out[19] = ' ';
    // Ends the text here first, so it is still a string if the zone offset cannot be read.
    out[20] = '\0';
    ch_make_tzone_str(out + 20);
}

WOB_API void ch_get_current_time_str(char *out) {
    safe_strncpy(out, "NO_TIME_INFO", 29);
    struct timespec now{};
    if (qel_time_get_timespec_realtime(&now) == 0) ch_timespec_to_str(&now, out);
}

WOB_API void ch_sleep_for(int ms) {
    CH_TRACE(API, TRACE, "Sleep for %d msec", ms);
    qel_time_sleep(static_cast<uint32_t>(ms));
}
