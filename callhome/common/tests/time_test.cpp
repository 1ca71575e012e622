// Time strings in a zone west of UTC, in UTC and with an unreadable clock.
#include <wob/ch_time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "broken_clock.h"
#include "test_support.h"

namespace {

using wob::test::g_clock_broken;

// Formats fixed instants under a chosen zone and compares the whole text. The zone and the
// broken-clock flag belong to the whole process, so each case sets them inside a child, where they
// cannot reach other tests. The zone has to be set before anything is formatted, because tzset is
// what makes the C library take up the new TZ.
void use_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// POSIX zone offsets count westward, so 3:30 prints as GMT-03:30 and 13:45:10 becomes 10:15:10.
// The timestamp form leaves out the abbreviation here but keeps the blank before it.
TEST(TimeString, ZoneWestOfUtc) {
    EXPECT_IN_CHILD({
        use_zone("<-0330>3:30");
        char zone[10] = "unchanged";
        ASSERT_TRUE(ch_make_tzone_str(zone));
        EXPECT_STREQ(zone, "GMT-03:30");
        const timespec t = qel::test::ts(1714571110, 250000000);  // 2024-05-01 13:45:10 UTC
        char out[30];
        ch_timespec_to_str(&t, out);
        EXPECT_STREQ(out, "2024-05-01 10:15:10 GMT-03:30");
        ch_timespec_to_str_no_tzone(&t, out);
        EXPECT_STREQ(out, "2024-05-01 10:15:10");
        char stamp[32];
        ch_timespec_to_timestamp(&t, stamp);
        EXPECT_STREQ(stamp, "Wed May 01 10:15:10.250 ");
    });
}

// The 7000000 nanoseconds must come out as .007, zero-padded. A negative POSIX offset lies east,
// so -5:45 prints as GMT+05:45.
TEST(TimeString, UtcAndEastOfUtc) {
    EXPECT_IN_CHILD({
        const timespec t = qel::test::ts(1714571110, 7000000);
        char out[30], stamp[32], zone[10];
        use_zone("UTC0");
        ch_timespec_to_str(&t, out);
        EXPECT_STREQ(out, "2024-05-01 13:45:10 GMT+00:00");
        ch_timespec_to_timestamp(&t, stamp);
        EXPECT_STREQ(stamp, "Wed May 01 13:45:10.007 UTC");
        use_zone("<+0545>-5:45");
        ASSERT_TRUE(ch_make_tzone_str(zone));
        EXPECT_STREQ(zone, "GMT+05:45");
    });
}

// A given instant still formats without the clock and loses only its zone text, while a failed
// zone call leaves the caller's buffer alone. Clearing the flag brings every reading back.
TEST(TimeString, UnreadableClock) {
    EXPECT_IN_CHILD({
        use_zone("UTC0");
        g_clock_broken = true;
        char zone[10] = "unchanged";
        EXPECT_FALSE(ch_make_tzone_str(zone));
        EXPECT_STREQ(zone, "unchanged");
        const timespec t = qel::test::ts(1714571110, 0);
        char out[30];
        ch_timespec_to_str(&t, out);
        EXPECT_STREQ(out, "2024-05-01 13:45:10 ");  // ends with the blank
        char now[32];
        ch_get_current_timestamp(now);
        EXPECT_STREQ(now, "NO_TIME_INFO");
        ch_get_current_time_str(now);
        EXPECT_STREQ(now, "NO_TIME_INFO");
        EXPECT_EQ(ch_get_realtime_msec(), 0u);
        g_clock_broken = false;
        ch_get_current_time_str(now);
        EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT\+00:00)"))) << now;
        const uint64_t ms = ch_get_realtime_msec();
        EXPECT_NEAR(static_cast<double>(ms) / 1000.0, static_cast<double>(std::time(nullptr)), 5.0);
    });
}

}  // namespace
