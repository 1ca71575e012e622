// Sync variables: a counter with a target on which threads wait.
#include "syncvar.h"
#include "report.h"

#include <qel/qel_thread.h>

#include <sched.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace {

// Holds the variable's mutex for a scope, so that the several returns of a wait all release it.
class Locked {
public:
    explicit Locked(pym_syncvar_ *sv) : sv_(sv) { pthread_mutex_lock(&sv_->mutex); }
    ~Locked() { pthread_mutex_unlock(&sv_->mutex); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pym_syncvar_ *sv_;
};

// Timed waits on this condition read their deadline on the monotonic clock, so it must match the
// clock that deadline_after uses.
bool init_cond(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Called with the mutex held.
int32_t changed(pym_syncvar_ *sv, int32_t now) {
    // Only an exact hit wakes the waiters: with a target of 4, a step from 3 to 5 wakes none.
    // Broadcast, as several threads may wait for the same target.
    if (now == sv->target.load(std::memory_order_relaxed)) pthread_cond_broadcast(&sv->cond);
    return now;
}

// The atomics let spin_briefly ask this without the mutex; the answer is binding only while the
// mutex is held.
bool waiting(const pym_syncvar_ *sv) {
    return sv->current.load(std::memory_order_acquire) != sv->target.load(std::memory_order_acquire) &&
           sv->notify.load(std::memory_order_acquire) == 0;
}

// Hand-offs between threads usually complete within microseconds: look for
// a while before sleeping on the condition, as a futex wake-up costs far more.
void spin_briefly(const pym_syncvar_ *sv) {
    for (int i = 0; i < 200 && waiting(sv); ++i) {
        // The first 128 rounds stay on the processor; up to 72 more yield it, so that the thread
        // being waited for can run if it shares the core.
        if (i < 128)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
}

timespec deadline_after(uint32_t ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second: 1500 ms added to 0.9 s gives 1 s and
    // 1,400,000,000 ns, which becomes 2.4 s.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

}  // namespace

PYM_API pym_syncvar *pym_syncvar_alloc(int32_t current, int32_t target) {
    auto *sv = new (std::nothrow) pym_syncvar_();
    if (!sv) return nullptr;
    if (pthread_mutex_init(&sv->mutex, nullptr) != 0) {
        delete sv;
        return nullptr;
    }
    if (!init_cond(&sv->cond)) {
        pthread_mutex_destroy(&sv->mutex);
        delete sv;
        return nullptr;
    }
    sv->current.store(current);
    sv->target.store(target);
    return sv;
}

PYM_API void pym_syncvar_free(pym_syncvar *sv) {
    if (!sv) return;
    pthread_cond_destroy(&sv->cond);
    pthread_mutex_destroy(&sv->mutex);
    delete sv;
}

PYM_API int32_t pym_syncvar_add(pym_syncvar *sv, int32_t n) {
    if (!sv) return 0;
    Locked lock(sv);
    // Added as unsigned so that an overflow wraps round, where signed addition would be undefined:
    // 2147483647 plus 1 gives -2147483648.
    const int32_t now = static_cast<int32_t>(static_cast<uint32_t>(sv->current.load()) +
                                             static_cast<uint32_t>(n));
    sv->current.store(now);
    return changed(sv, now);
}

PYM_API int32_t pym_syncvar_or(pym_syncvar *sv, int32_t bits) {
    if (!sv) return 0;
    Locked lock(sv);
    const int32_t now = sv->current.load() | bits;
    sv->current.store(now);
    return changed(sv, now);
}

PYM_API void pym_syncvar_reinit(pym_syncvar *sv, int32_t current, int32_t target) {
    if (!sv) return;
    Locked lock(sv);
    sv->current.store(current);
    sv->target.store(target);
}

// Returns 0 once the target is reached, the notify code if one was set (even when the target is
// reached too), or ETIMEDOUT.
PYM_API int pym_syncvar_wait(pym_syncvar *sv, uint32_t timeout_ms) {
    if (!sv) return 22;
    // One deadline for the whole wait, so that wake-ups that do not end it
    // (and steps of the real-time clock) do not move it.
    const timespec deadline = deadline_after(timeout_ms);
    // Spins before taking the mutex, since the thread that changes the value needs that mutex.
    spin_briefly(sv);
    Locked lock(sv);
    // Checked again under the mutex, which changes also take: none can slip in between this check
    // and the sleep, and spurious wake-ups just loop.
    while (waiting(sv)) {
        // A timeout of 0 waits without limit, and the deadline goes unused.
        if (timeout_ms == 0) {
            qel_thread_cond_wait(&sv->cond, &sv->mutex);
            continue;
        }
        int rc = pthread_cond_timedwait(&sv->cond, &sv->mutex, &deadline);
        if (rc == ETIMEDOUT) {
            // The value may have changed just as time ran out, before the mutex was taken back;
            // that counts as success.
            if (waiting(sv)) return ETIMEDOUT;
            break;
        }
        if (rc != 0) return rc;
    }
    return sv->notify.load();
}

PYM_API void pym_syncvar_notify(pym_syncvar *sv, int32_t code) {
    // Code 0 stands for no notification, so it cannot be sent. Any other code stays stored, and
    // later waits return it at once.
    if (!sv || code == 0) return;
    Locked lock(sv);
    sv->notify.store(code);
    pthread_cond_broadcast(&sv->cond);
}

PYM_API int32_t pym_syncvar_get_current(const pym_syncvar *sv) {
    return sv ? sv->current.load() : 0;
}

PYM_API int32_t pym_syncvar_get_target(const pym_syncvar *sv) {
    return sv ? sv->target.load() : 0;
}
