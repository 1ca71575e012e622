/*
 * Tries the mutex without blocking; a successful try is undone at once, leaving the lock free.
 */
#include "db_lock_probe.h"

#include <pthread.h>

#include "db/database_lock.h"

namespace wob::doubles {

bool database_lock_held() {
    if (pthread_mutex_trylock(&ch_database_mutex) != 0) return true;
    pthread_mutex_unlock(&ch_database_mutex);
    return false;
}

}  // namespace wob::doubles
