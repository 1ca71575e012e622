// A pthread mutex as a Lockable, so std::lock_guard and std::unique_lock
// work with the mutexes that live in C structs and globals. It does not own
// the mutex. A failing lock or unlock (error-checking and robust mutexes can
// fail) goes to the optional report hook; without one it is ignored, as the
// hand-written guards did.
#pragma once

#include <pthread.h>

namespace qel {

class PthreadMutexRef {
public:
    // rc is the pthread result; locking tells lock from unlock.
    using Report = void (*)(int rc, bool locking) noexcept;

    constexpr explicit PthreadMutexRef(pthread_mutex_t *mu, Report report = nullptr) noexcept
        : mu_(mu), report_(report) {}

    void lock() noexcept {
        const int rc = pthread_mutex_lock(mu_);
        if (rc != 0 && report_ != nullptr) report_(rc, true);
    }
    void unlock() noexcept {
        const int rc = pthread_mutex_unlock(mu_);
        if (rc != 0 && report_ != nullptr) report_(rc, false);
    }
    bool try_lock() noexcept { return pthread_mutex_trylock(mu_) == 0; }

    pthread_mutex_t *native_handle() const noexcept { return mu_; }

private:
    pthread_mutex_t *mu_;
    Report report_;
};

}  // namespace qel
