// Short and long text messages: lines, cuts at the size limit, and the
// take-over of the command outputs.
#include <wob/ch_msg.h>

#include <gtest/gtest.h>

#include <string>

#include "notify_fixture.h"

namespace {

using namespace wob::test;

constexpr char kTime[] = "2026-12-19 09:00:00 GMT+00:00";  // 29 characters

// Fills just the fields that the short message prints; the rest stay zero.
NotifyInfo short_info(uint32_t limit) {
    NotifyInfo n(static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info))));
    set(n->sys_info.product_id, "P1");
    set(n->sys_info.serial_number, "S9");
    set(n->event.description, "Fan");
    n->event.severity = 3;
    n->event.publish_time.tv_sec = kEventTime;
    n->msg_size_limit = limit;
    return n;
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct ShortCase {
    const char *name;
    uint32_t limit;
    std::string expected;
};

class ShortText : public testing::TestWithParam<ShortCase> {
protected:
    // The zone must be UTC for the event time to print as kTime has it.
    void SetUp() override { fix_process_state(); }
};

TEST_P(ShortText, LinesAndCuts) {
    // The temporary info lives to the end of this statement, so it is released only after the
    // message has been built and copied.
    const std::string msg = take(ch_build_short_text_msg(short_info(GetParam().limit).get()));
    EXPECT_EQ(msg, GetParam().expected);
    // A limit of 0 means no limit, so there is no length to hold the message to.
    if (GetParam().limit != 0) {
        EXPECT_LE(msg.size(), GetParam().limit);
    }
}

// The lines take 20, 42, 19 and 19 characters, and the closing newline makes 101.
const std::string kAll = std::string("Device Id : P1@C@S9\nTimeStamp : ") + kTime +
                         "\nMessage Name : Fan\nSeverity Level : 3\n\n";

// The cut mark "....\n\n" takes 6 characters of the limit. At 40, 34 remain: the 20 of the first
// line and "TimeStamp : 20". At 30 the cut would fall inside the label "TimeStamp : ", so that
// line is dropped whole, as is the severity line at 100. A limit of 6 holds the mark alone, and
// below that only a newline is left.
INSTANTIATE_TEST_SUITE_P(
    Messages, ShortText,
    testing::Values(ShortCase{"no_limit", 0, kAll}, ShortCase{"limit_covers_all", 101, kAll},
                    ShortCase{"limit_30", 30, "Device Id : P1@C@S9\n....\n\n"},
                    ShortCase{"limit_40", 40, "Device Id : P1@C@S9\nTimeStamp : 20....\n\n"},
                    ShortCase{"limit_100_drops_the_last_line", 100,
                              std::string("Device Id : P1@C@S9\nTimeStamp : ") + kTime +
                                  "\nMessage Name : Fan\n....\n\n"},
                    ShortCase{"limit_6", 6, "....\n\n"}, ShortCase{"limit_5", 5, "\n"},
                    ShortCase{"limit_1", 1, "\n"}),
    [](const testing::TestParamInfo<ShortCase> &i) { return std::string(i.param.name); });

class LongText : public testing::Test {
protected:
    void SetUp() override { fix_process_state(); }
};

TEST_F(LongText, EveryLineOfTheSystemCardsAndOutputs) {
    NotifyInfo info = make_notify_info();
    add_card(info.get(), "SHORT", "slot 2 with a longer location");
    const std::string msg = take(ch_build_long_text_msg(info.get()));
    // Contract ID and Contact Name have no value in the fixture, yet their labels are still
    // written. Product Name comes from the product family, while Device ID joins product id and
    // serial with "@C@".
    const std::string base = std::string("TimeStamp : ") + kTime +
                             "\nEvent Description : Fan tray 1 failed\nMessage Type : diagnostic\n"
                             "Message SubType : GOLD\nSeverity Level : 5\nProduct Name : ZR4400\n"
                             "Device ID : ZR-4451-X@C@FOC1234X0AB\nCustomer ID : CUST-7\nContract ID : \n"
                             "Site ID : Site & Lab\nSystem Name : edge-r1\nContact Name : \n"
                             "Contact Email : noc@example.net\nContact Phone : +1-555-0100\n"
                             "Street Address : 1 Main St\nAffected Chassis Model : ZR-4451-X\n"
                             "Affected Chassis Serial Number : FOC1234X0AB\nAffected Chassis Part No : 73-15473-06\n"
                             "Affected Chassis Hardware Version : V07\nSupervisor Software Version : 17.3.1\n";
    // Only serial and location differ between cards; the other values are those add_card gives to
    // each.
    auto card = [](const std::string &serial, const std::string &location) {
        return "Card Model : ZR-NIM-4GE\nCard S/N : " + serial + "\nCard Part Number : 73-1234-01\nCard Location : " +
               location +
               "\nCard H/W Version : V01\nCard S/W Version : 17.3.1\nCard OID : 1.3.6.1.2.1.47.1.1.1.1.2.2\n"
               "Card System Object ID : 1.3.6.1.4.1.9.12.3.1.9.78.3\nCard System Description : 4-port GE NIM\n";
    };
    // An output keeps its own last newline and gets one more, hence the blank line after each. The
    // message itself ends with a further newline.
    const std::string outputs =
        "Command Output Name : show version\nAttachment Type : command output\nMIME Type : text/plain\n"
        "Command Output Text : Zarvo ZE Software\nuptime is 3 days\n\n"
        "Command Output Name : show environment\nAttachment Type : command output\nMIME Type : text/plain\n"
        "Command Output Text : Fan 1: FAILED\nFan 2: OK\n\n";
    EXPECT_EQ(msg, base + card("JAE98765432", "0/1") + card("SHORT", "slot 2 with a longer location") + outputs + "\n");
    // The command and output texts moved into the message; the opening texts stay.
    for (uint32_t i = 0; i < info->attachment_count; ++i) {
        // Building empties the info of its outputs, so a second build from it would lack them.
        // Tests that compare two messages make a new info for each.
        EXPECT_EQ(info->attachments[i].name, nullptr);
        EXPECT_EQ(info->attachments[i].data, nullptr);
        EXPECT_STREQ(info->attachments[i].data_header, CH_MSG_DATA_HEADER);
    }
}

TEST_F(LongText, ALimitInsideTheOutputsEndsWithTheCutMark) {
    NotifyInfo full_info = make_notify_info();
    // The pointer and count are reset together with the free, so that the deleter does not release
    // the cards again.
    std::free(full_info->cards);
    full_info->cards = nullptr;
    full_info->card_count = 0;
    const std::string full = take(ch_build_long_text_msg(full_info.get()));
    const size_t outputs_at = full.find("Command Output Name : show environment");
    ASSERT_NE(outputs_at, std::string::npos);
    // Measured from the second output's start, 10 falls in its name line, which is 39 characters
    // long, and 60 in the attachment type line behind it. The last limit is two short of the whole
    // text.
    for (size_t limit : {outputs_at + 10, outputs_at + 60, full.size() - 2}) {
        NotifyInfo info = make_notify_info();
        std::free(info->cards);
        info->cards = nullptr;
        info->card_count = 0;
        info->msg_size_limit = static_cast<uint32_t>(limit);
        const std::string msg = take(ch_build_long_text_msg(info.get()));
        EXPECT_LE(msg.size(), limit);
        EXPECT_EQ(msg.substr(msg.size() - 6), "....\n\n") << msg;
        EXPECT_EQ(msg.compare(0, outputs_at, full, 0, outputs_at), 0);  // everything before is whole
        // The second output is taken from the info even though its text did not fit whole.
        EXPECT_EQ(info->attachments[1].data, nullptr);
    }
}

TEST_F(LongText, CutInsideTheBaseWritesNoLaterSection) {
    NotifyInfo info = make_notify_info();
    // The first two lines take 42 and 38 characters. The third needs 26, so with the mark the
    // limit is reached there, long before the card section.
    info->msg_size_limit = 100;
    const std::string msg = take(ch_build_long_text_msg(info.get()));
    EXPECT_LE(msg.size(), 100u);
    // The info does have a card, so the missing word shows that its section was skipped rather
    // than empty.
    EXPECT_EQ(msg.find("Card"), std::string::npos);
    EXPECT_EQ(msg.substr(msg.size() - 6), "....\n\n");
}

}  // namespace
