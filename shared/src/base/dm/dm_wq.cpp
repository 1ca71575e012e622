// Watched queues: a FIFO of the caller's items whose change from drained to
// holding items queues one delivery job on the QDM it is registered with.
//
// Handles are ids of the pool "QDM watched queue id manager"; the creator
// holds the owner's reference and every operation takes one of its own.
// Destroy withdraws the handle; while a delivery is outstanding and items are
// queued, the owner's reference is left to the consumer, whose dequeue of the
// last item drops it.
#include <qel/qel_dm.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_ppm.h>
#include <qel/qel_queue.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "dm_internal.h"

namespace {

struct WatchedQueue {
    qel_queue queue;
    const char *name;  // the caller's, not copied
    uint32_t max_size;
    uint8_t locked;
    qel_dm_handle qdm;  // registered with; 0: none
    uint32_t id;
    qel_dm_wq_handler handler;  // none: explicit registration
    void *ctx;
    pthread_mutex_t mu;  // made only when locked
    uint8_t needs_wake;  // the next enqueue queues a delivery job
    // Taken when a delivery job is queued: the handler and, with one, the
    // context, without one the id. The job reads them under the mutex.
    qel_dm_wq_handler delivery_handler;
    uint64_t delivery_arg;
    uint8_t withdrawn;       // destroy ran
    uint8_t owner_ref_left;  // destroy left the owner's reference to the consumer
    qel_dm_watched_queue handle;
};

constexpr uint32_t kPoolNotCreated = 0;
std::atomic<uint32_t> g_pool{kPoolNotCreated};

void queue_free(void *ctx, void *) {
    auto *q = static_cast<WatchedQueue *>(ctx);
    if (q->locked) pthread_mutex_destroy(&q->mu);
    qel_named_free(q);
}

// The pool, made once under the QDM global mutex: 0 or 12.
int pool_setup() {
    if (g_pool.load(std::memory_order_acquire) != kPoolNotCreated) return 0;
    std::lock_guard lock(qel::dm::global_mutex());
    if (g_pool.load(std::memory_order_relaxed) != kPoolNotCreated) return 0;
    int32_t max = QEL_PPM_QDM_WQ_MAX_INSTANCES_DEFAULT;
    if (qel_ppm_get_integer(QEL_PPM_QDM_WQ_MAX_INSTANCES, QEL_PPM_QDM_WQ_MAX_INSTANCES_DEFAULT,
                            &max) != 0)
        max = QEL_PPM_QDM_WQ_MAX_INSTANCES_DEFAULT;
    qel_idm_pool_handle pool = 0;
    if (max <= 0 ||
        qel_idm_pool_create("QDM watched queue id manager", uint32_t(max), 0, &pool) != 0)
        return ENOMEM;
    (void)qel_idm_set_destructor(pool, queue_free, nullptr);
    g_pool.store(pool, std::memory_order_release);
    return 0;
}

uint32_t pool() { return g_pool.load(std::memory_order_acquire); }

bool valid_handle(qel_dm_watched_queue h) {
    return h != 0 && h <= UINT32_MAX && pool() != kPoolNotCreated;
}

enum class Find { kLive, kAny };

// A looked-up queue, released on scope exit.
class QueueRef {
public:
    QueueRef(qel_dm_watched_queue h, Find find) {
        if (!valid_handle(h)) return;
        const qel_idm_id id = qel_idm_id(h);
        q_ = static_cast<WatchedQueue *>(find == Find::kLive
                                             ? qel_idm_lookup_and_retain_id(pool(), id)
                                             : qel_idm_lookup_and_retain_any_id(pool(), id));
    }
    ~QueueRef() {
        if (q_ != nullptr) (void)qel_idm_release_id(pool(), qel_idm_id(q_->handle));
    }
    QueueRef(const QueueRef &) = delete;
    QueueRef &operator=(const QueueRef &) = delete;
    explicit operator bool() const { return q_ != nullptr; }
    WatchedQueue *operator->() const { return q_; }
    WatchedQueue *get() const { return q_; }
    // The caller has dropped this reference itself.
    void forget() { q_ = nullptr; }

private:
    WatchedQueue *q_ = nullptr;
};

// The queue's mutex for a scope, when it has one.
class QueueLock {
public:
    explicit QueueLock(WatchedQueue *q) : q_(q) {
        if (q_->locked) pthread_mutex_lock(&q_->mu);
    }
    ~QueueLock() {
        if (held_) unlock();
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    void unlock() {
        held_ = false;
        if (q_->locked) pthread_mutex_unlock(&q_->mu);
    }

private:
    WatchedQueue *q_;
    bool held_ = true;
};

void delivery_job(qel_dm_handle, uint64_t handle, uint64_t);

// Takes the delivery snapshot from the current registration and queues the
// job (the queue's lock held). 0 or the QDM's refusal.
int queue_delivery(WatchedQueue *q) {
    q->delivery_handler = q->handler;
    q->delivery_arg = q->handler != nullptr ? uint64_t(reinterpret_cast<uintptr_t>(q->ctx)) : q->id;
    const int rc = qel_dm_execute(q->qdm, delivery_job, q->handle, 0);
    if (rc == 0) q->needs_wake = 0;
    return rc;
}

// Runs on a serving thread of the QDM.
void delivery_job(qel_dm_handle, uint64_t handle, uint64_t) {
    QueueRef q(handle, Find::kAny);
    if (!q) {
        QDM_INVALID_ARG("QDM122", "h");
        return;
    }
    qel_dm_wq_handler handler;
    uint64_t arg;
    {
        QueueLock lock(q.get());
        handler = q->delivery_handler;
        arg = q->delivery_arg;
    }
    if (handler != nullptr)
        handler(handle, reinterpret_cast<void *>(uintptr_t(arg)));
    else
        qel_dm_xd_set(QDM_XD_EVENT_WATCHED_QUEUE, uint32_t(arg));
}

void *qdm_ptr(qel_dm_handle qdm) { return reinterpret_cast<void *>(uintptr_t(qdm)); }

int do_register(qel_dm_handle qdm, qel_dm_watched_queue wq, qel_dm_wq_handler handler, void *ctx,
                bool xd) {
    if ((!xd && handler == nullptr) || qel_dm_is_handle(qdm) == 0) return EINVAL;
    QueueRef q(wq, xd ? Find::kAny : Find::kLive);
    if (!q) {
        if (!xd) QDM_INVALID_ARG("QDM117", "h");
        return EINVAL;
    }
    QueueLock lock(q.get());
    if (q->withdrawn) {
        if (xd) QDM_INVALID_ARG("QDM119", "h");
        return EINVAL;
    }
    if (q->qdm != 0) {
        if (q->qdm == qdm) {
            if (xd)
                QEL_ERROR_RECORD("QDM QDM wq xd reg: same qdm already registered");
            else
                QEL_ERROR_RECORD("QDM QDM wq reg: same qdm already registered");
            return EBUSY;
        }
        if (xd)
            QEL_ERROR_RECORD("QDM QDM wq xd reg: other qdm already registered");
        else
            QEL_ERROR_RECORD("QDM QDM wq reg: other qdm already registered");
        return EINVAL;
    }
    QDM_TRACE(3, "adding watched queue to qdm=%p, wq=%p, handler=%p, ctx=%p", qdm_ptr(qdm),
              static_cast<void *>(q.get()), reinterpret_cast<void *>(handler), ctx);
    q->qdm = qdm;
    q->handler = handler;
    q->ctx = ctx;
    // A refused job leaves needs wake set: the next enqueue tries again.
    if (!qel_queue_empty(&q->queue)) (void)queue_delivery(q.get());
    return 0;
}

}  // namespace

extern "C" {

QEL_API int qel_dm_watched_queue_attr_init(qel_dm_watched_queue_attr *attr) {
    if (attr == nullptr) return EINVAL;
    *attr = qel_dm_watched_queue_attr{};
    return 0;
}

QEL_API int qel_dm_watched_queue_create(const char *name, uint32_t id,
                                        const qel_dm_watched_queue_attr *attr,
                                        qel_dm_watched_queue *out) {
    if (out == nullptr) {
        QDM_INVALID_ARG("QDM113", "handle");
        return EINVAL;
    }
    *out = 0;
    if (pool_setup() != 0) return ENOMEM;
    auto *q = static_cast<WatchedQueue *>(qel_named_calloc(1, sizeof(WatchedQueue), QEL_MEM_QDM));
    if (q == nullptr) {
        QDM_NO_MEMORY("QDM114");
        return ENOMEM;
    }
    QDM_TRACE(3, "allocating new watched queue name=%s, id=%d, attr=%p, handler=%p",
              name != nullptr ? name : "", int(id), static_cast<const void *>(attr),
              static_cast<void *>(nullptr));
    q->name = name;
    q->id = id;
    q->needs_wake = 1;
    if (attr != nullptr) {
        q->max_size = attr->max_size;
        q->locked = attr->locked != 0 ? 1 : 0;
    }
    if (q->locked) {
        const int rc = pthread_mutex_init(&q->mu, nullptr);
        if (rc != 0) {
            qel_named_free(q);
            return rc;
        }
    }
    // The maximum is kept as a plain int by the queue; larger values mean
    // no practical bound either way.
    qel_queue_init(&q->queue, q->max_size > uint32_t(INT32_MAX) ? INT32_MAX : int(q->max_size));
    qel_idm_id handle = 0;
    if (qel_idm_get_id(pool(), q, &handle) != 0) {
        if (q->locked) pthread_mutex_destroy(&q->mu);
        qel_named_free(q);
        return ENOMEM;
    }
    // Written before the handle is handed out; constant afterwards.
    q->handle = handle;
    *out = handle;
    return 0;
}

QEL_API int qel_dm_watched_queue_destroy(qel_dm_watched_queue *wq) {
    if (wq == nullptr) {
        QDM_INVALID_ARG("QDM115", "handle");
        return EINVAL;
    }
    QueueRef q(*wq, Find::kLive);
    if (!q) return EINVAL;
    WatchedQueue *const rec = q.get();
    QueueLock lock(rec);
    if (rec->withdrawn) return EINVAL;  // a racing destroy got here first
    // Drops the reference just taken; the owner's keeps the record.
    q.forget();
    if (qel_idm_release_and_withdraw_id(pool(), qel_idm_id(rec->handle)) != 0) return EINVAL;
    rec->withdrawn = 1;
    rec->qdm = 0;
    rec->handler = nullptr;
    rec->ctx = nullptr;
    const qel_idm_id id = qel_idm_id(rec->handle);
    if (qel_queue_empty(&rec->queue) || rec->needs_wake) {
        lock.unlock();
        (void)qel_idm_release_id(pool(), id);
    } else {
        rec->owner_ref_left = 1;
        lock.unlock();
    }
    *wq = 0;
    return 0;
}

QEL_API int qel_dm_watched_queue_register(qel_dm_handle qdm, qel_dm_watched_queue wq,
                                          qel_dm_wq_handler handler, void *ctx) {
    return do_register(qdm, wq, handler, ctx, false);
}

QEL_API int qel_dm_watched_queue_xd_register(qel_dm_handle qdm, qel_dm_watched_queue wq) {
    return do_register(qdm, wq, nullptr, nullptr, true);
}

QEL_API int qel_dm_watched_queue_deregister(qel_dm_handle qdm, qel_dm_watched_queue wq) {
    if (qdm == 0) return EINVAL;
    QueueRef q(wq, Find::kAny);
    if (!q) {
        QDM_INVALID_ARG("QDM120", "h");
        return EINVAL;
    }
    QueueLock lock(q.get());
    if (q->qdm != qdm) {
        // A dead QDM that the queue is not registered with is no argument
        // worth a record.
        if (qel_dm_is_handle(qdm) == 0) return EINVAL;
        QDM_INVALID_ARG("QDM121", "qdm");
        return EINVAL;
    }
    QDM_TRACE(3, "removing a watched queue from qdm=%p, wq=%p", qdm_ptr(qdm),
              static_cast<void *>(q.get()));
    q->qdm = 0;
    q->handler = nullptr;
    q->ctx = nullptr;
    return 0;
}

QEL_API int qel_dm_watched_queue_enqueue(qel_dm_watched_queue wq, void *item) {
    if (item == nullptr) {
        QDM_INVALID_ARG("QDM123", "wq_handle");
        return EINVAL;
    }
    QueueRef q(wq, Find::kLive);
    if (!q) return EINVAL;
    QDM_TRACE(7, "item added to watched queue wq=%p, data=%p", static_cast<void *>(q.get()), item);
    QueueLock lock(q.get());
    if (q->withdrawn) return EINVAL;
    if (qel_queue_enqueue(&q->queue, item) == nullptr) {
        QDM_INVALID_ARG("QDM124", "p");
        return EINVAL;
    }
    if (q->qdm != 0 && q->needs_wake) {
        const int rc = queue_delivery(q.get());
        if (rc != 0) {
            (void)qel_queue_unqueue(&q->queue, item);
            return rc;
        }
    }
    return 0;
}

QEL_API int qel_dm_watched_queue_dequeue(qel_dm_watched_queue wq, void **item) {
    if (item == nullptr) {
        QDM_INVALID_ARG("QDM125", "wq_handle");
        return EINVAL;
    }
    QueueRef q(wq, Find::kAny);
    if (!q) return EINVAL;
    QDM_TRACE(7, "item removed from watched queue wq=%p", static_cast<void *>(q.get()));
    QueueLock lock(q.get());
    int rc = 0;
    if (void *head = qel_queue_dequeue(&q->queue)) {
        *item = head;
    } else {
        q->needs_wake = 1;
        rc = EAGAIN;
    }
    if (q->withdrawn && q->owner_ref_left && qel_queue_empty(&q->queue)) {
        // Not the last reference: this call holds one until it returns.
        q->owner_ref_left = 0;
        (void)qel_idm_release_id(pool(), qel_idm_id(q->handle));
    }
    return rc;
}

QEL_API int qel_dm_watched_queue_peek_head(qel_dm_watched_queue wq, void **item) {
    if (item == nullptr) return EINVAL;
    QueueRef q(wq, Find::kAny);
    if (!q) {
        QDM_INVALID_ARG("QDM128", "wq");
        return EINVAL;
    }
    QDM_TRACE(7, "examining watched queue wq=%p", static_cast<void *>(q.get()));
    QueueLock lock(q.get());
    void *head = qel_queue_peek_head(&q->queue);
    if (head == nullptr) return EAGAIN;
    *item = head;
    return 0;
}

QEL_API int qel_dm_watched_queue_get_size(qel_dm_watched_queue wq, uint32_t *size) {
    if (size == nullptr) return EINVAL;
    QueueRef q(wq, Find::kAny);
    if (!q) {
        QDM_INVALID_ARG("QDM116", "h");
        return EINVAL;
    }
    QueueLock lock(q.get());
    *size = uint32_t(qel_queue_size(&q->queue));
    return 0;
}

QEL_API bool qel_dm_watched_queue_empty(qel_dm_watched_queue wq) {
    QueueRef q(wq, Find::kAny);
    if (!q) return true;
    QueueLock lock(q.get());
    const bool empty = qel_queue_empty(&q->queue);
    q->needs_wake = empty ? 1 : 0;
    return empty;
}

QEL_API bool qel_dm_watched_queue_full(qel_dm_watched_queue wq) {
    QueueRef q(wq, Find::kAny);
    if (!q) return false;
    QueueLock lock(q.get());
    return qel_queue_full(&q->queue);
}

QEL_API int qel_dm_watched_queue_get_id(qel_dm_watched_queue wq, uint32_t *id) {
    if (id == nullptr) return EINVAL;
    QueueRef q(wq, Find::kAny);
    if (!q) {
        QDM_INVALID_ARG("QDM126", "q");
        return EINVAL;
    }
    QueueLock lock(q.get());
    *id = q->id;
    return 0;
}

QEL_API int qel_dm_watched_queue_set_id(qel_dm_watched_queue wq, uint32_t id) {
    QueueRef q(wq, Find::kLive);
    if (!q) {
        QDM_INVALID_ARG("QDM127", "q");
        return EINVAL;
    }
    QueueLock lock(q.get());
    q->id = id;
    return 0;
}

QEL_API const char *qel_dm_watched_queue_get_name(qel_dm_watched_queue wq) {
    // The name never changes, so any thread may read it.
    QueueRef q(wq, Find::kAny);
    return q ? q->name : nullptr;
}

}  // extern "C"
