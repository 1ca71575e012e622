/*
 * Releases a message's notify info from the inside out, the struct itself last, so info must come
 * from the heap and no pointer to it or its parts may be used afterwards.
 */
#include "db/notify_info.h"

#include <cstdlib>

int ch_clean_notify_info(ch_notify_info *info) {
    if (info == nullptr) return 0;
    std::free(info->cards);
    // The texts go before the array, since their only pointers here are in its elements.
    if (info->attachments != nullptr)
        for (uint32_t i = 0; i < info->attachment_count; ++i) {
            ch_msg_attachment &a = info->attachments[i];
            std::free(a.name);
            std::free(a.data_header);
            std::free(a.data);
        }
    std::free(info->attachments);
    std::free(info->content_epilog);
    std::free(info->send_info.msg_body);
    std::free(info->send_info.url_list);
    std::free(info->send_info.recipient_list);
    std::free(info);
    return 0;
}
