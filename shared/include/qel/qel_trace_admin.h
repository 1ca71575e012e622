/*
 * Around the trace record writer: debug flags that send a record's text to
 * TTYs through filters, the replaceable log sink (syslog by default),
 * administration of a buffer (pause, one-shot, clear, resize, attributes),
 * and the readers that turn records back into text (console dump, line
 * callback, statistics, raw dump, tracepoint-list dump, and a reader that
 * merges several buffers in time order and follows them).
 *
 * Shared memory is written by other processes: every reader treats it as
 * untrusted and bounds every read by the record and the mapping. Readers
 * hand out only whole records: one that a writer overwrites while it is read
 * (or, for a reader working on a copy, while the copy is taken) is skipped.
 */
#ifndef QEL_QEL_TRACE_ADMIN_H
#define QEL_QEL_TRACE_ADMIN_H

#include <pthread.h>
#include <stdarg.h>

#include <qel/qel_trace.h>

QEL_BEGIN_DECLS

#define QEL_DT_FLAG_MAGIC 0xababababu
#define QEL_DT_FLAG_DEAD 0xdeadbeefu
#define QEL_DT_FLAG_NAME_MAX 63
#define QEL_DT_TTY_NAME_MAX 127
/* Flag option: do not follow the parent when it is enabled or filtered. */
#define QEL_DT_FLAG_OPT_INDEPENDENT 0x1u

/* Guards every flag, TTY and request of the process; held while the log sink
 * runs, so a sink must not call flag operations. */
QEL_API extern pthread_mutex_t qdt_dbg_lock;

typedef struct qel_dt_flag_attr_ {
    uint32_t supported_types; /* filter types the flag accepts */
} qel_dt_flag_attr;

/* 0; 22 bad arguments or parent; 95 unsupported filter types; 17 the parent
 * has a child of that name; 12 no memory. */
QEL_API int qel_dt_flag_init(qel_dt_flag **out, const char *name, qel_dt_flag *parent,
                             const qel_dt_flag_attr *attr, uint32_t options);
QEL_API int qel_dt_flag_destroy(qel_dt_flag **flag);
QEL_API int qel_dt_flag_enable(qel_dt_flag *flag, const char *tty);
QEL_API int qel_dt_flag_disable(qel_dt_flag *flag, const char *tty);
QEL_API bool qel_dt_flag_enabled(qel_dt_flag *flag);
QEL_API int qel_dt_flag_set_filter(qel_dt_flag *flag, int add, uint32_t type, uint64_t value,
                                   const char *tty);
QEL_API int qel_dt_flag_set_filter_or(qel_dt_flag *flag, uint32_t type, uint64_t value,
                                      const char *tty);
QEL_API int qel_dt_flag_print_state(qel_dt_flag *flag);

/* Log sink: 0 to go on, anything else stops the sending (and is returned). */
typedef int (*qel_dt_log_callback)(void *user, const char *tty, const char *format, va_list ap);
QEL_API int qel_dt_register_log_callback(qel_dt_log_callback sink, void *user);
QEL_API int qel_dt_deregister_log_callback(void);
/* The default sink's body: one syslog line at LOG_DEBUG. */
QEL_API int qdt_os_vlog(const char *tty, const char *format, va_list ap);

/* Administration: 0, 22 NULL handle, 11 busy (another process administers,
 * or this one re-maps), 14 bad header. A holder that is gone (killed while
 * administering) is taken over by the next call, which first completes the
 * step it left. A pause stays, whoever made it, until a call lifts it. */
QEL_API int qel_dt_buffer_pause(qel_dt_buffer *buf);
QEL_API int qel_dt_buffer_unpause(qel_dt_buffer *buf);
QEL_API int qel_dt_buffer_set_one_shot_mode(qel_dt_buffer *buf);
QEL_API int qel_dt_buffer_unset_one_shot_mode(qel_dt_buffer *buf);
QEL_API int qel_dt_buffer_clear(qel_dt_buffer *buf);
QEL_API int qel_dt_buffer_resize(qel_dt_buffer *buf, uint32_t size2, uint32_t size);

typedef struct qel_dt_buffer_attr_ {
    char name[QEL_DT_NAME_MAX];
    uint32_t reserved;
    uint32_t first_size;
    uint32_t size;
    uint32_t dropped;
    uint64_t written;
    uint8_t paused;
    uint8_t one_shot;
    uint8_t one_shot_full;
    int64_t cleared_sec;
    int64_t cleared_nsec;
} qel_dt_buffer_attr;

QEL_API int qel_dt_buffer_get_attr(qel_dt_buffer *buf, qel_dt_buffer_attr *out);

/* What a line callback learns of a record. */
typedef struct qel_dt_rec_info_ {
    int64_t sec;
    int64_t nsec;
    uint32_t pid;
    uint32_t rec_no;
} qel_dt_rec_info;

#define QEL_DT_LINE_MAX 1074
#define QEL_DT_PREFIX_MAX 49

/* "[%D %T.mmm ZONE recno pid] ": its length; -22 NULL, -75 size too large. */
QEL_API int qel_dt_pfx_format_default(char *out, size_t size, const qel_dt_rec_info *info);

typedef int (*qel_dt_line_fn)(const char *line, uint32_t len, void *user);
typedef int (*qel_dt_msg_fn)(const qel_dt_rec_info *info, const char *msg, uint32_t len,
                             void *user);
typedef int (*qel_dt_payload_fn)(const void *payload, uint32_t len, void *user);

/* Prints every line, then "%d entries printed\n". */
QEL_API int qel_dt_buffer_dump_console(const char *name, int ignored);
QEL_API int qel_dt_buffer_get_by_line(const char *name, int ignored, qel_dt_line_fn callback,
                                      void *user);
QEL_API int qel_dt_dump_stats(const char *name);
/* The number of callbacks, or -1 when the buffer cannot be opened. */
QEL_API int qel_dt_dump_file(const char *name, qel_dt_payload_fn callback, void *user, int copy);
QEL_API void qel_dt_tp_list_dump(void);

/* Merge reader over several buffers in record-time order. */
typedef struct qel_dt_buffer_mst_ qel_dt_buffer_mst;

typedef struct qel_dt_mst_options_ {
    uint32_t output;      /* render the records found at init */
    uint32_t newest;      /* show only the newest this many at init (0: all) */
    uint32_t report_lost; /* emit "..some messages lost.." when records were overwritten */
} qel_dt_mst_options;

QEL_API int qel_dt_buffer_mst_init(const char *const *names, uint32_t count,
                                   const qel_dt_mst_options *options, qel_dt_line_fn callback,
                                   void *user, qel_dt_buffer_mst **out);
QEL_API int qel_dt_buffer_mst_init_pfx(const char *const *names, uint32_t count,
                                       const qel_dt_mst_options *options, qel_dt_msg_fn callback,
                                       void *user, qel_dt_buffer_mst **out);
QEL_API int qel_dt_buffer_mst_next(qel_dt_buffer_mst *mst);
QEL_API int qel_dt_buffer_mst_destroy(qel_dt_buffer_mst *mst);

QEL_END_DECLS

#endif /* QEL_QEL_TRACE_ADMIN_H */
