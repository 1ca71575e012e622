// Collecting the registration-info request's message context.
#include "backend_status.h"

#include <wob/ch_db.h>
#include <wob/ch_pf_ops.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "collect.h"
#include "db/config_record.h"
#include "db/mgr/mgr.h"
#include "db/mgr/mgr_locked.h"
#include "db/profile/profile.h"
#include "msg/msg_names.h"
#include "text_copy.h"

namespace {

// A text into a field of N bytes, cut to N - 1 characters and ended.
template <size_t N>
void copy_into(char (&field)[N], std::string_view text) {
    // A view need not end in a NUL, so the length decides: 10 characters into an 8-byte field give
    // n = 7, and the NUL lands in field[7].
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Under the lock: the profile's fields, then subscribed type 1.
int backend_status_collect_profile_notify_info(ch_notify_info *info, std::string_view profile_name) {
    // The lookup takes a C string, so the view is first copied into a local buffer; a longer name
    // is looked up by its first CH_PROFILE_NAME_MAX characters.
    char name[CH_PROFILE_NAME_MAX + 1];
    copy_into(name, profile_name);
    ch_profile_ *profile = ch_get_profile(name);
    if (profile == nullptr) {
        CH_TRACE(MGR, ERROR, "Profile \"%s\" not found.", name);
        return 18;
    }
    const int rc = collect_profile_notify_info(profile, info);
    if (rc != 0) return rc;
    // Set after the profile's fields, so this value stands whatever the collection put there.
    info->send_info.stats_key.subscribed_type = 1;
    return 0;
}

// The password travels as the data of the message's single attachment; its length comes from the
// view, not from a terminator.
void backend_status_fill_password(ch_notify_info *info, std::string_view password) {
    auto *entry = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    if (entry == nullptr) {
        CH_TRACE(MGR, ERROR, "Calloc error on MSG attachment.");
        return;
    }
    info->attachments = entry;
    info->attachment_count = 1;
    entry->name = wob::notify::copy_text("", 1);
    entry->data_header = wob::notify::copy_text(CH_MSG_DATA_HEADER, sizeof CH_MSG_DATA_HEADER);
    entry->data = wob::notify::copy_text(password.data(), password.size());
}

}  // namespace

// All that needs the database is gathered first under the lock; the steps after it work on what
// info then holds. A non-zero code from the locked part ends the call before the event is built.
int ch_collect_backend_status_notify_info(ch_notify_info *info, std::string_view profile_name,
                                          std::string_view account_id, std::string_view password,
                                          const char *event_subtype, const char *stats_subtype) {
    if (info == nullptr) return 26;
    const int rc = wob::db::locked([&]() -> int {
        if (ch_get_service_status() != 1) return 35;
        if (const int collected = backend_status_collect_profile_notify_info(info, profile_name); collected != 0)
            return collected;
        // Must follow the profile step, since info->anonymous is read here once the profile's
        // fields are in.
        ch_cp_db_for_msg_build(info->anonymous, &info->config);
        return 0;
    });
    if (rc != 0) return rc;

    ch_event &ev = info->event;
    // Clears event fields that are not set below, such as the location, so that nothing stale
    // reaches the message.
    std::memset(&ev, 0, sizeof ev);
    safe_strncpy(ev.type, "VNTInfo", sizeof ev.type - 1);
    safe_strncpy(ev.subtype, event_subtype, sizeof ev.subtype - 1);
    ev.severity = 1;
    clock_gettime(CLOCK_REALTIME, &ev.publish_time);
    safe_strncpy(ev.description, "Request backend info", sizeof ev.description - 1);

    ch_send_info &si = info->send_info;
    safe_strncpy(si.stats_key.event_type, "VNTInfo", sizeof si.stats_key.event_type - 1);
    safe_strncpy(si.stats_key.event_subtype, stats_subtype, sizeof si.stats_key.event_subtype - 1);
    si.stats_key.transport_method = 0;
    // Reads the configuration copy made under the lock, so it has to come after that part
    // succeeded.
    wob::notify::collect_transport(info);

    ch_pf_get_sys_info(&info->sys_info);
    // Derives the names from the event type, so the event must be complete by now. "VNTInfo" is
    // not the inventory type, which gives the tag prefix "ch".
    ch_collect_event_msg_extra_info(info);
    copy_into(info->account_id, account_id);
    backend_status_fill_password(info, password);
    char block[512];
    std::snprintf(block, sizeof block, "%sregistration_info_request", ch_callhome_ns_base);
    // Replaces the block type that the extra-info step built from "VNTInfo"; run before that step,
    // this value would be overwritten.
    safe_strncpy(info->block_type, block, sizeof info->block_type - 1);
    return 0;
}
