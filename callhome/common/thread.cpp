/*
 * Starts a detached thread, which cannot be joined, and turns the result of each setup step into 0
 * for success or 1.
 */
#include <qel/qel_thread.h>
#include <wob/ch_util.h>

WOB_API int ch_create_thread(void *(*entry)(void *), void *arg, const char *name) {
    qel_thread_attr attr;
    if (qel_thread_attr_init(&attr) != 0) return 1;
    int rc = qel_thread_attr_setdetachstate(&attr, QEL_THREAD_DETACHED);
    if (rc == 0) {
        pthread_t tid;
        rc = qel_thread_create(&tid, &attr, entry, arg, name, 0);
    }
    qel_thread_attr_destroy(&attr);
    return rc == 0 ? 0 : 1;
}
