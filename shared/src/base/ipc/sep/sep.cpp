// Signal end points. Senders OR flags into the shared word and signal the
// condition; the owner's thread turns pending flags into one job at a time on
// the channel's QDM, and a signal of messages alone wakes instead the owner's
// threads waiting for synchronous replies while any are counted. A sender
// skips the lock when its flags are already pending, so a burst costs one
// wake-up: that unlocked test and the job's clearing before it drains are
// both read-modify-writes of the flags word, ordered with each other, or a
// wake-up could be lost.
#include <qel/qel_ipc.h>
#include <qel/qel_shm.h>
#include <qel/qel_thread.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "error_record.h"
#include "ipc_trace.h"
#include "pthread_lock.h"
#include "robust_lock.h"
#include "sep_first.h"
#include "sep_layout.h"

namespace qel::ipc {
namespace {

using qel::shm::robust_lock;
using qel::shm::RobustGuard;

constexpr const char *kThreadName = "QEL IPC Condvar Thread";
constexpr long kLockLookMs = 50;        // how often a thread waiting for the shared mutex looks at its stop flag
constexpr uint32_t kStopWaits = 10;     // destroy's waits for the thread's end
constexpr long kStopWaitMs = 200;       // each of them

// Set on an end point's thread when its job destroyed that end point: the
// thread then leaves without touching the end point again.
thread_local bool t_destroyed_self = false;

std::atomic<SepFirst> g_first{nullptr};

std::atomic_ref<uint32_t> flags_of(qel_sep_shm *s) { return std::atomic_ref<uint32_t>(s->flags); }

// The process part's own mutex, held for a scope.
class PartLock {
public:
    explicit PartLock(qel_sep *sep) noexcept : ref_(&sep->mutex), lock_(ref_) {}

private:
    qel::PthreadMutexRef ref_;
    std::lock_guard<qel::PthreadMutexRef> lock_;
};

// The stop flag is the process's own: no word a peer can write keeps the
// thread from leaving.
std::atomic_ref<uint8_t> stop_of(qel_sep *sep) { return std::atomic_ref<uint8_t>(sep->stop); }
bool stopping(qel_sep *sep) { return stop_of(sep).load() != 0; }

timespec realtime_after(long ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// The shared mutex, revived when its holder died, unless the end point is
// told to stop first: a peer may hold it for ever. 0 with it held.
int lock_unless_stopped(qel_sep_shm *s, qel_sep *sep) {
    for (;;) {
        const timespec until = realtime_after(kLockLookMs);
        int rc = pthread_mutex_timedlock(&s->mutex, &until);
        if (rc == EOWNERDEAD) {
            rc = qel_revive_and_monitor_mutex(&s->mutex);
            if (rc != 0) {
                pthread_mutex_unlock(&s->mutex);
                return ENOTRECOVERABLE;
            }
        }
        if (rc != ETIMEDOUT) return rc;
        if (stopping(sep)) return ETIMEDOUT;
    }
}

// The state and flags are single words, whole at every instant; a holder
// that died left nothing half-done.
RobustGuard shared_guard(qel_sep_shm *s) {
    return RobustGuard(&s->mutex, [] {});
}

void record(const char *where, const char *what, int err) {
    QEL_ERROR_RECORD("pid: %d %s: %s err=%d", int(getpid()), where, what, err);
}

std::atomic_ref<uint32_t> seq_of(qel_sep_shm *s) { return std::atomic_ref<uint32_t>(s->cond.seq); }
std::atomic_ref<uint32_t> reply_of(qel_sep_shm *s) { return std::atomic_ref<uint32_t>(s->cond.reply_seq); }
std::atomic_ref<uint32_t> sleepers_of(qel_sep_shm *s) {
    return std::atomic_ref<uint32_t>(s->cond.reply_sleepers);
}

int wake_word(uint32_t *word, int count) {
    return syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0) < 0 ? errno : 0;
}

// A signal in two steps: the bump under the shared mutex, so that a
// waiter that looked under it cannot miss it, and the wake-up after the
// mutex is released, so that the woken thread does not find it held.
void bump_shared(qel_sep_shm *s) { seq_of(s).fetch_add(1); }
int wake_shared(qel_sep_shm *s) { return wake_word(&s->cond.seq, 1); }

// After the reply word was moved: a taker that is not asleep sees the move
// before it sleeps (both sides are sequentially consistent).
int wake_takers(qel_sep_shm *s) {
    return sleepers_of(s).load() != 0 ? wake_word(&s->cond.reply_seq, INT32_MAX) : 0;
}

// Releases the shared mutex, runs meanwhile() without it, sleeps until a
// signal that came after the mutex was released, and takes the mutex again
// (reviving it when its holder died meanwhile). REQUIRES: the mutex held.
// Returns 0 with it held again, or ENOTRECOVERABLE without it.
// A stop told after the sequence was read moves it too: the wait returns.
template <class Meanwhile>
int wait_shared(qel_sep *sep, qel_sep_shm *s, Meanwhile &&meanwhile) {
    const uint32_t seq = seq_of(s).load();
    pthread_mutex_unlock(&s->mutex);
    meanwhile();
    while (!stopping(sep) && syscall(SYS_futex, &s->cond.seq, FUTEX_WAIT, seq, nullptr, nullptr, 0) < 0 &&
           errno == EINTR) {
    }
    return lock_unless_stopped(s, sep);
}

void *condvar_thread_main(void *arg) {
    auto *sep = static_cast<qel_sep *>(arg);
    qel_sep_shm *s = *sep->shared;
    const qel_dm_handle qdm = sep->qdm;
    const qel_dm_exec_handler job = sep->job;
    const uint64_t chan = sep->chan;

    bool held = lock_unless_stopped(s, sep) == 0;
    while (held && !stopping(sep) && s->state != QEL_SEP_STATE_DESTROYING) {
        const uint32_t pending = flags_of(s).load(std::memory_order_relaxed);
        if (pending != 0 && qdm == 0) {
            pthread_mutex_unlock(&s->mutex);
            job(0, chan, 0);
            if (t_destroyed_self) return nullptr;
            held = lock_unless_stopped(s, sep) == 0;
            continue;
        }
        // The job is posted without the mutex: the job takes it to read the
        // flags, and would often find it held by this thread otherwise.
        const int rc = wait_shared(sep, s, [&] {
            if (pending == 0) return;
            // A signal that comes after this look bumps the sequence this
            // thread waits on: it is looked at after the wait.
            if (SepFirst first = g_first.load(std::memory_order_acquire);
                first != nullptr && (pending & QEL_IPC_SIG_MSG) != 0 && first(job, chan) &&
                flags_of(s).fetch_or(0) == 0)
                return;
            const int erc = qel_dm_execute(qdm, job, chan, 0);
            if (erc != 0) record("condvar_thread_main", "qel_dm_execute failed", erc);
        });
        if (rc != 0) {
            if (rc != ETIMEDOUT) record("condvar_thread_main", "qel_thread_cond_wait failed", rc);
            held = false;
        }
    }
    if (held) {
        QEL_IPC_TRACE(1, "pid: %d [SIG%d] %s 0x%x", int(getpid()), int(sep->ep_id),
                      "CVT: exited loop st=", s->state);
        pthread_mutex_unlock(&s->mutex);
    }
    {
        PartLock lock(sep);
        sep->running = 0;
        pthread_cond_signal(&sep->cond);
    }
    return nullptr;
}

}  // namespace

void set_sep_first(SepFirst first) noexcept { g_first.store(first, std::memory_order_release); }

uint32_t take_sep_flags(qel_sep_shm *shared, uint32_t flags) noexcept {
    RobustGuard g = shared_guard(shared);
    if (!g.ok()) return 0;
    return flags_of(shared).fetch_and(~flags) & flags;  // pairs with the sender's unlocked test
}

bool join_takers(qel_sep_shm *shared, uint32_t *seq_out) noexcept {
    RobustGuard g = shared_guard(shared);
    if (!g.ok() || shared->state != QEL_SEP_STATE_SERVED) return false;
    shared->cond.takers += 1;
    *seq_out = reply_of(shared).load();
    return true;
}

void leave_takers(qel_sep_shm *shared) noexcept {
    bool hand = false;
    {
        RobustGuard g = shared_guard(shared);
        if (!g.ok()) return;
        if (shared->cond.takers > 0) shared->cond.takers -= 1;
        // A signal that woke the takers and that none of them took.
        hand = shared->cond.takers == 0 && shared->state == QEL_SEP_STATE_SERVED &&
               (flags_of(shared).load() & QEL_IPC_SIG_MSG) != 0;
        if (hand) bump_shared(shared);
    }
    if (hand) wake_shared(shared);
}

uint32_t reply_seq(qel_sep_shm *shared) noexcept { return reply_of(shared).load(); }

void wait_reply_word(qel_sep_shm *shared, uint32_t seq, uint32_t ms) noexcept {
    const timespec rel{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    sleepers_of(shared).fetch_add(1);
    syscall(SYS_futex, &shared->cond.reply_seq, FUTEX_WAIT, seq, &rel, nullptr, 0);
    sleepers_of(shared).fetch_sub(1);
}

void wake_reply_word(qel_sep_shm *shared) noexcept {
    reply_of(shared).fetch_add(1);
    wake_takers(shared);
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API int qel_sep_shm_init_once(qel_sep_shm *shared) {
    if (shared == nullptr) return EINVAL;
    shared->state = QEL_SEP_STATE_IDLE;
    shared->flags = 0;
    int rc = qel_init_shared_mutex(&shared->mutex);
    if (rc != 0) {
        record("qel_sep_shm_init_once", "qel_init_shared_mutex fail", rc);
        return rc;
    }
    shared->cond = SharedCond{};
    return 0;
}

QEL_API int qel_sep_init_once(qel_sep *sep) {
    if (sep == nullptr) return EINVAL;
    *sep = qel_sep{};
    int rc = pthread_mutex_init(&sep->mutex, nullptr);
    if (rc != 0) return rc;
    rc = pthread_cond_init(&sep->cond, nullptr);
    if (rc != 0) pthread_mutex_destroy(&sep->mutex);
    return rc;
}

QEL_API int qel_sep_init(uint16_t ep_id, qel_sep *sep, qel_sep_shm **shared_out,
                         qel_sep_shm *shared, qel_dm_handle qdm, qel_dm_exec_handler job,
                         uint64_t chan) {
    if (sep == nullptr || shared_out == nullptr || shared == nullptr || job == nullptr)
        return EINVAL;
    uint32_t old_state;
    {
        RobustGuard g = shared_guard(shared);
        if (!g.ok()) return g.error();
        old_state = shared->state;
        if (old_state != QEL_SEP_STATE_IDLE) {
            const uint32_t flags = flags_of(shared).exchange(0);
            QEL_IPC_TRACE(1, "pid: %d %s: epid:%d, flags=0x%x", int(getpid()), "qel_sep_init",
                          int(ep_id), flags);
        } else {
            flags_of(shared).store(0);
        }
        // Served before the thread starts, so that it never sees a previous
        // owner's destroy state; a previous owner's takers are gone.
        shared->state = QEL_SEP_STATE_SERVED;
        shared->cond.takers = 0;
        sleepers_of(shared).store(0);
    }
    *shared_out = shared;
    sep->ep_id = ep_id;
    sep->qdm = qdm;
    sep->job = job;
    sep->chan = chan;
    sep->shared = shared_out;
    stop_of(sep).store(0);
    sep->running = 1;
    const int rc = qel_thread_create(&sep->tid, nullptr, condvar_thread_main, sep, kThreadName, 0);
    if (rc != 0) {
        sep->running = 0;
        record("qel_sep_init", "qel_thread_create condvar thread failed", rc);
        RobustGuard g = shared_guard(shared);
        if (g.ok()) shared->state = old_state;
        return rc;
    }
    sep->started = 1;
    return 0;
}

QEL_API int qel_sep_open(void *, qel_sep_shm **peer, qel_sep_shm *shared) {
    if (peer == nullptr || shared == nullptr) return EINVAL;
    RobustGuard g = shared_guard(shared);
    if (!g.ok()) return g.error();
    if (shared->state == QEL_SEP_STATE_SERVED) {
        *peer = shared;
        return 0;
    }
    QEL_ERROR_RECORD("pid: %d SEP shm state=%u", int(getpid()), shared->state & 0x1ffu);
    return EAGAIN;
}

QEL_API void qel_sep_close(void *, qel_sep_shm **peer) {
    if (peer != nullptr) *peer = nullptr;
}

QEL_API int qel_sep_signal(qel_sep_shm *peer, uint32_t flags) {
    if (peer == nullptr) return 0;
    // A read-modify-write, not a plain load: it is ordered with the job's
    // clearing exchange, so either we see the flags cleared, or the job that
    // cleared them sees what we queued before signalling.
    if ((flags_of(peer).fetch_or(0) & flags) == flags) return 0;
    bool to_takers = false;
    {
        RobustGuard g = shared_guard(peer);
        if (!g.ok()) return g.error();
        if (peer->state != QEL_SEP_STATE_SERVED) return 0;
        flags_of(peer).fetch_or(flags);
        // Messages alone go to the threads waiting for their replies, when
        // there are any: they take the signal themselves.
        to_takers = peer->cond.takers != 0 && flags == QEL_IPC_SIG_MSG;
        if (to_takers) reply_of(peer).fetch_add(1);
        else bump_shared(peer);
    }
    const int rc = to_takers ? wake_takers(peer) : wake_shared(peer);
    if (rc != 0) {
        record("qel_sep_signal", "Signaling to remote sep failed", rc);
        record("qel_sep_signal", "qel_thread_cond_signal failed", rc);
    }
    return rc;
}

QEL_API uint32_t qel_sep_get_signals(qel_sep_shm *shared) {
    if (shared == nullptr) return 0;
    uint32_t flags = 0;
    {
        RobustGuard g = shared_guard(shared);
        if (!g.ok()) return 0;
        flags = flags_of(shared).exchange(0);  // pairs with the sender's unlocked test
    }
    return flags;
}

QEL_API void qel_sep_destroy(qel_sep *sep) {
    if (sep == nullptr || sep->shared == nullptr || *sep->shared == nullptr) return;
    qel_sep_shm *s = *sep->shared;
    uint32_t running;
    {
        PartLock lock(sep);
        running = sep->running;
    }
    // The stop flag decides; the shared state tells the peers, when its
    // mutex can be had. The sequence moves after the flag is set, so that
    // the thread either sees the flag or wakes from its wait.
    stop_of(sep).store(1);
    const bool locked = lock_unless_stopped(s, sep) == 0;
    if (locked) {
        if (s->state == QEL_SEP_STATE_SERVED) {
            s->state = QEL_SEP_STATE_DESTROYING;
            QEL_IPC_TRACE(1, "pid: %d [SIG%d] %s %d", int(getpid()), int(sep->ep_id),
                          "SEP_DESTROY: signaling CVT", int(running));
        }
        pthread_mutex_unlock(&s->mutex);
    }
    bump_shared(s);
    wake_shared(s);
    if (sep->started) {
        sep->started = 0;
        if (pthread_equal(sep->tid, pthread_self())) {
            // Called from the end point's own job: it cannot wait for itself.
            pthread_detach(sep->tid);
            t_destroyed_self = true;
        } else {
            bool ended;
            {
                PartLock lock(sep);
                for (uint32_t i = 0; sep->running && i < kStopWaits; ++i) {
                    QEL_IPC_TRACE(2, "pid: %d [SIG%d] %s", int(getpid()), int(sep->ep_id),
                                  "SEP_DESTROY: waiting for CVT to signal me");
                    const timespec until = realtime_after(kStopWaitMs);
                    pthread_cond_timedwait(&sep->cond, &sep->mutex, &until);
                }
                ended = sep->running == 0;
            }
            if (ended) {
                pthread_join(sep->tid, nullptr);
            } else {
                record("qel_sep_destroy", "condvar thread did not stop, left detached", ETIMEDOUT);
                pthread_detach(sep->tid);
            }
        }
    }
    if (lock_unless_stopped(s, sep) == 0) {
        s->state = QEL_SEP_STATE_IDLE;
        pthread_mutex_unlock(&s->mutex);
    } else {
        std::atomic_ref<uint32_t>(s->state).store(QEL_SEP_STATE_IDLE);
    }
}

}  // extern "C"
