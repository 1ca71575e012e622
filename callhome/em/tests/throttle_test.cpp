// Event throttling with a clock the test moves, a recording notifier and a
// comparator over descriptions: hold-back and the late notification with the
// count, the sliding window, silent expiry, eviction from a full bucket, the
// status, and test events that are never held back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "em_clock.h"
#include "throttle.h"

namespace {

constexpr uint64_t kMinute = 60000;

struct Notified {
    int kind;
    uint32_t id;
    ch_event event;
};

std::vector<Notified> g_notified;
uint64_t g_now_ms;
int g_compares;

void fake_clock(struct timespec *now) {
    now->tv_sec = static_cast<time_t>(g_now_ms / 1000);
    now->tv_nsec = static_cast<long>(g_now_ms % 1000) * 1000000;
}

bool same_description(const ch_event *a, const ch_event *b) {
    ++g_compares;
    return std::strcmp(a->description, b->description) == 0;
}

void record(int32_t kind, uint32_t id, const ch_event *event) {
    g_notified.push_back({kind, id, *event});
}

ch_event make_event(const char *type, const char *description, const char *location = "") {
    ch_event e;
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.type, type, sizeof e.type - 1);
    std::strncpy(e.description, description, sizeof e.description - 1);
    std::strncpy(e.location, location, sizeof e.location - 1);
    return e;
}

// The type field filled from name as far as it goes: 32 characters or more
// leave no NUL.
ch_event event_of_type(const std::string &name) {
    ch_event e = make_event("", "link down");
    std::memcpy(e.type, name.data(), std::min(name.size(), sizeof e.type));
    return e;
}

class Throttle : public ::testing::Test {
protected:
    void SetUp() override {
        ch_em_clock_hook = fake_clock;
        g_now_ms = 1'700'000'000'000;
        g_notified.clear();
        g_compares = 0;
        ch_em_init_event_throttle(same_description, record);
    }
    void TearDown() override { ch_em_init_event_throttle(nullptr, nullptr); }

    uint32_t check(uint32_t id, const ch_event &e) { return ch_em_do_event_throttle(id, &e); }
    void advance(uint64_t ms) { g_now_ms += ms; }

    std::vector<ch_em_throttle_entry> entries() {
        ch_em_throttle_entry *all = nullptr;
        uint32_t count = 99;
        EXPECT_EQ(ch_em_get_all_et_entry(&all, &count), 0u);
        std::vector<ch_em_throttle_entry> out(all, all + count);
        std::free(all);
        return out;
    }
};

TEST_F(Throttle, RepeatsAreHeldBackAndReportedOnceWithTheirCount) {
    const ch_event first = make_event("syslog", "link down", "one");
    const ch_event second = make_event("syslog", "link down", "two");
    const ch_event third = make_event("syslog", "link down", "three");
    EXPECT_EQ(check(7, first), 0u);
    advance(10000);
    EXPECT_EQ(check(7, second), 1u);
    advance(10000);
    EXPECT_EQ(check(7, third), 1u);
    const auto held = entries();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].throttled_count, 2);
    EXPECT_STREQ(held[0].event.location, "two");  // the first held back replaces the delivered one
    EXPECT_EQ(held[0].expiry, g_now_ms + 300000);
    EXPECT_EQ(held[0].last_seen.tv_sec - held[0].first_seen.tv_sec, 20);

    advance(300000);  // expiry is not below now yet
    ch_em_handle_event_throttle_timer();
    EXPECT_TRUE(g_notified.empty());
    advance(1);
    ch_em_handle_event_throttle_timer();
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].kind, 0);
    EXPECT_EQ(g_notified[0].id, 7u);
    EXPECT_STREQ(g_notified[0].event.location, "two");
    EXPECT_EQ(g_notified[0].event.throttled_count, 2u);
    ch_em_handle_event_throttle_timer();
    EXPECT_EQ(g_notified.size(), 1u);
    EXPECT_TRUE(entries().empty());
}

TEST_F(Throttle, EachRepeatPushesTheWindowOut) {
    // A periodic subscription matched every four minutes keeps being held back.
    const ch_event e = make_event("inventory", "inventory periodic");
    EXPECT_EQ(check(1, e), 0u);
    for (int i = 0; i < 5; ++i) {
        advance(4 * kMinute);
        ch_em_handle_event_throttle_timer();
        EXPECT_EQ(check(1, e), 1u) << i;
    }
    EXPECT_TRUE(g_notified.empty());
    // Expired entries also go when their type is checked again, before the check.
    advance(5 * kMinute + 1);
    EXPECT_EQ(check(1, e), 0u);
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].event.throttled_count, 5u);
}

TEST_F(Throttle, SingleEventExpiresSilently) {
    EXPECT_EQ(check(1, make_event("syslog", "once")), 0u);
    advance(5 * kMinute + 1);
    ch_em_handle_event_throttle_timer();
    EXPECT_TRUE(g_notified.empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(Throttle, SubscriptionsAndDifferentEventsHaveTheirOwnEntries) {
    const ch_event e = make_event("syslog", "same");
    EXPECT_EQ(check(1, e), 0u);
    EXPECT_EQ(check(2, e), 0u);  // another profile's subscription
    EXPECT_EQ(check(1, make_event("syslog", "different")), 0u);
    EXPECT_EQ(check(1, make_event("config", "same")), 0u);  // another type, another bucket
    EXPECT_EQ(check(2, e), 1u);
    const auto all = entries();
    ASSERT_EQ(all.size(), 4u);
    // Buckets in creation order, entries newest first.
    EXPECT_STREQ(all[0].event.description, "different");
    EXPECT_EQ(all[1].event_id, 2u);
    EXPECT_EQ(all[2].event_id, 1u);
    EXPECT_STREQ(all[3].event.type, "config");
}

TEST_F(Throttle, LongTypesAreThrottledByTheirFirst31Characters) {
    struct Case {
        const char *name;
        std::function<std::string(int)> type;  // of the i-th event
    };
    const std::string first31(31, 't');
    const Case cases[] = {
        {"31 characters", [&](int) { return first31; }},
        {"32 characters", [&](int) { return first31 + "u"; }},
        {"40 characters, differing after the 31st",
         [&](int i) { return first31 + std::string(9, static_cast<char>('a' + i % 26)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ch_em_init_event_throttle(same_description, record);
        uint32_t held = 0;
        for (int i = 0; i < 50; ++i) held += check(1, event_of_type(c.type(i)));
        EXPECT_EQ(held, 49u);
        EXPECT_EQ(entries().size(), 1u);
    }
}

TEST_F(Throttle, StatusOffDeliversEverything) {
    EXPECT_EQ(ch_em_get_event_throttle_status(), 1);
    EXPECT_EQ(ch_em_set_default_event_throttle_status(), 4u);
    const ch_event e = make_event("syslog", "x");
    EXPECT_EQ(check(1, e), 0u);
    EXPECT_EQ(ch_em_set_event_throttle_status(0x100), 0u);  // low 8 bits: 0
    EXPECT_EQ(ch_em_get_event_throttle_status(), 0);
    EXPECT_EQ(ch_em_set_event_throttle_status(0), 4u);
    EXPECT_EQ(check(1, e), 0u);
    EXPECT_EQ(check(1, e), 0u);
    // Entries made before still expire as usual.
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(ch_em_set_event_throttle_status(2), 0u);  // any value but 1 is off
    EXPECT_EQ(check(1, e), 0u);
    EXPECT_EQ(ch_em_set_default_event_throttle_status(), 0u);
    EXPECT_EQ(check(1, e), 1u);
}

TEST_F(Throttle, TestEventsAreNeverHeldBack) {
    const ch_event e = make_event("test", "profile test");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check(1, e), 0u);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(g_compares, 0);
    // Only the exact type: a subtype-like longer name is throttled as usual.
    const ch_event other = make_event("tests", "x");
    EXPECT_EQ(check(1, other), 0u);
    EXPECT_EQ(check(1, other), 1u);
}

TEST_F(Throttle, FullBucketEvictsTheEarliestExpiryAndNotifiesAtOnce) {
    // The platform keeps 200 entries per type.
    EXPECT_EQ(check(0, make_event("syslog", "e")), 0u);
    advance(1);
    EXPECT_EQ(check(0, make_event("syslog", "e", "held")), 1u);
    for (uint32_t id = 1; id < 200; ++id) {
        advance(1);
        EXPECT_EQ(check(id, make_event("syslog", "e")), 0u);
    }
    EXPECT_TRUE(g_notified.empty());
    advance(1);
    EXPECT_EQ(check(200, make_event("syslog", "e")), 0u);
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].id, 0u);
    EXPECT_EQ(g_notified[0].event.throttled_count, 1u);
    EXPECT_STREQ(g_notified[0].event.location, "held");
    const auto all = entries();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().event_id, 200u);
    EXPECT_EQ(all.back().event_id, 1u);

    // The next eviction takes id 1, which held nothing back: silent.
    advance(1);
    EXPECT_EQ(check(201, make_event("syslog", "e")), 0u);
    EXPECT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(entries().back().event_id, 2u);
}

}  // namespace
