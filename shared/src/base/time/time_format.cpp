// Time texts through strftime, in UTC or local time, and the fixed-layout
// stamp used by trace lines.
#include <qel/qel_time.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "time_math.h"

namespace {

namespace tsm = qel::tsm;

// Layout of the system default stamp: "Www Mmm dd hh:mm:ss" ".mmm " "ZZZ".
constexpr size_t kDatePartLen = 19;
constexpr size_t kMsPartLen = 5;
constexpr size_t kZoneOffset = kDatePartLen + kMsPartLen;
constexpr size_t kZoneArea = QEL_TIME_SYSTEM_DEFAULT_SIZE - kZoneOffset;

std::optional<struct tm> broken_down(const timespec &t, int kind) {
    const time_t secs = tsm::normalise(t).tv_sec;
    struct tm out{};
    if (kind == QEL_TIME_UTC) {
        if (!gmtime_r(&secs, &out)) return std::nullopt;
    } else if (kind == QEL_TIME_LOCAL) {
        // Pick up a TZ changed since the last conversion in this process.
        tzset();
        if (!localtime_r(&secs, &out)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    return out;
}

size_t format(const timespec *t, const char *fmt, int kind, char *buf, size_t size) {
    if (!t || !fmt || !buf || size == 0) return 0;
    const auto tm = broken_down(*t, kind);
    if (!tm) return 0;
    const size_t n = strftime(buf, size, fmt, &*tm);
    // strftime leaves the buffer undefined when the text does not fit.
    if (n == 0) buf[0] = '\0';
    return n;
}

}  // namespace

extern "C" {

QEL_API size_t qel_time_format_timespec(const struct timespec *t, const char *format_text, int,
                                        char *buf, size_t size) {
    return format(t, format_text, QEL_TIME_LOCAL, buf, size);
}

QEL_API size_t qel_time_format_timespec2(const struct timespec *t, const char *format_text,
                                         int kind, char *buf, size_t size) {
    return format(t, format_text, kind, buf, size);
}

QEL_API size_t qel_time_format_system_default(const struct timespec *t, int kind, char *buf) {
    if (!t || !buf) return 0;
    const auto tm = broken_down(*t, kind);
    if (!tm) {
        buf[0] = '\0';
        return 0;
    }
    const size_t date_len = strftime(buf, kDatePartLen + 1, "%a %b %d %T", &*tm);
    if (date_len != kDatePartLen) {
        if (date_len == 0) buf[0] = '\0';
        return date_len;
    }
    const auto ms = static_cast<unsigned long>(tsm::normalise(*t).tv_nsec / tsm::kNsPerMs);
    const int ms_len = std::snprintf(buf + kDatePartLen, kMsPartLen + 1, ".%.3lu ", ms);
    if (ms_len != static_cast<int>(kMsPartLen)) {
        return ms_len < 0 ? kDatePartLen : kDatePartLen + static_cast<size_t>(ms_len);
    }
    const size_t zone_len = strftime(buf + kZoneOffset, kZoneArea, "%Z", &*tm);
    // A longer abbreviation is dropped whole rather than cut.
    if (zone_len == 0) buf[kZoneOffset] = '\0';
    return kZoneOffset + zone_len;
}

}  // extern "C"
