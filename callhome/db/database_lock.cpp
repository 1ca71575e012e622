/*
 * Serialises access to the call-home database with one process-wide pthread mutex, tracing each
 * lock and unlock.
 */
#include "db/database_lock.h"

#include <wob/ch_trace.h>

pthread_mutex_t ch_database_mutex = PTHREAD_MUTEX_INITIALIZER;

int ch_mgr_init(void) {
    // pthread functions return the error number instead of setting errno, so rc itself is tested
    // and traced.
    const int rc = pthread_mutex_init(&ch_database_mutex, nullptr);
    if (rc != 0) {
        CH_TRACE(MGR, ERROR, "Fail to init database mutex, rc %d.", rc);
        return 1;
    }
    return 0;
}

WOB_API void ch_database_lock(void) {
    CH_TRACE(MGR, DETAIL, "lock call-home database mutex.");
    const int rc = pthread_mutex_lock(&ch_database_mutex);
    if (rc != 0) CH_TRACE(MGR, ERROR, "Fail to lock call-home db mutex, rc %d.", rc);
}

WOB_API void ch_database_unlock(void) {
    CH_TRACE(MGR, DETAIL, "unlock call-home database mutex.");
    const int rc = pthread_mutex_unlock(&ch_database_mutex);
    if (rc != 0) CH_TRACE(MGR, ERROR, "Fail to unlock call-home db mutex, rc %d.", rc);
}
