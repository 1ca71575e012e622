// The install decision and its steps: add, replace, deinstall, terminate,
// and the register-all walk the configuration operations share.
#include <string.h>

#include <wob/ch_error.h>
#include <wob/ch_trace.h>

#include "ds/engine.h"
#include "ds/event/register.h"
#include "ds/lock.h"
#include "ds/mgr/mgr.h"
#include "ds/mgr/register_all.h"
#include "ds/model/action.h"
#include "ds/model/config.h"
#include "ds/model/failure.h"
#include "ds/model/installed.h"
#include "ds/model/run_stats.h"
#include "ds/result.h"
#include "ds/store/file.h"
#include "ds/vars/var_ops.h"
#include "ha/ha_sync.h"

namespace wob::ds {
namespace {

// Set when all_ds_register completes and cleared by unregister_all_step. Installing or terminating
// one signature does not change it.
bool g_all_registered = false;

// Inserts into the list last, so a parse or registration failure leaves nothing listed. The record
// is not freed here on failure; the caller does that.
uint32_t new_ds_add(ds_info_t *info) {
    CH_TRACE(DS, TRACE, "add new ds %s", info->id);
    if (const uint32_t rc = call_home_ds_content_reparse(info); rc != kOk) {
        CH_TRACE(DS, ERROR, "failed to parse content of ds %s, rc %d", info->id, static_cast<int>(rc));
        return rc;
    }
    // Asked once, so that the undo below matches what was done. When the feature is not ready the
    // signature is listed without registrations, and a later all_ds_register picks it up.
    const bool ready = call_home_is_ds_feature_ready();
    if (ready) {
        if (const uint32_t rc = call_home_ds_event_register(info); rc != kOk) {
            CH_TRACE(DS, ERROR, "failed to register events of ds %s, rc %d", info->id,
                     static_cast<int>(rc));
            return rc;
        }
    }
    if (call_home_ds_info_list_insert(info) != 0) {
        // The caller frees the record after this failure, so its events must not stay registered.
        if (ready) call_home_ds_event_unregister(info);
        CH_TRACE(DS, ERROR, "failed to add ds into ds list");
        return kFailed;
    }
    return kOk;
}

// A failed save does not undo the install: the signature stays active and the failure goes into
// the history. A good save removes the signature's earlier entry.
void save_after_add(ds_info_t *info) {
    const uint32_t rc = call_home_ds_file_save(info, info->raw_file, info->raw_length);
    if (rc != kOk)
        call_home_ds_failure_add(info, info->name, DS_FAIL_FILE_SAVE, ch_get_error_string(rc));
    else
        call_home_ds_failure_del(info);
}

// Swaps the registrations, then the list entry. Each failure after the old events are gone
// registers them again, and the installed record stays the caller's to keep.
uint32_t new_ds_replace(ds_info_t *installed, ds_info_t *received) {
    CH_TRACE(DS, TRACE, "replace ds %s", received->id);
    if (const uint32_t rc = call_home_ds_content_reparse(received); rc != kOk) {
        CH_TRACE(DS, ERROR, "failed to parse content of ds %s, rc %d", received->id,
                 static_cast<int>(rc));
        return rc;
    }
    const bool ready = call_home_is_ds_feature_ready();
    if (ready) {
        call_home_ds_event_unregister(installed);
        if (const uint32_t rc = call_home_ds_event_register(received); rc != kOk) {
            CH_TRACE(DS, ERROR, "failed to register events of new ds %s, rc %d", received->id,
                     static_cast<int>(rc));
            // The result is not looked at; the caller gets the new signature's failure code.
            call_home_ds_event_register(installed);
            return rc;
        }
    }
    // The counters carry over, so a signature that has run 5 times goes on from 5 and not from 0.
    // The limit check comes after the copy because it has to see the carried count.
    received->run_stats.exec_count = installed->run_stats.exec_count;
    received->run_stats.avg_run_time = installed->run_stats.avg_run_time;
    received->run_stats.max_run_time = installed->run_stats.max_run_time;
    call_home_ds_max_exec_limit_check(received);
    if (call_home_ds_info_replace(installed, received) != 0) {
        // The received record is freed next: none of its events may stay.
        if (ready) {
            call_home_ds_event_unregister(received);
            call_home_ds_event_register(installed);
        }
        return kFailed;
    }
    return kOk;
}

// The record leaves: events, file, list.
uint32_t ds_deinstall(ds_info_t *info) {
    // The record is destroyed last, as the two steps before it still read it.
    call_home_ds_event_unregister(info);
    call_home_ds_file_del(info);
    call_home_ds_info_destroy(info);
    return kOk;
}

// The raw text is borrowed from whoever called the install. The pointer is dropped once saving and
// syncing are done, so the installed record never points at text its owner has freed.
void finish_install(ds_info_t *info) {
    info->raw_file = nullptr;
    info->raw_length = 0;
    call_home_ds_timestamp_update(info);
}

uint32_t one_ds_deinstall(const char *id) {
    ds_info_t *info = call_home_ds_info_lkup(id);
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "failed to find ds %s", id);
        return kUnknownDs;
    }
    // Sent before the deinstall, which destroys the record that holds the id.
    ch_ha_sync_ds_file(info->id, "", false);
    return ds_deinstall(info);
}

uint32_t all_ds_deinstall() {
    CH_TRACE(DS, TRACE, "deinstall all ds");
    uint32_t rc = kOk;
    // Takes the head anew each round, since the deinstall destroys the record just read. The loop
    // ends only because each round takes one record off the list; an empty list gives kOk.
    while (qel_list_elem *first = qel_list_get_head(call_home_ds_list_get())) {
        auto *info = static_cast<ds_info_t *>(ds_list_elem_data(first));
        ch_ha_sync_ds_file(info->id, "", false);
        rc = ds_deinstall(info);
        if (rc != kOk) CH_TRACE(DS, ERROR, "failed to deinstall ds");
    }
    return rc;
}

}  // namespace

bool all_registered() { return g_all_registered; }

// Stops at the first signature that fails. The caller must hold the signature mutex, as the list
// is walked without taking it here.
uint32_t all_ds_register() {
    CH_TRACE(DS, TRACE, "start to walk DS list and do registrations.");
    uint32_t rc = kOk;
    for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr;
         e = ds_list_elem_next(e)) {
        auto *info = static_cast<ds_info_t *>(ds_list_elem_data(e));
        rc = call_home_ds_event_register(info);
        if (rc != kOk) {
            CH_TRACE(DS, ERROR, "failed to %sregister events for DS: %s, rc = %d", "", info->id,
                     static_cast<int>(rc));
            break;
        }
        CH_TRACE(DS, TRACE, "result to %sregister events for DS: %s is %d", "", info->id, 0);
    }
    if (rc == kOk) {
        g_all_registered = true;
        CH_TRACE(DS, TRACE, "success to process all DSes");
        return kOk;
    }
    // All or none: those registered before the failure leave too.
    all_ds_unregister();
    CH_TRACE(DS, ERROR, "failed to walk and register, rc = %d", static_cast<int>(rc));
    // The failing signature's own code is only traced; callers see this one code for any
    // registration failure.
    return kRegisterFailed;
}

// Visits each listed signature, also those a failed walk never reached, so unregistering must
// tolerate one with no registrations. Leaves g_all_registered alone; unregister_all_step clears
// it.
void all_ds_unregister() {
    CH_TRACE(DS, TRACE, "start to walk DS list and do unregistrations.");
    for (qel_list_elem *e = qel_list_get_head(call_home_ds_list_get()); e != nullptr;
         e = ds_list_elem_next(e))
        call_home_ds_event_unregister(static_cast<ds_info_t *>(ds_list_elem_data(e)));
}

void unregister_all_step() {
    all_ds_unregister();
    g_all_registered = false;
}

}  // namespace wob::ds

using namespace wob::ds;

extern "C" {

// Takes over received on every path: it ends up installed or freed, so the caller must not use it
// after this returns. The lookup, the decision and its steps run under one hold of both locks, so
// the installed record cannot change in between.
uint32_t call_home_ds_mgr_ds_update(uint32_t source, ds_info_t *received, uint32_t *decision) {
    AllLock lock;
    ds_info_t *installed = call_home_ds_info_lkup(received->id);
    const uint32_t type = call_home_ds_update_type_chk(installed, received);
    // Written before the step runs, so the caller learns the decision even when the step then
    // fails.
    if (decision != nullptr) *decision = type;
    CH_TRACE(DS, TRACE, "update ds, download type:%d, update type:%d", static_cast<int>(source),
             static_cast<int>(type));
    switch (type) {
    case DS_UPDATE_NEW: {
        if (const uint32_t rc = new_ds_add(received); rc != kOk) {
            call_home_ds_info_free(received);
            return rc;
        }
        // At bring-up the text was just read from the stored file, so it is not written back.
        if (source != DS_SRC_BRINGUP) save_after_add(received);
        // What came in through DS_SRC_HA is not sent out again. Bring-up syncs the file alone; the
        // other sources also sync run statistics and prompt variables.
        if (source != DS_SRC_HA) {
            ch_ha_sync_ds_file(received->id, received->raw_file, false);
            if (source != DS_SRC_BRINGUP) {
                call_home_ds_run_stats_ha_sync(received, false);
                call_home_ds_prompt_var_queue_ha_sync(received, false);
            }
        }
        // Comes after the save and the sync, which both read raw_file.
        finish_install(received);
        return kOk;
    }
    case DS_UPDATE_OLD: {
        if (const uint32_t rc = new_ds_replace(installed, received); rc != kOk) {
            call_home_ds_info_free(received);
            return rc;
        }
        // Freed only now, when the list holds the received record and the run counters have been
        // copied over.
        call_home_ds_info_free(installed);
        call_home_ds_file_replace(received, received->raw_file, received->raw_length);
        if (source != DS_SRC_HA) ch_ha_sync_ds_file(received->id, received->raw_file, false);
        finish_install(received);
        return kOk;
    }
    case DS_UPDATE_DEINSTALL: {
        if (source != DS_SRC_HA) ch_ha_sync_ds_file(received->id, "", false);
        // Two records go here: the deinstall destroys the installed one, and the received one,
        // which was never listed, is freed after it.
        const uint32_t rc = ds_deinstall(installed);
        call_home_ds_info_free(received);
        return rc;
    }
    case DS_UPDATE_NO_CHANGE:
        break;
    default:
        CH_TRACE(DS, ERROR, "unknown update type");
        break;
    }
    // Reached for no change and for an unknown type: the installed record stays as it is and the
    // result is kOk.
    call_home_ds_info_free(received);
    return kOk;
}

// A null id removes every signature. This takes only the signature mutex, unlike the install.
uint32_t call_home_ds_mgr_deinstall(const char *id) {
    DsLock lock;
    return id != nullptr ? one_ds_deinstall(id) : all_ds_deinstall();
}

// Stops a signature without removing it: its events go and its status changes, but record and file
// stay. A null or empty id is refused here, where the deinstall takes null to mean all.
uint32_t call_home_ds_mgr_ds_terminate(const char *id) {
    if (id == nullptr || id[0] == '\0') {
        CH_TRACE(DS, ERROR, "Invalid ds id");
        return kFailed;
    }
    DsLock lock;
    ds_info_t *info = call_home_ds_info_lkup(id);
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "cannot find ds %s", id);
        return kUnknownDs;
    }
    call_home_ds_event_unregister(info);
    info->status = DS_STATUS_TERMINATED;
    return kOk;
}

}  // extern "C"
