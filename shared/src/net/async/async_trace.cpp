// The asynchronous layer's event buffer.
#include "async_trace.h"

#include <qel/qel_cerrno.h>
#include <qel/qel_string.h>

#include <mutex>

namespace qel::net::async {
namespace {

// Opens the layer's event buffer on demand and copies error texts for records.
std::mutex g_events_mu;
qel_dt_buffer *g_events = nullptr;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    return qel::trace::component_buffer(g_events, g_events_mu, QEL_ASYNC_EVENT_BUFFER, QEL_ASYNC_EVENT_BUFFER_SIZE);
}

// Copied at once, since the next cerr_strerror on this thread may overwrite its text.
CodeText::CodeText(cerrno rc) noexcept { sstrncpy(text, cerr_strerror(rc), sizeof text); }

}  // namespace qel::net::async
