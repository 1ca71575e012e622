// The interface service's side of the clients' job queues: its job kinds
// (1 interface event, 2 bind status, 3 generic event), the drain job and
// the drain at unbind.
#include <qel/qel_if.h>

#include <cstdlib>
#include <cstring>

#include "client_queue.h"
#include "if_internal.h"
#include "if_trace.h"

namespace qel::net::iface {
namespace {

// The queues' retain and release pair, C style: the reference crosses calls.
void *client_of(uint32_t handle) noexcept { return qel_idm_lookup_and_retain_id(pool_of(app_pool()), handle); }
// Undoes one client_of by handle rather than by pointer, so the release can happen in a different
// call from the retain. Each successful retain needs exactly one release.
void release_client(uint32_t handle) noexcept { qel_idm_release_id(pool_of(app_pool()), handle); }
qel_client_queue *queue_of(void *client) noexcept {
    // The queue is embedded in the client's context, so the returned pointer is good only while
    // the client is retained. A context without a queue yields null.
    auto *app = static_cast<app_ctx *>(client);
    return app->has_queue ? &app->if_client_event : nullptr;
}
bool being_unbound(void *client) noexcept { return static_cast<app_ctx *>(client)->unbinding.load(); }

// An event job runs only while its registration does.
void run_event(uint32_t reg_handle, qel_if_event_fn cb, const void *arg, uint64_t arg_len, const void *obj,
               uint32_t id) noexcept {
    // The reference is held until this function returns, which keeps the registration in place
    // during the callback. If the handle no longer resolves, the event is skipped without a
    // record, and run still counts the job as handled.
    const RegRef reg(reg_handle);
    if (!reg) return;
    // obj is untyped, so the eight bytes are copied out instead of read through a cast pointer,
    // which avoids any alignment demand. The callback then gets the address of this local copy,
    // valid only during the call.
    uint64_t handle = 0;
    std::memcpy(&handle, obj, sizeof handle);
    qel_if_nfy_dispatch(cb, arg, arg_len, &handle, id, reg->client_ctx);
}

// Returns false only for a kind it doesn't know. The casts rely on each job record beginning with
// its qel_client_job header, so a new job type must keep the header first and get a case here.
bool run(void *, qel_client_job *job) noexcept {
    const auto cb = reinterpret_cast<qel_if_event_fn>(job->callback);
    switch (job->kind) {
    case kNotifyJob: {
        const auto *n = reinterpret_cast<const NotifyJob *>(job);
        run_event(n->reg_handle, cb, n->arg(), n->arg_len, &n->obj, n->cb_id);
        return true;
    }
    case kBindStatusJob: {
        auto *b = reinterpret_cast<BindStatusJob *>(job);
        // The stored callback has a generic function type and must be cast back to its real type
        // before the call. No registration is looked up, so unlike the two event kinds this job
        // runs unconditionally.
        reinterpret_cast<qel_if_bind_status_cb>(job->callback)(&b->payload);
        return true;
    }
    case kEventJob: {
        const auto *e = reinterpret_cast<const EventJob *>(job);
        run_event(e->reg_handle, cb, e->arg, e->arg_len, e->obj, e->cb_id);
        return true;
    }
    default:
        return false;
    }
}

// An event job refers to its argument and object through pointers and has its own free function.
// Any other kind must be a single malloc block, as NotifyBatch::add makes it, because it goes
// straight to free.
void drop(qel_client_job *job, bool) noexcept {
    if (job->kind == kEventJob)
        free_event_job(reinterpret_cast<EventJob *>(job));
    else
        std::free(job);
}

void no_client(uint32_t client, uint32_t kind, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: No client bind ctx for 0x%x, job id 0x%X: '%s'", "IFERROR424", client, kind,
                     cerr_strerror(rc));
}

void mutex_failed(int rc, bool locking) noexcept {
    constexpr const char *kName = "app_ctx->if_client_event.mutex";
    // rc is a plain errno value from the mutex call, hence strerror here and not the cerr_strerror
    // used for cerrno codes.
    if (locking)
        QEL_ERROR_RECORD("ERROR: %s: mutex %s lock failed, '%s'", "IFERROR407", kName, strerror(rc));
    else
        QEL_ERROR_RECORD("ERROR: %s: mutex %s unlock failed, '%s'", "IFERROR408", kName, strerror(rc));
}

void dispatching(qel_dm_handle qdm, uint32_t jobs) noexcept {
    QEL_IF_EVENT(kStep, "%s: qdm dispatching, qdm=%p, numjobs=%d", "IFEVENT34", reinterpret_cast<void *>(qdm),
                 int(jobs));
}

void dispatched(qel_dm_handle qdm, uint32_t jobs) noexcept {
    QEL_IF_EVENT(kStep, "%s: qdm dispatched, qdm=%p, numjobs=%d", "IFEVENT19", reinterpret_cast<void *>(qdm),
                 int(jobs));
}

void dropped(uint32_t client, qel_dm_handle qdm, uint32_t jobs, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: dropped event apph 0x%x, qdm=%p, numjobs=%d: %s", "IFERROR409", client,
                     reinterpret_cast<void *>(qdm), int(jobs), cerr_strerror(rc));
}

// Takes the full signature of the table's dropped entry but records only the error.
// NotifyBatch::flush traces the lost events one by one.
void notify_dropped(uint32_t, qel_dm_handle, uint32_t, cerrno rc) noexcept { rc_record("IFERROR157", rc); }

void unknown_job(uint32_t kind) noexcept { QEL_ERROR_RECORD("ERROR: %s: unknown job %d", "IFERROR410", int(kind)); }

void drained(uint32_t count) noexcept {
    QEL_IF_EVENT(kLifecycle, "%s: drained client queue: %d", "IFEVENT35", int(count));
}

void already_provided(const qel_async_ctx *ctx) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: Result for operation ID 0x%x opcode %d already provided", "IFERROR401",
                     ctx->op_id, int(ctx->opcode));
}

void async_ended(const qel_async_ctx *ctx) noexcept {
    // Leaves early so that neither status text is looked up when step tracing is off.
    if (!tracing(kStep)) return;
    const qel_async_svc_head &head = ctx->service.head;
    char internal[96];
    // The record needs two cerr_strerror texts. Copying the first keeps it intact even if the
    // second call reuses the same buffer. strncpy adds no terminator when it fills its limit of 95
    // characters, so the last byte is set by hand.
    std::strncpy(internal, cerr_strerror(head.internal_status), sizeof internal - 1);
    internal[sizeof internal - 1] = '\0';
    QEL_IF_EVENT(kStep, "%s: OP ID 0x%x async opcode %d ended, internal status '%s' op status '%s'",
                 "IFEVENT30", ctx->op_id, int(ctx->opcode), internal, cerr_strerror(head.op_status));
}

void submit_failed(const qel_async_ctx *ctx, cerrno rc) noexcept {
    QEL_ERROR_RECORD("ERROR: %s: Failed to submit op_id 0x%x opcode %d, '%s'", "IFERROR405", ctx->op_id,
                     int(ctx->opcode), cerr_strerror(rc));
}

void drain_job(qel_dm_handle qdm, uint64_t app_handle, uint64_t modifier) noexcept {
    qel_if_shim_event_dispatcher(qdm, app_handle, modifier);
}

// The callbacks through which the shared queue code works on interface clients. The table has
// static storage, so its address can be passed to the queue calls freely.
constexpr qel_client_service kService = {
    .drain_job = drain_job,
    .retain = client_of,
    .release = release_client,
    .queue = queue_of,
    .being_unbound = being_unbound,
    .run = run,
    .drop = drop,
    .no_client = no_client,
    .mutex_failed = mutex_failed,
    .dispatching = dispatching,
    .dropped = dropped,
    .drain_no_client = nullptr,
    .unknown_job = unknown_job,
    .drained = drained,
    .already_provided = already_provided,
    .async_ended = async_ended,
    .submit_failed = submit_failed,
};

// Interface events of qel_if_notify go the same way with records of their
// own.
constexpr qel_client_service notify_service() noexcept {
    // Starts from a copy, so run, drop, retain and release stay identical. That matters because
    // both tables feed the same client queue, while the dispatcher and the unbind drain use
    // kService for whatever they find there.
    qel_client_service s = kService;
    s.dispatching = dispatched;
    s.dropped = notify_dropped;
    return s;
}
constexpr qel_client_service kNotifyService = notify_service();

}  // namespace

const qel_client_service &client_service() noexcept { return kService; }

// Frees the jobs still in the batch, for example when it is abandoned before a flush.
NotifyBatch::~NotifyBatch() {
    while (void *job = qel_queue_dequeue(&jobs_)) std::free(job);
}

void NotifyBatch::add(uint32_t reg_handle, uint64_t obj, uint32_t id, qel_if_event_fn cb, const void *arg,
                      uint64_t arg_len) noexcept {
    // A null argument counts as empty whatever length came with it, so nothing is read from it
    // below.
    if (arg == nullptr) arg_len = 0;
    // Record and argument share one block: a 16-byte argument takes sizeof(NotifyJob) + 16. The
    // check comes first because the sum could wrap; a length of SIZE_MAX would otherwise ask for
    // only sizeof(NotifyJob) - 1 bytes.
    auto *job = arg_len <= SIZE_MAX - sizeof(NotifyJob)
                    ? static_cast<NotifyJob *>(std::malloc(sizeof(NotifyJob) + size_t(arg_len)))
                    : nullptr;
    if (job == nullptr) {
        // Only this event is lost. The caller gets no result, and jobs added earlier stay in the
        // batch.
        alloc_record("IFERROR156");
        return;
    }
    *job = NotifyJob{{nullptr, kNotifyJob, reinterpret_cast<void (*)(void)>(cb)}, reg_handle, id, obj, arg_len};
    // The job runs after add has returned, so it carries its own copy of the argument, placed
    // directly behind the record.
    if (arg_len != 0) std::memcpy(job + 1, arg, size_t(arg_len));
    qel_queue_enqueue(&jobs_, job);
}

void NotifyBatch::flush(app_ctx *app, uint32_t app_handle) noexcept {
    // The whole batch is offered in one call. On a nonzero result the jobs left in jobs_ are
    // traced and freed below, with the trace first because it reads the job.
    if (qel::net::queue_retained(kNotifyService, app_handle, app->if_client_event, jobs_) == 0) return;
    while (auto *job = static_cast<NotifyJob *>(qel_queue_dequeue(&jobs_))) {
        QEL_IF_EVENT(kStep, "%s: dropped event, apph=0x%x, obj=0x%p, cbid=0x%x, cbarg=%p, cbargsz=%d", "IFEVENT20",
                     app_handle, reinterpret_cast<void *>(job->obj), job->cb_id, job->arg(), int(job->arg_len));
        std::free(job);
    }
}

cerrno queue_event(app_ctx *app, uint32_t app_handle, EventJob *job) noexcept {
    // Only the embedded header is queued; run and drop cast it back to the EventJob by its kind.
    return qel::net::queue_retained(kService, app_handle, app->if_client_event, &job->job);
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API void qel_if_shim_event_dispatcher(qel_dm_handle, uint64_t app_handle, uint64_t) {
    // The client is found by handle alone, so the other two parameters are unused. Only the low 32
    // bits count: 0x100000005 addresses client 5.
    qel_client_queue_run(&kService, uint32_t(app_handle));
}

QEL_API uint32_t qel_if_shim_drain_event_q(app_ctx *app) {
    // A null context or one without a queue has nothing to drain and reports zero.
    if (app == nullptr || !app->has_queue) return 0;
    return qel_client_queue_drain(&kService, &app->if_client_event);
}

}  // extern "C"
