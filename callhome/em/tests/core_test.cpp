// The event manager's frame: its threads, the request queue's limit of 200
// pulses, requests and callback records of other kinds, and publishing that
// never waits for matching.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dm_test_util.h"
#include "em/callback.h"
#include "em_test_util.h"
#include "test_support.h"

namespace wob::test {
namespace {

TEST(EmCore, StartsItsThreads) {
    EXPECT_IN_CHILD({
        start_em();
        ch_em_wait_for_init_done();  // at once, now
        // A thread names itself as it starts.
        EXPECT_TRUE(eventually([] { return count_threads("Call home EM ED") == 1; }));
        EXPECT_EQ(count_threads("Call home EM ma"), 1u);
        EXPECT_EQ(count_threads("Call home event"), 0u);  // made on demand
    });
}

// 200 pulses wait while a job holds "Call home EM main"; the next is
// refused and freed, and once the queue drains pulses pass again.
TEST(EmCore, RequestQueueHoldsTwoHundred) {
    EXPECT_IN_CHILD({
        freeze_em_clock();
        start_em();
        const ch_event_spec s = spec("environment", "", CH_SUBSCRIBED_PERIODIC, 0, "* * * * *");
        ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s");
        qel::test::Latch hold;
        ASSERT_TRUE(qel::test::block_with(ch_em_dm(), hold));
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        for (int i = 0; i < CH_EM_REQUEST_QUEUE_MAX; ++i) ASSERT_EQ(ch_em_publish_cron_pulse(&now), 0);
        EXPECT_EQ(ch_em_publish_cron_pulse(&now), 3);
        uint32_t size = 0;
        qel_dm_watched_queue_get_size(ch_em_request_queue(), &size);
        EXPECT_EQ(size, uint32_t(CH_EM_REQUEST_QUEUE_MAX));
        hold.open();
        // Each pulse fires the registration (callbacks beyond 48 live are dropped).
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        ASSERT_TRUE(eventually([&] {
            qel_dm_watched_queue_get_size(ch_em_request_queue(), &size);
            return size == 0;
        }));
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        const size_t before = Subscribers::deliveries().size();
        EXPECT_EQ(ch_em_publish_cron_pulse(&now), 0);
        ASSERT_TRUE(Subscribers::wait_deliveries(before + 1));
    });
}

TEST(EmCore, RequestOfAnotherTypeIsFreedWithoutEffect) {
    EXPECT_IN_CHILD({
        freeze_em_clock();
        start_em();
        const ch_event_spec s = spec("environment", "", CH_SUBSCRIBED_PERIODIC, 0, "* * * * *");
        ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s");
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        ASSERT_EQ(publish_queue_event(ch_em_request_queue(), 7, &now, sizeof now), 0);
        ASSERT_EQ(ch_em_publish_cron_pulse(&now), 0);
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        EXPECT_EQ(Subscribers::deliveries().size(), 1u);
    });
}

TEST(EmCore, CallbackOfNoSubscriberStillLowersTheCount) {
    EXPECT_IN_CHILD({
        start_em();
        for (int32_t kind : {int32_t(CH_EM_SUBSCRIBER_EM_OWN), 42}) {
            ch_em_locked([] { ch_em_inc_event_cb_thread_cnt(); });
            ch_em_event_cb_info *info = ch_em_alloc_cb_info(kind, 1);
            ASSERT_NE(info, nullptr);
            EXPECT_EQ(ch_em_event_cb_thread(info), 0);
            EXPECT_EQ(cb_count(), 0);
        }
        EXPECT_TRUE(Subscribers::deliveries().empty());
    });
}

// With the registry's mutex held no event is matched, yet publishing goes
// on until the type's dispatcher slot holds 200.
TEST(EmCore, PublishingNeverWaitsForMatching) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec s = spec("environment", "temp");
        ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s");
        const ch_event e = event("environment", "temp");
        em_database_lock();
        int queued = 0;
        while (queued < 1000 && ch_em_publish_event(&e) == 0) ++queued;
        EXPECT_EQ(queued, 200);
        EXPECT_EQ(ch_em_publish_event(&e), 60);
        em_database_unlock();
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        settle("environment");
        // Every one matched; callbacks beyond 48 live were dropped.
        EXPECT_LE(deliveries().size(), 200u);
        EXPECT_GE(deliveries().size(), size_t(CH_EM_CB_THREAD_LIMIT));
    });
}

}  // namespace
}  // namespace wob::test
