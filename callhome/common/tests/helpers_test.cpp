// Bounded strings, clones, cron strings, bounded printf, severities, system
// names, regular expressions, threads and the event records.
#include <qel/qel_thread.h>
#include <wob/ch_event.h>
#include <wob/ch_regex.h>
#include <wob/ch_string.h>
#include <wob/ch_trace.h>
#include <wob/ch_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

// A null on either side gives -2, and so do two nulls: they never compare as equal.
TEST(SafeString, NullsAndBounds) {
    EXPECT_EQ(safe_strcmp(nullptr, nullptr), -2);
    EXPECT_EQ(safe_strcmp("a", nullptr), -2);
    EXPECT_EQ(safe_strncmp(nullptr, "a", 1), -2);
    EXPECT_EQ(safe_strcasecmp("a", nullptr), -2);
    EXPECT_EQ(safe_strncasecmp(nullptr, "a", 1), -2);
    EXPECT_EQ(safe_strcmp("abc", "abc"), 0);
    EXPECT_LT(safe_strcmp("abc", "abd"), 0);
    EXPECT_EQ(safe_strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(safe_strcasecmp("ABC", "abc"), 0);
    EXPECT_EQ(safe_strncasecmp("ABCx", "abcy", 3), 0);

    char dst[8];
    // The fill with 'Z' makes each byte the copy writes, or leaves alone, visible afterwards.
    std::memset(dst, 'Z', sizeof dst);
    // The length counts characters without the terminator: 3 stores "abc" and a zero in dst[3], so
    // the buffer needs one byte more than the length passed.
    safe_strncpy(dst, "abcdef", 3);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(dst[4], 'Z');  // nothing past dst[len]
    std::memset(dst, 'Z', sizeof dst);
    safe_strncpy(dst, "ab", 5);
    EXPECT_EQ(std::string(dst, 6), std::string("ab\0\0\0\0", 6));  // padded like strncpy
    // A null source empties the destination instead of leaving the old text there.
    safe_strncpy(dst, nullptr, 5);
    EXPECT_STREQ(dst, "");
    safe_strncpy(nullptr, "x", 5);  // no effect
}

TEST(SafeMemory, LibraryCodes) {
    char a[8] = "abcdefg", b[8] = "abcdefh", c[8] = {};
    struct Case {
        const char *what;
        // The calls run while the array is initialised, from top to bottom, so all of them are
        // over before the first comparison.
        int got;
        int want;
    } cases[] = {
        {"memcmp equal", safe_memcmp(a, a, 8), 0},
        {"memcmp less", safe_memcmp(a, b, 8), -1},
        {"memcmp greater", safe_memcmp(b, a, 8), 1},
        {"memcmp null", safe_memcmp(nullptr, a, 8), 400},
        {"memcmp zero", safe_memcmp(a, b, 0), 401},
        {"memcmp negative", safe_memcmp(a, b, -1), 403},
        {"memcpy null src", safe_memcpy(c, nullptr, 8), 400},
        {"memcpy null dst", safe_memcpy(nullptr, a, 8), 400},
        {"memcpy zero", safe_memcpy(c, a, 0), 0},  // the library copies nothing
        {"memcpy negative", safe_memcpy(c, a, -1), 403},
        {"memcpy overlap", safe_memcpy(a + 1, a, 4), 404},
        {"memzero null", safe_memzero(nullptr, 4), 400},
        {"memzero zero", safe_memzero(c, 0), 401},
        {"memzero negative", safe_memzero(c, -1), 403},
    };
    for (const Case &k : cases) EXPECT_EQ(k.got, k.want) << k.what;
    EXPECT_EQ(safe_memcpy(c, b, 8), 0);
    EXPECT_STREQ(c, "abcdefh");
    EXPECT_EQ(safe_memzero(c, 8), 0);
    // Built with an explicit length so that all eight bytes are compared; a C string comparison
    // would stop at the first zero.
    EXPECT_EQ(std::string(c, 8), std::string(8, '\0'));
}

TEST(SafeClone, Lengths) {
    struct Case {
        const char *s;
        // A positive max bounds the characters copied; 0 and -1 both mean the whole string.
        int max;
        const char *want;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"abc", 0, "abc"}, {"abc", -1, "abc"}, {"", 4, ""}};
    for (const Case &c : cases) {
        char *copy = safe_clone(c.s, c.max);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.want) << c.s << " " << c.max;
        // The clone belongs to the caller and is released with free, not delete.
        std::free(copy);
    }
    EXPECT_EQ(safe_clone(nullptr, 3), nullptr);
}

TEST(CronString, KindsAndClamps) {
    struct Case {
        // Kind 0 uses only the minute, 1 turns the minute into a step, 2 adds the day of month and
        // 3 the weekday. Other values, 7 and -1 included, give a daily entry that ignores day.
        int kind;
        // Values out of range are clamped, not refused: for kind 2, day 0, hour 30 and minute 75
        // become "59 23 1 * *". For kind 3 the day stops at 7.
        unsigned day, hour, minute;
        const char *want;
    } cases[] = {
        {0, 9, 9, 15, "15 * * * *"},
        {1, 0, 0, 5, "*/5 * * * *"},
        {1, 0, 0, 0, "*/1 * * * *"},  // "*/0" would be refused by the cron parser
        {1, 0, 0, 99, "*/59 * * * *"},
        {2, 0, 30, 75, "59 23 1 * *"},
        {2, 40, 1, 2, "2 1 31 * *"},
        {3, 9, 4, 5, "5 4 * * 7"},
        {3, 0xffffffffu, 4, 5, "5 4 * * 7"},  // unsigned clamp
        {4, 3, 6, 7, "7 6 * * *"},
        {7, 3, 24, 60, "59 23 * * *"},
        {-1, 3, 1, 2, "2 1 * * *"},
    };
    for (const Case &c : cases) {
        char out[81];
        ch_create_cron_string(out, c.kind, c.day, c.hour, c.minute);
        EXPECT_STREQ(out, c.want) << c.kind;
    }
}

TEST(ZarvoSnprintf, ReturnsWhatWasStored) {
    char buf[16];
    // Unlike snprintf, which would return 11 here, the result is the number of characters stored:
    // size 5 leaves room for 4 and the terminator.
    EXPECT_EQ(zarvo_snprintf(buf, 5, "%s", "hello world"), 4);
    EXPECT_STREQ(buf, "hell");
    EXPECT_EQ(zarvo_snprintf(buf, 16, "%d", 123), 3);
    EXPECT_EQ(zarvo_snprintf(buf, 4, "%s", "abc"), 3);
    EXPECT_EQ(zarvo_snprintf(buf, 1, "%s", "abc"), 0);
    EXPECT_EQ(buf[0], '\0');
    std::memset(buf, 'Z', sizeof buf);
    // With size 0 nothing is written, not even a terminator, and the result is 0 rather than -1.
    EXPECT_EQ(zarvo_snprintf(buf, 0, "%s", "abc"), 0);  // no step back for the caller
    EXPECT_EQ(buf[0], 'Z');
}

TEST(Severity, NamesAreExact) {
    const char *names[] = {"debug", "normal",   "notification", "warning",  "minor",
                           "major", "critical", "fatal",        "disaster", "catastrophic"};
    // A name's place in the array is its severity number, so the order of the list matters.
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(ch_get_event_severity_from_str(names[i]), i);
    // Matching is exact in case and length. Anything unknown gives 1, the same as "normal", so the
    // result alone does not tell a caller that the name was bad.
    for (const char *bad : {"Major", "major ", "", "catastrophe"})
        EXPECT_EQ(ch_get_event_severity_from_str(bad), 1u) << bad;
    EXPECT_EQ(ch_get_event_severity_from_str(nullptr), 1u);
}

TEST(Severity, UnknownNameWritesTheErrorLine) {
    // Runs in a child so that its output can be collected and searched.
    auto r = qel::test::run_in_child([] {
        ch_get_event_severity_from_str("Major");
        std::fflush(stdout);
    });
    ASSERT_TRUE(r.ok()) << qel::test::describe(r);
    // The line is searched in two pieces because the text between the brackets is not checked.
    EXPECT_NE(r.output.find(": CH-API-ERROR: ch_get_event_severity_from_str["), std::string::npos);
    EXPECT_NE(r.output.find("], Invalid event severity str \"Major\"\n"), std::string::npos) << r.output;
}

TEST(SystemName, ScrubbedByPrivacyLevelModeAndAnonymity) {
    // unshare changes the whole process it is called in, so this happens in a child. A new UTS
    // namespace normally needs administrator rights, and without them the first assertion fails.
    EXPECT_IN_CHILD({
        // A private UTS namespace: a 64-character host name without touching the host's.
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
        const std::string host(64, 'h');
        ASSERT_EQ(sethostname(host.c_str(), host.size()), 0);
        char name[256];
        std::memset(name, 'Z', sizeof name);
        ch_get_system_name(name);
        EXPECT_EQ(std::string(name), host);
        struct Case {
            // At levels 2 and 3 the mode picks the replacement and anonymity makes no difference;
            // at 0 and 1 an anonymous caller gets "anonymous" and others the host name. 0xfffd
            // gives the host name as well, so a larger number does not simply mean stricter.
            uint16_t level;
            bool anonymous;
            int mode;
            std::string want;
        } cases[] = {
            {2, false, 0, "XXXXXX"},   {2, true, 0, "XXXXXX"},  {2, false, 1, ""},
            {2, true, 1, ""},          {2, false, 7, "UNKNOWN"}, {3, true, 2, "UNKNOWN"},
            {0, true, 0, "anonymous"}, {1, true, 1, "anonymous"}, {0, false, 0, host},
            {0xfffd, false, 1, host},
        };
        for (const Case &c : cases) {
            char out[256];
            std::memset(out, 'Z', sizeof out);
            ch_get_scrubbed_system_name(out, c.level, c.anonymous, c.mode);
            EXPECT_EQ(std::string(out), c.want) << c.level << " " << c.anonymous << " " << c.mode;
        }
    });
}

TEST(Regex, MatchAndVerify) {
    // match_ptn accepts a match anywhere in the text, while verify_string wants the pattern to
    // cover all of it: "b" is found in "abc" but does not verify it.
    EXPECT_TRUE(ch_regex_match_ptn("abc", "b"));
    EXPECT_FALSE(ch_regex_verify_string("abc", "b"));
    EXPECT_TRUE(ch_regex_verify_string("abc", "a.c"));
    EXPECT_FALSE(ch_regex_verify_string("abcd", "a.c"));
    // A pattern that does not compile reads as no match here; only verify_pattern hands back the
    // error code.
    EXPECT_FALSE(ch_regex_match_ptn("abc", "("));
    EXPECT_EQ(ch_regex_verify_pattern("a(b|c)+$"), 0);
    EXPECT_EQ(ch_regex_verify_pattern("a(b"), 24);

    regex_t re;
    ASSERT_EQ(ch_regex_compose_ptn(&re, "x([0-9]+)"), 0);
    regmatch_t slots[2];
    // The 1 counts groups without the whole match, which still takes slots[0], so the array needs
    // one element more than the number passed. In "ax42b" the digits occupy offsets 2 up to 4.
    EXPECT_EQ(ch_regex_run(&re, "ax42b", slots, 1), 0);
    EXPECT_EQ(slots[1].rm_so, 2);
    EXPECT_EQ(slots[1].rm_eo, 4);
    EXPECT_EQ(ch_regex_run(&re, "none", slots, 1), 45);
    // A composed pattern holds memory that the caller has to release.
    regfree(&re);
}

TEST(Regex, ParenthesisString) {
    struct Case {
        const char *input, *pattern;
        // Bounds the characters copied, without the terminator: 2 cuts "1234" to "12".
        int max;
        // 45 stands for every case with nothing to copy, be it no match, no group, an empty group
        // or no room, while a bad pattern gives 24.
        int rc;
        const char *want;
    } cases[] = {
        {"id=1234;", "id=([0-9]+)", 10, 0, "1234"},
        {"id=1234;", "id=([0-9]+)", 2, 0, "12"},
        {"abc", "b", 10, 45, ""},         // no group
        {"ac", "a(b*)c", 10, 45, ""},     // empty group
        {"ac", "a(x)?c", 10, 45, ""},     // group that took no part
        {"abc", "z(.)", 10, 45, ""},
        {"abc", "(", 10, 24, ""},
        {"id=12", "id=([0-9]+)", -3, 45, ""},  // no room: nothing copied
    };
    for (const Case &c : cases) {
        char out[16];
        // With 'Z' in place beforehand, the empty results below show that a failing call still
        // writes a terminator.
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(ch_regex_get_parenthesis_str(c.input, c.pattern, out, c.max), c.rc) << c.pattern;
        EXPECT_STREQ(out, c.want) << c.pattern;
    }
}

TEST(Regex, MatchStringSlotBounds) {
    const char *input = "0123456789";
    struct Case {
        // so is the first offset and eo the one after the last, so 2 and 5 give three characters.
        // Negative, empty or reversed slots give 0.
        regoff_t so, eo;
        int max;
        int n;
        // Null means the output must not be written at all, unlike the parenthesis function, which
        // empties it on failure.
        const char *want;
    } cases[] = {{2, 5, 10, 3, "234"}, {2, 9, 3, 3, "234"}, {0, 10, 10, 10, "0123456789"},
                 {-1, 3, 10, 0, nullptr}, {1, -1, 10, 0, nullptr}, {4, 4, 10, 0, nullptr},
                 {5, 4, 10, 0, nullptr}};
    for (const Case &c : cases) {
        char out[12] = "untouched";
        regmatch_t slot{};
        slot.rm_so = c.so;
        slot.rm_eo = c.eo;
        EXPECT_EQ(ch_regex_get_match_str(input, slot, out, c.max), c.n) << c.so << "," << c.eo;
        EXPECT_STREQ(out, c.want != nullptr ? c.want : "untouched");
    }
}

// A handshake between test and thread: 1 says the thread runs, 2 lets it go on, 3 says it is past
// its wait. A detached thread cannot be joined, so this is how the test learns of its progress.
std::atomic<int> g_thread_state{0};

void *named_thread(void *) {
    g_thread_state = 1;
    while (g_thread_state.load() != 2) sched_yield();
    g_thread_state = 3;
    return nullptr;
}

// The kernel keeps at most 15 characters of a thread name, so a longer name passed here would
// never be found. getline drops the newline that ends comm.
bool some_thread_named(const std::string &name) {
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

TEST(Thread, DetachedAndNamed) {
    // The child starts with the state at 0 and takes the detached thread with it when it ends. The
    // thread is held at 1 while its name is looked up, as its /proc entry goes away once it ends.
    EXPECT_IN_CHILD({
        ASSERT_EQ(ch_create_thread(named_thread, nullptr, "ch-named-test"), 0);
        while (g_thread_state.load() != 1) sched_yield();
        EXPECT_TRUE(some_thread_named("ch-named-test"));
        g_thread_state = 2;
        while (g_thread_state.load() != 3) sched_yield();
    });
}

TEST(Thread, RefusedCreationGivesOne) {
    // The replaced creation function affects the child only. It fails with EAGAIN, yet the caller
    // gets a plain 1 and not the error number.
    EXPECT_IN_CHILD({
        qel_thread_set_create_fn([](pthread_t *, const char *, qel_thread_attr *,
                                    qel_thread_record *) { return EAGAIN; });
        EXPECT_EQ(ch_create_thread(named_thread, nullptr, "never"), 1);
        qel_thread_set_create_fn(nullptr);
    });
}

TEST(EventRecord, ZeroFilledCopiesCompareByteByByte) {
    ch_event_spec a, b;
    // Without the zero fill, bytes behind the terminators and any padding would be indeterminate,
    // and memcmp could report a difference between records with equal text.
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    const std::string type40(40, 't');
    safe_strncpy(a.event_type, type40.c_str(), sizeof a.event_type - 1);
    safe_strncpy(b.event_type, "ttttttttttttttttttttttttttttttt", sizeof b.event_type - 1);
    // The 40 characters are cut to sizeof - 1, which is 31, so the record equals the one filled
    // with the shorter name.
    EXPECT_EQ(std::strlen(a.event_type), 31u);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    ch_event ev;
    std::memset(&ev, 0, sizeof ev);
    EXPECT_STREQ(ch_get_syslog_msg(&ev), "");
    safe_strncpy(ev.description, "%LINK-3-UPDOWN: down", sizeof ev.description - 1);
    // Compares addresses, not text: the result points into the event's own description, so it is
    // valid only as long as the event and must not be freed.
    EXPECT_EQ(ch_get_syslog_msg(&ev), ev.description);
}

}  // namespace
