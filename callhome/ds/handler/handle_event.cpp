// The hand-over of a matched signature event and its run on a handler
// thread.
#include "ds/handler/handler.h"

#include <qel/qel_time.h>
#include <wob/ch_ds.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/handler/pool.h"
#include "ds/mgr/run.h"
#include "ds/msg/action_do.h"
#include "ds/msg/ch_fill.h"
#include "ds/run/action_run.h"
#include "ds/run/qualify.h"

namespace wob::ds {
namespace {

// The batch copy and its context array, the handler thread's own.
void batch_free(ch_em_event_cb_info *batch) {
    // The context array goes first, since its pointer lives in the batch. It is null when the
    // hand-over ends on a failed array allocation, and free of null does nothing.
    std::free(batch->ctx);
    std::free(batch);
}

// Wraps the batch for one run. An unknown subscriber kind is refused with a trace, and the caller
// then sees null, just as it does when the create fails.
ds_cb_notify_t *private_copy(const ch_em_event_cb_info *batch) {
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    if (copy == nullptr) return nullptr;
    if (batch->subscriber_kind != CH_EM_SUBSCRIBER_DS && batch->subscriber_kind != CH_EM_SUBSCRIBER_DS_MULTI) {
        CH_TRACE(DS, ERROR, "Unrecognized client id %d", static_cast<int>(batch->subscriber_kind));
        call_home_ds_cb_notify_free(copy);
        return nullptr;
    }
    // The array is lent, not copied: the batch keeps it and batch_free releases it, so the batch
    // must outlive this copy.
    copy->ctx = batch->ctx;
    copy->ctx_count = static_cast<uint32_t>(batch->count);
    return copy;
}

// Time from start to now in milliseconds; the caller takes it straight after the actions, so
// tracing and reporting do not count as run time.
uint32_t elapsed_ms(const timespec &start) {
    timespec end{}, diff{};
    qel_time_get_timespec(&end);
    qel_time_diff(&end, &start, &diff);
    return qel_timespec_to_msec(&diff);
}

}  // namespace

// Owns the batch from here on, so both the failed copy and the finished run end in batch_free. The
// run's code is traced and goes no further, as no caller waits for it.
void handler_body(ch_em_event_cb_info *batch) {
    ds_cb_notify_t *copy = private_copy(batch);
    if (copy == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to get DS notify info");
    } else {
        if (const uint32_t rc = ds_cb_action_handle(copy); rc != 0)
            CH_TRACE(DS, ERROR, "fail to handle callback event, rc %d", static_cast<int>(rc));
        call_home_ds_cb_notify_free(copy);
    }
    // Last, because copy->ctx points into this batch's array until the copy is freed.
    batch_free(batch);
}

}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

void call_home_ds_handle_event(ch_em_event_cb_info *info) {
    if (info == nullptr) return;
    // Owned until the pool accepts it, so each early return and each refusal below frees the batch
    // and its array through batch_free.
    OwnedBy<ch_em_event_cb_info, batch_free> batch(
        static_cast<ch_em_event_cb_info *>(alloc_zeroed(sizeof(ch_em_event_cb_info))));
    if (batch == nullptr) {
        CH_TRACE(DS, ERROR, "Calloc fail on event cb info");
        return;
    }
    // A count of -1, or a count of 3 with a null array, becomes 0; the batch is still submitted,
    // with no contexts.
    const size_t count = info->count > 0 && info->ctx != nullptr ? static_cast<size_t>(info->count) : 0;
    // Room for at least one element, so that a null result means no memory rather than an empty
    // batch.
    batch->ctx = static_cast<ch_em_event_ctx_info *>(alloc_zeroed((count > 0 ? count : 1) * sizeof *batch->ctx));
    if (batch->ctx == nullptr) {
        CH_TRACE(DS, ERROR, "Calloc fail on event ctx");
        return;
    }
    batch->subscriber_kind = info->subscriber_kind;
    batch->count = static_cast<int32_t>(count);
    if (count > 0) std::memcpy(batch->ctx, info->ctx, count * sizeof *batch->ctx);
    // Once queued, the handler may have run and freed the batch before this returns, so that case
    // lets go of it without reading it. In the other cases the owner frees it on return.
    switch (handler_pool_submit(batch.get())) {
    case Admit::kQueued:
        // The handler thread owns it now.
        batch.release();
        return;
    case Admit::kBusy:
        CH_TRACE(DS, ERROR, "DS event handler thread count reaches limit %d", kHandlerThreadLimit);
        break;
    case Admit::kNoThread:
        break;
    }
}

// A failed clone returns without a report to the manager; each later exit goes through
// call_home_ds_mgr_cb_done.
uint32_t ds_cb_action_handle(ds_cb_notify_t *copy) {
    CH_TRACE(DS, TRACE, "do ds callback actions");
    if (const uint32_t rc = call_home_ds_mgr_cb_clone(copy); rc != 0) {
        CH_TRACE(DS, ERROR, "fail to clone action info, rc %d", static_cast<int>(rc));
        return rc;
    }
    // The platform is asked outside the call-home database lock.
    call_home_ds_ch_sys_info_fill(copy);

    if ((copy->flags & DS_CB_HAS_QUALIFIER) != 0) {
        // Starts at 0, so a qualifier that ends without writing a result counts as not qualified.
        uint8_t qualified = 0;
        const int rc = call_home_ds_event_qualify_run(copy, &copy->qualify, &qualified);
        if (rc != 0 || qualified != 1) {
            CH_TRACE(DS, TRACE, "qualifier run rc %d, result %d", rc, static_cast<int>(qualified));
            // Reported with no run time and false, as no action ran. A qualifier that works but
            // says no gives rc 0 and result 0, so the run returns 0 and the handler logs no error.
            call_home_ds_mgr_cb_done(copy, 0, static_cast<uint32_t>(rc), false);
            return static_cast<uint32_t>(rc);
        }
    }

    timespec start{};
    qel_time_get_timespec(&start);
    const auto rc = static_cast<uint32_t>(call_home_ds_action_do(copy));
    const uint32_t run_ms = elapsed_ms(start);
    if (rc != 0) CH_TRACE(DS, ERROR, "fail to do action, rc %d", static_cast<int>(rc));
    // A failed action is still reported, with its time and code; true says that the actions were
    // started.
    call_home_ds_mgr_cb_done(copy, run_ms, rc, true);
    return rc;
}

WOB_API void ch_ds_handle_event(ch_em_event_cb_info *info) { call_home_ds_handle_event(info); }

}  // extern "C"
