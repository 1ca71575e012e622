// Removing what a channel left in shared memory, by name.
#include <qel/qel_ipc.h>
#include <qel/qel_shm.h>

#include <cerrno>
#include <cstring>

#include "ipc_names.h"
#include "ring_internal.h"

extern "C" {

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
