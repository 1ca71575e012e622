// Event registrations after variable changes.
#include <wob/ch_trace.h>

#include "ds/event/register.h"
#include "ds/event/translate.h"
#include "ds/vars/var_ops.h"

int call_home_ds_var_add_event_reg(ds_content_t *content) {
    if (content == nullptr || content->owner == nullptr) return 1014;
    const int rc = call_home_ds_event_register(content->owner);
    if (rc != 0) CH_TRACE(DS, ERROR, "failed to register DS %s", content->owner->id);
    return rc;
}

// Only a registered content's event signatures are registered again: one
// that waits for its prompts or its event tags stays unregistered.
void call_home_ds_var_update_event_re_reg(ds_content_t *content) {
    if (content == nullptr) return;
    const char *id = content->owner != nullptr ? content->owner->id : "";
    for (uint32_t i = 0; i < content->event_sig_cnt && i < DS_EVENT_SIG_MAX; ++i) {
        ds_event_sig_t *s = &content->event_sigs[i];
        if (!(s->flags & DS_EVENT_SIG_CHANGED)) continue;
        s->flags &= ~DS_EVENT_SIG_CHANGED;
        if (!(content->flags & DS_FLAG_EVENT_TAGS_BOUND) || !(content->flags & DS_FLAG_REGISTERED)) continue;
        if (s->flags & DS_EVENT_SIG_REGISTERED) call_home_ds_event_sig_unreg(s);
        if (call_home_ds_event_spec_translate(s) != 0) {
            CH_TRACE(DS, ERROR, "failed to translate event spec for event signature %d of DS %s", i, id);
            continue;
        }
        if (const int rc = call_home_ds_event_sig_reg(s); rc != 0) CH_TRACE(DS, ERROR, "event register failed, rc %d", rc);
    }
}
