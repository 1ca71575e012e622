// The update request: its content (the library signatures installed, or
// the ids wanted) and the message context it travels in.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wob/ch_output_buffer.h>
#include <wob/ch_time.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>
#include <wob/fh_xml.h>

#include "ds/alloc.h"
#include "ds/db_view.h"
#include "ds/lock.h"
#include "ds/model/config.h"
#include "ds/model/installed.h"
#include "ds/update/request_id.h"
#include "ds/update/update.h"
#include "msg/msg_names.h"
#include "notify/collect.h"

namespace {

using wob::ds::copy_text;

// The user function's code when an entry could not be added.
constexpr int kEntryNotAdded = 1;

// Owns the growing request text and frees it on every return of the function that holds it.
// Copying is deleted because two owners would free the same text.
struct ContentBuffer {
    char *text = nullptr;
    ch_output_buffer ob{};
    ContentBuffer() = default;
    ~ContentBuffer() { ch_free_output_buffer(&text); }
    ContentBuffer(const ContentBuffer &) = delete;
    ContentBuffer &operator=(const ContentBuffer &) = delete;
};

// One entry, whole or not at all. Ids and versions are escaped: a client
// names the ids of a force-download.
bool add_entry(ContentBuffer &b, const char *name, const char *revision) {
    // Six bytes a character leave room for the longest predefined XML entities. The parts then add
    // up to at most 48 + 96 characters plus 97 of fixed markup, 241 in all, which fits the 49 + 97
    // + 128 = 274 bytes of entry.
    char name_text[8 * 6 + 1], revision_text[16 * 6 + 1];
    fh_strto_escape(name_text, name, sizeof name_text);
    fh_strto_escape(revision_text, revision, sizeof revision_text);
    char entry[sizeof name_text + sizeof revision_text + 128];
    snprintf(entry, sizeof entry,
             "<ds:Signature>\n<ds:SignatureName>%s</ds:SignatureName>\n<ds:Revision>%s</ds:Revision>\n"
             "</ds:Signature>\n",
             name_text, revision_text);
    return ch_concat_string_to_buffer(&b.text, &b.ob, entry) == 0;
}

// Called by qel_list_walk for the list's elements; a nonzero result ends the walk. A signature of
// DS_SCOPE_SPECIFIC_USE is left out of the request, and the 0 lets the walk go on past it.
int library_entry_add(qel_list *, qel_list_elem *elem, qel_list_elem *, void *arg) {
    const auto *info = static_cast<const ds_info_t *>(elem->data);
    if (info->scope == DS_SCOPE_SPECIFIC_USE) return 0;
    char version[sizeof info->version];
    snprintf(version, sizeof version, "%s", info->version);
    return add_entry(*static_cast<ContentBuffer *>(arg), info->id, version) ? 0 : kEntryNotAdded;
}

// Walks the shared list, so the caller must hold the all-lock. A stopped walk is traced and not
// reported: the regular request is still finished with the entries added before.
void installed_entries_add(ContentBuffer &b) {
    const int rc = qel_list_walk(call_home_ds_list_get(), library_entry_add, &b);
    if (rc == kEntryNotAdded)
        CH_TRACE(DS, TRACE, "walk stopped before the end of the list due to the failure of the user function");
    else if (rc != 0)
        CH_TRACE(DS, ERROR, "walk stopped before the end of the list due to a problem from list itself");
}

template <size_t N>
void set_text(char (&field)[N], const char *text) {
    snprintf(field, N, "%s", text);
}

// REQUIRES: the all-lock.
ch_notify_info *ds_dnld_notify_info_prepare(const ds_dnld_ctrl_t *ctrl) {
    const char *name = call_home_ds_profile_get();
    ch_profile *profile = name != nullptr ? ch_get_profile(name) : nullptr;
    if (profile == nullptr) {
        CH_TRACE(DS, ERROR, "DS profile not found");
        return nullptr;
    }
    auto *info = static_cast<ch_notify_info *>(wob::ds::alloc_zeroed(sizeof(ch_notify_info)));
    if (info == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to alloc");
        return nullptr;
    }
    info->msg_format = ch_get_profile_msg_format(profile);
    info->anonymous = ch_get_profile_anonymous(profile);

    ch_event &ev = info->event;
    set_text(ev.type, "signature update");
    // Every type but DS_REQ_REGULAR is named force-download here, while
    // call_home_ds_dnld_content_build treats every type but DS_REQ_FORCE_DOWNLOAD as regular. The
    // two agree for these two values, so a further type has to be placed in both.
    set_text(ev.subtype, ctrl->req_type == DS_REQ_REGULAR ? "regular" : "force-download");
    set_text(ev.description, "signature update request");
    call_home_ds_update_clock(&ev.publish_time);

    // Has to come before the scrubbing of the system name, which reads data_privacy_level from
    // info->config.
    ch_cp_db_for_msg_build(info->anonymous, &info->config);

    info->content_epilog = call_home_ds_dnld_content_build(ctrl);
    if (info->content_epilog == nullptr) {
        CH_TRACE(DS, ERROR, "Get ds download update content failed");
        ch_clean_notify_info(info);
        return nullptr;
    }

    snprintf(info->block_type, sizeof info->block_type, "%ssignature-update", ch_callhome_ns_base);
    set_text(info->tag_prefix, "ch");
    if (info->anonymous != 0) set_text(info->anonymous_marker, "anonymous");
    ch_get_scrubbed_system_name(info->system_name, info->config.data_privacy_level, info->anonymous != 0, 1);

    wob::notify::collect_transport(info);
    // A copy, because ctrl keeps its own url and ctrl_free releases that one.
    info->send_info.url_list = copy_text(ctrl->url);
    if (info->send_info.url_list == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to alloc");
        ch_clean_notify_info(info);
        return nullptr;
    }
    return info;
}

}  // namespace

extern "C" {

// Adds the opening, the entries and the closing element in turn. A call that gets as far as the
// opening uses up a request id, even if it then returns null.
char *call_home_ds_dnld_content_build(const ds_dnld_ctrl_t *ctrl) {
    ContentBuffer b;
    if (ch_alloc_output_buffer(&b.text, &b.ob) != 0) {
        CH_TRACE(DS, ERROR, "Fail to alloc");
        return nullptr;
    }
    const bool force = ctrl->req_type == DS_REQ_FORCE_DOWNLOAD;
    struct timespec now {};
    call_home_ds_update_clock(&now);
    char date[64] = "";
    ch_timespec_to_str(&now, date);
    int rc = ch_add_printf_to_buffer(
        &b.text, &b.ob,
        "<ds:SignatureUpdateRequest schemaLocation=\"%s/diagnostic-signature/1.0 ds.xsd\" "
        "xmlns:ds=\"%s/diagnostic-signature/1.0\">\n"
        "<ds:RequestID>%d</ds:RequestID>\n<ds:RequestType>%s</ds:RequestType>\n"
        "<ds:RequestDate>%s</ds:RequestDate>\n",
        ch_maker_web_url, ch_maker_web_url, wob::ds::next_request_id(), force ? "force-download" : "regular",
        date);
    if (rc == 0) {
        if (force) {
            // The ids wanted carry an empty revision. The first one that cannot be added ends the
            // loop and leaves rc nonzero, so the request is dropped and not sent with part of its
            // ids.
            for (uint32_t i = 0; i < ctrl->id_count && rc == 0; ++i)
                if (!add_entry(b, ctrl->ids[i], "")) rc = kEntryNotAdded;
        } else {
            installed_entries_add(b);
        }
        if (rc == 0) rc = ch_concat_string_to_buffer(&b.text, &b.ob, "</ds:SignatureUpdateRequest>\n");
    }
    // Copied because b frees its own text on return; the copy is the caller's.
    char *content = rc == 0 ? copy_text(b.text) : nullptr;
    if (content == nullptr) CH_TRACE(DS, ERROR, "Fail to alloc");
    return content;
}

// One lock covers the profile lookup, the configuration copy and the list walk. It is released on
// return, before ds_download sends anything.
ch_notify_info *call_home_ds_mgr_dnld_notify_info_prepare(const ds_dnld_ctrl_t *ctrl) {
    wob::ds::AllLock lock;
    return ds_dnld_notify_info_prepare(ctrl);
}

}  // extern "C"
