// The trace entry points: a record into a buffer, its text to a debug flag's
// TTYs, or both.
#include <qel/qel_trace_admin.h>

#include "errno_values.h"
#include "trace_sink.h"

namespace {

// The buffer write and the flag each consume their own copy of ap.
int log_to(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word, uint32_t ignored,
           uint32_t filter_type, uint64_t filter_value, int32_t *tp_id, const char *format,
           va_list ap) {
    if (buf != nullptr) {
        // Other threads of the call site publish the id atomically.
        if (tp_id != nullptr && __atomic_load_n(tp_id, __ATOMIC_RELAXED) == QEL_DT_TP_REFUSED)
            return EINVAL;
        va_list copy;
        va_copy(copy, ap);
        const int rc = _qel_dt_vlog_trace(buf, rec_word, ignored, tp_id, 0, format, copy);
        va_end(copy);
        if (rc != 0) return rc;
    }
    if (flag != nullptr) return qel::trace::flag_send(flag, filter_type, filter_value, format, ap);
    return 0;
}

}  // namespace

extern "C" {

QEL_API int _qel_dt_vlog_filter_adv(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                    uint32_t ignored, uint32_t filter_type,
                                    uint64_t filter_value, int32_t *tp_id, const char *format,
                                    va_list ap) {
    return log_to(flag, buf, rec_word, ignored, filter_type, filter_value, tp_id, format, ap);
}

QEL_API int _qel_dt_vlog_filter_adv2(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                     uint32_t ignored, uint32_t filter_type,
                                     uint64_t filter_value, int32_t *tp_id, int level,
                                     const char *format, va_list ap) {
    // With a flag the record is written whatever the buffer's level.
    if (flag == nullptr && (buf == nullptr || !qel_dt_trace_enabled(buf, level))) return 0;
    return log_to(flag, buf, rec_word, ignored, filter_type, filter_value, tp_id, format, ap);
}

QEL_API int _qel_dt_log_filter_adv(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                   uint32_t ignored, uint32_t filter_type, uint64_t filter_value,
                                   int32_t *tp_id, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = log_to(flag, buf, rec_word, ignored, filter_type, filter_value, tp_id, format, ap);
    va_end(ap);
    return rc;
}

QEL_API int _qel_dt_log_filter_adv2(qel_dt_flag *flag, qel_dt_buffer *buf, uint32_t rec_word,
                                    uint32_t ignored, uint32_t filter_type,
                                    uint64_t filter_value, int32_t *tp_id, int level,
                                    const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = _qel_dt_vlog_filter_adv2(flag, buf, rec_word, ignored, filter_type,
                                            filter_value, tp_id, level, format, ap);
    va_end(ap);
    return rc;
}

}  // extern "C"
