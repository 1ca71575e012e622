// The service status and the contact e-mail, which decide registration, and
// the reset of the whole configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "trace_capture.h"

namespace {

using namespace wob::test;
using wob::doubles::DsCall;
using wob::doubles::ds_calls;
using wob::doubles::em_registrations;

// Gives each case a profile that already has a subscription, so that a change of service status or
// contact e-mail has something to register or to withdraw.
class Mandatory : public UserProfileTest {
protected:
    void SetUp() override {
        UserProfileTest::SetUp();
        const auto spec = make_spec("crash", "system crash", 1, 2);
        ASSERT_EQ(ch_set_profile_subscribe_event(p, 1, &spec), 0);
        // Forgets the engine calls made during the setup, so that a case sees just its own.
        wob::doubles::ds_reset();
    }
};

TEST_F(Mandatory, ContactEmailRefreshesAndTellsTheEngineOnlyOnChange) {
    ASSERT_EQ(ch_set_service_status(1), 0);
    wob::doubles::ds_reset();
    // A registration the event manager refused is retried only by a refresh.
    wob::doubles::em_fail_next_registration();
    // The refused registration does not fail the setter: the address is stored and the answer is
    // 0, with nothing registered.
    EXPECT_EQ(ch_set_contact_email("ops@example.net"), 0);
    EXPECT_EQ(em_registrations().size(), 0u);
    // The same address answers 4 and does not refresh. A refresh would retry the refused
    // registration, which the count of 0 below rules out.
    EXPECT_EQ(ch_set_contact_email("ops@example.net"), 4);
    EXPECT_EQ(em_registrations().size(), 0u);
    EXPECT_EQ(ch_set_contact_email("other@example.net"), 0);
    EXPECT_EQ(em_registrations().size(), 2u);  // the subscription and the test one
    EXPECT_EQ(ch_set_default_contact_email(), 0);
    EXPECT_TRUE(em_registrations().empty());
    EXPECT_EQ(ch_set_default_contact_email(), 4);
    // Five setter calls, three entries: the two that answered 4 told the engine nothing. The
    // number is 1 after an address was set and 0 after the reset.
    const std::vector<DsCall> want = {{"mandatory", "", 1, true},
                                      {"mandatory", "", 1, true},
                                      {"mandatory", "", 0, true}};
    EXPECT_EQ(ds_calls(), want);
}

TEST_F(Mandatory, ContactEmailWithControlCharactersIsRefused) {
    TraceCapture trace;
    // A value with a line break is refused as a whole; the part before the break is not kept.
    EXPECT_EQ(ch_set_contact_email("ops@example.net\r\nBcc: x@example.net"), 26);
    EXPECT_FALSE(ch_is_contact_email_set());
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Input contact email invalid."));
    EXPECT_TRUE(ds_calls().empty());
}

TEST_F(Mandatory, ServiceStatusRegistersEveryEnabledProfile) {
    ch_profile *off = add("off");
    const auto spec = make_spec("environment", "", 1, 2);
    ASSERT_EQ(ch_set_profile_subscribe_event(off, 1, &spec), 0);
    // This profile has a subscription of its own, so being disabled is the one thing that keeps it
    // out of the registrations.
    ASSERT_EQ(ch_set_profile_status(off, 0), 0);
    ASSERT_EQ(ch_set_contact_email("ops@example.net"), 0);
    wob::doubles::ds_reset();
    EXPECT_EQ(ch_set_service_status(1), 0);
    for (const auto &r : em_registrations()) EXPECT_EQ(r.name, "user");
    EXPECT_EQ(em_registrations().size(), 2u);
    EXPECT_EQ(ch_set_service_status(1), 4);
    EXPECT_EQ(ch_set_service_status(2), 26);  // would be saved as enabled
    EXPECT_EQ(ch_get_service_status(), 1);
    EXPECT_EQ(ch_set_default_service_status(), 0);
    EXPECT_TRUE(em_registrations().empty());
    // The repeated 1 and the refused 2 leave no entry, so just the real changes from 0 to 1 and
    // back appear.
    const std::vector<DsCall> want = {{"mandatory", "", 1, true}, {"mandatory", "", 0, true}};
    EXPECT_EQ(ds_calls(), want);
}

TEST_F(Mandatory, FullResetKeepsTheVrfsAndRemovesUserProfiles) {
    enable_reporting();
    ASSERT_EQ(ch_set_http_vrf("mgmt-http"), 0);
    ASSERT_EQ(ch_set_email_vrf("mgmt-mail"), 0);
    ASSERT_EQ(ch_set_http_proxy("proxy.example.net", 3128), 0);
    ASSERT_EQ(ch_set_site_id("lab"), 0);
    ASSERT_EQ(ch_set_rate_limit(5), 0);
    ASSERT_EQ(ch_set_data_privacy_level(2), 0);
    ch_mail_server server{"smtp.example.net", 3};
    ASSERT_EQ(ch_set_mail_server(&server, 1), 0);
    ch_profile *b = builtin();
    ASSERT_EQ(ch_set_profile_status(b, 1), 0);
    ASSERT_EQ(ch_set_profile_addr(b, 1, 2, "http://extra.example.net/"), 0);
    wob::doubles::em_set_throttle_status(0);
    // Without registrations before the reset, finding none after it would prove nothing.
    ASSERT_FALSE(em_registrations().empty());

    EXPECT_EQ(ch_set_default_all_config(), 0);

    // The whole record is compared by bytes, so a setting whose default is not zero must be added
    // here, as the rate limit is.
    ch_config_record want{};
    want.rate_limit = 20;
    std::strcpy(want.http_vrf, "mgmt-http");
    std::strcpy(want.email_vrf, "mgmt-mail");
    EXPECT_EQ(std::memcmp(ch_get_database(), &want, sizeof want), 0);
    EXPECT_EQ(profile_names(), std::vector<std::string>{kBuiltin});
    // The expected status and address are read from the built-in profile's parameters, so the
    // check follows them if they change.
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    EXPECT_EQ(b->enabled, param->status);
    EXPECT_EQ(listed_addrs(b, 2), std::vector<std::string>{param->default_http});
    EXPECT_EQ(listed_specs(b).size(), 6u);
    EXPECT_TRUE(em_registrations().empty());
    EXPECT_EQ(wob::doubles::em_throttle_status(), 1);
    EXPECT_EQ(wob::doubles::em_default_all_config_calls(), 1);
}

}  // namespace
