// The engine's two locks: the signature mutex, and the all-lock (the
// call-home database lock, then the signature mutex); their scoped forms.
// Lock order and what each guards: mgr/mgr.h.
#pragma once

#include <pthread.h>

extern "C" {

int call_home_ds_mutext_init(void);
void call_home_ds_lock(void);
void call_home_ds_unlock(void);
void call_home_all_lock(void);
void call_home_all_unlock(void);

}  // extern "C"

namespace wob::ds {

// Process-private, not recursive; guards everything of the engine.
extern pthread_mutex_t g_ds_mutex;

class DsLock {
public:
    DsLock() { call_home_ds_lock(); }
    ~DsLock() { call_home_ds_unlock(); }
    DsLock(const DsLock &) = delete;
    DsLock &operator=(const DsLock &) = delete;
};

class AllLock {
public:
    AllLock() { call_home_all_lock(); }
    ~AllLock() { call_home_all_unlock(); }
    AllLock(const AllLock &) = delete;
    AllLock &operator=(const AllLock &) = delete;
};

// The call under the lock, its result handed back.
template <class Lock, class F>
auto locked(F &&f) {
    Lock lock;
    return f();
}

}  // namespace wob::ds
