/*
 * Fails real-time clock reads with EINVAL while the flag is set; other reads use the raw system
 * call, since calling clock_gettime here would recurse.
 */
#include "broken_clock.h"

#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace wob::test {

std::atomic<bool> g_clock_broken{false};

}  // namespace wob::test

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *t) {
    if (id == CLOCK_REALTIME && wob::test::g_clock_broken.load()) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_clock_gettime, id, t));
}
