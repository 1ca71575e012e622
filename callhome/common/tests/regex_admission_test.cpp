// Which patterns reach the platform's regular-expression engine: those that
// would stall it refused, the patterns profiles use kept.
#include <gtest/gtest.h>

#include <regex.h>

#include <string>
#include <vector>

#include "common/regex_admission.h"
#include "trace_capture.h"

// Every pattern handed to the engine, through --wrap=regcomp.
std::vector<std::string> g_compiled;

extern "C" int __real_regcomp(regex_t *re, const char *pattern, int flags);
extern "C" int __wrap_regcomp(regex_t *re, const char *pattern, int flags) {
    g_compiled.emplace_back(pattern);
    return __real_regcomp(re, pattern, flags);
}

namespace {

using wob::common::admit_regex;
using wob::common::verify_admitted_pattern;
using wob::common::regex_refusal;
using wob::test::TraceCapture;

struct Case {
    const char *pattern;
    const char *refusal;  // null: admitted
};

const Case kCases[] = {
    // Back-references: matching is exponential in the line.
    {"(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x", "back-reference"},
    {"(a)\\1", "back-reference"},
    {"^(LINK)-[0-9]+-\\1$", "back-reference"},
    // Nested bounded repeats: compiled into copies that multiply.
    {"((a{1,100}){1,100}){1,100}", "repetition nested in a repeated group, counts above 16"},
    {"(a{1,100}){1,100}", "repetition nested in a repeated group, counts above 16"},
    {"(.{1,16}){1,16}", "repetition nested in a repeated group, counts above 16"},
    {"(.*){20}", "repetition nested in a repeated group, counts above 16"},
    {"(a{20})*", "repetition nested in a repeated group, counts above 16"},
    {"a{2}{9}", "repetition nested in a repeated group, counts above 16"},
    {"((ab){3}){6}", "repetition nested in a repeated group, counts above 16"},
    // "x+" compiles to two copies of x: stacked, they double each time.
    {"a+++++++++++++++++++++++++++++++++++++++", "repetition nested in a repeated group, counts above 16"},
    {"((((a+)+)+)+)+", "repetition nested in a repeated group, counts above 16"},
    {"(a{2,}){9}", "repetition nested in a repeated group, counts above 16"},
    // Any count above 255, in any form.
    {"a?????????????????????++++", "repetitions nested more than 8 deep"},
    {"a?????????", "repetitions nested more than 8 deep"},
    {"(((((((((a?)?)?)?)?)?)?)?)?)?", "repetitions nested more than 8 deep"},
    {"a{256}", "repeat count above 255"},
    {"a{1,1000}", "repeat count above 255"},
    {"a{300,}", "repeat count above 255"},
    {"a{,99999999999999999999}", "repeat count above 255"},
    // Counts that add up.
    {".{1,200}.{1,200}", "repeats add more than 255 copies"},
    {"(abcdefghij){30}", "repeats add more than 255 copies"},
    // What profiles subscribe with.
    {"%SYS-5-CONFIG_I", nullptr},
    {"^LINK-3-UPDOWN.*", nullptr},
    {".*", nullptr},
    {"(LINK|LINEPROTO)-[35]-UPDOWN", nullptr},
    {"^%(SYS|OSPF|BGP)-[0-9]-[A-Z_]+:", nullptr},
    {"[[:digit:]]+ [[:alpha:]]*", nullptr},
    {"[^]a-z]+|[]]", nullptr},
    {"[\\1]", nullptr},  // a backslash in a bracket is a member
    {"([0-9]{1,3}\\.){3}[0-9]{1,3}", nullptr},
    {"(a+b+)+c*", nullptr},
    {"(((a+)+)+)+", nullptr},
    {"a+*?", nullptr},
    {"a????++++", nullptr},
    {"(ab){1,4}(cd){1,4}", nullptr},
    {"((ab){2}){8}", nullptr},
    {".{1,255}", nullptr},
    {"a{x}", nullptr},  // not a count: left to the engine
    {"", nullptr},
};

TEST(RegexAdmission, Table) {
    for (const Case &c : kCases) {
        const char *got = regex_refusal(c.pattern);
        if (c.refusal == nullptr)
            EXPECT_EQ(got, nullptr) << c.pattern << ": " << got;
        else
            EXPECT_STREQ(got, c.refusal) << c.pattern;
    }
}

// The admission's check before the engine: an admitted pattern compiles
// (when it is one: "a{x}" is the engine's to refuse), a refused one gives
// 24 and never reaches it.
TEST(RegexAdmission, AdmittedPatternsCompile) {
    for (const Case &c : kCases) {
        g_compiled.clear();
        const bool compiles = c.refusal == nullptr && std::string(c.pattern) != "a{x}";
        EXPECT_EQ(verify_admitted_pattern(c.pattern), compiles ? 0 : 24) << c.pattern;
        const std::vector<std::string> reached =
            c.refusal == nullptr ? std::vector<std::string>{c.pattern} : std::vector<std::string>{};
        EXPECT_EQ(g_compiled, reached) << c.pattern;
    }
}

TEST(RegexAdmission, RefusalIs24WithAnErrorLine) {
    TraceCapture trace;
    EXPECT_EQ(admit_regex("(a)\\1"), 24);
    EXPECT_TRUE(trace.has("CH-API-ERROR", "Regex pattern \"(a)\\1\" refused: back-reference"))
        << trace.text();
    trace.clear();
    EXPECT_EQ(admit_regex("^LINK-3-UPDOWN.*"), 0);
    EXPECT_EQ(trace.text(), "");
}

}  // namespace
