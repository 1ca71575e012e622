/*
 * Holds the process-wide debug settings and gives access to the flag word through atomic
 * operations.
 */
#include <qel/qel_trace_admin.h>
#include <wob/ch_trace.h>

WOB_API int ch_dbg_flag = CH_DBG_ERROR;
WOB_API FILE *ch_dbg_fp = nullptr;
WOB_API qel_dt_buffer *ch_dbg_buf = nullptr;

// Relaxed order makes the flag itself atomic but does not order other memory accesses around it.
WOB_API void ch_set_debug_flag(unsigned flag) {
    __atomic_store_n(&ch_dbg_flag, static_cast<int>(flag), __ATOMIC_RELAXED);
}

WOB_API int ch_get_debug_flag(void) { return __atomic_load_n(&ch_dbg_flag, __ATOMIC_RELAXED); }

WOB_API bool ch_is_detail_debug_set(void) { return (ch_get_debug_flag() & CH_DBG_DETAIL) != 0; }

WOB_API void ch_dump_debug_console(void) { (void)qel_dt_buffer_dump_console("callhome", 0); }
