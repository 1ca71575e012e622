// Scheduling hooks. Linux threads are preemptive and need none of them; the
// dispatch manager and the tree walks still call them at their points.
#include <qel/qel_thread.h>

extern "C" {

QEL_API void qel_thread_yield(void) {}

QEL_API void qel_thread_before_deschedule(void) {}

QEL_API void qel_thread_after_reschedule(void) {}

QEL_API int qel_thread_check_and_suspend(uint32_t) { return 0; }

QEL_API int qel_thread_may_yield(void) { return 1; }

QEL_API int qel_thread_is_non_preemptive(void) { return 0; }

}  // extern "C"
