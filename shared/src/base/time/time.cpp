// Clocks: monotonic for timers, realtime for stamps shown to people, the boot
// time, the ICMP time of day, the local zone offset and a millisecond sleep.
#include <qel/qel_thread.h>
#include <qel/qel_time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "time_math.h"

namespace {

namespace tsm = qel::tsm;

constexpr uint64_t kMsPerDay = 86'400'000;

// A test sets it to make the next realtime reading look like a clock change.
std::atomic<int64_t> g_realtime_shift{0};

struct BootTime {
    std::mutex lock;  // only the first successful computation takes it
    std::atomic<bool> cached{false};
    timespec value{};
};

BootTime &boot_time() {
    static BootTime b;
    return b;
}

int read_clock(clockid_t id, timespec *out) {
    if (!out) return EINVAL;
    if (clock_gettime(id, out) != 0) return errno;
    return 0;
}

// The realtime clock without consuming a pending shift: the shift belongs to
// the next caller of qel_time_get_timespec_realtime, and a shifted reading
// would poison the boot time cached for the process.
int read_raw_realtime(timespec *out) { return read_clock(CLOCK_REALTIME, out); }

bool to_msec(const timespec &t, uint64_t *out) {
    return qel_time_timespec_to_msec64(&t, out) == 0;
}

}  // namespace

extern "C" {

QEL_API int qel_time_get_timespec(struct timespec *out) { return read_clock(CLOCK_MONOTONIC, out); }

QEL_API int qel_ptimer_get_time(struct timespec *out) { return qel_time_get_timespec(out); }

QEL_API int qel_time_get_timespec_realtime(struct timespec *out) {
    const int rc = read_raw_realtime(out);
    if (rc != 0) return rc;
    if (g_realtime_shift.load(std::memory_order_relaxed) != 0) {
        const int64_t shift = g_realtime_shift.exchange(0, std::memory_order_relaxed);
        out->tv_sec = tsm::wrap_add(out->tv_sec, shift);
    }
    return 0;
}

QEL_API int qel_get_time(struct timespec *out) { return qel_time_get_timespec_realtime(out); }

QEL_API void clock_set_time(int64_t seconds) {
    g_realtime_shift.store(seconds, std::memory_order_relaxed);
}

QEL_API int qel_time_get_boot_timespec(struct timespec *out) {
    if (!out) return EINVAL;
    BootTime &b = boot_time();
    if (!b.cached.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(b.lock);
        if (!b.cached.load(std::memory_order_relaxed)) {
            timespec real{};
            timespec mono{};
            int rc = read_raw_realtime(&real);
            if (rc == 0) rc = read_clock(CLOCK_MONOTONIC, &mono);
            if (rc != 0) return rc;  // not cached: the next call tries again
            b.value = tsm::sub(real, mono);
            b.cached.store(true, std::memory_order_release);
        }
    }
    *out = b.value;
    return 0;
}

QEL_API uint64_t qel_time_get_boot_time(void) {
    timespec boot{};
    timespec now{};
    uint64_t boot_ms = 0;
    uint64_t now_ms = 0;
    if (qel_time_get_boot_timespec(&boot) != 0 || read_raw_realtime(&now) != 0) return 0;
    if (!to_msec(boot, &boot_ms) || !to_msec(now, &now_ms)) return 0;
    // A realtime clock set back before the boot moment has no sensible answer.
    return now_ms >= boot_ms ? now_ms - boot_ms : 0;
}

QEL_API uint32_t qel_time_get_icmp_time(void) {
    timespec now{};
    uint64_t ms = 0;
    if (read_raw_realtime(&now) != 0 || !to_msec(now, &ms)) return 0;
    return static_cast<uint32_t>(ms % kMsPerDay);
}

QEL_API int qel_time_get_tzone_offset(int32_t *out) {
    if (!out) return EINVAL;
    timespec now{};
    const int rc = read_raw_realtime(&now);
    if (rc != 0) return rc;
    // Pick up a TZ changed since the last conversion in this process.
    tzset();
    const time_t secs = now.tv_sec;
    struct tm local{};
    if (!localtime_r(&secs, &local)) return EFAULT;
    *out = static_cast<int32_t>(local.tm_gmtoff);
    return 0;
}

QEL_API void qel_time_sleep(uint32_t ms) {
    if (ms == 0) return;
    qel_thread_before_deschedule();
    bool interrupted = false;
    if (ms >= 1000) {
        const timespec whole = tsm::make(ms / 1000, 0);
        interrupted = nanosleep(&whole, nullptr) != 0;
    }
    const uint32_t rest = ms % 1000;
    if (!interrupted && rest != 0) {
        const timespec part = tsm::make(0, static_cast<int64_t>(rest) * tsm::kNsPerMs);
        nanosleep(&part, nullptr);
    }
    qel_thread_after_reschedule();
}

}  // extern "C"
