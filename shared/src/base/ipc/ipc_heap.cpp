// A channel's large-data heap: the shared segment "%s.heap", created by the
// server and attached by clients.
#include <cerrno>
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>

#include "ipc_names.h"
#include "ring_internal.h"

extern "C" {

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

}  // extern "C"
