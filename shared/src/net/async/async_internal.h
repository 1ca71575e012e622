// Internal: what the asynchronous layer keeps beside each context, and the
// layer's state.
#pragma once

#include <qel/qel_async.h>
#include <qel/qel_idm.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "pthread_lock.h"

namespace qel::net::async {

// One allocation per operation: the context callers see, and behind it the
// completion job (queued at most once, by the provide) and the flags that
// decide which path drops which reference.
struct OpBlock {
    qel_async_ctx ctx;
    qel_client_op_job job;
    // Guarded by ctx.mutex.
    bool provider_ref;  // the provider's reference is still held
    bool ended;         // the creation reference is dropped or about to be
    bool abandoned;     // the layer stopped before a result came
    // Set once the operation is discarded; a queued completion then stays
    // unheard. Read without the lock by the job runner.
    std::atomic<bool> discarded;
    // Guarded by ctx.mutex: ended for a departed client while the provider's
    // reference was held; the reference goes with the provide, or once the
    // client's shim is unbound (qel_async_impl_release_departed).
    bool departed;
};
static_assert(offsetof(OpBlock, ctx) == 0, "a context pointer is its block's");

inline OpBlock *block_of(qel_async_ctx *ctx) noexcept { return reinterpret_cast<OpBlock *>(ctx); }
inline OpBlock *block_of(qel_client_op_job *job) noexcept {
    return reinterpret_cast<OpBlock *>(reinterpret_cast<char *>(job) - offsetof(OpBlock, job));
}
inline qel_async_svc_head &head_of(qel_async_ctx *ctx) noexcept { return ctx->service.head; }

// A block for an operation, uninitialised (a reused one when there is one),
// or null; and a block given back once its operation is freed.
void *take_op_block() noexcept;
void give_op_block(void *block) noexcept;

// The op-id pool: the live one while started, and after a stop until its
// last context is freed (0 when there is none).
qel_idm_pool_handle pool() noexcept;
bool started() noexcept;
// The sync worker's dispatch manager, 0 while stopped.
qel_dm_handle sync_qdm() noexcept;
// True on the sync worker while it runs a job.
bool on_sync_worker() noexcept;
// The pool's destructor.
void free_ctx(void *ctx, void *) noexcept;
// After a stop: destroys the pool once no context is left in it.
void retire_pool_if_idle() noexcept;
// Runs what was submitted to the sync worker so far (not on the worker).
void flush_sync_worker(qel_dm_handle qdm) noexcept;

// The context's mutex, its failures recorded (ADERROR003/004).
PthreadMutexRef op_mutex(qel_async_ctx *ctx) noexcept;

// Drops one reference of an operation (recorded under code on failure); the
// context may be gone afterwards.
cerrno release_op(uint32_t op_id, const char *code) noexcept;

// Ends the operation for good (its lock held): it is discarded, so a
// provide delivers nothing and a queued completion stays unheard. True when
// this call ended it: the caller then withdraws the creation reference
// (withdraw_creation) once it has unlocked.
bool discard_locked(OpBlock *b) noexcept;
// Ends a departed client's operation (or, stopping, every operation of the
// layer), its lock held: internal status 0xa0000002, waiters woken (their
// wait answers 0, or 0xa0000002 when stopping), discarded. True as
// discard_locked.
bool end_unheard_locked(OpBlock *b, bool stopping) noexcept;
// Drops the creation reference and withdraws the id (recorded under code
// on failure); the context may be gone afterwards.
cerrno withdraw_creation(uint32_t op_id, const char *code) noexcept;
// Takes the provider's reference from the block, its lock held: true when
// it was held, and the caller then releases it.
inline bool take_provider_ref(OpBlock *b) noexcept {
    const bool held = b->provider_ref;
    b->provider_ref = false;
    b->departed = false;
    return held;
}
// An operation retained and locked by qel_async_impl_retain_and_lock_ctx:
// unlocked and released when the guard goes, unless handed on.
class LockedOp {
public:
    explicit LockedOp(qel_async_ctx *ctx) noexcept : ctx_(ctx) {}
    ~LockedOp() {
        if (ctx_ != nullptr) qel_async_impl_release_and_unlock_ctx(ctx_);
    }
    LockedOp(const LockedOp &) = delete;
    LockedOp &operator=(const LockedOp &) = delete;
    // Hands the reference and the lock on to the caller.
    qel_async_ctx *release() noexcept { return std::exchange(ctx_, nullptr); }

private:
    qel_async_ctx *ctx_;
};

// Notes the op id of an operation just marked departed, so that its
// provider's reference can be found once withdrawn.
void note_departed(uint32_t op_id) noexcept;
// The stop: drops the provider's reference of every departed operation.
void release_all_departed() noexcept;

}  // namespace qel::net::async
