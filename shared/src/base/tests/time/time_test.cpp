// Clocks, the realtime shift, boot and ICMP time, zone offset, sleep, and the
// conversions between timespecs, milliseconds, NTP timestamps and texts.
#include <qel/qel_time.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "test_support.h"

namespace {

using qel::test::ts;

timespec raw_clock(clockid_t id) {
    timespec t{};
    clock_gettime(id, &t);
    return t;
}

int64_t to_ms(const timespec &t) { return t.tv_sec * 1000 + t.tv_nsec / 1000000; }

void expect_normalised(const timespec &t) {
    EXPECT_GE(t.tv_nsec, 0);
    EXPECT_LT(t.tv_nsec, 1000000000);
}

// ---- Clocks ----

TEST(TimeClocks, ReadBothClocksAndRejectNull) {
    timespec t{};
    EXPECT_EQ(qel_time_get_timespec(nullptr), EINVAL);
    EXPECT_EQ(qel_ptimer_get_time(nullptr), EINVAL);
    EXPECT_EQ(qel_time_get_timespec_realtime(nullptr), EINVAL);
    EXPECT_EQ(qel_get_time(nullptr), EINVAL);
    EXPECT_EQ(qel_time_get_boot_timespec(nullptr), EINVAL);

    const timespec before = raw_clock(CLOCK_MONOTONIC);
    ASSERT_EQ(qel_time_get_timespec(&t), 0);
    expect_normalised(t);
    EXPECT_GE(to_ms(t), to_ms(before));
    ASSERT_EQ(qel_ptimer_get_time(&t), 0);
    EXPECT_GE(to_ms(t), to_ms(before));

    const timespec real_before = raw_clock(CLOCK_REALTIME);
    ASSERT_EQ(qel_get_time(&t), 0);
    expect_normalised(t);
    EXPECT_GE(to_ms(t), to_ms(real_before));
}

TEST(TimeClocks, RealtimeShiftAppliesToOneReadingOnly) {
    EXPECT_IN_CHILD({
        const int64_t base = raw_clock(CLOCK_REALTIME).tv_sec;
        timespec shifted{};
        timespec next{};
        clock_set_time(3600);
        ASSERT_EQ(qel_time_get_timespec_realtime(&shifted), 0);
        ASSERT_EQ(qel_get_time(&next), 0);
        EXPECT_GE(shifted.tv_sec, base + 3600);
        EXPECT_LT(shifted.tv_sec, base + 3600 + 60);
        EXPECT_GE(next.tv_sec, base);
        EXPECT_LT(next.tv_sec, base + 60);

        clock_set_time(-7200);
        ASSERT_EQ(qel_get_time(&shifted), 0);
        EXPECT_LE(shifted.tv_sec, raw_clock(CLOCK_REALTIME).tv_sec - 7200);
        ASSERT_EQ(qel_get_time(&next), 0);
        EXPECT_GE(next.tv_sec, base);
    });
}

TEST(TimeClocks, BootTimeIsCachedAndIgnoresPendingShift) {
    EXPECT_IN_CHILD({
        // The shift is meant for the next explicit realtime reading; the
        // boot time must neither consume it nor be computed from it.
        clock_set_time(100000);
        timespec boot1{};
        timespec boot2{};
        ASSERT_EQ(qel_time_get_boot_timespec(&boot1), 0);
        expect_normalised(boot1);
        ASSERT_EQ(qel_time_get_boot_timespec(&boot2), 0);
        EXPECT_EQ(boot1.tv_sec, boot2.tv_sec);
        EXPECT_EQ(boot1.tv_nsec, boot2.tv_nsec);

        const int64_t real = raw_clock(CLOCK_REALTIME).tv_sec;
        const int64_t mono = raw_clock(CLOCK_MONOTONIC).tv_sec;
        EXPECT_LE(std::llabs(boot1.tv_sec - (real - mono)), 10);

        const int64_t mono_ms = to_ms(raw_clock(CLOCK_MONOTONIC));
        const auto since_boot = static_cast<int64_t>(qel_time_get_boot_time());
        EXPECT_LE(std::llabs(since_boot - mono_ms), 10000);

        timespec shifted{};
        ASSERT_EQ(qel_get_time(&shifted), 0);
        EXPECT_GE(shifted.tv_sec, real + 100000);
    });
}

TEST(TimeClocks, IcmpTimeIsMillisecondsSinceMidnightUtc) {
    constexpr int64_t kDay = 86400000;
    const int64_t before = to_ms(raw_clock(CLOCK_REALTIME)) % kDay;
    const uint32_t icmp = qel_time_get_icmp_time();
    const int64_t after = (to_ms(raw_clock(CLOCK_REALTIME)) + 1) % kDay;
    EXPECT_LT(icmp, static_cast<uint32_t>(kDay));
    if (before <= after) {  // midnight did not pass between the readings
        EXPECT_GE(static_cast<int64_t>(icmp), before);
        EXPECT_LE(static_cast<int64_t>(icmp), after);
    }
}

struct ZoneCase {
    const char *tz;
    int32_t offset;
};

class TimeZoneOffset : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZoneOffset, FollowsTz) {
    const ZoneCase c = GetParam();
    EXPECT_IN_CHILD({
        setenv("TZ", c.tz, 1);
        int32_t off = 12345;
        ASSERT_EQ(qel_time_get_tzone_offset(&off), 0);
        EXPECT_EQ(off, c.offset);
    });
}

INSTANTIATE_TEST_SUITE_P(Zones, TimeZoneOffset,
                         ::testing::Values(ZoneCase{"UTC", 0}, ZoneCase{"AEST-10", 36000},
                                           ZoneCase{"<-03>3", -10800},
                                           ZoneCase{"IST-5:30", 19800}));

TEST(TimeClocks, ZoneOffsetRejectsNull) { EXPECT_EQ(qel_time_get_tzone_offset(nullptr), EINVAL); }

// ---- Sleep ----

TEST(TimeSleep, LastsAtLeastTheRequestedTime) {
    const timespec before = raw_clock(CLOCK_MONOTONIC);
    qel_time_sleep(1500);
    const timespec after = raw_clock(CLOCK_MONOTONIC);
    EXPECT_GE((after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec),
              1500000000LL);
}

void on_alarm(int) {}

TEST(TimeSleep, SignalEndsTheSleepWithoutResuming) {
    EXPECT_IN_CHILD({
        struct sigaction sa{};
        sa.sa_handler = on_alarm;  // no SA_RESTART
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
        itimerval it{};
        it.it_value.tv_usec = 200000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);

        const int64_t before = to_ms(raw_clock(CLOCK_MONOTONIC));
        qel_time_sleep(40500);  // whole seconds first; the 500 ms rest must not follow
        const int64_t slept = to_ms(raw_clock(CLOCK_MONOTONIC)) - before;
        EXPECT_LT(slept, 30000);
    });
}

// ---- Milliseconds ----

struct ToMsecCase {
    timespec in;
    int rc64;
    uint64_t ms64;
    int rc32;
    uint32_t ms32;
};

class TimeToMsec : public ::testing::TestWithParam<ToMsecCase> {};

TEST_P(TimeToMsec, RoundsAndChecksRange) {
    const ToMsecCase c = GetParam();
    uint64_t ms64 = 77;
    uint32_t ms32 = 77;
    EXPECT_EQ(qel_time_timespec_to_msec64(&c.in, &ms64), c.rc64);
    EXPECT_EQ(qel_time_timespec_to_msec(&c.in, &ms32), c.rc32);
    if (c.rc64 == 0) {
        EXPECT_EQ(ms64, c.ms64);
    }
    if (c.rc32 == 0) {
        EXPECT_EQ(ms32, c.ms32);
    }
    EXPECT_EQ(qel_timespec_to_msec64(&c.in), c.rc64 == 0 ? c.ms64 : 0);
    EXPECT_EQ(qel_timespec_to_msec(&c.in), c.rc32 == 0 ? c.ms32 : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeToMsec,
    ::testing::Values(ToMsecCase{ts(1, 499999), 0, 1000, 0, 1000},
                      ToMsecCase{ts(1, 500000), 0, 1001, 0, 1001},
                      ToMsecCase{ts(0, 0), 0, 0, 0, 0},
                      ToMsecCase{ts(0, 999500000), 0, 1000, 0, 1000},
                      ToMsecCase{ts(0, 1500000000), 0, 1500, 0, 1500},  // normalised first
                      ToMsecCase{ts(2, -1), 0, 2000, 0, 2000},
                      ToMsecCase{ts(-1, 1500000000), 0, 500, 0, 500},
                      ToMsecCase{ts(4294967, 295000000), 0, 4294967295u, 0, 4294967295u},
                      ToMsecCase{ts(4294967, 295500000), 0, 4294967296u, EFAULT, 0},
                      ToMsecCase{ts(-1, 0), EINVAL, 0, EINVAL, 0},
                      ToMsecCase{ts(0, -1), EINVAL, 0, EINVAL, 0},
                      ToMsecCase{ts(INT64_MAX, 0), EFAULT, 0, EFAULT, 0}));

TEST(TimeMsec, NullArguments) {
    const timespec t = ts(1, 0);
    uint64_t ms64 = 0;
    uint32_t ms32 = 0;
    EXPECT_EQ(qel_time_timespec_to_msec64(nullptr, &ms64), EINVAL);
    EXPECT_EQ(qel_time_timespec_to_msec64(&t, nullptr), EINVAL);
    EXPECT_EQ(qel_time_timespec_to_msec(nullptr, &ms32), EINVAL);
    EXPECT_EQ(qel_time_timespec_to_msec(&t, nullptr), EINVAL);
    EXPECT_EQ(qel_timespec_to_msec(nullptr), 0u);
    EXPECT_EQ(qel_timespec_to_msec64(nullptr), 0u);
    EXPECT_EQ(qel_time_msec_to_timespec(1, nullptr), EINVAL);
    EXPECT_EQ(qel_time_msec64_to_timespec(1, nullptr), EINVAL);
}

struct FromMsecCase {
    uint64_t ms;
    int rc;
    timespec out;
};

class TimeFromMsec64 : public ::testing::TestWithParam<FromMsecCase> {};

TEST_P(TimeFromMsec64, SplitsAndLimits) {
    const FromMsecCase c = GetParam();
    timespec out = ts(-5, -5);
    EXPECT_EQ(qel_time_msec64_to_timespec(c.ms, &out), c.rc);
    if (c.rc != 0) return;
    EXPECT_EQ(out.tv_sec, c.out.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.out.tv_nsec);
    if (c.ms <= UINT32_MAX) {
        timespec out32 = ts(-5, -5);
        ASSERT_EQ(qel_time_msec_to_timespec(static_cast<uint32_t>(c.ms), &out32), 0);
        EXPECT_EQ(out32.tv_sec, c.out.tv_sec);
        EXPECT_EQ(out32.tv_nsec, c.out.tv_nsec);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeFromMsec64,
                         ::testing::Values(FromMsecCase{0, 0, ts(0, 0)},
                                           FromMsecCase{1001, 0, ts(1, 1000000)},
                                           FromMsecCase{4294967295u, 0, ts(4294967, 295000000)},
                                           FromMsecCase{2147483647999, 0,
                                                        ts(2147483647, 999000000)},
                                           FromMsecCase{2147483648000, EINVAL, {}},
                                           FromMsecCase{UINT64_MAX, EINVAL, {}}));

// ---- NTP ----

struct NtpCase {
    timespec unix_time;
    uint32_t seconds;
    uint32_t fraction;
    timespec back;  // what the NTP timestamp converts back to
};

class TimeNtp : public ::testing::TestWithParam<NtpCase> {};

TEST_P(TimeNtp, ConvertsBothWays) {
    const NtpCase c = GetParam();
    qel_ntp_ts ntp{};
    ASSERT_EQ(qel_time_timespec_to_ntp_ts(&c.unix_time, &ntp), 0);
    EXPECT_EQ(ntp.seconds, c.seconds);
    EXPECT_EQ(ntp.fraction, c.fraction);

    timespec back = ts(-5, -5);
    ASSERT_EQ(qel_time_ntp_ts_to_timespec(&ntp, &back), 0);
    EXPECT_EQ(back.tv_sec, c.back.tv_sec);
    EXPECT_EQ(back.tv_nsec, c.back.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeNtp,
    ::testing::Values(
        NtpCase{ts(0, 0), 2208988800u, 0, ts(0, 0)},
        NtpCase{ts(1, 500000000), 2208988801u, 2147483648u, ts(1, 499974144)},
        NtpCase{ts(1700000000, 123456789), 3908988800u, 530242871u, ts(1700000000, 123437220)},
        NtpCase{ts(0, 999999999), 2208988800u, 4294967291u, ts(0, 65535LL * 15258)},
        NtpCase{ts(-2208988800, 0), 0, 0, ts(-2208988800, 0)},
        NtpCase{ts(-1, 1500000000), 2208988800u, 2147483648u, ts(0, 499974144)},
        // Seconds wrap into the next era modulo 2^32.
        NtpCase{ts(2085978496, 0), 0, 0, ts(-2208988800, 0)}));

class TimeNtpRoundTrip : public ::testing::TestWithParam<timespec> {};

TEST_P(TimeNtpRoundTrip, LosesLessThanOneStep) {
    const timespec in = GetParam();
    qel_ntp_ts ntp{};
    timespec back{};
    ASSERT_EQ(qel_time_timespec_to_ntp_ts(&in, &ntp), 0);
    ASSERT_EQ(qel_time_ntp_ts_to_timespec(&ntp, &back), 0);
    EXPECT_EQ(back.tv_sec, in.tv_sec);
    // Truncation to 2^-16 s steps only ever loses: at most one step, plus
    // 0.789 ns for each of up to 65535 steps counted as 15258 ns.
    const int64_t lost = in.tv_nsec - back.tv_nsec;
    EXPECT_GE(lost, 0);
    EXPECT_LT(lost, 67000);
}

INSTANTIATE_TEST_SUITE_P(Times, TimeNtpRoundTrip,
                         ::testing::Values(ts(0, 0), ts(0, 1), ts(0, 15258), ts(0, 15259),
                                           ts(1, 500000000), ts(1700000000, 123456789),
                                           ts(2085978495, 999999999), ts(-2208988800, 1),
                                           ts(-1, 999999999)));

TEST(TimeNtpArgs, NullArguments) {
    const timespec t = ts(0, 0);
    const qel_ntp_ts n{};
    qel_ntp_ts nout{};
    timespec tout{};
    EXPECT_EQ(qel_time_timespec_to_ntp_ts(nullptr, &nout), EINVAL);
    EXPECT_EQ(qel_time_timespec_to_ntp_ts(&t, nullptr), EINVAL);
    EXPECT_EQ(qel_time_ntp_ts_to_timespec(nullptr, &tout), EINVAL);
    EXPECT_EQ(qel_time_ntp_ts_to_timespec(&n, nullptr), EINVAL);
}

// ---- Difference ----

struct DiffCase {
    timespec a;
    timespec b;
    timespec diff;
};

class TimeDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(TimeDiff, IsAbsoluteAndNeverZero) {
    const DiffCase c = GetParam();
    timespec out{};
    ASSERT_EQ(qel_time_diff(&c.a, &c.b, &out), 0);
    EXPECT_EQ(out.tv_sec, c.diff.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.diff.tv_nsec);
    ASSERT_EQ(qel_time_diff(&c.b, &c.a, &out), 0);
    EXPECT_EQ(out.tv_sec, c.diff.tv_sec);
    EXPECT_EQ(out.tv_nsec, c.diff.tv_nsec);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeDiff,
                         ::testing::Values(DiffCase{ts(5, 100), ts(5, 100), ts(0, 1)},
                                           DiffCase{ts(0, 0), ts(0, 0), ts(0, 1)},
                                           DiffCase{ts(2, 0), ts(1, 999999999), ts(0, 1)},
                                           DiffCase{ts(3, 200000000), ts(1, 700000000),
                                                    ts(1, 500000000)},
                                           DiffCase{ts(1, 1000000000), ts(2, 0), ts(0, 1)},
                                           DiffCase{ts(-1, 0), ts(1, 0), ts(2, 0)}));

TEST(TimeDiffArgs, NullArguments) {
    const timespec t = ts(0, 0);
    timespec out{};
    EXPECT_EQ(qel_time_diff(nullptr, &t, &out), EINVAL);
    EXPECT_EQ(qel_time_diff(&t, nullptr, &out), EINVAL);
    EXPECT_EQ(qel_time_diff(&t, &t, nullptr), EINVAL);
}

// ---- Duration text ----

constexpr uint64_t kSec = 1000;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
constexpr uint64_t kDay = 24 * kHour;

struct DurationCase {
    uint64_t ms;
    const char *text;
};

class TimeDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(TimeDuration, PicksTheLargestUnits) {
    const DurationCase c = GetParam();
    char buf[64];
    ASSERT_EQ(qel_time_msec64_to_string(c.ms, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeDuration,
    ::testing::Values(DurationCase{0, "00:00:00"},
                      DurationCase{1 * kHour + 2 * kMin + 3 * kSec + 999, "01:02:03"},
                      DurationCase{kDay - 1, "23:59:59"},
                      DurationCase{25 * kHour, "1d01h"},
                      DurationCase{6 * kDay + 23 * kHour, "6d23h"},
                      DurationCase{7 * kDay, "1w0d"},
                      DurationCase{364 * kDay + 5 * kHour, "52w0d"},
                      DurationCase{365 * kDay, "1y0w"},
                      DurationCase{2 * 365 * kDay + 3 * 7 * kDay + 6 * kDay, "2y3w"},
                      DurationCase{UINT64_MAX, "584942417y18w"}));

TEST(TimeDurationArgs, RejectsMissingOrShortBuffers) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(qel_time_msec64_to_string(1000, nullptr, 16), EINVAL);
    EXPECT_EQ(qel_time_msec64_to_string(1000, buf, 0), EINVAL);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(qel_time_msec64_to_string(3723000, buf, sizeof buf), EINVAL);
    EXPECT_EQ(std::string(buf), "01:");
    char exact[9];
    EXPECT_EQ(qel_time_msec64_to_string(3723000, exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "01:02:03");
}

}  // namespace
