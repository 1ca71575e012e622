// The manager operations of statistics, events, the rate limit and the
// on-demand recipients.
#include <wob/ch_trace.h>

#include "db/active_event.h"
#include "db/stats/db_stats.h"
#include "db/event_group.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "db/stats/rate_limit.h"

using namespace wob::db;

void ch_mgr_update_stats(const ch_send_info *send_info, int32_t count, int kind) {
    locked([&] { ch_db_update_stats(send_info, count, kind); });
}
void ch_mgr_clear_all_stats(void) { locked([] { ch_db_clear_all_stats(); }); }
void ch_mgr_apply_global_stats_entry(const ch_stats_entry *record) {
    locked([&] { ch_db_apply_global_stats_entry(record); });
}
void ch_mgr_gsync_global_stats(void) { locked([] { ch_db_gsync_global_stats(); }); }
void ch_mgr_gsync_all_profile_stats(void) { locked([] { ch_db_gsync_all_profile_stats(); }); }

// A null or empty name skips the lookup and passes a null profile on to ch_db_get_stats_entry. A
// name that isn't empty but unknown gives kProfileNotFound and leaves entry unwritten.
int ch_mgr_get_stats_entry(const char *name, ch_stats_entry *entry) {
    if (name == nullptr || name[0] == '\0')
        return locked([&] { return ch_db_get_stats_entry(nullptr, entry); });
    return with_profile(name, [&](ch_profile *p) { return ch_db_get_stats_entry(p, entry); });
}

// The lookup is written out instead of using with_profile, because this function has no result to
// carry kProfileNotFound; an unknown name is logged and the record dropped. Lookup and update
// share one locked section, so the profile can't be removed between them by another holder of the
// lock.
void ch_mgr_apply_profile_stats_entry(const char *name, const ch_stats_entry *record) {
    locked([&] {
        ch_profile *p = ch_get_profile(name);
        if (p == nullptr)
            CH_TRACE(DB, ERROR, "Profile \"%s\" not found.", name == nullptr ? "" : name);
        else
            ch_db_apply_profile_stats_entry(p, record);
    });
}

int ch_mgr_get_all_active_events(ch_profile_event **events, uint32_t *count) {
    return locked([&] { return ch_get_all_active_events(events, count); });
}
int ch_mgr_get_all_event_groups(ch_event_group **groups, uint32_t *count) {
    return locked([&] { return ch_get_all_event_groups(groups, count); });
}

int ch_mgr_is_rate_limit_threshold_exceeded(void) {
    // The answer is 1 or 0, not a result code; a caller that tests it against kOk would read it
    // wrongly.
    return locked([] { return ch_is_rate_limit_threshold_exceeded() ? 1 : 0; });
}
void ch_mgr_process_rate_limit_timer_event(void) {
    locked([] { ch_process_rate_limit_timer_event(); });
}

// By its type *names points to rows of 32 bytes, so (*names)[i] is one name and stepping the
// pointer moves a whole row.
int ch_mgr_get_profile_for_ondemand_event_msg(const char *type, const char *subtype, char (**names)[32],
                                              uint32_t *count) {
    return locked([&] { return ch_get_profile_for_ondemand_event_msg(type, subtype, names, count); });
}
