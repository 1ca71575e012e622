// Multi-event correlation.
#include "em/multi_event.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include "em/callback.h"
#include "em/copy_out.h"
#include "em/registry.h"
#include "em/timer.h"

namespace {

// Owns the multi events; registrations refer to them by plain pointers. Group ids start at 1
// because 0 is the failure result of a registration. Callers hold the event-manager mutex.
struct MultiDb {
    std::map<uint32_t, std::unique_ptr<ch_em_multi_event>> by_id;
    uint32_t next_group_id = 1;
};
MultiDb *g_multi = nullptr;

MultiDb &multi_db() {
    if (g_multi == nullptr) g_multi = new MultiDb;
    return *g_multi;
}

// Clears the counts per member event, but not how often the whole correlation has come true, nor
// the saved events.
void reset_progress(ch_em_multi_event &me) {
    for (ds_corr_entry_t &c : me.corr) c.occurs = 0;
}

// Hands the saved events to one callback, oldest first, and empties the queue. It is emptied even
// when the callback block cannot be had, so old events do not turn up in a later delivery.
void deliver(ch_em_multi_event &me) {
    if (me.saved.empty()) return;
    ch_em_event_cb_info *info = ch_em_alloc_cb_info(me.kind, int32_t(me.saved.size()));
    if (info != nullptr) {
        int32_t i = 0;
        for (const ch_em_event_ctx_info &ctx : me.saved) info->ctx[i++] = ctx;
        ch_em_start_event_cb(info);
    }
    me.saved.clear();
    CH_TRACE(EM, TRACE, "Clean multi event context queue.");
}

void fire(ch_em_multi_event &me) {
    me.window_open = false;
    me.occurred = 0;
    // The period leaf is left to expire, finding the period over: a stop
    // here would wait for a handler of it, which may be waiting for the
    // mutex this runs under.
    me.period_running = false;
    // With a delay the saved events stay queued and waiting blocks further member events; the
    // delay expiry then calls deliver. Without one they are delivered at once.
    if (me.delay != 0 && !me.waiting) {
        qel_mgd_timer_leaf_start(me.delay_leaf, me.delay);
        me.waiting = true;
        return;
    }
    deliver(me);
}

// Drops the "EM Own" registration of a multi event that is going.
void drop_start_reg(ch_em_multi_event &me) {
    if (me.start_reg == 0) return;
    // The back pointer is cleared before the unregistration, as the entry can no longer be looked
    // up afterwards.
    if (ch_em_reg_entry *reg = ch_em_find_reg(me.start_reg)) reg->multi = nullptr;
    ch_em_unreg_event(me.start_reg);
    me.start_reg = 0;
}

}  // namespace

// Retires the leaves instead of freeing them here, since this runs under the mutex;
// em_database_unlock frees the retired ones after letting go of it.
ch_em_multi_event::~ch_em_multi_event() {
    ch_em_retire_timer(period_leaf);
    ch_em_retire_timer(delay_leaf);
}

// Starts over with an empty table and with group ids from 1 again.
void ch_em_init_multi_events() {
    delete g_multi;
    g_multi = new MultiDb;
}

ch_em_multi_event *ch_em_find_multi(uint32_t group_id) {
    MultiDb &db = multi_db();
    auto it = db.by_id.find(group_id);
    return it == db.by_id.end() ? nullptr : it->second.get();
}

// Evaluates strictly left to right, with no precedence of and over or. For A, or B, and C with
// only A hit, the result goes true, true, false, where precedence would have given true. The first
// entry should carry DS_CORR_OPER_NONE: the result starts false, so a leading and stays false. An
// empty list or an unknown last operator gives false.
bool ch_em_eval_corr(const std::vector<ds_corr_entry_t> &corr) {
    bool result = false;
    for (const ds_corr_entry_t &c : corr) {
        const bool hit = c.occurs >= c.threshold;
        switch (c.oper) {
        case DS_CORR_OPER_NONE: result = hit; break;
        case DS_CORR_OPER_AND: result = result && hit; break;
        case DS_CORR_OPER_OR: result = result || hit; break;
        case DS_CORR_OPER_AND_NOT: result = result && !hit; break;
        default: result = false; break;
        }
        CH_TRACE(EM, TRACE,
                 "current eid %u, result %d, overall %d, oper %u, already occurs %u, threshold %u",
                 c.event_id, int(hit), int(result), c.oper, c.occurs, c.threshold);
    }
    CH_TRACE(EM, TRACE, "corr queue evaluation result is %d", int(result));
    return result;
}

// Runs for each event of a member registration: saves the event, counts it, and fires once the
// correlation has come true often enough. Take A twice and B once, with threshold 2: the events A,
// B, A complete it and set occurred to 1, and a second A, B, A sets it to 2 and fires.
void ch_em_multi_member_event(ch_em_reg_entry &reg, const ch_event &event) {
    ch_em_multi_event *me = reg.multi;
    if (me == nullptr) {
        CH_TRACE(EM, TRACE, "Multi event not created");
        return;
    }
    // While a delayed delivery is due, member events are dropped, neither saved nor counted, so
    // they cannot mix with the set that already fired.
    if (me->waiting) {
        CH_TRACE(EM, TRACE, "Waiting to publish last multi event");
        return;
    }
    if (me->has_cron && !me->window_open) {
        CH_TRACE(EM, TRACE, "has period start cron & time win not open");
        return;
    }
    CH_TRACE(EM, TRACE, "Save event %u context to multi event", reg.event_id);
    // An and-not correlation past its excluded event can never fire: keep
    // only the newest events.
    if (me->saved.size() >= CH_EM_MULTI_SAVED_MAX) me->saved.pop_front();
    me->saved.push_back(ch_em_event_ctx_info{reg.event_id, event});
    // Without a cron start the period runs from the first saved event. Later events do not restart
    // it, so it limits the whole collection and not the gap between two events.
    if (me->period != 0 && !me->period_running) {
        CH_TRACE(EM, TRACE, "Start multi event %u period timer", me->group_id);
        qel_mgd_timer_leaf_start(me->period_leaf, me->period);
        me->period_running = true;
    }
    for (ds_corr_entry_t &c : me->corr) {
        if (c.event_id == reg.event_id) {
            ++c.occurs;
            break;
        }
    }
    if (!ch_em_eval_corr(me->corr)) return;
    // The next round of the correlation counts from zero, while the saved events and the period
    // carry on until the threshold is met or the period ends.
    reset_progress(*me);
    CH_TRACE(EM, TRACE, "Reset multi event correlation queue.");
    ++me->occurred;
    CH_TRACE(EM, TRACE, "multi event occured %u, threshold %u", me->occurred, me->threshold);
    if (me->occurred >= me->threshold) fire(*me);
}

// Opens the window in which member events count. With a period, its expiry closes the window
// again; with period 0 it stays open until the multi event fires. A further hit while the period
// runs does not extend it.
void process_period_start_timer(ch_em_reg_entry &reg) {
    ch_em_multi_event *me = reg.multi;
    if (me == nullptr) {
        CH_TRACE(EM, ERROR, "No multi event found.");
        return;
    }
    CH_TRACE(EM, TRACE, "multi event %u cron timer hit,", me->group_id);
    me->window_open = true;
    if (me->period != 0 && !me->period_running) {
        CH_TRACE(EM, TRACE, "start multi event period timer");
        qel_mgd_timer_leaf_start(me->period_leaf, me->period);
        me->period_running = true;
    }
}

extern "C" {

// Checks all members before changing anything outside the new object, so the early returns just
// drop it. Answers the group id, or 0 on failure. The members must be registered beforehand.
uint32_t ch_em_reg_multi_event(const ds_multi_event_spec_t *spec) {
    if (spec == nullptr) return 0;
    MultiDb &db = multi_db();
    std::unique_ptr<ch_em_multi_event> me(new (std::nothrow) ch_em_multi_event);
    if (!me) {
        CH_TRACE(EM, ERROR, "Calloc error on multi event trigger.");
        return 0;
    }
    me->has_cron = spec->period_start[0] != '\0';
    safe_strncpy(me->period_start, spec->period_start, sizeof me->period_start - 1);
    me->period = spec->period;
    me->delay = spec->delay;
    me->threshold = spec->occurs;

    if (qel_queue_peek_head(const_cast<qel_queue *>(&spec->corr_queue)) == nullptr) {
        CH_TRACE(EM, ERROR, "corr queue is empty");
        return 0;
    }
    for (auto *c = static_cast<ds_corr_entry_t *>(
             qel_queue_peek_head(const_cast<qel_queue *>(&spec->corr_queue)));
         c != nullptr; c = static_cast<ds_corr_entry_t *>(qel_queue_get_next(c))) {
        ch_em_reg_entry *member = ch_em_find_reg(c->event_id);
        if (member == nullptr) {
            CH_TRACE(EM, ERROR, "event with eid %u not found in multi event", c->event_id);
            return 0;
        }
        // A member of another multi event stays with it.
        if (member->multi != nullptr) {
            CH_TRACE(EM, ERROR, "event with eid %u already in multi event", c->event_id);
            return 0;
        }
        // Each member overwrites the kind, so the last one in the queue decides which kind of
        // subscriber gets the callback.
        me->kind = member->kind;
        // The running count starts at zero here; an occurs value in the caller's entry is not
        // taken over.
        ds_corr_entry_t copy{};
        copy.event_id = c->event_id;
        copy.oper = c->oper;
        copy.threshold = c->threshold;
        me->corr.push_back(copy);
    }

    // The id is used up even if a later step fails, so ids may have gaps. It is needed now because
    // the timers are created with it.
    me->group_id = db.next_group_id++;
    if (me->has_cron) {
        ch_event_spec cron{};
        safe_strncpy(cron.event_type, CH_EM_TIMER_EVENT_TYPE, sizeof cron.event_type - 1);
        safe_strncpy(cron.event_subtype, "cron", sizeof cron.event_subtype - 1);
        cron.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
        cron.event_severity = 1;
        safe_strncpy(cron.event_param, me->period_start, sizeof cron.event_param - 1);
        // The period start is itself a registration for a cron timer event, owned by the event
        // manager. Its back pointer is how process_period_start_timer finds this multi event.
        me->start_reg = ch_em_reg_event(&cron, CH_EM_SUBSCRIBER_EM_OWN, "EM Own");
        if (me->start_reg == 0) return 0;
        ch_em_find_reg(me->start_reg)->multi = me.get();
    }
    bool leaves_ok = true;
    if (me->period != 0) {
        me->period_leaf = ch_em_create_timer(CH_EM_TIMER_MULTI_PERIOD, me->group_id);
        leaves_ok = me->period_leaf != nullptr;
    }
    if (leaves_ok && me->delay != 0) {
        me->delay_leaf = ch_em_create_timer(CH_EM_TIMER_MULTI_DELAY, me->group_id);
        leaves_ok = me->delay_leaf != nullptr;
    }
    if (!leaves_ok) {
        CH_TRACE(EM, ERROR, "Fail to create timer");
        // The cron registration already points at this object, so it must go before the object
        // does. A leaf created so far is retired by the destructor.
        drop_start_reg(*me);
        return 0;
    }
    // Members are linked last, when nothing more is checked, so a refused registration leaves no
    // member pointing at a destroyed object. The move into the map changes the owner but not the
    // address.
    for (const ds_corr_entry_t &c : me->corr) ch_em_find_reg(c.event_id)->multi = me.get();
    const uint32_t id = me->group_id;
    db.by_id.emplace(id, std::move(me));
    return id;
}

// Also unregisters the member events themselves, not just the group.
void ch_em_unreg_multi_event(uint32_t group_id) {
    CH_TRACE(EM, TRACE, "Unregister multi event, egid %u", group_id);
    if (group_id == 0) return;
    MultiDb &db = multi_db();
    auto it = db.by_id.find(group_id);
    if (it == db.by_id.end()) {
        CH_TRACE(EM, ERROR, "Multi event with egid %u not found", group_id);
        return;
    }
    ch_em_multi_event &me = *it->second;
    for (const ds_corr_entry_t &c : me.corr) {
        // Cut the link first, so the member no longer refers to the group while it is being
        // unregistered. A member that is already gone is tolerated.
        if (ch_em_reg_entry *member = ch_em_find_reg(c.event_id)) member->multi = nullptr;
        ch_em_unreg_event(c.event_id);
    }
    drop_start_reg(me);
    // Destroys the object and retires its leaves; me must not be used from here on.
    db.by_id.erase(it);
    CH_TRACE(EM, TRACE, "Unregister multi event with egid %u done.", group_id);
}

void ch_em_process_multi_event_timer_up(uint16_t type, uint32_t group_id) {
    ch_em_multi_event *me = ch_em_find_multi(group_id);
    if (me == nullptr) {
        CH_TRACE(EM, TRACE, "Multi event %u not found on timer %d up", group_id, int(type));
        return;
    }
    // An expiry that raced with a fire, a reset or a restart of its leaf is
    // stale: the leaf is running again, or no longer meant to be.
    if (type == CH_EM_TIMER_MULTI_PERIOD) {
        if (!me->period_running || qel_mgd_timer_leaf_running(me->period_leaf)) return;
        CH_TRACE(EM, TRACE, "multi event %u period timer up,", group_id);
        // The period ended before the threshold was met: all partial progress is dropped, and with
        // a cron start nothing counts until the next hit.
        me->window_open = false;
        me->period_running = false;
        me->occurred = 0;
        reset_progress(*me);
        me->saved.clear();
    } else if (type == CH_EM_TIMER_MULTI_DELAY) {
        if (!me->waiting || qel_mgd_timer_leaf_running(me->delay_leaf)) return;
        CH_TRACE(EM, TRACE, "multi event %u delay timer up,", group_id);
        // Cleared before the delivery, so member events are collected again from here on.
        me->waiting = false;
        deliver(*me);
    }
}

// The map is ordered by id, so the groups come out in ascending order of group id.
int ch_em_get_reg_multi_events(ch_em_multi_event_info **array, uint32_t *count) {
    return ch_em_copy_out(
        multi_db().by_id, array, count,
        [](ch_em_multi_event_info &r, const auto &item) {
            const ch_em_multi_event &me = *item.second;
            r.group_id = me.group_id;
            // Reports the configured threshold, not how often the correlation has come true so
            // far.
            r.occurs = me.threshold;
            // Copies the size of the target, so the source array must be at least as long.
            std::memcpy(r.period_start, me.period_start, sizeof r.period_start);
            r.period = me.period;
            r.delay = me.delay;
        },
        [] { CH_TRACE(EM, ERROR, "Calloc error for multi reg events."); });
}

int ch_em_get_reg_multi_event_corr(uint32_t group_id, ds_corr_entry_t **array, uint32_t *count) {
    const ch_em_multi_event *me = ch_em_find_multi(group_id);
    // An unknown group gives 1 with the outputs set to null and 0, so the caller does not read
    // stale values. Either output pointer may be null here.
    if (me == nullptr) {
        if (array != nullptr) *array = nullptr;
        if (count != nullptr) *count = 0;
        return 1;
    }
    return ch_em_copy_out(
        me->corr, array, count, [](ds_corr_entry_t &r, const ds_corr_entry_t &c) { r = c; },
        [] { CH_TRACE(EM, ERROR, "Calloc error for event corr."); });
}

}  // extern "C"
