// What an endpoint gives back when it closes or its successor restarts:
// messages it allocated and never sent, requests it took back for a reply,
// and messages it consumed and never freed, each credited to its allocator.
#include <qel/qel_ipc.h>
#include <qel/qel_mem_vchunk.h>

#include "ipc_fc.h"
#include "ipc_msg.h"
#include "ipc_reclaim.h"

namespace qel::ipc {

void return_allocated(qel_ipc_ctx *ctx) noexcept {
    qel_ring *r = ctx->local[ctx->own_ep].ring;
    qel_ring_msg *m = nullptr;
    while (r != nullptr && qel_ring_msg_reclaim_alloc(r, &m) == 0) {
        release_payloads(ctx, m);
        if (qel_ring_msg_free(r, m) != 0) break;
        qel_ipc_fc_add_credit(ctx, ctx->own_ep);
    }
}

bool reclaim_own(qel_ipc_ctx *ctx) noexcept {
    qel_ring *r = ctx->local[ctx->own_ep].ring;
    if (r == nullptr) return false;
    qel_ring_msg *m = nullptr;
    qel_ring_settle_consumer(r);
    return_allocated(ctx);
    for (uint32_t s = 0; ctx->ring0 != nullptr && s < ctx->ring0->size; ++s) {
        m = slot_msg(ctx->ring0, s);
        const uint32_t st = std::atomic_ref<uint32_t>(m->state).load(std::memory_order_acquire);
        if (st == QEL_RING_MSG_FREE && ctx->own_ep != 0 && m->ring == ctx->own_ep) {
            // Released from the own ring, not yet back in the pool.
            pool_released(ctx, m);
            continue;
        }
        // Requests it had taken back for a reply and not sent yet.
        if (st != QEL_RING_MSG_ALLOCATED || m->ring != ctx->own_ep || m->owner == ctx->own_ep) continue;
        const uint32_t owner = m->owner;
        release_payloads(ctx, m);
        if (qel_ring_msg_free(r, m) == 0 && owner < ep_count(ctx->ctl)) qel_ipc_fc_add_credit(ctx, owner);
    }
    // Consumed and not freed: freed, credited to their allocators.
    while (qel_ring_msg_reclaim_consumed(r, &m) == 0) {
        const uint32_t owner = m->owner;
        release_payloads(ctx, m);
        if (qel_ring_msg_free(r, m) != 0) break;
        if (ctx->own_ep != 0 && pool_released(ctx, m) != 0) break;
        qel_ipc_fc_add_credit(ctx, owner);
    }
    {
        // A predecessor that died between taking a credit and taking the
        // slot left a credit that no slot will ever give back.
        RobustGuard lock = fc_lock(ctx);
        if (lock.ok()) recount_used(ctx, ctx->own_ep);
    }
    return qel_ring_get_produced_count(r) != 0;
}

}  // namespace qel::ipc
