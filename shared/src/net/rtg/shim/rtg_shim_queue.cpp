// The routing client's job queue (rtg_client_event) on the shared queue
// code: the client lookup, the job kinds of the reports, and the routing
// records of queueing, running and draining.
#include <qel/qel_async.h>
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>

#include <cstring>

#include "client_queue.h"
#include "rtg_internal.h"
#include "rtg_reports.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Adapters that let the shared queue code hold a binding as a plain void pointer. The other hooks
// cast that pointer back to qel_rtg_bind_ctx, so retain_hook must return nothing else.
void *retain_hook(uint32_t client) { return retain_client(client); }
void release_hook(uint32_t client) { release_client(client); }

// Null tells the shared code that this binding has no queue. The reports test has_queue themselves
// and call back directly in that case.
qel_client_queue *queue_hook(void *c) {
    auto *b = static_cast<qel_rtg_bind_ctx *>(c);
    return b->has_queue ? &b->rtg_client_event : nullptr;
}

// The flag is atomic and is read here without a lock, as another thread may set it while jobs are
// being queued or run.
bool being_unbound_hook(void *c) {
    return static_cast<qel_rtg_bind_ctx *>(c)->unbinding.load(std::memory_order_acquire);
}

// Calls the client back for one job and returns whether the kind was known. The job is not freed
// here; drop_hook does that.
bool run_hook(void *, qel_client_job *job) {
    switch (job->kind) {
    case kJobRepopulate: {
        // The casts rely on two things: each job struct starts with its qel_client_job, and
        // callback was stored as a generic function pointer. The kind must therefore match both
        // the struct allocated and the callback's real type, or the call goes through the wrong
        // signature.
        auto *j = reinterpret_cast<RepopulateJob *>(job);
        reinterpret_cast<qel_rtg_repopulate_cb>(job->callback)(&j->info);
        return true;
    }
    case kJobBindStatus: {
        auto *j = reinterpret_cast<BindStatusJob *>(job);
        reinterpret_cast<qel_rtg_bind_status_cb>(job->callback)(&j->info);
        return true;
    }
    case kJobFlowControl: {
        auto *j = reinterpret_cast<FlowControlJob *>(job);
        reinterpret_cast<qel_rtg_flow_control_lifted_cb>(job->callback)(&j->info);
        return true;
    }
    case kJobEvent: {
        auto *j = reinterpret_cast<EventJob *>(job);
        // An event job carries the event's handle and not its record, so the callback receives a
        // number that must be looked up again.
        reinterpret_cast<qel_rtg_event_cb>(job->callback)(j->event_handle, j->user_data);
        return true;
    }
    default:
        return false;
    }
}

// An event whose job is dropped unrun (a drain at unbind, the binding's
// end) ends as the unbind ends it, unless that ended it already.
void drop_hook(qel_client_job *job, bool ran) {
    // Other kinds hold nothing beyond their own memory, so they need no work when dropped unrun.
    // An event also has a record that would otherwise outlive its lost callback.
    if (job->kind == kJobEvent && !ran) {
        auto *j = reinterpret_cast<EventJob *>(job);
        // The lookup by handle gives null if the event is already gone, and then just the job is
        // left to free.
        if (qel_rtg_event_ctx *ev = retain_event(j->event_handle)) {
            const uint32_t rc = end_event(j->binding, ev);
            // Withdrawn means that another path ended the event first, which is an expected race
            // and not worth an error record.
            if (rc != 0 && rc != QEL_IDM_ERR_WITHDRAWN)
                QEL_ERROR_RECORD("ERROR: %s: Event withdraw %s", "RTERROR318", cerr_strerror(rc));
        }
    }
    // Reached for run and unrun jobs alike. Jobs must therefore come from the qel_named allocator,
    // and nobody may use one after this point.
    qel_named_free(job);
}

void no_client_hook(uint32_t client, uint32_t kind, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: No client bind ctx for 0x%x, job id 0x%X: '%s'", "RTERROR322", client, kind,
                     cerr_strerror(rc));
}

// The value is a pthread error number, so it is turned into text with strerror and not with
// cerr_strerror as in the other hooks.
void mutex_failed_hook(int rc, bool locking) {
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "RTERROR300", "bind_ctx->rtg_client_event.mutex",
                         strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "RTERROR301", "bind_ctx->rtg_client_event.mutex",
                         strerror(rc));
}

void dispatching_hook(qel_dm_handle qdm, uint32_t jobs) {
    RTG_EVENT(kStep, "%s: qdm dispatching, qdmh=%p, numjobs=%d", "RTEVENT323", reinterpret_cast<void *>(qdm),
              int(jobs));
}

void dropped_hook(uint32_t client, qel_dm_handle qdm, uint32_t jobs, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: dropped event clienth 0x%x, qdm=%p, numjobs=%d: %s", "RTERROR324", client,
                     reinterpret_cast<void *>(qdm), int(jobs), cerr_strerror(rc));
}

void drain_no_client_hook(uint32_t, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: %s", "RTERROR320", cerr_strerror(rc));
}

void unknown_job_hook(uint32_t kind) { QEL_ERROR_RECORD("ERROR: %s: unknown job %d", "RTERROR321", int(kind)); }

void drained_hook(uint32_t n) { RTG_EVENT(kStep, "%s: drained client queue: %d", "RTEVENT319", int(n)); }

void already_provided_hook(const qel_async_ctx *ctx) {
    QEL_ERROR_RECORD("ERROR: %s: Result for operation ID 0x%x opcode %d already provided", "RTERROR325", ctx->op_id,
                     int(ctx->opcode));
}

void async_ended_hook(const qel_async_ctx *ctx) {
    // The cast is needed because area takes a non-const operation; the hook only reads from it.
    const OpArea &a = area(const_cast<qel_async_ctx *>(ctx));
    RTG_EVENT(kStep, "%s: OP ID 0x%x async opcode %d shim %d ended, internal status '%s' op status '%s'", "RTEVENT313",
              ctx->op_id, int(ctx->opcode), int(a.shim_id), Text(a.head.internal_status).text,
              Text(a.head.op_status).text);
}

void submit_failed_hook(const qel_async_ctx *ctx, cerrno rc) {
    QEL_ERROR_RECORD("ERROR: %s: Failed to submit 0x%x, op_id 0x%x opcode %d, '%s'", "RTERROR327",
                     area(const_cast<qel_async_ctx *>(ctx)).head.client_handle, ctx->op_id, int(ctx->opcode),
                     cerr_strerror(rc));
}

}  // namespace

// Entry point for the dispatch manager. The client arrives as a 64-bit argument and is narrowed
// back to its 32-bit handle, which the queue code resolves afresh, so no binding pointer has to
// survive between queueing and running.
void rtg_shim_run_client_jobs(qel_dm_handle, uint64_t client_handle, uint64_t) noexcept {
    qel_client_queue_run(&kClientService, uint32_t(client_handle));
}

// The shared queue code and the provide calls reach the routing service through this table. A new
// job kind needs a case in run_hook, and one in drop_hook as well if it owns more than its own
// memory.
const qel_client_service kClientService = {
    .drain_job = rtg_shim_run_client_jobs,
    .retain = retain_hook,
    .release = release_hook,
    .queue = queue_hook,
    .being_unbound = being_unbound_hook,
    .run = run_hook,
    .drop = drop_hook,
    .no_client = no_client_hook,
    .mutex_failed = mutex_failed_hook,
    .dispatching = dispatching_hook,
    .dropped = dropped_hook,
    .drain_no_client = drain_no_client_hook,
    .unknown_job = unknown_job_hook,
    .drained = drained_hook,
    .already_provided = already_provided_hook,
    .async_ended = async_ended_hook,
    .submit_failed = submit_failed_hook,
};

// The dispatch manager argument is not used: the shared code gets only the client handle and the
// job. On a nonzero return the job still belongs to the caller, and deliver_report frees it then.
uint32_t rtg_shim_queue_client_job(uint32_t client_handle, qel_dm_handle, qel_client_job *job) noexcept {
    return qel_client_queue_job(&kClientService, client_handle, job);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API void qel_rtg_shim_event_drain_q(qel_rtg_bind_ctx *binding) {
    if (binding == nullptr) return;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    // Event jobs dropped by this drain come through drop_hook as not run, which also ends their
    // events. A binding without a queue has nothing to drain.
    if (binding->has_queue) qel_client_queue_drain(&kClientService, &binding->rtg_client_event);
}

}  // extern "C"
