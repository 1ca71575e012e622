// Internal: the process's table of channel contexts and what every channel
// call uses: the context and channel locks, error records, and the words of
// the control segment that are read without a lock.
#pragma once

#include <qel/qel_ipc.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "error_record.h"
#include "ipc_ctx.h"
#include "ipc_trace.h"
#include "pthread_lock.h"
#include "ring_internal.h"
#include "robust_lock.h"

namespace qel::ipc {

using qel::shm::robust_lock;
using qel::shm::RobustGuard;

inline constexpr uint32_t kMaxChannels = QEL_IPC_MAX_CHANNELS;

// The table of 48 contexts, made at the first open (null before).
qel_ipc_ctx *table() noexcept;
// The process-wide IPC mutex.
pthread_mutex_t *process_mutex() noexcept;
// Makes the table (and tracing) under the process mutex: 0 or E(12).
uint32_t table_init() noexcept;
// The context of a handle, locked, when its mutex is free at once: null
// when it is held or the handle is stale.
qel_ipc_ctx *try_lock_ctx(qel_ipc_handle handle) noexcept;
// A free slot with a new handle, its mutex held: null when none is left.
qel_ipc_ctx *take_slot() noexcept;
// Gives the slot back (its mutex held by the caller, released here).
void free_slot(qel_ipc_ctx *ctx) noexcept;
inline uint32_t handle_of(const qel_ipc_ctx *ctx) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(ctx->handle)).load(std::memory_order_acquire);
}

// The context of a channel handle, locked for the holder's scope; null
// (get()) for a stale handle.
class ChannelRef {
public:
    explicit ChannelRef(qel_ipc_handle handle) noexcept : ctx_(qel_lock_ipc_from_handle(handle)) {}
    // Only when the context's mutex is free at once (try_lock_ctx).
    static ChannelRef trying(qel_ipc_handle handle) noexcept { return ChannelRef(try_lock_ctx(handle)); }
    ~ChannelRef() { qel_ipc_unlock(ctx_); }
    ChannelRef(ChannelRef &&o) noexcept : ctx_(o.release()) {}
    ChannelRef(const ChannelRef &) = delete;
    ChannelRef &operator=(const ChannelRef &) = delete;
    qel_ipc_ctx *get() const { return ctx_; }
    qel_ipc_ctx *operator->() const { return ctx_; }
    explicit operator bool() const { return ctx_ != nullptr; }
    // The caller unlocks (or frees) the context from now on.
    qel_ipc_ctx *release() {
        qel_ipc_ctx *c = ctx_;
        ctx_ = nullptr;
        return c;
    }

private:
    explicit ChannelRef(qel_ipc_ctx *locked) noexcept : ctx_(locked) {}
    qel_ipc_ctx *ctx_;
};

// A process-private mutex held for a scope, or for a part of it.
class PrivateLock {
public:
    explicit PrivateLock(pthread_mutex_t *mu) noexcept : ref_(mu), lock_(ref_) {}
    void lock() noexcept { lock_.lock(); }
    void unlock() noexcept { lock_.unlock(); }
    // For a condition wait, which gives the mutex up and takes it again.
    pthread_mutex_t *native() const noexcept { return ref_.native_handle(); }

private:
    qel::PthreadMutexRef ref_;
    std::unique_lock<qel::PthreadMutexRef> lock_;
};

// The process-wide IPC mutex for a scope.
class ProcessLock : public PrivateLock {
public:
    ProcessLock() noexcept : PrivateLock(process_mutex()) {}
};

// The context of the message handle's channel, locked (0 handle: null).
inline qel_ipc_handle channel_of(uint64_t msgh) { return msgh == 0 ? 0 : uint32_t(msgh >> 32); }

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

// ---- Control segment words read without the channel mutex ----

inline uint32_t ep_count(const qel_ipc_ctl *c) {
    const uint32_t n = std::atomic_ref<uint16_t>(const_cast<uint16_t &>(c->ep_count)).load(std::memory_order_relaxed);
    return n == 0 || n > QEL_IPC_MAX_ENDPOINTS ? QEL_IPC_MAX_ENDPOINTS : n;
}
inline uint32_t chan_state(const qel_ipc_ctl *c) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(c->chan_state)).load(std::memory_order_acquire);
}
inline void set_chan_state(qel_ipc_ctl *c, uint32_t s) {
    std::atomic_ref<uint32_t>(c->chan_state).store(s, std::memory_order_release);
}
inline uint32_t ep_state(const qel_ipc_ctl *c, uint32_t e) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(c->ep[e].state)).load(std::memory_order_acquire);
}
inline void set_ep_state(qel_ipc_ctl *c, uint32_t e, uint32_t s) {
    std::atomic_ref<uint32_t>(c->ep[e].state).store(s, std::memory_order_release);
}
inline bool ep_live(uint32_t s) { return s == kEpActive || s == kEpReopened; }

}  // namespace qel::ipc
