/*
 * Call-home trace lines and the process-wide debug flag.
 *
 * A line is written when its level's bit is set in ch_dbg_flag:
 *   "*<timestamp>: CH-<MODULE>-<LEVEL>: <function>[<line>], <message>\n"
 * to standard output and, while ch_dbg_fp is set, to that file (flushed).
 * Both libwob and libwob_pf trace through CH_TRACE, so their lines match.
 *
 * The flag and the file pointer are read with relaxed atomic loads; set them
 * through ch_set_debug_flag or an atomic store. A point whose level is off
 * costs one load and one test: the clock is read only for a line written.
 */
#ifndef WOB_CH_TRACE_H
#define WOB_CH_TRACE_H

#include <stdbool.h>
#include <stdio.h>

#include <qel/qel_trace.h>
#include <wob/ch_api.h>
#include <wob/ch_time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels: independent bits of ch_dbg_flag. */
#define CH_DBG_DETAIL 1
#define CH_DBG_TRACE 2
#define CH_DBG_ERROR 4

/* Bit mask of the levels written; 4 (errors only) at start. */
WOB_API extern int ch_dbg_flag;
/* Debug file receiving a copy of every line, or null. */
WOB_API extern FILE *ch_dbg_fp;
/* The trace buffer "callhome", created at start-up; lines never go there. */
WOB_API extern qel_dt_buffer *ch_dbg_buf;

/* Stores flag as it is (any bits). */
WOB_API void ch_set_debug_flag(unsigned flag);
WOB_API int ch_get_debug_flag(void);
/* True when the DETAIL bit is set. */
WOB_API bool ch_is_detail_debug_set(void);
/* Prints the records of the trace buffer "callhome" on the console. */
WOB_API void ch_dump_debug_console(void);

/*
 * One trace line. module is a bare module word (API, DB, DS, EM, IPC, LIB,
 * MAIN, MGR, MSG, NOTIFY, TRANS), level one of DETAIL, TRACE, ERROR, fmt a
 * string literal checked against its arguments like printf's.
 */
#define CH_TRACE(module, level, fmt, ...)                                                  \
    do {                                                                                   \
        if (__atomic_load_n(&ch_dbg_flag, __ATOMIC_RELAXED) & CH_DBG_##level) {           \
            char ch_trace_ts_[32];                                                         \
            ch_get_current_timestamp(ch_trace_ts_);                                        \
            printf("*%s: CH-" #module "-" #level ": %s[%d], " fmt "\n", ch_trace_ts_,      \
                   __func__, __LINE__, ##__VA_ARGS__);                                     \
            FILE *ch_trace_fp_ = __atomic_load_n(&ch_dbg_fp, __ATOMIC_RELAXED);            \
            if (ch_trace_fp_ != NULL) {                                                    \
                fprintf(ch_trace_fp_, "*%s: CH-" #module "-" #level ": %s[%d], " fmt "\n", \
                        ch_trace_ts_, __func__, __LINE__, ##__VA_ARGS__);                  \
                fflush(ch_trace_fp_);                                                      \
            }                                                                              \
        }                                                                                  \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* WOB_CH_TRACE_H */
