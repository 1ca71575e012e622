// The locked part of collecting a message's notify info: the profile's
// fields, the statistics kind, the configuration copy and a copy of the event
// group's commands. Notification runs the rest outside the lock.
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>

#include "db/active_event.h"
#include "db/profile/address.h"
#include "db/config_record.h"
#include "db/event_group.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "db/profile/profile.h"

using namespace wob::db;

namespace {

constexpr uint16_t kSubscribedOndemand = 8;

// Steps after the profile is known, under the lock: its part, the kind,
// the configuration copy and the group's commands.
int collect_locked_part(ch_profile *profile, uint16_t subscribed_type, ch_notify_info *info,
                        ch_event_action **actions, uint32_t *count) {
    if (const int rc = collect_profile_notify_info(profile, info); rc != 0) return rc;
    info->send_info.stats_key.subscribed_type = subscribed_type;
    ch_cp_db_for_msg_build(info->anonymous, &info->config);
    return ch_get_event_group_actions(info->event.type, info->event.subtype, actions, count);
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
    if ((ch_get_profile_report_data(profile) & CH_REPORT_CALLHOME_DATA) == 0) {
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

int collect_profile_notify_info(ch_profile *profile, ch_notify_info *info) {
    info->msg_size_limit = ch_get_profile_msg_size_limit(profile);
    info->msg_format = ch_get_profile_msg_format(profile);
    info->anonymous = ch_get_profile_anonymous(profile);
    ch_send_info &send = info->send_info;
    std::snprintf(send.profile_name, sizeof send.profile_name, "%s", profile->name);
    const uint16_t transport = ch_get_profile_transport_method(profile);
    if ((transport & CH_TRANSPORT_HTTP) != 0)
        send.url_list = ch_get_profile_addr_list(profile, CH_TRANSPORT_HTTP);
    if ((transport & CH_TRANSPORT_EMAIL) != 0 && ch_is_mail_server_set())
        send.recipient_list = ch_get_profile_addr_list(profile, CH_TRANSPORT_EMAIL);
    if (send.url_list == nullptr && send.recipient_list == nullptr) {
        CH_TRACE(MGR, TRACE, "No addr is collected for profile \"%s\"", profile->name);
        return kNoAddrCollected;
    }
    return kOk;
}

int ch_mgr_collect_event_profile_part(ch_notify_info *info, uint32_t event_id,
                                      ch_event_action **actions, uint32_t *count) {
    return locked([&] {
        int result = kOk;
        uint16_t kind = 0;
        ch_profile *profile = collect_profile_notify_info_per_eid(event_id, &kind, &result);
        if (profile == nullptr) return result;
        return collect_locked_part(profile, kind, info, actions, count);
    });
}

int ch_mgr_collect_ondemand_profile_part(ch_notify_info *info, const char *profile_name,
                                         ch_event_action **actions, uint32_t *count) {
    return locked([&] {
        int result = kOk;
        ch_profile *profile = collect_profile_notify_info_ondemand(profile_name, &result);
        if (profile == nullptr) return result;
        return collect_locked_part(profile, kSubscribedOndemand, info, actions, count);
    });
}
