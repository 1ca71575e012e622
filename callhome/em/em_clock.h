// The event manager's wall clock. Tests replace the hook to move time; only
// their build of em_clock.cpp has it.
#pragma once

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the current wall-clock time. Never null.
extern void (*ch_em_clock_hook)(struct timespec *now);

// The hook's time, and the same in milliseconds since the epoch.
struct timespec ch_em_clock_now(void);
uint64_t ch_em_clock_msec(const struct timespec *t);

#ifdef __cplusplus
}
#endif
