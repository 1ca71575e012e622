// Open and send attributes.
#include <qel/qel_ipc.h>

#include <cerrno>
#include <cstring>

extern "C" {

// Sets the defaults for an open. The role is stored unchecked; qel_ipc_attr_is_valid is what
// rejects one out of range.
QEL_API uint32_t qel_ipc_attr_init(qel_ipc_attr *attr, uint32_t role) {
    if (attr == nullptr) return QEL_IPC_E(EINVAL);
    std::memset(attr, 0, sizeof *attr);  // padding too: callers compare records
    attr->type = QEL_IPC_TYPE_ASYNC;
    attr->mode = 1;
    attr->role = role;
    attr->max_clients = 1;
    attr->msg_count = 128;
    attr->low_water_pct = 30;
    attr->high_water_pct = 70;
    attr->msg_size = 128;
    attr->reserved2 = 8;
    return 0;
}

QEL_API uint32_t qel_ipc_attr_is_valid(const qel_ipc_attr *attr) {
    // Only type, mode, role and close_flags are examined, so a zero return says nothing about
    // counts, sizes or water marks.
    if (attr == nullptr || attr->type < QEL_IPC_TYPE_ASYNC || attr->type > QEL_IPC_TYPE_SYNC_ALT ||
        attr->mode > 2 || attr->role > QEL_IPC_ROLE_SERVER ||
        attr->close_flags > QEL_IPC_CLOSE_REFUSE_HELD)
        return QEL_IPC_E(EINVAL);
    return 0;
}

// Takes its defaults from value-initialisation and, unlike qel_ipc_attr_init, makes no promise
// about padding bytes.
QEL_API uint32_t qel_ipc_send_attr_init(qel_ipc_send_attr *send_attr) {
    if (send_attr == nullptr) return QEL_IPC_E(EINVAL);
    *send_attr = qel_ipc_send_attr{};
    return 0;
}

}  // extern "C"
