// Internal: locking the robust process-shared mutexes of shared segments.
//
// A peer may die holding one. The next locker then owns the mutex with
// EOWNERDEAD: it repairs what the mutex guards, and only then marks the mutex
// consistent, so that nobody ever sees the half-done step.
#pragma once

#include <qel/qel_shm.h>

#include <pthread.h>

#include <cerrno>

namespace qel::shm {

// 0 with the mutex held, or the error of locking. repair() runs first when
// the previous holder died.
template <class Repair>
int robust_lock(pthread_mutex_t *m, Repair &&repair) noexcept {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        repair();
        rc = qel_revive_and_monitor_mutex(m);
        if (rc != 0) {
            pthread_mutex_unlock(m);
            return ENOTRECOVERABLE;
        }
    }
    return rc;
}

// Holds a robust mutex for a scope; ok() tells whether it was taken.
class RobustGuard {
public:
    template <class Repair>
    RobustGuard(pthread_mutex_t *m, Repair &&repair) noexcept
        : m_(m), rc_(robust_lock(m, static_cast<Repair &&>(repair))) {}
    ~RobustGuard() {
        if (rc_ == 0) pthread_mutex_unlock(m_);
    }
    RobustGuard(const RobustGuard &) = delete;
    RobustGuard &operator=(const RobustGuard &) = delete;

    bool ok() const { return rc_ == 0; }
    int error() const { return rc_; }

private:
    pthread_mutex_t *m_;
    int rc_;
};

}  // namespace qel::shm
