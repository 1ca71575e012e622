// The clients' job queues, written once for every network service: a
// service plugs in its client lookup, its job kinds and its records
// (qel_client_service). Kind 0, an operation's completion, is the layer's
// own: the job lives in the operation's block and holds a reference on it
// while it is queued, so a queued completion never outlives its context.
//
// At most one drain job per client is posted or running: the flag
// drain_scheduled, under the queue's mutex, is set by the enqueue that posts
// and cleared only by the drain job that finds the queue empty. Jobs of one
// client therefore run one at a time even on a dispatch manager with
// several threads.
#include "client_queue.h"

#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_queue.h>

#include <mutex>

#include "async_internal.h"

namespace qel::net {
namespace {

using async::OpBlock;

// The queue's mutex as a Lockable, its failures given to the service.
class QueueMutex {
public:
    QueueMutex(const qel_client_service &svc, qel_client_queue &q) noexcept : svc_(svc), q_(q) {}
    void lock() noexcept { report(pthread_mutex_lock(&q_.mutex), true); }
    void unlock() noexcept { report(pthread_mutex_unlock(&q_.mutex), false); }

private:
    void report(int rc, bool locking) const noexcept {
        if (rc != 0 && svc_.mutex_failed != nullptr) svc_.mutex_failed(rc, locking);
    }
    const qel_client_service &svc_;
    qel_client_queue &q_;
};

// Every job of the queue, taken under its mutex; the queue is left empty.
qel_queue take_all(const qel_client_service &svc, qel_client_queue &q) noexcept {
    QueueMutex mu(svc, q);
    std::lock_guard lock(mu);
    const qel_queue all = q.jobs;
    qel_queue_init(&q.jobs, QEL_CLIENT_QUEUE_NOMINAL_MAX);
    return all;
}

// A completion leaves its queue: run, it calls the client back unless the
// operation was discarded meanwhile; either way the job's reference goes.
// Unrun, the operation ends unheard.
void finish_completion(qel_client_op_job *job, bool run) noexcept {
    OpBlock *b = async::block_of(job);
    const uint32_t op_id = job->handle.op_id;
    if (run) {
        if (!b->discarded.load(std::memory_order_acquire))
            reinterpret_cast<qel_async_callback>(job->job.callback)(&job->handle);
    } else {
        async::op_mutex(&b->ctx).lock();
        const bool first = async::discard_locked(b);
        async::op_mutex(&b->ctx).unlock();
        if (first) async::withdraw_creation(op_id, "ADERROR028");
    }
    async::release_op(op_id, "ADERROR030");
}

void drop_job(const qel_client_service &svc, qel_client_job *job, bool ran) noexcept {
    if (svc.drop != nullptr)
        svc.drop(job, ran);
    else
        qel_named_free(job);
}

void run_job(const qel_client_service &svc, void *client, qel_client_job *job) noexcept {
    if (job->kind == QEL_CLIENT_JOB_COMPLETION) {
        finish_completion(reinterpret_cast<qel_client_op_job *>(job), true);
        return;
    }
    const bool known = svc.run(client, job);
    if (!known && svc.unknown_job != nullptr) svc.unknown_job(job->kind);
    drop_job(svc, job, known);
}

// Drops every job of a queue taken whole; their number.
uint32_t drop_all(const qel_client_service &svc, qel_queue &all) noexcept {
    uint32_t n = 0;
    while (auto *job = static_cast<qel_client_job *>(qel_queue_dequeue(&all))) {
        if (job->kind == QEL_CLIENT_JOB_COMPLETION)
            finish_completion(reinterpret_cast<qel_client_op_job *>(job), false);
        else
            drop_job(svc, job, false);
        ++n;
    }
    return n;
}

}  // namespace

cerrno queue_retained(const qel_client_service &svc, uint32_t client, qel_client_queue &q,
                      qel_client_job *job) noexcept {
    qel_queue one;
    qel_queue_init(&one, 0);
    if (qel_queue_enqueue(&one, job) == nullptr) return QEL_ASYNC_ERR_INVALID;
    return queue_retained(svc, client, q, one);
}

cerrno queue_retained(const qel_client_service &svc, uint32_t client, qel_client_queue &q,
                      qel_queue &jobs) noexcept {
    if (qel_queue_empty(&jobs)) return 0;
    QueueMutex mu(svc, q);
    std::lock_guard lock(mu);
    // Appended whole: the last job of the queue links to the first of jobs.
    if (qel_queue_empty(&q.jobs)) {
        q.jobs.head = jobs.head;
    } else {
        static_cast<qel_client_job *>(q.jobs.tail)->link = static_cast<qel_client_job *>(jobs.head);
    }
    q.jobs.tail = jobs.tail;
    q.jobs.count += jobs.count;
    const qel_queue taken = jobs;
    qel_queue_init(&jobs, 0);
    if (q.drain_scheduled != 0) return 0;
    const auto count = uint32_t(qel_queue_size(&q.jobs));
    if (svc.dispatching != nullptr) svc.dispatching(q.qdm, count);
    q.drain_scheduled = 1;
    const int rc = qel_dm_execute(q.qdm, svc.drain_job, client, 0);
    if (rc == 0) return 0;
    const cerrno err = QEL_ASYNC_ERR_DM(uint32_t(rc));
    if (svc.dropped != nullptr) svc.dropped(client, q.qdm, count, err);
    // No drain job was scheduled, so the queue held nothing else: the jobs
    // go back whole.
    jobs = taken;
    qel_queue_init(&q.jobs, QEL_CLIENT_QUEUE_NOMINAL_MAX);
    q.drain_scheduled = 0;
    return err;
}

}  // namespace qel::net

using namespace qel::net;

extern "C" {

QEL_API cerrno qel_client_queue_init(qel_client_queue *q, qel_dm_handle qdm) {
    if (q == nullptr) return QEL_ASYNC_ERR_INVALID;
    *q = qel_client_queue{};
    const int rc = pthread_mutex_init(&q->mutex, nullptr);
    if (rc != 0) return QEL_ASYNC_ERR_DM(uint32_t(rc));
    qel_queue_init(&q->jobs, QEL_CLIENT_QUEUE_NOMINAL_MAX);
    q->qdm = qdm;
    return 0;
}

QEL_API void qel_client_queue_fini(const qel_client_service *svc, qel_client_queue *q) {
    if (svc == nullptr || q == nullptr) return;
    qel_queue all = take_all(*svc, *q);
    drop_all(*svc, all);
    pthread_mutex_destroy(&q->mutex);
}

QEL_API cerrno qel_client_queue_job(const qel_client_service *svc, uint32_t client, qel_client_job *job) {
    if (svc == nullptr || job == nullptr) return QEL_ASYNC_ERR_INVALID;
    void *c = svc->retain(client);
    if (c == nullptr) {
        if (svc->no_client != nullptr) svc->no_client(client, job->kind, QEL_ASYNC_ERR_UNKNOWN_OP);
        return QEL_ASYNC_ERR_UNKNOWN_OP;
    }
    qel_client_queue *q = svc->queue(c);
    const cerrno rc = q != nullptr ? queue_retained(*svc, client, *q, job) : QEL_ASYNC_ERR_INVALID;
    svc->release(client);
    return rc;
}

QEL_API void qel_client_queue_run(const qel_client_service *svc, uint32_t client) {
    if (svc == nullptr) return;
    void *c = svc->retain(client);
    if (c == nullptr) {
        if (svc->drain_no_client != nullptr) svc->drain_no_client(client, QEL_ASYNC_ERR_UNKNOWN_OP);
        return;
    }
    if (qel_client_queue *q = svc->queue(c)) {
        QueueMutex mu(*svc, *q);
        // Once the client is being unbound the flag stays set: its unbind
        // takes what is left, and nothing posts another drain.
        while (!svc->being_unbound(c)) {
            qel_client_job *job = nullptr;
            {
                std::lock_guard lock(mu);
                job = static_cast<qel_client_job *>(qel_queue_dequeue(&q->jobs));
                if (job == nullptr) q->drain_scheduled = 0;
            }
            if (job == nullptr) break;
            run_job(*svc, c, job);
        }
    }
    svc->release(client);
}

QEL_API uint32_t qel_client_queue_drain(const qel_client_service *svc, qel_client_queue *q) {
    if (svc == nullptr || q == nullptr) return 0;
    qel_queue all = take_all(*svc, *q);
    const uint32_t n = drop_all(*svc, all);
    if (svc->drained != nullptr) svc->drained(n);
    return n;
}

}  // extern "C"
