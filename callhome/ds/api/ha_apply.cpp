// The exported HA apply entries: on the standby, the records the active
// unit sent (checked by the HA layer before they get here) become the
// engine's state. Nothing here syncs back.
#include <wob/ch_ds.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/mgr/file_install.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/run.h"
#include "ds/store/file.h"

namespace {

// A received record ordering the removal of id, handed to the install.
void apply_ds_deinstall(const char *id) {
    CH_TRACE(DS, TRACE, "Apply deinstall to DS %s", id);
    ds_info_t *info = call_home_ds_info_create();
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "fail to malloc ds info");
        return;
    }
    // This flag makes the record a removal order; apart from it only the id is filled in, and the
    // manager gets no file text with it (the null argument).
    info->deinstall = 1;
    safe_strncpy(info->id, id, sizeof info->id - 1);
    call_home_ds_mgr_ds_update(DS_SRC_HA, info, nullptr);
}

}  // namespace

extern "C" {

// The text alone decides between install and removal: null or empty text orders the removal of id,
// anything else goes to the file parser marked as coming from HA. A null id is ignored, even when
// there is text.
WOB_API void ch_ds_apply_ds_file(const char *id, const char *text) {
    if (id == nullptr) return;
    CH_TRACE(DS, TRACE, "HA sync apply ds file for ds %s", id);
    if (text == nullptr || text[0] == '\0') {
        apply_ds_deinstall(id);
        return;
    }
    call_home_ds_file_parse(DS_SRC_HA, text, static_cast<uint32_t>(std::strlen(text)));
}

// The execution limit and the deinstall flag stay the standby's own.
WOB_API void ch_ds_apply_run_stats(const ds_run_stats_record_t *record) {
    if (record == nullptr) return;
    // The array starts zeroed and the copy is limited to one byte less than its size, so the id
    // can be traced and used as a string even if the record's field is full.
    char id[sizeof record->id] = {};
    safe_strncpy(id, record->id, sizeof id - 1);
    CH_TRACE(DS, TRACE, "HA sync apply run stats for ds %s, exec cnt %d, avg run time %d, max run time %d", id,
             static_cast<int>(record->exec_count), static_cast<int>(record->avg_run_time),
             static_cast<int>(record->max_run_time));
    call_home_ds_mgr_statistics_update(id, record->exec_count, record->avg_run_time, record->max_run_time);
}

WOB_API void ch_ds_apply_dnld_stats(const ds_dnld_stats_record_t *record) {
    if (record == nullptr) return;
    CH_TRACE(DS, TRACE, "HA sync apply ds dnld stats, type %d, success %d, inqueue %d, failed %d",
             static_cast<int>(record->kind), static_cast<int>(record->success),
             static_cast<int>(record->in_queue), static_cast<int>(record->failed));
    // Value initialisation leaves zero in whatever the record does not carry.
    ds_dnld_stats_t entry{};
    entry.kind = record->kind;
    entry.in_queue = record->in_queue;
    entry.failed = record->failed;
    entry.success = record->success;
    // The record carries the time as separate seconds and nanoseconds; they are put back together
    // here as the timespec the manager's entry uses.
    entry.last.tv_sec = static_cast<time_t>(record->last_sec);
    entry.last.tv_nsec = static_cast<long>(record->last_nsec);
    call_home_ds_mgr_dnld_stats_entry_apply(&entry);
}

WOB_API void ch_ds_apply_ds_failure(const ds_failure_record_t *record) {
    if (record == nullptr) return;
    ds_failure_t entry{};
    safe_strncpy(entry.id, record->id, sizeof entry.id - 1);
    safe_strncpy(entry.name, record->name, sizeof entry.name - 1);
    safe_strncpy(entry.error, record->error, sizeof entry.error - 1);
    CH_TRACE(DS, TRACE, "HA sync apply ds failure for ds %s, name %s, stage %d, %s", entry.id,
             entry.name, static_cast<int>(record->stage), entry.error);
    // The unknown stage doubles as the deletion mark: the entry for this id is removed, and the
    // record's time is not looked at. Any other stage adds or updates the failure through the call
    // at the end. The test comes after the copies because the removal needs the terminated id.
    if (record->stage == DS_FAIL_UNKNOWN) {
        call_home_ds_mgr_failure_del_apply(entry.id);
        return;
    }
    entry.stage = record->stage;
    entry.time.tv_sec = static_cast<time_t>(record->time_sec);
    entry.time.tv_nsec = static_cast<long>(record->time_nsec);
    call_home_ds_mgr_failure_entry_apply(&entry);
}

}  // extern "C"
