// Passive timers and jitter. The jitter mixes each draw with the previous one,
// which is process state: every case that draws runs in a child process, so
// each child starts from the same previous value (0) as a fresh process.
#include <qel/qel_random.h>
#include <qel/qel_time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <vector>

#include "test_support.h"

namespace {

using qel::test::ts;

timespec mono() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t ns_of(const timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

timespec from_ns(int64_t ns) {
    timespec t = ts(ns / 1000000000LL, ns % 1000000000LL);
    if (t.tv_nsec < 0) {
        t.tv_nsec += 1000000000LL;
        --t.tv_sec;
    }
    return t;
}

constexpr int64_t kSec = 1000000000LL;

#define EXPECT_TS(actual, sec, nsec)   \
    do {                               \
        const timespec a_ = (actual);  \
        EXPECT_EQ(a_.tv_sec, (sec));   \
        EXPECT_EQ(a_.tv_nsec, (nsec)); \
    } while (0)

// ---- Timer state ----

TEST(PtimerState, StartedInTheFutureSleeps) {
    qel_ptimer t{};
    const timespec delay = ts(1000, 0);
    const int64_t before = ns_of(mono());
    qel_ptimer_start(&t, &delay);
    const int64_t after = ns_of(mono());
    EXPECT_GE(ns_of(t), before + 1000 * kSec);
    EXPECT_LE(ns_of(t), after + 1000 * kSec);
    EXPECT_TRUE(qel_ptimer_running(&t));
    EXPECT_TRUE(qel_ptimer_running_and_sleeping(&t));
    EXPECT_FALSE(qel_ptimer_awake(&t));
    EXPECT_FALSE(qel_ptimer_running_and_awake(&t));

    timespec left{};
    qel_ptimer_left_sleeping(&left, &t);
    EXPECT_LE(ns_of(left), 1000 * kSec);
    EXPECT_GT(ns_of(left), 900 * kSec);
    timespec elapsed{};
    qel_ptimer_elapsed_time(&elapsed, &t);
    EXPECT_LT(ns_of(elapsed), -900 * kSec);
    EXPECT_GE(elapsed.tv_nsec, 0);
}

TEST(PtimerState, ZeroAndNegativeDelaysExpireAtOnce) {
    for (const timespec delay : {ts(0, 0), ts(-5, 0), ts(0, -1)}) {
        qel_ptimer t{};
        const int64_t before = ns_of(mono());
        qel_ptimer_start(&t, &delay);
        const int64_t after = ns_of(mono());
        EXPECT_GE(ns_of(t), before);
        EXPECT_LE(ns_of(t), after);
        EXPECT_TRUE(qel_ptimer_running_and_awake(&t));
        EXPECT_FALSE(qel_ptimer_running_and_sleeping(&t));
        timespec left = ts(9, 9);
        qel_ptimer_left_sleeping(&left, &t);
        EXPECT_TS(left, 0, 0);
        timespec elapsed{};
        qel_ptimer_elapsed_time(&elapsed, &t);
        EXPECT_GE(ns_of(elapsed), 0);
        EXPECT_LT(ns_of(elapsed), 60 * kSec);
    }
}

TEST(PtimerState, StoppedTimerCountsAsAwakeButNotRunning) {
    qel_ptimer t = ts(123, 456);
    qel_ptimer_stop(&t);
    EXPECT_TS(t, 0, 0);
    EXPECT_FALSE(qel_ptimer_running(&t));
    EXPECT_TRUE(qel_ptimer_awake(&t));
    EXPECT_FALSE(qel_ptimer_running_and_awake(&t));
    EXPECT_FALSE(qel_ptimer_running_and_sleeping(&t));
}

TEST(PtimerState, InInterval) {
    const int64_t now = ns_of(mono());
    const qel_ptimer past = from_ns(now - 100 * kSec);
    const qel_ptimer future = from_ns(now + 1000 * kSec);
    const timespec long_len = ts(1000, 0);
    const timespec short_len = ts(10, 0);
    const timespec huge_len = ts(5000, 0);
    EXPECT_TRUE(qel_ptimer_in_interval(&past, &long_len));
    EXPECT_FALSE(qel_ptimer_in_interval(&past, &short_len));
    EXPECT_FALSE(qel_ptimer_in_interval(&future, &huge_len));
    EXPECT_FALSE(qel_ptimer_in_interval(nullptr, &long_len));
    EXPECT_FALSE(qel_ptimer_in_interval(&past, nullptr));
}

// ---- Update ----

TEST(PtimerUpdate, LongExpiredTimerMovesByExactlyOneInterval) {
    qel_ptimer t = from_ns(ns_of(mono()) - 1000 * kSec);
    const qel_ptimer old = t;
    const timespec interval = ts(1, 250000000);
    qel_ptimer_update(&t, &interval);
    EXPECT_EQ(ns_of(t), ns_of(old) + kSec + 250000000);
    EXPECT_TRUE(qel_ptimer_running_and_awake(&t));  // still in the past
}

TEST(PtimerUpdate, ArithmeticCases) {
    struct Case {
        timespec timer;
        timespec interval;
        timespec expect;
    };
    const Case cases[] = {
        {ts(10, 900000000), ts(0, 200000000), ts(11, 100000000)},
        {ts(10, 0), ts(0, 1500000000), ts(11, 500000000)},  // interval normalised
        {ts(-1, 0), ts(1, 0), ts(0, 1)},                    // never lands on stopped
        {ts(10, 0), ts(-1, 0), ts(10, 0)},                  // negative: unchanged
        {ts(10, 0), ts(0, -1), ts(10, 0)},
    };
    for (const Case &c : cases) {
        qel_ptimer t = c.timer;
        qel_ptimer_update(&t, &c.interval);
        EXPECT_TS(t, c.expect.tv_sec, c.expect.tv_nsec);
    }
}

// ---- Arithmetic, comparison and choice ----

TEST(PtimerArith, DiffAddAndDelta) {
    struct Case {
        timespec a;
        timespec b;
        timespec diff;   // b - a, 0/0 -> 0/1
        timespec sum;    // a + b, no 0/1 rule
        timespec delta;  // a + b, 0/0 -> 0/1
    };
    const Case cases[] = {
        {ts(1, 700000000), ts(3, 200000000), ts(1, 500000000), ts(4, 900000000),
         ts(4, 900000000)},
        {ts(2, 0), ts(1, 500000000), ts(-1, 500000000), ts(3, 500000000), ts(3, 500000000)},
        {ts(0, 600000000), ts(0, 600000000), ts(0, 1), ts(1, 200000000), ts(1, 200000000)},
        {ts(1, 0), ts(-1, 0), ts(-2, 0), ts(0, 0), ts(0, 1)},
        {ts(1, -1), ts(0, 1), ts(-1, 2), ts(1, 0), ts(1, 0)},
        {ts(0, 0), ts(0, 2000000001), ts(2, 1), ts(2, 1), ts(2, 1)},
    };
    for (const Case &c : cases) {
        timespec r{};
        qel_ptimer_diff_timespec(&r, &c.a, &c.b);
        EXPECT_TS(r, c.diff.tv_sec, c.diff.tv_nsec);
        qel_ptimer_add_timespec(&r, &c.a, &c.b);
        EXPECT_TS(r, c.sum.tv_sec, c.sum.tv_nsec);
        qel_ptimer_add_delta(&r, &c.a, &c.b);
        EXPECT_TS(r, c.delta.tv_sec, c.delta.tv_nsec);
    }
    qel_ptimer copy{};
    const qel_ptimer src = ts(7, 8);
    qel_ptimer_copy_timestamp(&src, &copy);
    EXPECT_TS(copy, 7, 8);
}

struct CompareCase {
    timespec left;
    timespec right;
    int eq, ne, gt, ge, lt, le;
};

class PtimerCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PtimerCompare, AllCodes) {
    const CompareCase c = GetParam();
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_EQ, &c.right), c.eq);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_NE, &c.right), c.ne);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_GT, &c.right), c.gt);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_GE, &c.right), c.ge);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_LT, &c.right), c.lt);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_LE, &c.right), c.le);
    EXPECT_EQ(qel_ptimer_compare(&c.left, static_cast<qel_ptimer_op>(0), &c.right), 0);
    EXPECT_EQ(qel_ptimer_compare(&c.left, static_cast<qel_ptimer_op>(7), &c.right), 0);
    EXPECT_EQ(qel_ptimer_compare(nullptr, QEL_PTIMER_NE, &c.right), 0);
    EXPECT_EQ(qel_ptimer_compare(&c.left, QEL_PTIMER_NE, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PtimerCompare,
    ::testing::Values(CompareCase{ts(5, 5), ts(5, 5), 1, 0, 0, 1, 0, 1},
                      CompareCase{ts(1, 1000000000), ts(2, 0), 1, 0, 0, 1, 0, 1},
                      CompareCase{ts(5, 6), ts(5, 5), 0, 1, 1, 1, 0, 0},
                      CompareCase{ts(4, 999999999), ts(5, 0), 0, 1, 0, 0, 1, 1},
                      CompareCase{ts(-1, 0), ts(0, 0), 0, 1, 0, 0, 1, 1},
                      CompareCase{ts(3, -1), ts(2, 999999998), 0, 1, 1, 1, 0, 0}));

TEST(PtimerSoonest, PrefersRunningAndEarlier) {
    const qel_ptimer stopped1 = ts(0, 0);
    const qel_ptimer stopped2 = ts(0, 0);
    const qel_ptimer early = ts(10, 0);
    const qel_ptimer late = ts(20, 0);
    const qel_ptimer early_too = ts(10, 0);
    struct Case {
        const qel_ptimer *a;
        const qel_ptimer *b;
        const qel_ptimer *expect;
    };
    const Case cases[] = {
        {&early, &late, &early},         {&late, &early, &early},
        {&early, &early_too, &early},    {&early, &stopped1, &early},
        {&stopped1, &early, &early},     {&stopped1, &stopped2, &stopped1},
        {nullptr, &late, &late},         {&late, nullptr, &late},
    };
    for (const Case &c : cases) EXPECT_EQ(qel_ptimer_soonest(c.a, c.b), c.expect);
}

TEST(PtimerArgs, NullArgumentsAreIgnored) {
    const timespec d = ts(1, 0);
    qel_ptimer t = ts(3, 4);
    qel_ptimer_start(nullptr, &d);
    qel_ptimer_start(&t, nullptr);
    qel_ptimer_update(&t, nullptr);
    qel_ptimer_update_jitter(&t, nullptr, 10);
    qel_ptimer_add_delta(&t, nullptr, &d);
    qel_ptimer_add_timespec(&t, &d, nullptr);
    qel_ptimer_diff_timespec(&t, nullptr, &d);
    qel_ptimer_left_sleeping(&t, nullptr);
    qel_ptimer_elapsed_time(&t, nullptr);
    qel_ptimer_copy_timestamp(nullptr, &t);
    qel_ptimer_stop(nullptr);
    qel_time_calculate_jitter(nullptr, 10, QEL_JITTER_EARLIER);
    EXPECT_TS(t, 3, 4);
    EXPECT_FALSE(qel_ptimer_running(nullptr));
    EXPECT_FALSE(qel_ptimer_awake(nullptr));
}

// ---- Jitter ----

// The jittered time in whole milliseconds.
int64_t jitter_ms(timespec t, uint32_t percent, int kind) {
    qel_time_calculate_jitter(&t, percent, kind);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

TEST(PtimerJitter, StaysInsideTheRangeOfEachKind) {
    EXPECT_IN_CHILD({
        struct Case {
            int kind;
            int64_t lo;
            int64_t hi;
        };
        // 1 s at 10 %: a range of 100 ms.
        for (const Case c :
             {Case{QEL_JITTER_EARLIER, 901, 1000}, Case{QEL_JITTER_AROUND, 950, 1049},
              Case{QEL_JITTER_LATER, 1000, 1099}}) {
            int64_t lo = INT64_MAX;
            int64_t hi = INT64_MIN;
            for (int i = 0; i < 500; ++i) {
                const int64_t ms = jitter_ms(ts(1, 234567), 10, c.kind);
                lo = std::min(lo, ms);
                hi = std::max(hi, ms);
            }
            EXPECT_GE(lo, c.lo) << "kind " << c.kind;
            EXPECT_LE(hi, c.hi) << "kind " << c.kind;
            // 500 draws over 100 values: both halves of the range show up.
            EXPECT_LT(lo, c.lo + 50) << "kind " << c.kind;
            EXPECT_GT(hi, c.hi - 50) << "kind " << c.kind;
        }
        // Sub-millisecond parts are dropped, also by an unknown kind.
        for (const int kind : {QEL_JITTER_EARLIER, QEL_JITTER_AROUND, QEL_JITTER_LATER, 9}) {
            timespec t = ts(1, 234567);
            qel_time_calculate_jitter(&t, 10, kind);
            EXPECT_EQ(t.tv_nsec % 1000000, 0) << "kind " << kind;
            if (kind == 9) EXPECT_TS(t, 1, 0);
        }
    });
}

TEST(PtimerJitter, LeavesTimeAloneWithoutARange) {
    EXPECT_IN_CHILD({
        struct Case {
            timespec in;
            uint32_t percent;
            timespec expect;
        };
        const Case cases[] = {
            {ts(1, 234567), 100, ts(1, 234567)},
            {ts(1, 234567), 1000, ts(1, 234567)},
            {ts(0, 15000000), 10, ts(0, 15000000)},  // range 1 ms
            {ts(0, 1500000000), 0, ts(1, 500000000)},  // normalised only
            {ts(-5, 0), 50, ts(-5, 0)},
            {ts(0, -999000000), 50, ts(-1, 1000000)},
        };
        for (const Case &c : cases) {
            timespec t = c.in;
            qel_time_calculate_jitter(&t, c.percent, QEL_JITTER_AROUND);
            EXPECT_TS(t, c.expect.tv_sec, c.expect.tv_nsec);
        }
    });
}

// The jitter as it has always worked on 32-bit milliseconds; only the final
// sum is formed in 64 bits, where the 32-bit form would wrap.
struct Reference32 {
    uint32_t prev = 0;
    std::vector<uint32_t> draws;
    size_t next = 0;

    uint64_t apply(uint32_t m, uint32_t p, int kind) {
        const uint32_t g = m > 42949672u ? p * (m / 100) : p * m / 100;
        if (g < 2) return m;
        const uint32_t r = draws.at(next++) ^ (prev << 4);
        prev = r;
        const uint32_t j = r % g;
        switch (kind) {
            case 1: return uint64_t{m} - j;
            case 2: return uint64_t{m} + j - g / 2;
            case 3: return uint64_t{m} + j;
            default: return m;
        }
    }
};

TEST(PtimerJitter, MatchesThe32BitResultsForDelaysThatFit) {
    EXPECT_IN_CHILD({
        struct Case {
            uint32_t m;
            uint32_t percent;
            int kind;
        };
        const Case cases[] = {
            {1000, 10, 1},       {1000, 10, 2},          {1000, 10, 3},
            {1000, 10, 4},       {60000, 50, 2},         {15, 10, 1},
            {42949672, 99, 1},   {42949673, 99, 2},      {100000050, 10, 1},
            {100000099, 37, 3},  {4294967295u, 99, 1},   {4294967295u, 99, 2},
            {3000000007u, 1, 1}, {123456, 99, 3},        {200, 1, 1},
        };
        constexpr uint32_t kSeed = 20240611;
        Reference32 ref;
        qel_random_set_seed(kSeed);
        for (size_t i = 0; i < std::size(cases) * 2; ++i) ref.draws.push_back(qel_random_uint32());
        qel_random_set_seed(kSeed);
        for (int round = 0; round < 2; ++round) {
            for (const Case &c : cases) {
                const timespec in = ts(c.m / 1000, (c.m % 1000) * 1000000LL + 345678);
                const uint64_t expect = ref.apply(c.m, c.percent, c.kind);
                const int64_t got = jitter_ms(in, c.percent, c.kind);
                EXPECT_EQ(static_cast<uint64_t>(got), expect)
                    << "m " << c.m << " p " << c.percent << " kind " << c.kind;
            }
        }
    });
}

TEST(PtimerJitter, DelaysBeyond32BitMillisecondsKeepTheirSize) {
    EXPECT_IN_CHILD({
        // 50 days: above 2^32 ms, a range of 432000000 ms at 10 %.
        constexpr int64_t m = 50LL * 86400 * 1000;
        constexpr int64_t g = 10 * (m / 100);
        struct Case {
            int kind;
            int64_t lo;
            int64_t hi;
        };
        for (const Case c : {Case{QEL_JITTER_EARLIER, m - g + 1, m},
                             Case{QEL_JITTER_AROUND, m - g / 2, m + g / 2 - 1},
                             Case{QEL_JITTER_LATER, m, m + g - 1}}) {
            for (int i = 0; i < 200; ++i) {
                const int64_t ms = jitter_ms(ts(m / 1000, 0), 10, c.kind);
                ASSERT_GE(ms, c.lo) << "kind " << c.kind;
                ASSERT_LE(ms, c.hi) << "kind " << c.kind;
            }
        }

        // 5000 days at 99 %: the range itself exceeds 32 bits and is covered.
        constexpr int64_t big = 5000LL * 86400 * 1000;
        constexpr int64_t big_g = 99 * (big / 100);
        bool above = false;
        bool below = false;
        bool beyond_32 = false;
        for (int i = 0; i < 64; ++i) {
            const int64_t around = jitter_ms(ts(big / 1000, 0), 99, QEL_JITTER_AROUND);
            ASSERT_GE(around, big - big_g / 2);
            ASSERT_LT(around, big + big_g / 2);
            above |= around > big;
            below |= around < big;
            const int64_t later = jitter_ms(ts(big / 1000, 0), 99, QEL_JITTER_LATER);
            ASSERT_GE(later, big);
            ASSERT_LT(later, big + big_g);
            beyond_32 |= later - big > int64_t{UINT32_MAX};
        }
        EXPECT_TRUE(above);
        EXPECT_TRUE(below);
        EXPECT_TRUE(beyond_32);
    });
}

TEST(PtimerJitter, StartAndUpdateUseTheJitteredDelay) {
    EXPECT_IN_CHILD({
        const timespec delay = ts(10, 0);
        for (int i = 0; i < 50; ++i) {
            qel_ptimer t{};
            const int64_t before = ns_of(mono());
            qel_ptimer_start_jitter(&t, &delay, 10, QEL_JITTER_EARLIER);
            const int64_t after = ns_of(mono());
            ASSERT_GE(ns_of(t), before + 9001 * 1000000LL);
            ASSERT_LE(ns_of(t), after + 10 * kSec);

            const qel_ptimer base = t;
            qel_ptimer_update_jitter(&t, &delay, 10);
            ASSERT_GE(ns_of(t) - ns_of(base), 9001 * 1000000LL);
            ASSERT_LE(ns_of(t) - ns_of(base), 10 * kSec);

            const qel_ptimer base2 = t;
            qel_ptimer_update_jitter_with_type(&t, &delay, 10, QEL_JITTER_LATER);
            ASSERT_GE(ns_of(t) - ns_of(base2), 10 * kSec);
            ASSERT_LE(ns_of(t) - ns_of(base2), 10999 * 1000000LL);
        }
        // A negative delay or interval is not jittered into a positive one.
        qel_ptimer t{};
        const timespec negative = ts(-10, 0);
        const int64_t before = ns_of(mono());
        qel_ptimer_start_jitter(&t, &negative, 50, QEL_JITTER_LATER);
        EXPECT_GE(ns_of(t), before);
        EXPECT_TRUE(qel_ptimer_running_and_awake(&t));
        const qel_ptimer kept = t;
        qel_ptimer_update_jitter_with_type(&t, &negative, 50, QEL_JITTER_LATER);
        EXPECT_TS(t, kept.tv_sec, kept.tv_nsec);
    });
}

}  // namespace
