// Passive timers: an expiry on the monotonic clock that its owner starts,
// moves, stops and tests; and the random jitter of periodic work.
#include <qel/qel_random.h>
#include <qel/qel_time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>

#include "time_math.h"

namespace {

namespace tsm = qel::tsm;

constexpr uint64_t kMsPerSec = 1'000;

// Each draw is mixed with the one before it.
std::atomic<uint32_t> g_prev_random{0};

// CLOCK_MONOTONIC cannot fail on Linux given a valid pointer.
timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// The load and the store are separate steps, so two threads may mix in the same earlier draw. That
// affects only the mixing, as each call still takes a fresh number from qel_random_uint32.
uint32_t next_random() {
    const uint32_t r = qel_random_uint32() ^ (g_prev_random.load(std::memory_order_relaxed) << 4);
    g_prev_random.store(r, std::memory_order_relaxed);
    return r;
}

// A range beyond 32 bits (reached only by delays beyond 32-bit milliseconds)
// takes two draws to cover.
uint64_t random_below(uint64_t range) {
    // The range must not be zero, since it is the divisor below; qel_time_calculate_jitter returns
    // early for ranges under 2. The result lies from 0 to range - 1.
    uint64_t r = next_random();
    if (range > std::numeric_limits<uint32_t>::max()) r = r << 32 | next_random();
    return r % range;
}

// Below the threshold p x m fits 32 bits, which fixes the range that 32-bit
// delays have always had; above it m / 100 keeps p x m / 100 from overflowing
// for any 64-bit m.
uint64_t jitter_range(uint64_t m, uint32_t percent) {
    // At the threshold, 42949672 x 100 is 4294967200, just under 2^32. Above it the division comes
    // first and drops up to 99 ms of m: 10 percent of 50000050 gives 10 x 500000 = 5000000.
    return m > 42'949'672 ? percent * (m / 100) : percent * m / 100;
}

uint64_t jittered_msec(uint64_t m, uint64_t range, int kind) {
    // With m = 1000 and 20 percent the range is 200 and j runs from 0 to 199. Earlier then gives
    // 801 to 1000, around gives 900 to 1099, and later gives 1000 to 1199.
    const uint64_t j = random_below(range);
    switch (kind) {
        case QEL_JITTER_EARLIER:
            // Cannot go below zero: percent is at most 99, so the range, and with it j, stays
            // below m.
            return m - j;
        case QEL_JITTER_AROUND:
            return m + j - range / 2;
        case QEL_JITTER_LATER:
            return j > std::numeric_limits<uint64_t>::max() - m
                       ? std::numeric_limits<uint64_t>::max()
                       : m + j;
        default:
            return m;
    }
}

timespec jittered(const timespec &t, uint32_t percent, int kind) {
    timespec copy = t;
    qel_time_calculate_jitter(&copy, percent, kind);
    return copy;
}

void update_by(qel_ptimer *timer, const timespec &interval) {
    // A negative interval leaves the expiry where it is, so an update cannot move a timer back.
    if (tsm::is_negative(interval)) return;
    *timer = tsm::never_zero(tsm::add(*timer, interval));
}

void start_after(qel_ptimer *timer, const timespec &delay) {
    // A negative delay is treated as already over: the timer is set to the current time and counts
    // as awake at the next test.
    const timespec start = now();
    *timer = tsm::never_zero(tsm::is_negative(delay) ? tsm::normalise(start)
                                                      : tsm::add(start, delay));
}

}  // namespace

extern "C" {

QEL_API void qel_time_calculate_jitter(struct timespec *ts, uint32_t percent, int kind) {
    // With a percentage above 99 the time is left exactly as given, not even normalised.
    if (!ts || percent > 99) return;
    *ts = tsm::normalise(*ts);
    // A negative delay has no span to spread over, and seconds beyond 64-bit
    // milliseconds cannot be expressed in the result.
    if (ts->tv_sec < 0 ||
        static_cast<uint64_t>(ts->tv_sec) > std::numeric_limits<uint64_t>::max() / kMsPerSec - 1) {
        return;
    }
    // Jitter works in whole milliseconds, so the part below one is cut: 2.5007 s counts as 2500
    // ms.
    const uint64_t m = static_cast<uint64_t>(ts->tv_sec) * kMsPerSec +
                       static_cast<uint64_t>(ts->tv_nsec / tsm::kNsPerMs);
    const uint64_t range = jitter_range(m, percent);
    // A range of 1 could only draw 0. Returning here keeps the part below a millisecond: 10 ms at
    // 10 percent has a range of 1 and stays as it was.
    if (range < 2) return;
    // An unknown kind still gets here and yields m itself, so the time keeps its milliseconds but
    // loses the finer part.
    const uint64_t result = jittered_msec(m, range, kind);
    *ts = tsm::make(static_cast<int64_t>(result / kMsPerSec),
                    static_cast<int64_t>(result % kMsPerSec) * tsm::kNsPerMs);
}

QEL_API void qel_ptimer_start(qel_ptimer *timer, const struct timespec *delay) {
    if (!timer || !delay) return;
    start_after(timer, *delay);
}

QEL_API void qel_ptimer_start_jitter(qel_ptimer *timer, const struct timespec *delay,
                                     uint32_t percent, int kind) {
    if (!timer || !delay) return;
    start_after(timer, tsm::is_negative(*delay) ? *delay : jittered(*delay, percent, kind));
}

// Adds to the old expiry, not to the current time, so late handling does not make periodic work
// drift: an expiry at 100 s with a 10 s interval, handled at 103 s, moves to 110 s. To count from
// now, use qel_ptimer_start.
QEL_API void qel_ptimer_update(qel_ptimer *timer, const struct timespec *interval) {
    if (!timer || !interval) return;
    update_by(timer, *interval);
}

QEL_API void qel_ptimer_update_jitter(qel_ptimer *timer, const struct timespec *interval,
                                      uint32_t percent) {
    // The short form only shortens, so the jittered interval never exceeds the one given.
    qel_ptimer_update_jitter_with_type(timer, interval, percent, QEL_JITTER_EARLIER);
}

QEL_API void qel_ptimer_update_jitter_with_type(qel_ptimer *timer,
                                                const struct timespec *interval,
                                                uint32_t percent, int kind) {
    if (!timer || !interval || tsm::is_negative(*interval)) return;
    update_by(timer, jittered(*interval, percent, kind));
}

QEL_API void qel_ptimer_stop(qel_ptimer *timer) {
    // Zero is the mark of a stopped timer that qel_ptimer_running tests. The old expiry is lost,
    // so the timer has to be started afresh.
    if (timer) *timer = tsm::make(0, 0);
}

QEL_API bool qel_ptimer_running(const qel_ptimer *timer) {
    return timer && !tsm::is_zero(*timer);
}

QEL_API bool qel_ptimer_awake(const qel_ptimer *timer) {
    // A stopped timer is zero and so lies in the past, which makes it awake as well. Where that
    // matters, use qel_ptimer_running_and_awake.
    return timer && tsm::compare(now(), *timer) >= 0;
}

QEL_API bool qel_ptimer_running_and_awake(const qel_ptimer *timer) {
    return qel_ptimer_running(timer) && qel_ptimer_awake(timer);
}

QEL_API bool qel_ptimer_running_and_sleeping(const qel_ptimer *timer) {
    return qel_ptimer_running(timer) && !qel_ptimer_awake(timer);
}

QEL_API bool qel_ptimer_in_interval(const qel_ptimer *timer, const struct timespec *length) {
    if (!timer || !length) return false;
    // One reading serves both comparisons, so the clock cannot move between them. Both ends count:
    // an expiry at 100 s with a length of 5 s covers 100 s and 105 s.
    const timespec t = now();
    return tsm::compare(t, *timer) >= 0 && tsm::compare(t, tsm::add(*timer, *length)) <= 0;
}

QEL_API void qel_ptimer_left_sleeping(struct timespec *out, const qel_ptimer *timer) {
    if (!out || !timer) return;
    // An expired timer has zero left rather than a negative time, and a stopped one gives zero
    // too.
    const timespec t = now();
    *out = tsm::compare(t, *timer) > 0 ? tsm::make(0, 0) : tsm::sub(*timer, t);
}

// Measures from the expiry, not from the start, so the result is negative while the timer is still
// sleeping.
QEL_API void qel_ptimer_elapsed_time(struct timespec *out, const qel_ptimer *timer) {
    if (!out || !timer) return;
    *out = tsm::sub(now(), *timer);
}

QEL_API const qel_ptimer *qel_ptimer_soonest(const qel_ptimer *a, const qel_ptimer *b) {
    if (!a) return b;
    if (!b) return a;
    // A stopped timer holds zero and would win a plain comparison, so running is tested first. If
    // both are stopped the result is a, and a also wins a tie.
    if (!qel_ptimer_running(b)) return a;
    if (qel_ptimer_running(a) && tsm::compare(*a, *b) <= 0) return a;
    return b;
}

// Compares the raw expiries, so a stopped timer sorts before a running one. A null timer or an
// unknown code gives 0 even for QEL_PTIMER_NE, so 0 does not prove that two timers are equal.
QEL_API int qel_ptimer_compare(const qel_ptimer *left, qel_ptimer_op code,
                               const qel_ptimer *right) {
    if (!left || !right) return 0;
    const int c = tsm::compare(*left, *right);
    switch (code) {
        case QEL_PTIMER_EQ: return c == 0;
        case QEL_PTIMER_NE: return c != 0;
        case QEL_PTIMER_GT: return c > 0;
        case QEL_PTIMER_GE: return c >= 0;
        case QEL_PTIMER_LT: return c < 0;
        case QEL_PTIMER_LE: return c <= 0;
    }
    return 0;
}

QEL_API void qel_ptimer_diff_timespec(struct timespec *out, const struct timespec *earlier,
                                      const struct timespec *later) {
    if (!out || !earlier || !later) return;
    *out = tsm::never_zero(tsm::sub(*later, *earlier));
}

QEL_API void qel_ptimer_add_timespec(qel_ptimer *out, const struct timespec *a,
                                     const struct timespec *b) {
    if (!out || !a || !b) return;
    *out = tsm::add(*a, *b);
}

QEL_API void qel_ptimer_add_delta(qel_ptimer *out, const qel_ptimer *timer,
                                  const struct timespec *delta) {
    if (!out || !timer || !delta) return;
    *out = tsm::never_zero(tsm::add(*timer, *delta));
}

// Copies the expiry as it is, so a copy of a stopped timer is stopped too.
QEL_API void qel_ptimer_copy_timestamp(const qel_ptimer *src, qel_ptimer *dst) {
    if (src && dst) *dst = *src;
}

}  // extern "C"
