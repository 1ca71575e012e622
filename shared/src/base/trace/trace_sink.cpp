// The replaceable log sink of debug flags; syslog at LOG_DEBUG by default.
#include "trace_sink.h"

#include <qel/qel_time.h>
#include <qel/qel_trace_admin.h>

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "errno_values.h"

namespace qel::trace {
namespace {

int default_sink(void *, const char *tty, const char *format, va_list ap) {
    return qdt_os_vlog(tty, format, ap);
}

// Both are changed and read under qdt_dbg_lock, so a registration never
// races a sink call.
qel_dt_log_callback g_sink = default_sink;
void *g_sink_user = nullptr;

}  // namespace

int sink_call(const char *tty, const char *format, va_list ap) {
    return g_sink(g_sink_user, tty, format, ap);
}

}  // namespace qel::trace

extern "C" {

QEL_API int qel_dt_register_log_callback(qel_dt_log_callback sink, void *user) {
    if (sink == nullptr) return EINVAL;
    std::lock_guard lock(qel::trace::g_dbg_lock);
    qel::trace::g_sink = sink;
    qel::trace::g_sink_user = user;
    return 0;
}

QEL_API int qel_dt_deregister_log_callback(void) {
    std::lock_guard lock(qel::trace::g_dbg_lock);
    qel::trace::g_sink = qel::trace::default_sink;
    qel::trace::g_sink_user = nullptr;
    return 0;
}

QEL_API int qdt_os_vlog(const char *, const char *format, va_list ap) {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return errno;
    char stamp[QEL_TIME_SYSTEM_DEFAULT_SIZE + 4] = "";
    qel_time_format_system_default(&now, QEL_TIME_LOCAL, stamp);

    // The caller's text is formatted here and syslog gets it as data: no
    // format is ever built at run time.
    char message[1024] = "";
    if (format != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        std::vsnprintf(message, sizeof message, format, copy);
        va_end(copy);
    }
    char line[sizeof stamp + sizeof message + 4];
    std::snprintf(line, sizeof line, "[%s] %s\n", stamp, message);
    syslog(LOG_DEBUG, "%s", line);
    return 0;
}

}  // extern "C"
