// Registry and matching: which registrations an event reaches, ids, the
// minute pulse's cron registrations, copy-outs, the limit of 48 callbacks
// and registering from a callback. The event manager lives for its process,
// so each case runs in a child of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "em_test_util.h"
#include "dm_test_util.h"
#include "em/em_clock.h"
#include "test_support.h"
#include "trace_capture.h"

namespace wob::test {
namespace {

// These cases check which registrations an event reaches and what the subscriber then receives.
// Each runs in its own child process: it registers specs, publishes events or minute pulses, lets
// the event manager's threads match them, and reads the deliveries recorded by the test
// subscribers. Publishing returns before matching is done, so a case must settle or wait before it
// judges, above all when it expects no delivery. Later cases add a held hook, a large registry and
// a movable clock to reach the callback limit, bursts and throttling.
struct MatchCase {
    // Printed with a failure, since all rows run in one test.
    const char *name;
    ch_event_spec spec;
    ch_event event;
    // True expects exactly one delivery, false expects none.
    bool matches;
};

// A spec row reads type, subtype, subscription kind, minimum severity, pattern or period text,
// expand part. An event row reads type, subtype, severity, description, expand part.
std::vector<MatchCase> match_cases() {
    // The first row meets its minimum exactly: severity 3 against 3. In the two rows with unusable
    // patterns the event text is chosen so that a wrong fallback would show: "(unclosed" would
    // match as plain text, and "aa" would match if the back-reference ran. Expand parts are
    // compared only when both sides have one, and for the test type a difference then prevents the
    // match, while for environment it does not.
    return {
        {"type and subtype equal", spec("environment", "temp", 1, 3), event("environment", "temp", 3), true},
        {"subtype differs", spec("environment", "temp"), event("environment", "fan"), false},
        {"type compared with case", spec("environment", "temp"), event("Environment", "temp"), false},
        {"severity below minimum", spec("environment", "temp", 1, 4), event("environment", "temp", 3), false},
        {"pattern matches description", spec("syslog", "log", CH_SUBSCRIBED_PATTERN, 0, "LINK-[0-9]+-UPDOWN"),
         event("syslog", "log", 5, "%LINK-3-UPDOWN: Interface up"), true},
        {"pattern does not match", spec("syslog", "log", CH_SUBSCRIBED_PATTERN, 0, "^DOWN"),
         event("syslog", "log", 9, "LINK DOWN"), false},
        {"pattern that does not compile", spec("syslog", "log", CH_SUBSCRIBED_PATTERN, 0, "(unclosed"),
         event("syslog", "log", 9, "(unclosed"), false},
        {"refused pattern never runs", spec("syslog", "log", CH_SUBSCRIBED_PATTERN, 0, "(a)\\1"),
         event("syslog", "log", 9, "aa"), false},
        {"spec expand, event none", spec("test", "t", 1, 0, "", "x"), event("test", "t"), true},
        {"event expand, spec none", spec("test", "t"), event("test", "t", 1, "", "x"), true},
        {"test expand parts differ", spec("test", "t", 1, 0, "", "x"), event("test", "t", 1, "", "y"), false},
        {"test expand parts equal", spec("test", "t", 1, 0, "", "x"), event("test", "t", 1, "", "x"), true},
        {"other group: the platform compares", spec("environment", "temp", 1, 0, "", "a"),
         event("environment", "temp", 1, "", "b"), true},
        {"periodic never matches an event", spec("environment", "temp", CH_SUBSCRIBED_PERIODIC, 0, "* * * * *"),
         event("environment", "temp"), false},
    };
}

// Even a row whose pattern cannot be used must get an id; such a pattern shows only as a
// registration that does not match.
TEST(EmRegistry, MatchTable) {
    EXPECT_IN_CHILD({
        start_em();
        for (const MatchCase &c : match_cases()) {
            // All rows share one process, so deliveries of the previous row must be cleared first.
            Subscribers::reset();
            // The signature kind is used because repeated profile events are throttled, which
            // could hide a match.
            const uint32_t id = ch_em_mgr_reg_event(&c.spec, CH_EM_SUBSCRIBER_DS, "sig");
            ASSERT_NE(id, 0u) << c.name;
            ASSERT_EQ(ch_em_publish_event(&c.event), 0) << c.name;
            // Waits until the published event has been dealt with. Without it, an empty list could
            // simply mean that matching had not happened yet.
            settle(c.event.type);
            const std::vector<Delivery> got = deliveries();
            if (c.matches) {
                // Stops the case before the indexing below if nothing was delivered.
                ASSERT_EQ(got.size(), 1u) << c.name;
                ASSERT_EQ(got[0].ctx.size(), 1u) << c.name;
                EXPECT_EQ(got[0].ctx[0].event_id, id) << c.name;
                // Compares the whole structure, so the event must reach the callback byte for byte
                // as published.
                EXPECT_EQ(std::memcmp(&got[0].ctx[0].event, &c.event, sizeof c.event), 0) << c.name;
                EXPECT_EQ(got[0].thread, "Call home event") << c.name;
            } else {
                EXPECT_TRUE(got.empty()) << c.name;
            }
            // Rows share types, so a leftover registration would answer later events. The first
            // row's spec, minimum 3, would also match the fourth row's event of severity 3 and
            // break its expected silence.
            ch_em_mgr_unreg_event(id);
        }
    });
}

// Two profiles with identical specs are still two registrations. The callbacks may finish in
// either order, so the ids are sorted; a was registered first and has the smaller id.
TEST(EmRegistry, EveryMatchingRegistrationGetsItsOwnCallback) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec s = spec("environment", "temp");
        const uint32_t a = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_PROFILE, "alpha");
        const uint32_t b = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_PROFILE, "beta");
        const ch_event e = event("environment", "temp", 2, "hot");
        ASSERT_EQ(ch_em_publish_event(&e), 0);
        settle("environment");
        std::vector<uint32_t> ids = delivered_ids();
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<uint32_t>{a, b}));
        for (const Delivery &d : deliveries()) {
            EXPECT_EQ(d.function, "ch_handle_event");
            EXPECT_STREQ(d.ctx[0].event.description, "hot");
        }
    });
}

// What a match does by subscriber kind.
TEST(EmRegistry, KindChoosesTheSubscriber) {
    EXPECT_IN_CHILD({
        start_em();
        struct {
            int32_t kind;
            // The subscriber entry that must receive the match. Kinds without one must still pass
            // through matching without starting a callback.
            const char *function;  // nullptr: no callback
        } cases[] = {{CH_EM_SUBSCRIBER_PROFILE, "ch_handle_event"},
                     {CH_EM_SUBSCRIBER_DS, "ch_ds_handle_event"},
                     {CH_EM_SUBSCRIBER_DS_PERIODIC, "ch_ds_start_periodic_update"},
                     {CH_EM_SUBSCRIBER_EM_OWN, nullptr},  // no multi event behind it
                     {CH_EM_SUBSCRIBER_DS_MULTI, nullptr},
                     {7, nullptr},
                     {-1, nullptr}};
        for (const auto &c : cases) {
            // The rows reuse one type and subtype, so both the recorded deliveries and, at the end
            // of the loop, the registration are removed before the next kind is tried.
            Subscribers::reset();
            const ch_event_spec s = spec("environment", "kind");
            const uint32_t id = ch_em_mgr_reg_event(&s, c.kind, "k");
            const ch_event e = event("environment", "kind");
            ASSERT_EQ(ch_em_publish_event(&e), 0);
            settle("environment");
            const std::vector<Delivery> got = deliveries();
            if (c.function == nullptr) {
                EXPECT_TRUE(got.empty()) << c.kind;
            } else {
                ASSERT_EQ(got.size(), 1u) << c.kind;
                EXPECT_EQ(got[0].function, c.function) << c.kind;
            }
            ch_em_mgr_unreg_event(id);
        }
    });
}

// An id is taken before the timer or cron text is checked, so those refusals leave gaps, while a
// null spec takes none: 1, (2), (3), then 4. Since 4 is not given out again, the second removal of
// 4 cannot hit the newer registration 5, and 1 and 5 remain.
TEST(EmRegistry, IdsStartAtOneAndAreNeverGivenTwice) {
    EXPECT_IN_CHILD({
        start_em();
        const ch_event_spec good = spec("environment", "temp");
        const ch_event_spec bad_timer = spec("ch_em_timer", "hourly", 1, 0, "10");
        const ch_event_spec bad_cron = spec("environment", "temp", CH_SUBSCRIBED_PERIODIC, 0, "61 * * * *");
        EXPECT_EQ(ch_em_mgr_reg_event(&good, 1, "a"), 1u);
        EXPECT_EQ(ch_em_mgr_reg_event(&bad_timer, 1, "a"), 0u);  // took 2
        EXPECT_EQ(ch_em_mgr_reg_event(&bad_cron, 1, "a"), 0u);   // took 3
        EXPECT_EQ(ch_em_mgr_reg_event(nullptr, 1, "a"), 0u);
        EXPECT_EQ(ch_em_mgr_reg_event(&good, 1, "a"), 4u);
        ch_em_mgr_unreg_event(4);
        EXPECT_EQ(ch_em_mgr_reg_event(&good, 1, "a"), 5u);
        ch_em_mgr_unreg_event(0);
        ch_em_mgr_unreg_event(99);
        ch_em_mgr_unreg_event(4);  // gone already
        ch_em_reg_event_info *regs = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ch_em_mgr_get_reg_events(&regs, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(regs[0].event_id, 1u);
        EXPECT_EQ(regs[1].event_id, 5u);
        std::free(regs);
    });
}

// regs and n start as junk so that null and 0 for an empty registry prove both were written. The
// long profile name comes back cut to 31 characters. For the timer, the caller's expand part is
// replaced by the registration's own id. The last hit is set by a match, so the timer, which has
// had none, still shows 0.
TEST(EmRegistry, CopyOutInRegistrationOrder) {
    EXPECT_IN_CHILD({
        start_em();
        ch_em_reg_event_info *regs = reinterpret_cast<ch_em_reg_event_info *>(1);
        uint32_t n = 7;
        ASSERT_EQ(ch_em_mgr_get_reg_events(&regs, &n), 0);
        EXPECT_EQ(regs, nullptr);
        EXPECT_EQ(n, 0u);

        const ch_event_spec a = spec("environment", "temp", 1, 2);
        const ch_event_spec t = spec("ch_em_timer", "countdown", 1, 0, "1000", "ignored");
        const uint32_t ia = ch_em_mgr_reg_event(&a, CH_EM_SUBSCRIBER_PROFILE, "a-profile-name-longer-than-31-characters");
        const uint32_t it = ch_em_mgr_reg_event(&t, CH_EM_SUBSCRIBER_DS, "DS1");
        const ch_event e = event("environment", "temp", 2);
        ASSERT_EQ(ch_em_publish_event(&e), 0);
        settle("environment");
        ASSERT_EQ(ch_em_mgr_get_reg_events(&regs, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(regs[0].event_id, ia);
        EXPECT_EQ(regs[0].subscriber_kind, CH_EM_SUBSCRIBER_PROFILE);
        EXPECT_STREQ(regs[0].subscriber_name, "a-profile-name-longer-than-31-c");
        EXPECT_EQ(std::memcmp(&regs[0].spec, &a, sizeof a), 0);
        EXPECT_NE(regs[0].last_hit.tv_sec, 0);
        EXPECT_EQ(regs[1].event_id, it);
        // A timer's timer events carry its id as their expand part.
        EXPECT_STREQ(regs[1].spec.event_expand_part, std::to_string(it).c_str());
        EXPECT_EQ(regs[1].last_hit.tv_sec, 0);
        std::free(regs);
    });
}

// Builds a pulse time from calendar values in local time, the time the cron fields are compared
// with.
timespec local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0: 2026 and 3 become 126 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Leaves the daylight saving decision to mktime, so the requested hour is kept on any date.
    tm.tm_isdst = -1;
    timespec t{};
    t.tv_sec = std::mktime(&tm);
    // A nonzero fraction of 4 ms, so a case can tell whether the full pulse time was carried over
    // or only its seconds.
    t.tv_nsec = 4000000;
    return t;
}

TEST(EmRegistry, MinutePulseFiresCronRegistrations) {
    EXPECT_IN_CHILD({
        freeze_em_clock();
        start_em();
        const ch_event_spec every5 = spec("inventory", "", CH_SUBSCRIBED_PERIODIC, 0, "*/5 * * * *");
        const ch_event_spec monthly = spec("ch_em_timer", "cron", 1, 0, "0 0 1 * *");
        const uint32_t i5 = ch_em_mgr_reg_event(&every5, CH_EM_SUBSCRIBER_DS, "s");
        const uint32_t im = ch_em_mgr_reg_event(&monthly, CH_EM_SUBSCRIBER_DS_PERIODIC, "DS Update");
        // Cron registrations never match a published event.
        const ch_event e = event("inventory", "");
        ASSERT_EQ(ch_em_publish_event(&e), 0);
        settle("inventory");
        EXPECT_TRUE(deliveries().empty());

        const timespec minute1 = local_time(2026, 3, 1, 0, 1, 0);
        const timespec minute0 = local_time(2026, 3, 1, 0, 0, 0);
        ASSERT_EQ(ch_em_publish_cron_pulse(&minute1), 0);  // neither
        ASSERT_EQ(ch_em_publish_cron_pulse(&minute0), 0);  // both
        ASSERT_TRUE(Subscribers::wait_deliveries(2));
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        const std::vector<Delivery> got = deliveries();
        ASSERT_EQ(got.size(), 2u);
        for (const Delivery &d : got) {
            // The periodic update goes to a different subscriber, and its contents are not checked
            // here. The order of the two deliveries is not fixed, so it is skipped by name.
            if (d.function == "ch_ds_start_periodic_update") continue;
            ASSERT_EQ(d.ctx.size(), 1u);
            const ch_event &p = d.ctx[0].event;
            EXPECT_EQ(d.ctx[0].event_id, i5);
            EXPECT_STREQ(p.type, "inventory");
            // No published event lies behind this delivery; the event manager builds one from the
            // registration. With no subtype, the text is just the type and "periodic".
            EXPECT_STREQ(p.description, "inventory periodic");
            EXPECT_STREQ(p.location, "ALL");
            EXPECT_EQ(p.severity, 1u);
            // The built event carries the time of the pulse that fired it, down to the
            // nanoseconds.
            EXPECT_EQ(p.publish_time.tv_sec, minute0.tv_sec);
            EXPECT_EQ(p.publish_time.tv_nsec, minute0.tv_nsec);
            EXPECT_STREQ(p.expand_part, "");
        }
        (void)im;
    });
}

// With a subtype the text becomes "fan environment periodic", and the location is empty where
// inventory gets "ALL". The pulse falls at second 1, which does not matter because the five cron
// fields have no seconds.
TEST(EmRegistry, PeriodicDescriptionNamesSubtypeThenType) {
    EXPECT_IN_CHILD({
        freeze_em_clock();
        start_em();
        const ch_event_spec s = spec("environment", "fan", CH_SUBSCRIBED_PERIODIC, 0, "* * * * *");
        ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "s");
        const timespec now = local_time(2026, 5, 4, 3, 2, 1);
        ASSERT_EQ(ch_em_publish_cron_pulse(&now), 0);
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        const Delivery d = Subscribers::deliveries()[0];
        EXPECT_STREQ(d.ctx[0].event.description, "fan environment periodic");
        EXPECT_STREQ(d.ctx[0].event.location, "");
    });
}

// 48 callbacks held on a latch: the next match is dropped; once they end,
// matches start callbacks again. The pool never holds more than 48 workers.
TEST(EmRegistry, FortyEightCallbacksAtMost) {
    // The 48 held callbacks fill the limit, so the next two matches are dropped and not queued:
    // after the latch opens, a single new event brings the total to 49. The worker count is still
    // 48 then, which shows that idle workers are reused. Thread names are looked up by their first
    // 15 characters, the most that Linux keeps, hence "Call home EM ma".
    EXPECT_IN_CHILD({
        start_em();
        qel::test::Latch hold;
        Subscribers::set_hook([&](const Delivery &d) {
            // A delivery is recorded before the hook runs, so the case can wait for 48 deliveries
            // while all of them are blocked here. Only the held subtype waits.
            if (std::strcmp(d.ctx[0].event.subtype, "held") == 0) hold.wait();
        });
        const ch_event_spec held = spec("environment", "held");
        const ch_event_spec after = spec("environment", "after");
        const uint32_t id = ch_em_mgr_reg_event(&held, CH_EM_SUBSCRIBER_DS, "s");
        const uint32_t marker = ch_em_mgr_reg_event(&after, CH_EM_SUBSCRIBER_DS, "m");
        const ch_event e = event("environment", "held");
        for (int i = 0; i < CH_EM_CB_THREAD_LIMIT; ++i) ASSERT_EQ(ch_em_publish_event(&e), 0);
        ASSERT_TRUE(Subscribers::wait_deliveries(CH_EM_CB_THREAD_LIMIT));
        EXPECT_EQ(cb_count(), CH_EM_CB_THREAD_LIMIT);
        TraceCapture trace(CH_DBG_ERROR);
        ASSERT_EQ(ch_em_publish_event(&e), 0);  // dropped
        const ch_event m = event("environment", "after");
        ASSERT_EQ(ch_em_publish_event(&m), 0);  // dropped too, but marks the first as matched
        auto marker_hit = [&] {
            // Polls for the marker's last hit, which a match sets even when its callback is
            // dropped. A dropped event leaves no delivery to wait for, so this is how the case
            // learns that matching has passed both events.
            ch_em_reg_event_info *regs = nullptr;
            uint32_t n = 0;
            ch_em_mgr_get_reg_events(&regs, &n);
            bool hit = false;
            // The marker is found by id; if it were missing, hit would stay false and the poll
            // would go on until it gives up.
            for (uint32_t i = 0; i < n; ++i)
                if (regs[i].event_id == marker) hit = regs[i].last_hit.tv_sec != 0;
            std::free(regs);
            return hit;
        };
        ASSERT_TRUE(eventually(marker_hit));
        // A lost match is an error line, whatever the debug flag, with its type.
        EXPECT_TRUE(trace.has("CH-EM-ERROR",
                              "event cb thread count reaches limit 48, event <environment, held> dropped"))
            << trace.text();
        EXPECT_EQ(Subscribers::deliveries().size(), size_t(CH_EM_CB_THREAD_LIMIT));
        EXPECT_EQ(count_threads("Call home event"), size_t(CH_EM_CB_THREAD_LIMIT));
        EXPECT_EQ(count_threads("Call home EM ma"), 1u);
        EXPECT_EQ(count_threads("Call home EM ED"), 1u);

        hold.open();
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        ASSERT_EQ(ch_em_publish_event(&e), 0);
        ASSERT_TRUE(Subscribers::wait_deliveries(CH_EM_CB_THREAD_LIMIT + 1));
        ASSERT_TRUE(eventually([] { return cb_count() == 0; }));
        EXPECT_EQ(count_threads("Call home event"), size_t(CH_EM_CB_THREAD_LIMIT));
        EXPECT_EQ(delivered_ids().back(), id);
    });
}

// With 10,000 registrations of the published type each filter holds the
// mutex for a while; finished callbacks still leave the live count at once,
// so a burst of matches is never cut by the limit while callbacks are idle.
TEST(EmRegistry, ABurstAmongTenThousandRegistrationsReachesEveryCallback) {
    // The loop adds 9999 registrations that cannot match: 2000 patterns that fail on the text and
    // 7999 specs with minimum severity 9 against an event of severity 2. The target makes 10,000.
    // A burst of 200 is far above the limit of 48, so it arrives complete only if finished
    // callbacks give up their places quickly while filtering holds the mutex.
    EXPECT_IN_CHILD({
        start_em();
        constexpr int kRegistrations = 10000;
        constexpr int kBurst = 200;
        for (int i = 0; i < kRegistrations - 1; ++i) {
            // One in five a pattern that runs on every event but never matches.
            const std::string never = "^never " + std::to_string(i) + " [a-z]+$";
            const ch_event_spec s = i % 5 == 0
                                        ? spec("type0", "sub", CH_SUBSCRIBED_PATTERN, 0, never.c_str())
                                        : spec("type0", "sub", CH_SUBSCRIBED_NORMAL, 9);
            // Each registration is checked, because a refused one would quietly make the registry
            // smaller than the case claims.
            ASSERT_NE(ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "many"), 0u);
        }
        const ch_event_spec target = spec("type0", "sub");
        ASSERT_NE(ch_em_mgr_reg_event(&target, CH_EM_SUBSCRIBER_DS, "target"), 0u);
        const ch_event e = event("type0", "sub", 2, "interface GigabitEthernet0/1 changed state to up");
        for (int i = 0; i < kBurst; ++i) ASSERT_EQ(ch_em_publish_event(&e), 0);
        settle("type0");
        EXPECT_EQ(deliveries().size(), size_t(kBurst));
    });
}

// The hook registers and unregisters on the callback's thread. If the event manager held its mutex
// while running callbacks, those calls would wait for a lock that their own caller holds. The
// first spec has id 1 and must appear once only, followed by the id obtained inside the callback.
TEST(EmRegistry, RegisteringFromACallbackDoesNotDeadlock) {
    EXPECT_IN_CHILD({
        start_em();
        std::atomic<uint32_t> added{0};
        Subscribers::set_hook([&](const Delivery &d) {
            // The second subtype also reaches this hook; without the check, its delivery would
            // register yet another spec and overwrite added.
            if (std::strcmp(d.ctx[0].event.subtype, "first") != 0) return;
            const ch_event_spec next = spec("environment", "second");
            // Written on the callback's thread and polled by the test's thread, hence the atomic.
            // It also tells the test that the hook got through the registration.
            added = ch_em_mgr_reg_event(&next, CH_EM_SUBSCRIBER_DS, "from callback");
            ch_em_mgr_unreg_event(d.ctx[0].event_id);
        });
        const ch_event_spec first = spec("environment", "first");
        ch_em_mgr_reg_event(&first, CH_EM_SUBSCRIBER_DS, "s");
        const ch_event e1 = event("environment", "first");
        ASSERT_EQ(ch_em_publish_event(&e1), 0);
        ASSERT_TRUE(eventually([&] { return added.load() != 0; }));
        const ch_event e2 = event("environment", "second");
        ASSERT_EQ(ch_em_publish_event(&e1), 0);  // unregistered by its callback
        ASSERT_EQ(ch_em_publish_event(&e2), 0);
        settle("environment");
        EXPECT_EQ(delivered_ids(), (std::vector<uint32_t>{1, added.load()}));
    });
}

// Atomic because the test moves it while the event manager's threads may be reading the clock.
std::atomic<int64_t> g_clock_shift_ms{0};
// Real time plus the shift, so a case can jump past a long window without sleeping.
void shifted_clock(timespec *now) {
    clock_gettime(CLOCK_REALTIME, now);
    // Works in whole milliseconds, so a carry from the fraction into the seconds comes out right:
    // 100 s and 999 ms plus 301000 gives 401999, which splits into 401 s and 999 ms. Anything
    // finer than a millisecond is dropped.
    const int64_t ms = int64_t(now->tv_sec) * 1000 + now->tv_nsec / 1000000 + g_clock_shift_ms.load();
    now->tv_sec = time_t(ms / 1000);
    now->tv_nsec = long(ms % 1000) * 1000000L;
}

// A profile's repeated event is held back; the minute pulse after the
// window delivers it once more with the count. Signature events never are.
TEST(EmRegistry, ProfileEventsAreThrottled) {
    // The clock hook is set before the start, so the event manager uses the shifted clock from the
    // beginning. Three equal events give one profile delivery and three signature deliveries, four
    // in all. Moving the clock by 301 seconds passes the throttle window, and the pulse, whose
    // time is read after the move, brings the fifth delivery. Its count of 2 stands for the two
    // events held back.
    EXPECT_IN_CHILD({
        ch_em_clock_hook = shifted_clock;
        start_em();
        const ch_event_spec s = spec("environment", "temp");
        const uint32_t profile = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_PROFILE, "p");
        const uint32_t signature = ch_em_mgr_reg_event(&s, CH_EM_SUBSCRIBER_DS, "DS1");
        for (const char *text : {"hot", "hot", "hot"}) {
            // The text is the same each time, and each event is settled before the next, so the
            // second and third are plain repeats of one already handled.
            const ch_event e = event("environment", "temp", 1, text);
            ASSERT_EQ(ch_em_publish_event(&e), 0);
            settle("environment");
        }
        std::vector<uint32_t> ids = delivered_ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), profile), 1);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), signature), 3);

        g_clock_shift_ms = 301000;
        const timespec pulse = ch_em_clock_now();
        ASSERT_EQ(ch_em_publish_cron_pulse(&pulse), 0);
        ASSERT_TRUE(eventually([] { return deliveries().size() == 5; }));
        const Delivery last = deliveries().back();
        EXPECT_EQ(last.function, "ch_handle_event");
        EXPECT_EQ(last.ctx[0].event_id, profile);
        EXPECT_EQ(last.ctx[0].event.throttled_count, 2u);
    });
}

// Throttling is on at the start. Setting the status it already has returns 4, as does restoring
// the default while it is in force; a real change returns 0. Resetting the whole configuration
// turns throttling on again.
TEST(EmRegistry, ThrottleStatusThroughTheFacade) {
    EXPECT_IN_CHILD({
        start_em();
        EXPECT_EQ(ch_em_mgr_get_event_throttle_status(), 1);
        EXPECT_EQ(ch_em_mgr_set_event_throttle_status(1), 4);
        EXPECT_EQ(ch_em_mgr_set_default_event_throttle_status(), 4);
        EXPECT_EQ(ch_em_mgr_set_event_throttle_status(0), 0);
        EXPECT_EQ(ch_em_mgr_get_event_throttle_status(), 0);
        ch_em_mgr_set_default_all_config();
        EXPECT_EQ(ch_em_mgr_get_event_throttle_status(), 1);
    });
}

}  // namespace
}  // namespace wob::test
