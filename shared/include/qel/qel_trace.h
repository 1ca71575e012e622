/*
 * Trace buffers: named rings of 64-byte blocks in POSIX shared memory
 * ("%s.qdt"), written without locks by every thread of every process that
 * opens them. A record holds the id of its format in the machine-wide
 * tracepoint list ("qel_trace.tpl") and the raw argument values; text is
 * made only when a record is read back (qel_trace_admin.h).
 *
 * Components trace through _qel_dt_log_filter_adv / _qel_dt_log_filter_adv2
 * with a per-call-site tracepoint id (QEL_DT_TP_INIT), usually through the
 * QEL_DT_LOG* macros below. Failures of most components go to the
 * process-wide error buffer "qel.gen.buffer.errors".
 */
#ifndef QEL_QEL_TRACE_H
#define QEL_QEL_TRACE_H

#include <stdarg.h>

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* Levels. */
#define QEL_DT_LEVEL_ERROR 3
#define QEL_DT_LEVEL_WARNING 4
#define QEL_DT_LEVEL_INFO 6
#define QEL_DT_LEVEL_DEBUG 7

#define QEL_DT_NAME_MAX 128
#define QEL_DT_MAX_SIZE (64u * 1024u * 1024u)
#define QEL_DT_ERROR_BUFFER "qel.gen.buffer.errors"
#define QEL_DT_EVENT_BUFFER "qel.gen.buffer.events"
#define QEL_DT_ERROR_BUFFER_SIZE 0x50000
#define QEL_DT_EVENT_BUFFER_SIZE 0x10000

/* A call site's tracepoint id: a static variable per call site that caches the
 * id of its format in the tracepoint list; QEL_DT_TP_INIT until the first
 * record, QEL_DT_TP_REFUSED once the format was refused. */
typedef int32_t qel_dt_tracepoint_id;

/* Call-site tracepoint ids: unknown yet, and refused for good. */
#define QEL_DT_TP_INIT (-1)
#define QEL_DT_TP_REFUSED (-2)

/* Argument kinds of a tracepoint. */
#define QEL_DT_KIND_INT32 1
#define QEL_DT_KIND_INT64 2
#define QEL_DT_KIND_STRING 3
#define QEL_DT_KIND_IPV4_PTR 4
#define QEL_DT_KIND_IPV6_PTR 5
#define QEL_DT_KIND_MAC_PTR 6
#define QEL_DT_KIND_IPV4_VAL 7

#define QEL_DT_TP_CAPACITY 5000
#define QEL_DT_TP_FORMAT_MAX 128
#define QEL_DT_MAX_ARGS 16

/* One entry of the tracepoint list; its index is the tracepoint id. */
typedef struct qel_dt_tp_entry_ {
    uint32_t fmt_len;    /* 0: free entry */
    uint8_t fixed_bytes; /* total bytes of the fixed-size values */
    uint8_t argc;        /* at most 16 */
    uint8_t reserved;    /* 0 */
    uint8_t extended;    /* extended-conversions flag */
    uint32_t kinds_lo;   /* kinds of arguments 0-7, 4 bits each, argument 0 lowest */
    uint32_t kinds_hi;   /* kinds of arguments 8-15 */
    char format[QEL_DT_TP_FORMAT_MAX];
} qel_dt_tp_entry;
QEL_STATIC_ASSERT(sizeof(qel_dt_tp_entry) == 144, "tracepoint entry is 144 bytes");

/* The shared tracepoint list (the area of "qel_trace.tpl"). */
typedef struct qel_dt_tp_list_ {
    uint32_t version;  /* 2 */
    uint32_t in_use;
    uint32_t capacity; /* 5000 */
    qel_dt_tp_entry entries[QEL_DT_TP_CAPACITY];
} qel_dt_tp_list;
QEL_STATIC_ASSERT(sizeof(qel_dt_tp_list) == 720012, "tracepoint list area is 720012 bytes");

/* A process's handle of one open buffer. */
typedef struct qel_dt_buffer_ qel_dt_buffer;

/* The process-wide error buffer; opened by the first failure recorded. */
QEL_API extern qel_dt_buffer *qel_gen_error_buffer;

/* Opens the buffer, creating it when absent: 0 or errno (22 bad name or
 * sizes, 12 no memory, or the segment's error). size2 only takes part in the
 * zero test. */
QEL_API int qel_dt_buffer_init(qel_dt_buffer **out, const char *name, uint32_t size2,
                               uint32_t size);
/* Opens an existing buffer only (2 when absent). */
QEL_API int qel_dt_buffer_open(qel_dt_buffer **holder, const char *name);
/* Unmaps and frees the handle and NULLs *holder: 0 or 22. */
QEL_API int qel_dt_buffer_close(qel_dt_buffer **holder);
/* Removes the directory entry, closes, unlinks the segment. */
QEL_API int qel_dt_buffer_destroy(qel_dt_buffer **buf);
/* Maps the segment of the same name again: 0, -1 when another thread of the
 * process re-maps already, 4 when the busy counter changed meanwhile, or an
 * error. */
QEL_API int qel_dt_buffer_check_and_remap(qel_dt_buffer *buf);
/* Area length of a buffer of blocks blocks: 68 * blocks + 228. */
QEL_API uint32_t qel_dt_buffer_get_size(uint32_t blocks);
/* Called with the 128-byte names of the buffers in use. */
typedef int (*qel_dt_names_fn)(const char (*names)[QEL_DT_NAME_MAX], uint32_t count, void *user);
QEL_API int qel_dt_buffer_get_names(qel_dt_names_fn callback, void *user);
/* 0, 22 for NULL, 1 for a level outside 3..7. */
QEL_API int qel_dt_buffer_set_level(qel_dt_buffer *buf, int level);
QEL_API int qel_dt_buffer_get_level(qel_dt_buffer *buf, int *level);
/* True when the buffer's level is at or above level. */
QEL_API bool qel_dt_trace_enabled(qel_dt_buffer *buf, int level);

QEL_API int qel_dt_tp_list_open(void);
QEL_API void qel_dt_tp_list_close(void);
QEL_API qel_dt_tp_list *qel_dt_tp_list_get(void);
/* The entry's id, or -1 when the list is full. */
QEL_API int32_t qel_dt_add_tp_to_list(const qel_dt_tp_entry *entry);
/* list NULL: the process's list. NULL when id is not in use. */
QEL_API qel_dt_tp_entry *qel_dt_get_int_tp(qel_dt_tp_list *list, int32_t id);
QEL_API bool qel_dt_check_int_tp(const qel_dt_tp_entry *entry);
/* Format tags written right behind a conversion: "{ipv4}", "{ipv6}",
 * "{mac}". qel_dt_get_tag gives the text of tag index (and its kind), or
 * NULL past the last. */
QEL_API uint32_t qel_dt_tag_count(void);
QEL_API const char *qel_dt_get_tag(uint32_t index, uint32_t *kind);

/* Writes one record: 0, also for a paused or one-shot-full buffer and while
 * another thread of the process re-maps the handle (the record is not
 * taken); otherwise a record that cannot be written is counted as dropped
 * and the cause returned, 11 among them while the buffer's new segment
 * after a resize is not ready. */
QEL_API int _qel_dt_vlog_trace(qel_dt_buffer *buf, uint32_t rec_word, uint32_t ignored,
                               int32_t *tp_id, int extended, const char *format, va_list ap);

/* Debug flags are declared in qel_trace_admin.h. */
typedef struct qel_dt_flag_ qel_dt_flag;

/* Filter types of a debug flag's requests. */
#define QEL_DT_FILTER_NONE 0u
#define QEL_DT_FILTER_U32 1u
#define QEL_DT_FILTER_U64 2u
#define QEL_DT_FILTER_STRING 16u

/*
 * Trace entry points. With a buffer the record is written; with a flag its
 * text goes to the flag's TTYs through the log sink. The filter value is a
 * 32-bit value (type 1), a 64-bit value or pointer (type 2) or a string
 * pointer (type 16). _adv2 writes to the buffer only when its level admits
 * level, unless a flag is given.
 */
QEL_API int _qel_dt_log_filter_adv(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                   uint32_t ignored, uint32_t filter_type, uint64_t filter_value,
                                   int32_t *tp_id, const char *format, ...)
    __attribute__((format(printf, 8, 9)));
QEL_API int _qel_dt_log_filter_adv2(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                    uint32_t ignored, uint32_t filter_type,
                                    uint64_t filter_value, int32_t *tp_id, int level,
                                    const char *format, ...) __attribute__((format(printf, 9, 10)));
QEL_API int _qel_dt_vlog_filter_adv(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                    uint32_t ignored, uint32_t filter_type,
                                    uint64_t filter_value, int32_t *tp_id, const char *format,
                                    va_list ap);
QEL_API int _qel_dt_vlog_filter_adv2(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                     uint32_t ignored, uint32_t filter_type,
                                     uint64_t filter_value, int32_t *tp_id, int level,
                                     const char *format, va_list ap);

/* One record at a level, with the call site's own cached tracepoint id. */
#define QEL_DT_LOG(flag, buf, level, ...)                                                  \
    do {                                                                                   \
        static qel_dt_tracepoint_id qel_dt_tp_ = QEL_DT_TP_INIT;                           \
        (void)_qel_dt_log_filter_adv2((flag), (buf), 0, 0, QEL_DT_FILTER_NONE, 0, &qel_dt_tp_, \
                                      (level), __VA_ARGS__);                               \
    } while (0)

QEL_END_DECLS

#endif /* QEL_QEL_TRACE_H */
