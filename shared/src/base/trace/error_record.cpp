// The process-wide error and event buffers and failure records.
#include "error_record.h"

#include <qel/qel_ppm.h>

#include <iterator>

#include "errno_values.h"
#include "ppm_file.h"

extern "C" {
// Null until the first successful open. open_once publishes the handle with a release store and
// reads it with acquire loads, so use error_buffer() instead of reading this directly.
QEL_API qel_dt_buffer *qel_gen_error_buffer = nullptr;
}

namespace qel::trace {
namespace {

// OpenScopes alive on this thread. Above zero, the thread may hold g_error_mu or a similar lock,
// and writing a record could lock it a second time.
thread_local int t_open_depth = 0;

int open_sized(const char *name, const char *size_key, int32_t size_default,
               qel_dt_buffer **out) {
    int32_t size = size_default;
    // A zero or negative tunable falls back to the default like a failed read, so the cast below
    // never turns a negative size into a huge one.
    if (qel_ppm_get_integer(size_key, size_default, &size) != 0 || size <= 0) size = size_default;
    return qel_dt_buffer_init(out, name, 0, uint32_t(size));
}

std::mutex g_error_mu;
std::mutex g_event_mu;
qel_dt_buffer *g_event_buffer = nullptr;

int open_error_buffer(qel_dt_buffer **out) noexcept {
    // Made before open_once locks g_error_mu and destroyed after it unlocks, so refusals written
    // by the destructor can open the error buffer themselves.
    const OpenScope scope;
    return open_once(qel_gen_error_buffer, g_error_mu,
                     [](qel_dt_buffer **b) {
                         return open_sized(QEL_DT_ERROR_BUFFER, kErrorBufferSizeKey,
                                           QEL_DT_ERROR_BUFFER_SIZE, b);
                     },
                     out);
}

// One record per refused line of the tunables file; the lines are taken
// first, so the records' own opening finds none left.
void write_refusals() noexcept {
    // At most 16 lines get a record each; those counted in more share one closing record.
    qel::ppm::RefusedLine lines[16];
    uint32_t more = 0;
    const size_t n = qel::ppm::take_refusals(lines, std::size(lines), &more);
    for (size_t i = 0; i < n; ++i)
        QEL_ERROR_RECORD("PPM %s line %u refused: %s", QEL_PPM_FILE, lines[i].line,
                         qel::ppm::refusal_text(lines[i].why));
    if (more > 0) QEL_ERROR_RECORD("PPM %s: %u more lines refused", QEL_PPM_FILE, more);
}

void report_refusals() {
    // Inside a scope nothing is written and the lines stay pending for the destructor of the
    // outermost OpenScope.
    if (t_open_depth == 0) write_refusals();
}

// The comma expression registers the reporter during static initialization; the value itself is
// never read.
[[maybe_unused]] const bool g_reporting = (qel::ppm::set_refusal_reporter(report_refusals), true);

}  // namespace

OpenScope::OpenScope() noexcept { ++t_open_depth; }

OpenScope::~OpenScope() {
    // With two nested scopes, the inner one takes the depth from 2 to 1 and writes nothing; the
    // outer one reaches 0 and writes.
    if (--t_open_depth == 0 && qel::ppm::refusals_pending()) write_refusals();
}

qel_dt_buffer *error_buffer() noexcept {
    qel_dt_buffer *b = nullptr;
    return open_error_buffer(&b) == 0 ? b : nullptr;
}

qel_dt_buffer *event_buffer() noexcept {
    qel_dt_buffer *b = nullptr;
    const OpenScope scope;
    int rc = open_once(g_event_buffer, g_event_mu,
                       [](qel_dt_buffer **out) {
                           return open_sized(QEL_DT_EVENT_BUFFER, kEventBufferSizeKey,
                                             QEL_DT_EVENT_BUFFER_SIZE, out);
                       },
                       &b);
    return rc == 0 ? b : nullptr;
}

qel_dt_buffer *component_buffer(qel_dt_buffer *&slot, std::mutex &mu, const char *name,
                                uint32_t size) noexcept {
    qel_dt_buffer *b = nullptr;
    const OpenScope scope;
    const int rc = open_once(
        slot, mu, [name, size](qel_dt_buffer **out) { return qel_dt_buffer_init(out, name, 0, size); }, &b);
    return rc == 0 ? b : nullptr;
}

int verror_record(int32_t *tp_id, const char *format, va_list ap) noexcept {
    if (tp_id == nullptr || format == nullptr) return EINVAL;
    // A call site whose format was refused costs nothing more.
    if (std::atomic_ref<int32_t>(*tp_id).load(std::memory_order_relaxed) == QEL_DT_TP_REFUSED)
        return EINVAL;
    qel_dt_buffer *b = nullptr;
    // Opened only after the checks above, so a refused call site never creates the buffer.
    int rc = open_error_buffer(&b);
    if (rc != 0) return rc;
    return _qel_dt_vlog_trace(b, 0, 0, tp_id, 0, format, ap);
}

int error_record(int32_t *tp_id, const char *format, ...) noexcept {
    va_list ap;
    va_start(ap, format);
    int rc = verror_record(tp_id, format, ap);
    va_end(ap);
    return rc;
}

}  // namespace qel::trace
