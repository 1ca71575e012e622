// Operation contexts: creation, references and locks, and the ways an
// operation ends (fetched, discarded, ended for a departed client).
//
// Each path drops exactly the references it owns: the flags of the block,
// changed under the context's mutex, decide which path withdraws the
// creation reference and which drops the provider's, so no reference is
// dropped twice and none is left behind.
#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "async_internal.h"
#include "async_trace.h"

namespace qel::net::async {
namespace {

void mutex_failed(int rc, bool locking) noexcept {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex lock failed, '%s'", "ADERROR003", strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex unlock failed, '%s'", "ADERROR004", strerror(rc));
}

void broadcast(qel_async_ctx *ctx) noexcept {
    const int rc = pthread_cond_broadcast(&ctx->cond);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: condvar signal failed, '%s'", "ADERROR007", strerror(rc));
}

bool null_argument(const void *p) noexcept {
    if (p != nullptr) return false;
    QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
    return true;
}

// The ids in use as decimal text, or "?".
void ids_used_text(char (&out)[16]) noexcept {
    uint32_t used = 0;
    if (qel_idm_get_count(pool(), &used) == 0)
        std::snprintf(out, sizeof out, "%u", used);
    else
        std::snprintf(out, sizeof out, "?");
}

void destroy_sync_objects(qel_async_ctx *ctx) noexcept {
    int rc = pthread_mutex_destroy(&ctx->mutex);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: mutex destroy failed, '%s'", "ADERROR002", strerror(rc));
    rc = pthread_cond_destroy(&ctx->cond);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: condvar destroy failed, '%s'", "ADERROR006", strerror(rc));
}

constexpr cerrno kKept = 1;

// A block being made into an operation, until its id's pool owns it.
struct BuiltDelete {
    void operator()(OpBlock *b) const noexcept {
        destroy_sync_objects(&b->ctx);
        give_op_block(b);
    }
};
using BuiltOp = std::unique_ptr<OpBlock, BuiltDelete>;

// Ends an operation its owner gives up (no provide will come): drops the
// creation and the provider's reference. With unless_provided, an operation
// already provided is kept instead (kKept).
cerrno discard_owned(qel_async_ctx *ctx, bool unless_provided) noexcept {
    OpBlock *b = block_of(ctx);
    const uint32_t op_id = ctx->op_id;
    PthreadMutexRef mu = op_mutex(ctx);
    std::unique_lock lock(mu);
    if (unless_provided && ctx->result_provided != 0) return kKept;
    const bool first = discard_locked(b);
    const bool provider = take_provider_ref(b);
    lock.unlock();
    // The provider's reference, when held, keeps the context alive until
    // the last call.
    cerrno rc = 0;
    if (first) rc = withdraw_creation(op_id, "ADERROR028");
    if (provider) release_op(op_id, "ADERROR030");
    return rc;
}

}  // namespace

PthreadMutexRef op_mutex(qel_async_ctx *ctx) noexcept { return PthreadMutexRef(&ctx->mutex, mutex_failed); }

cerrno release_op(uint32_t op_id, const char *code) noexcept {
    const cerrno rc = qel_idm_release_id(pool(), op_id);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x failed to be released, '%s'", code, op_id, cerr_strerror(rc));
    return rc;
}

cerrno withdraw_creation(uint32_t op_id, const char *code) noexcept {
    const cerrno rc = qel_idm_release_and_withdraw_id(pool(), op_id);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x failed to be withdrawn, '%s'", code, op_id,
                         cerr_strerror(rc));
    return rc;
}

bool discard_locked(OpBlock *b) noexcept {
    b->discarded.store(true, std::memory_order_release);
    if (b->ended) return false;
    b->ended = true;
    return true;
}

bool end_unheard_locked(OpBlock *b, bool stopping) noexcept {
    qel_async_ctx *ctx = &b->ctx;
    head_of(ctx).internal_status = QEL_ASYNC_ERR_UNKNOWN_OP;
    if (ctx->callback == nullptr && ctx->result_provided == 0) {
        if (stopping)
            b->abandoned = true;
        else
            ctx->result_provided = 1;
        broadcast(ctx);
    }
    return discard_locked(b);
}

void free_ctx(void *p, void *) noexcept {
    auto *b = static_cast<OpBlock *>(p);
    qel_async_ctx *ctx = &b->ctx;
    QEL_ASYNC_EVENT(kStep, "%s: OP ID 0x%x opcode %d being freed", "ADEVENT008", ctx->op_id, ctx->opcode);
    destroy_sync_objects(ctx);
    if (ctx->destructor != nullptr) ctx->destructor(ctx, ctx->destructor_arg);
    give_op_block(b);
    if (!started()) retire_pool_if_idle();
}

}  // namespace qel::net::async

using namespace qel::net::async;

extern "C" {

QEL_API cerrno qel_async_impl_create_ctx(uint32_t opcode, const qel_async_req *req,
                                         qel_async_handle *handle, qel_async_ctx **out) {
    if (null_argument(req) || null_argument(handle) || null_argument(out)) return QEL_ASYNC_ERR_INVALID;
    *out = nullptr;
    void *mem = take_op_block();
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate async context, size %d", "ADERROR019",
                         // The context callers see, not what the layer keeps beside it.
                         int(sizeof(qel_async_ctx)));
        return QEL_ASYNC_ERR_NO_MEMORY;
    }
    BuiltOp built(new (mem) OpBlock{});
    OpBlock *b = built.get();
    qel_async_ctx *ctx = &b->ctx;
    int rc = pthread_mutex_init(&ctx->mutex, nullptr);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: mutex init failed, '%s'", "ADERROR001", strerror(rc));
    rc = pthread_cond_init(&ctx->cond, nullptr);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: condvar init failed, '%s'", "ADERROR005", strerror(rc));

    ctx->opcode = opcode;
    ctx->callback = req->callback;
    ctx->user_value = req->user_value;
    ctx->user_data = req->user_data;

    // Walks find the id as soon as it exists: they wait on the lock until
    // the context is complete.
    qel::PthreadMutexRef mu = op_mutex(ctx);
    std::unique_lock lock(mu);
    const qel_idm_pool_handle ids = started() ? pool() : 0;
    qel_idm_id id = 0;
    const cerrno id_rc = qel_idm_get_id(ids, b, &id);
    if (id_rc != 0) {
        lock.unlock();
        char used[16];
        ids_used_text(used);
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate ID for operation %d, '%s', %s IDs used", "ADERROR020",
                         int(opcode), cerr_strerror(id_rc), used);
        return id_rc;
    }
    ctx->op_id = id;
    if (!started()) {
        // A stop came between: the operation ends at once. A pool that went
        // meanwhile leaves the context to this call.
        discard_locked(b);
        lock.unlock();
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate ID for operation %d, '%s', %s IDs used", "ADERROR020",
                         int(opcode), cerr_strerror(QEL_ASYNC_ERR_INVALID), "?");
        // Withdrawn, the id's last reference frees the context.
        if (qel_idm_release_and_withdraw_id(ids, id) == 0) built.release();
        return QEL_ASYNC_ERR_INVALID;
    }
    built.release();  // the pool's destructor frees it from now on
    // The provider's reference: what an accepted provider fills stays
    // valid until its provide, whatever else ends the operation.
    b->provider_ref = qel_idm_lookup_and_retain_any_id(ids, id) != nullptr;
    lock.unlock();
    *handle = qel_async_handle{id, opcode, req->user_value, req->user_data};
    *out = ctx;
    return 0;
}

QEL_API cerrno qel_async_impl_retain_and_lock_ctx(uint32_t op_id, qel_async_ctx **out) {
    if (null_argument(out)) return QEL_ASYNC_ERR_INVALID;
    auto *ctx = static_cast<qel_async_ctx *>(qel_idm_lookup_and_retain_id(pool(), op_id));
    *out = ctx;
    if (ctx == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to lookup op ID 0x%x", "ADERROR022", op_id);
        return QEL_ASYNC_ERR_UNKNOWN_OP;
    }
    op_mutex(ctx).lock();
    return 0;
}

QEL_API cerrno qel_async_impl_release_and_unlock_ctx(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    const uint32_t op_id = ctx->op_id;
    op_mutex(ctx).unlock();
    const cerrno rc = qel_idm_release_id(pool(), op_id);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release operation ID 0x%x, '%s'", "ADERROR023", op_id,
                         cerr_strerror(rc));
    return rc;
}

QEL_API cerrno qel_async_impl_op_guard(uint32_t op_id, qel_async_ctx **out) {
    if (null_argument(out)) return QEL_ASYNC_ERR_INVALID;
    auto *ctx = static_cast<qel_async_ctx *>(qel_idm_lookup_and_retain_any_id(pool(), op_id));
    *out = ctx;
    if (ctx == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to guard operation ID 0x%x", "ADERROR026", op_id);
        return QEL_ASYNC_ERR_UNKNOWN_OP;
    }
    return 0;
}

QEL_API cerrno qel_async_impl_op_yield(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    const uint32_t op_id = ctx->op_id;
    const uint32_t opcode = ctx->opcode;
    const cerrno rc = qel_idm_release_id(pool(), op_id);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to yield operation ID 0x%x opcode %d, '%s'", "ADERROR027", op_id,
                         int(opcode), cerr_strerror(rc));
    return rc;
}

QEL_API cerrno qel_async_impl_lock_op(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    op_mutex(ctx).lock();
    return 0;
}

QEL_API cerrno qel_async_impl_unlock_op(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    op_mutex(ctx).unlock();
    return 0;
}

QEL_API cerrno qel_async_impl_signal_op(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    QEL_ASYNC_EVENT(kStep, "%s: OP ID 0x%x opcode %d signaled", "ADEVENT010", ctx->op_id, ctx->opcode);
    broadcast(ctx);
    return 0;
}

QEL_API cerrno qel_async_impl_discard_ctx(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    return discard_owned(ctx, false);
}

QEL_API cerrno qel_async_impl_withdrawn_ctx(qel_async_ctx *ctx) {
    if (null_argument(ctx)) return QEL_ASYNC_ERR_INVALID;
    OpBlock *b = block_of(ctx);
    const uint32_t op_id = ctx->op_id;
    const uint32_t opcode = ctx->opcode;
    const bool first = !b->ended;
    b->ended = true;
    op_mutex(ctx).unlock();
    // Another path that ended it already dropped the creation reference.
    if (first) {
        const cerrno rc = withdraw_creation(op_id, "ADERROR024");
        if (rc != 0) return rc;
    }
    QEL_ASYNC_EVENT(kStep, "%s: OP ID 0x%x opcode %d withdrawn", "ADEVENT009", op_id, opcode);
    return release_op(op_id, "ADERROR025");
}

QEL_API cerrno qel_async_impl_walk_and_cleanup(qel_async_pick_fn pick, void *arg) {
    if (pick == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
        return QEL_ASYNC_ERR_INVALID;
    }
    const qel_idm_pool_handle ids = pool();
    qel_idm_id id = 0;
    while (void *p = qel_idm_lookup_next_and_retain(ids, id, &id)) {
        OpBlock *b = static_cast<OpBlock *>(p);
        op_mutex(&b->ctx).lock();
        const bool first = !b->ended && pick(&b->ctx, arg) && end_unheard_locked(b, false);
        // The provider may still write what it was handed until its unbind.
        const bool departed = b->departed = first && b->provider_ref;
        op_mutex(&b->ctx).unlock();
        if (departed) note_departed(id);
        if (first) withdraw_creation(id, "ADERROR028");
        release_op(id, "ADERROR029");
    }
    return 0;
}

QEL_API cerrno qel_async_impl_handler_returned(uint32_t op_id, cerrno rc) {
    if (rc == 0) return 0;
    // By op id: a handler that provided may have seen its operation fetched
    // and freed before it returned.
    auto *ctx = static_cast<qel_async_ctx *>(qel_idm_lookup_and_retain_any_id(pool(), op_id));
    if (ctx == nullptr) return 0;
    // A handler that provided before it refused: the client has its
    // completion, so the operation stands.
    const bool kept = discard_owned(ctx, true) == kKept;
    release_op(op_id, "ADERROR030");
    return kept ? 0 : rc;
}

}  // extern "C"
