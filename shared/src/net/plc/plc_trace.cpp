// The policy event buffer, the fatal kind-word record and the trace lines
// around handler calls.
#include <mutex>

#include "plc_internal.h"
#include "result_fetch.h"

extern "C" {
// Writes the policy service's trace lines and error records. A handler call is framed by
// handler_starting and handler_ended, and the latter hands the status back; async_starting and
// sync_starting log an operation's opcode instead. The event buffer hangs off one exported pointer
// that starts null and goes to the shared helper together with its mutex, name and size.
QEL_API qel_dt_buffer *plc_dbg = nullptr;
}

namespace qel::plc {
namespace {

std::mutex g_events_mu;

}  // namespace

qel_dt_buffer *event_buffer() noexcept {
    return qel::trace::component_buffer(plc_dbg, g_events_mu, QEL_PLC_EVENT_BUFFER, QEL_PLC_EVENT_BUFFER_SIZE);
}

void bad_magic(const char *kind, uint32_t value, const char *func, int line) noexcept {
    qel::net::bad_magic("PLERROR000", "policy", kind, value, func, line);
}

void handler_starting(uint32_t op_id, const char *name, uint32_t client_handle, uint32_t shim_id) noexcept {
    PLC_EVENT(kStep, "%s: OP ID 0x%x handler '%s' client handle 0x%x shim %d starting", "PLEVENT305", op_id, name,
              client_handle, int(shim_id));
}

// Success goes to the event trace, a failure to the error record with its status text. The status
// comes back unchanged, so a caller can return this call's result directly.
cerrno handler_ended(uint32_t op_id, const char *name, uint32_t shim_id, cerrno rc) noexcept {
    if (rc == 0)
        PLC_EVENT(kStep, "%s: OP ID 0x%x handler '%s' shim %d ended, status 'success'", "PLEVENT306", op_id, name,
                  int(shim_id));
    else
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x handler '%s' shim %d ended, status '%s'", "PLERROR306", op_id,
                         name, int(shim_id), cerr_strerror(rc));
    return rc;
}

void async_starting(uint32_t op_id, uint32_t opcode, uint32_t shim_id) noexcept {
    PLC_EVENT(kStep, "%s: OP ID 0x%x async opcode %d shim %d starting", "PLEVENT303", op_id, int(opcode),
              int(shim_id));
}

void sync_starting(uint32_t op_id, uint32_t opcode, uint32_t shim_id) noexcept {
    PLC_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d shim %d starting", "PLEVENT301", op_id, int(opcode),
              int(shim_id));
}

}  // namespace qel::plc
