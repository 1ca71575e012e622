// Multi events: correlation (and, or, and-not, thresholds), periods, delays
// and period-start windows, registration with undo, removal, stale timer
// expiries, the bound on saved events, and the copy-outs. Events are
// matched with ch_em_mgr_filter_event on the test's thread, so each step's
// matching has ended when it returns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "em/multi_event.h"
#include "em_test_util.h"
#include "test_support.h"
#include "trace_capture.h"

namespace wob::test {
namespace {

// These cases drive correlated multi events end to end. Each runs in a child process, starts the
// event manager, registers three members and hands their ids to a spec that is registered as one
// group. Matching happens on the test's own thread, while callbacks run elsewhere, so results are
// read only after the live callback count drops to zero. Every event gets a numbered description,
// and the expected lists therefore show which events were delivered, how they were grouped and in
// what order.
struct Corr {
    uint32_t event_id;
    // A plain number, so a case can pass a value outside DS_CORR_OPER_*, such as 9. Other cases
    // pin NONE to 0, AND to 1 and AND_NOT to 3.
    uint32_t oper;
};

// A multi-event spec with its correlation entries.
struct MultiSpec {
    ds_multi_event_spec_t spec{};
    // Owns the entries that the queue links by raw address. Growth of the vector moves only the
    // pointers, so the linked entries stay where they are.
    std::vector<std::unique_ptr<ds_corr_entry_t>> entries;

    // The defaults describe a multi event that fires the first time its correlation holds, with no
    // period and no delay. Both times are in milliseconds.
    MultiSpec(std::vector<Corr> corr, uint32_t occurs = 1, uint32_t period = 0, uint32_t delay = 0,
              const char *period_start = "") {
        qel_queue_init(&spec.corr_queue, 0);
        for (const Corr &c : corr) {
            auto e = std::make_unique<ds_corr_entry_t>();
            // Set on input only: the copy-out case expects an empty tag back, so entries are told
            // apart by event_id.
            safe_strncpy(e->event_tag, "tag", 31);
            e->event_id = c.event_id;
            e->oper = c.oper;
            // One occurrence is enough for an entry to hold. Cases that need repeats raise occurs,
            // which counts the whole correlation and not a single member.
            e->threshold = 1;
            // The address must be taken before the move below, which leaves e null.
            qel_queue_enqueue(&spec.corr_queue, e.get());
            entries.push_back(std::move(e));
        }
        spec.occurs = occurs;
        spec.period = period;
        spec.delay = delay;
        // Cuts the text to 79 characters. The copy-out case passes 9 + 80 = 89 characters and
        // expects the first 79 back.
        safe_strncpy(spec.period_start, period_start, 79);
    }
    // Returns the group id, or 0 when refused. Cases call this on a temporary, so the spec and its
    // entries are gone after the statement, and later matching cannot depend on their memory.
    uint32_t reg() const { return ch_em_mgr_reg_multi_event(&spec); }
};

// Members A and B of type "environment", registered by the engine.
struct Members {
    uint32_t a = 0;
    uint32_t b = 0;
    // Left out of the groups that register, to show that an outsider neither fires a group nor
    // disappears with it.
    uint32_t c = 0;
    // Needs start_em first, and must come before any MultiSpec that uses the ids. In a fresh child
    // the three ids are 1, 2 and 3, which makes 999 an unknown id.
    Members() {
        const ch_event_spec sa = spec("environment", "a");
        const ch_event_spec sb = spec("environment", "b");
        const ch_event_spec sc = spec("environment", "c");
        a = ch_em_mgr_reg_event(&sa, CH_EM_SUBSCRIBER_DS_MULTI, "DS1");
        b = ch_em_mgr_reg_event(&sb, CH_EM_SUBSCRIBER_DS_MULTI, "DS1");
        c = ch_em_mgr_reg_event(&sc, CH_EM_SUBSCRIBER_DS_MULTI, "DS1");
    }
};

// Shared by all subtypes and raised only inside the children, so every case counts from 1.
int g_seq = 0;

// Matches one event of subtype s ("a", "b"); descriptions count up.
void hit(const char *s) {
    // The number gives the order across subtypes: hitting a, b, a yields "a1", "b2", "a3". A hit
    // that is ignored still uses up its number.
    const std::string description = std::string(s) + std::to_string(++g_seq);
    const ch_event e = event("environment", s, 1, description.c_str());
    ch_em_mgr_filter_event(&e);
}

// The descriptions of each delivery, once every callback has ended.
std::vector<std::vector<std::string>> delivered() {
    // The end of matching does not mean the callback has run, so reading the list earlier could
    // miss a delivery. This does not cover a pending delay, during which no callback is live; such
    // a case must first wait for the delivery itself.
    EXPECT_TRUE(eventually([] { return cb_count() == 0; }));
    std::vector<std::vector<std::string>> out;
    for (const Delivery &d : Subscribers::deliveries()) {
        std::vector<std::string> one;
        for (const ch_em_event_ctx_info &c : d.ctx) one.emplace_back(c.event.description);
        out.push_back(one);
        // Checked here so that every case also proves that a group's events reach the signature
        // subscriber under the multi kind.
        EXPECT_EQ(d.function, "ch_ds_handle_event");
        EXPECT_EQ(d.kind, CH_EM_SUBSCRIBER_DS_MULTI);
    }
    return out;
}

using Seen = std::vector<std::vector<std::string>>;

// Runs fn under the event manager's lock, so the fields it reads belong to one moment. The group
// must still be registered because the lookup is dereferenced directly, and fn should return
// values, not references into the group.
template <class Fn>
auto with_multi(uint32_t group_id, Fn fn) {
    return ch_em_locked([&] { return fn(*ch_em_find_multi(group_id)); });
}

// A multi event fires while the expiry of its period waits on "Call home EM
// main" for the event-manager mutex: the fire does not wait for it, and the
// expiry, stale then, changes nothing.
TEST(EmMulti, FiresWhileItsPeriodExpiryWaitsForTheMutex) {
    // With occurs 2, a1 only counts and starts the period. Its expiry then blocks on the mutex
    // this thread holds, and a2 completes the count before the expiry can run. If the expiry were
    // honoured first, a1 would be discarded and a2 alone would deliver nothing. Settling after the
    // unlock gives the stale expiry its chance to do harm before the result is read.
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g = MultiSpec({{m.a, DS_CORR_OPER_NONE}}, 2, 1).reg();
        ASSERT_NE(g, 0u);
        em_database_lock();
        const ch_event first = event("environment", "a", 1, "a1");
        ch_em_filter_event(&first);  // starts the 1 ms period
        EXPECT_TRUE(em_expiry_waits_for_mutex(ch_em_find_multi(g)->period_leaf));
        const ch_event second = event("environment", "a", 1, "a2");
        ch_em_filter_event(&second);  // fires
        em_database_unlock();
        em_main_settle();
        EXPECT_EQ(delivered(), (Seen{{"a1", "a2"}}));
    });
}

// The check after a3 is the important one: if firing left b2 counted, a3 alone would complete the
// AND and deliver early.
TEST(EmMulti, AndDeliversBothInOrderThenStartsAfresh) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_EQ(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}).reg(), 1u);
        hit("a");
        EXPECT_EQ(delivered(), Seen{});
        // Each evaluation is in the ordinary trace.
        TraceCapture trace(CH_DBG_TRACE);
        hit("b");
        EXPECT_TRUE(trace.has("CH-EM-TRACE", "current eid " + std::to_string(m.b) +
                                                 ", result 1, overall 1, oper 1, already occurs 1, "
                                                 "threshold 1"))
            << trace.text();
        EXPECT_TRUE(trace.has("CH-EM-TRACE", "corr queue evaluation result is 1")) << trace.text();
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}}));
        hit("a");
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}}));
        hit("b");
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}, {"a3", "b4"}}));
    });
}

// Firing empties the saved events, so b2 arrives in a delivery of its own and not together with
// a1.
TEST(EmMulti, OrDeliversEachAlone) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_NE(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_OR}}).reg(), 0u);
        hit("a");
        EXPECT_EQ(delivered(), (Seen{{"a1"}}));
        hit("b");
        hit("c");  // not a member of this one
        EXPECT_EQ(delivered(), (Seen{{"a1"}, {"b2"}}));
    });
}

// a1 fires because b has not occurred. b2 then stays counted, since nothing fires to clear it and
// no period ends, and so a3 finds the exclusion in force.
TEST(EmMulti, AndNotStopsFiringOnceTheExcludedEventCame) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_NE(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND_NOT}}).reg(), 0u);
        hit("a");
        hit("b");
        hit("a");
        EXPECT_EQ(delivered(), (Seen{{"a1"}}));
    });
}

// The registration is accepted; it is the evaluation that yields false, even for a first entry
// that has no earlier result to combine with.
TEST(EmMulti, UnknownOperatorNeverHolds) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_NE(MultiSpec({{m.a, 9}}).reg(), 0u);
        hit("a");
        EXPECT_EQ(delivered(), Seen{});
    });
}

// After a1 and b2 the correlation has held once and the member counts restart, but the events stay
// saved. Without that restart a3 would count as the second time. b4 completes it, and all four
// events go out in one delivery.
TEST(EmMulti, ThresholdCountsTheCorrelationComingTrue) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_NE(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 2).reg(), 0u);
        hit("a");
        hit("b");
        hit("a");
        EXPECT_EQ(delivered(), Seen{});
        hit("b");
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2", "a3", "b4"}}));
    });
}

// The period of 30 ms starts with a1. When it ends, b2 finds no a to pair with.
TEST(EmMulti, PeriodEndDiscardsProgress) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g = MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 1, 30).reg();
        hit("a");
        ASSERT_TRUE(eventually([&] {
            // The period is not running before a1 either, but hit returns only after matching has
            // started it, so false here means it has ended.
            return with_multi(g, [](ch_em_multi_event &me) { return !me.period_running; });
        }));
        with_multi(g, [](ch_em_multi_event &me) {
            EXPECT_TRUE(me.saved.empty());
            EXPECT_EQ(me.corr[0].occurs, 0u);
        });
        hit("b");
        EXPECT_EQ(delivered(), Seen{});
    });
}

// a1 and b2 fire and start the 1000 ms delay. a3 falls inside it and is neither added to the
// pending delivery nor kept for the next round.
TEST(EmMulti, DelayIgnoresMembersAndDeliversWhatFired) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g =
            MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 1, 0, 1000).reg();
        hit("a");
        hit("b");
        hit("a");  // while the delay runs
        ASSERT_TRUE(Subscribers::wait_deliveries(1));
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}}));
        with_multi(g, [](ch_em_multi_event &me) {
            EXPECT_FALSE(me.waiting);
            EXPECT_TRUE(me.saved.empty());
        });
    });
}

timespec local_time(int hour, int minute) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so these fields give 10 March 2026.
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 10;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // Lets mktime work out whether daylight saving applies, so the hour stays the local one that
    // the cron text is compared with.
    tm.tm_isdst = -1;
    timespec t{};
    t.tv_sec = std::mktime(&tm);
    return t;
}

// The period start "0 8 * * *" skips the 7:59 pulse and opens the window at 8:00 for one hour
// (3600000 ms). Pulses are published and handled on another thread, hence the polling. a1 comes
// too early, a2 and b3 fire, and a4 finds the window closed again.
TEST(EmMulti, PeriodStartOpensTheWindow) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g = MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 1,
                                     3600000, 0, "0 8 * * *")
                               .reg();
        ASSERT_NE(g, 0u);
        hit("a");  // window closed
        const timespec seven = local_time(7, 59);
        const timespec eight = local_time(8, 0);
        ASSERT_EQ(ch_em_publish_cron_pulse(&seven), 0);
        ASSERT_EQ(ch_em_publish_cron_pulse(&eight), 0);
        ASSERT_TRUE(eventually(
            [&] { return with_multi(g, [](ch_em_multi_event &me) { return me.window_open; }); }));
        with_multi(g, [](ch_em_multi_event &me) {
            // With a period start, the opening of the window starts the period, without waiting
            // for a first member.
            EXPECT_TRUE(me.period_running);
            EXPECT_TRUE(me.saved.empty());
        });
        hit("a");
        hit("b");
        hit("a");  // the firing closed the window
        EXPECT_EQ(delivered(), (Seen{{"a2", "b3"}}));
        with_multi(g, [](ch_em_multi_event &me) {
            EXPECT_FALSE(me.window_open);
            EXPECT_FALSE(me.period_running);
        });
    });
}

// In the second spec a valid member precedes the unknown one, so a refusal halfway must release
// what it had already claimed. n starts at 1 so that the 0 read back proves it was written.
TEST(EmMulti, RefusedRegistrationsLeaveNothing) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        EXPECT_EQ(MultiSpec({}).reg(), 0u);
        EXPECT_EQ(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {999, DS_CORR_OPER_AND}}).reg(), 0u);
        EXPECT_EQ(MultiSpec({{m.a, DS_CORR_OPER_NONE}}, 1, 0, 0, "61 * * * *").reg(), 0u);
        EXPECT_EQ(ch_em_mgr_reg_multi_event(nullptr), 0u);
        ch_em_multi_event_info *multis = nullptr;
        uint32_t n = 1;
        ASSERT_EQ(ch_em_mgr_get_reg_multi_events(&multis, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(multis, nullptr);
        // Members stay free for a later multi event; only the refusal after
        // the group id was taken (the bad cron string) used one.
        EXPECT_EQ(MultiSpec({{m.a, DS_CORR_OPER_NONE}}).reg(), 2u);
        ch_em_reg_event_info *regs = nullptr;
        ASSERT_EQ(ch_em_mgr_get_reg_events(&regs, &n), 0);
        EXPECT_EQ(n, 3u);  // A, B, C: no "EM Own" left behind
        std::free(regs);
    });
}

// In the refused spec the free member c comes before the taken a. Had it been accepted with its
// OR, a1 alone would have produced an extra delivery.
TEST(EmMulti, AMemberBelongsToOneMultiEvent) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        ASSERT_NE(MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}).reg(), 0u);
        EXPECT_EQ(MultiSpec({{m.c, DS_CORR_OPER_NONE}, {m.a, DS_CORR_OPER_OR}}).reg(), 0u);
        hit("a");
        hit("b");
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}}));
    });
}

// The period start adds a fourth registration owned by the event manager. Removing the group takes
// a, b and that one, leaving c. Group 0, an unknown group and a repeated removal change nothing.
TEST(EmMulti, RemovalTakesItsMembersAndPeriodStart) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g =
            MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 1, 100, 100, "* * * * *")
                .reg();
        ASSERT_NE(g, 0u);
        auto reg_count = [] {
            // The copy-out allocates the array and the caller frees it. Starting from null and 0
            // keeps both the free and the count valid if nothing is written.
            ch_em_reg_event_info *regs = nullptr;
            uint32_t n = 0;
            ch_em_mgr_get_reg_events(&regs, &n);
            std::free(regs);
            return n;
        };
        EXPECT_EQ(reg_count(), 4u);  // A, B, C and "EM Own"
        ch_em_mgr_unreg_event(m.a);  // refused: a member
        EXPECT_EQ(reg_count(), 4u);
        ch_em_mgr_unreg_multi_event(0);
        ch_em_mgr_unreg_multi_event(g + 1);
        ch_em_mgr_unreg_multi_event(g);
        EXPECT_EQ(reg_count(), 1u);
        EXPECT_TRUE(ch_em_locked([&] { return ch_em_find_reg(m.c) != nullptr; }));
        ch_em_mgr_unreg_multi_event(g);
    });
}

// Expiries that raced with a fire or a restart of their leaf do nothing.
TEST(EmMulti, StaleExpiriesAreIgnored) {
    // Expiries are injected by direct calls, 5 for the period and 6 for the delay, because a real
    // race cannot be timed. The period of 60000 ms is long enough that its own timer stays out of
    // the way.
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g =
            MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND}}, 1, 60000).reg();
        hit("a");
        hit("b");  // fires: the period timer stops
        EXPECT_EQ(delivered().size(), 1u);
        ch_em_mgr_process_multi_event_timer_up(5, g);  // late expiry of the stopped period
        hit("a");  // restarts the period
        ch_em_mgr_process_multi_event_timer_up(5, g);  // expiry of the old run
        ch_em_mgr_process_multi_event_timer_up(6, g);  // no delay is running
        ch_em_mgr_process_multi_event_timer_up(5, g + 7);
        with_multi(g, [](ch_em_multi_event &me) {
            // Had the old expiry been accepted, the new period would have stopped and a3 would
            // have been lost.
            EXPECT_TRUE(me.period_running);
            ASSERT_EQ(me.saved.size(), 1u);
            EXPECT_STREQ(me.saved[0].event.description, "a3");
        });
        hit("b");
        EXPECT_EQ(delivered(), (Seen{{"a1", "b2"}, {"a3", "b4"}}));
    });
}

// b1 blocks firing and there is no period to clear the list, so it can only grow. The 1004 hits on
// a carry numbers 2 to 1005; keeping the last 1000 leaves a6 to a1005.
TEST(EmMulti, SavedEventsKeepTheNewestThousand) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const uint32_t g =
            MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND_NOT}}).reg();
        hit("b");  // a can never fire from now on
        for (int i = 0; i < CH_EM_MULTI_SAVED_MAX + 4; ++i) hit("a");
        with_multi(g, [](ch_em_multi_event &me) {
            ASSERT_EQ(me.saved.size(), size_t(CH_EM_MULTI_SAVED_MAX));
            EXPECT_STREQ(me.saved.front().event.description, "a6");
            EXPECT_STREQ(me.saved.back().event.description, "a1005");
        });
        EXPECT_EQ(delivered(), Seen{});
    });
}

// Sets every field to a distinct value so that swapped fields would show. The hit comes while the
// window is closed, so the entry's count stays 0. For the unknown group, corr is first set to a
// junk address, so the null read back proves that failure also writes the outputs.
TEST(EmMulti, CopyOuts) {
    EXPECT_IN_CHILD({
        start_em();
        Members m;
        const std::string long_cron = "0 8 * * *" + std::string(80, ' ');
        const uint32_t g = MultiSpec({{m.a, DS_CORR_OPER_NONE}, {m.b, DS_CORR_OPER_AND_NOT}}, 3,
                                     5000, 700, long_cron.c_str())
                               .reg();
        ASSERT_NE(g, 0u);
        hit("a");  // window closed: not counted
        ch_em_multi_event_info *multis = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(ch_em_mgr_get_reg_multi_events(&multis, &n), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(multis[0].group_id, g);
        EXPECT_EQ(multis[0].occurs, 3u);
        EXPECT_EQ(std::string(multis[0].period_start), long_cron.substr(0, 79));
        EXPECT_EQ(multis[0].period, 5000u);
        EXPECT_EQ(multis[0].delay, 700u);
        EXPECT_EQ(multis[0].reserved0, 0u);
        EXPECT_EQ(multis[0].reserved1, 0u);
        std::free(multis);

        ds_corr_entry_t *corr = nullptr;
        ASSERT_EQ(ch_em_mgr_get_reg_multi_event_corr(g, &corr, &n), 0);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(corr[0].event_id, m.a);
        EXPECT_EQ(corr[0].oper, 0u);
        EXPECT_EQ(corr[1].event_id, m.b);
        EXPECT_EQ(corr[1].oper, 3u);
        EXPECT_EQ(corr[1].threshold, 1u);
        EXPECT_STREQ(corr[0].event_tag, "");
        EXPECT_EQ(corr[0].occurs, 0u);
        std::free(corr);
        corr = reinterpret_cast<ds_corr_entry_t *>(8);
        EXPECT_EQ(ch_em_mgr_get_reg_multi_event_corr(g + 1, &corr, &n), 1);
        EXPECT_EQ(corr, nullptr);
        EXPECT_EQ(n, 0u);
    });
}

}  // namespace
}  // namespace wob::test
