// The builder of a profile's message format.
#include <wob/ch_msg.h>

#include "collect.h"

char *ch_build_msg(ch_notify_info *info) {
    switch (info->msg_format) {
    case 1:
        return ch_build_short_text_msg(info);
    case 2:
        return ch_build_long_text_msg(info);
    default:
        return ch_build_xml_msg(info);
    }
}
