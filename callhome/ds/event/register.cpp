// Registration of a signature's event signatures, all or none, and the
// status it leaves.
#include "ds/event/register.h"

#include <wob/ch_error.h>
#include <wob/ch_trace.h>

#include "ds/event/translate.h"
#include "ds/model/action.h"
#include "ds/model/failure.h"
#include "ds/queue_range.h"

using wob::ds::in_queue;

namespace {

const char *id_of(const ds_event_sig_t *s) {
    return s->content != nullptr && s->content->owner != nullptr ? s->content->owner->id : "";
}

// The registrations of the event signature's entries, whatever its flag.
void unreg_entries(ds_event_sig_t *s) {
    // The removal results are dropped, so one entry that was not on the list does not stop the
    // rest from being unregistered.
    for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&s->entries)) call_home_ds_single_event_unreg(e);
}

// The count is capped at the array size, so a larger event_sig_cnt cannot lead past event_sigs.
// There is no early exit: a callback that wants to stop after a failure has to remember it and
// return at once, as ds_content_event_reg does.
template <typename F>
void each_in_use(ds_content_t *c, F &&f) {
    const uint32_t n = c->event_sig_cnt < DS_EVENT_SIG_MAX ? c->event_sig_cnt : DS_EVENT_SIG_MAX;
    for (uint32_t i = 0; i < n; ++i) f(&c->event_sigs[i]);
}

// 1024 and 1025 mean the request is as good as queued.
bool handed_over(int rc) { return rc == 0 || rc == 1024 || rc == 1025; }

ds_event_requisite_add_fn g_requisite_add = nullptr;

// Without the queue handed over no request can be made.
int requisite_add(ds_info_t *info, uint32_t kind) {
    // The pointer is loaded once, so the null test and the call use the same value even if another
    // thread swaps it in between. The acquire load pairs with the release store in the setter. The
    // 1 given without a function is a code that handed_over rejects.
    const ds_event_requisite_add_fn add = __atomic_load_n(&g_requisite_add, __ATOMIC_ACQUIRE);
    return add != nullptr ? add(info, kind) : 1;
}

}  // namespace

extern "C" {

void call_home_ds_event_set_requisite_add(ds_event_requisite_add_fn add) {
    __atomic_store_n(&g_requisite_add, add, __ATOMIC_RELEASE);
}

int call_home_ds_event_sig_reg(ds_event_sig_t *event_sig) {
    if (event_sig == nullptr) return 1;
    // A second call is answered with 0 and subscribes nothing, so the entries do not get a second
    // set of event ids.
    if (event_sig->flags & DS_EVENT_SIG_REGISTERED) {
        CH_TRACE(DS, ERROR, "event signature has already registered");
        return 0;
    }
    int rc = 0;
    for (ds_event_entry_t *e : in_queue<ds_event_entry_t>(&event_sig->entries)) {
        rc = call_home_ds_single_event_reg(event_sig, e);
        if (rc != 0) {
            CH_TRACE(DS, ERROR, "fail to reg single event, rc %d", rc);
            break;
        }
    }
    // The group is registered after its members because the correlation entries copy the members'
    // event ids, which exist only once the loop above has succeeded.
    if (rc == 0 && event_sig->multi) {
        rc = call_home_ds_multi_event_reg(event_sig);
        if (rc != 0) CH_TRACE(DS, ERROR, "fail to reg multi event, rc %d", rc);
    }
    if (rc != 0) {
        // The registered flag is not set yet, so call_home_ds_event_sig_unreg would return without
        // doing anything; the entries are undone directly. If the second of three entries is
        // refused with 1023, all three pass through here, the third with event id 0.
        unreg_entries(event_sig);
        CH_TRACE(DS, ERROR, "fail to register, rc %d", rc);
        return rc;
    }
    event_sig->flags |= DS_EVENT_SIG_REGISTERED;
    CH_TRACE(DS, TRACE, "ds \"%s\" no need to register DS ED", id_of(event_sig));
    return 0;
}

void call_home_ds_event_sig_unreg(ds_event_sig_t *event_sig) {
    if (event_sig == nullptr) return;
    if (!(event_sig->flags & DS_EVENT_SIG_REGISTERED)) {
        CH_TRACE(DS, TRACE, "ds \"%s\" has not been registered", id_of(event_sig));
        return;
    }
    unreg_entries(event_sig);
    if (event_sig->multi) call_home_ds_multi_event_unreg(event_sig);
    event_sig->flags &= ~DS_EVENT_SIG_REGISTERED;
}

bool ds_event_check(const ds_info_t *info, int *code) {
    const ds_content_t *c = info->content;
    *code = 1014;
    // The code starts as 1014, so this refusal and the one for an empty entry queue only need to
    // return false.
    if (c == nullptr) {
        CH_TRACE(DS, ERROR, "ds \"%s\" no parsing", info->id);
        return false;
    }
    // False together with code 0 means there is nothing to do: call_home_ds_event_register then
    // skips the registration but still takes its success path.
    if (c->flags & DS_FLAG_REGISTERED) {
        CH_TRACE(DS, ERROR, "ds \"%s\" has been registered", info->id);
        *code = 0;
        return false;
    }
    for (uint32_t i = 0; i < c->event_sig_cnt && i < DS_EVENT_SIG_MAX; ++i) {
        if (qel_queue_empty(const_cast<qel_queue *>(&c->event_sigs[i].entries))) {
            CH_TRACE(DS, ERROR, "ds \"%s\", index %d, no event spec existed", info->id, i);
            return false;
        }
    }
    *code = 0;
    return true;
}

int ds_content_event_reg(ds_content_t *content) {
    int rc = 0;
    each_in_use(content, [&](ds_event_sig_t *s) {
        // Once one event signature has failed, the remaining calls do nothing, which keeps the
        // first failure's code in rc.
        if (rc != 0) return;
        // Translation fills the entry's spec, which is what the registration hands to the event
        // manager, so it has to come first.
        rc = call_home_ds_event_spec_translate(s);
        if (rc != 0) {
            CH_TRACE(DS, ERROR, "failed to translate event spec for event signature %d of ds \"%s\", rc %d",
                     s->index, id_of(s), rc);
            return;
        }
        rc = call_home_ds_event_sig_reg(s);
    });
    if (rc != 0) {
        // If the second of three event signatures fails, the first is unregistered here. The
        // second has already undone itself and the third was not started; neither has its flag
        // set, so both are skipped.
        ds_content_event_unreg(content);
        return rc;
    }
    content->flags |= DS_FLAG_REGISTERED;
    return 0;
}

void ds_content_event_unreg(ds_content_t *content) {
    each_in_use(content, [](ds_event_sig_t *s) { call_home_ds_event_sig_unreg(s); });
    content->flags &= ~DS_FLAG_REGISTERED;
}

int call_home_ds_event_register(ds_info_t *info) {
    if (info == nullptr) return 1014;
    ds_content_t *c = info->content;
    if (c != nullptr) {
        // An event-group signature has no registrations: its actions are handled right here for
        // each event signature in use, the run is counted once, and it ends as terminated.
        if (c->flags & DS_FLAG_EVENT_GROUP) {
            info->status = DS_STATUS_TERMINATED;
            each_in_use(c, [&](ds_event_sig_t *s) { call_home_ds_action_for_event_group(&c->actions, s); });
            ++info->run_stats.exec_count;
            return 0;
        }
        // Waiting for prompts or for event tags is not a failure: 0 is returned, and the status
        // stays as it was.
        if (!(c->flags & DS_FLAG_PROMPTS_SET)) {
            CH_TRACE(DS, TRACE, "prompt var not configed, won't do event register");
            return 0;
        }
        if (!(c->flags & DS_FLAG_EVENT_TAGS_BOUND)) {
            CH_TRACE(DS, TRACE, "ds var in event tags aren't all resolved, won't do event register");
            return 0;
        }
    }
    const uint32_t count = info->run_stats.exec_count;
    // A limit of 0 means no limit. With a limit of 3, a count of 2 goes on to register, while a
    // count of 3 ends as terminated without registering.
    if (count != 0 && info->exec_limit != 0 && count >= info->exec_limit) {
        info->status = DS_STATUS_TERMINATED;
        CH_TRACE(DS, TRACE, "meet execution max limit, reach terminated status directly");
        return 0;
    }
    // The pre-requisite request must be handed over before any event is registered; if it is not,
    // the function leaves with no registration made. A null content passes by here and is refused
    // with 1014 by ds_event_check below.
    if (c != nullptr && (c->flags & DS_FLAG_PREREQ)) {
        const int rc = requisite_add(info, DS_REQ_PRE);
        if (!handed_over(rc)) {
            CH_TRACE(DS, ERROR, "fail to add ds pre-requisite, rc %d", rc);
            return rc;
        }
    }
    int rc = 0;
    // c is not null when the registration is reached, because ds_event_check returns false for a
    // missing content.
    if (ds_event_check(info, &rc)) rc = ds_content_event_reg(c);
    if (rc == 0) {
        info->status = DS_STATUS_REGISTERED;
        call_home_ds_failure_del(info);
    } else {
        call_home_ds_failure_add(info, info->name, DS_FAIL_REGISTER, ch_get_error_string(static_cast<unsigned>(rc)));
    }
    return rc;
}

void call_home_ds_event_unregister(ds_info_t *info) {
    if (info == nullptr) return;
    ds_content_t *c = info->content;
    if (c != nullptr && (c->flags & DS_FLAG_EVENT_GROUP)) {
        each_in_use(c, [&](ds_event_sig_t *) { ch_event_group_reset_action(info); });
        return;
    }
    if (c != nullptr) ds_content_event_unreg(c);
    // This depends on the status from before the call, so it must be tested before the status
    // becomes pending. A signature that is pending or terminated makes no post-requisite request.
    if (info->status != DS_STATUS_PENDING && info->status != DS_STATUS_TERMINATED && c != nullptr &&
        (c->flags & DS_FLAG_POSTREQ)) {
        const int rc = requisite_add(info, DS_REQ_POST);
        if (!handed_over(rc)) {
            CH_TRACE(DS, ERROR, "fail to add ds post-requisite, rc %d", rc);
            // The registrations are already gone, but the status is kept, so a later call finds
            // them unregistered and tries the hand-over again.
            return;
        }
    }
    info->status = DS_STATUS_PENDING;
}

// Only a registered content's event signatures are registered again: one
// that waits for its prompts or its event tags stays unregistered.
void ds_content_event_re_reg(ds_content_t *content) {
    if (content == nullptr) return;
    const char *id = content->owner != nullptr ? content->owner->id : "";
    for (uint32_t i = 0; i < content->event_sig_cnt && i < DS_EVENT_SIG_MAX; ++i) {
        ds_event_sig_t *s = &content->event_sigs[i];
        if (!(s->flags & DS_EVENT_SIG_CHANGED)) continue;
        // The mark is cleared before the checks below, so a change is consumed even when the
        // content is not registered or its tags are not bound.
        s->flags &= ~DS_EVENT_SIG_CHANGED;
        if (!(content->flags & DS_FLAG_EVENT_TAGS_BOUND) || !(content->flags & DS_FLAG_REGISTERED)) continue;
        // The old registration has to go first: call_home_ds_event_sig_reg returns 0 at once while
        // the flag is set, and the new spec would not be subscribed.
        if (s->flags & DS_EVENT_SIG_REGISTERED) call_home_ds_event_sig_unreg(s);
        if (call_home_ds_event_spec_translate(s) != 0) {
            CH_TRACE(DS, ERROR, "failed to translate event spec for event signature %d of DS %s", i, id);
            // A failure is traced and the loop goes on, so the other changed event signatures
            // still get their turn.
            continue;
        }
        if (const int rc = call_home_ds_event_sig_reg(s); rc != 0) CH_TRACE(DS, ERROR, "event register failed, rc %d", rc);
    }
}

}  // extern "C"
