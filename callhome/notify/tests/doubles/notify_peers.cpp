/*
 * Stands in for the database side of notification with one set of globals: a test loads profiles,
 * subscriptions and canned results through NotifyPeers, notification calls the extern "C"
 * functions, and the test reads back what they recorded. Both collections by subscription and on
 * demand meet in profile_part, which copies the profile out of the globals before it takes the
 * database lock to fill the caller's info. The globals outlive a single use, so reset() has to
 * come before a test sets anything up.
 */
#include "notify_peers.h"

#include <wob/ch_db.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_string.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "db/config_record.h"
#include "db/mgr/mgr.h"
#include "db/profile/profile.h"
#include "db/stats/rate_limit.h"

namespace wob::test {
namespace {

// Guards the globals below, which the test body and notification's threads both touch. No function
// here takes the database lock while holding it, so the two locks cannot deadlock through this
// code; keep that order when adding one.
std::mutex g_mu;
std::vector<FakeProfile> g_profiles;
std::map<uint32_t, std::string> g_subscriptions;
int g_test_rc = 0;
uint16_t g_test_reasons = 0;
int g_send_rc = 0;
std::vector<std::string> g_qualified;
std::vector<StatsCall> g_stats;
int g_rate_checks = 0;
std::vector<Collection> g_collections;
int g_collect_profile_calls = 0;

std::string thread_name() {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The caller holds g_mu and copies what it needs before letting go, since the pointer leads into
// g_profiles. Case does not matter ("OPS" finds "ops"), and of two equal names the first wins.
const FakeProfile *find_profile(const std::string &name) {
    for (const FakeProfile &p : g_profiles)
        if (strcasecmp(p.name.c_str(), name.c_str()) == 0) return &p;
    return nullptr;
}

// Null stands for "no such destination", which fill_profile tests for; a non-empty list becomes a
// malloc'ed copy that leaves with the info.
char *dup_or_null(const std::string &s) { return s.empty() ? nullptr : strdup(s.c_str()); }

// The profile's part, as the database's collection fills it.
int fill_profile(const FakeProfile &p, ch_notify_info *info) {
    info->msg_size_limit = p.size_limit;
    info->msg_format = p.format;
    info->anonymous = p.anonymous ? 1 : 0;
    safe_strncpy(info->send_info.profile_name, p.name.c_str(), 31);
    info->send_info.url_list = dup_or_null(p.urls);
    // Without a mail server the field keeps what the caller brought, so info has to arrive
    // cleared. A profile with recipients only then has no destination left and answers 11.
    if (ch_is_mail_server_set()) info->send_info.recipient_list = dup_or_null(p.recipients);
    if (info->send_info.url_list == nullptr && info->send_info.recipient_list == nullptr) return 11;
    return 0;
}

// The database's part of a collection: the fake profile's fields under the
// real lock, the real configuration copy and the profile's actions.
int profile_part(ch_notify_info *info, const std::string &profile, uint16_t subscribed,
                 uint32_t event_id, bool by_subscription, ch_event_action **actions,
                 uint32_t *count) {
    // A copy, so the work below goes on without g_mu even if a test replaces the profiles
    // meanwhile.
    FakeProfile p;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Recorded before the lookup, so a collection that finds no profile still shows up in
        // collections().
        g_collections.push_back({profile, info->event, thread_name(), event_id});
        const FakeProfile *found = find_profile(profile);
        if (found == nullptr) return by_subscription ? 1 : 18;
        p = *found;
    }
    // Held over both steps, so the mail server check and the configuration copy see the same
    // record.
    ch_database_lock();
    int rc = fill_profile(p, info);
    if (rc == 0) {
        info->send_info.stats_key.subscribed_type = by_subscription ? p.subscribed_type : subscribed;
        // Has to follow fill_profile, which sets the anonymous flag passed here.
        ch_cp_db_for_msg_build(info->anonymous, &info->config);
    }
    ch_database_unlock();
    if (rc != 0) return rc;
    *count = static_cast<uint32_t>(p.actions.size());
    *actions = static_cast<ch_event_action *>(std::calloc(p.actions.size() + 1, sizeof(ch_event_action)));
    // The spare element requested above avoids a zero-size calloc, which may return null; a
    // profile without actions therefore gives a valid array and a count of 0, and null means out
    // of memory. The array passes to the caller.
    if (*actions == nullptr) return 2;
    std::copy(p.actions.begin(), p.actions.end(), *actions);
    return 0;
}

}  // namespace

void NotifyPeers::reset() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_profiles.clear();
    g_subscriptions.clear();
    g_test_rc = g_send_rc = 0;
    g_test_reasons = 0;
    g_qualified.clear();
    g_stats.clear();
    g_rate_checks = 0;
    g_collections.clear();
    g_collect_profile_calls = 0;
}

// Replacing the list also changes what the handles from ch_get_profile refer to, as they are
// positions in it.
void NotifyPeers::set_profiles(std::vector<FakeProfile> profiles) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_profiles = std::move(profiles);
}

void NotifyPeers::subscribe(uint32_t event_id, const std::string &profile) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_subscriptions[event_id] = profile;
}

void NotifyPeers::set_test_check(int rc, uint16_t reasons) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_test_rc = rc;
    g_test_reasons = reasons;
}

void NotifyPeers::set_send_check(int rc) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_send_rc = rc;
}

void NotifyPeers::set_qualified(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_qualified = std::move(names);
}

// Hands out a copy, so a test can poll while other threads go on adding.
std::vector<StatsCall> NotifyPeers::stats() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_stats;
}

int NotifyPeers::rate_checks() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_rate_checks;
}

std::vector<Collection> NotifyPeers::collections() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_collections;
}

int NotifyPeers::collect_profile_calls() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_collect_profile_calls;
}

ch_event_action action(const char *command, bool anonymous_allowed) {
    ch_event_action a{};
    a.type = CH_EVENT_ACTION_CLI;
    a.anonymous_allowed = anonymous_allowed ? 1 : 0;
    safe_strncpy(a.param, command, sizeof a.param - 1);
    return a;
}

}  // namespace wob::test

using namespace wob::test;

extern "C" {

int ch_mgr_collect_event_profile_part(ch_notify_info *info, uint32_t event_id,
                                      ch_event_action **actions, uint32_t *count) {
    std::string profile;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        auto it = g_subscriptions.find(event_id);
        // An unknown id leaves the name empty; profile_part records that and answers 1 unless a
        // profile has an empty name.
        if (it != g_subscriptions.end()) profile = it->second;
    }
    return profile_part(info, profile, 0, event_id, true, actions, count);
}

int ch_mgr_collect_ondemand_profile_part(ch_notify_info *info, const char *profile,
                                         ch_event_action **actions, uint32_t *count) {
    // 8 is the subscribed type that on-demand messages carry in their statistics key, in place of
    // the profile's own; the recorded event id is 0.
    return profile_part(info, profile != nullptr ? profile : "", 8, 0, false, actions, count);
}

void ch_mgr_update_stats(const ch_send_info *info, int32_t count, int kind) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_stats.push_back({info->profile_name, info->stats_key, static_cast<uint32_t>(count), kind});
}

int ch_mgr_is_rate_limit_threshold_exceeded(void) {
    {
        // Its own scope, so g_mu is free again before the database lock is taken.
        std::lock_guard<std::mutex> lock(g_mu);
        ++g_rate_checks;
    }
    ch_database_lock();
    const bool over = ch_is_rate_limit_threshold_exceeded();
    ch_database_unlock();
    return over ? 1 : 0;
}

int ch_mgr_ondemand_test_profile(const char *, uint16_t *reasons) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A result of 18 leaves the caller's reasons untouched; any other result, 0 included,
    // overwrites them.
    if (g_test_rc != 18 && reasons != nullptr) *reasons = g_test_reasons;
    return g_test_rc;
}

int ch_mgr_ondemand_send_event_msg_check(const char *, const char *, const char *) {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_send_rc;
}

int ch_mgr_get_profile_for_ondemand_event_msg(const char *, const char *, char (**names)[32],
                                              uint32_t *count) {
    std::lock_guard<std::mutex> lock(g_mu);
    *names = nullptr;
    *count = 0;
    // The outputs are cleared first, so a caller that gets 19 sees null and 0.
    if (g_qualified.empty()) return 19;
    *names = static_cast<char(*)[32]>(std::calloc(g_qualified.size(), 32));
    // The names lie in one block of 32-byte rows: "alpha" and "beta" take 64 bytes, at offsets 0
    // and 32, and one free releases both.
    for (size_t i = 0; i < g_qualified.size(); ++i) safe_strncpy((*names)[i], g_qualified[i].c_str(), 31);
    *count = static_cast<uint32_t>(g_qualified.size());
    return 0;
}

// A profile here is the index + 1 of the fake profile, never dereferenced.
ch_profile *ch_get_profile(const char *name) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t i = 0; i < g_profiles.size(); ++i)
        if (name != nullptr && strcasecmp(g_profiles[i].name.c_str(), name) == 0)
            return reinterpret_cast<ch_profile *>(i + 1);
    return nullptr;
}

int collect_profile_notify_info(struct ch_profile_ *profile, ch_notify_info *info) {
    FakeProfile p;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        ++g_collect_profile_calls;
        // Handle 1 is index 0. A null handle wraps round to the largest size_t, for which at()
        // throws instead of reading outside the vector.
        p = g_profiles.at(reinterpret_cast<size_t>(profile) - 1);
    }
    return fill_profile(p, info);
}

// No group of its own: every event type shares the default dispatcher slot.
int ch_mgr_get_all_event_groups(ch_event_group **array, uint32_t *count) {
    *array = nullptr;
    *count = 0;
    return 0;
}

}  // extern "C"
