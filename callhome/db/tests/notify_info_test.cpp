// Releasing a message's context frees everything it owns (checked by the
// leak checker of the address-sanitizer build) and nothing else.
#include <wob/ch_notify.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "db/notify_info.h"

namespace {

char *text(const char *s) { return strdup(s); }

ch_notify_info *fresh() {
    return static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
}

TEST(NotifyInfo, CleanFreesAFullRecord) {
    ch_notify_info *info = fresh();
    ASSERT_NE(info, nullptr);
    info->card_count = 2;
    info->cards = static_cast<ch_pf_card_info *>(std::calloc(2, sizeof(ch_pf_card_info)));
    info->attachment_count = 3;
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(3, sizeof(ch_msg_attachment)));
    for (uint32_t i = 0; i < 3; ++i) {
        info->attachments[i].name = text("show version");
        info->attachments[i].data_header = text(CH_MSG_DATA_HEADER);
        info->attachments[i].data = text("output");
    }
    info->content_epilog = text("<epilog/>");
    info->send_info.msg_body = text("<msg/>");
    info->send_info.url_list = text("https://a.example.com/,");
    info->send_info.recipient_list = text("a@example.com,b@example.com,");
    EXPECT_EQ(ch_clean_notify_info(info), 0);
}

TEST(NotifyInfo, CleanSkipsWhatIsMissing) {
    // An attachment left empty by a failed command, another with output,
    // and nothing else: what a failed collection leaves.
    ch_notify_info *info = fresh();
    info->attachment_count = 2;
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(2, sizeof(ch_msg_attachment)));
    info->attachments[1].data = text("partial");
    info->send_info.url_list = text("http://x/,");
    EXPECT_EQ(ch_clean_notify_info(info), 0);

    // Texts a builder moved out are null already.
    info = fresh();
    info->attachment_count = 1;
    info->attachments = static_cast<ch_msg_attachment *>(std::calloc(1, sizeof(ch_msg_attachment)));
    EXPECT_EQ(ch_clean_notify_info(info), 0);

    EXPECT_EQ(ch_clean_notify_info(fresh()), 0);
    EXPECT_EQ(ch_clean_notify_info(nullptr), 0);
}

}  // namespace
