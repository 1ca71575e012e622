// Conversions between timespecs, milliseconds and NTP timestamps, the
// absolute difference of two times, and the duration text.
#include <qel/qel_time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "time_math.h"

namespace {

namespace tsm = qel::tsm;

// 1900-01-01 to 1970-01-01.
constexpr int64_t kNtpEpochOffset = 2'208'988'800;
// 2^-16 s in nanoseconds, rounded down.
constexpr uint64_t kNsPerNtpUnit16 = 15'258;
// The largest millisecond count whose seconds fit a signed 32-bit number.
constexpr uint64_t kMaxMsec64 = 2'147'483'647'999;

// The units are fixed lengths: a year is 365 days, without leap days, so these suit durations and
// not calendar dates.
constexpr uint64_t kMsPerSec = 1'000;
constexpr uint64_t kMsPerMin = 60 * kMsPerSec;
constexpr uint64_t kMsPerHour = 60 * kMsPerMin;
constexpr uint64_t kMsPerDay = 24 * kMsPerHour;
constexpr uint64_t kMsPerYear = 365 * kMsPerDay;

// Rounds to the nearest millisecond, half upwards, and writes the result only on success. Times
// that are negative after normalising give EINVAL, and those too large give EFAULT.
int to_msec64(const timespec &t, uint64_t *out) {
    const timespec n = tsm::normalise(t);
    if (n.tv_sec < 0) return EINVAL;
    const uint64_t sec = static_cast<uint64_t>(n.tv_sec);
    // The rounded nanoseconds add at most 1000 ms.
    if (sec > (std::numeric_limits<uint64_t>::max() - kMsPerSec) / kMsPerSec) return EFAULT;
    // Rounding can reach a full second: 999500000 ns becomes 1000, and adding it to sec * 1000
    // carries it correctly. 1499999 ns becomes 1.
    const auto ms_part = static_cast<uint64_t>((n.tv_nsec + tsm::kNsPerMs / 2) / tsm::kNsPerMs);
    *out = sec * kMsPerSec + ms_part;
    return 0;
}

// The remainder is below 1000, so the nanoseconds stay below a second: 2500 ms becomes 2 s and
// 500000000 ns.
timespec from_msec(uint64_t ms) {
    return tsm::make(static_cast<int64_t>(ms / kMsPerSec),
                     static_cast<int64_t>(ms % kMsPerSec) * tsm::kNsPerMs);
}

}  // namespace

extern "C" {

QEL_API int qel_time_timespec_to_msec64(const struct timespec *ts, uint64_t *out) {
    if (!ts || !out) return EINVAL;
    return to_msec64(*ts, out);
}

QEL_API int qel_time_timespec_to_msec(const struct timespec *ts, uint32_t *out) {
    if (!ts || !out) return EINVAL;
    uint64_t ms = 0;
    const int rc = to_msec64(*ts, &ms);
    if (rc != 0) return rc;
    // The limit is 4294967295 ms, a little under 50 days. Beyond it the caller's value stays
    // unchanged instead of wrapping.
    if (ms > std::numeric_limits<uint32_t>::max()) return EFAULT;
    *out = static_cast<uint32_t>(ms);
    return 0;
}

// Returns 0 both for a failed conversion and for a time that rounds to zero. Callers that must
// tell them apart need qel_time_timespec_to_msec.
QEL_API uint32_t qel_timespec_to_msec(const struct timespec *ts) {
    uint32_t ms = 0;
    return qel_time_timespec_to_msec(ts, &ms) == 0 ? ms : 0;
}

QEL_API uint64_t qel_timespec_to_msec64(const struct timespec *ts) {
    uint64_t ms = 0;
    return qel_time_timespec_to_msec64(ts, &ms) == 0 ? ms : 0;
}

// Needs no range check: the largest 32-bit count is about 4.29 million seconds.
QEL_API int qel_time_msec_to_timespec(uint32_t ms, struct timespec *out) {
    if (!out) return EINVAL;
    *out = from_msec(ms);
    return 0;
}

QEL_API int qel_time_msec64_to_timespec(uint64_t ms, struct timespec *out) {
    if (!out || ms > kMaxMsec64) return EINVAL;
    *out = from_msec(ms);
    return 0;
}

QEL_API int qel_time_timespec_to_ntp_ts(const struct timespec *ts, qel_ntp_ts *out) {
    if (!ts || !out) return EINVAL;
    // Brings the nanoseconds into 0 to 999999999, which the fraction below relies on. The unsigned
    // sum also works before 1970: -1 s gives 2208988799.
    const timespec n = tsm::normalise(*ts);
    // The era wraps every 2^32 seconds.
    out->seconds = static_cast<uint32_t>(static_cast<uint64_t>(n.tv_sec) +
                                         static_cast<uint64_t>(kNtpEpochOffset));
    // Below 2^30 << 32, so the product fits 64 bits.
    out->fraction = static_cast<uint32_t>((static_cast<uint64_t>(n.tv_nsec) << 32) /
                                          static_cast<uint64_t>(tsm::kNsPerSec));
    // As a check of the fraction, 500000000 ns gives 2147483648, half of 2^32.
    return 0;
}

// Keeps only the top 16 bits of the fraction, so a round trip loses some precision: one half,
// 32768 units, comes back as 499974144 ns. The largest, 65535 units, is 999933030 ns, so no carry
// into the seconds is needed. Seconds below the epoch offset give times before 1970.
QEL_API int qel_time_ntp_ts_to_timespec(const qel_ntp_ts *ntp, struct timespec *out) {
    if (!ntp || !out) return EINVAL;
    *out = tsm::make(static_cast<int64_t>(ntp->seconds) - kNtpEpochOffset,
                     static_cast<int64_t>((ntp->fraction >> 16) * kNsPerNtpUnit16));
    return 0;
}

QEL_API int qel_time_diff(const struct timespec *a, const struct timespec *b,
                          struct timespec *out) {
    if (!a || !b || !out) return EINVAL;
    // Subtracting the earlier time from the later makes the order of the arguments irrelevant.
    const bool a_first = tsm::compare(*a, *b) <= 0;
    *out = tsm::never_zero(a_first ? tsm::sub(*b, *a) : tsm::sub(*a, *b));
    return 0;
}

QEL_API int qel_time_msec64_to_string(uint64_t ms, char *buf, size_t size) {
    if (!buf || size == 0) return EINVAL;
    const uint64_t years = ms / kMsPerYear;
    // Taking the day count modulo 365 matches the fixed year used above: 400 days is 1 year and 35
    // days, shown as "1y5w".
    const uint64_t day_of_year = (ms / kMsPerDay) % 365;
    const uint64_t weeks = day_of_year / 7;
    const uint64_t days = day_of_year % 7;
    const uint64_t in_day = ms % kMsPerDay;
    const uint64_t hours = in_day / kMsPerHour;
    const uint64_t minutes = in_day % kMsPerHour / kMsPerMin;
    const uint64_t seconds = in_day % kMsPerMin / kMsPerSec;

    int n = 0;
    // The largest non-zero unit picks the layout, and smaller units are cut, not rounded: 371 days
    // reads "1y0w", 10 days "1w3d", 29 hours "1d05h" and 3661999 ms "01:01:01".
    if (years > 0) {
        n = std::snprintf(buf, size, "%" PRIu64 "y%" PRIu64 "w", years, weeks);
    } else if (weeks > 0) {
        n = std::snprintf(buf, size, "%" PRIu64 "w%" PRIu64 "d", weeks, days);
    } else if (days > 0) {
        n = std::snprintf(buf, size, "%" PRIu64 "d%02" PRIu64 "h", days, hours);
    } else {
        n = std::snprintf(buf, size, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, hours, minutes,
                          seconds);
    }
    // A cut text would read as a different duration.
    if (n < 0 || static_cast<size_t>(n) >= size) return EINVAL;
    return 0;
}

}  // extern "C"
