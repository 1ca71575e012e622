// Internal: connection events, the endpoint-handle records queued for the
// handler in a list per thread.
#pragma once

#include "ipc_table.h"

struct qel_ipc_ep_list_ {
    qel::ipc::EpHandle *head;
    qel::ipc::EpHandle *tail;
};

namespace qel::ipc {

// Makes the thread key of the connection-event lists once: 0 or E(error).
// REQUIRES: the process mutex.
uint32_t conn_key_init() noexcept;
// Appends a copy of the handle record with state to a list: false without memory.
bool queue_conn(EpHandle **list, const EpHandle *h, uint32_t state) noexcept;
void append_conn(EpHandle **list, EpHandle *more) noexcept;
void free_list(EpHandle *list) noexcept;
// Hands a list to the calling thread for the handler call it is about to
// make (freeing what a previous call left), or frees it without a list.
qel_ipc_ep_list *hand_to_thread(EpHandle *conn) noexcept;

}  // namespace qel::ipc
