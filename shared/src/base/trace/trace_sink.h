// The debug-flag side of the trace path: the log sink and the sending of a
// record's text to a flag's TTYs.
#pragma once

#include <qel/qel_trace.h>
#include <qel/qel_trace_admin.h>

#include <cstdarg>
#include <cstdint>

#include "pthread_lock.h"

namespace qel::trace {

// qdt_dbg_lock as a Lockable, for std::lock_guard.
inline constinit qel::PthreadMutexRef g_dbg_lock{&qdt_dbg_lock};

// Calls the registered sink (or the syslog default) once.
// REQUIRES: qdt_dbg_lock held.
int sink_call(const char *tty, const char *format, va_list ap);

// Sends the text to each TTY of flag whose requests admit (type, value),
// under qdt_dbg_lock: 0, 22 for a bad flag, type or a root flag, or the
// first non-zero sink result. ap is not consumed (each TTY gets a copy).
int flag_send(qel_dt_flag *flag, uint32_t type, uint64_t value, const char *format, va_list ap);

}  // namespace qel::trace
