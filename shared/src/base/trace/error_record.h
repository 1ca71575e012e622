// Internal: failure records of the library's components, and the process's
// event buffer.
//
// A component records a failure at the point where it detects it:
//
//     if (tree == nullptr) {
//         QEL_ERROR_RECORD("AVL%d invalid argument \"%s\"", 13, "tree->root");
//         return QEL_CERR_INVALID_ARGS;
//     }
//
// The record goes to the process-wide error buffer "qel.gen.buffer.errors"
// (qel_gen_error_buffer), which the first failure of the process opens or
// creates with the size of the tunable "qel.gen.buffer.errors.size"
// (default 0x50000). Tracing never stops the caller's work: the result of a
// record is for tests and may be ignored.
#pragma once

#include <qel/qel_trace.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

namespace qel::trace {

// Held while this thread opens a buffer or the tracepoint list under a lock
// of this family. The tunables file may be read for the first time in there
// (its first access is often a buffer's creation), and its refused lines go
// to the error buffer, whose opening takes those locks: they are written
// once the thread's outermost scope ends, after its lock is released (so a
// scope is made around a call that takes the lock, never inside it).
class OpenScope {
public:
    OpenScope() noexcept;
    ~OpenScope();
    OpenScope(const OpenScope &) = delete;
    OpenScope &operator=(const OpenScope &) = delete;
};

// Opens a process-wide buffer once: the first caller runs open (which
// returns 0 and sets its out argument, or an errno) under mu and publishes
// the handle in slot; callers racing with it wait for that one open. After a
// failure the next call tries again. 0 and *out set, or open's error.
template <class Open>
int open_once(qel_dt_buffer *&slot, std::mutex &mu, Open &&open, qel_dt_buffer **out) noexcept {
    std::atomic_ref<qel_dt_buffer *> published(slot);
    if ((*out = published.load(std::memory_order_acquire)) != nullptr) return 0;
    std::lock_guard lock(mu);
    if ((*out = published.load(std::memory_order_acquire)) != nullptr) return 0;
    qel_dt_buffer *opened = nullptr;
    int rc = open(&opened);
    if (rc != 0) return rc;
    published.store(opened, std::memory_order_release);
    *out = opened;
    return 0;
}

inline constexpr const char *kErrorBufferSizeKey = "qel.gen.buffer.errors.size";
inline constexpr const char *kEventBufferSizeKey = "qel.gen.buffer.events.size";

// The error buffer, opened once per process; a later call tries again when
// opening failed. Null when it cannot be opened. Thread-safe.
qel_dt_buffer *error_buffer() noexcept;
// The event buffer "qel.gen.buffer.events" (size "qel.gen.buffer.events.size",
// default 0x10000), opened once per process like the error buffer.
qel_dt_buffer *event_buffer() noexcept;
// A component's own buffer name of size bytes, opened (made when absent) on
// first use and published in slot under mu, as open_once does; a later call
// tries again when opening failed. Null when it cannot be opened.
qel_dt_buffer *component_buffer(qel_dt_buffer *&slot, std::mutex &mu, const char *name,
                                uint32_t size) noexcept;

// Writes one failure record: 0 or the writer's errno (or the error of opening
// the buffer). tp_id is the call site's static id (QEL_DT_TP_INIT at first).
int error_record(int32_t *tp_id, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
int verror_record(int32_t *tp_id, const char *format, va_list ap) noexcept;

}  // namespace qel::trace

// One failure record with the call site's own cached tracepoint id.
#define QEL_ERROR_RECORD(...)                                              \
    do {                                                                   \
        static int32_t qel_error_tp_ = QEL_DT_TP_INIT;                     \
        (void)::qel::trace::error_record(&qel_error_tp_, __VA_ARGS__);     \
    } while (0)
