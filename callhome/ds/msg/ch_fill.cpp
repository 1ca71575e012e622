/*
 * Fills the notify info of a run's private copy before its actions send anything. The profile
 * comes first, since without it the fill ends, and its anonymous flag steers the configuration
 * copy. An event standing for the run is set next, and the send info comes last because it reads
 * the copied configuration. System information has its own function, so that it can be read after
 * the lock is released.
 */
#include "ds/msg/ch_fill.h"

#include <wob/ch_pf_ops.h>
#include <wob/ch_stats.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ds/db_view.h"
#include "ds/model/config.h"
#include "notify/collect.h"

namespace {

constexpr int kProfileNotFound = 18;
constexpr char kEventType[] = "diagnostic-signature";
// The statistics of signature messages are kept apart from the profile
// events of the same name.
constexpr char kStatsEventType[] = "Diagnostic-signature";
constexpr uint16_t kSubscribedNormal = 1;

// N is deduced from the destination, so this takes arrays and not pointers; the count passed on
// leaves the last byte for the terminator.
template <size_t N>
void copy_field(char (&dst)[N], const char *src) {
    safe_strncpy(dst, src, N - 1);
}

// The place owns its list: the old one is freed so that filling the same info twice does not leak,
// and the new one must be memory that free accepts.
void replace_list(char **place, char *list) {
    std::free(*place);
    *place = list;
}

void send_info_collect(ch_notify_info *info) {
    ch_send_info &si = info->send_info;
    const ch_config_record &cfg = info->config;
    // Cleared whole so that key fields not set below hold zero and not leftovers.
    std::memset(&si.stats_key, 0, sizeof si.stats_key);
    copy_field(si.stats_key.event_type, kStatsEventType);
    si.stats_key.subscribed_type = kSubscribedNormal;
    wob::notify::collect_transport(info);
    // The size is the destination's, so both mail_servers arrays must keep the same layout.
    std::memcpy(si.mail_servers, cfg.mail_servers, sizeof si.mail_servers);
    copy_field(si.from_addr, cfg.from_addr);
    copy_field(si.reply_to_addr, cfg.reply_to_addr);
}

}  // namespace

int ch_profile_notify_info_collect(ch_notify_info *info) {
    const char *name = call_home_ds_profile_get();
    ch_profile *profile = ch_get_profile(name);
    if (profile == nullptr) {
        CH_TRACE(DS, ERROR, "DS profile \"%s\" not found", name != nullptr ? name : "");
        return kProfileNotFound;
    }
    info->msg_size_limit = profile->msg_size_limit;
    info->msg_format = profile->msg_format;
    info->anonymous = profile->anonymous;
    ch_send_info &si = info->send_info;
    copy_field(si.profile_name, profile->name);
    // The transport bits are tested separately, so a profile can fill both lists, one or neither.
    // A list that is not fetched keeps what info already held.
    if ((profile->transport_method & CH_TRANSPORT_HTTP) != 0)
        replace_list(&si.url_list, ch_get_profile_addr_list(profile, CH_TRANSPORT_HTTP));
    if ((profile->transport_method & CH_TRANSPORT_EMAIL) != 0 && ch_is_mail_server_set())
        replace_list(&si.recipient_list, ch_get_profile_addr_list(profile, CH_TRANSPORT_EMAIL));
    return 0;
}

void ds_fake_event_info_collect(ds_cb_notify_t *copy, const ds_event_sig_t *) {
    ch_event &ev = copy->notify->event;
    copy_field(ev.type, kEventType);
    char id[sizeof copy->ds_id];
    copy_field(id, copy->ds_id);
    // Room for the id, a colon, the type and the terminator. Id "12345" with one context of type
    // "syslog" gives "12345:syslog"; with two contexts, or none, it gives "12345:multi-events".
    char subtype[sizeof id + sizeof ev.type + 1];
    if (copy->ctx_count == 1 && copy->ctx != nullptr)
        std::snprintf(subtype, sizeof subtype, "%s:%.*s", id, static_cast<int>(sizeof ev.type - 1),
                      copy->ctx[0].event.type);
    else
        std::snprintf(subtype, sizeof subtype, "%s:%s", id, "multi-events");
    copy_field(ev.subtype, subtype);
    clock_gettime(CLOCK_REALTIME, &ev.publish_time);
    CH_TRACE(DS, TRACE, "Collect fake event info as event <%s, %s>", ev.type, ev.subtype);
}

int call_home_ds_ch_fill(ds_cb_notify_t *copy, const ds_event_sig_t *event_sig) {
    if (copy == nullptr || copy->notify == nullptr) return 1;
    ch_notify_info *info = copy->notify;
    const int rc = ch_profile_notify_info_collect(info);
    // Nothing has been written to info at this point when the profile is missing.
    if (rc != 0) return rc;
    ds_fake_event_info_collect(copy, event_sig);
    ch_cp_db_for_msg_build(info->anonymous, &info->config);
    ch_collect_event_msg_extra_info(info);
    send_info_collect(info);
    return 0;
}

void call_home_ds_ch_sys_info_fill(ds_cb_notify_t *copy) {
    if (copy == nullptr || copy->notify == nullptr) return;
    ch_pf_get_sys_info(&copy->notify->sys_info);
}
