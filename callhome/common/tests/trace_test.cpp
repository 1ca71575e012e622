// Trace lines: which levels are written, the exact line, the debug file, the
// clock failure and concurrent flag changes. Each case runs in a child with
// its stdout collected, since the flag and stdout are process-wide.
#include <wob/ch_error.h>
#include <wob/ch_trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "broken_clock.h"
#include "test_support.h"

namespace {

using qel::test::run_in_child;
using wob::test::g_clock_broken;

// Runs code that traces in a child, collects what it printed and matches it against the exact line
// format. Each line names the function and source line that wrote it, so the small tracing helpers
// are named functions whose names recur in the patterns. The debug-file case reads the file from
// inside its child instead, and the error-string table at the end needs no child at all.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string child_output(const std::function<void()> &fn) {
    auto r = run_in_child([&] {
        fn();
        // Collected output is buffered, so lines still in the stream would be lost if the child
        // ended without flushing it.
        std::fflush(stdout);
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    return r.output;
}

// Writes one line for each level, each under a different module, so that the tag alone tells which
// bit let it through: 1 for DETAIL, 2 for TRACE, 4 for ERROR.
void trace_all_levels(int tag) {
    CH_TRACE(API, DETAIL, "flag %d", tag);
    CH_TRACE(DB, TRACE, "flag %d", tag);
    CH_TRACE(MGR, ERROR, "flag %d", tag);
}

TEST(TraceLine, EachLevelIsWrittenExactlyWhenItsBitIsSet) {
    const std::string out = child_output([] {
        EXPECT_EQ(ch_get_debug_flag(), 4);
        // The flags 0 to 7 cover every combination of the three bits; flag 5, for example, must
        // give the API-DETAIL and MGR-ERROR lines and no DB-TRACE.
        for (int flag = 0; flag < 8; ++flag) {
            ch_set_debug_flag(static_cast<unsigned>(flag));
            trace_all_levels(flag);
        }
    });
    std::vector<std::string> seen;
    std::regex line(R"(.*: CH-(API-DETAIL|DB-TRACE|MGR-ERROR): trace_all_levels\[\d+\], flag (\d))");
    for (const std::string &l : lines_of(out)) {
        std::smatch m;
        // A line of any other shape stops the test, so stray output cannot pass unnoticed.
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.push_back(m[2].str() + ":" + m[1].str());
    }
    std::vector<std::string> expected;
    for (int flag = 0; flag < 8; ++flag) {
        if (flag & 1) expected.push_back(std::to_string(flag) + ":API-DETAIL");
        if (flag & 2) expected.push_back(std::to_string(flag) + ":DB-TRACE");
        if (flag & 4) expected.push_back(std::to_string(flag) + ":MGR-ERROR");
    }
    EXPECT_EQ(seen, expected);
}

// Flag 6 holds the TRACE and ERROR bits without DETAIL. Bits that belong to no level are kept too,
// and the getter returns them as a negative int.
TEST(TraceLine, DetailDebugFollowsBitOne) {
    EXPECT_IN_CHILD({
        ch_set_debug_flag(6);
        EXPECT_FALSE(ch_is_detail_debug_set());
        ch_set_debug_flag(1);
        EXPECT_TRUE(ch_is_detail_debug_set());
        ch_set_debug_flag(0xffff0000u);
        EXPECT_EQ(ch_get_debug_flag(), static_cast<int>(0xffff0000u));
    });
}

// The source line of the trace call in write_rate_line, for the expected pattern.
int g_line = 0;

void write_rate_line() {
    // The trace call must stay on the very next line: anything put between the two, even a
    // comment, makes the recorded number wrong.
    g_line = __LINE__ + 1;
    CH_TRACE(DB, TRACE, "Get rate limit value %d", 7);
}

TEST(TraceLine, FormatAndLocalZone) {
    struct Case {
        const char *tz;
        const char *abbrev;
    } cases[] = {{"UTC0", "UTC"}, {"<-0330>3:30", ""}};  // "-0330" does not fit: dropped whole
    // A child's change to g_line is not seen in this process, so the number has to be learnt by a
    // call made here.
    write_rate_line();  // learns the line number (flag 4: nothing is written)
    for (const Case &c : cases) {
        const std::string out = child_output([&] {
            setenv("TZ", c.tz, 1);
            tzset();
            ch_set_debug_flag(2);
            write_rate_line();
        });
        // The pattern must match the whole output, closing newline included, so exactly one line
        // is allowed. With an empty abbreviation the blank after the milliseconds stands directly
        // before the colon.
        const std::regex expected(std::string(R"(\*(Mon|Tue|Wed|Thu|Fri|Sat|Sun) )"
                                              R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                              R"(\d\d \d\d:\d\d:\d\d\.\d{3} )") +
                                  c.abbrev + ": CH-DB-TRACE: write_rate_line\\[" +
                                  std::to_string(g_line) + "\\], Get rate limit value 7\n");
        EXPECT_TRUE(std::regex_match(out, expected)) << c.tz << ": " << out;
    }
}

TEST(TraceLine, DebugFileHoldsEachLineAtOnce) {
    EXPECT_IN_CHILD({
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ch_dbg_fp = f;
        ch_set_debug_flag(4);
        for (int i = 0; i < 3; ++i) {
            CH_TRACE(NOTIFY, ERROR, "line %d\nwith a newline", i);
            // Read through the descriptor: what a reader of the file sees.
            char buf[512] = {};
            // Reading at an offset leaves the stream's write position where it was. Finding the
            // line here also shows that the trace call flushed it, since nothing in the test does.
            const ssize_t n = pread(fileno(f), buf, sizeof buf - 1, 0);
            ASSERT_GT(n, 0);
            std::string all(buf, static_cast<size_t>(n));
            const std::string tail = "], line " + std::to_string(i) + "\nwith a newline\n";
            EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
            // Each trace line starts with one asterisk, so counting these gives the lines written
            // even though each message holds a newline of its own.
            EXPECT_EQ(std::count(all.begin(), all.end(), '*'), i + 1);
        }
        CH_TRACE(NOTIFY, TRACE, "not written");
        EXPECT_EQ(lseek(fileno(f), 0, SEEK_END), ftell(f));
    });
}

// The clock is broken only around the one call. ERROR is the level that the starting flag of 4
// lets through, so no flag needs setting.
void trace_without_clock() {
    g_clock_broken = true;
    CH_TRACE(MAIN, ERROR, "clock %s", "gone");
    g_clock_broken = false;
}

TEST(TraceLine, UnreadableClockGivesNoTimeInfo) {
    const std::string out = child_output(trace_without_clock);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: the fixed text stands in for the date, time and zone together.
    EXPECT_EQ(out.rfind("*NO_TIME_INFO: CH-MAIN-ERROR: trace_without_clock[", 0), 0u) << out;
    EXPECT_NE(out.find("], clock gone\n"), std::string::npos) << out;
}

// How many of the 2400 lines appear depends on the flag at each moment, so the count is not
// checked, only that each one written is whole.
TEST(TraceLine, LinesStayWholeWhileTheFlagFlips) {
    const std::string out = child_output([] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < 300; ++i)
                    CH_TRACE(EM, TRACE, "thread %d item %d %s", t, i,
                             "padding padding padding padding padding padding padding");
            });
        std::thread flipper([&] {
            // Flag 2 lets the writers' TRACE lines through and flag 4 drops them.
            for (unsigned i = 0; !stop.load(); ++i) ch_set_debug_flag(i % 2 == 0 ? 2u : 4u);
        });
        // The writers are joined before the flipper is told to stop, so the flag keeps changing
        // for as long as they write.
        for (auto &w : writers) w.join();
        stop = true;
        flipper.join();
    });
    // The writers are lambdas, so the function name in the line is operator(). The pattern also
    // needs a zone abbreviation that is not empty.
    const std::regex line(
        R"(\*[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d\.\d{3} \S+: CH-EM-TRACE: operator\(\)\[\d+\], )"
        R"(thread \d item \d+ padding padding padding padding padding padding padding)");
    for (const std::string &l : lines_of(out)) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(ErrorString, Table) {
    struct Case {
        unsigned code;
        const char *text;
    } cases[] = {
        {0, "Everything is OK."},
        {1, "Call-home generic error."},
        {55, "Call-home generic error."},
        {14, "Can only subscribe for the same syslog pattern once  in a profile."},
        {35, "Call-home global service is disabled."},
        {61, "Trustpool error."},
        {1000, "DS is OK."},
        {1014, "Invlaid DS."},
        {1032, "Failed to verify DS sign."},
    };
    // Texts are compared byte for byte, spacing included. Different codes may share one, as 1 and
    // 55 do.
    for (const Case &c : cases) EXPECT_STREQ(ch_get_error_string(c.code), c.text) << c.code;
    // Codes without a text of their own: gaps among the low numbers, the neighbours 999 and 1033
    // of the upper group, and the largest 32-bit value.
    for (unsigned code : {36u, 37u, 43u, 56u, 57u, 58u, 59u, 62u, 999u, 1033u, 0xffffffffu})
        EXPECT_STREQ(ch_get_error_string(code), "Unknown error code.") << code;
}

}  // namespace
