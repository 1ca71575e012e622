// Opening a channel: the context, the control segment and who initialises
// it, then the server's or the client's part, and the completion events.
#include <qel/qel_hash.h>
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>
#include <qel/qel_mem.h>
#include <qel/qel_shm.h>

#include <cstring>

#include "ipc_conn.h"
#include "ipc_deliver.h"
#include "ipc_ep.h"
#include "ipc_fc.h"
#include "ipc_msg.h"
#include "ipc_reclaim.h"
#include "ipc_update.h"
#include "ipc_segments.h"
#include "ipc_wait.h"
#include "sep_first.h"
#include "shm_state.h"

namespace qel::ipc {
namespace {

// The values that the init word moves through: new, initialising, ready. claim_segment puts it
// back to new when the initialisation fails.
const qel::shm::StateValues kInitStates{kCtlNew, kCtlInitialising, kCtlReady, std::nullopt};
constexpr qel::shm::WaitPolicy kInitWait{100, 10, true};

uint32_t open_fail(const char *text, uint32_t code) { return fail("qel_ipc_open", text, code); }

uint32_t check_server_attr(const qel_ipc_attr *a) {
    // Slot numbers are 16-bit: a pool of 65536 slots cannot be indexed.
    if (a->heap_size > QEL_IPC_HEAP_SIZE_MAX || a->msg_count > QEL_IPC_MSG_COUNT_MAX ||
        a->msg_size > QEL_IPC_MSG_SIZE_MAX)
        return open_fail("invalid memory attributes", QEL_IPC_E(EINVAL));
    // The smallest pool is checked before the overflow check below subtracts from msg_count.
    if (a->msg_count < QEL_IPC_MSG_COUNT_MIN) return open_fail("max_msg_count too small", QEL_IPC_E(EINVAL));
    // An overflow pool has at least 8 slots or does not exist: 0 passes and means none.
    if (a->overflow_count >= 1 && a->overflow_count <= 7)
        return open_fail("overflow_count too small", QEL_IPC_E(EINVAL));
    // The low mark must lie strictly below the high one: 40 and 80 pass, 80 and 80 do not. With
    // water_check_off the percentages go unchecked.
    if (!a->water_check_off && (a->low_water_pct >= a->high_water_pct || a->high_water_pct > 100))
        return open_fail("invalid low/high water percent", QEL_IPC_E(EINVAL));
    // Endpoint 0 is the server's, which leaves one fewer than the table holds for clients.
    if (a->max_clients > QEL_IPC_MAX_ENDPOINTS - 1) return open_fail("max_clients too large", QEL_IPC_E(EINVAL));
    // At least 8 slots must stay outside the overflow pool: for a msg_count of 100 this check lets
    // 92 through and refuses 93.
    if (a->overflow_count > a->msg_count - 8) return open_fail("overflow_count too large", QEL_IPC_E(EINVAL));
    return 0;
}

// The initialisation of a new control segment (or one whose initialiser
// died: everything but the state and owner words is made again).
uint32_t init_segment(qel_ipc_ctl *c, const char *name, const qel_ipc_attr *a) {
    auto *bytes = reinterpret_cast<uint8_t *>(c);
    // The first 8 bytes are the state and owner words, by which other openers see that this
    // process is initialising; they must survive the clearing. Everything after them goes,
    // including mutexes that a dead initialiser may have left half made.
    std::memset(bytes + 8, 0, sizeof *c - 8);
    // A client that makes the segment does not know the count and leaves 0, which claim_segment
    // later accepts from whatever server comes.
    if (a->role == QEL_IPC_ROLE_SERVER) c->msg_count16 = uint16_t(a->msg_count);
    std::strncpy(c->name, name, QEL_IPC_NAME_MAX);
    // Hashes the full length of the name field, zero padding included, so the result depends on
    // nothing but the name.
    c->trace_id = qel_hash_calculate(c->name, QEL_IPC_NAME_MAX);
    if (int rc = qel_init_shared_mutex(&c->chan_mutex))
        return open_fail("init_shared ipc_mutex", QEL_IPC_E(rc));
    if (int rc = qel_init_shared_mutex(&c->fc_mutex)) return open_fail("init_shared fc_lock", QEL_IPC_E(rc));
    for (auto &e : c->ep)
        if (int rc = qel_sep_shm_init_once(&e.sep))
            return open_fail("qel_sep_shm_init_once", rc == EAGAIN ? QEL_IPC_AGAIN : QEL_IPC_E(rc));
    return 0;
}

// Waits until the control segment is ready, or makes it ready when this opener is the one chosen
// to. A non-zero return ends the open, whose undo then lets the mapping go.
uint32_t claim_segment(qel_ipc_ctx *ctx, const char *name, const qel_ipc_attr *a) {
    qel_ipc_ctl *c = ctx->ctl;
    using qel::shm::StateOutcome;
    switch (qel::shm::acquire_state(&c->init, &c->pad0, kInitStates, kInitWait)) {
    case StateOutcome::kReady: break;
    case StateOutcome::kInitialise:
    // The earlier initialiser died at an unknown point, so its work is not continued but done
    // again from the start.
    case StateOutcome::kTakenOver:
        if (uint32_t rc = init_segment(c, name, a)) {
            qel::shm::settle_state(&c->init, &c->pad0, kCtlNew);  // the next opener starts afresh
            return rc;
        }
        // Comes after init_segment has finished, since openers that see ready go on to use the
        // mutexes and records at once.
        qel::shm::settle_state(&c->init, &c->pad0, kCtlReady);
        break;
    case StateOutcome::kTimedOut: return open_fail("segment still being initialised", QEL_IPC_AGAIN);
    default: return open_fail("invalid init word", QEL_IPC_E(EINVAL));
    }
    // Peers may already rely on the size of the pool, so a server cannot reopen the segment with
    // another one: a segment made for 256 messages refuses a server that asks for 512. A count of
    // 0 means that no server has set it yet.
    if (a->role == QEL_IPC_ROLE_SERVER && c->msg_count16 != 0 && c->msg_count16 != a->msg_count) {
        QEL_ERROR_RECORD("pid: %d ERROR: %s: %s got=0x%x exp=0x%x", self_pid(), "open_ipc",
                         "shm reuse, msg count mismatch", a->msg_count, uint32_t(c->msg_count16));
        return QEL_IPC_E(EINVAL);
    }
    return 0;
}

uint32_t start_sep(qel_ipc_ctx *ctx, uint32_t ep) {
    qel_sep_init_once(&ctx->sep);
    // Set before qel_sep_init, from which point the end point can run jobs.
    set_sep_first(hand_replies_first);
    // update_job is given the channel's handle, not a pointer to the context.
    const int rc = qel_sep_init(uint16_t(ep), &ctx->sep, &ctx->own_sep, &ctx->ctl->ep[ep].sep, ctx->qdm,
                                update_job, ctx->handle);
    if (rc != 0) return rc == EAGAIN ? QEL_IPC_AGAIN : QEL_IPC_E(rc);
    // Tells the undo that there is an end point to destroy; it stays 0 when the start failed.
    ctx->sep_started = 1;
    return 0;
}

// Takes endpoint 0 for this process, as the channel's first server or as the successor of one that
// is gone. REQUIRES: the channel mutex, which keeps two servers from both passing the checks
// below.
uint32_t open_server(qel_ipc_ctx *ctx, const char *name, const qel_ipc_attr *a) {
    qel_ipc_ctl *c = ctx->ctl;
    const uint32_t state = chan_state(c);
    EndpointRecord &e0 = c->ep[0];
    // Also true when clients came first: they leave the channel initialised but without sizes, and
    // the first server sets those here.
    if (state == kChanNew || state == kChanInitialised) {
        c->not_cs = 0;
        c->server_started = 1;
        c->ext_cs = a->ext_cs;
        c->reserved_attr = uint16_t(a->reserved);
        // 0 has to stay 0, because that is how the other places tell that the channel has no heap.
        // A request of 1048576 is stored as 1050624.
        c->heap_size = a->heap_size != 0 ? a->heap_size + 2048 : 0;
        c->msg_size = a->msg_size;
        c->msg_count = a->msg_count;
        c->msg_count16 = uint16_t(a->msg_count);
        c->overflow_count = uint16_t(a->overflow_count);
        c->high_pct = a->high_water_pct;
        c->low_pct = a->low_water_pct;
        if (a->overflow_count != 0) qel_ipc_fc_init_hlw(c, a->overflow_count);
        // Counts the server's own endpoint too: max_clients 4 gives 5 endpoints, and 0 gives as
        // many as the table holds.
        c->ep_count = uint16_t(a->max_clients == 0 ? QEL_IPC_MAX_ENDPOINTS : a->max_clients + 1);
        e0.generation = 0;
        set_ep_state(c, 0, kEpActive);
        // A heap left by an earlier channel of this name may have another shape.
        qel_shm_unlink(heap_name(name).text);
    } else {
        if (c->not_cs != 0) return fail("open_server", "open_server: IPC is not client/server", QEL_IPC_E(EPERM));
        // owner_gone takes the calling process for alive, so a second server open in the process
        // that already serves the channel ends here as well.
        if (!owner_gone(name, e0.pid)) return fail("open_server", "a live server owns the channel", QEL_IPC_E(EBUSY));
        // A restart keeps the sizes, counts and water marks of the segment, as peers already work
        // with them. The new generation is what makes open_ep_locked in a client notice the new
        // instance and open its end point again.
        e0.generation += 1;
        e0.flow_closed = 0;
        set_ep_state(c, 0, kEpReopened);
        QEL_IPC_TRACE(1, "pid: %d %s", self_pid(), "open_server: IPC already inited,assume restart");
    }
    e0.appid_ext = 0;
    e0.appid = a->appid;
    // Written after the check above, which needs the previous owner's pid.
    e0.pid = uint32_t(self_pid());
    ctx->own_ep = 0;
    if (uint32_t rc = start_sep(ctx, 0)) return fail("open_server", "qel_sep_init failed", rc);
    if (uint32_t rc = open_ep_locked(ctx, 0)) return rc;
    // Picks up clients that are already attached, from before a restart or from before the first
    // server. A client that cannot be opened does not fail the server: ensure_ep tries again when
    // the endpoint is needed.
    for (uint32_t e = 1; e < ep_count(c); ++e)
        if (ep_live(ep_state(c, e))) open_ep_locked(ctx, e);
    {
        RobustGuard lock = fc_lock(ctx);
        // Counts again once the endpoints are known; it runs with the flow control mutex held.
        qel_ipc_fc_recalc(ctx);
    }
    // Comes last, with release order, so that a client that sees the server ready also finds the
    // sizes and the endpoint count. open_client reads the count in this state alone.
    std::atomic_ref<uint32_t>(c->chan_state).store(kChanServerReady, std::memory_order_release);
    return 0;
}

// Finds an endpoint for this client: one with its app id whose owner is gone, or else the first
// free one. fresh tells the caller which it was, and so whether this is a restart. REQUIRES: the
// channel mutex.
uint32_t open_client(qel_ipc_ctx *ctx, const char *name, const qel_ipc_attr *a, bool *fresh) {
    qel_ipc_ctl *c = ctx->ctl;
    // Held to the end of the function, over the search and the claim, and also for the recount
    // further down.
    RobustGuard fc = fc_lock(ctx);
    const uint32_t state = chan_state(c);
    // Until a server is ready the endpoint count is not set, so the search covers the whole table.
    const uint32_t count = state == kChanServerReady ? ep_count(c) : QEL_IPC_MAX_ENDPOINTS;
    int match = -1, cand = -1;
    for (uint32_t e = 1; e < count && match < 0; ++e) {
        const EndpointRecord &r = c->ep[e];
        const uint32_t st = ep_state(c, e);
        // An app id of 0 names no one in particular: clients with 0 may run side by side, and one
        // passes over another's live endpoint. Such an endpoint is still taken back once its owner
        // is gone.
        if (ep_live(st) && r.appid == a->appid) {
            // Only an endpoint whose owner is gone is taken back.
            if (owner_gone(name, r.pid)) {
                match = int(e);
            } else if (a->appid != 0) {
                // Two codes for the two cases: EPERM when this process has the endpoint itself,
                // EBUSY when another live process does.
                if (int(r.pid) == self_pid())
                    return fail("open_client", "end point with same app_id already opened by this process",
                                QEL_IPC_E(EPERM));
                return fail("open_client", "end point with same app_id owned by a live process",
                            QEL_IPC_E(EBUSY));
            }
        } else if (st == kEpFree && !r.closing && cand < 0) {
            // Remembers the first free endpoint but keeps searching, because a match further on
            // takes precedence.
            cand = int(e);
        }
    }
    if (match < 0 && cand < 0) return fail("open_client", "open_client: no EP available", QEL_IPC_E(ENOSPC));
    const uint32_t e = uint32_t(match >= 0 ? match : cand);
    EndpointRecord &r = c->ep[e];
    *fresh = match < 0;
    // A fresh endpoint starts with clean counters. One taken back keeps used, reserved, sent and
    // received, since slots of the earlier instance may still be out.
    if (*fresh) {
        r.generation = 0;
        r.appid_ext = 0;
        r.appid = a->appid;
        r.used = r.reserved = 0;
        r.flow_closed = 0;
        r.sent = r.received = 0;
        r.hw_events = r.lw_events = 0;
        r.msg_input = 0;
        // The owner is in place before the state makes the endpoint live: owner_gone reports pid 0
        // as gone.
        r.pid = uint32_t(self_pid());
        set_ep_state(c, e, kEpActive);
    } else {
        r.generation += 1;
        r.flow_closed = 0;
        r.pid = uint32_t(self_pid());
        set_ep_state(c, e, kEpReopened);
        QEL_IPC_TRACE(1, "pid: %d %s", self_pid(),
                      "open_client: IPC matching unique endpoint with appid found, assume restart");
    }
    ctx->own_ep = uint16_t(e);
    if (uint32_t rc = start_sep(ctx, e)) {
        // Only an endpoint that was free before goes back to free; one taken back keeps its record
        // and counters.
        if (*fresh) set_ep_state(c, e, kEpFree);
        return fail("open_client", "sig end point init", rc);
    }
    if (state == kChanServerReady && c->not_cs == 0) {
        // Opening the own endpoint opens endpoint 0 first, which provides the server's end point
        // that is signalled below.
        if (uint32_t rc = open_ep_locked(ctx, e)) {
            qel_sep_destroy(&ctx->sep);
            ctx->sep_started = 0;
            if (*fresh) set_ep_state(c, e, kEpFree);
            return fail("open_client", "open local EP failed", rc);
        }
        qel_ipc_fc_recalc(ctx);
        // Tells the server that an endpoint appeared or has a new owner.
        qel_sep_signal(ctx->local[0].sep, QEL_IPC_SIG_EP_UPDATE);
    } else if (state == kChanNew) {
        // A client that comes before the server leaves the rings closed, as the message size is
        // not known yet. It marks the channel initialised, and the server's endpoint-update signal
        // reaches it later.
        c->not_cs = 0;
        std::atomic_ref<uint32_t>(c->chan_state).store(kChanInitialised, std::memory_order_release);
    }
    return 0;
}

// The events of an open that completed, after the own ring was reclaimed
// when this is a restart.
uint32_t complete(qel_ipc_ctx *ctx, bool restart) {
    qel_ipc_ctl *c = ctx->ctl;
    uint32_t events = QEL_IPC_EV_OPEN;
    // The server made its heap in qel_ipc_open before this call; a client joins it here, with the
    // size found in the segment.
    if (ctx->role == kIpcRoleClient && c->heap_size != 0 && ctx->heap == 0 &&
        qel_ipc_init_large_data_heap(c->name, ctx->msg_size, c->heap_size, &ctx->heap) != 0)
        return open_fail("variable size heap initialization failed", QEL_IPC_E(ENOMEM));
    // Messages sent to the earlier instance may still lie in the own ring. When some are found,
    // the message event makes the handler fetch them, as no new signal may come for them.
    if (restart && reclaim_own(ctx)) {
        QEL_IPC_TRACE(1, "pid: %d open_replay: produced ipch=0x%x", self_pid(), ctx->handle);
        events |= QEL_IPC_EV_MSG;
    }
    // Chunks that a peer killed while it held the heap's mutex left with no
    // slot naming them, whoever that peer was.
    sweep_heap(ctx);
    // Reports the flow state as it is now, so that the handler does not depend on seeing a later
    // change.
    if (ctx->role == kIpcRoleClient || c->ext_cs) {
        RobustGuard lock = fc_lock(ctx);
        if (lock.ok()) events |= qel_ipc_fc_get_flags(ctx);
    }
    if (ctx->role == kIpcRoleServer) {
        ChanLock lock(ctx);
        // Endpoints may have closed while no server ran. Freeing them can give quota back, so the
        // clients are told to look at their flow state afterwards, not before.
        free_closed_eps(ctx);
        qel_ipc_signal_clients(ctx, QEL_IPC_SIG_FLOW_EVAL);
    }
    // A failure to post the events fails the open, and the undo then takes it back.
    return qel_ipc_send_local_event(ctx, events);
}

// Undoes an open that fails after the context was taken, unless the open
// completes: what the open took in the control segment goes back (the
// channel state a first server set, the endpoint a new client took), then
// what it holds in the process, and the control segment's name when the
// open created it. ctx is locked, and freed on undo.
class OpenUndo {
public:
    OpenUndo(qel_ipc_ctx *ctx, const char *name) : ctx_(ctx), name_(name) {}
    // Runs on each early return of qel_ipc_open after the slot was taken; after commit there is
    // nothing left to undo.
    ~OpenUndo() {
        if (ctx_ != nullptr) undo();
    }
    OpenUndo(const OpenUndo &) = delete;
    OpenUndo &operator=(const OpenUndo &) = delete;

    // The control segment was made by this open: its name goes on undo.
    void created(bool yes) { remove_name_ = yes; }
    void keep_name() { remove_name_ = false; }
    // What goes back in the control segment on undo: the channel state to
    // initialised, the own endpoint to free.
    void give_back(bool channel, bool endpoint) {
        channel_ = channel;
        endpoint_ = endpoint;
    }
    // The open completed: the context is let go, open.
    void commit() {
        // Unlocks without freeing: from here on the channel belongs to its handle.
        qel_ipc_unlock(ctx_);
        ctx_ = nullptr;
    }

private:
    // Goes from the shared state inwards: the control segment is changed while it is still mapped,
    // then the end point, endpoints and heap are let go, and the mapping after them. The slot is
    // freed last, since the steps before it read the context.
    void undo() {
        qel_ipc_ctx *ctx = ctx_;
        // ctl is null when the segment could not be opened, and then there is nothing shared to
        // give back.
        if (ctx->ctl != nullptr && (channel_ || endpoint_)) {
            ChanLock lock(ctx);
            if (channel_) set_chan_state(ctx->ctl, kChanInitialised);
            if (endpoint_) set_ep_state(ctx->ctl, ctx->own_ep, kEpFree);
        }
        if (ctx->sep_started) qel_sep_destroy(&ctx->sep);
        // Endpoint 0 goes last, as the other rings were opened with its ring.
        for (int e = QEL_IPC_MAX_ENDPOINTS - 1; e >= 0; --e)
            if (ctx->local[e].open) close_ep(ctx, uint32_t(e), nullptr);
        if (ctx->heap != 0) qel_mem_vchunk_close(&ctx->heap);
        if (ctx->seg.addr != nullptr) qel_shm_close(&ctx->seg);
        if (remove_name_) qel_shm_unlink(name_);
        free_slot(ctx);
    }

    qel_ipc_ctx *ctx_;
    const char *name_;
    bool remove_name_ = false;
    bool channel_ = false;
    bool endpoint_ = false;
};

}  // namespace
}  // namespace qel::ipc

using namespace qel::ipc;

extern "C" {

// Checks the arguments, takes a context slot, claims the control segment, runs the part of the
// role under the channel mutex, and then posts the first events. Once the slot is taken, a plain
// return is enough on failure, because OpenUndo releases what was acquired so far.
QEL_API uint32_t qel_ipc_open(qel_ipc_handle *handle_out, const char *name, const qel_ipc_attr *attr,
                              qel_dm_handle qdm, qel_ipc_handler handler, void *user_data) {
    uint32_t rc;
    {
        ProcessLock lock;
        rc = table_init();
    }
    if (rc != 0) return rc;
    if (handle_out == nullptr || attr == nullptr || handler == nullptr)
        return open_fail("null ipc handle, attribute, or ipc handler", QEL_IPC_E(EINVAL));
    if (qdm == 0) qdm = qel_dm_get_handle();
    if (qdm == 0) return open_fail("null dm handle", QEL_IPC_E(EINVAL));
    *handle_out = 0;
    if ((rc = qel_ipc_attr_is_valid(attr)) != 0) return open_fail("invalid IPC attributes", rc);
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > QEL_IPC_NAME_MAX)
        return open_fail("invalid IPC name", QEL_IPC_E(EINVAL));
    const bool server = attr->role == QEL_IPC_ROLE_SERVER;
    if (server && (rc = check_server_attr(attr)) != 0) return rc;
    if (qel_ipc_proc_name != nullptr)
        QEL_IPC_TRACE(1, "pid: %d qel_ipc_open name=%s role=%d appid=0x%lx, proc=%s", self_pid(), name,
                      int(attr->role), static_cast<unsigned long>(attr->appid), qel_ipc_proc_name);
    else
        QEL_IPC_TRACE(1, "pid: %d qel_ipc_open name=%s role=%d appid=0x%lx", self_pid(), name,
                      int(attr->role), static_cast<unsigned long>(attr->appid));

    qel_ipc_ctx *ctx = nullptr;  // locked by take_slot; let go by the undo or its commit
    {
        // One process mutex covers both calls: conn_key_init requires it.
        ProcessLock lock;
        rc = conn_key_init();
        if (rc == 0) ctx = take_slot();
    }
    if (rc != 0) return open_fail("connection event key", rc);
    if (ctx == nullptr) return open_fail("no IPC ctx available", QEL_IPC_E(ENOSPC));
    // The hooks must be in place before the role's part starts the end point.
    ctx->post_local = post_local;
    ctx->signal_ep = signal_ep;
    OpenUndo undo(ctx, name);

    int existed = 0;
    if (int src = qel_shm_open(name, QEL_IPC_CTL_SIZE, &ctx->seg, &existed)) return ipc_code(src);
    // The name is removed on undo only when this open made the segment; one found existing belongs
    // to others too.
    undo.created(existed == 0);
    ctx->ctl = static_cast<qel_ipc_ctl *>(ctx->seg.addr);
    if ((rc = claim_segment(ctx, name, attr)) != 0) return rc;

    // Filled in before open_server or open_client starts the end point, whose job works on this
    // channel.
    ctx->role = attr->role;
    ctx->close_flags = attr->close_flags;
    ctx->type = attr->type;
    ctx->handler = handler;
    ctx->user_data = user_data;
    ctx->qdm = qdm;

    bool restart = false;
    uint32_t state;
    {
        // One opener at a time across processes: the role's part reads the channel state, decides
        // on it and changes it.
        ChanLock lock(ctx);
        if (!lock.ok()) return QEL_IPC_E(ENOTRECOVERABLE);
        if (chan_state(ctx->ctl) == kChanDestroyPending) {
            QEL_ERROR_RECORD("pid: %d ERROR: %s: %s err=%d", self_pid(), "qel_ipc_open", "destroy pending", 11);
            // The segment belongs to a channel that is being taken down, so its name is left alone
            // and the caller can try again.
            undo.keep_name();
            return QEL_IPC_AGAIN;
        }
        if (server) {
            // Has to be read before open_server, which sets this same state on success.
            restart = chan_state(ctx->ctl) == kChanServerReady;
            rc = open_server(ctx, name, attr);
        } else {
            bool fresh = true;
            rc = open_client(ctx, name, attr, &fresh);
            restart = !fresh;
        }
        // Read again under the mutex, since the role's part may have changed it; it decides below
        // whether the open completes now.
        state = chan_state(ctx->ctl);
    }
    // Both roles undid their own steps. A server leaves the segment, which
    // clients may share by now; a client removes one it made.
    if (rc != 0) {
        if (server) undo.keep_name();
        return rc;
    }
    // After a restart nothing is given back, because the endpoint existed before this open.
    // Otherwise a server returns the channel state and endpoint 0, a client its endpoint.
    if (!restart) undo.give_back(server, true);
    // The heap exists before the clients are signalled, so that a client that completes on that
    // signal can join it.
    if (server && ctx->ctl->heap_size != 0) {
        if (qel_ipc_init_large_data_heap(name, ctx->msg_size, ctx->ctl->heap_size, &ctx->heap) != 0) {
            fail("qel_ipc_open", "large data heap init failed", QEL_IPC_E(ENOMEM));
            return open_fail("variable size heap initialization failed", QEL_IPC_E(ENOMEM));
        }
        ctx->created_heap = 1;
    }
    if (server) {
        // Clients that opened before the server was ready learn of it by this signal; a failure to
        // reach one does not fail the open.
        for (uint32_t e = 1; e < ep_count(ctx->ctl); ++e)
            if (ep_live(ep_state(ctx->ctl, e))) signal_ep(ctx, e, QEL_IPC_SIG_EP_UPDATE);
    }
    // Peers may hold the segment from here on, so a later failure must not remove its name.
    undo.keep_name();
    // A server whose completion fails leaves endpoint 0 to its successor.
    if (server) undo.give_back(true, false);
    // A client without a server succeeds here with no event posted; its open event has to wait
    // until the server is ready.
    if (state == kChanServerReady && (rc = complete(ctx, restart)) != 0) return rc;
    *handle_out = ctx->handle;
    QEL_IPC_TRACE(1, "pid: %d [%x:%d] qel_ipc_open OK name=%s ipch=0x%x role=%d state=%d", self_pid(),
                  ctx->ctl->trace_id, int(ctx->own_ep), name, ctx->handle, int(ctx->role), int(state));
    // Past the last step that can fail, so the context is let go, open.
    undo.commit();
    return 0;
}

}  // extern "C"
