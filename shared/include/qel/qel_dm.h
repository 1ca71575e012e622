/*
 * Dispatch manager (QDM): the event loop of libqel.
 *
 * A component creates a QDM, gets a 64-bit handle (never 0), and lets one or
 * more threads serve it, each in the loop
 *
 *     while (qel_dm_wait(h) != 22) qel_dm_dispatch(h);
 *
 * (or qel_dm_xdispatch for explicit dispatch). qel_dm_dispatch and
 * qel_dm_xdispatch must run on the thread whose last qel_dm_wait was on that
 * handle: the calling thread's context carries what the wait found. A thread
 * that leaves without dispatching gives what it found back at its next wait
 * (on any QDM) or when it ends, so no other serving thread is starved of it.
 *
 * Work reaches a QDM as jobs queued from any thread (qel_dm_execute), as
 * readiness of registered descriptors, as expiring QDM timers, as messages,
 * and as watched booleans and queues (delivered as jobs). Handlers of every
 * kind run on a serving thread with the QDM's mutex released, so they may call
 * any operation here on the same QDM, destroy included (except on one of the
 * QDM's own pool threads).
 *
 * A descriptor registration fires once: after its handler ran, the
 * descriptor stays registered but reports nothing until it is registered
 * again (same call, same or other condition bits), which re-arms it.
 *
 * QDM timers are one-shot and kept in expiry order; timers with equal expiry
 * fire in the order they were started. A timer reference names one timer of
 * one QDM; once the timer is deleted the reference is refused (22), even if
 * a new timer has been made since.
 *
 * Results are 0 or an errno number unless stated otherwise. Failures write
 * one record to the process-wide error buffer "qel.gen.buffer.errors";
 * events are traced to "qel.dm.buffer.events".
 */
#ifndef QEL_QEL_DM_H
#define QEL_QEL_DM_H

#include <pthread.h>
#include <time.h>

#include <qel/qel_common.h>
#include <qel/qel_queue.h>

QEL_BEGIN_DECLS

/* A QDM handle: an id of the pool "QDM id manager", held in 64 bits. */
typedef uint64_t qel_dm_handle;

/* The QDM object and a serving thread's context (internal). */
typedef struct qel_dm_object_ qel_dm_object;
typedef struct qel_dm_thread_ctx_ qel_dm_thread_ctx;

/* A QDM timer reference (opaque; compare it, never dereference it). */
typedef struct qel_dm_timer_ qel_dm_timer;

/* Create flags. */
#define QEL_DM_FLAG_PRIVATE 0x1u /* never chosen as the process's default QDM */

#define QEL_DM_NAME_PUBLIC "PUBLIC QDM"
#define QEL_DM_NAME_PRIVATE "PRIVATE QDM"
#define QEL_DM_NAME_INVALID "Invalid QDM"

/* Condition bits of a descriptor registration and of a descriptor event. */
#define QEL_DM_COND_READ 0x1u  /* EPOLLIN */
#define QEL_DM_COND_WRITE 0x2u /* EPOLLOUT */
#define QEL_DM_COND_HUP 0x4u   /* EPOLLHUP (always reported) */
#define QEL_DM_COND_PRI 0x8u   /* EPOLLPRI */
#define QEL_DM_COND_MAX 0xfu   /* higher values are refused */
/* Descriptors above this do not fit a registration and are refused. */
#define QEL_DM_FD_MAX 65535

/* Results beside plain errno numbers. */
#define QEL_DM_RC_MISMATCH 2       /* dispatch on a thread that did not wait on this QDM */
#define QEL_DM_RC_NONE 11          /* nothing (no message, no explicit-dispatch event) */
#define QEL_DM_RC_NOT_SUPPORTED 95 /* dispatch served an explicit-dispatch object */

/* Explicit-dispatch event codes reported by qel_dm_xdispatch. */
typedef enum qdm_xd_event_ {
    QDM_XD_EVENT_NONE = 0,
    QDM_XD_EVENT_MESSAGE = 1,         /* id: the type of the oldest queued message */
    QDM_XD_EVENT_WATCHED_BOOLEAN = 2, /* id: the boolean's event id */
    QDM_XD_EVENT_WATCHED_QUEUE = 3,   /* id: the queue's id */
    QDM_XD_EVENT_MGD_TIMER = 4        /* id: the id given when the tree was attached */
} qdm_xd_event;

/* Job handler: (QDM, argument, modifier). */
typedef void (*qel_dm_exec_handler)(qel_dm_handle qdm, uint64_t arg, uint64_t modifier);
/* Descriptor and io handlers: (QDM, descriptor, condition bits, context). */
typedef void (*qel_dm_fd_handler)(qel_dm_handle qdm, int fd, uint32_t cond, void *ctx);
typedef void (*qel_dm_io_handler)(qel_dm_handle qdm, int fd, uint32_t cond, void *ctx);
/* Timer handler: (QDM, the timer's reference, context). */
typedef void (*qel_dm_timer_handler)(qel_dm_handle qdm, qel_dm_timer *timer, void *ctx);
/* Message handler: (QDM, context, 0); called once each time the message
 * queue goes from empty to holding messages. It takes messages with
 * qel_dm_message_receive until that returns 11. */
typedef void (*qel_dm_msg_handler)(qel_dm_handle qdm, void *ctx, uint32_t unused);
/* Cleanup handler: one queued message handed back at deregistration. */
typedef void (*qel_dm_msg_cleanup_handler)(qel_dm_handle qdm, uint32_t type, uint32_t arg,
                                           void *ptr);

/* ---- Object, handles, default QDM ---- */

/* As qel_dm_create_from_native_dm without a native event manager. */
QEL_API int qel_dm_create(qel_dm_handle *out, const char *name, uint32_t flags);
/* Creates a QDM named name (not copied; NULL: "PUBLIC QDM", or "PRIVATE QDM"
 * with QEL_DM_FLAG_PRIVATE). *out is zeroed first and set on success. A
 * native event manager is not supported here: 95 and nothing is left. */
QEL_API int qel_dm_create_from_native_dm(qel_dm_handle *out, const char *name, uint32_t flags,
                                         void *native);
/* Marks destroy pending, wakes every serving thread and waits until none is
 * inside qel_dm_wait and the pool has no thread left, then drops the owner's
 * reference and zeroes *qdm. Queued jobs that no thread had taken, also
 * ones accepted while destroy runs, are freed without running. 22 for an
 * unknown handle or a destroy already pending; 35 (EDEADLK) on one of the
 * QDM's own pool threads. The object lives on until the last reference
 * taken by a running operation goes. */
QEL_API int qel_dm_destroy(qel_dm_handle *qdm);
/* The process's default QDM: the first public QDM in creation order (cached
 * until it is destroyed); 0 when there is none. */
QEL_API qel_dm_handle qel_dm_get_handle(void);
/* qdm when it names a live QDM (not being destroyed), else 0. */
QEL_API qel_dm_handle qel_dm_is_handle(qel_dm_handle qdm);
/* The QDM's name, or "Invalid QDM". */
QEL_API const char *qel_dm_get_name(qel_dm_handle qdm);
/* Always NULL: there is no native event manager on this platform. */
QEL_API void *qel_dm_get_native_evm(void);
/* Not supported: 95. */
QEL_API int qel_dm_disconnect_register(void);
QEL_API int qel_dm_disconnect_deregister(void);

/* ---- Wait and dispatch ---- */

/* Blocks until a QDM timer is due, a registered descriptor is ready or a job
 * is queued; 22 at once, or on wake-up, once destroy is pending. */
QEL_API int qel_dm_wait(qel_dm_handle qdm);
/* Runs what the calling thread's last wait on qdm found: 0; 2 when that wait
 * was on another QDM (or there was none); 95 when a handler-less object was
 * served, which only qel_dm_xdispatch may do; 22 once destroy is pending. */
QEL_API int qel_dm_dispatch(qel_dm_handle qdm);

/* ---- Jobs ---- */

/* Queues handler(qdm, arg, modifier) to run on a serving thread. Any
 * thread. 22 for a NULL handler (no record), and once destroy is pending.
 * Jobs are taken from the queue in the order they were queued; with one
 * serving thread they run one at a time in that order, but with several
 * (or a thread pool) a job may start before the one queued ahead of it and
 * run side by side with it: jobs that must not overlap or must keep their
 * order are ordered by their caller. A job queued as destroy begins may
 * still be accepted (0); it is then freed with the QDM without running, as
 * is every job still queued when destroy began. */
QEL_API int qel_dm_execute(qel_dm_handle qdm, qel_dm_exec_handler handler, uint64_t arg,
                           uint64_t modifier);
/* As qel_dm_execute with the QDM's mutex held by the caller; a NULL handler
 * queues an empty job (a plain wake-up). */
QEL_API int qel_dm_execute_internal(qel_dm_object *qdm, qel_dm_exec_handler handler, uint64_t arg,
                                    uint64_t modifier);

/* ---- Descriptors ---- */

/* Registers, changes (and re-arms) or, with cond 0 or no handler, removes
 * the registration of fd on qdm (0: the default QDM). fd must be 0..65535 and
 * cond at most 15. */
QEL_API int qel_dm_fd_register(qel_dm_handle qdm, int fd, uint32_t cond, qel_dm_fd_handler handler,
                               void *ctx);
/* The same, filling the io-handler slot instead. */
QEL_API int qel_dm_io_register(qel_dm_handle qdm, int fd, uint32_t cond, qel_dm_io_handler handler,
                               void *ctx);

/* ---- QDM timers ---- */

/* With a handler: makes an idle timer and stores its reference in *timer.
 * Without: deletes the timer *timer names (in any state) and clears *timer;
 * 22 when *timer names no timer of qdm. */
QEL_API int qel_dm_timer_register(qel_dm_handle qdm, qel_dm_timer **timer,
                                  qel_dm_timer_handler handler, void *ctx);
/* With a delay: (re)starts the timer to expire after it (a negative delay
 * makes it due at once). NULL: stops it.
 * Neither a stop nor a delete (above) waits for a handler under way: once a
 * serving thread has taken the due timer for dispatch, its handler is
 * called even when the timer is stopped or deleted before the call (the
 * timer is then idle, or its reference refused). An owner that frees what
 * the handler uses must let the handler find out that it is stale. */
QEL_API int qel_dm_timer_settime(qel_dm_handle qdm, qel_dm_timer *timer,
                                 const struct timespec *delay);
/* 0 and the time left when the timer runs and is not yet due; 1 when it is
 * stopped or already due (*left untouched). */
QEL_API int qel_dm_timer_gettime(qel_dm_handle qdm, qel_dm_timer *timer, struct timespec *left);

/* ---- Messages and explicit dispatch ---- */

/* Installs the QDM's one message handler: 16 when a handler or explicit mode
 * is installed already. */
QEL_API int qel_dm_message_register(qel_dm_handle qdm, qel_dm_msg_handler handler, void *ctx);
/* Installs explicit mode: while messages are queued, qel_dm_xdispatch
 * reports event 1 with the oldest message's type; the consumer takes them
 * with qel_dm_message_receive, one per event or several. */
QEL_API int qel_dm_message_xd_register(qel_dm_handle qdm);
/* Uninstalls and hands every queued message, oldest first, to cleanup (may
 * be NULL). */
QEL_API int qel_dm_message_deregister(qel_dm_handle qdm, qel_dm_msg_cleanup_handler cleanup);
/* Queues a message; 22 when nothing is installed. */
QEL_API int qel_dm_message_send(qel_dm_handle qdm, uint32_t type, uint32_t arg, void *ptr);
/* Takes the oldest message into the non-NULL outputs; 11 when none. */
QEL_API int qel_dm_message_receive(qel_dm_handle qdm, uint32_t *type, uint32_t *arg, void **ptr);
/* Serves one ready thing of the calling thread's QDM (polling without
 * blocking when its last wait found nothing) and stores the explicit-dispatch
 * event it reported in the non-NULL outputs; 11 when none reported one (the
 * outputs are untouched). Handlers of timers, descriptors and
 * handler-registered objects still run. 2 as qel_dm_dispatch. */
QEL_API int qel_dm_xdispatch(qel_dm_handle qdm, uint32_t *event, uint32_t *event_id);
/* Records an explicit-dispatch event for the calling thread's current
 * dispatch (called by handler-less objects while they are served). */
QEL_API void qel_dm_xd_set(uint32_t event, uint32_t event_id);

/* ---- Internals shared by the QDM's own parts ---- */

/* One 64-byte node of the QDM's pool "QDM chunks", or NULL. The pool has no
 * lock of its own: these three are called with the QDM's mutex held. */
QEL_API void *qel_dm_chunk_malloc(qel_dm_object *qdm);
QEL_API void qel_dm_chunk_free(qel_dm_object *qdm, void *node);
/* Unlinks every node of a node queue and returns each to the pool. */
QEL_API void qel_dm_list_free(qel_dm_object *qdm, qel_dqueue *head);

/* Back end. Wait functions are entered and left with the QDM's mutex held;
 * qel_dm_pf_dispatch is called without it. */
QEL_API int qel_dm_pf_init(qel_dm_object *qdm, void *native);
QEL_API int qel_dm_pf_wait(qel_dm_object *qdm, qel_dm_thread_ctx *tc);
QEL_API int qel_dm_pf_wait_blocking(qel_dm_object *qdm, qel_dm_thread_ctx *tc, int blocking);
QEL_API int qel_dm_pf_dispatch(qel_dm_object *qdm, qel_dm_thread_ctx *tc);
QEL_API int qel_dm_pf_sched_handler(qel_dm_object *qdm, int wake);
QEL_API int qel_dm_pf_stop_threads(qel_dm_object *qdm);
QEL_API void qel_dm_pf_cleanup(qel_dm_object *qdm);
QEL_API void qel_dm_pf_wait_destroy_postamble(qel_dm_object *qdm, qel_dm_thread_ctx *tc);
QEL_API bool qel_dm_pf_event_available(qel_dm_thread_ctx *tc);

/* The thread-specific key of the serving threads' contexts ((pthread_key_t)-1
 * until the first create). */
QEL_API extern pthread_key_t qdm_key;

/* Debug switch: qdm_debug_print_ writes to standard output while it is on. */
QEL_API void qdm_debug_enable(int on);
QEL_API void qdm_debug_print_(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ==== Watched booleans, watched queues and thread pool ==== */

/* ---- Watched booleans ----
 *
 * A flag whose change from false to true queues one delivery on the QDM it is
 * registered with. The delivery runs on a serving thread of that QDM and calls
 * handler(boolean, context), or, for an explicit registration (no handler),
 * makes qel_dm_xdispatch report event 2 with the boolean's event id. A
 * handler typically sets the boolean back to false after acting on it.
 *
 * Every operation may be called from any thread: a boolean has its own lock
 * (taken before the QDM's mutex, never held while a handler runs) and a
 * reference count. A delivery checks, when it starts, that the boolean still
 * exists and is still registered the way it was when the delivery was
 * queued: deliveries queued before a deregistration, a re-registration or a
 * destroy are dropped. A one-shot registration ends before its handler is
 * called, so the handler may register the boolean again. Destroy waits for
 * deliveries that are running on other threads to return (so the caller may
 * free the handler's context afterwards); called from inside the boolean's
 * own handler, it does not wait for that handler. */

typedef struct qel_dm_watched_boolean_ qel_dm_watched_boolean;
typedef void (*qel_dm_wb_handler)(qel_dm_watched_boolean *wb, void *ctx);

/* Marks a live boolean; every operation refuses a boolean without it. */
#define QEL_DM_WB_MAGIC 0xe45193a1u

/* A false, unregistered boolean; name is not copied. 22 for a NULL out, 12. */
QEL_API int qel_dm_watched_boolean_create(const char *name, uint32_t event_id,
                                          qel_dm_watched_boolean **out);
/* Ends the boolean's registration, drops deliveries not yet started, waits
 * for those running on other threads, frees it and sets *wb to NULL. */
QEL_API int qel_dm_watched_boolean_destroy(qel_dm_watched_boolean **wb);
/* Stores value; a change from false to true on a registered boolean queues
 * one delivery (22 when the QDM refuses it). */
QEL_API int qel_dm_watched_boolean_set(qel_dm_watched_boolean *wb, uint8_t value);
/* The value into *value (may be NULL). */
QEL_API int qel_dm_watched_boolean_get(qel_dm_watched_boolean *wb, uint8_t *value);
/* Registers with qdm and handler (not NULL); a boolean that is already true
 * is delivered at once. 16 when registered with qdm already, 22 when with
 * another QDM. qdm is not checked further: a bad one makes the delivery
 * refused (22). */
QEL_API int qel_dm_watched_boolean_register(qel_dm_handle qdm, qel_dm_watched_boolean *wb,
                                            qel_dm_wb_handler handler, void *ctx);
/* The same; the registration ends with its first delivery. */
QEL_API int qel_dm_watched_boolean_register_oneshot(qel_dm_handle qdm, qel_dm_watched_boolean *wb,
                                                    qel_dm_wb_handler handler, void *ctx);
/* Registers for explicit dispatch (event 2 with the boolean's event id). */
QEL_API int qel_dm_watched_boolean_xd_register(qel_dm_handle qdm, qel_dm_watched_boolean *wb);
QEL_API int qel_dm_watched_boolean_xd_register_oneshot(qel_dm_handle qdm,
                                                       qel_dm_watched_boolean *wb);
/* Ends the registration with qdm (22 when not registered with it). A
 * delivery already running may still finish; none starts afterwards. */
QEL_API int qel_dm_watched_boolean_deregister(qel_dm_handle qdm, qel_dm_watched_boolean *wb);
/* The name, or NULL for an invalid boolean. */
QEL_API const char *qel_dm_watched_boolean_get_name(qel_dm_watched_boolean *wb);
QEL_API int qel_dm_watched_boolean_get_id(qel_dm_watched_boolean *wb, uint32_t *id);
QEL_API int qel_dm_watched_boolean_set_id(qel_dm_watched_boolean *wb, uint32_t id);

/* ---- Watched queues ----
 *
 * A FIFO of the caller's items (each linked through its first word, as in
 * qel_queue) addressed by a handle of the pool "QDM watched queue id manager"
 * (size: tunable "qel.qdm.wq.max.instances", default 64); 0 is never valid.
 * When a registered queue goes from drained to holding items, one delivery
 * is queued on the QDM: it calls handler(queue, context) on a serving
 * thread, or makes qel_dm_xdispatch report event 3 with the queue's id. The
 * consumer takes items with qel_dm_watched_queue_dequeue until it returns
 * 11; only that answer (or qel_dm_watched_queue_empty answering true) makes
 * the next enqueue queue another delivery.
 *
 * A locked queue (attribute locked) serialises every operation with its own
 * mutex (taken before the QDM's) and may be shared by any threads. An
 * unlocked queue has no lock: it must be used from one thread at a time, or
 * by one producer and one consumer (its handler on a serving thread) that
 * order their calls themselves. REQUIRES external synchronization. */

typedef uint64_t qel_dm_watched_queue;
typedef void (*qel_dm_wq_handler)(qel_dm_watched_queue wq, void *ctx);

typedef struct qel_dm_watched_queue_attr_ {
    uint32_t max_size; /* 0: none; only qel_dm_watched_queue_full reads it */
    uint8_t locked;    /* the queue has its own mutex */
} qel_dm_watched_queue_attr;

/* Zeroes the attributes (no maximum, not locked); 22 for NULL. */
QEL_API int qel_dm_watched_queue_attr_init(qel_dm_watched_queue_attr *attr);
/* An empty, unregistered queue; name is not copied; attr may be NULL. 22
 * for a NULL out, 12 without memory or when no handle is left. */
QEL_API int qel_dm_watched_queue_create(const char *name, uint32_t id,
                                        const qel_dm_watched_queue_attr *attr,
                                        qel_dm_watched_queue *out);
/* Withdraws the handle (no more enqueues or registrations), zeroes *wq and
 * frees the queue now, or, while a delivery is outstanding and items are
 * queued, once the consumer has taken the last item. */
QEL_API int qel_dm_watched_queue_destroy(qel_dm_watched_queue *wq);
/* Registers with qdm (a live QDM) and handler (not NULL); a queue that holds
 * items is delivered at once. 16 when registered with qdm already, 22 when
 * with another QDM. */
QEL_API int qel_dm_watched_queue_register(qel_dm_handle qdm, qel_dm_watched_queue wq,
                                          qel_dm_wq_handler handler, void *ctx);
/* Registers for explicit dispatch (event 3 with the queue's id). */
QEL_API int qel_dm_watched_queue_xd_register(qel_dm_handle qdm, qel_dm_watched_queue wq);
/* Ends the registration with qdm; 22 when not registered with it. qdm need
 * not be live any more, so a queue can be detached from a destroyed QDM. */
QEL_API int qel_dm_watched_queue_deregister(qel_dm_handle qdm, qel_dm_watched_queue wq);
/* Appends item (not on any queue); may queue a delivery. On failure the
 * queue is as it was before the call. */
QEL_API int qel_dm_watched_queue_enqueue(qel_dm_watched_queue wq, void *item);
/* The oldest item into *item; 11 when empty. */
QEL_API int qel_dm_watched_queue_dequeue(qel_dm_watched_queue wq, void **item);
/* The oldest item without taking it; 11 when empty. */
QEL_API int qel_dm_watched_queue_peek_head(qel_dm_watched_queue wq, void **item);
QEL_API int qel_dm_watched_queue_get_size(qel_dm_watched_queue wq, uint32_t *size);
/* True when empty or wq names no queue; the answer also decides whether the
 * next enqueue queues a delivery. */
QEL_API bool qel_dm_watched_queue_empty(qel_dm_watched_queue wq);
/* True when a queue with a maximum holds at least that many items; false
 * for a handle that names no queue. Enqueue does not consult it. */
QEL_API bool qel_dm_watched_queue_full(qel_dm_watched_queue wq);
QEL_API int qel_dm_watched_queue_get_id(qel_dm_watched_queue wq, uint32_t *id);
QEL_API int qel_dm_watched_queue_set_id(qel_dm_watched_queue wq, uint32_t id);
/* The name, or NULL. */
QEL_API const char *qel_dm_watched_queue_get_name(qel_dm_watched_queue wq);

/* ---- Thread pool ----
 *
 * Threads named after the QDM (the system keeps 15 characters) that loop
 * { wait; dispatch } on it. The pool grows while fewer than min_wait of its
 * threads wait (up to max_threads threads) and a thread that finishes a
 * dispatch while max_wait threads already wait ends. The pool ends when the
 * QDM is destroyed; it cannot be removed or resized before. Destroying the
 * QDM from one of its own pool threads (a handler running there) is refused
 * with 35 (EDEADLK). */

typedef int (*qel_dm_threadpool_fn)(qel_dm_handle qdm);

typedef struct qel_dm_threadpool_attr_ {
    int16_t min_wait;    /* fewest waiting threads; 0: "qel.dm.threads.min_wait" (2) */
    int16_t max_wait;    /* most waiting threads; 0: "qel.dm.threads.max_wait" (4) */
    int16_t max_threads; /* most threads; 0: "qel.dm.threads.max" (10) */
    qel_dm_threadpool_fn wait_fn;     /* NULL: qel_dm_wait */
    qel_dm_threadpool_fn dispatch_fn; /* NULL: qel_dm_dispatch */
} qel_dm_threadpool_attr;

/* qel_dm_threadpool_create flags. */
#define QEL_DM_THREADPOOL_JOIN 0x1u /* the calling thread serves in the pool */

struct qel_thread_attr_;

/* Fills the numbers from the tunables (not capped) and clears the
 * functions; 22 for NULL. */
QEL_API int qel_dm_threadpool_attr_init(qel_dm_threadpool_attr *attr);
/* Starts the QDM's pool. attr may be NULL (all from the tunables); numbers
 * that are 0 are filled from the tunables into *attr. All three are capped
 * by "qel.dm.threads.enforce.max" when it is above 0, then min_wait is at
 * least 1, max_wait at least min_wait and max_threads at least max_wait.
 * thread_attr (may be NULL) is copied; the POSIX attributes it points to
 * must live as long as the pool. Starts min_wait threads, one more when
 * max_wait > min_wait. With QEL_DM_THREADPOOL_JOIN the calling thread is one
 * of them: the call returns when the pool ends (0 once the QDM is destroyed,
 * or the wait function's error when that made the caller leave). 22 for an
 * unknown QDM or one being destroyed, 16 when it has a pool, 12 without
 * memory, 11 when a thread did not start (no pool is left then). */
QEL_API int qel_dm_threadpool_create(qel_dm_handle qdm, uint32_t flags,
                                     qel_dm_threadpool_attr *attr,
                                     struct qel_thread_attr_ *thread_attr);

/* ==== end of watched booleans, watched queues and thread pool ==== */

QEL_END_DECLS

#endif /* QEL_QEL_DM_H */
