/*
 * Ties event ids to profile entries through one queue of heap records. Registration asks the event
 * manager first, because it issues the id, and is undone when the record cannot be queued. Lookups
 * scan the queue from its head. Records only point at their entries, so an entry must be
 * unregistered before it is freed.
 */
#include "db/active_event.h"

#include <qel/qel_queue.h>
#include <wob/ch_trace.h>

#include <cstdlib>

#include "db/hooks.h"
#include "db/queue_array.h"
#include "db/result.h"

using namespace wob::db;

namespace {

struct ActiveEvent {
    // Must stay the first member, since the queue is handed the address of the record itself.
    qel_queue_elem link;
    uint32_t event_id; /* never 0 */
    ch_profile_event *entry;
};

qel_queue g_active;

// Stops as soon as fn returns true. The next link is read after fn returns, so fn must not free or
// unqueue a record and then let the walk continue.
template <class Fn>
void for_each(Fn &&fn) {
    for (void *p = qel_queue_peek_head(&g_active); p != nullptr; p = qel_queue_get_next(p))
        if (fn(*static_cast<ActiveEvent *>(p))) return;
}

ActiveEvent *find(uint32_t id) {
    ActiveEvent *found = nullptr;
    for_each([&](ActiveEvent &a) {
        if (a.event_id == id) found = &a;
        return found != nullptr;
    });
    return found;
}

}  // namespace

void ch_init_active_events(void) {
    while (void *a = qel_queue_dequeue(&g_active)) std::free(a);
    qel_queue_init(&g_active, 0);
}

uint32_t ch_reg_event(ch_profile_event *entry) {
    if (entry == nullptr) return 0;
    const uint32_t id =
        wob::db::reg_event(&entry->spec, CH_SUBSCRIBER_PROFILE, entry->subscriber_name);
    if (id == 0) {
        CH_TRACE(DB, ERROR, "Reg event on event manager failed.");
        return 0;
    }
    auto *a = static_cast<ActiveEvent *>(std::calloc(1, sizeof(ActiveEvent)));
    if (a == nullptr) {
        CH_TRACE(DB, ERROR, "Calloc error for active event.");
    } else if (qel_queue_enqueue(&g_active, a) == nullptr) {
        CH_TRACE(DB, ERROR, "Enqueue error for active event.");
        std::free(a);
        a = nullptr;
    }
    if (a == nullptr) {
        wob::db::unreg_event(id);
        return 0;
    }
    // The record is already queued with id 0 at this point; the database lock keeps others from
    // seeing it half filled.
    a->event_id = id;
    a->entry = entry;
    return id;
}

void ch_unreg_event(uint32_t id) {
    // The event manager is told even when no record turns up below.
    wob::db::unreg_event(id);
    ActiveEvent *a = find(id);
    if (a == nullptr) {
        CH_TRACE(DB, ERROR, "Could not get active event on unreg, eid %d", id);
        return;
    }
    qel_queue_unqueue(&g_active, a);
    std::free(a);
}

ch_profile_event *ch_get_profile_event_from_eid(uint32_t id) {
    ActiveEvent *a = find(id);
    if (a == nullptr) {
        CH_TRACE(DB, ERROR, "Could not get profile info for eid %d", id);
        return nullptr;
    }
    return a->entry;
}

int ch_get_all_active_events(ch_profile_event **events, uint32_t *count) {
    if (events == nullptr || count == nullptr) return kInvalidParam;
    const bool ok = queue_to_array<ch_profile_event, ActiveEvent>(
        g_active, events, count, [](ActiveEvent &a, ch_profile_event &out) {
            // A plain struct copy: any pointer member still refers to what the original entry
            // points to.
            out = *a.entry;
            out.link.next = nullptr;  // the copy is on no queue
        });
    if (!ok) {
        CH_TRACE(DB, ERROR, "Calloc failed for all active events.");
        return kNoMemory;
    }
    return kOk;
}
