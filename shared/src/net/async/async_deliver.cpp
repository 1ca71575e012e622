// Delivery of an operation's result, the provide's common path in every
// service: a waiter is woken, a client without dispatch manager is called
// back on the reporting thread, else the completion job made with the
// operation goes to the client's queue. The provider's reference is taken
// here whatever the outcome: the queued job carries it on.
#include <qel/qel_async.h>
#include <qel/qel_idm.h>

#include <utility>

#include "async_internal.h"
#include "async_trace.h"
#include "client_queue.h"

using namespace qel::net;
using namespace qel::net::async;

namespace {

// The provide's hold on its operation: the lock its caller took, and the
// provider's reference when it was held. It ends by unlocking, then
// dropping the reference (the context may be gone then).
class ProvideHold {
public:
    ProvideHold(qel_async_ctx *ctx, bool provider) noexcept : ctx_(ctx), op_id_(ctx->op_id), provider_(provider) {}
    ~ProvideHold() { end(); }
    ProvideHold(const ProvideHold &) = delete;
    ProvideHold &operator=(const ProvideHold &) = delete;

    void unlock() noexcept {
        if (locked_) op_mutex(ctx_).unlock();
        locked_ = false;
    }
    void end() noexcept {
        unlock();
        if (std::exchange(provider_, false)) release_op(op_id_, "ADERROR030");
    }
    // Hands the provider's reference on (to a queued job): whether it was
    // held.
    bool hand_on() noexcept { return std::exchange(provider_, false); }
    // Takes a reference back (a job that was not queued), dropped at the end.
    void take_back(bool held) noexcept { provider_ = held; }

private:
    qel_async_ctx *ctx_;
    uint32_t op_id_;
    bool provider_;
    bool locked_ = true;
};

}  // namespace

extern "C" {

QEL_API cerrno qel_async_impl_deliver(const qel_client_service *svc, qel_async_ctx *ctx) {
    if (ctx == nullptr) return QEL_ASYNC_ERR_INVALID;
    OpBlock *b = block_of(ctx);
    ProvideHold hold(ctx, svc != nullptr && take_provider_ref(b));
    if (svc == nullptr) return QEL_ASYNC_ERR_INVALID;
    if (ctx->result_provided != 0) {
        if (svc->already_provided != nullptr) svc->already_provided(ctx);
        return QEL_ASYNC_ALREADY_PROVIDED;
    }
    // Discarded: nobody waits for this result any more.
    if (b->ended) return QEL_ASYNC_ERR_UNKNOWN_OP;

    const uint32_t op_id = ctx->op_id;
    const uint32_t client = head_of(ctx).client_handle;
    void *c = svc->retain(client);
    if (c == nullptr) {
        // The client left without taking this operation along: it ends
        // unheard rather than live for ever.
        if (svc->no_client != nullptr) svc->no_client(client, QEL_CLIENT_JOB_COMPLETION, QEL_ASYNC_ERR_UNKNOWN_OP);
        const bool first = end_unheard_locked(b, false);
        hold.unlock();
        if (first) withdraw_creation(op_id, "ADERROR028");
        return QEL_ASYNC_ERR_UNKNOWN_OP;
    }
    if (ctx->sync_run == 0 && svc->async_ended != nullptr) svc->async_ended(ctx);
    ctx->result_provided = 1;

    cerrno rc = 0;
    qel_client_queue *q = ctx->callback != nullptr ? svc->queue(c) : nullptr;
    if (ctx->callback == nullptr) {
        qel_async_impl_signal_op(ctx);
    } else if (q == nullptr) {
        qel_async_handle copy{op_id, ctx->opcode, ctx->user_value, ctx->user_data};
        const qel_async_callback callback = ctx->callback;
        hold.unlock();
        callback(&copy);
    } else {
        qel_client_op_job &job = b->job;
        job.job.kind = QEL_CLIENT_JOB_COMPLETION;
        job.job.callback = reinterpret_cast<void (*)(void)>(ctx->callback);
        job.handle = qel_async_handle{op_id, ctx->opcode, ctx->user_value, ctx->user_data};
        // The job holds a reference while queued: the provider's, or, for a
        // result provided without one, a reference of its own.
        const bool held = hold.hand_on() || qel_idm_lookup_and_retain_any_id(pool(), op_id) != nullptr;
        hold.unlock();
        rc = held ? queue_retained(*svc, client, *q, &job.job) : QEL_ASYNC_ERR_UNKNOWN_OP;
        if (rc != 0) {
            hold.take_back(held);
            if (svc->submit_failed != nullptr) svc->submit_failed(ctx, rc);
            op_mutex(ctx).lock();
            const bool first = discard_locked(b);
            op_mutex(ctx).unlock();
            if (first) withdraw_creation(op_id, "ADERROR028");
        }
    }
    // The operation's references go before the client's.
    hold.end();
    svc->release(client);
    return rc;
}

}  // extern "C"
