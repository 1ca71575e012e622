// Internal: the dispatch manager's object, nodes, per-thread context, locking
// and look-up helpers, shared by dm*.cpp (watched objects and the thread
// pool included).
//
// Locking: each QDM has one mutex (mu) guarding every field below unless a
// field says otherwise; the job intake has a lock of its own (intake_lock),
// taken after mu when both are held, so producers of jobs never take mu. Neither is held
// while a handler of any kind runs, and a component's own lock is taken
// before them, never after. The global
// mutex (global_mutex()) guards one-time set-up, the process list and the
// default-handle cache; it is never held while a QDM's mutex is taken.
#pragma once

#include <qel/qel_dm.h>
#include <qel/qel_hash.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_queue.h>
#include <qel/qel_thread.h>
#include <qel/qel_time.h>
#include <qel/qel_trace.h>

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "error_record.h"
#include "pthread_lock.h"

// ---- Nodes: every one is a 64-byte element of the QDM's pool "QDM chunks" ----

// A queued job.
struct qel_dm_handler_node {
    qel_dqueue link;  // job queue; parent unused
    qel_dm_exec_handler handler;
    uint64_t arg;
    uint64_t modifier;
    uint64_t ticket;  // tells this job apart when its wake-up write fails
};

// A descriptor registration, keyed by descriptor in the QDM's descriptor set.
struct qel_dm_fd_node {
    qel_hashset_link link;
    uint64_t fd;  // the hash key
    qel_dm_io_handler io_handler;
    qel_dm_fd_handler fd_handler;
    void *ctx;
    struct epoll_event event;  // as passed to the kernel: mask | EPOLLONESHOT, fd | seq << 16
};

// A queued message.
struct qel_dm_message {
    qel_dqueue link;  // message queue, oldest first; parent unused
    uint32_t type;
    uint32_t arg;
    void *ptr;
};

// Where a QDM timer is.
enum : uint8_t { QDM_TIMER_IDLE = 0, QDM_TIMER_RUNNING = 1, QDM_TIMER_EXPIRED = 2 };

// Links of the idle and expired timer lists: circular, the head is a
// sentinel link of the QDM.
struct qdm_timer_link {
    qdm_timer_link *next;
    qdm_timer_link *prev;
};

// A QDM timer. Idle and expired timers sit on their list; running timers sit
// in the QDM's heap ordered by (expiry, start sequence), which is a sorted
// running list's order: earliest first, equal expiries in start order.
struct qel_dm_timer_node {
    qdm_timer_link link;  // first: a link is its node
    qel_dm_timer_handler handler;
    void *ctx;
    qel_ptimer expiry;   // 0/0 when stopped
    uint32_t slot;       // index in the QDM's timer table
    uint32_t heap_pos;   // index in the heap while running
    uint32_t start_seq;  // order of starts, for equal expiries
    uint8_t state;       // QDM_TIMER_*
    uint8_t deleted;     // deleted while its handler ran; freed when the last one returns
    uint16_t in_flight;  // handlers of this timer running now
};

// One place of the running heap: the key is kept beside the timer so that
// sifting compares without touching the timers.
struct qdm_heap_entry {
    int64_t when;  // expiry in nanoseconds of the monotonic clock
    uint32_t seq;  // the timer's start sequence
    uint32_t unused;
    qel_dm_timer_node *node;
};

// One entry of the timer table. A reference is (generation << 32 | slot + 1);
// the generation moves on when the timer is deleted, so a stale reference is
// refused even when the slot holds a new timer.
struct qdm_timer_slot {
    qel_dm_timer_node *node;  // null while free
    uint32_t generation;      // never 0
    uint32_t next_free;       // free-list link (slot + 1; 0 ends it)
};

// Event kinds of the per-thread context.
enum : uint32_t { QDM_EVENT_NONE = 0, QDM_EVENT_FD = 1, QDM_EVENT_TIMER = 2 };

// A serving thread's context: made on its first qel_dm_wait, stored under
// qdm_key and freed when the thread ends. Only its own thread touches it.
struct qel_dm_thread_ctx_ {
    qel_dm_handle handle;  // the QDM this thread last waited on
    uint32_t xd_event;     // set by qel_dm_xd_set while an object is served
    uint32_t xd_event_id;
    uint32_t event_kind;   // QDM_EVENT_*: what the last wait found, until dispatched
    uint32_t in_wait;      // inside qel_dm_wait (counted in the QDM's waiters)
    struct epoll_event event;  // filled by epoll_wait
    qel_dm_handle pool_qdm;    // the QDM whose pool this thread belongs to; 0: none
};

// Pool wait and dispatch functions.
using qdm_pool_fn = int (*)(qel_dm_handle);

// The QDM object, allocated zeroed under QEL_MEM_QDM and owned through its
// handle; freed by the id pool's destructor with the last reference.
struct qel_dm_object_ {
    qel_dm_object_ *next;  // process list, creation order (global mutex)
    const char *name;      // the caller's, not copied
    uint16_t flags;        // QDM_FLAG_*
    uint16_t fd_seq;       // bumped (wrapping) for every new registration
    qel_dm_handle handle;  // set at create, constant afterwards
    int32_t waiters;       // threads inside qel_dm_wait (and message deregistration)
    qel_hashset *fds;      // qel_dm_fd_node by descriptor

    // Thread pool: numbers, functions, counts (signed 16-bit as the pool
    // gives them). min_wait != 0 means a pool exists. destroy waits until
    // waiters and tp_threads are both 0 (broadcast cond when they drop).
    qel_thread_attr *tp_attr;  // the pool's copy (qel_named_malloc), or null; freed at teardown
    int16_t tp_min_wait;
    int16_t tp_max_wait;
    int16_t tp_max_threads;
    int16_t tp_waiting;
    int16_t tp_threads;
    qdm_pool_fn tp_wait;
    qdm_pool_fn tp_dispatch;

    // Watched objects keep their state in their own records; these words are
    // theirs to use (guarded by mu).
    void *wo_state;
    uint64_t wo_count;

    // Jobs. Producers hand them over through the intake, under intake_lock
    // alone; serving threads move them to `jobs` (mu, then intake_lock).
    qel_dqueue jobs;        // qel_dm_handler_node, oldest first
    uint32_t job_count;     // jobs on `jobs`; written with mu held, read without
    int64_t jobs_idle_since;  // ns of the monotonic clock when a job loop last ran out of jobs

    // The intake: all that a producer writes, together, and apart from what
    // serving threads write, so that handing a job over moves few lines.
    char intake_before[64];
    uint32_t intake_lock;      // 1 while held (IntakeLock)
    qel_dqueue *intake_first;  // jobs handed over, oldest first, linked through next
    qel_dqueue *intake_last;
    uint32_t intake_count;     // written with intake_lock held, read without
    uint64_t job_ticket;       // last ticket handed out (intake_lock; read without)
    // Nodes of jobs that ran, kept for the next jobs (linked through
    // link.next, most recent first; intake_lock).
    qel_dm_handler_node *spare_jobs;
    uint32_t spare_count;      // nodes on spare_jobs (intake_lock)
    uint8_t pipe_pending;      // a wake-up byte is in the pipe (or being written);
                               // always set while jobs are queued (atomic)
    int32_t waker_cpu;         // processor + 1 of the last producer that wrote the
                               // byte; 0: none (atomic)
    char intake_after[64];

    // Messages.
    uint8_t msg_registered;
    uint8_t msg_job_pending;  // a message job is queued and has not started
    qel_dqueue messages;      // qel_dm_message, oldest first
    qel_dm_msg_handler msg_handler;  // none in explicit mode
    void *msg_ctx;

    pthread_mutex_t mu;
    pthread_cond_t cond;
    qel_mem_chunk *pool;  // "QDM chunks"

    // Back end.
    int epfd;
    int pipe_rd;
    int pipe_wr;
    struct epoll_event pipe_event;  // the read end's registration record

    // Timers.
    qdm_timer_link timers_idle;     // new and stopped timers at the front
    qdm_timer_link timers_expired;  // found due by a wait; dispatch takes the front
    qdm_heap_entry *heap;           // running timers, a 4-ary heap, earliest at [0]
    uint32_t heap_count;
    uint32_t timer_cap;             // capacity of heap and slots
    qdm_timer_slot *slots;
    uint32_t free_slot;             // first free slot + 1; 0: none
    uint32_t slots_used;            // slots handed out so far (the rest are fresh)
    uint32_t timer_seq;
    uint64_t claimed;               // reference of the timer one waiter times out on; 0: none
    qel_ptimer clock_seen;          // the latest monotonic reading a wait took (0/0: none)
};

namespace qel::dm {

constexpr uint16_t kFlagPrivate = 0x0001;
constexpr uint16_t kFlagDestroyPending = 0x8000;
constexpr uint32_t kNodeSize = 64;

static_assert(sizeof(qel_dm_handler_node) <= kNodeSize);
static_assert(sizeof(qel_dm_fd_node) <= kNodeSize);
static_assert(sizeof(qel_dm_message) <= kNodeSize);
static_assert(sizeof(qel_dm_timer_node) <= kNodeSize);
static_assert(sizeof(struct epoll_event) == 12, "the kernel's packed record");

// ---- Process-wide state ----

std::mutex &global_mutex() noexcept;
// The event trace buffer "qel.dm.buffer.events" (null before the first create).
qel_dt_buffer *event_buffer() noexcept;
// The debug switch.
bool debug_enabled() noexcept;

// ---- Handles ----

// The object of a live handle with one reference taken, or null.
qel_dm_object *lookup(qel_dm_handle handle) noexcept;
// Drops the reference lookup took.
void release(qel_dm_object *qdm) noexcept;

// A looked-up QDM, released on scope exit.
class Ref {
public:
    explicit Ref(qel_dm_handle handle) noexcept : qdm_(lookup(handle)) {}
    ~Ref() {
        if (qdm_ != nullptr) release(qdm_);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    explicit operator bool() const { return qdm_ != nullptr; }
    qel_dm_object *get() const { return qdm_; }
    qel_dm_object *operator->() const { return qdm_; }

private:
    qel_dm_object *qdm_;
};

// ---- Locking ----

// The QDM's mutex as a Lockable: a failing lock or unlock writes "QDM Error
// locking mutex err=%d\n" (or unlocking) and goes on.
void report_lock_failure(int rc, bool locking) noexcept;
inline PthreadMutexRef mutex_of(qel_dm_object *qdm) noexcept {
    return PthreadMutexRef(&qdm->mu, report_lock_failure);
}

// The QDM's mutex for a scope; may be dropped and retaken inside it, and
// handed to a condition wait.
class Lock {
public:
    explicit Lock(qel_dm_object *qdm) noexcept : mu_(mutex_of(qdm)), held_(mu_) {}
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void unlock() noexcept { held_.unlock(); }
    void lock() noexcept { held_.lock(); }

private:
    PthreadMutexRef mu_;
    std::unique_lock<PthreadMutexRef> held_;
};

// Set with mu held; read with or without it (a destroy that starts right
// after an unlocked read is seen at the next locked step). Atomic because the
// default-QDM look-up reads the private bit of the same word.
inline bool destroy_pending(const qel_dm_object *qdm) noexcept {
    auto &flags = const_cast<uint16_t &>(qdm->flags);
    return (std::atomic_ref<uint16_t>(flags).load(std::memory_order_relaxed) &
            kFlagDestroyPending) != 0;
}
inline void set_destroy_pending(qel_dm_object *qdm) noexcept {
    std::atomic_ref<uint16_t>(qdm->flags).fetch_or(kFlagDestroyPending, std::memory_order_relaxed);
}

// ---- Per-thread context ----

// The calling thread's context, or null when it never waited (or the key
// does not exist yet).
qel_dm_thread_ctx *thread_ctx() noexcept;
// The same, made on first use; null without memory.
qel_dm_thread_ctx *thread_ctx_make() noexcept;
// Gives back what tc's last wait on qdm found and nobody dispatched: re-arms
// the self-pipe or the descriptor, or returns the due timer to the running
// ones (mu held).
void abandon_event(qel_dm_object *qdm, qel_dm_thread_ctx *tc) noexcept;
// The same for a dispatch that will not run (mu not held): only when tc's
// last wait was on qdm.
void return_event(qel_dm_object *qdm, qel_dm_thread_ctx *tc) noexcept;

// Marks the calling thread as a pool thread of qdm (0: none), so that a
// destroy of that QDM from this thread is refused instead of waiting for
// itself. The pool loop sets it for its thread (the joining caller too) and
// clears it when the thread leaves the pool. false when the thread's context
// cannot be made. (It is the context's pool_qdm.)
bool set_pool_thread(qel_dm_handle qdm) noexcept;
qel_dm_handle pool_thread() noexcept;

// ---- Jobs and the self-pipe ----

// Writes one wake-up byte: 0 (a full pipe counts as success) or errno, after
// the record "QDM write with fd=%d, errno=0x%x".
int pipe_write(qel_dm_object *qdm) noexcept;
// Re-arms the pipe's read end (EPOLLIN | EPOLLONESHOT): 0 or errno.
int pipe_rearm(qel_dm_object *qdm) noexcept;
// The self-pipe's descriptor handler, and the job loop it runs (mu held).
void pipe_handler(qel_dm_handle handle, int fd, uint32_t cond, void *tc) noexcept;
void run_jobs(qel_dm_object *qdm, qel_dm_thread_ctx *tc, Lock &lock) noexcept;
// Frees every queued job and spare job node (object teardown).
void jobs_free(qel_dm_object *qdm) noexcept;

// ---- Descriptors ----

qel_dm_fd_node *fd_find(qel_dm_object *qdm, int fd) noexcept;
// Frees every registration (object teardown).
void fds_free(qel_dm_object *qdm) noexcept;

// ---- Timers (mu held) ----

void timers_init(qel_dm_object *qdm) noexcept;
qel_dm_timer_node *timer_first(const qel_dm_object *qdm) noexcept;
// Takes the first running timer out of the heap (it must exist).
void timer_pop_first(qel_dm_object *qdm) noexcept;
// A due timer found by a wait goes to the front of the expired list; one the
// wait found but nobody dispatched goes back among the running timers.
void timer_expire(qel_dm_object *qdm, qel_dm_timer_node *t) noexcept;
void timer_unexpire(qel_dm_object *qdm) noexcept;
uint64_t timer_ref(const qel_dm_object *qdm, const qel_dm_timer_node *t) noexcept;
// Runs the front expired timer's handler (dispatch of a timer event); takes
// and releases mu itself.
void timer_dispatch(qel_dm_object *qdm) noexcept;
// Frees every timer and the table (object teardown).
void timers_free(qel_dm_object *qdm) noexcept;

// ---- Messages ----

void messages_free(qel_dm_object *qdm) noexcept;

// ---- Records and traces ----

// The monotonic clock now.
inline qel_ptimer now() noexcept {
    qel_ptimer t{};
    qel_time_get_timespec(&t);
    return t;
}

}  // namespace qel::dm

// A trace record in "qel.dm.buffer.events" when the buffer's level admits it;
// the level is asked first so that a filtered trace costs no argument list.
#define QDM_TRACE(level, ...)                                                   \
    do {                                                                        \
        qel_dt_buffer *qdm_trace_buf_ = ::qel::dm::event_buffer();              \
        if (qel_dt_trace_enabled(qdm_trace_buf_, (level)))                      \
            QEL_DT_LOG(nullptr, qdm_trace_buf_, (level), __VA_ARGS__);          \
    } while (0)
// A trace written only while the debug switch is on.
#define QDM_DEBUG_TRACE(level, ...)                     \
    do {                                                \
        if (::qel::dm::debug_enabled()) QDM_TRACE((level), __VA_ARGS__); \
    } while (0)

// The two common failure records, with the call site's code ("QDM4", "").
#define QDM_INVALID_ARG(code, name) QEL_ERROR_RECORD("%s invalid argument \"%s\"", (code), (name))
#define QDM_NO_MEMORY(code) QEL_ERROR_RECORD("%s no memory", (code))
