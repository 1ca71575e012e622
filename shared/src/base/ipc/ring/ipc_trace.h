// Internal: the IPC trace buffer "qel_ipc_traces", opened once per process
// with the size of the tunable "qel.ipc.trace.size" (default 0x20000).
// Failures go to the process's error buffer instead (QEL_ERROR_RECORD).
#pragma once

#include <qel/qel_trace.h>

namespace qel::ipc {

// Null when it cannot be opened; a later call tries again. Thread-safe.
qel_dt_buffer *trace_buffer() noexcept;

}  // namespace qel::ipc

#define QEL_IPC_TRACE(level, ...)                                              \
    do {                                                                       \
        qel_dt_buffer *qel_ipc_trace_buf_ = ::qel::ipc::trace_buffer();        \
        if (qel_ipc_trace_buf_ != nullptr &&                                   \
            qel_dt_trace_enabled(qel_ipc_trace_buf_, (level)))                 \
            QEL_DT_LOG(nullptr, qel_ipc_trace_buf_, (level), __VA_ARGS__);     \
    } while (0)
