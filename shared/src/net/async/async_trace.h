// Internal: the records of the asynchronous layer. Failures go to the
// process's error buffer through QEL_ERROR_RECORD; events to the layer's own
// buffer "qel.async.buffer.events", opened on first use, at a level the
// buffer must admit (arguments are evaluated only then).
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_trace.h>

#include "error_record.h"

namespace qel::net::async {

// The layer's event buffer, or null when it cannot be opened.
qel_dt_buffer *event_buffer() noexcept;

// Event levels: start, stop and the drain; what is left at a drain; each
// operation's steps.
inline constexpr int kLifecycle = QEL_DT_LEVEL_INFO;
inline constexpr int kLeftOver = QEL_DT_LEVEL_WARNING;
inline constexpr int kStep = QEL_DT_LEVEL_DEBUG;

// The text of a code that stays valid beside another code's text
// (cerr_strerror keeps one text per thread).
struct CodeText {
    explicit CodeText(cerrno rc) noexcept;
    const char *c_str() const noexcept { return text; }
    char text[96];
};

}  // namespace qel::net::async

#define QEL_ASYNC_EVENT(level, ...)                                              \
    do {                                                                         \
        qel_dt_buffer *qel_async_buf_ = ::qel::net::async::event_buffer();       \
        if (qel_dt_trace_enabled(qel_async_buf_, (level)))                       \
            QEL_DT_LOG(nullptr, qel_async_buf_, (level), __VA_ARGS__);           \
    } while (0)
