// Internal: the routing service's records. Failures go to the process's
// error buffer (QEL_ERROR_RECORD); events to "qel.rtg.buffer.events",
// made on first use and published as rtg_dbg, at a level the buffer must
// admit (arguments are evaluated only then).
#pragma once

#include <qel/qel_cerrno.h>
#include <qel/qel_rtg.h>
#include <qel/qel_trace.h>

#include "async_trace.h"
#include "error_record.h"

namespace qel::rtg {

// The routing event buffer, or null when it cannot be made.
qel_dt_buffer *event_buffer() noexcept;

// Event levels: binds, unbinds, registrations, start and stop; each
// operation's and handler's steps.
inline constexpr int kLifecycle = QEL_DT_LEVEL_INFO;
inline constexpr int kStep = QEL_DT_LEVEL_DEBUG;

// A code's text that stays valid beside another's.
using Text = qel::net::async::CodeText;

// A tag for a record: "" for none.
inline const char *tag_text(const char *tag) noexcept { return tag != nullptr ? tag : ""; }

}  // namespace qel::rtg

#define RTG_EVENT(level, ...)                                              \
    do {                                                                   \
        qel_dt_buffer *rtg_buf_ = ::qel::rtg::event_buffer();              \
        if (qel_dt_trace_enabled(rtg_buf_, (level)))                       \
            QEL_DT_LOG(nullptr, rtg_buf_, (level), __VA_ARGS__);           \
    } while (0)
