/*
 * Keeps message counters in one global table and in a table inside each profile, and hands changed
 * entries to the mirror functions. An update counts globally first and only then looks for the
 * profile, so a message whose profile no longer exists still shows in the global figures. Records
 * received from the other unit come in through the apply functions, which do not mirror and so
 * send nothing back. Clearing and bulk resynchronisation share the same table walks and differ in
 * the flag they pass.
 */
#include "db/stats/db_stats.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include "db/hooks.h"
#include "db/queue_walk.h"
#include "db/result.h"
#include "db/stats/stats.h"

using namespace wob::db;

namespace {

qel_queue g_global_stats;

constexpr bool kChange = false;
constexpr bool kBulk = true;

void sync_global(qel_queue &table, bool flag) {
    queue_for_each<ch_stats_entry>(
        table, [flag](ch_stats_entry &e) { mirror_global_entry(&e, flag); });
}

// The profile name goes along with each entry, because the same key can occur in the tables of
// several profiles.
void sync_profile(ch_profile &p, bool flag) {
    queue_for_each<ch_stats_entry>(
        p.stats, [&p, flag](ch_stats_entry &e) { mirror_profile_entry(p.name, &e, flag); });
}

template <class Fn>
void for_each_profile(Fn &&fn) {
    queue_for_each<ch_profile>(*ch_get_all_profiles_q(), fn);
}

}  // namespace

void ch_db_init_stats(void) {
    // Destroying first releases the entries of an earlier run before the table is set up again.
    ch_stats_destroy(&g_global_stats);
    ch_stats_init(&g_global_stats);
}

void ch_db_update_stats(const ch_send_info *info, int32_t count, int kind) {
    if (info == nullptr) return;
    CH_TRACE(DB, TRACE, "Updating db stats, cnt %d, counter type %d", count, kind);
    const ch_stats_key &key = info->stats_key;
    CH_TRACE(DB, TRACE, "Updating global stats.");
    ch_stats_update_counter(&g_global_stats, &key, kind, count);
    CH_TRACE(DB, TRACE, "Do HA sync on global stats.");
    // The lookup follows the update because the mirror is given the whole entry with its new
    // totals, not the count that was added.
    if (ch_stats_entry *e = ch_stats_find_entry(&g_global_stats, &key))
        mirror_global_entry(e, kChange);
    else
        CH_TRACE(DB, ERROR, "Stats entry not found.");

    // One byte beyond the longest name leaves room for the NUL.
    char name[CH_PROFILE_NAME_MAX + 1];
    safe_strncpy(name, info->profile_name, CH_PROFILE_NAME_MAX);
    if (name[0] == '\0') {
        CH_TRACE(DB, TRACE, "No need to update profile's stats.");
        return;
    }
    ch_profile *p = ch_get_profile(name);
    if (p == nullptr) {
        CH_TRACE(DB, TRACE, "Profile \"%s\" not exist, no need to update stats", name);
        return;
    }
    CH_TRACE(DB, TRACE, "Updating profile \"%s\" stats", p->name);
    ch_stats_update_counter(&p->stats, &key, kind, count);
    CH_TRACE(DB, TRACE, "Do HA sync on profile \"%s\" stats.", p->name);
    if (ch_stats_entry *e = ch_stats_find_entry(&p->stats, &key))
        mirror_profile_entry(p->name, e, kChange);
    else
        CH_TRACE(DB, ERROR, "Stats entry not found.");
}

int ch_db_get_stats_entry(ch_profile *profile, ch_stats_entry *entry) {
    if (entry == nullptr) return kInvalidParam;
    return static_cast<int>(
        ch_stats_get_entry(profile != nullptr ? &profile->stats : &g_global_stats, entry));
}

void ch_db_clear_all_stats(void) {
    ch_stats_clear(&g_global_stats);
    // Has to follow the clear, or the old counts would be mirrored.
    sync_global(g_global_stats, kChange);
    for_each_profile([](ch_profile &p) {
        ch_stats_clear(&p.stats);
        sync_profile(p, kChange);
    });
}

void ch_db_apply_global_stats_entry(const ch_stats_entry *record) {
    if (record == nullptr) return;
    const ch_stats_key &k = record->key;
    // The precision ends each text after 31 bytes even when no NUL has been met.
    CH_TRACE(DB, TRACE, "Apply to global stats for <%.31s, %.31s>, transport %d, subscription %d",
             k.event_type, k.event_subtype, k.transport_method, k.subscribed_type);
    ch_stats_apply_entry(&g_global_stats, record);
}

void ch_db_apply_profile_stats_entry(ch_profile *profile, const ch_stats_entry *record) {
    if (profile == nullptr || record == nullptr) return;
    const ch_stats_key &k = record->key;
    CH_TRACE(DB, TRACE,
             "Apply to profile \"%s\" stats, <%.31s, %.31s>, transport %d, subscription %d",
             profile->name, k.event_type, k.event_subtype, k.transport_method, k.subscribed_type);
    CH_TRACE(DB, TRACE, "Inqueue/Success/Failed/Drop %d/%d/%d/%d", record->inqueue,
             record->success, record->failed, record->drop);
    ch_stats_apply_entry(&profile->stats, record);
}

void ch_db_gsync_global_stats(void) {
    CH_TRACE(API, TRACE, "Do gsync on WOB global stats.");
    sync_global(g_global_stats, kBulk);
}

void ch_db_gsync_all_profile_stats(void) {
    CH_TRACE(API, TRACE, "Do gsync on all profile's stats.");
    for_each_profile([](ch_profile &p) { sync_profile(p, kBulk); });
}
