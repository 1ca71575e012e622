// The builder of a profile's message format.
#include <wob/ch_msg.h>
#include <wob/ch_trace.h>

#include "collect.h"
#include "deliver.h"

char *ch_build_msg(ch_notify_info *info) {
    switch (info->msg_format) {
    case CH_MSG_FORMAT_SHORT_TEXT:
        return ch_build_short_text_msg(info);
    case CH_MSG_FORMAT_LONG_TEXT:
        return ch_build_long_text_msg(info);
    default:
        return ch_build_xml_msg(info);
    }
}

namespace wob::notify {

void build_and_send(ch_notify_info *info, MsgKind kind) {
    char *msg = ch_build_msg(info);
    if (msg == nullptr) {
        CH_TRACE(NOTIFY, ERROR, "Build event msg failed");
        return;
    }
    // An event's message is in the ordinary trace; an on-demand one (often a
    // whole inventory) only in the detailed one.
    if (kind == MsgKind::kEvent)
        CH_TRACE(NOTIFY, TRACE, "Build event msg as\n%s\n", msg);
    else
        CH_TRACE(NOTIFY, DETAIL, "Build event msg as\n%s\n", msg);
    info->send_info.msg_body = msg;
    CH_TRACE(NOTIFY, TRACE, "Send out msg.");
    ch_send_event_msg(&info->send_info);
}

}  // namespace wob::notify
