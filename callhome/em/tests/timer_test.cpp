// Event-manager timers: the minute timer against the wall clock (early
// wakes, a clock set back, no minute twice), countdown, watchdog and
// absolute registrations, and their limits.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>

#include "dm_test_util.h"
#include "em/em_clock.h"
#include "em/timer.h"
#include "em_test_util.h"
#include "fail_new.h"
#include "test_support.h"

namespace wob::test {
namespace {

constexpr uint64_t kHour = 3600000;
// 2026-01-05 12:00:00.000 UTC, in wall-clock milliseconds.
constexpr uint64_t kNoon = 1767614400000ull;

TEST(EmMinuteTimer, AimsAtTheNextWallClockMinute) {
    ch_em_minute_timer t;
    ch_em_minute_arm(t, kNoon + 42300);
    EXPECT_EQ(t.interval, 17700u);

    // Woken 10 ms early by the wall clock: no pulse, the rest of the wait.
    EXPECT_FALSE(ch_em_minute_expired(t, kNoon + 59990));
    EXPECT_EQ(t.interval, 10u);
    EXPECT_TRUE(ch_em_minute_expired(t, kNoon + 60002));
    EXPECT_EQ(t.interval, 59998u);
    EXPECT_TRUE(ch_em_minute_expired(t, kNoon + 120001));
}

TEST(EmMinuteTimer, ClockSetBackAnHourKeepsPulsing) {
    ch_em_minute_timer t;
    ch_em_minute_arm(t, kNoon);
    ASSERT_TRUE(ch_em_minute_expired(t, kNoon + 60000));  // 12:01
    // Set back an hour while waiting for 12:02: the wake comes at 11:02.
    EXPECT_TRUE(ch_em_minute_expired(t, kNoon - kHour + 120000));
    EXPECT_LE(t.interval, 60000u);
    EXPECT_TRUE(ch_em_minute_expired(t, kNoon - kHour + 180000));  // 11:03
    // Set back half a minute before a boundary: waits within that minute.
    ch_em_minute_arm(t, kNoon + 181000);
    EXPECT_FALSE(ch_em_minute_expired(t, kNoon + 211000));
    EXPECT_EQ(t.interval, 29000u);
}

TEST(EmMinuteTimer, NoMinuteTwiceInARow) {
    ch_em_minute_timer t;
    ch_em_minute_arm(t, kNoon + 1000);
    ASSERT_TRUE(ch_em_minute_expired(t, kNoon + 60002));  // pulses 12:01
    // The re-arm reads a clock set back 2 s: the wake lands in 12:01 again.
    ch_em_minute_arm(t, kNoon + 58010);
    EXPECT_FALSE(ch_em_minute_expired(t, kNoon + 60000));
    EXPECT_EQ(t.interval, 60000u);
    EXPECT_TRUE(ch_em_minute_expired(t, kNoon + 120000));
}

std::atomic<uint64_t> g_wall{0};
void test_wall(timespec *now) {
    const uint64_t ms = g_wall.load();
    now->tv_sec = time_t(ms / 1000);
    now->tv_nsec = long(ms % 1000) * 1000000L;
}

// The real minute leaf on "Call home EM main", with the wall clock held at
// :59.990 and then moved past the minute: one pulse, for that minute.
TEST(EmMinuteTimer, PulsesPeriodicRegistrationsAtTheMinute) {
    EXPECT_IN_CHILD({
        setenv("TZ", "UTC", 1);
        tzset();
        g_wall = kNoon + 59990;
        ch_em_clock_hook = test_wall;
        start_em();
        const ch_event_spec s = spec("environment", "", CH_SUBSCRIBED_PERIODIC, 0, "1 12 * * *");
        const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s");
        // A job on "Call home EM main" runs once its loop serves: the minute
        // timer was armed before, from :59.990.
        qel::test::Latch pass;
        pass.open();
        ASSERT_TRUE(qel::test::block_with(ch_em_dm(), pass));
        g_wall = kNoon + 60003;
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        const Delivery d = Subscribers::deliveries()[0];
        EXPECT_EQ(d.ctx[0].event_id, id);
        EXPECT_EQ(d.ctx[0].event.publish_time.tv_sec, time_t((kNoon + 60003) / 1000));
        EXPECT_EQ(d.ctx[0].event.publish_time.tv_nsec, 3000000);
        EXPECT_EQ(Subscribers::deliveries().size(), 1u);
    });
}

bool leaf_running(uint32_t id) {
    return ch_em_locked([&] {
        ch_em_reg_entry *reg = ch_em_find_reg(id);
        return reg != nullptr && reg->timer.leaf != nullptr &&
               qel_mgd_timer_leaf_running(reg->timer.leaf);
    });
}

uint64_t interval_of(uint32_t id) {
    return ch_em_locked([&] {
        ch_em_reg_entry *reg = ch_em_find_reg(id);
        return reg == nullptr ? uint64_t(0) : reg->timer.interval_ms;
    });
}

TEST(EmTimers, CountdownFiresOnceForItsRegistrationOnly) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec once = spec("ch_em_timer", "countdown", 1, 0, "1");
        const ch_event_spec idle = spec("ch_em_timer", "countdown", 1, 0, "0");
        const uint32_t idle_id = ch_em_mgr_reg_event(&idle, CH_EM_SUBSCRIBER_DS, "idle");
        const uint32_t id = ch_em_mgr_reg_event(&once, CH_EM_SUBSCRIBER_DS, "once");
        EXPECT_TRUE(leaf_running(id));
        EXPECT_FALSE(leaf_running(idle_id));
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        // Stopped: no second event can be published.
        EXPECT_FALSE(leaf_running(id));
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        const std::vector<Delivery> got = deliveries();
        ASSERT_EQ(got.size(), 1u);
        const ch_em_event_ctx_info &c = got[0].ctx[0];
        EXPECT_EQ(c.event_id, id);
        EXPECT_STREQ(c.event.type, "ch_em_timer");
        EXPECT_STREQ(c.event.subtype, "countdown");
        EXPECT_STREQ(c.event.description, "countdown timer event");
        EXPECT_STREQ(c.event.expand_part, std::to_string(id).c_str());
        EXPECT_EQ(c.event.severity, 1u);
        EXPECT_NE(c.event.publish_time.tv_sec, 0);
    });
}

TEST(EmTimers, WatchdogRepeatsUntilRemoved) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec s = spec("ch_em_timer", "watchdog", 1, 0, "1");
        const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "wd");
        EXPECT_EQ(ch_em_mgr_get_watchdog_interval(id), 1000u);
        ASSERT_TRUE(Subscribers::wait_deliveries(2));
        EXPECT_TRUE(leaf_running(id));
        ch_em_mgr_unreg_event(id);
        EXPECT_EQ(ch_em_mgr_get_watchdog_interval(id), 0u);
        for (const Delivery &d : Subscribers::deliveries()) {
            EXPECT_EQ(d.ctx[0].event_id, id);
            EXPECT_STREQ(d.ctx[0].event.description, "watchdog timer event");
        }
    });
}

TEST(EmTimers, Parameters) {
    EXPECT_IN_CHILD({
        start_em();
        struct {
            const char *subtype;
            const char *param;
            uint64_t interval;
            bool running;
        } cases[] = {
            {"countdown", "0", 0, false},
            {"countdown", "abc", 0, false},
            {"watchdog", "", 0, false},
            {"countdown", "30s", 30000, true},
            {"countdown", "2147483647", 2147483647000ull, true},
            {"countdown", "2147483648", 2147483647999ull, true},
            {"watchdog", "99999999999999999999999", 2147483647999ull, true},
            {"absolute", "0", 0, false},           // refused by the timer layer: never fires
            {"absolute", "4102444800", 0, true},   // 2100-01-01
            {"absolute", "99999999999999", 0, true},  // taken as 2106
        };
        for (const auto &c : cases) {
            const ch_event_spec s = spec("ch_em_timer", c.subtype, 1, 0, c.param);
            const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "p");
            ASSERT_NE(id, 0u) << c.subtype << " " << c.param;
            EXPECT_EQ(interval_of(id), c.interval) << c.subtype << " " << c.param;
            EXPECT_EQ(leaf_running(id), c.running) << c.subtype << " " << c.param;
        }
        const ch_event_spec countdown = spec("ch_em_timer", "countdown", 1, 0, "5");
        const uint32_t cid = ch_em_mgr_reg_event(&countdown, CH_EM_SUBSCRIBER_DS, "c");
        EXPECT_EQ(ch_em_mgr_get_watchdog_interval(cid), 0u);
        EXPECT_EQ(ch_em_mgr_get_watchdog_interval(12345), 0u);
        EXPECT_TRUE(deliveries().empty());
    });
}

TEST(EmTimers, AbsoluteTimeInThePastFiresAtOnce) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec s = spec("ch_em_timer", "absolute", 1, 0, "1000");
        const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "abs");
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        const Delivery d = Subscribers::deliveries()[0];
        EXPECT_EQ(d.ctx[0].event_id, id);
        EXPECT_STREQ(d.ctx[0].event.description, "absolute timer event");
    });
}

// A registration removed while the expiry of its timer waits on "Call home
// EM main" for the event-manager mutex: nothing under the mutex waits for
// that expiry, which then finds no registration and publishes nothing. With
// no_memory, allocations fail while it goes.
void remove_while_its_expiry_waits(bool no_memory) {
    start_em();
    const ch_event_spec past = spec("ch_em_timer", "absolute", 1, 0, "1000");
    em_database_lock();
    const uint32_t id = ch_em_reg_event(&past, CH_EM_SUBSCRIBER_DS, "abs");
    EXPECT_TRUE(em_expiry_waits_for_mutex(ch_em_find_reg(id)->timer.leaf));
    t_fail_new = no_memory;
    ch_em_unreg_event(id);
    t_fail_new = false;
    em_database_unlock();
    em_main_settle();
    ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
    EXPECT_TRUE(deliveries().empty());
}

TEST(EmTimers, RemovedWhileItsExpiryWaitsForTheMutex) {
    EXPECT_IN_CHILD(remove_while_its_expiry_waits(false));
}

// Without memory to spare the leaf is still freed only once the mutex is
// released, never under it (where the free would wait for that expiry, and
// the expiry for the mutex).
TEST(EmTimers, RemovedWithoutMemoryWhileItsExpiryWaitsForTheMutex) {
    EXPECT_IN_CHILD(remove_while_its_expiry_waits(true));
}

// An expiry whose registration went meanwhile does nothing.
TEST(EmTimers, ExpiryOfARemovedRegistrationIsANoOp) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec s = spec("ch_em_timer", "watchdog", 1, 0, "60");
        const uint32_t id = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "wd");
        ch_event e;
        EXPECT_TRUE(ch_em_mgr_reg_timer_up(3, id, &e));
        EXPECT_STREQ(e.expand_part, std::to_string(id).c_str());
        ch_em_mgr_unreg_event(id);
        EXPECT_FALSE(ch_em_mgr_reg_timer_up(3, id, &e));
        EXPECT_FALSE(ch_em_mgr_reg_timer_up(2, 4242, &e));
    });
}

}  // namespace
}  // namespace wob::test
