// Collecting the notify info of a message: the settings copied under the
// database lock, the platform's information and the commands after it.
#include <wob/ch_pf_ops.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "active_event.h"
#include "config_record.h"
#include "delivery_calls.h"
#include "event_group.h"
#include "mgr.h"
#include "mgr_locked.h"
#include "profile_calls.h"

using namespace wob::db;

namespace {

constexpr uint16_t kReportCallHomeData = 1;
// The transport values are bits tested with &, so a method of 3 selects e-mail and HTTP together
// and both address lists are collected.
constexpr uint16_t kTransportEmail = 1;
constexpr uint16_t kTransportHttp = 2;
// An on-demand message has no subscription entry to read the kind from, so this fixed value goes
// into the statistics key instead.
constexpr uint16_t kSubscribedOndemand = 8;

// Owns the command list and frees it on every return path; the null default makes that harmless
// when collecting stopped early. A copy would free the same list twice, so it is passed by
// reference only.
struct Actions {
    ch_event_action *list = nullptr;
    uint32_t count = 0;
    ~Actions() { std::free(list); }
};

// Steps after the profile is known, under the lock: its part, the kind,
// the configuration copy and the group's commands.
int collect_locked_part(ch_profile *profile, uint16_t subscribed_type, ch_notify_info *info,
                        Actions &actions) {
    // This must come first: it sets info->anonymous, which the configuration copy below reads, and
    // a profile without a usable address ends the collection here.
    if (const int rc = collect_profile_notify_info(profile, info); rc != 0) return rc;
    info->send_info.stats_key.subscribed_type = subscribed_type;
    ch_cp_db_for_msg_build(info->anonymous, &info->config);
    return ch_get_event_group_actions(info->event.type, info->event.subtype, &actions.list,
                                      &actions.count);
}

// Runs after locked has returned and takes just info and the commands gathered under the lock, so
// the lock isn't held while the cards, attachments and other parts are collected.
void collect_outside_lock(ch_notify_info *info, Actions &actions) {
    ch_pf_get_sys_info(&info->sys_info);
    ch_collect_event_msg_cards(info);
    ch_collect_event_msg_attachment(actions.list, actions.count, info);
    ch_collect_event_msg_extra_info(info);
    ch_collect_event_send_info(info);
}

// The profile of the subscription registered under the event id, logged
// under the name its trace lines have always had.
ch_profile *collect_profile_notify_info_per_eid(uint32_t event_id, uint16_t *kind, int *rc) {
    ch_profile_event *entry = ch_get_profile_event_from_eid(event_id);
    if (entry == nullptr) {
        *rc = kGeneric;
        return nullptr;
    }
    ch_profile *profile = entry->profile;
    CH_TRACE(MGR, TRACE, "Get profile \"%s\" for event eid %d", profile->name, event_id);
    if ((ch_get_profile_report_data(profile) & kReportCallHomeData) == 0) {
        CH_TRACE(MGR, TRACE, "Profile \"%s\" not support report VNT data.", profile->name);
        *rc = kNoReportData;
        return nullptr;
    }
    *kind = entry->spec.event_subscribed_type;
    return profile;
}

ch_profile *collect_profile_notify_info_ondemand(const char *name, int *rc) {
    ch_profile *profile = ch_get_profile(name);
    if (profile == nullptr) {
        CH_TRACE(MGR, ERROR, "Profile \"%s\" not found.", name == nullptr ? "" : name);
        *rc = kProfileNotFound;
    }
    return profile;
}

}  // namespace

// Expects a zeroed info: a list whose transport isn't selected is never assigned, and the test for
// no address relies on it still being null. The lists found are allocated, and
// ch_clean_notify_info frees them later.
int collect_profile_notify_info(ch_profile *profile, ch_notify_info *info) {
    info->msg_size_limit = ch_get_profile_msg_size_limit(profile);
    info->msg_format = ch_get_profile_msg_format(profile);
    info->anonymous = ch_get_profile_anonymous(profile);
    ch_send_info &send = info->send_info;
    // Bounded by the size of the field, so a longer name is cut and still ends in NUL.
    std::snprintf(send.profile_name, sizeof send.profile_name, "%s", profile->name);
    const uint16_t transport = ch_get_profile_transport_method(profile);
    if ((transport & kTransportHttp) != 0)
        send.url_list = ch_get_profile_addr_list(profile, kTransportHttp);
    // E-mail addresses count only while a mail server is set; an e-mail-only profile without one
    // ends in kNoAddrCollected.
    if ((transport & kTransportEmail) != 0 && ch_is_mail_server_set())
        send.recipient_list = ch_get_profile_addr_list(profile, kTransportEmail);
    if (send.url_list == nullptr && send.recipient_list == nullptr) {
        CH_TRACE(MGR, TRACE, "No addr is collected for profile \"%s\"", profile->name);
        return kNoAddrCollected;
    }
    return kOk;
}

int ch_mgr_collect_event_notify_info(ch_notify_info *info, const ch_event_ctx *ctx) {
    // Clearing comes before the event is copied, or it would wipe the event. Pointers already held
    // in info are overwritten and not freed, so info must not own anything on entry.
    std::memset(info, 0, sizeof *info);
    info->event = ctx->event;
    // Declared outside the lambda so the commands outlive the locked section and are still there
    // for collect_outside_lock.
    Actions actions;
    const int rc = locked([&] {
        int result = kOk;
        uint16_t kind = 0;
        ch_profile *profile = collect_profile_notify_info_per_eid(ctx->event_id, &kind, &result);
        if (profile == nullptr) return result;
        return collect_locked_part(profile, kind, info, actions);
    });
    // A failure after the addresses were collected, such as one from the group's commands, leaves
    // their lists in info; they aren't freed here.
    if (rc != 0) return rc;
    collect_outside_lock(info, actions);
    return kOk;
}

// Differs from the event path only in finding the profile by name and using the fixed on-demand
// kind; the rules about clearing info and about what it holds after a failure are the same.
int ch_mgr_collect_ondemand_notify_info(ch_notify_info *info, const ch_event *event,
                                        const char *profile_name) {
    std::memset(info, 0, sizeof *info);
    info->event = *event;
    Actions actions;
    const int rc = locked([&] {
        int result = kOk;
        ch_profile *profile = collect_profile_notify_info_ondemand(profile_name, &result);
        if (profile == nullptr) return result;
        return collect_locked_part(profile, kSubscribedOndemand, info, actions);
    });
    if (rc != 0) return rc;
    collect_outside_lock(info, actions);
    return kOk;
}
