// The mutex behind ch_database_lock and its start-up.
#pragma once

#include <pthread.h>

#include <wob/ch_db.h>

extern "C" {

// Default attributes: process-private, not recursive. Usable before
// ch_mgr_init (it starts as PTHREAD_MUTEX_INITIALIZER); nothing destroys it.
extern pthread_mutex_t ch_database_mutex;

// (Re)creates the mutex with default attributes: 0, or 1 when that fails.
// REQUIRES: no thread holds or waits for the lock.
int ch_mgr_init(void);

}  // extern "C"
