// Internal: the interface service's records. Failures go to the process's
// error buffer, each in one of the shared forms below with its code as the
// first %s (written QEL_IF_QUOTED("IFERROR50") where the form quotes it);
// events go to "qel.if.buffer.events" at a level the buffer must admit,
// or always while qel_if_event_flag is set (arguments are evaluated only
// then).
#pragma once

#include <qel/qel_if.h>
#include <qel/qel_trace.h>

#include <cstdint>

#include "error_record.h"

// A code written between double quotes.
#define QEL_IF_QUOTED(code) "\"" code "\""

namespace qel::net::iface {

// The event buffer (qel_if_event_buffer), opened on first use; null when it
// cannot be opened.
qel_dt_buffer *event_buffer() noexcept;
inline qel_dt_flag *event_flag() noexcept {
    return std::atomic_ref<qel_dt_flag *>(qel_if_event_flag).load(std::memory_order_relaxed);
}
// Whether an event record of level would be written.
inline bool tracing(int level) noexcept {
    return event_flag() != nullptr || qel_dt_trace_enabled(event_buffer(), level);
}

// Event levels: binds, destroys, registrations and databases; each event's
// and job's steps.
inline constexpr int kLifecycle = QEL_DT_LEVEL_INFO;
inline constexpr int kStep = QEL_DT_LEVEL_DEBUG;

// "ERROR: %s: invalid app handle, apph=0x%x"
void app_record(const char *code, uint32_t app_handle) noexcept;
// "ERROR: %s: invalid arguments"
void args_record(const char *code) noexcept;
// "ERROR: %s: unexpected return code, rc=%d (%s)"
void rc_record(const char *code, cerrno rc) noexcept;
// "ERROR: %s: shim=%d, unexpected return code, rc=%d (%s)"
void shim_rc_record(const char *code, uint32_t shim, cerrno rc) noexcept;
// "ERROR: %s: invalid if handle, ifh=0x%x"
void if_record(const char *code, uint64_t ifh) noexcept;
// "ERROR: %s: shim=%d, unsupported functionality called, apph=0x%x"
void unsupported_record(const char *code, uint32_t shim, uint32_t app_handle) noexcept;
// "ERROR: %s: memory allocation failure"
void alloc_record(const char *code) noexcept;
// "ERROR: %s: shim=%d, memory allocation failure"
void shim_alloc_record(const char *code, uint32_t shim) noexcept;

}  // namespace qel::net::iface

// An event record whose level the caller has tested (on: tracing(level)).
#define QEL_IF_EVENT_ON(on, level, ...)                                            \
    do {                                                                           \
        if (on)                                                                    \
            QEL_DT_LOG(::qel::net::iface::event_flag(), ::qel::net::iface::event_buffer(), \
                       (level), __VA_ARGS__);                                      \
    } while (0)

#define QEL_IF_EVENT(level, ...)                                                   \
    do {                                                                           \
        if (::qel::net::iface::tracing(level))                                     \
            QEL_DT_LOG(::qel::net::iface::event_flag(), ::qel::net::iface::event_buffer(), \
                       (level), __VA_ARGS__);                                      \
    } while (0)
