// Building and sending the message of one message action: attachments from
// the collected outputs, then the message in the profile's format or as a
// long-text mail.
#include <wob/ch_msg.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"
#include "ds/msg/msg_action.h"
#include "ds/run/action_run.h"
#include "notify/collect.h"
#include "notify/deliver.h"

namespace {

// Turns the collected outputs of a message action into attachments of a ch_notify_info, builds the
// message from that info and hands it to ch_send_event_msg. Both senders put a guard over the
// attachments, fill them, build, send, and release everything on return. The call-home sender
// lends its text to info->send_info for the send, while the mail sender works on a copy with its
// own recipients. The result is 0, also when there is no address to mail to, or one of the codes
// below.
constexpr int kBuildFailed = 1;
constexpr int kNoMemory = 2;

void release_attachments(ch_notify_info *info) {
    for (uint32_t i = 0; info->attachments != nullptr && i < info->attachment_count; ++i) {
        ch_msg_attachment &a = info->attachments[i];
        std::free(a.name);
        std::free(a.data_header);
        std::free(a.data);
    }
    std::free(info->attachments);
    // Null and zero make a repeated release harmless: the fill releases first, and the guard
    // releases again when the sender returns.
    info->attachments = nullptr;
    info->attachment_count = 0;
}

// The attachments of one message, released whatever happens to it.
class Attachments {
public:
    explicit Attachments(ch_notify_info *info) : info_(info) {}
    Attachments(const Attachments &) = delete;
    Attachments &operator=(const Attachments &) = delete;
    ~Attachments() { release_attachments(info_); }

private:
    ch_notify_info *info_;
};

}  // namespace

int ds_action_msg_attachment_info_fill(ch_notify_info *info, const ds_action_output_t *out) {
    release_attachments(info);
    if (out == nullptr || out->capacity == 0 || out->slots == nullptr) return 0;
    auto *array = static_cast<ch_msg_attachment *>(
        wob::ds::alloc_zeroed(sizeof(ch_msg_attachment) * out->capacity));
    if (array == nullptr) {
        CH_TRACE(DS, ERROR, "No memory for attachment info");
        return kNoMemory;
    }
    // Each slot becomes an attachment at the same index, whether or not it holds output: a
    // capacity of 3 gives three attachments.
    for (uint32_t i = 0; i < out->capacity; ++i) {
        const ds_action_output_slot_t &slot = out->slots[i];
        array[i].name = wob::ds::copy_text(slot.name);
        array[i].data_header = wob::ds::copy_text(CH_MSG_DATA_HEADER);
        array[i].data = wob::ds::copy_text(slot.text);
    }
    info->attachments = array;
    info->attachment_count = out->capacity;
    return 0;
}

int ds_action_ch_msg_send(ch_notify_info *info, ds_action_output_t *out) {
    CH_TRACE(DS, TRACE, "Build & send call-home msg");
    // Stands before the fill so that the early returns below release the attachments too.
    const Attachments held(info);
    if (ds_action_msg_attachment_info_fill(info, out) != 0) return kNoMemory;
    char *msg = ch_build_msg(info);
    if (msg == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to build msg");
        return kBuildFailed;
    }
    CH_TRACE(DS, TRACE, "Build msg as :\n%s", msg);
    info->send_info.msg_body = msg;
    ch_send_event_msg(&info->send_info);
    std::free(info->send_info.msg_body);
    // info outlives this call, so it must not keep a pointer to the freed text.
    info->send_info.msg_body = nullptr;
    return 0;
}

int ds_action_emailto_msg_send(ch_notify_info *info, ds_action_output_t *out, const char *addr) {
    if (addr == nullptr) return 0;
    CH_TRACE(DS, TRACE, "Build & send email to msg");
    // The list builder returns null both without memory and without addresses. Testing the text
    // first, so that " , " ends here with 0, lets the null below be reported as lack of memory.
    if (!ds_action_email_addr_present(addr)) {
        CH_TRACE(DS, TRACE, "no mail address, no email sent");
        return 0;
    }
    const wob::ds::Owned<char> recipients(ds_action_email_list_build(addr));
    if (recipients == nullptr) {
        CH_TRACE(DS, ERROR, "No memory for email recipients");
        return kNoMemory;
    }
    const Attachments held(info);
    if (ds_action_msg_attachment_info_fill(info, out) != 0) return kNoMemory;
    const wob::ds::Owned<char> text(ch_build_long_text_msg(info));
    if (text == nullptr) {
        CH_TRACE(DS, ERROR, "Fail to build msg");
        return kBuildFailed;
    }
    // E-mail only: no URL, the action's own recipients.
    ch_send_info mail = info->send_info;
    // Only the copy is changed, so info->send_info keeps its own URL and recipients. The pointers
    // set here are borrowed from the owners above, which free them after the send.
    mail.url_list = nullptr;
    mail.recipient_list = recipients.get();
    mail.msg_body = text.get();
    ch_send_event_msg(&mail);
    return 0;
}
