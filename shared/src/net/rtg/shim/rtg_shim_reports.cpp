// Provider reports: a client's bind status, flow control lifted and
// repopulate, each ending in one of the client's callbacks: as a job on
// its dispatch manager, or at once on the reporting thread.
#include <qel/qel_idm.h>
#include <qel/qel_mem.h>
#include <qel/qel_rtg.h>
#include <qel/qel_rtg_shim.h>

#include "rtg_internal.h"
#include "rtg_reports.h"
#include "rtg_trace.h"

namespace qel::rtg {
namespace {

// Hands a report to the client b: a job of kind on its queue, or cb on this
// thread. The record hooks write the report's own failure records.
template <class Job, class Info, class OnAllocFail, class OnSubmitFail>
uint32_t deliver_report(HeldClient b, qel_client_job_kind kind, void (*cb)(const Info *), const Info &info,
                        OnAllocFail &&on_alloc_fail, OnSubmitFail &&on_submit_fail) noexcept {
    // The handle and dispatch manager are copied out first, because b is given up before the
    // report is delivered.
    const uint32_t client = b->handle;
    const qel_dm_handle qdm = b->qdm;
    // Without a queue the callback runs right here, on the provider's thread. The reference is
    // dropped beforehand, so the client's code runs without this function holding its binding. The
    // info lies in the caller's frame and is valid only during the call.
    if (!b->has_queue) {
        b.reset();
        cb(&info);
        return 0;
    }
    auto *job = static_cast<Job *>(qel_named_malloc(sizeof(Job), QEL_MEM_RTG));
    // Returning here lets b drop its reference by itself; nothing has been queued yet.
    if (job == nullptr) {
        on_alloc_fail(int(sizeof(Job)));
        return kNoMem;
    }
    *job = Job{{nullptr, kind, reinterpret_cast<void (*)(void)>(cb)}, info};
    // Queued by handle: once released, the binding may go at any time.
    b.reset();
    const uint32_t rc = rtg_shim_queue_client_job(client, qdm, &job->job);
    // Only a refused job is freed here. An accepted one belongs to the queue and may already have
    // been run and freed, so it must not be touched after a return of 0.
    if (rc != 0) {
        on_submit_fail(rc);
        qel_named_free(job);
    }
    return rc;
}

bool has_table(uint32_t client, uint32_t table_id) noexcept {
    uint32_t id = 0;
    // The reference serves just to prove that the client has this table, and is dropped at once by
    // the ID the lookup wrote. The answer holds for this moment; the table may be unbound later.
    if (retain_client_table(client, table_id, &id) == nullptr) return false;
    release_rtable(id);
    return true;
}

// Steps 6 to 8 of a repopulate for one retained client.
uint32_t repopulate_client(HeldClient b, const qel_rtg_shim_repopulate &r) noexcept {
    // A report aimed at one client says kNotUp if it has no callback, whereas repopulate_all skips
    // such clients before it gets here. An unset table ID names no table, so there is nothing to
    // check for it.
    if (b->repopulate == nullptr) return kNotUp;
    if (r.table_id != QEL_RTG_UNSET && !has_table(b->handle, r.table_id)) return kNoTable;
    // The info and the callback are both read from the binding before b is moved into
    // deliver_report, after which b is empty.
    const qel_rtg_repopulate_info info{r.table_id, r.value, r.detail, b->user_data};
    const qel_rtg_repopulate_cb cb = b->repopulate;
    return deliver_report<RepopulateJob>(
        std::move(b), kJobRepopulate, cb, info,
        [](int size) { QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "RTERROR358", size); },
        [](uint32_t) {});
}

// A repopulate for every client with a repopulate callback: the first
// failure.
uint32_t repopulate_all(const qel_rtg_shim_repopulate &r) noexcept {
    const qel_idm_pool_handle pool = client_pool();
    uint32_t first = 0;
    qel_idm_id id = 0;
    // Walks the pool by ID, starting after 0. Each step returns the next binding already retained,
    // and the HeldClient takes over that reference, so it is dropped on every path through the
    // loop body, including the continue.
    while (auto *next = static_cast<qel_rtg_bind_ctx *>(qel_idm_lookup_next_and_retain(pool, id, &id))) {
        HeldClient b(id, next);
        if (b->repopulate == nullptr) continue;
        const uint32_t rc = repopulate_client(std::move(b), r);
        // One client's failure does not keep the others from being told. Results of 0, kNoTable
        // and kNoMem in that order return kNoTable.
        if (first == 0) first = rc;
    }
    return first;
}

}  // namespace
}  // namespace qel::rtg

using namespace qel::rtg;

extern "C" {

QEL_API uint32_t qel_rtg_shim_bind_status_init(qel_rtg_shim_bind_status *report) {
    if (report == nullptr) return kInvalid;
    *report = qel_rtg_shim_bind_status{QEL_INIT_MAGIC, 0, 0, 0};
    return 0;
}

QEL_API uint32_t qel_rtg_shim_flow_control_init(qel_rtg_shim_flow_control *report) {
    if (report == nullptr) return kInvalid;
    *report = qel_rtg_shim_flow_control{QEL_INIT_MAGIC, 0};
    return 0;
}

QEL_API uint32_t qel_rtg_shim_repopulate_init(qel_rtg_shim_repopulate *report) {
    if (report == nullptr) return kInvalid;
    *report = qel_rtg_shim_repopulate{};
    report->magic = QEL_INIT_MAGIC;
    // The protocol is left at 0, which qel_rtg_shim_report_repopulate refuses, so the provider has
    // to set it. The table is optional and starts as unset.
    report->table_id = QEL_RTG_UNSET;
    return 0;
}

QEL_API uint32_t qel_rtg_shim_report_bind_status(const qel_rtg_shim_bind_status *report) {
    if (report == nullptr) return kInvalid;
    if (report->magic != QEL_INIT_MAGIC) return kMarker;
    RTG_EVENT(kLifecycle, "%s: Shim reports client bind status, handle 0x%x status %d", "RTEVENT359",
              report->client_handle, int(report->status));
    HeldClient b = hold_client(report->client_handle);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x: %s", "RTERROR360", report->client_handle,
                         cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    // The binding's state is reported before the callback is looked at, so this happens for
    // clients that have not asked to be told too.
    qel_rtg_report_bind_status(b.get(), report->status);
    const qel_rtg_bind_status_cb cb = b->watch.callback;
    if (cb == nullptr) return 0;
    // The user data comes from the watch and not from the binding, as the flow control and
    // repopulate reports take it.
    const qel_rtg_bind_status_info info{report->client_handle, report->status, report->value, b->watch.user_data};
    return deliver_report<BindStatusJob>(
        std::move(b), kJobBindStatus, cb, info,
        [](int size) { QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "RTERROR361", size); },
        [](uint32_t rc) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to submit bind status event job, %s", "RTERROR362",
                             cerr_strerror(rc));
        });
}

QEL_API uint32_t qel_rtg_shim_report_flow_control_lifted(const qel_rtg_shim_flow_control *report) {
    if (report == nullptr) return kInvalid;
    if (report->magic != QEL_INIT_MAGIC) return kMarker;
    RTG_EVENT(kStep, "%s: Shim reports flow control lifted, bind handle 0x%x", "RTEVENT363", report->client_handle);
    HeldClient b = hold_client(report->client_handle);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x: %s", "RTERROR364", report->client_handle,
                         cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    const auto cb = b->flow_control_lifted;
    // Having no callback is not an error: the client simply did not ask for this report.
    if (cb == nullptr) return 0;
    const qel_rtg_flow_control_info info{report->client_handle, b->user_data};
    return deliver_report<FlowControlJob>(
        std::move(b), kJobFlowControl, cb, info,
        [](int size) { QEL_ERROR_RECORD("ERROR: %s: Failed to allocate job size %d", "RTERROR365", size); },
        [](uint32_t rc) {
            QEL_ERROR_RECORD("ERROR: %s: Failed to submit flow control event job, %s", "RTERROR366",
                             cerr_strerror(rc));
        });
}

QEL_API uint32_t qel_rtg_shim_report_repopulate(const qel_rtg_shim_repopulate *report) {
    if (report == nullptr || report->protocol == 0) return kInvalid;
    const bool every = report->protocol == QEL_RTG_PROTO_ALL;
    // A tag picks out one client, which contradicts a report meant for all of them.
    if (every && report->tag != nullptr) return kInvalid;
    // Clearing the lowest set bit leaves 0 only for a single protocol. 0x4 & 0x3 is 0 and passes;
    // 0x6 & 0x5 is 0x4 and is refused. Zero was already refused above, and the value for all
    // protocols is exempt.
    if (!every && (report->protocol & (report->protocol - 1)) != 0) return kInvalid;
    if (report->magic != QEL_INIT_MAGIC) return kMarker;
    if (every) return repopulate_all(*report);
    uint32_t client = 0;
    const uint32_t rc = qel_rtg_client_find_handle(report->protocol, report->tag, &client);
    if (rc != 0) return rc;
    // The search returned only a handle, so the client may have unbound since. The binding has to
    // be retained anew, and failing that is reported as kNoEnt.
    HeldClient b = hold_client(client);
    if (!b) {
        QEL_ERROR_RECORD("ERROR: %s: Failed to get client bind handle 0x%x: %s", "RTERROR357", client,
                         cerr_strerror(kNoEnt));
        return kNoEnt;
    }
    return repopulate_client(std::move(b), *report);
}

}  // extern "C"
