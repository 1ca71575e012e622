/*
 * Sends each action to the function for its kind. A callback's copy passes its queue through the
 * single-action function one by one, and a requisite goes through the same function on a temporary
 * copy made and freed here. Failures are traced in that shared function and handed back as codes.
 */
#include "ds/msg/action_do.h"

#include <wob/ch_trace.h>

#include "ds/msg/msg_action.h"
#include "ds/queue_range.h"
#include "ds/run/action_run.h"
#include "ds/run/cb_notify.h"

using wob::ds::in_queue;

extern "C" {

int call_home_ds_action_entry_do(ds_cb_notify_t *copy, ds_action_t *entry) {
    if (copy == nullptr || entry == nullptr) return 0;
    int rc = 0;
    switch (entry->kind) {
    case DS_ACTION_CALLHOME:
        rc = ds_action_ch_do(copy, entry);
        break;
    case DS_ACTION_EMAILTO:
        rc = ds_action_emailto_do(copy, entry);
        break;
    case DS_ACTION_CMD:
        rc = ds_action_cmd_do(copy, entry);
        break;
    case DS_ACTION_SCRIPT:
        rc = call_home_ds_script_run(&entry->part.script);
        break;
    case DS_ACTION_MSG:
        rc = ds_action_msg_do(copy, entry);
        break;
    default:
        CH_TRACE(DS, ERROR, "action type %d invalid", static_cast<int>(entry->kind));
        // Returns past the failure trace below, so an unknown kind counts as 0 for the caller.
        return 0;
    }
    if (rc != 0) CH_TRACE(DS, ERROR, "fail to do action %s, rc %d", call_home_ds_action_type2str(entry->kind), rc);
    return rc;
}

int call_home_ds_action_do(ds_cb_notify_t *copy) {
    if (copy == nullptr) return 0;
    CH_TRACE(DS, TRACE, "ds id \"%s\", action count %d", copy->ds_id, qel_queue_size(&copy->actions.queue));
    int rc = 0;
    // Each result overwrites the one before: 1001 followed by 0 returns 0, and the earlier failure
    // shows only in the trace.
    for (ds_action_t *entry : in_queue<ds_action_t>(&copy->actions.queue)) rc = call_home_ds_action_entry_do(copy, entry);
    return rc;
}

int call_home_ds_requisite_do(ds_action_t *action) {
    if (action == nullptr) return 1;
    // An empty copy: no event, no qualifier, no cached output, so groups
    // run once and the list runs in order.
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    if (copy == nullptr) return 1;
    const int rc = call_home_ds_action_entry_do(copy, action);
    // Only the temporary copy is released; the action stays with the caller.
    call_home_ds_cb_notify_free(copy);
    return rc;
}

}  // extern "C"
