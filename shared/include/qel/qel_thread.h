/*
 * Threads: creation with a name and a per-thread record, replaceable create
 * and exit hooks, attribute wrappers, CPU time, and scheduling hooks that do
 * nothing on Linux.
 */
#ifndef QEL_QEL_THREAD_H
#define QEL_QEL_THREAD_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_THREAD_DEFAULT_NAME "qel_thread"
/* The operating system keeps this many characters of a thread's name. */
#define QEL_THREAD_OS_NAME_MAX 15

/* Detach states. */
#define QEL_THREAD_JOINABLE 0
#define QEL_THREAD_DETACHED 1

/* Priority kinds. */
#define QEL_THREAD_PRIO_LEAVE 0
#define QEL_THREAD_PRIO_MIN 1
#define QEL_THREAD_PRIO_MID 2
#define QEL_THREAD_PRIO_HIGH 3

/* Scheduling modes; -1 is not supported on this platform. */
#define QEL_THREAD_SCHED_DEFAULT 0
#define QEL_THREAD_SCHED_UNSUPPORTED (-1)

/* Base stack size used when the system reports a default of 0. */
#define QEL_THREAD_FALLBACK_STACK 0x20000u

typedef void *(*qel_thread_start_fn)(void *arg);

/* Thread attributes, owned by the caller; set up by qel_thread_attr_init. */
typedef struct qel_thread_attr_ {
    uint32_t stack_percent;   /* 1..499, 100 after init */
    uint32_t detach_state;    /* QEL_THREAD_JOINABLE or QEL_THREAD_DETACHED */
    uint32_t priority_kind;   /* QEL_THREAD_PRIO_* */
    uint64_t base_stack_size; /* system default, or QEL_THREAD_FALLBACK_STACK */
    int32_t sched_mode;       /* 0 or -1 */
    pthread_attr_t *posix_attr;
} qel_thread_attr;

/*
 * Per-thread record of a thread created or adopted here. It is freed when
 * its thread ends. The name is the record's own copy, not the creator's text.
 */
typedef struct qel_thread_record_ {
    qel_thread_start_fn start;
    void *arg;
    uint32_t value;
    int32_t sched_mode;
    const char *name;
} qel_thread_record;

/* Create hook: must start a thread that runs qel_thread_start(rec) or
 * rec->start(rec->arg). Returns 0 or an error number. */
typedef int (*qel_thread_create_fn)(pthread_t *tid, const char *name, qel_thread_attr *attr,
                                    qel_thread_record *rec);
/* Exit hook: runs with the thread's result before the thread ends. */
typedef void (*qel_thread_exit_fn)(void *result);

/* Start function handed to pthread_create; initially qel_thread_start. */
QEL_API extern qel_thread_start_fn thread_start_kludge;

/*
 * Starts a thread running start(arg), named name (NULL: "qel_thread").
 * attr may be NULL. Returns 0, 12 when the record cannot be allocated, or the
 * creation's error number.
 */
QEL_API int qel_thread_create(pthread_t *tid, qel_thread_attr *attr, qel_thread_start_fn start,
                              void *arg, const char *name, uint32_t value);
/* Body of every thread created here; takes a qel_thread_record. */
QEL_API void *qel_thread_start(void *record);
/* A new record (name copied into the same allocation; NULL means
 * "qel_thread"), or NULL. A thread started on it frees it when it ends; a
 * record that never reached a thread is released with qel_named_free. */
QEL_API qel_thread_record *qel_thread_alloc_local_data(qel_thread_start_fn start, void *arg,
                                                       const char *name, uint32_t value,
                                                       int32_t sched_mode);
/* Gives the calling thread a record: 0, 95 for mode -1, 12 without memory,
 * 14 when the record cannot be stored. The OS thread name is not changed. */
QEL_API int qel_thread_adopt(const char *name, int32_t sched_mode);
/* Runs the exit hook with result, then ends the calling thread. */
QEL_API QEL_NORETURN void qel_thread_exit(void *result);
/* Replace the hooks; NULL restores the default. Set before starting threads. */
QEL_API void qel_thread_set_create_fn(qel_thread_create_fn fn);
QEL_API void qel_thread_set_exit_fn(qel_thread_exit_fn fn);

/* The calling thread's name from its record, or "" without one. */
QEL_API const char *qel_thread_get_name(void);
QEL_API pid_t qel_thread_get_pid(void);
/* User plus system CPU time of this process (who 0) or of its waited-for
 * children (who -1): 0, 22 for NULL out, 95 for another who, or errno. */
QEL_API int qel_thread_get_cputime(int who, struct timespec *out);

QEL_API int qel_thread_attr_init(qel_thread_attr *attr);
QEL_API int qel_thread_attr_destroy(qel_thread_attr *attr);
QEL_API int qel_thread_attr_setdetachstate(qel_thread_attr *attr, uint32_t state);
QEL_API int qel_thread_attr_getdetachstate(const qel_thread_attr *attr, uint32_t *state);
/* Stack size = (percent * base / 100 + 1024) rounded down to 1 KiB; 22
 * outside 1..499. */
QEL_API int qel_thread_attr_setstacksize(qel_thread_attr *attr, uint32_t percent);
QEL_API int qel_thread_attr_getstacksize(const qel_thread_attr *attr, size_t *size);
QEL_API int qel_thread_attr_setsched_priority(qel_thread_attr *attr, uint32_t kind);
QEL_API int qel_thread_attr_getsched_priority(const qel_thread_attr *attr, uint32_t *kind);
QEL_API int qel_thread_attr_setsched_mode(qel_thread_attr *attr, int32_t mode);
QEL_API int qel_thread_attr_getsched_mode(const qel_thread_attr *attr, int32_t *mode);

QEL_API int qel_thread_detach(pthread_t tid);
QEL_API int qel_thread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
/* deadline is absolute, on the realtime clock. */
QEL_API int qel_thread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex,
                                      const struct timespec *deadline);

/* Scheduling hooks; they do nothing on this platform. */
QEL_API void qel_thread_yield(void);
QEL_API void qel_thread_before_deschedule(void);
QEL_API void qel_thread_after_reschedule(void);
QEL_API int qel_thread_check_and_suspend(uint32_t flags);
QEL_API int qel_thread_may_yield(void);
QEL_API int qel_thread_is_non_preemptive(void);

QEL_END_DECLS

#endif /* QEL_QEL_THREAD_H */
