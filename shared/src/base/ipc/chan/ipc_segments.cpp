// A channel's segments besides its control segment: the ring of each
// endpoint, shaped by the control segment, the large-data heap "%s.heap"
// (created by the server, attached by clients), and their removal by name.
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_shm.h>

#include <cerrno>
#include <cstring>

#include "chan_layout.h"
#include "ipc_segments.h"
#include "ring_internal.h"

uint32_t qel::ipc::open_ring_sized(const qel_ipc_ctl *control, uint32_t ep, uint32_t msg_size, qel_ring *store,
                                   qel_ring **ring_out) noexcept {
    if (ring_out != nullptr) *ring_out = nullptr;
    // The name comes from a segment other processes write: it must end in it.
    if (control == nullptr || ring_out == nullptr || ep >= QEL_IPC_MAX_ENDPOINTS ||
        control->name[0] == '\0' || std::memchr(control->name, '\0', sizeof control->name) == nullptr)
        return QEL_IPC_E(EINVAL);
    return qel_ring_open(qel::ipc::ring_name(control->name, ep).text, uint16_t(ep), control->msg_count,
                         msg_size, ep == 0 ? nullptr : store, ring_out);
}

extern "C" {

QEL_API uint32_t qel_ipc_open_ring(const qel_ipc_ctl *control, uint32_t ep, qel_ring *store,
                                   qel_ring **ring_out) {
    if (control == nullptr) {
        if (ring_out != nullptr) *ring_out = nullptr;
        return QEL_IPC_E(EINVAL);
    }
    return qel::ipc::open_ring_sized(control, ep, control->msg_size, store, ring_out);
}

QEL_API uint32_t qel_ipc_init_large_data_heap(const char *name, uint32_t msg_size, uint32_t size,
                                              uint32_t *heap_out) {
    if (name == nullptr || name[0] == '\0' || heap_out == nullptr) return QEL_IPC_E(EINVAL);
    *heap_out = 0;
    // Requests up to the inline size travel in the slot, so the heap's
    // smallest request is one byte more.
    const int rc = qel_mem_vchunk_shm_create(qel::ipc::heap_name(name).text, msg_size + 1, size,
                                             QEL_MEM_VCHUNK_ZERO, heap_out);
    return rc == 0 ? 0 : qel::ipc::ipc_code(rc);
}

QEL_API uint32_t qel_ipc_cleanup(const char *name) {
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > QEL_IPC_NAME_MAX)
        return QEL_IPC_E(EINVAL);
    for (int ep = QEL_IPC_MAX_ENDPOINTS - 1; ep >= 0; --ep)
        qel_shm_unlink(qel::ipc::ring_name(name, unsigned(ep)).text);
    // A heap of another chunk size would fail the next server's open.
    qel_shm_unlink(qel::ipc::heap_name(name).text);
    const int rc = qel_shm_unlink(name);
    return rc == 0 ? 0 : qel::ipc::ipc_code(rc);
}

}  // extern "C"
