// The event manager's wall clock. The tests' build (WOB_EM_TEST_HOOKS: the
// wob_em archive and the em tests' support) reads it through a hook they
// replace to move time; libwob reads the real time.
#include "em_clock.h"

#include <qel/qel_time.h>

namespace {

void realtime(struct timespec *now) {
    if (qel_time_get_timespec_realtime(now) != 0) *now = timespec{};
}

}  // namespace

extern "C" {

#ifdef WOB_EM_TEST_HOOKS
void (*ch_em_clock_hook)(struct timespec *now) = realtime;
#endif

struct timespec ch_em_clock_now(void) {
    struct timespec now{};
#ifdef WOB_EM_TEST_HOOKS
    ch_em_clock_hook(&now);
#else
    realtime(&now);
#endif
    return now;
}

uint64_t ch_em_clock_msec(const struct timespec *t) {
    return static_cast<uint64_t>(t->tv_sec) * 1000u + static_cast<uint64_t>(t->tv_nsec) / 1000000u;
}

}  // extern "C"
