// The client's side of the layer: request records and waiting for a result.
#include <qel/qel_async.h>
#include <qel/qel_thread.h>

#include <cstring>

#include "async_internal.h"
#include "async_trace.h"

using namespace qel::net::async;

extern "C" {

// Prepares request records and blocks a caller until its operation's result is provided. A wait
// finds the operation by id, holds its reference and lock through a guard, and sleeps on the
// context's condition until result_provided or abandoned is set.
QEL_API cerrno qel_async_req_init(qel_async_req *req) {
    if (req == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
        return QEL_ASYNC_ERR_INVALID;
    }
    *req = qel_async_req{};
    req->magic = QEL_INIT_MAGIC;
    return 0;
}

QEL_API cerrno qel_async_wait(const qel_async_handle *handle) {
    if (handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL future argument", "ADERROR012");
        return QEL_ASYNC_ERR_INVALID;
    }
    // The sync worker runs the jobs that provide: it would wait for itself.
    if (on_sync_worker()) {
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x opcode %d wait on the sync worker", "ADERROR031",
                         handle->op_id, int(handle->opcode));
        return QEL_ASYNC_ERR_DEADLOCK;
    }
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_async_impl_retain_and_lock_ctx(handle->op_id, &ctx);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to lookup op ID 0x%x opcode %d in qel_async_wait, '%s'",
                         "ADERROR013", handle->op_id, int(handle->opcode), cerr_strerror(rc));
        return rc;
    }
    // Every return below unlocks and drops the reference through this guard, so ctx must not be
    // used past it.
    const LockedOp op(ctx);
    if (ctx->callback != nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: OP ID 0x%x opcode %d trying wait while set for callback", "ADERROR014",
                         ctx->op_id, int(ctx->opcode));
        return QEL_ASYNC_ERR_CALLBACK;
    }
    QEL_ASYNC_EVENT(kStep, "%s: OP ID 0x%x opcode %d before wait", "ADEVENT002", ctx->op_id, ctx->opcode);
    OpBlock *b = block_of(ctx);
    // The wait gives up the mutex while asleep, which lets a provide lock the operation and set
    // the flag; a spurious wakeup finds neither flag set and sleeps again.
    while (ctx->result_provided != 1 && !b->abandoned) {
        const int wrc = qel_thread_cond_wait(&ctx->cond, &ctx->mutex);
        if (wrc != 0) QEL_ERROR_RECORD("ERROR: %s: condvar wait failed, '%s'", "ADERROR008", strerror(wrc));
    }
    QEL_ASYNC_EVENT(kStep, "%s: OP ID 0x%x opcode %d after wait", "ADEVENT003", ctx->op_id, ctx->opcode);
    // A provided result wins over a stop: with both flags set the answer is 0. The flag is read
    // before the guard unlocks.
    return ctx->result_provided == 1 ? 0 : QEL_ASYNC_ERR_UNKNOWN_OP;
}

}  // extern "C"
