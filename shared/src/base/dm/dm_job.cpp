// Jobs: a queue of handler nodes served by the self-pipe's handler. While
// jobs are queued a wake-up byte sits in the pipe, so any thread that waits
// wakes for them; the byte is written when none is there and read back only
// when the queue is empty, so a burst of jobs costs one write and one read.
//
// A producer and a serving thread meet only at the ends of the queue: the
// serving thread takes every queued job in one step and gives the nodes of
// the jobs it ran back in one step, onto a list of spare nodes that the next
// jobs are made from. Neither walks the other's nodes under the mutex, and
// the pool is left alone while jobs stream through.
#include <qel/qel_dm.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "dm_internal.h"

namespace {

// Spare job nodes kept; the nodes of a run that would go past this go back
// to the pool.
constexpr uint32_t kSpareMax = 256;
// Jobs a serving thread with nobody else waiting lets pile up before it takes
// them, while a stream's producer keeps adding.
constexpr uint32_t kRun = 32;
// Waiting for a stream's next jobs, in polls a few pauses apart (a pause is
// some tens of nanoseconds), so that the polls do not pull the queue's line
// away from the producer for every job: with no producer inside
// qel_dm_execute, a stream has paused once kSettlePolls pass with jobs queued,
// and ended once kStreamGapPolls pass with none; kWaitMaxPolls bounds a wait.
constexpr int kPausesPerPoll = 4;
constexpr int kSettlePolls = 2;
constexpr int kStreamGapPolls = 8;
constexpr int kWaitMaxPolls = 64;
// Jobs that come this soon after a job loop ran out are a stream too: one
// job at a time, each handed over once the one before has run.
constexpr int64_t kStreamGapNs = 20000;

void empty_job(qel_dm_handle, uint64_t, uint64_t) {}

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool jobs_empty(const qel_dm_object *qdm) { return qdm->jobs.next == &qdm->jobs; }

uint32_t queued(const qel_dm_object *qdm) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(qdm->job_count))
        .load(std::memory_order_relaxed);
}

void set_queued(qel_dm_object *qdm, uint32_t n) {
    std::atomic_ref<uint32_t>(qdm->job_count).store(n, std::memory_order_relaxed);
}

void count_jobs(qel_dm_object *qdm, int delta) { set_queued(qdm, qdm->job_count + uint32_t(delta)); }

// Asks for the line of a node this thread is about to write.
void prefetch_for_write(const void *p) {
#if defined(__x86_64__)
    __asm__("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

qel_dm_handler_node *as_job(qel_dqueue *link) { return reinterpret_cast<qel_dm_handler_node *>(link); }

// Jobs taken off the queue: first..last, linked through link.next. Their
// links into the queue are left as they were: nobody follows them any more.
struct Chain {
    qel_dqueue *first = nullptr;
    qel_dqueue *last = nullptr;
    uint32_t count = 0;
};

// Links first..last (linked forward) behind `after`.
void link_chain(qel_dqueue *first, qel_dqueue *last, qel_dqueue *after) {
    qel_dqueue *next = after->next;
    first->prev = after;
    last->next = next;
    next->prev = last;
    after->next = first;
}

// Takes the whole queue, or only its oldest job (mu held). Taking the whole
// queue touches none of its nodes, which the producer may still have in its
// cache.
Chain take_jobs(qel_dm_object *qdm, bool all) {
    Chain c{qdm->jobs.next, all ? qdm->jobs.prev : qdm->jobs.next, all ? qdm->job_count : 1};
    if (all) {
        qel_dqueue_init(&qdm->jobs, nullptr);
    } else {
        qel_dqueue *rest = c.first->next;
        qdm->jobs.next = rest;
        rest->prev = &qdm->jobs;
    }
    count_jobs(qdm, -int(c.count));
    if (qel_dt_buffer *buf = qel::dm::event_buffer(); buf != nullptr && qel_dt_trace_enabled(buf, 7))
        for (uint32_t i = 0; i < c.count; ++i)
            QDM_TRACE(7, "dequeueing qdm=%p", static_cast<void *>(qdm));
    return c;
}

// Keeps the nodes of jobs that ran as spares (mu held); past kSpareMax they
// go back to the pool.
void keep_spares(qel_dm_object *qdm, Chain &ran) {
    if (ran.count == 0) return;
    if (qdm->spare_count + ran.count > kSpareMax) {
        for (qel_dqueue *link = ran.first;;) {
            qel_dqueue *next = link->next;
            qel_dm_chunk_free(qdm, link);
            if (link == ran.last) break;
            link = next;
        }
    } else {
        ran.last->next = reinterpret_cast<qel_dqueue *>(qdm->spare_jobs);
        qdm->spare_jobs = as_job(ran.first);
        qdm->spare_count += ran.count;
    }
    ran = Chain{};
}

uint32_t producing(const qel_dm_object *qdm) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(qdm->producers))
        .load(std::memory_order_relaxed);
}

// In a stream, between runs: waits (without the mutex) until a run of jobs
// is queued, or the producers have paused with some queued; false when the
// stream ended with none. The next job of a stream usually comes within a
// microsecond, and waiting that long is far cheaper than going back to sleep
// and being woken through the pipe; and a producer left alone while it keeps
// adding jobs does not trade the queue's cache lines with this thread for
// every job.
bool next_jobs_come(const qel_dm_object *qdm) {
    int idle = 0;
    for (int i = 0; i < kWaitMaxPolls; ++i) {
        const uint32_t now = queued(qdm);
        if (now >= kRun) return true;
        if (producing(qdm) != 0)
            idle = 0;
        else if (++idle >= (now != 0 ? kSettlePolls : kStreamGapPolls))
            return now != 0;
        for (int k = 0; k < kPausesPerPoll; ++k) __builtin_ia32_pause();
    }
    return queued(qdm) != 0;
}

// Counts the calling thread among the producers for a scope: a serving
// thread that runs out of jobs waits for the next one while any is counted.
class Producing {
public:
    explicit Producing(qel_dm_object *qdm) : count_(qdm->producers) {
        count_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Producing() { count_.fetch_sub(1, std::memory_order_relaxed); }
    Producing(const Producing &) = delete;
    Producing &operator=(const Producing &) = delete;

private:
    std::atomic_ref<uint32_t> count_;
};

// Appends the job; true when the caller must write the wake-up byte.
bool append_job(qel_dm_object *qdm, qel_dm_handler_node *job) {
    job->ticket = ++qdm->job_ticket;
    qel_dqueue_insert(&job->link, qdm->jobs.prev);
    count_jobs(qdm, 1);
    if (qdm->pipe_pending) return false;
    qdm->pipe_pending = 1;
    return true;
}

// A spare node (mu held), or null. The line of the next one is asked for
// meanwhile: it comes from the serving thread's cache.
qel_dm_handler_node *pop_spare(qel_dm_object *qdm) {
    qel_dm_handler_node *job = qdm->spare_jobs;
    if (job == nullptr) return nullptr;
    qdm->spare_jobs = as_job(job->link.next);
    --qdm->spare_count;
    if (qdm->spare_jobs != nullptr) prefetch_for_write(qdm->spare_jobs);
    return job;
}

// A node from the spares (mu held), else from the pool.
qel_dm_handler_node *new_job(qel_dm_object *qdm, qel_dm_exec_handler handler, uint64_t arg,
                             uint64_t modifier) {
    qel_dm_handler_node *job = pop_spare(qdm);
    if (job == nullptr) job = static_cast<qel_dm_handler_node *>(qel_dm_chunk_malloc(qdm));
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
    while (qel_dm_handler_node *job = qdm->spare_jobs) {
        qdm->spare_jobs = as_job(job->link.next);
        qel_dm_chunk_free(qdm, job);
    }
    qdm->spare_count = 0;
}

// Runs queued jobs in order (entered and left with mu held through lock).
// The pipe is re-armed before the first job runs so that another serving
// thread can take jobs queued meanwhile. A thread with nobody else waiting
// takes every queued job per turn of the mutex, and while jobs come in a
// stream it waits a moment for the next ones instead of going back to sleep.
void run_jobs(qel_dm_object *qdm, qel_dm_thread_ctx *tc, Lock &lock) noexcept {
    bool rearmed = false;
    bool first = true;
    bool stream = false;  // jobs keep coming while this thread runs them
    Chain ran;            // jobs that ran, whose nodes become spares at the next turn
    while (!destroy_pending(qdm)) {
        keep_spares(qdm, ran);
        if (stream && qdm->waiters == 0 && qdm->job_count < kRun) {
            lock.unlock();
            stream = next_jobs_come(qdm);
            lock.lock();
            // A destroy that started meanwhile wrote its byte: never drained.
            if (destroy_pending(qdm)) break;
        }
        if (jobs_empty(qdm)) {
            // Woken with nothing to do (a late byte), or the end of a
            // stream: empty the pipe before it is armed again.
            if (first || qdm->pipe_pending) {
                QDM_TRACE(7, "emptying fifo, fd=%d", qdm->pipe_rd);
                drain_pipe(qdm);
            }
            if (!first) qdm->jobs_idle_since = now_ns();
            break;
        }
        if (!first || now_ns() - qdm->jobs_idle_since < kStreamGapNs) stream = true;
        first = false;
        const Chain run = take_jobs(qdm, qdm->waiters == 0);
        if (run.count > 1) stream = true;
        // Took the last job: outside a stream the pipe is emptied before the
        // job runs, so that a job queued meanwhile writes a byte of its own
        // and the next wait finds it at once (and with threads waiting, the
        // byte would wake one for nothing once the pipe is re-armed). In a
        // stream the byte stays and saves the next job's write.
        if (jobs_empty(qdm) && (qdm->waiters > 0 || !stream)) {
            QDM_TRACE(7, "emptying fifo, fd=%d", qdm->pipe_rd);
            drain_pipe(qdm);
        }
        lock.unlock();
        if (!rearmed) {
            const int rc = pipe_rearm(qdm);
            if (rc != 0)
                QEL_ERROR_RECORD("%s qel_dm_fd_register rc=%d", "QDM450", rc);
            else
                rearmed = true;
        }
        ran = Chain{run.first, nullptr, 0};
        bool stop = false;
        for (qel_dqueue *link = run.first; !stop;) {
            qel_dm_handler_node *job = as_job(link);
            qel_dqueue *next = link->next;
            if (link != run.last) __builtin_prefetch(next);
            job->handler(qdm->handle, job->arg, job->modifier);
            ran.last = link;
            ++ran.count;
            // An explicit-dispatch event ends the turn (the caller reports
            // it), and so does a destroy: no job starts once it is pending.
            stop = (tc != nullptr && tc->xd_event != 0) || destroy_pending(qdm);
            if (link == run.last) break;
            link = next;
        }
        lock.lock();
        if (ran.count < run.count) {
            // Jobs taken but not run go back to the front, in order, with a
            // wake-up byte of their own if the pipe was emptied meanwhile.
            link_chain(ran.last->next, run.last, &qdm->jobs);
            count_jobs(qdm, int(run.count - ran.count));
            if (!qdm->pipe_pending && !destroy_pending(qdm)) {
                qdm->pipe_pending = 1;
                (void)pipe_write(qdm);
            }
        }
        if (stop) break;
    }
    keep_spares(qdm, ran);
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
    Producing producing(qdm.get());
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
