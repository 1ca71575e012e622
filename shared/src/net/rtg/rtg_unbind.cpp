// The end of a client binding: qel_rtg_unbind, which ends the client's
// route tables, events, queued jobs and pending operations, and the
// binding's destructor, run with its last reference, which calls the
// provider's unbind.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <cstring>

#include "client_queue.h"
#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Withdraws a handle the caller retained in a walk: 0, or the failure. An
// unbind of its own that withdrew it first leaves the walk's reference
// dropped by this withdraw; after another failure the walk drops it.
uint32_t withdraw_walked(qel_idm_pool_handle pool, uint32_t id) noexcept {
    const uint32_t rc = qel_idm_release_and_withdraw_id(pool, id);
    if (rc != 0 && rc != QEL_IDM_ERR_WITHDRAWN) qel_idm_release_id(pool, id);
    return rc;
}

void end_tables(qel_rtg_bind_ctx *binding, uint32_t unbind_value) noexcept {
    const qel_idm_pool_handle pool = rtable_pool();
    qel_idm_id id = 0;
    while (auto *rt = static_cast<qel_rtg_rtable_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        if (rt->client_handle != binding->handle) {
            release_rtable(id);
            continue;
        }
        if (const uint32_t rc = withdraw_walked(pool, id); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw rtable handle 0x%x, '%s'", "RTERROR167", id,
                             cerr_strerror(rc));
            continue;
        }
        rt->unbind_value = unbind_value;
        qel_rtg_shim_unbind_rtable(binding, rt);
        RTG_EVENT(kLifecycle, "%s: Unbound rtable, handle 0x%x", "RTEVENT168", id);
        release_rtable(id);
    }
}

void end_events(qel_rtg_bind_ctx *binding) noexcept {
    const qel_idm_pool_handle pool = event_pool();
    qel_idm_id id = 0;
    while (auto *ev = static_cast<qel_rtg_event_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        if (ev->client_handle != binding->handle) {
            release_event(id);
            continue;
        }
        if (const uint32_t rc = end_event(binding, ev); rc != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw event handle 0x%x, '%s'", "RTERROR169", id,
                             cerr_strerror(rc));
            continue;
        }
        RTG_EVENT(kLifecycle, "%s: Withdrew event, handle 0x%x", "RTEVENT171", id);
    }
}

}  // namespace

void end_client_tables_and_events(qel_rtg_bind_ctx *binding, uint32_t unbind_value) noexcept {
    end_tables(binding, unbind_value);
    end_events(binding);
}

void destroy_binding(void *p, void *) noexcept {
    auto *b = static_cast<qel_rtg_bind_ctx *>(p);
    if (b->has_queue) {
        // Jobs queued by reports that held the binding before its unbind
        // end as the unbind's drain ends them, events with the provider's
        // destructor: before its unbind.
        const int left = qel_queue_size(&b->rtg_client_event.jobs);
        if (left != 0) QEL_ERROR_RECORD("ERROR: %s: q not empty: %d", "RTERROR021", left);
        if (const int rc = qel::net::fini_queue(kClientService, b->rtg_client_event); rc != 0)
            QEL_ERROR_RECORD("ERROR: %s: %s", "RTERROR022", strerror(rc));
    }
    if (b->shim_bind != nullptr) {
        qel_rtg_shim_unbind(b);
        RTG_EVENT(kLifecycle, "%s: Unbound client, handle 0x%x'", "RTEVENT023", b->handle);
    }
    qel_named_free(b->shim_reg);
    qel_named_free(b->tag);
    if (b->entry != nullptr) b->entry->bindings.fetch_sub(1, std::memory_order_acq_rel);
    free_record(b);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_unbind(uint32_t *client_handle) {
    if (client_handle == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: NULL client handle while unbinding", "RTERROR173");
        return kInvalid;
    }
    const uint32_t h = *client_handle;
    qel_rtg_bind_ctx *b = retain_client(h);
    if (b == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain client handle", "RTERROR174");
        return kInvalid;
    }
    RTG_EVENT(kLifecycle, "%s: Unbinding client, handle 0x%x tag '%s'", "RTEVENT175", h, tag_text(b->tag));
    b->unbinding.store(true, std::memory_order_release);
    const uint32_t rc = qel_idm_release_and_withdraw_id(client_pool(), h);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw client handle 0x%x, '%s", "RTERROR176", h, cerr_strerror(rc));
        // A concurrent unbind withdrew it first and ends the rest; this
        // withdraw has dropped this call's reference.
        return rc == QEL_IDM_ERR_WITHDRAWN ? 0 : rc;
    }
    end_client_tables_and_events(b, QEL_RTG_UNBIND_BY_CLIENT);
    qel_rtg_shim_event_drain_q(b);
    end_client_ops(h);
    release_client(h);
    *client_handle = 0;
    return 0;
}

}  // extern "C"
