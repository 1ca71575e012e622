// Internal: what the channel calls share: the context table, records,
// the channel mutex, endpoints, messages, waiters and handler delivery.
#pragma once

#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "error_record.h"
#include "ipc_ctx.h"
#include "ipc_lock.h"
#include "ipc_trace.h"
#include "ring_internal.h"

struct qel_ipc_ep_list_ {
    qel::ipc::EpHandle *head;
    qel::ipc::EpHandle *tail;
};

namespace qel::ipc {

inline constexpr uint32_t kMaxChannels = QEL_IPC_MAX_CHANNELS;

// ---- Context table ----

// The table of 48 contexts, made at the first open (null before).
qel_ipc_ctx *table() noexcept;
// The process-wide IPC mutex.
pthread_mutex_t *process_mutex() noexcept;
// Makes the table (and tracing) under the process mutex: 0 or E(12).
uint32_t table_init() noexcept;
// A free slot with a new handle, its mutex held: null when none is left.
qel_ipc_ctx *take_slot() noexcept;
// Gives the slot back (its mutex held by the caller, released here).
void free_slot(qel_ipc_ctx *ctx) noexcept;
inline uint32_t handle_of(const qel_ipc_ctx *ctx) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(ctx->handle)).load(std::memory_order_acquire);
}
// The context of the message handle's channel, locked, or null.
inline qel_ipc_ctx *lock_msg_channel(uint64_t msgh) {
    return msgh == 0 ? nullptr : qel_lock_ipc_from_handle(uint32_t(msgh >> 32));
}

// ---- Records ----

inline int self_pid() { return int(getpid()); }
inline uint32_t err_part(uint32_t code) { return code == QEL_IPC_AGAIN ? 11u : code & 0xffffu; }
// "pid: %d ERROR: %s: %s err=%d", then code.
uint32_t fail(const char *where, const char *text, uint32_t code) noexcept;
// Trace at a channel's trace level.
#define QEL_IPC_CTRACE(ctx, lvl, ...)                                          \
    do {                                                                       \
        if (::qel::ipc::trace_level(ctx) >= (lvl)) QEL_IPC_TRACE(1, __VA_ARGS__); \
    } while (0)
inline uint32_t trace_level(const qel_ipc_ctx *ctx) {
    return std::atomic_ref<uint8_t>(ctx->ctl->trace_level).load(std::memory_order_relaxed);
}

// ---- Control segment ----

inline uint32_t ep_count(const qel_ipc_ctl *c) {
    const uint32_t n = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(c->ep_count)).load(std::memory_order_relaxed);
    return n == 0 || n > QEL_IPC_MAX_ENDPOINTS ? QEL_IPC_MAX_ENDPOINTS : n;
}
inline uint32_t chan_state(const qel_ipc_ctl *c) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(c->chan_state)).load(std::memory_order_acquire);
}
inline uint32_t ep_state(const qel_ipc_ctl *c, uint32_t e) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(c->ep[e].state)).load(std::memory_order_acquire);
}
inline void set_ep_state(qel_ipc_ctl *c, uint32_t e, uint32_t s) {
    std::atomic_ref<uint32_t>(c->ep[e].state).store(s, std::memory_order_release);
}
inline bool ep_live(uint32_t s) { return s == kEpActive || s == kEpReopened; }

// The channel mutex for a scope, marked on the context so that wake-ups
// made meanwhile do not take it again.
class ChanLock {
public:
    explicit ChanLock(qel_ipc_ctx *ctx) noexcept;
    ~ChanLock() { unlock(); }
    ChanLock(const ChanLock &) = delete;
    ChanLock &operator=(const ChanLock &) = delete;
    bool ok() const { return held_; }
    void unlock() noexcept;

private:
    qel_ipc_ctx *ctx_;
    bool held_ = false;
};
// The flow-control mutex for a scope (counters recounted after a dead holder).
RobustGuard fc_lock(qel_ipc_ctx *ctx) noexcept;

// ---- Endpoints ----

// REQUIRES: the channel mutex.
uint32_t open_ep_locked(qel_ipc_ctx *ctx, uint32_t ep) noexcept;
// Opens ep, taking the channel mutex unless it is held.
uint32_t ensure_ep(qel_ipc_ctx *ctx, uint32_t ep) noexcept;
// Closes a peer's ring and end point in the process; its handle record is
// handed back (or freed when out is null).
void close_ep(qel_ipc_ctx *ctx, uint32_t ep, EpHandle **out) noexcept;
// The owner pid no longer runs this channel: no such process, a zombie, or
// one that does not map the control segment.
bool owner_gone(const char *channel, uint32_t pid) noexcept;
// Watches the owner pid of a peer endpoint (0: none) from now on.
void watch_owner(qel_ipc_ctx *ctx, PeerEp &p, uint32_t pid) noexcept;
// Frees endpoints closed and holding no slot; true when any was.
// REQUIRES: the channel mutex.
bool free_closed_eps(qel_ipc_ctx *ctx) noexcept;
// Opens (when needed) and signals ep: 0 or an IPC code.
uint32_t signal_ep(qel_ipc_ctx *ctx, uint32_t ep, uint32_t flags) noexcept;
// The first open's posting of local events.
void post_local(qel_ipc_ctx *ctx, uint32_t events) noexcept;

// ---- Messages ----

// The message of a ring handle: records "Invalid msgh" and E(22) otherwise.
uint32_t find_msg(qel_ipc_ctx *ctx, uint64_t msgh, qel_ring_msg **out, const char *where) noexcept;
// The address of a heap chunk, or null.
void *heap_addr(const qel_ipc_ctx *ctx, uint32_t chunk) noexcept;
void heap_release(qel_ipc_ctx *ctx, uint32_t chunk) noexcept;
// The reply buffer of a slot in process memory: its address and length
// (removed from the table when take), or null.
void *reply_buf(qel_ipc_ctx *ctx, uint32_t slot, bool take, uint32_t *length = nullptr) noexcept;
bool reply_buf_add(qel_ipc_ctx *ctx, uint32_t slot, void *addr, uint32_t length) noexcept;
// The payload of a request or of a reply: its address and length, checked
// against what backs it (the slot, a reply buffer, a heap chunk whose data
// holds the length). A length or chunk that a peer made up is recorded and
// refused with E(22).
uint32_t payload_of(qel_ipc_ctx *ctx, const qel_ring_msg *m, bool reply, void **buf, uint32_t *len) noexcept;
// Frees a message of the own endpoint (the free call and the disposal of
// orphaned replies): 0 or an IPC code.
uint32_t free_msg(qel_ipc_ctx *ctx, qel_ring_msg *m, bool count) noexcept;
// Releases a message's payload buffers.
void release_payloads(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;
// Gives back, with their credits, the messages the own endpoint allocated
// and never sent.
void return_allocated(qel_ipc_ctx *ctx) noexcept;
// Reclaims what a dead predecessor of the own endpoint left: true when its
// ring still holds produced messages.
bool reclaim_own(qel_ipc_ctx *ctx) noexcept;

// ---- Synchronous waiters ----

Waiter *find_waiter(qel_ipc_ctx *ctx, uint64_t msgh) noexcept;
// Sets the status of a waiter still pending and wakes it: false when it
// had already given up.
bool wake_waiter(Waiter *w, uint32_t status) noexcept;
// Ends the waits aimed at dest (every wait for dest >= 32).
void end_waits(qel_ipc_ctx *ctx, uint32_t dest, uint32_t status) noexcept;
// Hands a consumed message to its waiter, or disposes of it, when it is a
// synchronous reply: true when it was one.
bool take_sync_reply(qel_ipc_ctx *ctx, qel_ring_msg *m) noexcept;

// Takes the own ring's messages: replies go to their waiters, the rest wait
// for qel_ipc_receive. For synchronous senders whose reply no handler call
// can take (they hold it, or the QDM thread it would run on).
void drain_for_waiters(qel_ipc_ctx *ctx) noexcept;

// ---- Handler ----

// Calls the handler with events and the connection events (a list it takes
// over); ctx locked on entry, unlocked on return.
void deliver(qel_ipc_ctx *ctx, uint32_t events, EpHandle *conn) noexcept;
// Appends a copy of the handle record with state to a list: false without memory.
bool queue_conn(EpHandle **list, const EpHandle *h, uint32_t state) noexcept;
void free_list(EpHandle *list) noexcept;
// The endpoint-update job that signal end points post.
void update_job(qel_dm_handle qdm, uint64_t arg, uint64_t modifier);
// Makes the thread key of the connection-event lists once: 0 or E(error).
// REQUIRES: the process mutex.
uint32_t conn_key_init() noexcept;

}  // namespace qel::ipc
