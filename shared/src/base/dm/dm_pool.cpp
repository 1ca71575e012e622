// Dispatch-manager thread pool: threads named after the QDM that loop
// { wait; dispatch } on it, growing while too few of them wait and shrinking
// while too many do, until the QDM is destroyed.
//
// Every count and number lives in the QDM object under its mutex. A pool
// thread holds a reference to the QDM for its whole life, so the object
// outlives its pool. Pool threads leave by returning from their start
// function; the caller that joined the pool returns from the create call.
#include <qel/qel_dm.h>
#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_thread.h>

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dm_internal.h"

namespace {

using qel::dm::Lock;

void *to_arg(qel_dm_handle h) { return reinterpret_cast<void *>(uintptr_t(h)); }
qel_dm_handle from_arg(void *arg) { return qel_dm_handle(reinterpret_cast<uintptr_t>(arg)); }

int16_t tunable(const char *key, int32_t def) {
    int32_t v = def;
    if (qel_ppm_get_integer(key, def, &v) != 0) v = def;
    return int16_t(v);
}

bool pool_exists(const qel_dm_object *qdm) { return qdm->tp_min_wait != 0; }

void clear_pool(qel_dm_object *qdm) {
    qdm->tp_min_wait = qdm->tp_max_wait = qdm->tp_max_threads = 0;
    qdm->tp_wait = nullptr;
    qdm->tp_dispatch = nullptr;
    if (qdm->tp_attr != nullptr) {
        qel_named_free(qdm->tp_attr);
        qdm->tp_attr = nullptr;
    }
}

// destroy waits for the thread count to reach 0 (mu held).
void wake_destroy(qel_dm_object *qdm) {
    if (qel::dm::destroy_pending(qdm)) pthread_cond_broadcast(&qdm->cond);
}

// Marks the calling thread as serving qdm's pool while it is in scope, so
// that a destroy of that QDM from this thread is refused.
class PoolThreadMark {
public:
    explicit PoolThreadMark(qel_dm_handle h) : outer_(qel::dm::pool_thread()) {
        qel::dm::set_pool_thread(h);
    }
    ~PoolThreadMark() { qel::dm::set_pool_thread(outer_); }
    PoolThreadMark(const PoolThreadMark &) = delete;
    PoolThreadMark &operator=(const PoolThreadMark &) = delete;

private:
    qel_dm_handle outer_;
};

void *pool_thread_main(void *arg);
void *created_thread_main(void *arg);

int start_thread(qel_dm_object *qdm, pthread_t *tid, qel_thread_start_fn fn) {
    return qel_thread_create(tid, qdm->tp_attr, fn, to_arg(qdm->handle), qdm->name, 0);
}

// One pool thread's life, the joining caller's too. The thread is counted in
// the waiting and thread counts when it gets here. Returns 0 when it left
// because the QDM is being destroyed or because the pool had enough waiting
// threads, or the wait function's error that made it leave.
int pool_loop(qel_dm_object *qdm, bool joined) {
    const qel_dm_handle h = qdm->handle;
    PoolThreadMark mark(h);
    Lock lock(qdm);
    const qdm_pool_fn wait_fn = qdm->tp_wait;
    const qdm_pool_fn dispatch_fn = qdm->tp_dispatch;
    for (;;) {
        lock.unlock();
        const int rc = wait_fn(h);
        lock.lock();
        --qdm->tp_waiting;
        if (qel::dm::destroy_pending(qdm)) break;
        if (rc != 0) {
            QEL_ERROR_RECORD("%s thread pool wait handler rc=%d", "QDM16", rc);
            --qdm->tp_threads;
            lock.unlock();
            QDM_TRACE(7, "thread-pool thread qdm=%p", static_cast<void *>(qdm));
            return rc;
        }
        // Keep min_wait threads waiting while this one dispatches.
        if (qdm->tp_waiting < qdm->tp_min_wait && qdm->tp_threads < qdm->tp_max_threads) {
            ++qdm->tp_waiting;
            ++qdm->tp_threads;
            lock.unlock();
            pthread_t tid;
            const int crc = start_thread(qdm, &tid, pool_thread_main);
            lock.lock();
            if (crc != 0) {
                QEL_ERROR_RECORD("%s qel_thread_create rc=%d", "QDM27", crc);
                --qdm->tp_waiting;
                --qdm->tp_threads;
            }
            if (qel::dm::destroy_pending(qdm)) break;
        }
        lock.unlock();
        (void)dispatch_fn(h);
        lock.lock();
        if (qel::dm::destroy_pending(qdm)) break;
        ++qdm->tp_waiting;
        // The joined caller stays until the pool ends: it is the thread that
        // made the pool and its call returns only then.
        if (!joined && qdm->tp_waiting > qdm->tp_max_wait) {
            --qdm->tp_waiting;
            --qdm->tp_threads;
            lock.unlock();
            QDM_TRACE(7, "thread-pool thread qdm=%p", static_cast<void *>(qdm));
            return 0;
        }
    }
    --qdm->tp_threads;
    QDM_TRACE(7, "signaling thread of pending destruction =%p", static_cast<void *>(qdm));
    pthread_cond_broadcast(&qdm->cond);
    lock.unlock();
    QDM_TRACE(7, "thread-pool thread qdm=%p", static_cast<void *>(qdm));
    return 0;
}

// A pool thread started by the loop to keep enough threads waiting.
void *pool_thread_main(void *arg) {
    // Already in the pool's thread count, so destroy cannot finish and the
    // handle stays valid until this thread has left.
    qel::dm::Ref qdm(from_arg(arg));
    if (!qdm) return nullptr;
    (void)pthread_detach(pthread_self());
    (void)pool_loop(qdm.get(), false);
    return nullptr;
}

// A thread started by the pool's creation; the creator holds the mutex
// until the creation has finished or been aborted.
void *created_thread_main(void *arg) {
    qel::dm::Ref qdm(from_arg(arg));
    if (!qdm) return nullptr;
    {
        Lock lock(qdm.get());
        if (!pool_exists(qdm.get())) {
            // Creation was aborted; the creator joins this thread.
            --qdm->tp_threads;
            --qdm->tp_waiting;
            wake_destroy(qdm.get());
            return nullptr;
        }
    }
    (void)pthread_detach(pthread_self());
    (void)pool_loop(qdm.get(), false);
    return nullptr;
}

struct ThreadIds {
    void operator()(pthread_t *p) const { qel_named_free(p); }
};

struct PoolSizes {
    int16_t min_wait, max_wait, max_threads;
};

// The caller's sizes, the tunables for those it left at 0 (written back),
// cut to the enforced maximum and put in order.
PoolSizes pool_sizes(qel_dm_threadpool_attr &a) {
    if (a.min_wait == 0)
        a.min_wait = tunable(QEL_PPM_DM_THREADS_MIN_WAIT, QEL_PPM_DM_THREADS_MIN_WAIT_DEFAULT);
    if (a.max_wait == 0)
        a.max_wait = tunable(QEL_PPM_DM_THREADS_MAX_WAIT, QEL_PPM_DM_THREADS_MAX_WAIT_DEFAULT);
    if (a.max_threads == 0)
        a.max_threads = tunable(QEL_PPM_DM_THREADS_MAX, QEL_PPM_DM_THREADS_MAX_DEFAULT);
    PoolSizes n{a.min_wait, a.max_wait, a.max_threads};
    const int16_t cap =
        tunable(QEL_PPM_DM_THREADS_ENFORCE_MAX, QEL_PPM_DM_THREADS_ENFORCE_MAX_DEFAULT);
    if (cap > 0) {
        // Read as unsigned, so a negative number is above any cap.
        for (int16_t *v : {&n.min_wait, &n.max_wait, &n.max_threads})
            if (uint16_t(*v) > uint16_t(cap)) *v = cap;
    }
    if (n.min_wait <= 0) n.min_wait = 1;
    if (n.max_wait < n.min_wait) n.max_wait = n.min_wait;
    if (n.max_threads < n.max_wait) n.max_threads = n.max_wait;
    return n;
}

// Records the pool in the QDM (mu held): 0, or 12 without memory for the
// copy of the thread attributes.
int install_pool(qel_dm_object *qdm, const qel_dm_threadpool_attr &a, const PoolSizes &n,
                 const qel_thread_attr *thread_attr) {
    if (thread_attr != nullptr) {
        auto *copy =
            static_cast<qel_thread_attr *>(qel_named_malloc(sizeof(qel_thread_attr), QEL_MEM_QDM));
        if (copy == nullptr) {
            QDM_NO_MEMORY("QDM14");
            return ENOMEM;
        }
        std::memcpy(copy, thread_attr, sizeof(qel_thread_attr));
        qdm->tp_attr = copy;
    }
    qdm->tp_min_wait = n.min_wait;
    qdm->tp_max_wait = n.max_wait;
    qdm->tp_max_threads = n.max_threads;
    qdm->tp_wait = a.wait_fn != nullptr ? a.wait_fn : qel_dm_wait;
    qdm->tp_dispatch = a.dispatch_fn != nullptr ? a.dispatch_fn : qel_dm_dispatch;
    return 0;
}

// A thread failed to start: the pool is withdrawn, the threads already
// started (the last `started` of tids) are joined without the mutex, and
// the caller's own counts go in every case, since a destroy that started
// meanwhile waits for them. Returns 11.
int abort_creation(qel_dm_object *qdm, Lock &lock, const pthread_t *tids, int count, int started,
                   bool join, int rc) {
    QEL_ERROR_RECORD("%s qel_thread_create rc=%d", "QDM15", rc);
    clear_pool(qdm);
    lock.unlock();
    QEL_ERROR_RECORD("QDM threadpool aborting, joining %d threads", started);
    for (int i = 0; i < started; ++i) {
        const int slot = count - 1 - i;
        const int jrc = pthread_join(tids[slot], nullptr);
        if (jrc != 0) QEL_ERROR_RECORD("QDM threadpool[%d]: %s", slot, std::strerror(jrc));
    }
    lock.lock();
    if (join) {
        --qdm->tp_waiting;
        --qdm->tp_threads;
        wake_destroy(qdm);
    }
    if (!qel::dm::destroy_pending(qdm) && (qdm->tp_waiting != 0 || qdm->tp_threads != 0))
        QEL_ERROR_RECORD("QDM threadpool unexpected: threads %d, waiting %d", int(qdm->tp_threads),
                         int(qdm->tp_waiting));
    lock.unlock();
    QDM_TRACE(7, "threadpool creation aborted");
    return EAGAIN;
}

}  // namespace

extern "C" {

QEL_API int qel_dm_threadpool_attr_init(qel_dm_threadpool_attr *attr) {
    if (attr == nullptr) {
        QDM_INVALID_ARG("QDM12", "attr");
        return EINVAL;
    }
    attr->min_wait = tunable(QEL_PPM_DM_THREADS_MIN_WAIT, QEL_PPM_DM_THREADS_MIN_WAIT_DEFAULT);
    attr->max_wait = tunable(QEL_PPM_DM_THREADS_MAX_WAIT, QEL_PPM_DM_THREADS_MAX_WAIT_DEFAULT);
    attr->max_threads = tunable(QEL_PPM_DM_THREADS_MAX, QEL_PPM_DM_THREADS_MAX_DEFAULT);
    attr->wait_fn = nullptr;
    attr->dispatch_fn = nullptr;
    return 0;
}

QEL_API int qel_dm_threadpool_create(qel_dm_handle handle, uint32_t flags,
                                     qel_dm_threadpool_attr *attr,
                                     struct qel_thread_attr_ *thread_attr) {
    qel::dm::Ref ref(handle);
    if (!ref) {
        QDM_INVALID_ARG("QDM13", "qdm");
        return EINVAL;
    }
    qel_dm_object *const qdm = ref.get();
    QDM_TRACE(7, "initializing new QDM threadpool qdmh=%p, flags=0x%x, tp_attr=%p, thread_attr=%p",
              static_cast<void *>(qdm), flags, static_cast<void *>(attr),
              static_cast<void *>(thread_attr));

    qel_dm_threadpool_attr local{};
    qel_dm_threadpool_attr &a = attr != nullptr ? *attr : local;
    const PoolSizes sizes = pool_sizes(a);
    const bool join = (flags & QEL_DM_THREADPOOL_JOIN) != 0;

    Lock lock(qdm);
    if (qel::dm::destroy_pending(qdm)) return EINVAL;
    if (pool_exists(qdm)) {
        QEL_ERROR_RECORD("QDM QDM thread pool create - already created");
        return EBUSY;
    }
    if (int rc = install_pool(qdm, a, sizes, thread_attr); rc != 0) return rc;

    int count = sizes.min_wait + (sizes.max_wait > sizes.min_wait ? 1 : 0);
    if (join) {
        qdm->tp_waiting = 1;
        qdm->tp_threads = 1;
        --count;
    }
    QDM_TRACE(3, "threadpool init: calculated thread count=%d maxwait=%d", count,
              int(sizes.max_wait));
    std::unique_ptr<pthread_t, ThreadIds> tids(static_cast<pthread_t *>(
        qel_named_calloc(size_t(count > 0 ? count : 1), sizeof(pthread_t), QEL_MEM_QDM)));
    if (tids == nullptr) {
        clear_pool(qdm);
        if (join) qdm->tp_waiting = qdm->tp_threads = 0;
        QDM_NO_MEMORY("QDM39");
        return ENOMEM;
    }

    int started = 0;
    for (int slot = count - 1; slot >= 0; --slot) {
        const int rc = start_thread(qdm, &tids.get()[slot], created_thread_main);
        if (rc != 0) return abort_creation(qdm, lock, tids.get(), count, started, join, rc);
        ++started;
        ++qdm->tp_threads;
        ++qdm->tp_waiting;
    }
    lock.unlock();
    tids.reset();
    if (!join) return 0;
    QDM_TRACE(7, "start qdm execution");
    return pool_loop(qdm, true);
}

}  // extern "C"
