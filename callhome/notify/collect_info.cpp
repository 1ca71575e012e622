// What the builders and delivery read besides the event: the namespace and
// names of the message, and the transport part.
#include <wob/ch_string.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <cstdio>
#include <cstring>

#include "collect.h"
#include "msg/msg_names.h"

namespace {

// Derives the texts that the message builders and the delivery read from the event and the
// configuration copy already in the notify info. One collector names the message's block, tags and
// namespace, another fills the statistics key, addresses and subject, and the transport settings
// are a separate step for callers that need them alone. They write into info and return no code,
// so event, config and the anonymous flag must be in place before they run.
constexpr int kTypeChars = static_cast<int>(sizeof(ch_event{}.type));

}  // namespace

namespace wob::notify {

void collect_transport(ch_notify_info *info) {
    ch_pf_transport_cfg &t = info->send_info.transport;
    const ch_config_record &cfg = info->config;
    safe_strncpy(t.proxy_host, cfg.http_proxy_addr, sizeof cfg.http_proxy_addr - 1);
    t.proxy_port = cfg.http_proxy_port;
    safe_strncpy(t.http_vrf, cfg.http_vrf, sizeof t.http_vrf - 1);
    safe_strncpy(t.email_vrf, cfg.email_vrf, sizeof t.email_vrf - 1);
    t.detail_debug = ch_is_detail_debug_set() ? 1 : 0;
}

}  // namespace wob::notify

bool ch_is_inventory_event(const char *type) {
    // The match is exact and case-sensitive; a null type counts as not inventory.
    return type != nullptr && std::strcmp(type, "inventory") == 0;
}

void ch_collect_event_msg_extra_info(ch_notify_info *info) {
    const ch_event &ev = info->event;
    char block[512];
    // The precision stops the read at the end of the type field even if no NUL is found in it.
    std::snprintf(block, sizeof block, "%s%.*s", ch_callhome_ns_base, kTypeChars, ev.type);
    safe_strncpy(info->block_type, block, sizeof info->block_type - 1);
    char type[sizeof ev.type];
    safe_strncpy(type, ev.type, sizeof type - 1);
    const bool inventory = ch_is_inventory_event(type);
    // Prefix and suffix change together: "ch-inv" goes with "/inventory", and other types get "ch"
    // with an empty suffix.
    safe_strncpy(info->tag_prefix, inventory ? "ch-inv" : "ch", sizeof info->tag_prefix - 1);
    safe_strncpy(info->ns_suffix, inventory ? "/inventory" : "", sizeof info->ns_suffix - 1);
    // Written for anonymous profiles only; otherwise the marker keeps the content it had in info.
    if (info->anonymous) safe_strncpy(info->anonymous_marker, "anonymous", sizeof info->anonymous_marker - 1);
    ch_get_scrubbed_system_name(info->system_name, info->config.data_privacy_level, info->anonymous != 0, 1);
}

void ch_collect_event_send_info(ch_notify_info *info) {
    ch_send_info &si = info->send_info;
    const ch_config_record &cfg = info->config;
    const ch_event &ev = info->event;
    // Padded whole: the key is compared over all its bytes.
    safe_strncpy(si.stats_key.event_type, ev.type, sizeof si.stats_key.event_type - 1);
    safe_strncpy(si.stats_key.event_subtype, ev.subtype, sizeof si.stats_key.event_subtype - 1);

    wob::notify::collect_transport(info);

    std::memcpy(si.mail_servers, cfg.mail_servers, sizeof si.mail_servers);
    safe_strncpy(si.from_addr, cfg.from_addr, sizeof si.from_addr - 1);
    safe_strncpy(si.reply_to_addr, cfg.reply_to_addr, sizeof si.reply_to_addr - 1);

    char name[256];
    ch_get_scrubbed_system_name(name, cfg.data_privacy_level, info->anonymous != 0, 0);
    // Starts as an empty string, so the subject has a valid text to print even if the conversion
    // writes nothing.
    char when[64] = "";
    ch_timespec_to_str(&ev.publish_time, when);
    char type[sizeof ev.type], subtype[sizeof ev.subtype];
    safe_strncpy(type, ev.type, sizeof type - 1);
    safe_strncpy(subtype, ev.subtype, sizeof subtype - 1);
    char subject[512];
    // Name "r1", type "test" and subtype "a" give "System Notification From r1 - test:a - " and
    // the time; without a subtype the colon is dropped as well.
    if (subtype[0] != '\0')
        std::snprintf(subject, sizeof subject, "%s%s - %s:%s - %s", "System Notification From ", name, type,
                      subtype, when);
    else
        std::snprintf(subject, sizeof subject, "%s%s - %s - %s", "System Notification From ", name, type, when);
    safe_strncpy(si.subject, subject, sizeof si.subject - 1);
}
