// One event entry, or one multi event, with the event manager.
#include <wob/ch_em.h>
#include <wob/ch_trace.h>

#include <cstring>

#include "ds/active.h"
#include "ds/event/register.h"
#include "ds/queue_range.h"

using wob::ds::in_queue;

namespace {

// The result goes to the event manager as the subscriber's name, so a signature without content or
// owner yields an empty string, not a null pointer.
const char *id_of(const ds_event_sig_t *s) {
    return s->content != nullptr && s->content->owner != nullptr ? s->content->owner->id : "";
}

void clear_corr_ids(ds_event_sig_t *s) {
    for (ds_corr_entry_t *c : in_queue<ds_corr_entry_t>(&s->multi_spec.corr_queue)) c->event_id = 0;
}

}  // namespace

extern "C" {

// The event manager comes first because its id is what the active list files the record under;
// event_id must therefore be set before call_home_ds_active_add runs. An entry that is refused
// keeps the event_id it had.
int call_home_ds_single_event_reg(ds_event_sig_t *event_sig, ds_event_entry_t *entry) {
    const int32_t kind = event_sig->multi ? CH_EM_SUBSCRIBER_DS_MULTI : CH_EM_SUBSCRIBER_DS;
    const uint32_t eid = ch_em_mgr_reg_event(&entry->spec, kind, id_of(event_sig));
    if (eid == 0) return 1023;
    entry->active.event_sig = event_sig;
    entry->active.event_id = eid;
    const int rc = call_home_ds_active_add(&entry->active);
    if (rc != 0) {
        CH_TRACE(DS, ERROR, "Fail to add to active events list");
        // The subscription is already live here, so it is taken back and the id zeroed; the caller
        // then sees an entry that holds no registration.
        ch_em_mgr_unreg_event(eid);
        entry->active.event_id = 0;
        return rc;
    }
    CH_TRACE(DS, TRACE, "Reg event done, eid %d", eid);
    return 0;
}

int call_home_ds_single_event_unreg(ds_event_entry_t *entry) {
    CH_TRACE(DS, TRACE, "Unreg event with eid %d", entry->active.event_id);
    ch_em_mgr_unreg_event(entry->active.event_id);
    // Clearing the id before the removal does no harm: the list finds a record by its identity and
    // keeps its own copy of the id it was listed with.
    entry->active.event_id = 0;
    return call_home_ds_active_del(&entry->active);
}

uint32_t event_spec_eid_get(const char *etag, const qel_queue *entries) {
    // The first entry with the tag decides, even when its id is still 0; a later entry with the
    // same tag is not looked at.
    for (const ds_event_entry_t *e : in_queue<ds_event_entry_t>(entries))
        if (std::strcmp(e->etag, etag) == 0) return e->active.event_id;
    CH_TRACE(DS, ERROR, "Event tag \"%s\" not found.", etag);
    return 0;
}

int multi_event_spec_corr_eid_fill(ds_event_sig_t *event_sig) {
    for (ds_corr_entry_t *c : in_queue<ds_corr_entry_t>(&event_sig->multi_spec.corr_queue)) {
        // The ids come from the entries' active records, so the members have to be registered
        // before this runs. If the first tag resolves to 7 and the second has no entry, the 7 is
        // wiped again and 1 returned.
        c->event_id = event_spec_eid_get(c->event_tag, &event_sig->entries);
        if (c->event_id == 0) {
            CH_TRACE(DS, ERROR, "Fail to fill eid in correlation queue.");
            clear_corr_ids(event_sig);
            return 1;
        }
    }
    return 0;
}

int call_home_ds_multi_event_reg(ds_event_sig_t *event_sig) {
    if (qel_queue_empty(&event_sig->multi_spec.corr_queue)) {
        CH_TRACE(DS, ERROR, "No event correlation for multi event.");
        return 1;
    }
    if (multi_event_spec_corr_eid_fill(event_sig) != 0) return 1;
    const uint32_t gid = ch_em_mgr_reg_multi_event(&event_sig->multi_spec);
    if (gid == 0) {
        clear_corr_ids(event_sig);
        return 1022;
    }
    event_sig->group_id = static_cast<int32_t>(gid);
    return 0;
}

void call_home_ds_multi_event_unreg(ds_event_sig_t *event_sig) {
    CH_TRACE(DS, TRACE, "Unreg multi event with egid %d", event_sig->group_id);
    ch_em_mgr_unreg_multi_event(static_cast<uint32_t>(event_sig->group_id));
    event_sig->group_id = 0;
    clear_corr_ids(event_sig);
}

}  // extern "C"
