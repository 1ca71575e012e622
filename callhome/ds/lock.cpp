/*
 * Wraps the signature mutex in plain functions and pairs it with the call-home database lock. The
 * pair is taken database first and released in reverse, so a thread that holds the signature mutex
 * must not then ask for the pair. Lock and unlock only trace a failure; their callers are not
 * told.
 */
#include <errno.h>
#include <pthread.h>

#include <wob/ch_db.h>
#include <wob/ch_trace.h>

#include "ds/lock.h"

namespace wob::ds {

// Initialized statically, so it can be locked without a prior call to the init function.
pthread_mutex_t g_ds_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace wob::ds

using wob::ds::g_ds_mutex;

extern "C" {

int call_home_ds_mutext_init(void) {
    const int rc = pthread_mutex_init(&g_ds_mutex, nullptr);
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "rc %d", rc);
        return 1;
    }
    return 0;
}

void call_home_ds_lock(void) {
    CH_TRACE(DS, DETAIL, "lock ds mutex");
    if (const int rc = pthread_mutex_lock(&g_ds_mutex); rc != 0) CH_TRACE(DS, ERROR, "rc %d", rc);
}

void call_home_ds_unlock(void) {
    CH_TRACE(DS, DETAIL, "unlock ds mutex");
    if (const int rc = pthread_mutex_unlock(&g_ds_mutex); rc != 0) CH_TRACE(DS, TRACE, "rc %d", rc);
}

void call_home_all_lock(void) {
    CH_TRACE(DS, DETAIL, "lock callhome and ds mutex");
    ch_database_lock();
    call_home_ds_lock();
}

void call_home_all_unlock(void) {
    CH_TRACE(DS, DETAIL, "unlock callhome and ds mutex");
    call_home_ds_unlock();
    ch_database_unlock();
}

}  // extern "C"
