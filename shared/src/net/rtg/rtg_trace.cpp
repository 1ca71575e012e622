// The routing event buffer and the integrity check of routing records.
#include "rtg_trace.h"

#include <mutex>

#include "result_fetch.h"
#include "rtg_internal.h"

extern "C" {
// Supplies the buffer that RTG_EVENT writes to, with g_events_mu handed along for its creation,
// and checks a binding's marker before following it to its provider entry.
QEL_API qel_dt_buffer *rtg_dbg = nullptr;
}

namespace qel::rtg {
namespace {

std::mutex g_events_mu;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    return qel::trace::component_buffer(rtg_dbg, g_events_mu, QEL_RTG_EVENT_BUFFER, QEL_RTG_EVENT_BUFFER_SIZE);
}

void bad_magic(const char *kind, uint32_t value, const char *fn, int line) noexcept {
    qel::net::bad_magic("RTERROR000", nullptr, kind, value, fn, line);
}

const qel_rtg_shim_entry &entry_of(const qel_rtg_bind_ctx *binding, const char *fn, int line) noexcept {
    if (binding->magic != kClientMagic) bad_magic("CLIENT_BIND", binding->magic, fn, line);
    const qel_rtg_shim_entry *e = binding->entry;
    // A missing entry is reported as value 0, a wrong one with the marker it holds.
    if (e == nullptr || e->magic != kShimMagic) bad_magic("SHIM", e != nullptr ? e->magic : 0, fn, line);
    return *e;
}

}  // namespace qel::rtg
