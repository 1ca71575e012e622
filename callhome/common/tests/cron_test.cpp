// Cron entries: the field and keyword grammar with its failure reasons, the
// day rule, and the hit test against a reference evaluator over a whole year
// in a zone without and one with daylight saving time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/cron/cron.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

// The zone is process-wide and stays set after the test that chose it, so a test that builds local
// times calls this first. setenv alone is not enough, because localtime_r need not look at TZ
// again without tzset.
void use_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// A local time in the current zone.
timespec at(int year, int month, int day, int hour, int minute) {
    // tm counts years from 1900 and months from 0, so 2024-01 is stored as 124 and 0.
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    // With -1 mktime works out itself whether daylight saving time applies. A fixed 0 would put
    // summer times an hour off in a zone that has it.
    t.tm_isdst = -1;
    return timespec{mktime(&t), 0};
}

// Compares field by field, so padding in the struct cannot matter. The byte counts hold one bit
// per value: 60 minutes in 8 bytes, 24 hours in 3, 31 days in 4, 12 months in 2. Flags count too,
// so a day field of "*" differs from "1-31" although both name the same days, while a month of "*"
// equals "1-12".
bool same_entry(const ch_cron_entry &a, const ch_cron_entry &b) {
    return std::memcmp(a.minutes, b.minutes, 8) == 0 && std::memcmp(a.hours, b.hours, 3) == 0 &&
           std::memcmp(a.days_of_month, b.days_of_month, 4) == 0 &&
           std::memcmp(a.months, b.months, 2) == 0 && a.days_of_week[0] == b.days_of_week[0] &&
           a.flags == b.flags;
}

// The entry is zeroed before parsing, so its bytes are defined even when the text is refused. A
// caller that leaves out rc gets no sign of a refusal and must judge the entry itself.
ch_cron_entry load(const char *text, uint32_t *rc = nullptr) {
    ch_cron_entry e;
    std::memset(&e, 0, sizeof e);
    const uint32_t r = ch_load_cron_entry(text, &e);
    if (rc != nullptr) *rc = r;
    return e;
}

// Months and days count from 1 as in cron text; at() does the shift to tm.
struct Minute {
    int y, mo, d, h, mi;
};

// With a code other than 0 only text and code are used: the test returns before it reaches
// same_as, hits and misses.
struct CronCase {
    const char *text;
    int code;                 // parse result code; its name is in the trace line
    const char *same_as;      // a text that gives the same entry, or null
    // Both day fields restricted means either may match: "0 0 1 * 0" hits Thursday 2024-02-01 by
    // its date and 2024-01-07 because it is a Sunday.
    std::vector<Minute> hits;
    std::vector<Minute> misses;
};

// 2024-01-01 is a Monday.
const CronCase kCases[] = {
    {"*/15 * * * *", 0, "0,15,30,45 * * * *", {{2024, 1, 1, 10, 0}, {2024, 1, 1, 10, 45}},
     {{2024, 1, 1, 10, 14}}},
    {"0 9 * * Mon-Fri", 0, "0 9 * * 1-5", {{2024, 1, 1, 9, 0}, {2024, 1, 5, 9, 0}},
     {{2024, 1, 6, 9, 0}, {2024, 1, 7, 9, 0}, {2024, 1, 1, 9, 1}}},
    {"0 0 1 * 0", 0, nullptr, {{2024, 2, 1, 0, 0}, {2024, 1, 7, 0, 0}}, {{2024, 1, 2, 0, 0}}},
    {"0 0 */2 * 0", 0, nullptr, {{2024, 1, 7, 0, 0}},
     {{2024, 1, 14, 0, 0}, {2024, 1, 3, 0, 0}}},
    {"0 0 * * 7", 0, "0 0 * * 0", {{2024, 1, 7, 0, 0}}, {{2024, 1, 8, 0, 0}}},
    {"5/10 * * * *", 0, "5 * * * *", {{2024, 1, 1, 3, 5}}, {{2024, 1, 1, 3, 15}}},
    {"0 0 * jan MON", 0, "0 0 * 1 1", {{2024, 1, 8, 0, 0}}, {{2024, 2, 5, 0, 0}}},
    {"0 0 * * Sun", 0, "0 0 * * 0", {}, {}},
    {" \t0 0 * * *\ntrailing text", 0, "0 0 * * *", {}, {}},
    {"0-59/20,7 */6 1-31 * *", 0, "0,7,20,40 0,6,12,18 1-31 1-12 *", {{2024, 3, 9, 18, 7}}, {}},
    {"60 * * * *", 1, nullptr, {}, {}},
    {"0 24 * * *", 2, nullptr, {}, {}},
    {"0 0 0 * *", 3, nullptr, {}, {}},
    {"0 0 * 13 *", 4, nullptr, {}, {}},
    {"0 0 * * 8", 5, nullptr, {}, {}},
    {"0 0 * * 1,9", 5, nullptr, {}, {}},
    {"*/0 * * * *", 1, nullptr, {}, {}},
    {"0 0 * *", 4, nullptr, {}, {}},
    {"0 0 * * * more", 5, nullptr, {}, {}},
    {"", 5, nullptr, {}, {}},
    {"0 0 * * Sunday", 5, nullptr, {}, {}},
    {"1-", 1, nullptr, {}, {}},
    {"*/", 1, nullptr, {}, {}},
    {"@weekly", 0, "0 0 * * 0", {{2024, 1, 7, 0, 0}}, {{2024, 1, 8, 0, 0}, {2024, 1, 7, 0, 1}}},
    {"@monthly", 0, "0 0 1 * *", {{2024, 3, 1, 0, 0}}, {{2024, 3, 2, 0, 0}}},
    {"@yearly", 0, "0 0 1 1 *", {{2024, 1, 1, 0, 0}}, {{2024, 2, 1, 0, 0}}},
    {"@annually", 0, "0 0 1 1 *", {}, {}},
    {"@daily", 0, "0 0 * * *", {}, {}},
    {"@midnight ignored", 0, "0 0 * * *", {}, {}},
    {"  @hourly", 0, "0 * * * *", {{2024, 1, 1, 13, 0}}, {{2024, 1, 1, 13, 1}}},
    {"@fortnightly", 6, nullptr, {}, {}},
    {"@", 6, nullptr, {}, {}},
    {"@Daily", 6, nullptr, {}, {}},
    // Numbers are read saturating: a long one fails its range, it never wraps.
    {"99999999999999999999 * * * *", 1, nullptr, {}, {}},
    {"4294967296 * * * *", 1, nullptr, {}, {}},
    {"0 0 * * 1-4294967297", 5, nullptr, {}, {}},
    {"*/99999999999999999999 * * * *", 0, "0 * * * *", {}, {}},
};

class CronTable : public ::testing::TestWithParam<CronCase> {
protected:
    // Set again before each case, since another test in the same process may have left a different
    // zone behind.
    void SetUp() override { use_zone("UTC"); }
};

TEST_P(CronTable, ParsesAndMatches) {
    const CronCase &c = GetParam();
    // Must exist before load runs, or the line that gives the failure reason would not be
    // captured.
    TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    uint32_t rc = 9;
    const ch_cron_entry e = load(c.text, &rc);
    // The check without an entry has to agree with the real load, for good and bad texts alike.
    EXPECT_EQ(ch_verify_cron_str(c.text), rc);
    if (c.code != 0) {
        // Callers see 1 for each kind of failure. The code that tells which field was wrong shows
        // up only through its text in the trace line.
        EXPECT_EQ(rc, 1u);
        // A code in the table must have a name: ch_get_cron_error_string gives null for 7, and
        // null must not be appended to a std::string.
        const std::string line = std::string("Load cron entry failed for \"") + c.text +
                                 "\", reason \"" + ch_get_cron_error_string(c.code) + "\"";
        EXPECT_TRUE(trace.contains(line)) << trace.text();
        return;
    }
    // Stops here on a refusal, as the hit tests below would otherwise run on an entry that was
    // never filled properly.
    ASSERT_EQ(rc, 0u) << trace.text();
    if (c.same_as != nullptr) {
        uint32_t rc2 = 9;
        const ch_cron_entry other = load(c.same_as, &rc2);
        ASSERT_EQ(rc2, 0u);
        EXPECT_TRUE(same_entry(e, other)) << c.same_as;
    }
    for (const Minute &m : c.hits) {
        const timespec t = at(m.y, m.mo, m.d, m.h, m.mi);
        EXPECT_EQ(ch_is_timespec_hit_cron_entry(&t, &e), 1u)
            << m.mo << "-" << m.d << " " << m.h << ":" << m.mi;
        // at() gives second 0, so adding 59 seconds and 999999999 ns reaches the last instant of
        // the same minute, for example 10:00:59.999999999.
        const timespec late{t.tv_sec + 59, 999999999};  // seconds are not looked at
        EXPECT_EQ(ch_is_timespec_hit_cron_entry(&late, &e), 1u);
    }
    for (const Minute &m : c.misses) {
        const timespec t = at(m.y, m.mo, m.d, m.h, m.mi);
        EXPECT_EQ(ch_is_timespec_hit_cron_entry(&t, &e), 0u)
            << m.mo << "-" << m.d << " " << m.h << ":" << m.mi;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CronTable, ::testing::ValuesIn(kCases));

TEST(CronEntry, FlagsSundayBitsAndReboot) {
    // The keywords act like their five-field texts: "0 0 * * *" has a star in both day fields, "0
    // 0 * * 0" only in the day of month, "0 0 1 * *" only in the weekday.
    EXPECT_EQ(load("@daily").flags, CH_CRON_DOM_STAR | CH_CRON_DOW_STAR);
    EXPECT_EQ(load("@weekly").flags, CH_CRON_DOM_STAR);
    EXPECT_EQ(load("@monthly").flags, CH_CRON_DOW_STAR);
    EXPECT_EQ(load("0 0 1 * 0").flags, 0u);
    // 0x81 is bits 0 and 7: Sunday is stored under both of its numbers, whichever was written, so
    // the two texts give equal entries.
    EXPECT_EQ(load("0 0 * * 0").days_of_week[0], 0x81);
    EXPECT_EQ(load("0 0 * * 7").days_of_week[0], 0x81);
    EXPECT_EQ(load("0 0 * * 1").days_of_week[0], 0x02);
    // Bit 11 lies in byte 11 / 8 = 1 at position 3, hence 0x08; in the same way bit 30 is byte 3,
    // position 6, hence 0x40.
    EXPECT_EQ(load("0 0 * 12 *").months[1], 0x08);  // December is bit 11
    EXPECT_EQ(load("0 0 31 * *").days_of_month[3], 0x40);  // day 31 is bit 30

    uint32_t rc = 9;
    const ch_cron_entry reboot = load("@reboot", &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(reboot.flags, CH_CRON_REBOOT);
    ch_cron_entry empty;
    std::memset(&empty, 0, sizeof empty);
    empty.flags = CH_CRON_REBOOT;
    // A reboot entry carries its flag and no time bits at all, so no minute can match it, not even
    // midnight on January 1.
    EXPECT_TRUE(same_entry(reboot, empty));
    use_zone("UTC");
    const timespec midnight = at(2024, 1, 1, 0, 0);
    EXPECT_EQ(ch_is_timespec_hit_cron_entry(&midnight, &reboot), 0u);
}

TEST(CronEntry, WordLengthAndErrorNames) {
    // All digits are zeros, so the value is in range and only the word's length decides: 99
    // characters pass, 100 are refused.
    EXPECT_EQ(ch_verify_cron_str((std::string(99, '0') + " * * * *").c_str()), 0u);
    EXPECT_EQ(ch_verify_cron_str((std::string(100, '0') + " * * * *").c_str()), 1u);
    EXPECT_EQ(ch_verify_cron_str(("@" + std::string(5000, 'x')).c_str()), 1u);
    EXPECT_STREQ(ch_get_cron_error_string(0), "No error in cron entry");
    EXPECT_STREQ(ch_get_cron_error_string(6), "Bad time specifier in cron entry");
    EXPECT_EQ(ch_get_cron_error_string(7), nullptr);
}

// A field drawn at random, kept both as text and as the set of values it means.
struct RandomField {
    // The evaluator looks only at the first character of the text, to see a star; the values come
    // from the generator, not from parsing.
    std::string text;
    std::set<int> values;
};

// Both bounds are inclusive. names is null for fields that know numbers only; otherwise names[0]
// stands for low, so month 1 is the first name.
RandomField random_field(std::mt19937 &rng, int low, int high, const char *const *names) {
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    auto number = [&](int v) {
        // Weekday 7 has no name of its own: "Sun" reads as 0.
        const bool named = names != nullptr && v - low < (high == 7 ? 7 : high - low + 1);
        return named && pick(0, 1) == 0 ? std::string(names[v - low]) : std::to_string(v);
    };
    RandomField f;
    // One field in four is a list of two or three ranges; the others have a single one.
    const int ranges = pick(0, 3) == 0 ? 1 + pick(1, 2) : 1;
    for (int i = 0; i < ranges; ++i) {
        if (i > 0) f.text += ',';
        // A step after a single number skips the rest of the field: last range only.
        const int form = pick(0, 4);
        // Forms 3 and 4 both fall to default, which makes a-b ranges twice as likely as each other
        // form.
        switch (form == 2 && i + 1 < ranges ? 1 : form) {
        case 0: {
            f.text += '*';
            int step = 1;
            if (pick(0, 1) == 0) {
                step = pick(1, high - low + 1);
                f.text += "/" + std::to_string(step);
            }
            for (int v = low; v <= high; v += step) f.values.insert(v);
            break;
        }
        case 1: {
            const int v = pick(low, high);
            f.text += number(v);
            f.values.insert(v);
            break;
        }
        case 2: {  // a step after a single number is skipped
            const int v = pick(low, high);
            f.text += number(v) + "/" + std::to_string(pick(1, 9));
            f.values.insert(v);
            break;
        }
        default: {
            // a may be greater than b. Such a range, say "20-10", adds no values here, and the
            // parser is expected to accept it and add none either.
            const int a = pick(low, high), b = pick(low, high);
            const int step = pick(0, 1) == 0 ? 1 : pick(1, 7);
            f.text += number(a) + "-" + number(b);
            // A step of 1 is sometimes written out as "/1", which must mean the same as no step.
            if (step != 1 || pick(0, 3) == 0) f.text += "/" + std::to_string(step);
            for (int v = a; v <= b; v += step) f.values.insert(v);
            break;
        }
        }
    }
    return f;
}

struct Reference {
    RandomField minute, hour, dom, month, dow;
    std::string text() const {
        return minute.text + " " + hour.text + " " + dom.text + " " + month.text + " " + dow.text;
    }
    // Takes broken-down local time, so daylight saving is already settled by localtime_r.
    bool hit(const tm &t) const {
        if (!minute.values.count(t.tm_min) || !hour.values.count(t.tm_hour) ||
            !month.values.count(t.tm_mon + 1))
            return false;
        const bool d = dom.values.count(t.tm_mday) > 0;
        // tm_wday runs from 0 to 6, so a 7 in the drawn set has to be counted as Sunday by hand.
        const bool w = dow.values.count(t.tm_wday) > 0 || (t.tm_wday == 0 && dow.values.count(7));
        if (dom.text[0] == '*' || dow.text[0] == '*') return d && w;
        return d || w;
    }
};

const char *const kMonths[] = {"jan", "FEB", "Mar", "apr", "May", "jun",
                               "Jul", "aug", "Sep", "oct", "NOV", "Dec"};
const char *const kDays[] = {"sun", "Mon", "TUE", "wed", "Thu", "fri", "Sat", "SUN"};

class CronReference : public ::testing::TestWithParam<const char *> {};

TEST_P(CronReference, AgreesMinuteByMinuteOverAYear) {
    use_zone(GetParam());
    // The fixed seed repeats the same draws on each run, so a reported disagreement can be
    // reproduced.
    std::mt19937 rng(20240101);
    // Wide fields on hour and minute so that a year holds many hits.
    std::vector<Reference> refs;
    for (int i = 0; i < 12; ++i) {
        Reference r;
        r.minute = random_field(rng, 0, 59, nullptr);
        r.hour = random_field(rng, 0, 23, nullptr);
        r.dom = random_field(rng, 1, 31, nullptr);
        r.month = random_field(rng, 1, 12, kMonths);
        r.dow = random_field(rng, 0, 7, kDays);
        refs.push_back(r);
    }
    // The first entry gets every minute and every hour, leaving only its day and month fields to
    // chance, so that it can be relied on for hits.
    refs[0].minute = {"*", {}};
    for (int v = 0; v < 60; ++v) refs[0].minute.values.insert(v);
    refs[0].hour = {"*/1", {}};
    for (int v = 0; v < 24; ++v) refs[0].hour.values.insert(v);

    std::vector<ch_cron_entry> entries;
    for (const Reference &r : refs) {
        uint32_t rc = 9;
        entries.push_back(load(r.text().c_str(), &rc));
        ASSERT_EQ(rc, 0u) << r.text();
    }
    const time_t start = at(2024, 1, 1, 0, 0).tv_sec;
    const time_t end = at(2025, 1, 1, 0, 0).tv_sec;
    std::vector<int> hits(refs.size(), 0);
    // Steps through real time, not through clock readings. In Berlin the hour from 2:00 is missing
    // on the March change day and comes twice in October; both passes are compared.
    for (time_t s = start; s < end; s += 60) {
        tm local{};
        ASSERT_NE(localtime_r(&s, &local), nullptr);
        const timespec t{s, 0};
        for (size_t i = 0; i < refs.size(); ++i) {
            const bool expected = refs[i].hit(local);
            hits[i] += expected;
            // ASSERT ends the test at the first disagreement; a year has 527040 minutes, and each
            // is checked for 12 entries.
            ASSERT_EQ(ch_is_timespec_hit_cron_entry(&t, &entries[i]), expected ? 1u : 0u)
                << refs[i].text() << " at " << s;
        }
    }
    // Guards against a run in which both sides agree merely because nothing ever matched.
    EXPECT_GT(hits[0], 0) << refs[0].text();
}

INSTANTIATE_TEST_SUITE_P(Zones, CronReference, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "Europe/Berlin" becomes "Europe_Berlin".
                             std::string n = info.param;
                             for (char &c : n) if (c == '/') c = '_';
                             return n;
                         });

}  // namespace
