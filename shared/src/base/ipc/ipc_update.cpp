// Handler delivery, the endpoint-update job that turns signals from other
// processes into handler events, local events and connection events.
#include <qel/qel_ipc.h>
#include <qel/qel_mem.h>

#include <algorithm>
#include <cstring>

#include "ipc_chan.h"

namespace qel::ipc {
namespace {

// Turns signals for a channel's own endpoint into a mask of handler events plus a chain of
// EpHandle copies, then runs the user's handler with them. update_job gathers both under the
// context lock, and update_server and update_client find changes by comparing the shared control
// block with this process's endpoint table. Everything ends in deliver, which takes over the lock
// and the chain and calls the handler unlocked. The handler reads its connection records from a
// thread-specific list, where head holds the unread ones and tail those already read.
pthread_key_t g_conn_key;
bool g_conn_key_made = false;  // written once under the process mutex

// The acquire load pairs with the release store in conn_key_init, so a thread that sees true also
// sees the created key.
bool conn_key_ok() { return std::atomic_ref<bool>(g_conn_key_made).load(std::memory_order_acquire); }
qel_ipc_ep_list *thread_list() {
    return conn_key_ok() ? static_cast<qel_ipc_ep_list *>(pthread_getspecific(g_conn_key)) : nullptr;
}

// Destructor of the thread key: at thread exit it frees the records in both chains and then the
// list itself.
void free_thread_list(void *p) {
    auto *l = static_cast<qel_ipc_ep_list *>(p);
    qel_ipc_free_all_ep_hdl(l);
    qel_named_free(l);
}

// Walks to the end of the chain, so records keep their order of arrival. more may be a whole
// chain, or null, which changes nothing.
void append(EpHandle **list, EpHandle *more) {
    while (*list != nullptr) list = &(*list)->next;
    *list = more;
}

// Records queued with state 2 stand for the old instance of a restarted peer. States without a
// case, such as the kEpFree set for a replaced client, are reported as gone.
uint32_t conn_event(uint32_t state) {
    switch (state) {
    case kEpActive: return QEL_IPC_CONN_NEW;
    case 2: return QEL_IPC_CONN_OLD;
    case kEpReopened: return QEL_IPC_CONN_REOPENED;
    default: return QEL_IPC_CONN_GONE;
    }
}

void local_job(qel_dm_handle, uint64_t arg, uint64_t modifier) {
    // The job carries a handle, not a pointer, because the context may be gone by the time it
    // runs. There is no unlock here since deliver releases the lock.
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(uint32_t(arg));
    if (ctx != nullptr) deliver(ctx, uint32_t(modifier), nullptr);
}

}  // namespace

// The caller must hold the process mutex: the test and the creation are separate steps, and two
// threads could otherwise both create the key.
uint32_t conn_key_init() noexcept {
    if (conn_key_ok()) return 0;
    if (int rc = pthread_key_create(&g_conn_key, free_thread_list)) return QEL_IPC_E(rc);
    std::atomic_ref<bool>(g_conn_key_made).store(true, std::memory_order_release);
    return 0;
}

// Empties the ring into a local circular queue of message handles, except for messages that
// take_sync_reply accepts. With dq_cap 8, dq_head 6 and dq_count 3, the next handle goes to (6 +
// 3) % 8 = 1.
void drain_for_waiters(qel_ipc_ctx *ctx) noexcept {
    qel_ring *r = ctx->ep[ctx->own_ep].ring;
    if (r == nullptr) return;
    if (ctx->deferred == nullptr) {
        ctx->deferred = static_cast<uint32_t *>(qel_named_calloc(r->size, sizeof(uint32_t), QEL_MEM_IPC));
        // Without the queue nothing is consumed, so the messages stay in the ring.
        if (ctx->deferred == nullptr) return;
        ctx->dq_cap = r->size;
    }
    qel_ring_msg *m = nullptr;
    // Room is tested before consuming; the other way round, a message could leave the ring with no
    // place to keep it.
    while (ctx->dq_count < ctx->dq_cap && qel_ring_msg_consume(r, &m) == 0) {
        ctx->ctl->ep[ctx->own_ep].received += 1;
        if (take_sync_reply(ctx, m)) continue;
        ctx->deferred[(ctx->dq_head + ctx->dq_count) % ctx->dq_cap] = m->handle;
        ctx->dq_count += 1;
    }
}

namespace {

// Endpoint changes seen by the server: comers, restarts and leavers.
uint32_t update_server(qel_ipc_ctx *ctx, EpHandle **conn) {
    qel_ipc_ctl *c = ctx->ctl;
    uint32_t events = 0;
    // Endpoint 0 belongs to the server itself, so clients start at 1.
    for (uint32_t e = 1; e < ep_count(c); ++e) {
        PeerEp &p = ctx->ep[e];
        const uint32_t st = ep_state(c, e);
        const uint32_t gen = c->ep[e].generation;
        if (ep_live(st)) {
            // Generation and pid must both match for the peer to count as the instance already
            // open. This makes repeated update signals harmless.
            if (p.open && p.gen == gen && p.pid == c->ep[e].pid) continue;
            if (p.open) {
                if (gen != 0) {
                    // The same endpoint restarted: its old instance ends.
                    qel_sep_close(nullptr, &p.sep);
                    // Queued before open_ep_locked, so the handler reads the old instance's record
                    // ahead of the new one.
                    queue_conn(conn, p.hdl, 2);
                } else {
                    // Another client took a freed endpoint.
                    EpHandle *old = nullptr;
                    close_ep(ctx, e, &old);
                    old->conn_state = kEpFree;
                    append(conn, old);
                }
                events |= QEL_IPC_EV_EP_UPDATE;
            }
            if (open_ep_locked(ctx, e) != 0) continue;
            // st was read before the shared state is set to active below, so a kEpReopened peer is
            // still reported as reopened.
            queue_conn(conn, p.hdl, st);
            events |= QEL_IPC_EV_EP_UPDATE;
            set_ep_state(c, e, kEpActive);
        } else {
            // Comes before the open test, so waits end with EPIPE even for an endpoint this
            // process does not have open.
            end_waits(ctx, e, QEL_IPC_E(EPIPE));
            if (!p.open) continue;
            EpHandle *old = nullptr;
            close_ep(ctx, e, &old);
            if (old != nullptr) {
                old->conn_state = st;
                // append follows next pointers, so a leftover link would pull foreign records into
                // the chain.
                old->next = nullptr;
                append(conn, old);
            }
            events |= QEL_IPC_EV_EP_UPDATE;
        }
    }
    if (free_closed_eps(ctx)) qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    return events;
}

// The server came, or came back.
uint32_t update_client(qel_ipc_ctx *ctx, EpHandle **conn) {
    qel_ipc_ctl *c = ctx->ctl;
    PeerEp &s = ctx->ep[0];
    const bool restarted = s.open && (s.gen != c->ep[0].generation || s.pid != c->ep[0].pid);
    const bool first = !ctx->ep[ctx->own_ep].open;
    // Neither a new server instance nor a first open: the signal needs no work here.
    if (!restarted && !first) return 0;
    uint32_t events = 0;
    if (restarted) {
        qel_sep_close(nullptr, &s.sep);
        queue_conn(conn, s.hdl, 2);
    }
    if (c->heap_size != 0 && ctx->heap == 0 &&
        qel_ipc_init_large_data_heap(c->name, c->msg_size, c->heap_size, &ctx->heap) != 0) {
        fail("ipc_dm_handler", "client got EP_UPD heap init failed", QEL_IPC_E(ENOMEM));
        events |= QEL_IPC_EV_DESTROY;
    }
    if (uint32_t rc = open_ep_locked(ctx, ctx->own_ep)) {
        fail("ipc_dm_handler", "Client got EP_UPD qel_ipc_open_ep failed", rc);
        return events;
    }
    set_ep_state(c, 0, kEpActive);
    // A restart yields two records, state 2 and then kEpReopened, and no QEL_IPC_EV_OPEN, which is
    // kept for the first open.
    if (restarted) {
        queue_conn(conn, s.hdl, kEpReopened);
        return events | QEL_IPC_EV_EP_UPDATE;
    }
    {
        RobustGuard lock = fc_lock(ctx);
        qel_ipc_fc_recalc(ctx);
        events |= QEL_IPC_EV_OPEN | qel_ipc_fc_get_flags(ctx);
    }
    // Messages may have been produced before this client opened its ring. Adding the message event
    // makes the handler look for them.
    if (qel_ring_get_produced_count(ctx->ep[ctx->own_ep].ring) != 0) {
        QEL_IPC_CTRACE(ctx, 1, "pid: %d open_replay: produced ipch=0x%x", self_pid(), ctx->handle);
        events |= QEL_IPC_EV_MSG;
    }
    return events;
}

}  // namespace

// Queues a private copy, so the record stays valid after the endpoint's own one is changed or
// freed. On a null handle or failed allocation it returns false and leaves the list as it was.
bool queue_conn(EpHandle **list, const EpHandle *h, uint32_t state) noexcept {
    if (h == nullptr) return false;
    void *mem = qel_named_malloc(sizeof(EpHandle), QEL_MEM_IPC);
    if (mem == nullptr) return false;
    auto *copy = static_cast<EpHandle *>(mem);
    *copy = *h;
    copy->next = nullptr;
    copy->conn_state = state;
    append(list, copy);
    return true;
}

void free_list(EpHandle *list) noexcept {
    while (list != nullptr) {
        EpHandle *next = list->next;
        qel_named_free(list);
        list = next;
    }
}

// Must be entered with the context locked; every path returns with it released. It also takes
// ownership of conn.
void deliver(qel_ipc_ctx *ctx, uint32_t events, EpHandle *conn) noexcept {
    // A handler is already running for this context. The work is parked, and the deliver call
    // running that handler picks it up on its next pass.
    if (ctx->in_handler) {
        ctx->pending_events |= events;
        append(&ctx->pending_conn, conn);
        qel_ipc_unlock(ctx);
        return;
    }
    // Saved because ctx must not be touched once unlocked; the handle is looked up again after the
    // handler returns.
    const uint32_t handle = ctx->handle;
    for (;;) {
        events |= ctx->pending_events;
        ctx->pending_events = 0;
        append(&conn, ctx->pending_conn);
        ctx->pending_conn = nullptr;
        // With no handler set, the events are dropped and the records freed below.
        if ((events == 0 && conn == nullptr) || ctx->handler == nullptr) break;
        ctx->in_handler = 1;
        // Handler and user data are copied under the lock, so they belong together even if they
        // are replaced while the handler runs.
        const qel_ipc_handler handler = ctx->handler;
        void *user = ctx->user_data;
        if (trace_level(ctx) > 0 || (events & (QEL_IPC_EV_EP_UPDATE | QEL_IPC_EV_OPEN)) != 0)
            QEL_IPC_TRACE(1, "pid: %d [%x:%d] invoking handler events=0x%x", self_pid(),
                          ctx->ctl->trace_id, int(ctx->own_ep), events);
        // Unlocked so that the handler can call functions that lock this same context, and other
        // threads can park events.
        qel_ipc_unlock(ctx);
        qel_ipc_ep_list *list = qel_ipc_threadspecific();
        // The new records replace any left on this thread. Without a list the handler still gets
        // its events, but qel_ipc_get_connection_event finds no records.
        if (list != nullptr) {
            qel_ipc_free_all_ep_hdl(list);
            list->head = conn;
        } else {
            free_list(conn);
        }
        handler(handle, events, user);
        // Read and unread records both end here, so they are available only while the handler
        // runs.
        if (list != nullptr) qel_ipc_free_all_ep_hdl(list);
        ctx = qel_lock_ipc_from_handle(handle);
        // The context went away during the handler, so there is no lock to release.
        if (ctx == nullptr) return;
        ctx->in_handler = 0;
        events = 0;
        // The chain now belongs to the thread list or is freed; keeping the pointer would free it
        // twice.
        conn = nullptr;
    }
    free_list(conn);
    qel_ipc_unlock(ctx);
}

void update_job(qel_dm_handle, uint64_t arg, uint64_t) {
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(uint32_t(arg));
    if (ctx == nullptr) {
        QEL_IPC_TRACE(1, "pid: %d ipc_dm_handler: ignore (invalid ipch=0x%x)", self_pid(), uint32_t(arg));
        return;
    }
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t own = ctx->own_ep;
    const uint32_t flags = qel_sep_get_signals(ctx->own_sep);
    if (trace_level(ctx) >= 2)
        QEL_IPC_TRACE(1, "pid: %d [%x:%d] ipc_dm_handler called flags=0x%x", self_pid(), c->trace_id,
                      int(own), flags);
    if (chan_state(c) == kChanDestroyPending && ep_state(c, own) == kEpDestroyPending) {
        qel_ipc_unlock(ctx);
        return;
    }
    uint32_t events = 0;
    EpHandle *conn = nullptr;
    if (flags & QEL_IPC_SIG_MSG) {
        events |= QEL_IPC_EV_MSG;
        c->ep[own].msg_input += 1;
        // With no waiters the messages stay in the ring, and only the event is raised.
        if (ctx->handler_waiters != 0) drain_for_waiters(ctx);
    }
    if (flags & QEL_IPC_SIG_FLOW_EVAL) {
        RobustGuard lock = fc_lock(ctx);
        if (lock.ok()) events |= qel_ipc_fc_get_flags(ctx);
    }
    if ((flags & QEL_IPC_SIG_FLOW_BCAST) && ctx->role == kIpcRoleServer)
        qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    if (flags & QEL_IPC_SIG_LOW_WATER) events |= QEL_IPC_EV_FLOW_OPEN;
    if (flags & QEL_IPC_SIG_CLOSING) {
        events |= QEL_IPC_EV_DESTROY;
        end_waits(ctx, QEL_IPC_MAX_ENDPOINTS, QEL_IPC_E(EPIPE));
    }
    if (flags & QEL_IPC_SIG_EP_UPDATE) {
        // The channel lock is taken inside the context lock and dropped at the end of this block,
        // so the handler never runs under it.
        ChanLock lock(ctx);
        if (lock.ok() && chan_state(c) == kChanServerReady)
            events |= ctx->role == kIpcRoleServer ? update_server(ctx, &conn) : update_client(ctx, &conn);
    }
    // Called even when nothing was collected, because it also releases the lock and delivers
    // parked work.
    deliver(ctx, events, conn);
}

}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

QEL_API uint32_t qel_ipc_send_local_event(qel_ipc_ctx *ctx, uint32_t events) {
    if (ctx == nullptr || ctx->handler == nullptr || ctx->qdm == 0) return QEL_IPC_E(EINVAL);
    const int rc = qel_dm_execute(ctx->qdm, local_job, ctx->handle, events);
    return rc == 0 ? 0 : QEL_IPC_E(rc);
}

QEL_API qel_ipc_ep_list *qel_ipc_threadspecific(void) {
    // Fast path without the mutex. The key is tested again after the attempt because its creation
    // can fail, and the caller then gets null.
    if (!conn_key_ok()) {
        pthread_mutex_lock(process_mutex());
        conn_key_init();
        pthread_mutex_unlock(process_mutex());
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

// Empties both chains but keeps the list object, so it can be reused and a second call does
// nothing.
QEL_API void qel_ipc_free_all_ep_hdl(qel_ipc_ep_list *list) {
    if (list == nullptr) return;
    free_list(list->head);
    free_list(list->tail);
    list->head = list->tail = nullptr;
}

QEL_API uint32_t qel_ipc_get_connection_event(qel_ipc_handle channel, uint32_t *event_out,
                                              uint32_t *ep_handle_out) {
    if (event_out == nullptr || ep_handle_out == nullptr) return QEL_IPC_E(EINVAL);
    *event_out = 0;
    *ep_handle_out = 0;
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    // The lock only serves to check the handle. The records come from the calling thread's own
    // list, so this has to be called on the thread that runs the handler.
    qel_ipc_unlock(ctx);
    auto *l = thread_list();
    if (l == nullptr || l->head == nullptr) return QEL_IPC_AGAIN;
    EpHandle *h = l->head;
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
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    if (ctx->role != kIpcRoleServer) {
        qel_ipc_unlock(ctx);
        return QEL_IPC_E(EPERM);
    }
    const uint32_t last = std::min<uint32_t>(capacity, ep_count(ctx->ctl) - 1);
    uint32_t n = 0;
    for (uint32_t e = 1; e <= last; ++e)
        if (ctx->ep[e].open && ctx->ep[e].hdl != nullptr && ep_live(ep_state(ctx->ctl, e)))
            ids_out[n++] = ctx->ep[e].hdl->handle;
    *count_out = n;
    qel_ipc_unlock(ctx);
    return 0;
}

QEL_API uint32_t qel_ipc_ep_get_app_id(qel_ipc_handle channel, uint32_t ep_handle,
                                       qel_ipc_app_id *out) {
    if (out == nullptr) return QEL_IPC_E(EINVAL);
    qel_ipc_ctx *ctx = qel_lock_ipc_from_handle(channel);
    if (ctx == nullptr) return QEL_IPC_E(EINVAL);
    // The low 16 bits are the endpoint index: 0x00030002 selects endpoint 2. The whole handle is
    // compared afterwards, so another handle with the same index does not match.
    const uint32_t e = ep_handle & 0xffffu;
    uint32_t rc = QEL_IPC_E(ENOENT);
    if (e >= ep_count(ctx->ctl) || e >= QEL_IPC_MAX_ENDPOINTS) {
        rc = QEL_IPC_E(EINVAL);
    } else if (const EpHandle *h = ctx->ep[e].hdl; h != nullptr && h->handle == ep_handle) {
        *out = {h->appid_ext, h->appid};
        rc = 0;
    } else if (auto *l = thread_list()) {
        // The endpoint may already be closed or reused, but this thread's records still hold the
        // ids of a peer that left, whether or not its event was read.
        for (EpHandle *lists[2] = {l->head, l->tail}; EpHandle *first : lists)
            for (const EpHandle *x = first; x != nullptr && rc != 0; x = x->next)
                if (x->handle == ep_handle) {
                    *out = {x->appid_ext, x->appid};
                    rc = 0;
                }
    }
    qel_ipc_unlock(ctx);
    return rc;
}

}  // extern "C"
