/*
 * Lets threads block until initialisation is reported done, through one process-wide flag guarded
 * by a mutex and condition variable. The prepare call must succeed before another thread waits or
 * signals, as it creates both. The ch_shim_ versions forward to the ch_linux_ ones.
 */
#include <qel/qel_thread.h>
#include <wob/ch_shim.h>

#include <pthread.h>

namespace {

// One per process, never destroyed: late waiters find done set.
struct InitDoneContext {
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    bool done;
};

InitDoneContext g_init_ctx;

}  // namespace

WOB_API int ch_linux_prepare_init_ctx(void) {
    if (pthread_cond_init(&g_init_ctx.cond, nullptr) != 0) return 1;
    if (pthread_mutex_init(&g_init_ctx.mutex, nullptr) != 0) {
        pthread_cond_destroy(&g_init_ctx.cond);
        return 1;
    }
    g_init_ctx.done = false;
    return 0;
}

WOB_API void ch_linux_wait_for_init_done(void) {
    // The flag is tested again after each wake-up, because a condition wait may return without a
    // signal.
    pthread_mutex_lock(&g_init_ctx.mutex);
    while (!g_init_ctx.done) qel_thread_cond_wait(&g_init_ctx.cond, &g_init_ctx.mutex);
    pthread_mutex_unlock(&g_init_ctx.mutex);
}

WOB_API void ch_linux_signal_init_done(void) {
    pthread_mutex_lock(&g_init_ctx.mutex);
    // Set under the mutex, so a waiter between its test and its sleep cannot miss the broadcast.
    g_init_ctx.done = true;
    pthread_cond_broadcast(&g_init_ctx.cond);
    pthread_mutex_unlock(&g_init_ctx.mutex);
}

WOB_API int ch_shim_init(void) { return 0; }
WOB_API int ch_shim_prepare_init_ctx(void) { return ch_linux_prepare_init_ctx(); }
WOB_API void ch_shim_wait_for_init_done(void) { ch_linux_wait_for_init_done(); }
WOB_API void ch_shim_signal_init_done(void) { ch_linux_signal_init_done(); }
WOB_API bool ch_shim_is_rf_duplex(void) { return false; }
WOB_API bool ch_shim_is_rf_active(void) { return true; }
