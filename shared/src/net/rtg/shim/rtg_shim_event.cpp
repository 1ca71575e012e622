// Events on the provider's side: the report that makes an event and hands
// its handle to the client's event callback (job kind 4), the provider's
// walk and destructor calls, and the reports a provider makes inside its
// walk, which call the client's table and route callbacks on the walking
// thread.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include "named_ptr.h"
#include "rtg_internal.h"
#include "rtg_reports.h"
#include "rtg_rlist.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// The event a walk report names, being walked, and its client, both held
// until the destructor. Codes as the reports give them.
class WalkedEvent {
public:
    WalkedEvent(uint32_t client, uint32_t event) noexcept {
        ev_ = retain_event(event);
        if (ev_ == nullptr || ev_->state.load(std::memory_order_acquire) != kEventWalking) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to retain event: %s", "RTERROR376", cerr_strerror(kNoEnt));
            rc_ = kNoEnt;
            return;
        }
        if (ev_->client_handle != client) {
            rc_ = kInvalid;
            return;
        }
        b_ = retain_client(client);
        if (b_ == nullptr) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to retain client: %s", "RTERROR377", cerr_strerror(kNoEnt));
            rc_ = kNoEnt;
        }
    }
    ~WalkedEvent() {
        if (b_ != nullptr) release_client(b_->handle);
        if (ev_ != nullptr) release_event(ev_->handle);
    }
    WalkedEvent(const WalkedEvent &) = delete;
    WalkedEvent &operator=(const WalkedEvent &) = delete;

    // 0, or why the event or its client was not found.
    uint32_t status() const noexcept { return rc_; }
    // Once found: 0 when the callback may be called, else why not (no
    // callback, or it stopped the walk before).
    uint32_t may_call(bool has_callback) const noexcept {
        if (!has_callback) return kNotUp;
        return ev_->stop_code != 0 ? kRefused : 0;
    }
    qel_rtg_event_ctx &event() const noexcept { return *ev_; }
    qel_rtg_bind_ctx &binding() const noexcept { return *b_; }
    // A callback's answer: non-zero stops the walk.
    uint32_t answered(uint32_t code) const noexcept {
        if (code == 0) return 0;
        ev_->stop_code = code;
        return kStopped;
    }

private:
    qel_rtg_event_ctx *ev_ = nullptr;
    qel_rtg_bind_ctx *b_ = nullptr;
    uint32_t rc_ = 0;
};

// Hands the new event to the client b: a job on its queue, or the callback
// on this thread.
uint32_t deliver_event(HeldClient b, EventJob *job, uint32_t event_handle, qel_rtg_event_cb cb,
                       void *user_data) noexcept {
    qel_rtg_bind_ctx *const binding = b.get();
    const uint32_t client = binding->handle;
    if (job == nullptr) {
        b.reset();
        cb(event_handle, user_data);
        return 0;
    }
    *job = EventJob{{nullptr, kJobEvent, reinterpret_cast<void (*)(void)>(cb)}, binding, event_handle, user_data};
    // Queued by handle: once released, the binding may go at any time, and
    // its unbind or its end takes the job.
    b.reset();
    return rtg_shim_queue_client_job(client, binding->qdm, &job->job);
}

}  // namespace
}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API void qel_rtg_shim_event_init(qel_rtg_shim_event *report) {
    if (report != nullptr) *report = qel_rtg_shim_event{QEL_INIT_MAGIC, 0, 0};
}

QEL_API void qel_rtg_shim_event_tbl_init(shim_event_tbl *report) {
    if (report != nullptr) *report = shim_event_tbl{QEL_INIT_MAGIC, 0, 0, 0, 0, 0};
}

QEL_API void qel_rtg_shim_event_rte_init(shim_event_rte *report) {
    if (report != nullptr) *report = shim_event_rte{QEL_INIT_MAGIC, 0, 0, nullptr};
}

QEL_API uint32_t qel_rtg_shim_report_event(const qel_rtg_shim_event *report) {
    if (report == nullptr || report->client_handle == 0) {
        QEL_ERROR_RECORD("ERROR: %s: NULL argument", "RTERROR368");
        return kInvalid;
    }
    if (report->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid magic in event", "RTERROR369");
        return kMarker;
    }
    const uint32_t client = report->client_handle;
    HeldClient b = hold_client(client);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x: %s", "RTERROR370", client,
                         cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    uint32_t rc = qel_rtg_is_client_bind_up(b.get());
    const qel_rtg_event_cb cb = b->event_cb.load(std::memory_order_acquire);
    if (rc == 0 && cb == nullptr) rc = kNotUp;
    if (rc != 0) return rc;
    qel::NamedPtr<EventJob> job;
    if (b->has_queue) {
        job.reset(static_cast<EventJob *>(qel_named_malloc(sizeof(EventJob), QEL_MEM_RTG)));
        if (!job) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "RTERROR371", int(sizeof(EventJob)));
            return kNoMem;
        }
    }
    qel::NamedPtr<qel_rtg_shim_event_rec> rec(
        static_cast<qel_rtg_shim_event_rec *>(qel_named_malloc(sizeof(qel_rtg_shim_event_rec), QEL_MEM_RTG)));
    if (!rec) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "RTERROR372", int(sizeof(qel_rtg_shim_event_rec)));
        return kNoMem;
    }
    qel_rtg_event_ctx *ev = nullptr;
    // Nothing of a report that made no event is left behind.
    if ((rc = qel_rtg_create_event_ctx(b.get(), &ev)) != 0) return rc;
    const uint32_t handle = ev->handle;
    *rec = qel_rtg_shim_event_rec{client, handle, report->value};
    ev->rec = rec.release();
    void *const user_data = b->event_user_data.load(std::memory_order_acquire);
    rc = deliver_event(std::move(b), job.get(), handle, cb, user_data);
    if (rc != 0) {
        // Not queued: the event ends unheard (its destructor frees the
        // record); the provider has the failure.
        qel_rtg_withdraw_event_ctx(handle);
        return rc;
    }
    (void)job.release();  // the queue's now
    return 0;
}

QEL_API uint32_t qel_rtg_shim_report_event_tbl(const shim_event_tbl *report) {
    if (report == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null Arg", "RTERROR373");
        return kInvalid;
    }
    if (report->magic != QEL_INIT_MAGIC || report->client_handle == 0 || report->event_handle == 0) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid Magic in shim_event_tbl", "RTERROR374");
        return kMarker;
    }
    const WalkedEvent w(report->client_handle, report->event_handle);
    if (w.status() != 0) return w.status();
    const qel_rtg_event_tbl_cb cb = w.binding().tbl_cb.load(std::memory_order_acquire);
    if (const uint32_t rc = w.may_call(cb != nullptr); rc != 0) return rc;
    uint32_t rtable = 0;
    qel_rtg_rtable_ctx *rt = retain_client_table(report->client_handle, report->table_id, &rtable);
    if (rt == nullptr) return kNoEnt;
    release_rtable(rtable);
    const qel_rtg_event_tbl_info info{rtable, report->table_event, QEL_RTG_UNSET, report->value,
                                      w.event().walk_user_data};
    return w.answered(cb(&info));
}

QEL_API uint32_t qel_rtg_shim_report_event_rte(const shim_event_rte *report) {
    if (report == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Null Arg", "RTERROR373");
        return kInvalid;
    }
    if (report->magic != QEL_INIT_MAGIC) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid Magic in shim_event_rte", "RTERROR374");
        return kMarker;
    }
    qel_rtg_rlist *list = report->rlist_handle;
    if (report->client_handle == 0 || report->event_handle == 0 || list == nullptr) {
        QEL_ERROR_RECORD("ERROR: %s: Invalid Args client 0x%d, event 0x%x, rlist %p", "RTERROR375",
                         int(report->client_handle), report->event_handle, static_cast<void *>(list));
        return kInvalid;
    }
    RTG_CHECK_MAGIC(list, kRlistMagic, "RLIST");
    // Only an event list, which the library holds, is walked here.
    if (list->usage != QEL_RTG_RLIST_USAGE_EVENT) return kInvalid;
    const WalkedEvent w(report->client_handle, report->event_handle);
    if (w.status() != 0) return w.status();
    const qel_rtg_event_rte_cb cb = w.binding().rte_cb.load(std::memory_order_acquire);
    if (const uint32_t rc = w.may_call(cb != nullptr); rc != 0) return rc;
    qel_rtg_event_ctx &ev = w.event();
    for (qel_rtg_route *r = qel_rtg_shim_rlist_get_next_route(list, nullptr); r != nullptr;
         r = qel_rtg_shim_rlist_get_next_route(list, r)) {
        ++ev.routes;
        const qel_rtg_event_rte_info info{list->rtable_handle, r, ev.walk_user_data};
        if (const uint32_t rc = w.answered(cb(&info)); rc != 0) return rc;
    }
    return 0;
}

QEL_API uint32_t qel_rtg_shim_event_walk(qel_rtg_bind_ctx *binding, qel_rtg_event_ctx *event) {
    if (binding == nullptr || event == nullptr) return kInvalid;
    const qel_rtg_shim_entry &e = RTG_ENTRY_OF(binding);
    RTG_CHECK_MAGIC(event, kEventMagic, "EVENT");
    if (e.event_walk == nullptr) return QEL_NO_HANDLER;
    return call_handler(e, 0, "event_walk", binding->handle,
                        [&] { return e.event_walk(e.info, binding->shim_bind, binding->shim_reg, event->rec); });
}

}  // extern "C"
