// The registration-info request's context, collected from the real
// configuration record under the real lock and a profile of the doubles.
#include <wob/ch_util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "db/notify_info.h"
#include "msg/msg_names.h"
#include "notify/backend_status.h"
#include "notify_case.h"

namespace {

using namespace wob::test;

// A request's texts, as the service reads them from the client's record.
struct Request {
    std::string profile, account, password;
};

// The last two texts end up in different places: "vnt_device_details" becomes the event's subtype,
// "details" the subtype in the statistics key.
int collect(ch_notify_info *info, const Request &r) {
    return ch_collect_backend_status_notify_info(info, r.profile, r.account, r.password,
                                                 "vnt_device_details", "details");
}

// Starts each test with the service enabled, three profiles and a zeroed info. The manager and the
// database are set up first, since the configuration change below works on the real record.
class BackendStatus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ch_mgr_init(), 0);
        ch_init_database();
        NotifyPeers::reset();
        FakeProfile duv;
        duv.name = "ZarvoDUV-1";
        duv.urls = "https://backend.example/reg,";
        // The other two profiles are copies of the first with one trait changed, so a different
        // result can come only from that trait.
        FakeProfile anon = duv;
        anon.name = "anon";
        anon.anonymous = true;
        FakeProfile mute = duv;
        mute.name = "mute";
        // No URL at all: collecting for this profile is expected to give 11.
        mute.urls = "";
        NotifyPeers::set_profiles({duv, anon, mute});
        with_config([](ch_config_record &c) {
            c.service_status = 1;
            std::strcpy(c.contact_email, "ops@example.com");
        });
        info_ = static_cast<ch_notify_info *>(std::calloc(1, sizeof(ch_notify_info)));
    }
    void TearDown() override { ch_clean_notify_info(info_); }
    ch_notify_info *info_ = nullptr;
};

TEST_F(BackendStatus, TheRequestBecomesAVntInfoMessageWithOnePasswordAttachment) {
    // An account id longer than its field: 255 characters go.
    const Request req{"ZarvoDUV-1", std::string(256, 'a'), "scrambled-pw"};
    ASSERT_EQ(collect(info_, req), 0);
    EXPECT_STREQ(info_->event.type, "VNTInfo");
    EXPECT_STREQ(info_->event.subtype, "vnt_device_details");
    EXPECT_EQ(info_->event.severity, 1u);
    EXPECT_STREQ(info_->event.description, "Request backend info");
    EXPECT_NE(info_->event.publish_time.tv_sec, 0);
    const ch_send_info &si = info_->send_info;
    EXPECT_STREQ(si.profile_name, "ZarvoDUV-1");
    EXPECT_STREQ(si.url_list, "https://backend.example/reg,");
    EXPECT_STREQ(si.stats_key.event_type, "VNTInfo");
    EXPECT_STREQ(si.stats_key.event_subtype, "details");
    // No transport is chosen at collection, so the key still holds 0 here.
    EXPECT_EQ(si.stats_key.transport_method, 0);
    EXPECT_EQ(si.stats_key.subscribed_type, 1);
    EXPECT_EQ(std::string(info_->account_id), std::string(255, 'a'));
    EXPECT_EQ(std::string(info_->block_type), std::string(ch_callhome_ns_base) + "registration_info_request");
    ASSERT_EQ(info_->attachment_count, 1u);
    EXPECT_STREQ(info_->attachments[0].name, "");
    EXPECT_STREQ(info_->attachments[0].data_header, "<aml-block:Data encoding=\"plain\">\n");
    EXPECT_STREQ(info_->attachments[0].data, "scrambled-pw");
    EXPECT_EQ(info_->card_count, 0u);
    // The mail fields stay empty, as the zeroed allocation left them.
    EXPECT_STREQ(si.subject, "");
    EXPECT_EQ(si.mail_servers[0].name[0], '\0');
    EXPECT_STREQ(info_->config.contact_email, "ops@example.com");
    // The name is asked of the platform instead of written out, so the test holds on any host.
    char host[256];
    ch_get_system_name(host);
    EXPECT_STREQ(info_->system_name, host);
}

TEST_F(BackendStatus, AnAnonymousProfileSendsAsAnonymous) {
    const Request req{"anon", "acct", ""};
    ASSERT_EQ(collect(info_, req), 0);
    EXPECT_STREQ(info_->system_name, "anonymous");
    EXPECT_STREQ(info_->anonymous_marker, "anonymous");
    EXPECT_STREQ(info_->config.contact_email, ch_get_anonymous_addr());
    ASSERT_EQ(info_->attachment_count, 1u);
    EXPECT_STREQ(info_->attachments[0].data, "");  // an empty password still attaches
}

// Walks three refusals: an unknown profile gives 18, a profile without URLs 11, and a disabled
// service 35.
TEST_F(BackendStatus, RefusalsLeaveNothingCollected) {
    TraceCapture trace;
    const Request missing{"nobody", "acct", "pw"};
    EXPECT_EQ(collect(info_, missing), 18);
    EXPECT_TRUE(trace.has("CH-MGR-ERROR", "Profile \"nobody\" not found."));
    const Request mute{"mute", "acct", "pw"};
    EXPECT_EQ(collect(info_, mute), 11);
    with_config([](ch_config_record &c) { c.service_status = 0; });
    // A second zeroed info, because the mute profile's collection may already have written to
    // info_. Comparing all its bytes shows that a disabled service is noticed before anything is
    // stored.
    ch_notify_info fresh{}, zero{};
    const Request ok{"ZarvoDUV-1", "acct", "pw"};
    EXPECT_EQ(collect(&fresh, ok), 35);
    EXPECT_EQ(std::memcmp(&fresh, &zero, sizeof zero), 0);
    // The unknown name fails at the lookup and the disabled service is refused earlier still, so
    // of the three calls only one reaches the profile's collection.
    EXPECT_EQ(NotifyPeers::collect_profile_calls(), 1);  // only mute's
    // The lock was released on every path.
    ch_database_lock();
    ch_database_unlock();
}

}  // namespace
