// Jobs: a queue of handler nodes served by the self-pipe's handler. While
// jobs are queued a wake-up byte sits in the pipe, so any thread that waits
// wakes for them; the byte is written when none is there and read back only
// when the queue is empty, so a burst of jobs costs one write and one read.
#include <qel/qel_dm.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "dm_internal.h"

namespace {

void empty_job(qel_dm_handle, uint64_t, uint64_t) {}

bool jobs_empty(const qel_dm_object *qdm) { return qdm->jobs.next == &qdm->jobs; }

void count_jobs(qel_dm_object *qdm, int delta) {
    std::atomic_ref<uint32_t>(qdm->job_count).store(qdm->job_count + uint32_t(delta),
                                                      std::memory_order_relaxed);
}

// A producer handing over a stream of jobs is usually a few hundred
// nanoseconds behind: waiting that long for the next job (without the mutex)
// is far cheaper than going back to sleep and being woken through the pipe.
// Once jobs come, the producer is left alone while it keeps adding them (up
// to a run), so the two threads do not trade the queue's cache lines for
// every job.
bool job_arrives_soon(qel_dm_object *qdm, uint32_t run) {
    auto count = [qdm] {
        return std::atomic_ref<uint32_t>(qdm->job_count).load(std::memory_order_relaxed);
    };
    int still = 0;
    uint32_t seen = 0;
    for (int i = 0; i < 256; ++i) {
        const uint32_t now = count();
        if (now != 0 && (now >= run || (now == seen && ++still > 16))) return true;
        if (now != seen) still = 0;
        seen = now;
        __builtin_ia32_pause();
    }
    return count() != 0;
}

// Appends the job; true when the caller must write the wake-up byte.
bool append_job(qel_dm_object *qdm, qel_dm_handler_node *job) {
    job->ticket = ++qdm->job_ticket;
    qel_dqueue_insert(&job->link, qdm->jobs.prev);
    count_jobs(qdm, 1);
    if (qdm->pipe_pending) return false;
    qdm->pipe_pending = 1;
    return true;
}

qel_dm_handler_node *new_job(qel_dm_object *qdm, qel_dm_exec_handler handler, uint64_t arg,
                             uint64_t modifier) {
    auto *job = static_cast<qel_dm_handler_node *>(qel_dm_chunk_malloc(qdm));
    if (job == nullptr) return nullptr;
    qel_dqueue_init(&job->link, nullptr);
    job->handler = handler;
    job->arg = arg;
    job->modifier = modifier;
    return job;
}

// Takes back a job whose wake-up could not be written, unless a serving
// thread took it meanwhile (mu held). Jobs queued behind it counted on that
// byte: they get another try.
void withdraw_job(qel_dm_object *qdm, uint64_t ticket) {
    for (qel_dqueue *it = qdm->jobs.next; it != &qdm->jobs; it = it->next) {
        auto *job = reinterpret_cast<qel_dm_handler_node *>(it);
        if (job->ticket != ticket) continue;
        qel_dqueue_remove(it);
        count_jobs(qdm, -1);
        qel_dm_chunk_free(qdm, job);
        break;
    }
    qdm->pipe_pending = 0;
    if (!jobs_empty(qdm) && qel::dm::pipe_write(qdm) == 0) qdm->pipe_pending = 1;
}

// Empties the pipe (mu held, job queue empty). A short read means the pipe
// is empty; a byte whose writer decided before and writes after only makes
// one spurious wake-up.
void drain_pipe(qel_dm_object *qdm) {
    char buf[8];
    ssize_t n;
    do {
        n = read(qdm->pipe_rd, buf, sizeof buf);
    } while (n == ssize_t(sizeof buf) || (n < 0 && errno == EINTR));
    qdm->pipe_pending = 0;
}

}  // namespace

namespace qel::dm {

void jobs_free(qel_dm_object *qdm) noexcept {
    if (qdm->jobs.next != nullptr) qel_dm_list_free(qdm, &qdm->jobs);
}

// Runs queued jobs in order (entered and left with mu held through lock).
// The pipe is re-armed before the first job runs so that another serving
// thread can take jobs queued meanwhile. A thread with nobody else waiting
// takes a run of jobs per turn of the mutex, so producers queueing more meet
// it there less often.
void run_jobs(qel_dm_object *qdm, qel_dm_thread_ctx *tc, Lock &lock) noexcept {
    constexpr uint32_t kRun = 32;
    bool rearmed = false;
    bool first = true;
    qel_dqueue ran;  // nodes of jobs that ran, returned at the next turn
    qel_dqueue_init(&ran, nullptr);
    while (!destroy_pending(qdm)) {
        qel_dm_list_free(qdm, &ran);
        if (jobs_empty(qdm) && !first && qdm->waiters == 0) {
            lock.unlock();
            const bool more = job_arrives_soon(qdm, kRun);
            lock.lock();
            // A destroy that started meanwhile wrote its byte: never drained.
            if (more || destroy_pending(qdm)) continue;
        }
        if (jobs_empty(qdm)) {
            // Woken with nothing to do (a late byte), or the byte of jobs
            // this loop ran: empty the pipe before it is armed again.
            if (first || qdm->pipe_pending) {
                QDM_TRACE(7, "emptying fifo, fd=%d", qdm->pipe_rd);
                drain_pipe(qdm);
            }
            break;
        }
        first = false;
        qel_dqueue run;
        qel_dqueue_init(&run, nullptr);
        const uint32_t take = qdm->waiters > 0 ? 1 : kRun;
        for (uint32_t n = 0; n < take && !jobs_empty(qdm); ++n) {
            QDM_TRACE(7, "dequeueing qdm=%p", static_cast<void *>(qdm));
            qel_dqueue *job = qdm->jobs.next;
            qel_dqueue_remove(job);
            qel_dqueue_insert(job, run.prev);
            count_jobs(qdm, -1);
        }
        // With threads waiting, the byte would wake one for nothing once the
        // pipe is re-armed; without, it saves the next job's write.
        if (jobs_empty(qdm) && qdm->waiters > 0) drain_pipe(qdm);
        lock.unlock();
        if (!rearmed) {
            const int rc = pipe_rearm(qdm);
            if (rc != 0)
                QEL_ERROR_RECORD("%s qel_dm_fd_register rc=%d", "QDM450", rc);
            else
                rearmed = true;
        }
        bool stop = false;
        while (!stop && run.next != &run) {
            auto *job = reinterpret_cast<qel_dm_handler_node *>(run.next);
            qel_dqueue_remove(&job->link);
            qel_dqueue_insert(&job->link, ran.prev);
            job->handler(qdm->handle, job->arg, job->modifier);
            // An explicit-dispatch event ends the turn (the caller reports
            // it), and so does a destroy: no job starts once it is pending.
            stop = (tc != nullptr && tc->xd_event != 0) || destroy_pending(qdm);
        }
        lock.lock();
        if (run.next != &run) {
            // Jobs taken but not run go back to the front, in order, with a
            // wake-up byte of their own if the pipe was emptied meanwhile.
            while (run.prev != &run) {
                qel_dqueue *job = run.prev;
                qel_dqueue_remove(job);
                qel_dqueue_insert(job, &qdm->jobs);
                count_jobs(qdm, 1);
            }
            if (!qdm->pipe_pending && !destroy_pending(qdm)) {
                qdm->pipe_pending = 1;
                (void)pipe_write(qdm);
            }
        }
        if (stop) break;
    }
    qel_dm_list_free(qdm, &ran);
    QDM_TRACE(7, "rearm fd=%d", qdm->pipe_rd);
    // Also while destroy is pending: other waiters wake on the pipe's byte.
    if (!rearmed) {
        const int rc = pipe_rearm(qdm);
        if (rc != 0) QEL_ERROR_RECORD("%s qel_dm_fd_register rc=%d", "QDM451", rc);
    }
}

// The self-pipe's descriptor handler as registered (dispatch of the pipe's
// event calls run_jobs directly).
void pipe_handler(qel_dm_handle handle, int, uint32_t, void *tc) noexcept {
    Ref ref(handle);
    if (!ref) return;
    Lock lock(ref.get());
    run_jobs(ref.get(), static_cast<qel_dm_thread_ctx *>(tc), lock);
}

}  // namespace qel::dm

extern "C" {

QEL_API int qel_dm_execute(qel_dm_handle handle, qel_dm_exec_handler handler, uint64_t arg,
                           uint64_t modifier) {
    if (handler == nullptr) return EINVAL;
    qel::dm::Ref qdm(handle);
    if (!qdm) {
        QDM_INVALID_ARG("QDM17", "qdm_or_h");
        return EINVAL;
    }
    qel::dm::Lock lock(qdm.get());
    if (qel::dm::destroy_pending(qdm.get())) return EINVAL;
    qel_dm_handler_node *job = new_job(qdm.get(), handler, arg, modifier);
    if (job == nullptr) {
        QDM_NO_MEMORY("QDM18");
        return ENOMEM;
    }
    QDM_TRACE(7, "queueing local handler = %p", reinterpret_cast<void *>(handler));
    const bool wake = append_job(qdm.get(), job);
    const uint64_t ticket = job->ticket;
    lock.unlock();
    // Written without the mutex, so the woken thread does not block on it.
    int rc = 0;
    if (wake) {
        rc = qel::dm::pipe_write(qdm.get());
        if (rc != 0) {
            QEL_ERROR_RECORD("%s dm_execute pf_sched_handler rc=%d", "QDM19", rc);
            lock.lock();
            withdraw_job(qdm.get(), ticket);
        }
    }
    QDM_TRACE(7, "QDM executed: msg %p, data %#x, wakeup_needed %d, err %#x\n",
              reinterpret_cast<void *>(handler), unsigned(arg), int(wake), unsigned(rc));
    return rc;
}

QEL_API int qel_dm_execute_internal(qel_dm_object *qdm, qel_dm_exec_handler handler, uint64_t arg,
                                    uint64_t modifier) {
    if (qdm == nullptr) return EINVAL;
    if (handler == nullptr) handler = empty_job;
    QDM_TRACE(7, "preparing to signal for qdm=%p, exec_handler=%p,data=%p, modifier=%llu",
              static_cast<void *>(qdm), reinterpret_cast<void *>(handler),
              reinterpret_cast<void *>(uintptr_t(arg)), static_cast<unsigned long long>(modifier));
    qel_dm_handler_node *job = new_job(qdm, handler, arg, modifier);
    if (job == nullptr) {
        QDM_NO_MEMORY("QDM20");
        return ENOMEM;
    }
    if (!append_job(qdm, job)) return 0;
    QDM_TRACE(7, "waking up event loop thread");
    const int rc = qel::dm::pipe_write(qdm);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s dm_execute pf_sched_handler rc=%d", "QDM21", rc);
        withdraw_job(qdm, job->ticket);
    }
    return rc;
}

}  // extern "C"
