#include "em_clock.h"

#include <qel/qel_time.h>

namespace {

void realtime(struct timespec *now) {
    if (qel_time_get_timespec_realtime(now) != 0) *now = timespec{};
}

}  // namespace

extern "C" {

void (*ch_em_clock_hook)(struct timespec *now) = realtime;

struct timespec ch_em_clock_now(void) {
    struct timespec now{};
    ch_em_clock_hook(&now);
    return now;
}

uint64_t ch_em_clock_msec(const struct timespec *t) {
    return static_cast<uint64_t>(t->tv_sec) * 1000u + static_cast<uint64_t>(t->tv_nsec) / 1000000u;
}

}  // extern "C"
