// The packet event buffer and the trace level.
#include "pak_internal.h"

#include <cstdarg>

extern "C" {
// At the default of 0, PAK_EVENT(0, ...) records are written, since 0 >= 0, while level 1 records
// such as the queue operations' are skipped.
QEL_API uint32_t qel_pak_trace_level = 0;
}

namespace qel::pak {
namespace {

constexpr const char *kEventBuffer = "qel.pak.buffer.events";
constexpr uint32_t kEventBufferSize = 0x4000;

qel_dt_buffer *g_events = nullptr;
std::mutex g_events_mu;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    return trace::component_buffer(g_events, g_events_mu, kEventBuffer, kEventBufferSize);
}

void event(int32_t *tp_id, const char *format, ...) noexcept {
    qel_dt_buffer *b = event_buffer();
    // Without a buffer the event is dropped and the packet operation goes on as usual.
    if (b == nullptr) return;
    va_list ap;
    va_start(ap, format);
    (void)_qel_dt_vlog_filter_adv(nullptr, b, 0, 0, QEL_DT_FILTER_NONE, 0, tp_id, format, ap);
    va_end(ap);
}

}  // namespace qel::pak
