// The asynchronous layer's event buffer.
#include "async_trace.h"

#include <qel/qel_cerrno.h>
#include <qel/qel_string.h>

#include <mutex>

namespace qel::net::async {
namespace {

std::mutex g_events_mu;
qel_dt_buffer *g_events = nullptr;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    qel_dt_buffer *b = nullptr;
    const int rc = qel::trace::open_once(g_events, g_events_mu,
                                         [](qel_dt_buffer **out) {
                                             return qel_dt_buffer_init(out, QEL_ASYNC_EVENT_BUFFER, 0,
                                                                       QEL_ASYNC_EVENT_BUFFER_SIZE);
                                         },
                                         &b);
    return rc == 0 ? b : nullptr;
}

CodeText::CodeText(cerrno rc) noexcept { sstrncpy(text, cerr_strerror(rc), sizeof text); }

}  // namespace qel::net::async
