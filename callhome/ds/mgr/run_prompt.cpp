// Prompt values and the immediate install: what lets a signature's events
// register once an operator has answered for it.
#include <wob/ch_trace.h>

#include "ds/event/register.h"
#include "ds/lock.h"
#include "ds/mgr/run.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/result.h"
#include "ds/vars/var_ops.h"

using namespace wob::ds;

namespace {

// A null id is treated like an unknown one. The result points at the installed record itself, so
// use it only while the caller's lock is held.
ds_info_t *known(const char *id) {
    ds_info_t *info = id != nullptr ? call_home_ds_info_lkup(id) : nullptr;
    if (info == nullptr) CH_TRACE(DS, ERROR, "ds %s doesn't exist", id != nullptr ? id : "");
    return info;
}

}  // namespace

extern "C" {

uint32_t call_home_ds_mgr_prompt_var_queue_clone(const char *id, ds_prompt_var_t **array, uint32_t *count) {
    DsLock lock;
    ds_info_t *info = known(id);
    if (info == nullptr) return kUnknownDs;
    qel_queue *prompts = &info->content->prompt_vars;
    *count = static_cast<uint32_t>(qel_queue_size(prompts));
    // Returns before array is written, so callers must test the count before using the array.
    if (*count == 0) return kOk;
    *array = call_home_ds_prompt_var_queue_clone(prompts);
    return *array != nullptr ? kOk : kFailed;
}

// The all-lock: registering reads the feature state from the call-home
// configuration.
uint32_t call_home_ds_mgr_prompt_var_queue_update(const char *id, const ds_prompt_var_t *array) {
    AllLock lock;
    ds_info_t *info = known(id);
    if (info == nullptr) return kUnknownDs;
    ds_content_t *content = info->content;
    // A false result means there is nothing to register yet; the caller still gets 0.
    if (!call_home_ds_prompt_var_queue_update(info->id, &content->prompt_vars, array)) return kOk;
    const bool ready = call_home_is_ds_feature_ready();
    // The prompts were complete before, so this is a change of values and the events are
    // registered again to pick them up. The outcome of registering is not passed back; the result
    // is 0 either way.
    if ((content->flags & DS_FLAG_PROMPTS_SET) != 0) {
        if (ready)
            call_home_ds_var_update_event_re_reg(content);
        else
            CH_TRACE(DS, TRACE, "ds feature not ready, won't do event re-reg");
        return kOk;
    }
    // Set whether or not registration follows, so the next complete update takes the branch above.
    content->flags |= DS_FLAG_PROMPTS_SET;
    // Completed prompts are not enough: the variables in the event tags must be bound too, and the
    // feature ready.
    if ((content->flags & DS_FLAG_EVENT_TAGS_BOUND) != 0 && ready)
        call_home_ds_var_add_event_reg(content);
    else
        CH_TRACE(DS, TRACE,
                 "ds var in event tags aren't all resolved, or ds feature not ready, won't do event register");
    return kOk;
}

uint32_t call_home_ds_mgr_immediate_install(const char *id) {
    AllLock lock;
    ds_info_t *info = known(id);
    if (info == nullptr) return kUnknownDs;
    // Refused before anything is registered, so a signature of another kind is left untouched.
    if ((info->content->flags & DS_FLAG_IMMEDIATE) == 0) return kCannotRun;
    if (const int rc = call_home_ds_event_register(info); rc != 0) {
        CH_TRACE(DS, ERROR, "failed to run ds %s, rc %d", info->id, rc);
        return static_cast<uint32_t>(rc);
    }
    return kOk;
}

}  // extern "C"
