// strftime texts in UTC and local time, and the fixed-layout system stamp.
// Every case sets TZ, so each runs in its own child process.
#include <qel/qel_time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "test_support.h"

namespace {

// Tue Nov 14 22:13:20 UTC 2023.
constexpr time_t kStamp = 1700000000;

timespec at(int64_t nsec) {
    timespec t{};
    t.tv_sec = kStamp;
    t.tv_nsec = nsec;
    return t;
}

struct FormatCase {
    const char *tz;
    int kind;
    const char *format;
    const char *text;  // nullptr: the call fails and returns 0
};

class TimeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormat, UsesTheRequestedZone) {
    const FormatCase c = GetParam();
    EXPECT_IN_CHILD({
        setenv("TZ", c.tz, 1);
        const timespec t = at(0);
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        const size_t n = qel_time_format_timespec2(&t, c.format, c.kind, buf, sizeof buf);
        if (!c.text) {
            EXPECT_EQ(n, 0u);
            return;
        }
        EXPECT_EQ(n, std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
        if (c.kind == QEL_TIME_LOCAL) {
            char local[64];
            EXPECT_EQ(qel_time_format_timespec(&t, c.format, 12345, local, sizeof local), n);
            EXPECT_STREQ(local, c.text);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeFormat,
    ::testing::Values(
        FormatCase{"AEST-10", QEL_TIME_UTC, "%Y-%m-%d %H:%M:%S", "2023-11-14 22:13:20"},
        FormatCase{"AEST-10", QEL_TIME_LOCAL, "%Y-%m-%d %H:%M:%S", "2023-11-15 08:13:20"},
        FormatCase{"AEST-10", QEL_TIME_LOCAL, "%Z %z", "AEST +1000"},
        FormatCase{"UTC", QEL_TIME_LOCAL, "%a %b %d %T", "Tue Nov 14 22:13:20"},
        FormatCase{"<-03>3", QEL_TIME_LOCAL, "%H:%M %Z", "19:13 -03"},
        FormatCase{"UTC", 0, "%T", nullptr},
        FormatCase{"UTC", 3, "%T", nullptr}));

TEST(TimeFormatArgs, MissingArgumentsAndShortBuffersGiveZero) {
    const timespec t = at(0);
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(qel_time_format_timespec2(nullptr, "%T", QEL_TIME_UTC, buf, sizeof buf), 0u);
    EXPECT_EQ(qel_time_format_timespec2(&t, nullptr, QEL_TIME_UTC, buf, sizeof buf), 0u);
    EXPECT_EQ(qel_time_format_timespec2(&t, "%T", QEL_TIME_UTC, nullptr, sizeof buf), 0u);
    EXPECT_EQ(qel_time_format_timespec2(&t, "%T", QEL_TIME_UTC, buf, 0), 0u);
    EXPECT_EQ(qel_time_format_timespec(nullptr, "%T", 0, buf, sizeof buf), 0u);
    // "22:13:20" needs 9 bytes.
    EXPECT_EQ(qel_time_format_timespec2(&t, "%T", QEL_TIME_UTC, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(qel_time_format_system_default(nullptr, QEL_TIME_UTC, buf), 0u);
    EXPECT_EQ(qel_time_format_system_default(&t, QEL_TIME_UTC, nullptr), 0u);
}

struct StampCase {
    const char *tz;
    int kind;
    int64_t nsec;
    const char *text;
};

class TimeSystemDefault : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeSystemDefault, FixedLayoutWithShortZoneOnly) {
    const StampCase c = GetParam();
    EXPECT_IN_CHILD({
        setenv("TZ", c.tz, 1);
        const timespec t = at(c.nsec);
        // Bytes past the documented 28 must stay untouched.
        char buf[40];
        std::memset(buf, 'x', sizeof buf);
        const size_t n = qel_time_format_system_default(&t, c.kind, buf);
        EXPECT_EQ(n, std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(std::string(buf + QEL_TIME_SYSTEM_DEFAULT_SIZE, 12), std::string(12, 'x'));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSystemDefault,
    ::testing::Values(StampCase{"AEST-10", QEL_TIME_UTC, 123456789, "Tue Nov 14 22:13:20.123 GMT"},
                      StampCase{"UTC", QEL_TIME_LOCAL, 123456789, "Tue Nov 14 22:13:20.123 UTC"},
                      StampCase{"JST-9", QEL_TIME_LOCAL, 5000000, "Wed Nov 15 07:13:20.005 JST"},
                      StampCase{"UTC", QEL_TIME_LOCAL, 999999999, "Tue Nov 14 22:13:20.999 UTC"},
                      // Normalised first: the extra half second carries into the seconds.
                      StampCase{"UTC", QEL_TIME_LOCAL, 1500000000, "Tue Nov 14 22:13:21.500 UTC"},
                      // Abbreviations over 3 characters end the text after the blank.
                      StampCase{"AEST-10", QEL_TIME_LOCAL, 42000000, "Wed Nov 15 08:13:20.042 "},
                      StampCase{"<+0545>-5:45", QEL_TIME_LOCAL, 0, "Wed Nov 15 03:58:20.000 "},
                      StampCase{"UTC", 7, 0, ""}));

}  // namespace
