// The sync worker: providers' synchronous handlers, one job at a time on
// "QEL Sync QDM", in submission order.
#include <qel/qel_async.h>
#include <qel/qel_dm.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "async_internal.h"
#include "async_trace.h"

namespace qel::net::async {
namespace {

thread_local bool t_on_sync_worker = false;

// The job: work and done under the sync job's own guard. The provider's
// reference ends with the job, which was its provider.
void run_sync_op(qel_dm_handle, uint64_t arg, uint64_t op_id) {
    qel_async_ctx *ctx = nullptr;
    if (qel_async_impl_op_guard(uint32_t(op_id), &ctx) != 0) return;
    OpBlock *b = block_of(ctx);
    t_on_sync_worker = true;
    // A discarded operation has no one to tell: its handler is not run.
    if (!b->discarded.load(std::memory_order_acquire)) ctx->work(ctx, reinterpret_cast<void *>(arg));
    if (ctx->done != nullptr) ctx->done(ctx);
    t_on_sync_worker = false;
    op_mutex(ctx).lock();
    const bool provider = take_provider_ref(b);
    op_mutex(ctx).unlock();
    if (provider) release_op(uint32_t(op_id), "ADERROR030");
    qel_async_impl_op_yield(ctx);
}

}  // namespace

bool on_sync_worker() noexcept { return t_on_sync_worker; }

void flush_sync_worker(qel_dm_handle qdm) noexcept {
    struct Barrier {
        std::mutex mu;
        std::condition_variable cv;
        bool reached = false;
    } barrier;
    const int rc = qel_dm_execute(
        qdm,
        [](qel_dm_handle, uint64_t arg, uint64_t) {
            auto *b = reinterpret_cast<Barrier *>(arg);
            std::lock_guard lock(b->mu);
            b->reached = true;
            b->cv.notify_one();
        },
        reinterpret_cast<uint64_t>(&barrier), 0);
    if (rc != 0) return;
    std::unique_lock lock(barrier.mu);
    barrier.cv.wait(lock, [&] { return barrier.reached; });
}

}  // namespace qel::net::async

using namespace qel::net::async;

extern "C" {

QEL_API cerrno qel_async_impl_submit(qel_async_ctx *ctx, qel_async_done_fn done, qel_async_work_fn work,
                                     void *arg) {
    if (ctx == nullptr || work == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "ADERROR011");
        return QEL_ASYNC_ERR_INVALID;
    }
    // An operation served by several shims submits once per shim, and a job
    // already running reads these: store them only when they change.
    if (ctx->done != done) ctx->done = done;
    if (ctx->work != work) ctx->work = work;
    if (ctx->sync_run != 1) ctx->sync_run = 1;
    const int rc = qel_dm_execute(sync_qdm(), run_sync_op, reinterpret_cast<uint64_t>(arg), ctx->op_id);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to submit async operation ID 0x%x opcode %d, '%s'", "ADERROR021",
                         ctx->op_id, int(ctx->opcode), strerror(rc));
        return QEL_ASYNC_ERR_DM(uint32_t(rc));
    }
    return 0;
}

}  // extern "C"
