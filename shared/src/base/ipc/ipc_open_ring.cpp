// Opening an endpoint's ring, shaped by the channel's control segment.
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>

#include <cerrno>
#include <cstring>

#include "ipc_layout.h"
#include "ipc_names.h"

extern "C" {

QEL_API uint32_t qel_ipc_open_ring(const qel_ipc_ctl *control, uint32_t ep, qel_ring *store,
                                   qel_ring **ring_out) {
    if (ring_out != nullptr) *ring_out = nullptr;
    // The name comes from a segment other processes write: it must end in it.
    if (control == nullptr || ring_out == nullptr || ep >= QEL_IPC_MAX_ENDPOINTS ||
        control->name[0] == '\0' || std::memchr(control->name, '\0', sizeof control->name) == nullptr)
        return QEL_IPC_E(EINVAL);
    return qel_ring_open(qel::ipc::ring_name(control->name, ep).text, uint16_t(ep),
                         control->msg_count, control->msg_size, ep == 0 ? nullptr : store, ring_out);
}

}  // extern "C"
