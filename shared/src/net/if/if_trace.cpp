// The interface service's event buffer, debug flag and shared record forms.
#include "if_trace.h"

#include <qel/qel_cerrno.h>

#include <atomic>
#include <mutex>

extern "C" {
QEL_API qel_dt_buffer *qel_if_event_buffer = nullptr;
// While this is non-null, tracing() is true at any level and does not ask for the event buffer.
QEL_API qel_dt_flag *qel_if_event_flag = nullptr;
}

namespace qel::net::iface {
namespace {

constexpr const char *kEventBuffer = "qel.if.buffer.events";
constexpr uint32_t kEventBufferSize = 0x8000;

std::mutex g_events_mu;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    return trace::component_buffer(qel_if_event_buffer, g_events_mu, kEventBuffer, kEventBufferSize);
}

void app_record(const char *code, uint32_t app_handle) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: invalid app handle, apph=0x%x", code, app_handle);
}

void args_record(const char *code) noexcept { QEL_ERROR_RECORD("ERROR: %s: invalid arguments", code); }

// rc is printed as a signed int, so a code with its top bit set comes out negative: 0x8000000b
// reads rc=-2147483637. The text in parentheses is the easier one to search by.
void rc_record(const char *code, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: unexpected return code, rc=%d (%s)", code, int(rc), cerr_strerror(rc));
}

// The index is printed signed and as the caller gave it, so a registration refused for index
// 0xffffffff shows shim=-1.
void shim_rc_record(const char *code, uint32_t shim, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: shim=%d, unexpected return code, rc=%d (%s)", code, int(shim), int(rc),
                     cerr_strerror(rc));
}

// Only the low 32 bits of the handle are printed: 0x100000002 shows as ifh=0x2, so two handles can
// look alike here.
void if_record(const char *code, uint64_t ifh) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: invalid if handle, ifh=0x%x", code, unsigned(ifh));
}

void unsupported_record(const char *code, uint32_t shim, uint32_t app_handle) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: shim=%d, unsupported functionality called, apph=0x%x", code, int(shim), app_handle);
}

void alloc_record(const char *code) noexcept { QEL_ERROR_RECORD("ERROR: %s: memory allocation failure", code); }

void shim_alloc_record(const char *code, uint32_t shim) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: shim=%d, memory allocation failure", code, int(shim));
}

}  // namespace qel::net::iface
