// Events a provider reported: their records in the pool "RTG events", how
// one ends, and the client's walk of one, on the walking thread.
//
// The state word decides who ends an event: the walk that moved it from 0
// to 1, or else whoever moves it from 0 to 2 (an unbind, a drained job);
// only that one runs the provider's destructor.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include <new>

#include "rtg_internal.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// The errno of QEL_RTG_ERR_STOPPED: a walk a client callback stopped.
constexpr uint32_t kStoppedErrno = CERR_ERRNO(kStopped);

bool claim(qel_rtg_event_ctx *ev, uint32_t to) noexcept {
    uint32_t expected = kEventReported;
    return ev->state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
}

void run_dtor(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *ev, const char *code) noexcept {
    const uint32_t rc = qel_rtg_shim_event_dtor(binding, ev);
    if (rc != 0) QEL_ERROR_RECORD("ERROR: %s: Shim dtor error event 0x%x: %s", code, ev->handle, cerr_strerror(rc));
}

// Step 2 of a walk: false (recorded) for an event withdrawn or unknown.
bool walkable(uint32_t handle) noexcept {
    uint8_t withdrawn = 0;
    const uint32_t rc = qel_idm_is_id_withdrawn(event_pool(), handle, &withdrawn);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to check event handle 0x%x. '%s'", "RTERROR028", handle,
                         cerr_strerror(rc));
    if (rc == 0 && withdrawn == 0) return true;
    QEL_ERROR_RECORD("ERROR: %s: Unable to walk withdrawn event 0x%x", "RTERROR203", handle);
    return false;
}

// The walk proper, for an event this walk claimed and its client: the
// provider's walk, then its destructor. The walk's result code.
uint32_t walk_claimed(qel_rtg_bind_ctx *b, qel_rtg_event_ctx *ev, qel_rtg_event_walk_result *result) noexcept {
    const uint32_t h = ev->handle;
    RTG_EVENT(kStep, "%s: Walking rte event 0x%x", "RTEVENT207", h);
    result->result = 0;
    const uint32_t rc = qel_rtg_shim_event_walk(b, ev);
    uint32_t failure = 0;
    if (rc == 0 || CERR_ERRNO(rc) == kStoppedErrno) {
        RTG_EVENT(kStep, "%s: Walked rte event 0x%x rte %lu client result (%s)", "RTEVENT208", h,
                  static_cast<unsigned long>(ev->routes), Text(ev->stop_code).text);
        result->result = ev->stop_code;
    } else {
        // Not the client's stop: the walk answers the provider's failure.
        QEL_ERROR_RECORD("ERROR: %s: Failed to walk event 0x%x: %s", "RTERROR209", h, cerr_strerror(rc));
        failure = rc;
    }
    ev->state.store(kEventDone, std::memory_order_release);
    run_dtor(b, ev, "RTERROR210Y");
    if (failure != 0) return failure;
    return result->result != 0 ? kStopped : 0;
}

}  // namespace

qel_rtg_event_ctx *retain_event(uint32_t handle) noexcept {
    return static_cast<qel_rtg_event_ctx *>(qel_idm_lookup_and_retain_id(event_pool(), handle));
}

void release_event(uint32_t handle) noexcept {
    const uint32_t rc = qel_idm_release_id(event_pool(), handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to release event handle 0x%x, '%s'", "RTERROR029", handle,
                         cerr_strerror(rc));
}

uint32_t end_event(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *ev) noexcept {
    HeldEvent held(ev->handle, ev);
    const uint32_t rc = qel_idm_release_and_withdraw_id(event_pool(), held.handle());
    // Withdrawn before: this withdraw dropped the caller's reference, and
    // whoever withdrew it ends it.
    if (rc == QEL_IDM_ERR_WITHDRAWN) {
        held.release();
        return rc;
    }
    if (rc != 0) return rc;
    if (claim(ev, kEventDone)) run_dtor(binding, ev, "RTERROR170");
    return 0;
}

void destroy_event(void *p, void *) noexcept {
    auto *ev = static_cast<qel_rtg_event_ctx *>(p);
    qel_named_free(ev->rec);
    free_record(ev);
}

}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_create_event_ctx(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx **event) {
    if (binding == nullptr || event == nullptr) return kInvalid;
    RTG_CHECK_MAGIC(binding, kClientMagic, "CLIENT_BIND");
    *event = nullptr;
    void *mem = qel_named_calloc(1, sizeof(qel_rtg_event_ctx), QEL_MEM_RTG);
    if (mem == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate event context, size %d", "RTERROR031",
                         int(sizeof(qel_rtg_event_ctx)));
        return kNoMem;
    }
    auto *ev = new (mem) qel_rtg_event_ctx{};
    ev->magic = kEventMagic;
    ev->client_handle = binding->handle;
    ev->state.store(kEventReported, std::memory_order_relaxed);
    qel_idm_id id = 0;
    const uint32_t rc = qel_idm_get_id(event_pool(), ev, &id);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get ID from pool 0x%x, '%s'", "RTERROR010", event_pool(),
                         cerr_strerror(rc));
        free_record(ev);
        return rc;
    }
    // Nothing else knows the handle before it is returned.
    ev->handle = id;
    *event = ev;
    return 0;
}

QEL_API uint32_t qel_rtg_retain_event_ctx(uint32_t event_handle, qel_rtg_event_ctx **event) {
    if (event == nullptr) return kInvalid;
    *event = retain_event(event_handle);
    if (*event != nullptr) return 0;
    QEL_ERROR_RECORD("ERROR: %s: Failed to get event context from handle 0x%x", "RTERROR027", event_handle);
    return kInvalid;
}

QEL_API void qel_rtg_release_event_ctx(uint32_t event_handle) { release_event(event_handle); }

QEL_API uint32_t qel_rtg_withdraw_event_ctx(uint32_t event_handle) {
    const uint32_t rc = qel_idm_release_and_withdraw_id(event_pool(), event_handle);
    if (rc != 0)
        QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw event handle 0x%x, '%s'", "RTERROR030", event_handle,
                         cerr_strerror(rc));
    return rc;
}

QEL_API uint32_t qel_rtg_event_walk(uint32_t event_handle, void *walk_user_data, qel_rtg_event_walk_result *result) {
    if (result == nullptr || walk_user_data == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid Args for Event 0x%x", "RTERROR202", event_handle);
        return kInvalid;
    }
    *result = qel_rtg_event_walk_result{kNotWalked, 0};
    if (!walkable(event_handle)) return kNoEnt;
    qel_rtg_event_ctx *retained = nullptr;
    uint32_t rc = qel_rtg_retain_event_ctx(event_handle, &retained);
    if (rc != 0) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to retain event 0x%x: %s", "RTERROR204", event_handle, cerr_strerror(rc));
        return rc;
    }
    HeldEvent ev(event_handle, retained);
    uint32_t state = ev->state.load(std::memory_order_acquire);
    if (state == kEventReported) {
        qel_rtg_bind_ctx *bound = nullptr;
        if ((rc = qel_rtg_retain_client_ctx(ev->client_handle, &bound)) != 0) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to retain client 0x%x: %s", "RTERROR206", ev->client_handle,
                             cerr_strerror(rc));
            return rc;
        }
        const HeldClient b(bound->handle, bound);
        // One compare-and-swap: of two walks (or a walk and the client's
        // end) exactly one takes the event.
        if (claim(ev.get(), kEventWalking)) {
            ev->walk_user_data = walk_user_data;
            ev->stop_code = 0;
            rc = walk_claimed(b.get(), ev.get(), result);
            // Unless the client's unbind withdrew it first (this withdraw
            // then dropped the walk's reference), the walk's reference goes
            // after the withdraw, and the event with it.
            const uint32_t wrc = qel_idm_release_and_withdraw_id(event_pool(), event_handle);
            if (wrc != 0 && wrc != QEL_IDM_ERR_WITHDRAWN)
                QEL_ERROR_RECORD("ERROR: %s: Failed to withdraw event 0x%x: %s", "RTERROR211", event_handle,
                                 cerr_strerror(wrc));
            if (wrc == QEL_IDM_ERR_WITHDRAWN)
                ev.release();
            else
                ev.reset();  // before the client's
            if (rc == 0 && wrc != QEL_IDM_ERR_WITHDRAWN) rc = wrc;
            return rc;
        }
        state = ev->state.load(std::memory_order_acquire);
    }
    ev.reset();
    if (state == kEventDone) {
        QEL_ERROR_RECORD("ERROR: %s: Unable to walk withdrawn event 0x%x", "RTERROR203", event_handle);
        return kNoEnt;
    }
    QEL_ERROR_RECORD("ERROR: %s: Event already processed 0x%x: %d", "RTERROR205", event_handle, int(state));
    return kBusy;
}

}  // extern "C"
