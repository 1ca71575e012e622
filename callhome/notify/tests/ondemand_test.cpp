// Test messages through the real event manager and on-demand messages on
// their own thread, each posted to a loopback server.
#include <wob/ch_em.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "em/callback.h"
#include "em/core.h"
#include "em/lock.h"
#include "notify/handle_event.h"
#include "notify/ondemand.h"
#include "notify_case.h"

namespace {

using namespace wob::test;
using wob::pf::test::HttpServer;

using qel::test::eventually;

// Profile "ops" posting to the server, its test subscription registered
// with a started event manager as the profile code registers it.
void start_with_test_subscription(const HttpServer &server) {
    FakeProfile p;
    // The name stays at its default "ops", and the list of URLs needs its closing comma.
    p.urls = server.url() + ",";
    NotifyPeers::set_profiles({p});
    // A profile's matches reach notification, as start-up links them.
    ch_em_set_subscriber(CH_EM_SUBSCRIBER_PROFILE, ch_handle_event);
    ASSERT_EQ(ch_init_em(), 0);
    ch_em_wait_for_init_done();
    ch_event_spec s{};
    std::strcpy(s.event_type, "test");
    s.event_subscribed_type = CH_SUBSCRIBED_NORMAL;
    s.event_severity = 1;
    std::strcpy(s.event_expand_part, "ops");
    const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_PROFILE, "ops");
    ASSERT_NE(id, 0u);
    // Ties the id the event manager gave out to the profile. Without this the double finds no name
    // for a matched event, its collection answers 1 and nothing is posted.
    NotifyPeers::subscribe(id, "ops");
}

TEST(OndemandTest, ATestMessageTravelsTheEventRoadToTheProfile) {
    run_notify_case([] {
        HttpServer server;
        start_with_test_subscription(server);
        uint16_t reasons = 0xffff;
        // Null and empty text both fall back to the standard description, while the third call's
        // text is carried as given; the sorted list below expects two of the one and one of the
        // other.
        ASSERT_EQ(ch_ondemand_test_profile(nullptr, "ops", &reasons), 0);
        ASSERT_EQ(ch_ondemand_test_profile("", "ops", &reasons), 0);
        ASSERT_EQ(ch_ondemand_test_profile("hello from the operator", "ops", &reasons), 0);
        // Posting happens after the call returns, so the case polls. A collection is recorded
        // before its message can be posted, so three requests mean that all three collections are
        // there to read.
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 3; }));
        auto collected = NotifyPeers::collections();
        ASSERT_EQ(collected.size(), 3u);
        std::vector<std::string> descriptions;
        for (const Collection &c : collected) {
            EXPECT_STREQ(c.event.type, "test");
            EXPECT_STREQ(c.event.subtype, "");
            EXPECT_EQ(c.event.severity, 1u);  // what the test subscription asks for
            EXPECT_STREQ(c.event.expand_part, "ops");
            EXPECT_NE(c.event.publish_time.tv_sec, 0);
            descriptions.push_back(c.event.description);
        }
        // Sorting makes the comparison independent of the order in which the messages were
        // collected. Capital "C" sorts before small "h", hence the expected order.
        std::sort(descriptions.begin(), descriptions.end());
        EXPECT_EQ(descriptions, (std::vector<std::string>{"Call-Home Test Message", "Call-Home Test Message",
                                                          "hello from the operator"}));
    });
}

TEST(OndemandTest, ARefusedTestPublishesNothing) {
    run_notify_case([] {
        HttpServer server;
        start_with_test_subscription(server);
        // The double now answers 44 with reasons 4, and both have to reach the caller unchanged.
        NotifyPeers::set_test_check(44, 4);
        uint16_t reasons = 0;
        EXPECT_EQ(ch_ondemand_test_profile(nullptr, "ops", &reasons), 44);
        EXPECT_EQ(reasons, 4);
        // For 18 the double writes no reasons, so only the result is checked.
        NotifyPeers::set_test_check(18, 0);
        EXPECT_EQ(ch_ondemand_test_profile(nullptr, "nobody", &reasons), 18);
        // The next test goes through, and is the only message.
        NotifyPeers::set_test_check(0, 0);
        ASSERT_EQ(ch_ondemand_test_profile("last", "ops", &reasons), 0);
        ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
        const auto collected = NotifyPeers::collections();
        // Had a refused test been published, there would be a second collection, or the first one
        // would not carry "last".
        ASSERT_EQ(collected.size(), 1u);
        EXPECT_STREQ(collected[0].event.description, "last");
    });
}

// A test event the event manager could not queue is no success.
TEST(OndemandTest, ATestEventThatWasNotQueuedAnswersThePublicationsResult) {
    run_notify_case([] {
        // No profile or subscription is needed here: after the reset the test check answers 0, so
        // the result comes from the publication alone.
        ASSERT_EQ(ch_init_em(), 0);
        ch_em_wait_for_init_done();
        em_database_lock();  // nothing is matched meanwhile
        uint16_t reasons = 0;
        // The bound of 1000 only ends the loop if the queue never reports that it is full.
        int rc = 0, queued = 0;
        while (queued < 1000 && (rc = ch_ondemand_test_profile(nullptr, "ops", &reasons)) == 0) ++queued;
        em_database_unlock();
        // With matching held up, 200 events find room and the next call, the 201st, answers 60. A
        // change of the queue's capacity has to be followed here.
        EXPECT_EQ(queued, 200);
        EXPECT_EQ(rc, 60);
    });
}

TEST(OndemandMessage, WithoutAProfileEachQualifiedProfileGetsItsOwnMessage) {
    run_notify_case([] {
        HttpServer server;
        FakeProfile a, b;
        a.name = "alpha";
        a.urls = server.url("/alpha") + ",";
        b.name = "beta";
        b.urls = server.url("/beta") + ",";
        NotifyPeers::set_profiles({a, b});
        NotifyPeers::set_qualified({"alpha", "beta"});
        // The empty last argument names no profile, so the recipients come from the qualified
        // names set above.
        ASSERT_EQ(ch_ondemand_send_event_msg("syslog", "LINK", "slot 2", ""), 0);
        // Each message makes three statistics updates, so two messages make six. Waiting for the
        // last update means both posts are over when the requests are read.
        ASSERT_TRUE(eventually([&] { return NotifyPeers::stats().size() == 6; }));
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The fixed order shows that the profiles are served one after the other, in the order of
        // the qualified names.
        EXPECT_EQ(reqs[0].target, "/alpha");
        EXPECT_EQ(reqs[1].target, "/beta");
        const auto collected = NotifyPeers::collections();
        ASSERT_EQ(collected.size(), 2u);
        for (const Collection &c : collected) {
            // Linux keeps at most 15 characters of a thread name, and this is exactly 15. It shows
            // that the collection ran on the on-demand thread and not on the caller's.
            EXPECT_EQ(c.thread, "Call home Ondem");
            EXPECT_STREQ(c.event.type, "syslog");
            EXPECT_STREQ(c.event.subtype, "LINK");
            EXPECT_EQ(c.event.severity, 1u);
            EXPECT_STREQ(c.event.location, "slot 2");
            // Type and subtype joined by a slash; the slash stays when the subtype is empty, as
            // the inventory case below expects with "inventory/".
            EXPECT_STREQ(c.event.description, "syslog/LINK");
        }
        EXPECT_EQ(collected[0].profile, "alpha");
        EXPECT_EQ(collected[1].profile, "beta");
        for (const StatsCall &s : NotifyPeers::stats()) {
            // The on-demand value passed by the double's collection, not the profile's default of
            // 1.
            EXPECT_EQ(s.key.subscribed_type, 8);
            EXPECT_EQ(s.key.transport_method, 2);
        }
        EXPECT_EQ(NotifyPeers::stats()[0].profile, "alpha");
        // Updates 0 to 2 belong to alpha and 3 to 5 to beta, so alpha's message is finished before
        // beta's begins to count.
        EXPECT_EQ(NotifyPeers::stats()[3].profile, "beta");
    });
}

TEST(OndemandMessage, ANamedProfileAloneAndInventoryForEveryModule) {
    run_notify_case([] {
        HttpServer server;
        FakeProfile a, b;
        a.name = "alpha";
        a.urls = server.url() + ",";
        b.name = "beta";
        b.urls = server.url() + ",";
        NotifyPeers::set_profiles({a, b});
        // Both profiles qualify, so a single collection for beta proves that a given name bypasses
        // this list.
        NotifyPeers::set_qualified({"alpha", "beta"});
        // Capturing has to start before the send, or the line that is looked for could be missed.
        TraceCapture trace;
        ASSERT_EQ(ch_ondemand_send_event_msg("inventory", "", "slot 1", "beta"), 0);
        ASSERT_TRUE(eventually([&] { return NotifyPeers::stats().size() == 3; }));
        // An on-demand message (a whole inventory) is in the detailed trace only.
        EXPECT_TRUE(trace.has("CH-NOTIFY-DETAIL", "Build event msg as"));
        EXPECT_FALSE(trace.has("CH-NOTIFY-TRACE", "Build event msg as"));
        const auto collected = NotifyPeers::collections();
        ASSERT_EQ(collected.size(), 1u);
        EXPECT_EQ(collected[0].profile, "beta");
        // The call asked for "slot 1", but an inventory message replaces the location with "ALL".
        EXPECT_STREQ(collected[0].event.location, "ALL");
        EXPECT_STREQ(collected[0].event.description, "inventory/");
    });
}

TEST(OndemandMessage, ARefusedCheckStartsNoThread) {
    run_notify_case([] {
        TraceCapture trace;
        // Each of these results has to come back to the caller as it is, with neither a send
        // traced nor a profile collected.
        for (int rc : {7, 35, 22, 19, 18, 38, 12, 32}) {
            NotifyPeers::set_send_check(rc);
            EXPECT_EQ(ch_ondemand_send_event_msg("syslog", "", "", "ops"), rc);
        }
        EXPECT_EQ(count_of(trace.messages(), "Sending ondemand event"), 0);
        EXPECT_TRUE(NotifyPeers::collections().empty());
    });
}

TEST(OndemandMessage, NoQualifiedProfileIsTracedOnTheThread) {
    run_notify_case([] {
        TraceCapture trace;
        // Called directly on the test's own thread, so the trace can be checked as soon as it
        // returns. The reset left no qualified names, and the double therefore answers 19.
        ch_send_ondemand_event_msg("syslog", "", "", "");
        EXPECT_TRUE(trace.has("CH-NOTIFY-ERROR", "Fail to collect qualified profile name."));
        EXPECT_TRUE(NotifyPeers::collections().empty());
    });
}

}  // namespace
