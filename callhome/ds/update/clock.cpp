// The update's wall clock. The tests' build (WOB_DS_TEST_HOOKS) reads it
// through a hook they replace; libwob reads the real time.
#include <time.h>

extern "C" {

#ifdef WOB_DS_TEST_HOOKS
namespace {
void read_realtime(struct timespec *now) { clock_gettime(CLOCK_REALTIME, now); }
}  // namespace

void (*call_home_ds_update_clock_hook)(struct timespec *now) = read_realtime;

void call_home_ds_update_clock(struct timespec *now) { call_home_ds_update_clock_hook(now); }
#else
void call_home_ds_update_clock(struct timespec *now) { clock_gettime(CLOCK_REALTIME, now); }
#endif

}  // extern "C"
