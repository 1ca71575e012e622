/*
 * Tunables: named integer or string values with a default compiled into
 * each caller, overridden by the file "/tmp/qeltest-ppm.conf" (read once per
 * process, on the first access) and by sets at run time. Process-local;
 * thread-safe.
 *
 * The file is trusted only when it is a regular file (not a symbolic link)
 * owned by root or the effective user and writable by neither group nor
 * others; otherwise it is ignored with one line on stderr. Lines are
 * "name = value" (an integer in C notation, else a string), "# comment",
 * "[section]" (applies when QELTEST_PROC equals its name) and "[]" (applies
 * to every process). A line holds at most 128 characters; a longer one (a
 * comment aside) is refused whole, and so is an integer that 32 bits do not
 * hold (a decimal outside the signed range, an octal or hexadecimal one
 * above 0xffffffff): the tunable keeps what it had, and a record in the
 * error buffer "qel.gen.buffer.errors" names the line.
 */
#ifndef QEL_QEL_PPM_H
#define QEL_QEL_PPM_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_PPM_FILE "/tmp/qeltest-ppm.conf"
#define QEL_PPM_PROC_ENV "QELTEST_PROC"
#define QEL_PPM_NAME_MAX 62   /* longer names are cut */
#define QEL_PPM_STRING_MAX 31 /* longer strings are cut */

/*
 * Tunables that libqel reads, each with the default its reader passes.
 * "%s" in a key stands for a trace buffer's name.
 */
/* string: prefix of shared-memory names that do not begin with "/" */
#define QEL_PPM_SHM_ROOT "qel.shm.root"
#define QEL_PPM_SHM_ROOT_DEFAULT ""
/* size in bytes of the error trace buffer "qel.gen.buffer.errors" */
#define QEL_PPM_GEN_BUFFER_ERRORS_SIZE "qel.gen.buffer.errors.size"
#define QEL_PPM_GEN_BUFFER_ERRORS_SIZE_DEFAULT 0x50000
/* size in bytes of the general event trace buffer "qel.gen.buffer.events" */
#define QEL_PPM_GEN_BUFFER_EVENTS_SIZE "qel.gen.buffer.events.size"
#define QEL_PPM_GEN_BUFFER_EVENTS_SIZE_DEFAULT 0x10000
/* level of the named trace buffer at creation: 0..7 taken, any other gives 4 */
#define QEL_PPM_TRACE_LEVEL_FMT "qel.trace.level.%s"
#define QEL_PPM_TRACE_LEVEL_DEFAULT (-1)
/* size in KiB of the named trace buffer; 0 or less: the size its creator asks */
#define QEL_PPM_TRACE_KBYTES_FMT "qel.trace.kbytes.%s"
#define QEL_PPM_TRACE_KBYTES_DEFAULT (-1)
/* size in bytes of the timer wheel's trace buffer "qel.time.buffer.events" */
#define QEL_PPM_TIME_BUFFER_EVENTS_SIZE "qel.time.buffer.events.size"
#define QEL_PPM_TIME_BUFFER_EVENTS_SIZE_DEFAULT 0x8000
/* seconds between clock-change checks */
#define QEL_PPM_TIME_CLOCK_CHECK_INTERVAL "qel.time.clock-change-check-interval-sec"
#define QEL_PPM_TIME_CLOCK_CHECK_INTERVAL_DEFAULT 61
/* size in bytes of the managed timers' trace buffer "qel.mgd.buffer.events" */
#define QEL_PPM_MGD_TIMER_TRACE_INFO "qel_mgd_timer_trace_info"
#define QEL_PPM_MGD_TIMER_TRACE_INFO_DEFAULT 0x10000
/* size of the dispatch-manager id pool */
#define QEL_PPM_QDM_MAX_INSTANCES "qel.qdm.max.instances"
#define QEL_PPM_QDM_MAX_INSTANCES_DEFAULT 32
/* size of the watched-queue id pool */
#define QEL_PPM_QDM_WQ_MAX_INSTANCES "qel.qdm.wq.max.instances"
#define QEL_PPM_QDM_WQ_MAX_INSTANCES_DEFAULT 64
/* least waiting threads of a dispatch-manager thread pool */
#define QEL_PPM_DM_THREADS_MIN_WAIT "qel.dm.threads.min_wait"
#define QEL_PPM_DM_THREADS_MIN_WAIT_DEFAULT 2
/* most waiting threads of a thread pool */
#define QEL_PPM_DM_THREADS_MAX_WAIT "qel.dm.threads.max_wait"
#define QEL_PPM_DM_THREADS_MAX_WAIT_DEFAULT 4
/* most threads of a thread pool */
#define QEL_PPM_DM_THREADS_MAX "qel.dm.threads.max"
#define QEL_PPM_DM_THREADS_MAX_DEFAULT 10
/* when above 0, a cap on the three thread-pool numbers */
#define QEL_PPM_DM_THREADS_ENFORCE_MAX "qel.dm.threads.enforce.max"
#define QEL_PPM_DM_THREADS_ENFORCE_MAX_DEFAULT 0
/* size in bytes of the IPC trace buffer "qel_ipc_traces" */
#define QEL_PPM_IPC_TRACE_SIZE "qel.ipc.trace.size"
#define QEL_PPM_IPC_TRACE_SIZE_DEFAULT 0x20000
/* size of the network interface service's application handle pool (its
 * event registration pool is 16 times it) */
#define QEL_PPM_IF_MAX_BIND "qel.if.max.bind"
#define QEL_PPM_IF_MAX_BIND_DEFAULT 16

/* *out = the stored integer, or def when the name holds none (a string
 * counts as none): 0, or 22. Names are cut to QEL_PPM_NAME_MAX here too. */
QEL_API int qel_ppm_get_integer(const char *name, int32_t def, int32_t *out);
/* *out = the stored string, or def (also when the name holds an integer):
 * 0, or 22. A stored string stays valid
 * for the life of the process, whatever later sets, removes or destroy do:
 * each distinct text is kept once and never freed. */
QEL_API int qel_ppm_get_string(const char *name, const char *def, const char **out);
/* 0, 22 for a NULL name (or text), 12 without memory. */
QEL_API int qel_ppm_set_integer(const char *name, int32_t value);
QEL_API int qel_ppm_set_string(const char *name, const char *value);
QEL_API void qel_ppm_remove(const char *name);
/* Drops every record; the file is not read again. The result is that of
 * releasing the store's mutex (0). */
QEL_API int qel_ppm_destroy(void);

QEL_END_DECLS

#endif /* QEL_QEL_PPM_H */
