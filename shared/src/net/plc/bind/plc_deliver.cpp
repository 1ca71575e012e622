// Delivery of policy results and the clients' job queues: the service's
// hooks into the shared delivery, the operations' creation and result
// fetch, the sync worker's done function, and the unbind's clean-up.
#include <qel/qel_mem.h>

#include <cstring>
#include <mutex>

#include "plc_internal.h"
#include "pthread_lock.h"
#include "result_fetch.h"

namespace qel::plc {
namespace {

// Connects policy operations and their clients to the shared delivery code through kService, a
// table of hooks that find, run and drop a client's jobs and log what happened. create_op ties an
// operation to its client's binding, the set and deliver calls pass its result on, and free_op
// gives the binding back when the context ends. Bind-status events go straight to the callback or
// through the client's queue, depending on whether the client has a dispatch manager. An unbinding
// client's queue is drained before a reference to the binding is released, because queued jobs can
// keep that binding alive.
constexpr const char *kQueueMutex = "bind_ctx->plc_client_event.mutex";
constexpr uint32_t kBindStatusJob = 1;

// A bind-status event queued for a client with a dispatch manager.
struct BindStatusJob {
    // Must stay the first member: run casts the qel_client_job pointer back to BindStatusJob, and
    // drop frees the whole allocation through it.
    qel_client_job job;
    qel_plc_bind_status_event event;
};

// Both ends belong to the range, so the policy opcodes must stay contiguous; client_op relies on
// this to pass over other services' operations.
bool is_policy_opcode(uint32_t opcode) noexcept {
    return opcode >= QEL_PLC_OPCODE_BIND && opcode <= QEL_PLC_OPCODE_CLIENT_DATA;
}

void *retain(uint32_t client) { return retain_binding(client); }

// The size is read under the queue's mutex, which is free again on return. The answer is therefore
// a snapshot, and release starts its drain without holding the lock.
bool queued(qel_client_queue &q) noexcept {
    qel::PthreadMutexRef mu(&q.mutex);
    std::lock_guard lock(mu);
    return qel_queue_size(&q.jobs) != 0;
}

// A completion or event queued after the client's unbind took its queue
// would hold the binding (through its operation) for ever: the last
// enqueuer to let go of an unbinding client takes it instead.
void release(uint32_t client) {
    void *ctx = nullptr;
    if (qel_idm_id_to_ctx(pool_of(pools().client), client, &ctx) == 0 && ctx != nullptr) {
        auto *b = static_cast<qel_plc_client_bind *>(ctx);
        // The acquire load makes writes published before the flag was set visible here. A client
        // without a dispatch manager is skipped, since it has no queue in use.
        if (std::atomic_ref<uint8_t>(b->unbinding).load(std::memory_order_acquire) != 0 && b->qdm != 0) {
            qel_client_queue &q = b->plc_client_event;
            if (queued(q)) qel_client_queue_drain(&kService, &q);
        }
    }
    // Has to come last: this may be the final reference, after which b and its queue must not be
    // touched.
    release_binding(client);
}

qel_client_queue *queue(void *c) {
    auto *b = static_cast<qel_plc_client_bind *>(c);
    return b->qdm != 0 ? &b->plc_client_event : nullptr;
}

bool being_unbound(void *c) {
    return std::atomic_ref<uint8_t>(static_cast<qel_plc_client_bind *>(c)->unbinding).load(std::memory_order_acquire) != 0;
}

bool run(void *, qel_client_job *job) {
    // The kind is tested before the cast, because a job of another kind need not have an event
    // behind its header.
    if (job->kind != kBindStatusJob) return false;
    auto *j = reinterpret_cast<BindStatusJob *>(job);
    // tell_watch stored the callback as a plain void function, so it must be cast back to its real
    // type before the call. The event lives inside the job, so the client may use the pointer only
    // until the job is freed.
    reinterpret_cast<qel_plc_bind_status_cb>(job->callback)(&j->event);
    return true;
}

void drop(qel_client_job *job, bool) { qel_named_free(job); }

void no_client(uint32_t client, uint32_t kind, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: No client bind ctx for 0x%x, job id 0x%X: '%s'", "PLERROR310", client, kind,
                     cerr_strerror(rc));
}

void mutex_failed(int rc, bool locking) {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "PLERROR301", kQueueMutex, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "PLERROR302", kQueueMutex, strerror(rc));
}

void dispatching(qel_dm_handle qdm, uint32_t jobs) {
    PLC_EVENT(kStep, "%s: qdm dispatching, qdm=%p, numjobs=%d", "PLEVENT308", reinterpret_cast<void *>(qdm),
              int(jobs));
}

void dropped(uint32_t client, qel_dm_handle qdm, uint32_t jobs, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: dropped event clienth 0x%x, qdm=%p, numjobs=%d: %s", "PLERROR311", client,
                     reinterpret_cast<void *>(qdm), int(jobs), cerr_strerror(rc));
}

void drain_no_client(uint32_t, cerrno rc) { QEL_ERROR_RECORD("ERROR: %s: %s", "PLERROR308", cerr_strerror(rc)); }

void unknown_job(uint32_t kind) { QEL_ERROR_RECORD("ERROR: %s: unknown job %d", "PLERROR309", int(kind)); }

void drained(uint32_t n) { PLC_EVENT(kStep, "%s: drained client queue: %d", "PLEVENT307", int(n)); }

void already_provided(const qel_async_ctx *ctx) {
    QEL_ERROR_RECORD("ERROR: %s: Result for operation ID 0x%x opcode %d already provided %x", "PLERROR312",
                     ctx->op_id, int(ctx->opcode), ctx->service.head.op_status);
}

void async_ended(const qel_async_ctx *ctx) {
    const qel_async_svc_head &h = ctx->service.head;
    PLC_EVENT(kStep, "%s: OP ID 0x%x async opcode %d, internal status '%s' op status '%s'", "PLEVENT304",
              ctx->op_id, int(ctx->opcode), CodeText(h.internal_status).c_str(), CodeText(h.op_status).c_str());
}

void submit_failed(const qel_async_ctx *ctx, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: Failed to submit 0x%x, op_id 0x%x opcode %d, '%s'", "PLERROR314",
                     ctx->service.head.client_handle, ctx->op_id, int(ctx->opcode), cerr_strerror(rc));
}

// What the operation holds, its binding last, ends with its context.
void free_op(qel_async_ctx *ctx, void *client) {
    if (area(ctx).on_free != nullptr) area(ctx).on_free(ctx);
    // The pointer value is the client id itself, packed there by create_op. Null means that no
    // reference was taken, so there is nothing to release.
    if (client != nullptr) qel_idm_release_id(pool_of(pools().client), uint32_t(reinterpret_cast<uintptr_t>(client)));
}

// Selects the operations that end_client_ops discards: policy operations of the given client,
// except the bind operation itself.
bool client_op(qel_async_ctx *ctx, void *arg) {
    const uint32_t client = *static_cast<const uint32_t *>(arg);
    // Comes before area(ctx) is read, so that the operation area of a foreign opcode is not
    // interpreted as a policy one.
    if (!is_policy_opcode(ctx->opcode) || ctx->opcode == QEL_PLC_OPCODE_BIND) return false;
    if (area(ctx).head.client_handle != client) return false;
    PLC_EVENT(kStep, "%s: OP ID 0x%x opcode %d discarded during cleanup of client handle 0x%x", "PLEVENT004",
              ctx->op_id, int(ctx->opcode), client);
    return true;
}

}  // namespace

const qel_client_service kService = {
    .drain_job = plc_shim_run_client_jobs,
    .retain = retain,
    .release = release,
    .queue = queue,
    .being_unbound = being_unbound,
    .run = run,
    .drop = drop,
    .no_client = no_client,
    .mutex_failed = mutex_failed,
    .dispatching = dispatching,
    .dropped = dropped,
    .drain_no_client = drain_no_client,
    .unknown_job = unknown_job,
    .drained = drained,
    .already_provided = already_provided,
    .async_ended = async_ended,
    .submit_failed = submit_failed,
};

cerrno create_op(qel_plc_client_bind *bind, uint32_t opcode, const qel_async_req *req, qel_async_handle *handle,
                 qel_async_ctx **out) noexcept {
    qel_async_ctx *ctx = nullptr;
    if (const cerrno rc = qel_async_impl_create_ctx(opcode, req, handle, &ctx); rc != 0) return rc;
    const uint32_t client = bind->client_handle;
    // A failed retain does not fail the creation; the operation then carries no reference and
    // free_op releases none.
    const bool held = qel_idm_lookup_and_retain_any_id(pool_of(pools().client), client) != nullptr;
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    a.head.client_qdm = bind->qdm;
    a.head.client_handle = client;
    // Set even when the retain failed, because on_free must still run for what the operation area
    // holds.
    ctx->destructor = free_op;
    // The id travels as a pointer value, not as an address: client 0x2a becomes pointer 0x2a, and
    // free_op narrows it back to 32 bits.
    if (held) ctx->destructor_arg = reinterpret_cast<void *>(uintptr_t{client});
    qel_async_impl_unlock_op(ctx);
    *out = ctx;
    return 0;
}

cerrno fetch_result(const qel_async_handle *handle, uint32_t opcode, qel_async_ctx **out) noexcept {
    static constexpr qel::net::FetchCodes kCodes{"PLERROR037", "PLERROR038", "PLERROR039", kWrongOpcode, true};
    return qel::net::fetch_result(handle, opcode, out, kCodes);
}

// Takes the count and zeroes it in one locked step, so a repeated call releases nothing twice.
// With client_refs at 2, the first call releases the binding twice and a second call finds 0.
void release_client_refs(qel_async_ctx *ctx) noexcept {
    qel_async_impl_lock_op(ctx);
    OpArea &a = area(ctx);
    const uint32_t refs = a.client_refs;
    const uint32_t client = a.head.client_handle;
    a.client_refs = 0;
    qel_async_impl_unlock_op(ctx);
    // Runs after the unlock, so that whatever follows from losing the last reference does not
    // happen under the operation's lock.
    for (uint32_t i = 0; i < refs; ++i) release_binding(client);
}

void end_client_ops(uint32_t client_handle) noexcept { qel_async_impl_walk_and_cleanup(client_op, &client_handle); }

void tell_watch(qel_plc_client_bind *bind, uint32_t status) noexcept {
    const qel_plc_bind_status_cb cb = bind->watch.callback;
    if (cb == nullptr) return;
    qel_plc_bind_status_event event{bind->client_handle, status, 0, bind->watch.user_data};
    // Without a dispatch manager the callback runs on this thread before tell_watch returns, and
    // its event is a local that ends with the call.
    if (bind->qdm == 0) {
        cb(&event);
        return;
    }
    // The queued event outlives this function, so it is copied into a heap job instead of pointing
    // at the local.
    auto *job = static_cast<BindStatusJob *>(qel_named_calloc(1, sizeof(BindStatusJob), QEL_MEM_PLC));
    if (job == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "PLERROR343", int(sizeof(BindStatusJob)));
        return;
    }
    job->job.kind = kBindStatusJob;
    job->job.callback = reinterpret_cast<void (*)(void)>(cb);
    job->event = event;
    // Once accepted, the job belongs to the queue; a refused one is still owned here and is freed
    // below.
    if (const cerrno rc = plc_shim_queue_client_job(bind->client_handle, bind->qdm, &job->job); rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to submit bind status event job, %s", "PLERROR344", cerr_strerror(rc));
        qel_named_free(job);
    }
}

}  // namespace qel::plc

using namespace qel::plc;

extern "C" {

QEL_API cerrno plc_shim_set_op_result(qel_async_ctx *ctx, uint32_t status) {
    if (ctx == nullptr) return kInvalid;
    // A bind operation is reported per shim, so it needs to know which shim is calling. Without a
    // current shim, nothing is recorded and the call still returns 0.
    if (ctx->opcode == QEL_PLC_OPCODE_BIND) {
        uint16_t shim = 0;
        if (!current_shim(&shim)) return 0;
        return bind_report(ctx, shim, status, status);
    }
    // The single status fills both fields, so the operation and internal status agree for results
    // set this way.
    return qel::net::provide(kService, ctx, [&] {
        area(ctx).head.op_status = status;
        area(ctx).head.internal_status = status;
    });
}

QEL_API cerrno plc_shim_deliver_result(qel_async_ctx *ctx) {
    if (ctx == nullptr) return kInvalid;
    return qel_async_impl_deliver(&kService, ctx);
}

QEL_API void plc_shim_sync_op_done(qel_async_ctx *ctx) {
    if (ctx == nullptr) return;
    // Both status texts are built while the operation is locked, so the log line written after the
    // unlock shows values read together.
    qel_async_impl_lock_op(ctx);
    const CodeText internal(area(ctx).head.internal_status);
    const CodeText op(area(ctx).head.op_status);
    qel_async_impl_unlock_op(ctx);
    PLC_EVENT(kStep, "%s: OP ID 0x%x sync opcode %d, internal status '%s' op status '%s'", "PLEVENT302", ctx->op_id,
              int(ctx->opcode), internal.c_str(), op.c_str());
    // Takes the operation's lock itself, so it may be called only after the unlock above.
    release_client_refs(ctx);
}

// The dispatch manager argument is ignored: the queue is found from the client handle through the
// hooks in kService.
QEL_API cerrno plc_shim_queue_client_job(uint32_t client_handle, qel_dm_handle, qel_client_job *job) {
    return qel_client_queue_job(&kService, client_handle, job);
}

QEL_API void plc_shim_run_client_jobs(qel_dm_handle, uint64_t client_handle, uint64_t) {
    // The dispatch manager carries the handle as a 64-bit argument; client ids are 32 bits wide,
    // so it is narrowed here.
    qel_client_queue_run(&kService, uint32_t(client_handle));
}

QEL_API void qel_plc_shim_event_drain_q(qel_plc_client_bind *bind) {
    if (bind == nullptr) return;
    PLC_CHECK_BIND(bind);
    if (bind->qdm != 0) qel_client_queue_drain(&kService, &bind->plc_client_event);
}

}  // extern "C"
