// Opening and closing one signature run, and the run statistics.
#include "ds/mgr/run.h"

#include <wob/ch_error.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include "ds/active.h"
#include "ds/lock.h"
#include "ds/model/action.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds/msg/ch_fill.h"
#include "ds/result.h"
#include "ds/run/action_clone.h"
#include "ds/run/action_run.h"
#include "ds/run/qualify.h"
#include "ds/vars/var_ops.h"

namespace wob::ds {
namespace {

// Used as the event tag of a run that does not have exactly one event context.
constexpr const char *kMultiEventTag = "multi-events";

// A limit of 0 means no limit, and immediate signatures are exempt from it. With a limit of 3,
// counts 0 to 2 pass and 3 is refused. The count compared here is raised by the done step, not
// when a run opens.
uint32_t ds_mgr_ds_executable_check(const ds_content_t *content, const ds_info_t *info) {
    if (info->exec_limit != 0 && info->run_stats.exec_count >= info->exec_limit &&
        (content->flags & DS_FLAG_IMMEDIATE) == 0) {
        CH_TRACE(DS, TRACE, "ds %s maximum execution times %d", info->id, static_cast<int>(info->exec_limit));
        return kExecLimit;
    }
    // One unbound reference is enough to refuse the run; a signature with no references passes as
    // 0 equals 0.
    if (content->refs_bound != content->refs_total) {
        CH_TRACE(DS, TRACE, "ds %s has unresolved ds vars in action, %d in %d get resolved", info->id,
                 static_cast<int>(content->refs_bound), static_cast<int>(content->refs_total));
        return kUnresolvedVars;
    }
    return kOk;
}

// Goes from the fired event id to the active event, its event signature, the content and finally
// the owning record. The record's running count and status change only at the very end, so an
// error return needs no undo of them.
uint32_t ds_mgr_cb_clone(ds_cb_notify_t *copy) {
    // The first context alone selects the signature, also when several events fired together.
    // Without any context, id 0 is looked up.
    const uint32_t eid = copy->ctx_count > 0 ? copy->ctx[0].event_id : 0;
    ds_active_event_t *active = call_home_ds_active_lkup(eid);
    if (active == nullptr || active->event_sig == nullptr) {
        CH_TRACE(DS, ERROR, "no such eid %d exists in active list", static_cast<int>(eid));
        return kUnknownEvent;
    }
    ds_event_sig_t *event_sig = active->event_sig;
    ds_content_t *content = event_sig->content;
    ds_info_t *info = content->owner;

    safe_strncpy(copy->ds_id, info->id, sizeof copy->ds_id - 1);
    if (copy->ctx_count == 1) {
        const ds_event_entry_t *entry = call_home_ds_eid_lkup(event_sig, eid);
        safe_strncpy(copy->etag, entry != nullptr ? entry->etag : "", sizeof copy->etag - 1);
    } else {
        safe_strncpy(copy->etag, kMultiEventTag, sizeof copy->etag - 1);
    }
    CH_TRACE(DS, TRACE, "ds id %s, event signature %d", copy->ds_id, static_cast<int>(event_sig->index));

    // Checked after the id and tag are written, so a refused copy still names its signature.
    if (const uint32_t rc = ds_mgr_ds_executable_check(content, info); rc != kOk) {
        CH_TRACE(DS, ERROR, "ds executable check failed, rc %d", static_cast<int>(rc));
        return rc;
    }

    // Both refreshes come before the three fills, so the variables are current when the fills run.
    call_home_ds_sys_var_value_update(content);
    call_home_ds_syslog_evt_var_update(copy, event_sig);

    if (const int rc = call_home_ds_event_fill(copy, event_sig); rc != 0) {
        CH_TRACE(DS, ERROR, "fail to fill event qualifier, rc %d", rc);
        return static_cast<uint32_t>(rc);
    }
    if (const int rc = call_home_ds_action_fill(copy, event_sig); rc != 0) {
        CH_TRACE(DS, ERROR, "fail to fill action, rc %d", rc);
        return static_cast<uint32_t>(rc);
    }
    if (const int rc = call_home_ds_ch_fill(copy, event_sig); rc != 0) {
        CH_TRACE(DS, ERROR, "fail to fill callhome, rc %d", rc);
        return static_cast<uint32_t>(rc);
    }
    // Has to follow the action fill, because it changes the actions already placed in the copy.
    if (qel_queue_size(&copy->qualify.regexp_groups) > 0)
        call_home_ds_action_regexp_var_update(&copy->actions, &copy->qualify.regexp_groups);

    call_home_ds_syslog_evt_var_unset(content);

    // The serial ties the run to this very record; the done step compares it to notice a
    // replacement under the same id.
    copy->ds_serial = info->serial;
    ++info->running_cb;
    info->status = DS_STATUS_RUNNING;
    return kOk;
}

// The mean of count runs of average avg and one of run_ms; the sum needs 64
// bits (65,536 runs of 65,536 ms overflow 32).
uint32_t new_average(uint32_t avg, uint32_t count, uint32_t run_ms) {
    // An average of 100 over 3 runs and a new run of 200 give (300 + 200) / 4 = 125.
    const uint64_t sum = uint64_t{avg} * count + run_ms;
    // The count is widened before the 1 is added, so the largest 32-bit count cannot wrap to a
    // zero divisor. Fractions are dropped.
    return static_cast<uint32_t>(sum / (uint64_t{count} + 1));
}

// Looks the record up again by id instead of keeping a pointer from the clone step, since no lock
// is held between the two and the record may have been freed.
uint32_t ds_mgr_cb_done(const ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran) {
    CH_TRACE(DS, TRACE, "ds %s run %u ms", copy->ds_id, run_ms);
    ds_info_t *info = call_home_ds_info_lkup(copy->ds_id);
    // Replaced or deinstalled during the run: the record it was counted on
    // is gone, and a new version's counters are not this run's.
    if (info == nullptr || info->serial != copy->ds_serial) return kUnknownDs;
    // With two runs open, the first to close leaves the status running (2 to 1) and the second
    // sets it back to registered (1 to 0). A status changed meanwhile, such as terminated, is left
    // as it is.
    if (info->running_cb > 0 && --info->running_cb == 0 && info->status == DS_STATUS_RUNNING)
        info->status = DS_STATUS_REGISTERED;
    // A run whose actions did not run is closed without counting towards the average or the limit.
    if (!ran) return kOk;

    ds_run_stats_t &s = info->run_stats;
    if (run_ms > s.max_run_time) s.max_run_time = run_ms;
    // Must come before the increment: the old count is the weight of the old average.
    s.avg_run_time = new_average(s.avg_run_time, s.exec_count, run_ms);
    ++s.exec_count;
    // The latest run decides: an error records a failure entry, a success removes the one there.
    if (result != kOk)
        call_home_ds_failure_add(info, info->name, DS_FAIL_ACTION, ch_get_error_string(result));
    else
        call_home_ds_failure_del(info);
    // Follows the increment so that the run just closed counts towards the limit.
    call_home_ds_max_exec_limit_check(info);
    call_home_ds_run_stats_ha_sync(info, false);
    return kOk;
}

}  // namespace
}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

uint32_t call_home_ds_mgr_cb_clone(ds_cb_notify_t *copy) {
    return locked<AllLock>([copy] { return ds_mgr_cb_clone(copy); });
}

uint32_t call_home_ds_mgr_cb_done(ds_cb_notify_t *copy, uint32_t run_ms, uint32_t result, bool ran) {
    return locked<DsLock>([=] { return ds_mgr_cb_done(copy, run_ms, result, ran); });
}

void call_home_ds_mgr_statistics_update(const char *id, uint32_t count, uint32_t avg_ms, uint32_t max_ms) {
    DsLock lock;
    ds_info_t *info = call_home_ds_info_lkup(id);
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "ds %s not found.", id);
        return;
    }
    // The values replace the local ones and are not added to them. Nothing is sent onward from
    // here.
    info->run_stats.exec_count = count;
    info->run_stats.avg_run_time = avg_ms;
    info->run_stats.max_run_time = max_ms;
    call_home_ds_max_exec_limit_check(info);
}

void call_home_ds_mgr_statistics_clear(void) {
    DsLock lock;
    for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr; e = ds_list_elem_next(e)) {
        auto *info = static_cast<ds_info_t *>(ds_list_elem_data(e));
        // The limit is measured against exec_count, so zeroing it would grant a limited signature
        // a fresh set of runs. Such signatures keep all three figures.
        if (info->exec_limit != 0) {
            CH_TRACE(DS, TRACE, "ds %s have max exec_times %d", info->id, static_cast<int>(info->exec_limit));
            continue;
        }
        info->run_stats.exec_count = 0;
        info->run_stats.avg_run_time = 0;
        info->run_stats.max_run_time = 0;
        call_home_ds_run_stats_ha_sync(info, false);
    }
}

int call_home_ds_mgr_syslog_throttle(const ds_cb_notify_t *) { return 0; }

}  // extern "C"
