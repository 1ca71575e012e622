// Jobs: a queue of handler nodes served by the self-pipe's handler. While
// jobs are queued a wake-up byte sits in the pipe, so any thread that waits
// wakes for them; the byte is written when none is there and read back only
// when the queue is empty, so a burst of jobs costs one write and one read.
//
// Producers hand jobs over through the intake, a list of their own under a
// lock of its own, and never take the QDM's mutex, which serving threads
// hold while they poll and run. A serving thread moves the whole intake onto
// its queue in one step, and gives the nodes of the jobs it ran back in the
// same step, onto a list of spare nodes that the next jobs are made from.
// Neither walks the other's nodes under a lock, and the pool is left alone
// while jobs stream through.
#include <qel/qel_dm.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "dm_internal.h"

namespace {

// Spare job nodes kept; the nodes of a run that would go past this go back
// to the pool.
constexpr uint32_t kSpareMax = 256;
// Nodes taken from the pool at a time when no spare is left.
constexpr uint32_t kNodeBatch = 16;
// Jobs a serving thread with nobody else waiting lets pile up before it takes
// them, while a stream's producer keeps adding.
constexpr uint32_t kRun = 32;
// Waiting for a stream's next jobs, in polls a few pauses apart (a pause is
// some tens of nanoseconds), so that the polls do not pull the queue's line
// away from the producer for every job: with no job handed over since the
// poll before, a stream has paused once kSettlePolls pass with jobs queued,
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

uint32_t load_count(const uint32_t &n) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(n)).load(std::memory_order_relaxed);
}

void store_count(uint32_t &n, uint32_t v) {
    std::atomic_ref<uint32_t>(n).store(v, std::memory_order_relaxed);
}

// Jobs waiting, on the queue and in the intake; read without either lock.
uint32_t queued(const qel_dm_object *qdm) {
    return load_count(qdm->job_count) + load_count(qdm->intake_count);
}

// The intake's lock for a scope, a spin lock: it is held for a few list
// operations at a time and never over a system call, and a producer that
// went to sleep on it would wait for the scheduler far longer than for the
// holder. A holder that was preempted gets the processor back through the
// yields.
class IntakeLock {
public:
    explicit IntakeLock(qel_dm_object *qdm) noexcept : word_(qdm->intake_lock) { lock(); }
    ~IntakeLock() {
        if (held_) unlock();
    }
    IntakeLock(const IntakeLock &) = delete;
    IntakeLock &operator=(const IntakeLock &) = delete;

    void lock() noexcept {
        for (int spins = 0; word_.exchange(1, std::memory_order_acquire) != 0;) {
            while (word_.load(std::memory_order_relaxed) != 0) {
                if (++spins < kLockSpins)
                    __builtin_ia32_pause();
                else
                    sched_yield();
            }
        }
        held_ = true;
    }
    void unlock() noexcept {
        held_ = false;
        word_.store(0, std::memory_order_release);
    }

private:
    static constexpr int kLockSpins = 64;
    std::atomic_ref<uint32_t> word_;
    bool held_ = false;
};

void count_jobs(qel_dm_object *qdm, int delta) {
    store_count(qdm->job_count, qdm->job_count + uint32_t(delta));
}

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

// Links nodes onto the spares (intake_lock held).
void add_spares(qel_dm_object *qdm, Chain &nodes) {
    if (nodes.count == 0) return;
    nodes.last->next = reinterpret_cast<qel_dqueue *>(qdm->spare_jobs);
    qdm->spare_jobs = as_job(nodes.first);
    qdm->spare_count += nodes.count;
    nodes = Chain{};
}

// Nodes from the pool (mu held): one for the caller, and up to
// kNodeBatch - 1 more in `rest`; null without memory.
qel_dm_handler_node *pool_nodes(qel_dm_object *qdm, Chain &rest) {
    auto *job = static_cast<qel_dm_handler_node *>(qel_dm_chunk_malloc(qdm));
    if (job == nullptr) return nullptr;
    for (uint32_t i = 1; i < kNodeBatch; ++i) {
        auto *node = static_cast<qel_dqueue *>(qel_dm_chunk_malloc(qdm));
        if (node == nullptr) break;
        node->next = rest.first;
        if (rest.first == nullptr) rest.last = node;
        rest.first = node;
        ++rest.count;
    }
    return job;
}

// Keeps the nodes of jobs that ran as spares (mu and intake_lock held); past
// kSpareMax they go back to the pool.
void keep_spares(qel_dm_object *qdm, Chain &ran) {
    if (ran.count == 0) return;
    if (qdm->spare_count + ran.count > kSpareMax) {
        for (qel_dqueue *link = ran.first;;) {
            qel_dqueue *next = link->next;
            qel_dm_chunk_free(qdm, link);
            if (link == ran.last) break;
            link = next;
        }
        ran = Chain{};
    } else {
        add_spares(qdm, ran);
    }
}

// Appends first..last (linked forward, count jobs) to the queue (mu held).
void append_chain(qel_dm_object *qdm, qel_dqueue *first, qel_dqueue *last, uint32_t count) {
    link_chain(first, last, qdm->jobs.prev);
    count_jobs(qdm, int(count));
}

// One meeting with the producers (mu held): the nodes of the jobs that ran
// become spares, and the jobs handed over meanwhile join the queue.
void exchange(qel_dm_object *qdm, Chain &ran) {
    if (ran.count == 0 && load_count(qdm->intake_count) == 0) return;
    IntakeLock intake(qdm);
    keep_spares(qdm, ran);
    if (qdm->intake_count == 0) return;
    append_chain(qdm, qdm->intake_first, qdm->intake_last, qdm->intake_count);
    qdm->intake_first = qdm->intake_last = nullptr;
    store_count(qdm->intake_count, 0);
}

// The last ticket handed out, read without the intake's lock: it moves
// while producers keep handing jobs over.
uint64_t last_ticket(const qel_dm_object *qdm) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(qdm->job_ticket))
        .load(std::memory_order_relaxed);
}

// In a stream, between runs: waits (without a lock) until a run of jobs
// is queued, or the producers have paused with some queued; false when the
// stream ended with none. The next job of a stream usually comes within a
// microsecond, and waiting that long is far cheaper than going back to sleep
// and being woken through the pipe; and a producer left alone while it keeps
// adding jobs does not trade the queue's cache lines with this thread for
// every job.
bool next_jobs_come(const qel_dm_object *qdm) {
    // Woken onto the processor of the producer that woke it, this thread
    // would only keep that producer from running while it polls: the next
    // jobs come with a wake-up byte of their own.
    const int32_t waker = std::atomic_ref<int32_t>(const_cast<int32_t &>(qdm->waker_cpu))
                              .load(std::memory_order_relaxed);
    if (waker != 0 && waker == sched_getcpu() + 1) return queued(qdm) != 0;
    int idle = 0;
    uint64_t seen = last_ticket(qdm);
    for (int i = 0; i < kWaitMaxPolls; ++i) {
        const uint32_t now = queued(qdm);
        if (now >= kRun) return true;
        const uint64_t ticket = last_ticket(qdm);
        if (ticket != seen)
            idle = 0;
        else if (++idle >= (now != 0 ? kSettlePolls : kStreamGapPolls))
            return now != 0;
        seen = ticket;
        for (int k = 0; k < kPausesPerPoll; ++k) __builtin_ia32_pause();
    }
    return queued(qdm) != 0;
}

// The wake-up byte's flag. Producers set it after they hand a job over and
// write the byte when they were first; a serving thread clears it after it
// emptied the pipe and then looks at the intake once more, so a job whose
// byte it read is seen, and a job it does not see writes a byte of its own.
std::atomic_ref<uint8_t> pending(qel_dm_object *qdm) { return std::atomic_ref<uint8_t>(qdm->pipe_pending); }

// Hands the job over (intake_lock held); true when the caller must write the
// wake-up byte.
bool append_job(qel_dm_object *qdm, qel_dm_handler_node *job) {
    job->ticket = qdm->job_ticket + 1;
    std::atomic_ref<uint64_t>(qdm->job_ticket).store(job->ticket, std::memory_order_relaxed);
    job->link.next = nullptr;
    if (qdm->intake_last != nullptr)
        qdm->intake_last->next = &job->link;
    else
        qdm->intake_first = &job->link;
    qdm->intake_last = &job->link;
    store_count(qdm->intake_count, qdm->intake_count + 1);
    // Mostly set already: a read then costs no write of the line.
    if (pending(qdm).load(std::memory_order_seq_cst) != 0) return false;
    return pending(qdm).exchange(1, std::memory_order_seq_cst) == 0;
}

// A spare node (intake_lock held), or null. The line of the next one is asked
// for meanwhile: it comes from the serving thread's cache.
qel_dm_handler_node *pop_spare(qel_dm_object *qdm) {
    qel_dm_handler_node *job = qdm->spare_jobs;
    if (job == nullptr) return nullptr;
    qdm->spare_jobs = as_job(job->link.next);
    --qdm->spare_count;
    if (qdm->spare_jobs != nullptr) prefetch_for_write(qdm->spare_jobs);
    return job;
}

void fill_job(qel_dm_handler_node *job, qel_dm_exec_handler handler, uint64_t arg,
              uint64_t modifier) {
    qel_dqueue_init(&job->link, nullptr);
    job->handler = handler;
    job->arg = arg;
    job->modifier = modifier;
}

// Takes the job with this ticket out of the queue or the intake (mu and
// intake_lock held): true when it was still there.
bool unqueue_ticket(qel_dm_object *qdm, uint64_t ticket) {
    for (qel_dqueue *it = qdm->jobs.next; it != &qdm->jobs; it = it->next) {
        if (as_job(it)->ticket != ticket) continue;
        qel_dqueue_remove(it);
        count_jobs(qdm, -1);
        qel_dm_chunk_free(qdm, it);
        return true;
    }
    for (qel_dqueue *prev = nullptr, *it = qdm->intake_first; it != nullptr; prev = it, it = it->next) {
        if (as_job(it)->ticket != ticket) continue;
        (prev != nullptr ? prev->next : qdm->intake_first) = it->next;
        if (qdm->intake_last == it) qdm->intake_last = prev;
        store_count(qdm->intake_count, qdm->intake_count - 1);
        qel_dm_chunk_free(qdm, it);
        return true;
    }
    return false;
}

// Takes back a job whose wake-up could not be written, unless a serving
// thread took it meanwhile (mu held). Jobs queued behind it counted on that
// byte: they get another try.
void withdraw_job(qel_dm_object *qdm, uint64_t ticket) {
    IntakeLock intake(qdm);
    (void)unqueue_ticket(qdm, ticket);
    pending(qdm).store(0, std::memory_order_seq_cst);
    if ((!jobs_empty(qdm) || qdm->intake_count != 0) && qel::dm::pipe_write(qdm) == 0)
        pending(qdm).store(1, std::memory_order_seq_cst);
}

// Empties the pipe (mu held, job queue empty) when a byte is pending or,
// `always`, in any case; true when jobs were handed over meanwhile, whose
// byte may have been read. A short read means the pipe is empty; a byte
// whose writer decided before and writes after only makes one spurious
// wake-up. The intake's lock is not held over the reads, so producers never
// wait for them.
bool drain_pipe(qel_dm_object *qdm, bool always) {
    if (!always && pending(qdm).load(std::memory_order_seq_cst) == 0) return false;
    QDM_TRACE(7, "emptying fifo, fd=%d", qdm->pipe_rd);
    char buf[8];
    ssize_t n;
    do {
        n = read(qdm->pipe_rd, buf, sizeof buf);
    } while (n == ssize_t(sizeof buf) || (n < 0 && errno == EINTR));
    pending(qdm).store(0, std::memory_order_seq_cst);
    IntakeLock intake(qdm);
    return qdm->intake_count != 0;
}

// Makes sure a wake-up byte is in the pipe for jobs still queued.
void wake_again(qel_dm_object *qdm) {
    if (pending(qdm).exchange(1, std::memory_order_seq_cst) == 0) (void)qel::dm::pipe_write(qdm);
}

// Hands a job over; mu_held: the caller holds mu. 0, or ENOMEM after the
// record `code`. *wake: the caller writes the wake-up byte.
int hand_over(qel_dm_object *qdm, bool mu_held, qel_dm_exec_handler handler, uint64_t arg,
              uint64_t modifier, const char *code, bool *wake, uint64_t *ticket) {
    IntakeLock intake(qdm);
    qel_dm_handler_node *job = pop_spare(qdm);
    if (job == nullptr) {
        // The pool is the QDM's and wants its mutex, taken before the
        // intake's. A producer that has to take it takes nodes for the next
        // jobs too, so that a stream soon has spares enough for the jobs it
        // keeps in flight and stops taking it.
        Chain more;
        if (mu_held) {
            job = pool_nodes(qdm, more);
        } else {
            intake.unlock();
            {
                qel::dm::Lock lock(qdm);
                job = pool_nodes(qdm, more);
            }
            intake.lock();
        }
        add_spares(qdm, more);
    }
    if (job == nullptr) {
        QDM_NO_MEMORY(code);
        return ENOMEM;
    }
    fill_job(job, handler, arg, modifier);
    *wake = append_job(qdm, job);
    *ticket = job->ticket;
    return 0;
}

}  // namespace

namespace qel::dm {

void jobs_free(qel_dm_object *qdm) noexcept {
    if (qdm->jobs.next != nullptr) qel_dm_list_free(qdm, &qdm->jobs);
    while (qel_dqueue *job = qdm->intake_first) {
        qdm->intake_first = job->next;
        qel_dm_chunk_free(qdm, job);
    }
    qdm->intake_last = nullptr;
    qdm->intake_count = 0;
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
        exchange(qdm, ran);
        if (stream && qdm->waiters == 0 && queued(qdm) < kRun) {
            lock.unlock();
            stream = next_jobs_come(qdm);
            lock.lock();
            // A destroy that started meanwhile wrote its byte: never drained.
            if (destroy_pending(qdm)) break;
            exchange(qdm, ran);
        }
        if (jobs_empty(qdm)) {
            // Woken with nothing to do (a late byte), or the end of a
            // stream: empty the pipe before it is armed again (unless jobs
            // came meanwhile: their byte stays).
            if (drain_pipe(qdm, first)) continue;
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
        if (jobs_empty(qdm) && (qdm->waiters > 0 || !stream) && drain_pipe(qdm, true))
            wake_again(qdm);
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
            if (!destroy_pending(qdm)) wake_again(qdm);
        }
        if (stop) break;
    }
    if (ran.count != 0) {
        IntakeLock intake(qdm);
        keep_spares(qdm, ran);
    }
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
    // Read without the mutex: a job handed over as a destroy starts is
    // freed with the object, as one queued just before it would be.
    if (qel::dm::destroy_pending(qdm.get())) return EINVAL;
    bool wake = false;
    uint64_t ticket = 0;
    int rc = hand_over(qdm.get(), false, handler, arg, modifier, "QDM18", &wake, &ticket);
    if (rc != 0) return rc;
    QDM_TRACE(7, "queueing local handler = %p", reinterpret_cast<void *>(handler));
    // Written without a lock, so the woken thread does not block on it.
    if (wake) {
        std::atomic_ref<int32_t>(qdm->waker_cpu).store(sched_getcpu() + 1, std::memory_order_relaxed);
        rc = qel::dm::pipe_write(qdm.get());
        if (rc != 0) {
            QEL_ERROR_RECORD("%s dm_execute pf_sched_handler rc=%d", "QDM19", rc);
            qel::dm::Lock lock(qdm.get());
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
    bool wake = false;
    uint64_t ticket = 0;
    int rc = hand_over(qdm, true, handler, arg, modifier, "QDM20", &wake, &ticket);
    if (rc != 0 || !wake) return rc;
    QDM_TRACE(7, "waking up event loop thread");
    rc = qel::dm::pipe_write(qdm);
    if (rc != 0) {
        QEL_ERROR_RECORD("%s dm_execute pf_sched_handler rc=%d", "QDM21", rc);
        withdraw_job(qdm, ticket);
    }
    return rc;
}

}  // extern "C"
