// Internal: the clients' job queues, for the network services that plug
// into them (qel_client_service in qel_async.h), and a service's view of
// its area of an operation context.
#pragma once

#include <qel/qel_async.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace qel::net {

// A service's record in the service area of a context: standard layout,
// beginning with the common head, at most 96 bytes. The area is zeroed
// with the context.
template <class Area>
Area &service_area(qel_async_ctx *ctx) noexcept {
    static_assert(std::is_standard_layout_v<Area> && std::is_trivially_copyable_v<Area>);
    static_assert(sizeof(Area) <= sizeof ctx->service, "a service's area is at most 96 bytes");
    static_assert(offsetof(Area, head) == 0, "a service's area begins with the common head");
    static_assert(alignof(Area) <= alignof(decltype(ctx->service)));
    // The zeroed area holds the service's record from the context's
    // creation on (an implicit-lifetime type in malloc'd memory).
    return *std::launder(reinterpret_cast<Area *>(&ctx->service));
}

// A provide: locks the operation, fills its result (fill()) unless one was
// provided already, whose result then stays as it was, and delivers.
template <class Fill>
cerrno provide(const qel_client_service &svc, qel_async_ctx *ctx, Fill &&fill) noexcept {
    qel_async_impl_lock_op(ctx);
    if (ctx->result_provided == 0) fill();
    return qel_async_impl_deliver(&svc, ctx);
}

// qel_client_queue_fini with the mutex's destroy result (0, or the errno
// of a mutex still held), for a service that records it.
int fini_queue(const qel_client_service &svc, qel_client_queue &q) noexcept;

// Queues a job for a client the caller has retained, whose queue q is. The
// job is the caller's again on failure.
cerrno queue_retained(const qel_client_service &svc, uint32_t client, qel_client_queue &q,
                      qel_client_job *job) noexcept;
// The same for every job of jobs (linked through their link field), in
// order, under one hold of the queue's mutex and with at most one drain job
// posted. jobs is left empty; on failure it holds them all again.
cerrno queue_retained(const qel_client_service &svc, uint32_t client, qel_client_queue &q,
                      qel_queue &jobs) noexcept;

}  // namespace qel::net
