// Connection events: the endpoint-handle records that the endpoint update
// queues go to a list kept per thread, from which the handler takes them
// one by one; endpoint lists and application ids.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <algorithm>

#include "ipc_conn.h"

namespace qel::ipc {
namespace {

// The value that a thread stores under this key is its own qel_ipc_ep_list, so the head and tail
// lists need no lock. qel_ipc_threadspecific allocates it at first use, and pthread passes it to
// free_thread_list when the thread exits.
pthread_key_t g_conn_key;
bool g_conn_key_made = false;  // written once under the process mutex

// The acquire load pairs with the release store in conn_key_init: a thread that reads true here
// without the process mutex also sees the g_conn_key that was written before the flag.
bool conn_key_ok() { return std::atomic_ref<bool>(g_conn_key_made).load(std::memory_order_acquire); }
// Looks up without allocating. Null means that the key is not made yet or that this thread has no
// list.
qel_ipc_ep_list *thread_list() {
    return conn_key_ok() ? static_cast<qel_ipc_ep_list *>(pthread_getspecific(g_conn_key)) : nullptr;
}

void free_thread_list(void *p) {
    auto *l = static_cast<qel_ipc_ep_list *>(p);
    // The records go before the list, which holds the pointers to them.
    qel_ipc_free_all_ep_hdl(l);
    qel_named_free(l);
}

uint32_t conn_event(uint32_t state) {
    switch (state) {
    case kEpActive: return QEL_IPC_CONN_NEW;
    case 2: return QEL_IPC_CONN_OLD;
    case kEpReopened: return QEL_IPC_CONN_REOPENED;
    // A state not listed above counts as gone.
    default: return QEL_IPC_CONN_GONE;
    }
}

}  // namespace

uint32_t conn_key_init() noexcept {
    // Makes a repeated call harmless: a second key would cut threads off from the lists stored
    // under the first.
    if (conn_key_ok()) return 0;
    if (int rc = pthread_key_create(&g_conn_key, free_thread_list)) return QEL_IPC_E(rc);
    std::atomic_ref<bool>(g_conn_key_made).store(true, std::memory_order_release);
    return 0;
}

void append_conn(EpHandle **list, EpHandle *more) noexcept {
    while (*list != nullptr) list = &(*list)->next;
    *list = more;
}

bool queue_conn(EpHandle **list, const EpHandle *h, uint32_t state) noexcept {
    if (h == nullptr) return false;
    void *mem = qel_named_malloc(sizeof(EpHandle), QEL_MEM_IPC);
    if (mem == nullptr) return false;
    auto *copy = static_cast<EpHandle *>(mem);
    *copy = *h;
    // The source's next may link it into another list, which the copy must not drag along.
    copy->next = nullptr;
    copy->conn_state = state;
    append_conn(list, copy);
    return true;
}

void free_list(EpHandle *list) noexcept {
    while (list != nullptr) {
        EpHandle *next = list->next;
        qel_named_free(list);
        list = next;
    }
}

qel_ipc_ep_list *hand_to_thread(EpHandle *conn) noexcept {
    qel_ipc_ep_list *list = qel_ipc_threadspecific();
    if (list == nullptr) {
        free_list(conn);
        return nullptr;
    }
    // Records that an earlier handler call took sit in tail and end here, along with those it left
    // in head. conn may be null, which leaves the thread with no events.
    qel_ipc_free_all_ep_hdl(list);
    list->head = conn;
    return list;
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API qel_ipc_ep_list *qel_ipc_threadspecific(void) {
    if (!conn_key_ok()) {
        {
            // Of two threads that both saw no key, the second finds it made once it has the mutex,
            // because conn_key_init checks again.
            ProcessLock lock;
            conn_key_init();
        }
        if (!conn_key_ok()) return nullptr;
    }
    auto *l = thread_list();
    if (l != nullptr) return l;
    l = static_cast<qel_ipc_ep_list *>(qel_named_calloc(1, sizeof(qel_ipc_ep_list), QEL_MEM_IPC));
    if (l == nullptr) return nullptr;
    if (pthread_setspecific(g_conn_key, l) != 0) {
        qel_named_free(l);
        return nullptr;
    }
    return l;
}

QEL_API void qel_ipc_free_all_ep_hdl(qel_ipc_ep_list *list) {
    if (list == nullptr) return;
    free_list(list->head);
    free_list(list->tail);
    // Clearing both pointers lets the list be used again and keeps a second call, or the thread's
    // exit, from freeing the records twice.
    list->head = list->tail = nullptr;
}

QEL_API uint32_t qel_ipc_get_connection_event(qel_ipc_handle channel, uint32_t *event_out,
                                              uint32_t *ep_handle_out) {
    if (event_out == nullptr || ep_handle_out == nullptr) return QEL_IPC_E(EINVAL);
    *event_out = 0;
    *ep_handle_out = 0;
    if (!ChannelRef(channel)) return QEL_IPC_E(EINVAL);
    // A thread without a list gets QEL_IPC_AGAIN; none is allocated just to report that there is
    // nothing.
    auto *l = thread_list();
    if (l == nullptr || l->head == nullptr) return QEL_IPC_AGAIN;
    EpHandle *h = l->head;
    // The record moves from head to tail. With A, B in head and an empty tail, the first call
    // leaves B in head and A in tail, the second an empty head and B, A in tail.
    l->head = h->next;
    *event_out = conn_event(h->conn_state);
    *ep_handle_out = h->handle;
    // Kept until the handler returns, for qel_ipc_ep_get_app_id.
    h->next = l->tail;
    l->tail = h;
    return 0;
}

QEL_API uint32_t qel_ipc_ep_get_list(qel_ipc_handle channel, uint32_t *ids_out, uint32_t capacity,
                                     uint32_t *count_out) {
    if (ids_out == nullptr || count_out == nullptr) return QEL_IPC_E(EINVAL);
    *count_out = 0;
    ChannelRef ctx(channel);
    if (!ctx) return QEL_IPC_E(EINVAL);
    if (ctx->role != kIpcRoleServer) return QEL_IPC_E(EPERM);
    const uint32_t last = std::min<uint32_t>(capacity, ep_count(ctx->ctl) - 1);
    uint32_t n = 0;
    // Endpoint 0 is the server itself, so the clients start at 1.
    for (uint32_t e = 1; e <= last; ++e)
        if (ctx->local[e].open && ctx->local[e].hdl != nullptr && ep_live(ep_state(ctx->ctl, e)))
            ids_out[n++] = ctx->local[e].hdl->handle;
    *count_out = n;
    return 0;
}

QEL_API uint32_t qel_ipc_ep_get_app_id(qel_ipc_handle channel, uint32_t ep_handle,
                                       qel_ipc_app_id *out) {
    if (out == nullptr) return QEL_IPC_E(EINVAL);
    ChannelRef ctx(channel);
    if (!ctx) return QEL_IPC_E(EINVAL);
    // The low 16 bits are the endpoint id, the high 16 a counter: 0x00030002 is endpoint 2 with
    // counter 3. Comparing the whole handle below keeps an older handle of the same endpoint from
    // matching its new record.
    const uint32_t e = ep_handle & 0xffffu;
    uint32_t rc = QEL_IPC_E(ENOENT);
    if (e >= ep_count(ctx->ctl) || e >= QEL_IPC_MAX_ENDPOINTS) {
        rc = QEL_IPC_E(EINVAL);
    } else if (const EpHandle *h = ctx->local[e].hdl; h != nullptr && h->handle == ep_handle) {
        *out = {h->appid_ext, h->appid};
        rc = 0;
    } else if (auto *l = thread_list()) {
        // An endpoint closed or reopened since no longer has this handle in local, but the copies
        // queued for this thread still carry its ids: head those not yet taken, tail those already
        // taken.
        for (EpHandle *lists[2] = {l->head, l->tail}; EpHandle *first : lists)
            for (const EpHandle *x = first; x != nullptr && rc != 0; x = x->next)
                if (x->handle == ep_handle) {
                    *out = {x->appid_ext, x->appid};
                    rc = 0;
                }
    }
    return rc;
}

}  // extern "C"
