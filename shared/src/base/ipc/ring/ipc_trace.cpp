// The IPC trace buffer.
#include "ipc_trace.h"

#include <qel/qel_ppm.h>

#include <mutex>

#include "error_record.h"

namespace qel::ipc {
namespace {

// Opens the process's trace buffer on first use and hands the same pointer to later callers.
// open_once gets the shared pointer, its mutex and a lambda that reads the size and opens the
// buffer.
constexpr const char *kTraceBuffer = "qel_ipc_traces";
constexpr const char *kTraceSizeKey = "qel.ipc.trace.size";
constexpr int32_t kTraceSizeDefault = 0x20000;

std::mutex g_trace_mu;
qel_dt_buffer *g_trace_buffer = nullptr;

}  // namespace

qel_dt_buffer *trace_buffer() noexcept {
    qel_dt_buffer *b = nullptr;
    const int rc = qel::trace::open_once(g_trace_buffer, g_trace_mu,
                                         [](qel_dt_buffer **out) {
                                             int32_t size = kTraceSizeDefault;
                                             // A failed read and a size of zero or less both fall
                                             // back to the default, so the unsigned cast below
                                             // never turns a negative size into a huge one.
                                             if (qel_ppm_get_integer(kTraceSizeKey, kTraceSizeDefault, &size) != 0 ||
                                                 size <= 0)
                                                 size = kTraceSizeDefault;
                                             return qel_dt_buffer_init(out, kTraceBuffer, 0, uint32_t(size));
                                         },
                                         &b);
    return rc == 0 ? b : nullptr;
}

}  // namespace qel::ipc
