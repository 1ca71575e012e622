// When a profile's subscriptions are registered with the event manager.
#include <wob/ch_trace.h>

#include "db/active_event.h"
#include "db/config_record.h"
#include "db/event_group.h"
#include "db/queue_walk.h"
#include "db/profile/subscription.h"

using namespace wob::db;

namespace {

// Decides which subscriptions are registered with the event manager and records the outcome in
// event_id, where 0 means not registered. The update functions compare the conditions with that id
// and act only on a difference, so repeating a refresh does not register an entry twice. The test
// subscription skips these conditions during a refresh and follows the other entries, so its sync
// has to come after theirs.
bool reg_profile_event_condition_check(const ch_profile *p, const ch_profile_event *e) {
    if (ch_get_service_status() != 1) {
        CH_TRACE(DB, TRACE, "Could not reg event, call-home service disabled.");
        return false;
    }
    if (p->anonymous != 1 && !ch_is_contact_email_set()) {
        CH_TRACE(DB, TRACE, "Could not reg event, contact email not set.");
        return false;
    }
    if (p->enabled != 1) {
        CH_TRACE(DB, TRACE, "Could not reg event, profile disabled.");
        return false;
    }
    if (p->anonymous == 1 &&
        !ch_is_event_allow_anonymous(e->spec.event_type, e->spec.event_subtype)) {
        CH_TRACE(DB, TRACE, "Profile in anonymous, event <%s, %s> not allow anonymous",
                 e->spec.event_type, e->spec.event_subtype);
        return false;
    }
    return true;
}

void reg_profile_event(ch_profile_event *e) {
    if (e->event_id != 0) {
        CH_TRACE(DB, TRACE, "Event already registered");
        return;
    }
    const uint32_t id = ch_reg_event(e);
    if (id == 0) {
        // Tried again at the profile's next refresh.
        CH_TRACE(DB, ERROR, "Register event failed");
        return;
    }
    e->event_id = id;
    CH_TRACE(DB, TRACE, "Register event done, eid %d", id);
}

}  // namespace

void unreg_profile_event(ch_profile_event *entry) {
    if (entry->event_id == 0) {
        CH_TRACE(DB, TRACE, "Event not registered");
        return;
    }
    ch_unreg_event(entry->event_id);
    // Without this reset the next update would take the entry for registered and not register it
    // again.
    entry->event_id = 0;
}

void update_one_profile_event(ch_profile *profile, ch_profile_event *entry) {
    const bool allowed = reg_profile_event_condition_check(profile, entry);
    if (allowed && entry->event_id == 0)
        reg_profile_event(entry);
    else if (!allowed && entry->event_id != 0)
        unreg_profile_event(entry);
}

void sync_test_profile_event(ch_profile *profile) {
    ch_profile_event *test = find_test_profile_event(profile);
    if (test == nullptr) return;
    const bool other_registered =
        queue_find<ch_profile_event>(profile->events, [test](const ch_profile_event &e) {
            // The test entry is left out by address; otherwise its own id would keep it registered
            // after the others are gone. With ids 7 for test and 0 for the rest, nothing is found
            // and test is unregistered.
            return &e != test && e.event_id != 0;
        }) != nullptr;
    if (other_registered && test->event_id == 0)
        reg_profile_event(test);
    else if (!other_registered && test->event_id != 0)
        unreg_profile_event(test);
}

void update_event_for_one_profile(ch_profile *profile) {
    ch_profile_event *test = find_test_profile_event(profile);
    queue_for_each<ch_profile_event>(profile->events, [&](ch_profile_event &e) {
        if (&e != test) update_one_profile_event(profile, &e);
    });
    // Reads the ids the walk has just changed: once a disabled profile's other entries are back at
    // 0, this call unregisters the test subscription too.
    sync_test_profile_event(profile);
}

void ch_update_event_for_all_profiles(void) {
    queue_for_each<ch_profile>(*ch_get_all_profiles_q(),
                               [](ch_profile &p) { update_event_for_one_profile(&p); });
}

void unreg_all_profile_events(ch_profile *profile) {
    // The test subscription is in the same queue and is unregistered here as well, so no sync
    // follows.
    queue_for_each<ch_profile_event>(profile->events,
                                     [](ch_profile_event &e) { unreg_profile_event(&e); });
}

int ch_profile_has_active_test_event(ch_profile *profile) {
    const ch_profile_event *test = find_test_profile_event(profile);
    return test != nullptr && test->event_id != 0 ? 1 : 0;
}
