// Delivery of an operation's result, the provide's common path in every
// service: a waiter is woken, a client without dispatch manager is called
// back on the reporting thread, else the completion job made with the
// operation goes to the client's queue. The provider's reference is taken
// here whatever the outcome: the queued job carries it on.
#include <qel/qel_async.h>
#include <qel/qel_idm.h>

#include "async_internal.h"
#include "async_trace.h"
#include "client_queue.h"

using namespace qel::net;
using namespace qel::net::async;

namespace {

// Ends the call's hold on the operation: unlock, then the provider's
// reference when it was held (the context may be gone then).
cerrno leave(qel_async_ctx *ctx, bool provider, cerrno rc) {
    const uint32_t op_id = ctx->op_id;
    op_mutex(ctx).unlock();
    if (provider) release_op(op_id, "ADERROR030");
    return rc;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_async_impl_deliver(const qel_client_service *svc, qel_async_ctx *ctx) {
    if (ctx == nullptr) return QEL_ASYNC_ERR_INVALID;
    if (svc == nullptr) return leave(ctx, false, QEL_ASYNC_ERR_INVALID);
    OpBlock *b = block_of(ctx);
    const bool provider = take_provider_ref(b);
    if (ctx->result_provided != 0) {
        if (svc->already_provided != nullptr) svc->already_provided(ctx);
        return leave(ctx, provider, QEL_ASYNC_ALREADY_PROVIDED);
    }
    // Discarded: nobody waits for this result any more.
    if (b->ended) return leave(ctx, provider, QEL_ASYNC_ERR_UNKNOWN_OP);

    const uint32_t op_id = ctx->op_id;
    const uint32_t client = head_of(ctx).client_handle;
    void *c = svc->retain(client);
    if (c == nullptr) {
        // The client left without taking this operation along: it ends
        // unheard rather than live for ever.
        if (svc->no_client != nullptr) svc->no_client(client, QEL_CLIENT_JOB_COMPLETION, QEL_ASYNC_ERR_UNKNOWN_OP);
        const bool first = end_unheard_locked(b, false);
        op_mutex(ctx).unlock();
        if (first) withdraw_creation(op_id, "ADERROR028");
        if (provider) release_op(op_id, "ADERROR030");
        return QEL_ASYNC_ERR_UNKNOWN_OP;
    }
    if (ctx->sync_run == 0 && svc->async_ended != nullptr) svc->async_ended(ctx);
    ctx->result_provided = 1;

    cerrno rc = 0;
    qel_client_queue *q = ctx->callback != nullptr ? svc->queue(c) : nullptr;
    if (ctx->callback == nullptr) {
        qel_async_impl_signal_op(ctx);
        leave(ctx, provider, 0);
    } else if (q == nullptr) {
        qel_async_handle copy{op_id, ctx->opcode, ctx->user_value, ctx->user_data};
        const qel_async_callback callback = ctx->callback;
        op_mutex(ctx).unlock();
        callback(&copy);
        if (provider) release_op(op_id, "ADERROR030");
    } else {
        qel_client_op_job &job = b->job;
        job.job.kind = QEL_CLIENT_JOB_COMPLETION;
        job.job.callback = reinterpret_cast<void (*)(void)>(ctx->callback);
        job.handle = qel_async_handle{op_id, ctx->opcode, ctx->user_value, ctx->user_data};
        // The job holds a reference while queued: the provider's, or, for a
        // result provided without one, a reference of its own.
        const bool held = provider || qel_idm_lookup_and_retain_any_id(pool(), op_id) != nullptr;
        op_mutex(ctx).unlock();
        rc = held ? queue_retained(*svc, client, *q, &job.job) : QEL_ASYNC_ERR_UNKNOWN_OP;
        if (rc != 0) {
            if (svc->submit_failed != nullptr) svc->submit_failed(ctx, rc);
            op_mutex(ctx).lock();
            const bool first = discard_locked(b);
            op_mutex(ctx).unlock();
            if (first) withdraw_creation(op_id, "ADERROR028");
            if (held) release_op(op_id, "ADERROR030");
        }
    }
    svc->release(client);
    return rc;
}

}  // extern "C"
