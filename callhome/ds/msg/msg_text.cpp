// The texts a message action writes into its message: description, subject
// and the recipients of a mail to the signature's own addresses.
#include <wob/ch_string.h>
#include <wob/ch_util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/address_list.h"
#include "ds/alloc.h"
#include "ds/msg/msg_action.h"

namespace {

constexpr size_t kSubjectMax = sizeof(ch_send_info{}.subject) - 1;
constexpr size_t kDescriptionMax = sizeof(ch_event{}.description) - 1;

std::string_view trim_blanks(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

void ds_action_msg_desc_build(const ds_cb_notify_t *copy, char *out) {
    const char *last = "";
    char event_desc[kDescriptionMax + 1];
    if (copy->ctx_count == 1 && copy->ctx != nullptr) {
        safe_strncpy(event_desc, copy->ctx[0].event.description, kDescriptionMax);
        last = event_desc;
    } else if (copy->ctx_count > 1) {
        last = "Multi-event";
    }
    char etag[sizeof copy->etag], id[sizeof copy->ds_id];
    safe_strncpy(etag, copy->etag, sizeof etag - 1);
    safe_strncpy(id, copy->ds_id, sizeof id - 1);
    char text[sizeof etag + sizeof id + sizeof event_desc + 2];
    std::snprintf(text, sizeof text, "%s:%s:%s", etag, id, last);
    safe_strncpy(out, text, kDescriptionMax);
}

bool ds_action_email_addr_present(const char *text) {
    return text != nullptr && std::string_view(text).find_first_not_of(" \t,") != std::string_view::npos;
}

char *ds_action_email_list_build(const char *text) {
    if (text == nullptr) return nullptr;
    // Every kept address and its comma fit in the text and one more byte.
    const size_t room = std::strlen(text) + 2;
    auto *list = static_cast<char *>(wob::ds::alloc_zeroed(room));
    if (list == nullptr) return nullptr;
    size_t used = 0;
    wob::common::for_each_address(text, wob::common::EmptyPiece::kSkip, [&](std::string_view piece) {
        const std::string_view addr = trim_blanks(piece);
        if (addr.empty()) return true;
        std::memcpy(list + used, addr.data(), addr.size());
        used += addr.size();
        list[used++] = ',';
        return true;
    });
    if (used == 0) {
        std::free(list);
        return nullptr;
    }
    return list;
}

void ds_action_email_subject_build(const ch_notify_info *info, const char *subject,
                                   const char *service_number, char *out) {
    const bool has_subject = subject != nullptr && subject[0] != '\0';
    const bool has_sr = service_number != nullptr && service_number[0] != '\0';
    char name[256];
    if (!has_subject) ch_get_scrubbed_system_name(name, info->config.data_privacy_level, info->anonymous != 0, 0);
    char text[512];
    if (has_subject && has_sr)
        std::snprintf(text, sizeof text, "%s - %s", service_number, subject);
    else if (has_sr)
        std::snprintf(text, sizeof text, "%s - CLI output attached from %s", service_number, name);
    else if (has_subject)
        std::snprintf(text, sizeof text, "%s", subject);
    else
        std::snprintf(text, sizeof text, "CLI output attached from %s", name);
    // The subject becomes a mail header line, and its texts may hold values
    // of syslog lines: a line break in one would start headers of its own.
    for (char *c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = ' ';
    safe_strncpy(out, text, kSubjectMax);
}
