// The test service: clients in an id pool of their own, operations of
// opcode 901 through the asynchronous layer, event jobs of kind 1.
#include "test_service.h"

#include <qel/qel_idm.h>

#include <new>

#include "client_queue.h"

namespace qel::nettest {
namespace {

struct Client {
    qel_dm_handle qdm = 0;
    bool has_queue = false;
    qel_client_queue queue{};
    // Atomic because unbind sets it on one thread while the being_unbound hook may read it on
    // another.
    std::atomic<bool> unbinding{false};
};

struct OpArea {
    qel_async_svc_head head;
};

// run and drop get a pointer to job and cast it back to the EventJob, which holds only while job
// stays the first member.
struct EventJob {
    qel_client_job job;
    uint64_t value;
    void *user;
};

// Stays 0 until the first bind. A failed creation leaves it 0 for good, since call_once takes the
// early return as done.
std::atomic<qel_idm_pool_handle> g_clients{0};
std::once_flag g_clients_once;

qel_idm_pool_handle clients() { return g_clients.load(std::memory_order_acquire); }

// A non-null result carries a reference that keeps the client alive; each one must be paired with
// a release of the handle.
Client *retain_client(uint32_t handle) {
    return static_cast<Client *>(qel_idm_lookup_and_retain_id(clients(), handle));
}

Counts &counts() { return TestService::instance().counts(); }

}  // namespace

// The service's side of the shared queue code.
struct ServiceHooks {
    static void drain(qel_dm_handle, uint64_t client, uint64_t) {
        qel_client_queue_run(&kHooks, uint32_t(client));
    }
    static void *retain(uint32_t client) { return retain_client(client); }
    static void release(uint32_t client) { qel_idm_release_id(clients(), client); }
    // Null for a client bound without a dispatch manager, or whose queue could not be set up.
    static qel_client_queue *queue(void *c) {
        auto *client = static_cast<Client *>(c);
        return client->has_queue ? &client->queue : nullptr;
    }
    static bool being_unbound(void *c) { return static_cast<Client *>(c)->unbinding.load(); }
    // False hands the job back as of unknown kind. The callback travels as a plain function
    // pointer and must be cast back to EventCallback before the call, as calling it through
    // another type is undefined.
    static bool run(void *, qel_client_job *job) {
        if (job->kind != kEventJob) return false;
        auto *e = reinterpret_cast<EventJob *>(job);
        reinterpret_cast<EventCallback>(job->callback)(e->value, e->user);
        return true;
    }
    // Frees the job whether it ran or not; only an unrun one counts as dropped.
    static void drop(qel_client_job *job, bool ran) {
        if (!ran) ++counts().events_dropped;
        delete reinterpret_cast<EventJob *>(job);
    }
    // The pool's destructor, also called by bind for a client that got no id. The queue lives
    // inside the client, so it is finished before the delete.
    static void destroy(void *c, void *) {
        auto *client = static_cast<Client *>(c);
        if (client->has_queue) qel_client_queue_fini(&kHooks, &client->queue);
        delete client;
    }
    // client points at the handle that unbind passes to the walk. The opcode is compared first,
    // because only operations of this opcode have an OpArea to read.
    static bool mine(qel_async_ctx *ctx, void *client) {
        return ctx->opcode == kTestOpcode &&
               qel::net::service_area<OpArea>(ctx).head.client_handle == *static_cast<uint32_t *>(client);
    }
    // Runs when op_async found no asynchronous handler. Without a synchronous one either, the
    // operation completes with status 0. The handler is called before provide, so the callback
    // there only stores the finished status.
    static void work(qel_async_ctx *ctx, void *) {
        const auto handler = TestService::instance().sync_handler();
        const uint32_t status = handler ? (*handler)(ctx->op_id) : 0;
        qel::net::provide(kHooks, ctx, [&] { qel::net::service_area<OpArea>(ctx).head.op_status = status; });
    }

    static const qel_client_service kHooks;
};

const qel_client_service ServiceHooks::kHooks = {
    .drain_job = drain,
    .retain = retain,
    .release = release,
    .queue = queue,
    .being_unbound = being_unbound,
    .run = run,
    .drop = drop,
    .no_client = [](uint32_t, uint32_t, cerrno) { ++counts().no_client; },
    .mutex_failed = [](int, bool) { ++counts().mutex_failed; },
    .dispatching = [](qel_dm_handle, uint32_t) { ++counts().dispatching; },
    .dropped = [](uint32_t, qel_dm_handle, uint32_t, cerrno) { ++counts().dropped; },
    .drain_no_client = [](uint32_t, cerrno) { ++counts().drain_no_client; },
    .unknown_job = [](uint32_t) { ++counts().unknown_job; },
    .drained = [](uint32_t n) { counts().drained += n; },
    .already_provided = [](const qel_async_ctx *) { ++counts().already_provided; },
    .async_ended = [](const qel_async_ctx *) { ++counts().async_ended; },
    .submit_failed = [](const qel_async_ctx *, cerrno) { ++counts().submit_failed; },
};

// Never deleted, so threads still running while the process exits can use its counters and
// handlers.
TestService &TestService::instance() {
    static TestService *const service = new TestService;
    return *service;
}

const qel_client_service &TestService::hooks() const { return ServiceHooks::kHooks; }

uint32_t TestService::bind(qel_dm_handle qdm) {
    std::call_once(g_clients_once, [] {
        qel_idm_pool_handle p = 0;
        if (qel_idm_pool_create("test service clients", 128, 0, &p) != 0) return;
        qel_idm_set_destructor(p, ServiceHooks::destroy, nullptr);
        // Published only after the destructor is set; the release pairs with the acquire in
        // clients(), so a thread that sees the handle sees a finished pool.
        g_clients.store(p, std::memory_order_release);
    });
    auto *c = new (std::nothrow) Client;
    if (c == nullptr) return 0;
    c->qdm = qdm;
    // A failed queue setup does not fail the bind: has_queue stays false and report_event calls
    // back directly.
    if (qdm != 0) c->has_queue = qel_client_queue_init(&c->queue, qdm) == 0;
    uint32_t handle = 0;
    if (qel_idm_get_id(clients(), c, &handle) != 0) {
        // No id was handed out, so the pool does not own the client and it is destroyed by hand.
        ServiceHooks::destroy(c, nullptr);
        return 0;
    }
    return handle;
}

cerrno TestService::unbind(uint32_t client, bool end_ops) {
    Client *c = retain_client(client);
    if (c == nullptr) return QEL_ASYNC_ERR_UNKNOWN_OP;
    // Set before the handle is withdrawn, so a thread that already holds a reference can learn
    // that the client is going.
    c->unbinding = true;
    // A concurrent unbind withdrew it first and does the rest; this
    // withdraw has dropped this call's reference.
    if (qel_idm_release_and_withdraw_id(clients(), client) == QEL_IDM_ERR_WITHDRAWN) return 0;
    // Operations end before the drain, so a job queued while they end is still within its reach.
    // This call's own reference keeps c and its queue valid until the release below.
    if (end_ops) {
        qel_async_impl_walk_and_cleanup(ServiceHooks::mine, &client);
        if (c->has_queue) qel_client_queue_drain(&ServiceHooks::kHooks, &c->queue);
    }
    qel_idm_release_id(clients(), client);
    return 0;
}

cerrno TestService::op_async(uint32_t client, const qel_async_req *req, qel_async_handle *handle) {
    if (req == nullptr || handle == nullptr) return QEL_ASYNC_ERR_INVALID;
    Client *c = retain_client(client);
    if (c == nullptr) return QEL_ASYNC_ERR_UNKNOWN_OP;
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_async_impl_create_ctx(kTestOpcode, req, handle, &ctx);
    if (rc == 0) {
        // The head is filled under the operation's lock, and before any handler can learn the op
        // id: provide and the unbind walk both rely on it.
        qel_async_impl_lock_op(ctx);
        OpArea &area = qel::net::service_area<OpArea>(ctx);
        area.head.client_qdm = c->qdm;
        area.head.client_handle = client;
        qel_async_impl_unlock_op(ctx);
        if (const auto handler = async_handler()) {
            // Copied first: the handler may complete the operation, after which neither the
            // caller's handle nor ctx is touched here.
            const uint32_t op_id = handle->op_id;
            rc = qel_async_impl_handler_returned(op_id, (*handler)(op_id));
        } else {
            rc = qel_async_impl_submit(ctx, nullptr, ServiceHooks::work, nullptr);
            // A failed submit leaves the context with this call, which has to discard it.
            if (rc != 0) qel_async_impl_discard_ctx(ctx);
        }
    }
    qel_idm_release_id(clients(), client);
    return rc;
}

cerrno TestService::provide(uint32_t op_id, uint32_t status) {
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_async_impl_op_guard(op_id, &ctx);
    if (rc != 0) return rc;
    rc = qel::net::provide(ServiceHooks::kHooks, ctx,
                           [&] { qel::net::service_area<OpArea>(ctx).head.op_status = status; });
    // Every successful guard needs this yield, also when provide returned an error.
    qel_async_impl_op_yield(ctx);
    return rc;
}

cerrno TestService::get_result(const qel_async_handle *handle, uint32_t *status) {
    if (handle == nullptr || status == nullptr) return QEL_ASYNC_ERR_INVALID;
    qel_async_ctx *ctx = nullptr;
    cerrno rc = qel_async_impl_retain_and_lock_ctx(handle->op_id, &ctx);
    if (rc != 0) return rc;
    if (ctx->opcode != kTestOpcode || ctx->result_provided == 0) {
        // Read before the context is released. An operation of this service without a result is
        // pending; one of another opcode is invalid.
        const bool pending = ctx->opcode == kTestOpcode;
        qel_async_impl_release_and_unlock_ctx(ctx);
        return pending ? QEL_ASYNC_PENDING : QEL_ASYNC_ERR_INVALID;
    }
    // head refers into the context, so both values are copied out before the context is given up.
    // With a nonzero internal_status, *status is left as it was.
    const qel_async_svc_head &head = qel::net::service_area<OpArea>(ctx).head;
    rc = head.internal_status;
    if (rc == 0) *status = head.op_status;
    qel_async_impl_withdrawn_ctx(ctx);
    return rc;
}

cerrno TestService::report_event(uint32_t client, uint64_t value, EventCallback cb, void *user,
                                 qel_client_job_kind kind) {
    Client *c = retain_client(client);
    if (c == nullptr) return QEL_ASYNC_ERR_UNKNOWN_OP;
    const bool queued = c->has_queue;
    // Only has_queue is needed from the client; from here on c must not be used. The queue call
    // below takes the handle instead.
    qel_idm_release_id(clients(), client);
    // The callback runs here, before report_event returns, and kind plays no part.
    if (!queued) {
        cb(value, user);
        return 0;
    }
    auto *job = new (std::nothrow) EventJob{{nullptr, kind, reinterpret_cast<void (*)(void)>(cb)}, value, user};
    if (job == nullptr) return QEL_ASYNC_ERR_NO_MEMORY;
    const cerrno rc = qel_client_queue_job(&ServiceHooks::kHooks, client, &job->job);
    // On success the job belongs to the queue and drop frees it; on failure it is still ours.
    if (rc != 0) delete job;
    return rc;
}

void TestService::set_async(std::function<cerrno(uint32_t)> handler) {
    // An empty function becomes a null pointer, which is what makes op_async fall back to the
    // synchronous path.
    auto next = handler ? std::make_shared<const AsyncHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mu_);
    async_ = std::move(next);
}

void TestService::set_sync(std::function<uint32_t(uint32_t)> handler) {
    auto next = handler ? std::make_shared<const SyncHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mu_);
    sync_ = std::move(next);
}

// The copy keeps the handler alive while it runs, even if set_async replaces it meanwhile, and
// lets it run without mu_ held.
std::shared_ptr<const TestService::AsyncHandler> TestService::async_handler() {
    std::lock_guard lock(mu_);
    return async_;
}

std::shared_ptr<const TestService::SyncHandler> TestService::sync_handler() {
    std::lock_guard lock(mu_);
    return sync_;
}

}  // namespace qel::nettest
