// Event detection, event signatures and their specs, correlation,
// multi-event values, event-spec tags and the qualifier.
#include <gtest/gtest.h>

#include <regex.h>

#include <mutex>
#include <string>

#include "ds/parse/handlers.h"
#include "parse_rows.h"

namespace wob::ds::test {

namespace {

// Checks how the parse turns event markup into a record or refuses it, using small fragments
// paired with the expected code, dump text and trace lines. The helpers join elements into
// fragments, event_rows lists them for the ParseTable suite, and RefusedPatterns covers regular
// expressions that must be turned down before the engine sees them. For that, regcomp calls pass
// through __wrap_regcomp, which notes the pattern in g_compiled under g_compiled_mutex and then
// calls the real function. The refusal test has to clear that list before it parses and read it
// afterwards. ParenIndexes calls the index reader directly, with no document around it.
std::string multi(const std::string &etag) { return el("EventMultiSignature", "", " eTag=\"" + etag + "\""); }

// Used to reach a limit and then step over it: repeat(sig(), 4) fills the signatures, and
// repeat(sig(), 5) must fail on the one numbered 4, counting from 0.
std::string repeat(const std::string &s, int n) {
    std::string out;
    // A count of zero or less leaves the result empty.
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Opens a match group and gives it a pattern. The two elements are written side by side, not
// nested as in the golden document, so the pattern has to find its group through parse order. The
// attributes go to RegexpMatch, where SaveMatches sets the rounds.
std::string group(const std::string &pattern, const std::string &attrs = "") {
    // RegexpMatch has to come first: a Regexp with no group before it ends with code 1 and "empty
    // regexp group queue", as the RegexpNoGroup row shows.
    return el("RegexpMatch", "", attrs) + el("Regexp", pattern);
}

}  // namespace

// A row holds a test name, the fragment, the expected code and texts to look for. A "trace:"
// prefix points at the trace instead of the dump, and a leading "!" marks text that must be
// absent. Since the texts are only pieces of a line, some end in a space or newline to pin the
// whole number: "flags=0x2 " can't match 0x20, and "exec_limit=1 " can't match 10. The function
// has external linkage, unlike the helpers around it.
std::vector<ParseRow> event_rows() {
    // Limits are tested in pairs, the last accepted size and the first refused one: 4 and 5
    // signatures, 8 and 9 specs, 255 and 256 characters, 500 and 501 occurrences, 10 and 11 regexp
    // variables. When a limit moves, both rows and their trace text move with it. Failing rows may
    // also check what stays in the record: a refused EventSignature leaves the count at 0, but a
    // refused EventMultiSignature leaves it at 1. Executions="-1" is stored unsigned, hence
    // 4294967295.
    const std::string detect = "EventDetection";
    return {
        // Event detection.
        {"Executions", el(detect, "", " Executions=\"4\""), 0, {"exec_limit=4", "stage=3"}},
        {"ExecutionsNegativeAsWritten", el(detect, "", " Executions=\"-1\""), 0, {"exec_limit=4294967295"}},
        {"MultiDetectionStage", el("EventMultiDetection", "", " Executions=\"2\""), 0, {"stage=3", "exec_limit=2"}},
        {"DeinstallWithoutExecutions", el(detect, "", " Deinstall=\"yes\""), 1019,
         {"trace:Executions attribute should exist and have a nonzero value."}},
        {"DeinstallExecutionsZero", el(detect, "", " Executions=\"0\" Deinstall=\"YES\""), 1019, {}},
        {"DeinstallExecutionsThree", el(detect, "", " Deinstall=\"yes\" Executions=\"3\""), 0,
         {"flags=0x20 ", "exec_limit=3"}},
        {"DeinstallOtherValue", el(detect, "", " Deinstall=\"y\""), 0, {"flags=0x0 "}},
        // Event signatures.
        {"FourSignatures", repeat(sig(), 4), 0,
         {"event_sigs count=4", "sig[0] specs=1", "sig[3] specs=1 multi=0", "sig[3].entry[0] etag=e1",
          "trace:ds \"\" event spec count is 1"}},
        {"FifthSignature", repeat(sig(), 5), 1019,
         {"trace:ds \"\" event signature 4 already reaches the limit(4)", "event_sigs count=4"}},
        {"EightMultiSpecs", repeat(multi("m"), 8), 0, {"sig[0] specs=8 multi=1", "flags=0x2 ", "sig[0].entry[7] etag=m"}},
        {"NinthMultiSpec", repeat(multi("m"), 9), 1019,
         {"trace:ds \"\" EventSpec tag number 8 within an event signature already reaches its limit(8)",
          "sig[0] specs=8"}},
        {"SpecAttributes", el("EventSignature", "", " eTag=\"e9\" Type=\"inventory\" SubType=\"oir\" Other=\"x\""), 0,
         {"sig[0].spec[0] etag=e9 type=inventory subtype=oir\n", "sig[0].entry[0] etag=e9"}},
        {"NoEtag", el("EventSignature", "", " Type=\"syslog\""), 0, {"sig[0].entry[0] etag=\n"}},
        {"LongAttributesCut", el("EventSignature", "", " eTag=\"" + std::string(40, 'e') + "\""), 0,
         {"etag=" + std::string(31, 'e') + " "}},
        {"TypeExecutable", el("EventSignature", "", " Type=\"executable\""), 1019,
         {"trace:ds \"\" event spec type is \"Script\", not supported", "trace:ds \"\" EventSignature tag parse error",
          "event_sigs count=0", "sig[0] specs=0"}},
        {"MultiTypeExecutable", el("EventMultiSignature", "", " Type=\"Executable\""), 1019,
         {"trace:ds \"\" EventMultiSignature tag parse error", "event_sigs count=1", "sig[0] specs=0"}},
        {"TypeCallHome", el("EventSignature", "", " Type=\"call-home syslog\""), 0, {"type=syslog ", "flags=0x40 "}},
        {"TypeCallHomeCase", el("EventSignature", "", " Type=\"Call-home syslog\""), 0,
         {"type=Call-home syslog ", "flags=0x0 "}},
        {"TypeImmediate", el(detect, sig() + el("EventSignature", "", " Type=\"immediate\""), " Executions=\"5\""), 0,
         {"flags=0x200 ", "exec_limit=1 "}},
        {"ActionTag", sig() + el("Action", "", " Other=\"x\" aTag=\"" + std::string(40, 't') + "\""), 0,
         {"sig[0].atag[0] " + std::string(31, 't') + "\n"}},
        {"ActionWithoutTag", sig() + el("Action", "", " Other=\"x\""), 0, {"!sig[0].atag[0]"}},
        // Correlation.
        {"Correlation",
         sig() + el("Correlation") + el("CorrEtag", "e1") + el("CorrOperation", "and") + el("CorrEtag", "e2"), 0,
         {"sig[0].corr[0] etag=e1 oper=0 threshold=1", "sig[0].corr[1] etag=e2 oper=1 threshold=1"}},
        {"CorrOperationXor", sig() + el("CorrOperation", "XOR"), 1, {"trace:ds \"\" wrong correlation type"}},
        {"CorrOperationPrefix", sig() + el("CorrOperation", "A") + el("CorrOperation", "O") + el("CorrOperation", "andn"),
         0, {"corr[0] etag= oper=1", "corr[1] etag= oper=2", "corr[2] etag= oper=3"}},
        {"CorrOperationEmpty", sig() + el("CorrOperation"), 0, {"corr[0] etag= oper=1"}},
        {"CorrEtagNoEntry", sig() + el("CorrEtag", "e1"), 1, {"trace:ds \"\" empty queue\n"}},
        {"CorrEtag32", sig() + el("Correlation") + el("CorrEtag", std::string(32, 'c')), 1018,
         {"trace:attribute length(32) exceeds the limit(31)"}},
        // Multi-event values.
        {"Occurs500", sig() + el("MultiEventOccurs", "500"), 0, {"occurs=500 "}},
        {"Occurs501", sig() + el("MultiEventOccurs", "501"), 1019, {"trace:exceeds the occurs limit, 501"}},
        {"OccursNegative", sig() + el("MultiEventOccurs", "-1"), 1019, {}},
        {"OccursStartsAtOne", sig(), 0, {"occurs=1 "}},
        {"Period60", sig() + el("MultiEventPeriod", "60"), 0, {"period=60000 "}},
        {"Period1250", sig() + el("MultiEventPeriod", "1.250"), 0, {"period=1250 "}},
        {"PeriodPointFive", sig() + el("MultiEventPeriod", "2.5"), 0, {"period=2005 "}},
        {"PeriodPointInLaterElement", sig() + el("MultiEventPeriod", "3") + el("MultiEventDelay", "4.5"), 0,
         {"period=3000 delay=4005"}},
        {"DelayHuge", sig() + el("MultiEventDelay", "99999999999"), 0, {"delay=2147483647"}},
        {"PeriodStart", sig() + el("MultiEventPeriodStart", "30 2 * * 1"), 0, {"period_start=\"30 2 * * 1\""}},
        {"PeriodStartBad", sig() + el("MultiEventPeriodStart", "99 2 * * 1"), 1,
         {"trace:invalid cron string, rc 1", "period_start=\"\""}},
        {"PeriodStart80", sig() + el("MultiEventPeriodStart", std::string(80, '1')), 1018,
         {"trace:period string is too long, 80"}},
        // Event-spec tags.
        {"TagEscaped", sig(el("TimerName", "a&lt;b&amp;&quot;c&apos;&gt;")), 0,
         {"ds:TimerName=\"a&lt;b&amp;&quot;c&apos;&gt;\"{kind=0,use=0,refs=0} sig=0"}},
        {"TagReferences", sig(el("DiagCard", "$ds_a$ds_b")), 0,
         {"ds:DiagCard=\"$ds_a$ds_b\"{kind=0,use=0,refs=2}", "refs_total=2 tag_refs_total=2 texts=1",
          "trace:ds tag var original buf\n$ds_a$ds_b\n"}},
        {"TagOfSecondSignature", sig() + sig(el("EventSeverity", "major")), 0,
         {"sig[1].spec[0].tag[0] ds:EventSeverity=\"major\"{kind=0,use=0,refs=0} sig=1"}},
        {"TagOfNewestMultiSpec", multi("m1") + multi("m2") + el("OIRType", "1"), 0,
         {"sig[0].spec[1].tag[0] ds:OIRType=\"1\""}},
        {"TagTrace", sig(el("SyslogMnemonic", "UPDOWN")), 0,
         {"trace:ds \"\" tag \"ds:SyslogMnemonic\", value \"UPDOWN\""}},
        // Syslog patterns.
        {"SyslogPattern", sig(el("SyslogPattern", "Interface ([^,]+),")), 0,
         {"ds:SyslogPattern=\"Interface ([^,]+),\"", "!syslog[0]"}},
        {"SyslogPatternUnbalanced", sig(el("SyslogPattern", "a[b")), 24, {"!sig[0].spec[0].tag[0]"}},
        {"SyslogPattern255", sig(el("SyslogPattern", std::string(255, 'p'))), 0, {"ds:SyslogPattern=\"ppp"}},
        {"SyslogPattern256", sig(el("SyslogPattern", std::string(256, 'p'))), 1018, {}},
        {"SyslogPatternVar", sig(el("SyslogPattern", "x (y)", " Var=\"ds_msg\"")), 0,
         {"syslog[0] pattern=\"x (y)\" sig=0 etag=e1 name=ds_msg kind=5", "ds:SyslogPattern=\"x (y)\""}},
        {"SyslogPatternName", sig(el("SyslogPattern", "x", " Name=\"ds_msg\"")), 1019,
         {"trace:Name isn't a valid attribute for syslog pattern"}},
        {"SyslogPatternBadVar", sig(el("SyslogPattern", "x", " Var=\"msg\"")), 1027, {"!syslog[0]"}},
        {"SyslogPatternSecondAttributeIgnored", sig(el("SyslogPattern", "x", " Var=\"ds_m\" Name=\"n\"")), 0,
         {"syslog[0]"}},
        // Qualifier.
        {"Command", sig() + el("Command", "show $ds_port"), 0,
         {"sig[0].cmd \"show $ds_port\"{kind=1,use=1,refs=1}", "flags=0x4 "}},
        {"Command255", sig() + el("Command", std::string(255, 'c')), 0, {"sig[0].cmd"}},
        {"Command256", sig() + el("Command", std::string(256, 'c')), 1018,
         {"trace:ds \"\" the length(256) exceed the limit(255)"}},
        {"GroupDefaultRounds", sig() + el("RegexpMatch"), 0, {"rounds=1 ", "trace:parsed match round 1"}},
        {"GroupSaveAll", sig() + el("RegexpMatch", "", " SaveMatches=\"ALL\""), 0, {"rounds=0 "}},
        {"GroupSaveThree", sig() + el("RegexpMatch", "", " SaveMatches=\"3\""), 0, {"rounds=3 "}},
        {"GroupOtherAttribute", sig() + el("RegexpMatch", "", " Keep=\"3\""), 1019,
         {"trace:Invalid regexp match attribute on Keep"}},
        {"Regexp", sig() + group("(a+)(b) \\(c\\)"), 0,
         {"pattern=\"(a+)(b) \\(c\\)\" parens=2", "trace:regexp pattern (a+)(b) \\(c\\), paren num 2"}},
        {"RegexpNoGroup", sig() + el("Regexp", "x"), 1, {"trace:ds \"\" empty regexp group queue."}},
        {"RegexpBad", sig() + group("(x"), 24, {}},
        {"Regexp256", sig() + el("RegexpMatch") + el("Regexp", std::string(256, 'r')), 1018, {}},
        {"RegexpVarNoGroup", sig() + el("RegexpVar", "ds_a"), 1, {"trace:ds \"\" empty regexp group queue."}},
        {"RegexpVarTen", sig() + group("(a)") + repeat(el("RegexpVar", "ds_a"), 10), 0, {"vars=10"}},
        {"RegexpVarEleven", sig() + group("(a)") + repeat(el("RegexpVar", "ds_a"), 11), 1019,
         {"trace:We only support 10 regexp var in a regexp group"}},
        {"RegexpVarDefaults", sig() + group("(a)") + el("RegexpVar", "ds_a"), 0,
         {"var[0] name=ds_a kind=4 index=\"1\" idx=1 single=1 cmp=\"\"{kind=1,use=0,refs=0} type=0 oper=0"}},
        {"RegexpVarAttributes",
         sig() + group("(a)(b)(c)", " SaveMatches=\"2\"") +
             el("RegexpVar", "ds_b", " Index=\"3,1\" Operator=\"ne\" Value=\"$ds_limit\" ValueType=\"string\" X=\"y\""),
         0,
         {"var[0] name=ds_b kind=4 index=\"3,1\" idx=3,1 single=0 cmp=\"$ds_limit\"{kind=1,use=0,refs=1} type=1 oper=5",
          "trace:regexp var ds_b get parsed, cmp_condition \"ne\", cmp_val \"$ds_limit\", cmp_val_type \"string\""}},
        {"RegexpVarSingleNeedsOneRound", sig() + group("(a)", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a"), 0,
         {"single=0"}},
        {"RegexpVarIndexZero", sig() + group("(a)") + el("RegexpVar", "ds_a", " Index=\"0\""), 1,
         {"trace:Parenthesis index should be positive", "trace:Fail to parse regexp var index"}},
        {"RegexpVarIndexAboveGroups", sig() + group("(a)(b)") + el("RegexpVar", "ds_a", " Index=\"3\""), 1,
         {"trace:Only have 2 parenthesis in regexp pattern, could not specify the 3th one"}},
        {"RegexpVarIndexNegative", sig() + group("(a)") + el("RegexpVar", "ds_a", " Index=\"-1\""), 1, {}},
        {"RegexpVarIndexRangePassedOver", sig() + group("(a)(b)") + el("RegexpVar", "ds_a", " Index=\"1..2\""), 0,
         {"index=\"1\" idx=1 single=1", "trace:Not support ranges with to symbol"}},
        {"RegexpVarIndexBad", sig() + group("(a)") + el("RegexpVar", "ds_a", " Index=\"x\""), 1,
         {"trace:Fail to get num range"}},
        {"RegexpVarName16", sig() + group("(a)") + el("RegexpVar", "ds_abcdefghijklmnop"), 1018, {}},
        {"RegexpVarNameNoPrefix", sig() + group("(a)") + el("RegexpVar", "abc"), 1027, {}},
        {"RegexpVarNameEmpty", sig() + group("(a)") + el("RegexpVar"), 0, {"var[0] name= kind=4"}},
        {"Maxrun", sig() + el("Maxrun", "45s"), 0, {"maxrun=45\n"}},
        {"CompareValues",
         sig() + el("CompareValues", "$ds_x", " Operator=\"lt\" Value=\"10\" ValueType=\"string\" Other=\"1\""), 0,
         {"sig[0].cmp[0] value=\"$ds_x\"{kind=1,use=0,refs=1} cmp=\"10\"{kind=1,use=0,refs=0} type=1 oper=1",
          "flags=0x4 ",
          "trace:CompareValues tag get parsed, value \"$ds_x\", cmp_condition \"lt\", cmp_val \"10\", cmp_val_type \"string\""}},
        {"CompareValuesDefaults", sig() + el("CompareValues", "5"), 0,
         {"value=\"5\"{kind=1,use=0,refs=0} cmp=\"\"{kind=1,use=0,refs=0} type=0 oper=0"}},
        {"CompareValuesOperatorOther", sig() + el("CompareValues", "5", " Operator=\"xx\" ValueType=\"STRING\""), 0,
         {"type=0 oper=2"}},
    };
}

namespace {

// The Event prefix keeps these rows apart from other instantiations of ParseTable. gtest needs the
// generated test names to be unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Event, ParseTable, ::testing::ValuesIn(event_rows()), row_name);

// Every pattern handed to the platform's engine, through --wrap=regcomp.
std::mutex g_compiled_mutex;
// Guarded by g_compiled_mutex. It keeps growing while other tests compile patterns, and only the
// refusal test empties it.
std::vector<std::string> g_compiled;

}  // namespace
}  // namespace wob::ds::test

// The linker's wrap option binds this name to the platform's own regcomp. Without the option the
// symbol stays undefined and the link fails. C linkage is needed because the linker matches the
// plain, unmangled name.
extern "C" int __real_regcomp(regex_t *re, const char *pattern, int flags);
// Takes the place of regcomp for the calls that the linker redirects, so the tests can tell a
// pattern refused beforehand from one that the engine rejected.
extern "C" int __wrap_regcomp(regex_t *re, const char *pattern, int flags) {
    {
        // The inner block frees the lock before the engine runs, so a slow compile doesn't hold up
        // other users of the list.
        std::lock_guard lock(wob::ds::test::g_compiled_mutex);
        // Noted before compiling, so a pattern that the engine then rejects is listed too. The
        // list keeps its own copy of the text and doesn't depend on the caller's buffer.
        wob::ds::test::g_compiled.emplace_back(pattern);
    }
    // Flags and return code pass through unchanged, which leaves the behaviour of the code under
    // test as it would be without the wrapper.
    return __real_regcomp(re, pattern, flags);
}

namespace wob::ds::test {
namespace {

// Each element that takes a pattern, with patterns the admission refuses:
// the parse fails with the code of a bad pattern and never compiles them.
// "p" and twenty "+" cost the engine 719 MB; the fuzzer found it on its own.
struct RefusedPattern {
    // Becomes the last part of the test name through the lambda at the instantiation, so it must
    // be unique there.
    const char *name;
    // The attribute builders put this between double quotes without escaping it, so a pattern with
    // a quote, "<" or "&" would alter the XML instead of reaching the check.
    std::string pattern;
    // Builds the fragment that carries the pattern, which lets one test body serve the different
    // elements.
    std::string (*fragment)(const std::string &pattern);
};

// gtest uses this to print the parameter, so a failure shows the row's name and not the raw bytes
// of the struct.
std::ostream &operator<<(std::ostream &o, const RefusedPattern &r) { return o << r.name; }

// Has no Var attribute, so no syslog entry would be kept for the pattern. It must be checked all
// the same, just as the SyslogPatternUnbalanced row gets 24 without one.
std::string syslog_pattern(const std::string &p) { return sig(el("SyslogPattern", p)); }
// The signature and the group come before the pattern, or the parse would stop with code 1 for a
// missing group and never judge the pattern.
std::string qualifier(const std::string &p) { return sig() + group(p); }
// Here the pattern is an attribute of a DataElement, which sits inside a command action.
std::string element_regexp(const std::string &p) {
    return action("CmdActionElement", el("DataElement", "show a", " Regexp=\"" + p + "\""));
}
// A prompt also takes its pattern as an attribute, but needs no event signature around it.
std::string prompt_regexp(const std::string &p) { return el("Prompt", "p", " Var=\"ds_p\" Regexp=\"" + p + "\""); }

// Keeps no state of its own; what the tests share is g_compiled.
class RefusedPatterns : public ::testing::TestWithParam<RefusedPattern> {};

// Passes only if the parse fails with the right code, says that it refused this very pattern, and
// never handed it to regcomp.
TEST_P(RefusedPatterns, FailTheParseAndAreNeverCompiled) {
    const RefusedPattern &r = GetParam();
    {
        // The lock must be released before parse_fragment runs: __wrap_regcomp takes the same
        // mutex, which isn't recursive, so holding it here could block the test on itself.
        std::lock_guard lock(g_compiled_mutex);
        // Drops patterns left by earlier tests, so a match found below can only come from after
        // this point.
        g_compiled.clear();
    }
    const Parsed p = parse_fragment(r.fragment(r.pattern));
    // 1019 is the overall failure result, the one nonzero value that the fuzz target accepts from
    // the parse. The specific reason is in rc.
    EXPECT_EQ(p.result, 1019u);
    EXPECT_EQ(p.rc, 24) << p.trace;
    // The code alone isn't enough: the engine's own rejection of "(x" also ends in 24, as the
    // RegexpBad row shows. The message tells the two apart.
    EXPECT_NE(p.trace.find("Regex pattern \"" + r.pattern + "\" refused"), std::string::npos) << p.trace;
    std::lock_guard lock(g_compiled_mutex);
    // Looks for this one pattern and doesn't ask for an empty list, since other patterns may be
    // compiled in the meantime.
    for (const std::string &c : g_compiled) EXPECT_NE(c, r.pattern);
}

// One "p" and 20 plus signs, 21 characters in all; the string constructor takes the count first
// and the character second.
const std::string kStacked = "p" + std::string(20, '+');

// Each of the four elements gets the stacked pattern and one other kind: a back reference, a large
// count or nested counts. In "((a{9}){9}){9}" no single count exceeds 9, but together they ask for
// 9 * 9 * 9 = 729 copies of "a", against 300 for "a{300}".
INSTANTIATE_TEST_SUITE_P(
    Parse, RefusedPatterns,
    ::testing::Values(RefusedPattern{"SyslogPatternStacked", kStacked, syslog_pattern},
                      RefusedPattern{"SyslogPatternBackReference", "(a)\\1", syslog_pattern},
                      RefusedPattern{"QualifierStacked", kStacked, qualifier},
                      RefusedPattern{"QualifierCount", "a{300}", qualifier},
                      RefusedPattern{"ElementStacked", kStacked, element_regexp},
                      RefusedPattern{"ElementBackReference", "(x)\\1", element_regexp},
                      RefusedPattern{"PromptStacked", kStacked, prompt_regexp},
                      RefusedPattern{"PromptNested", "((a{9}){9}){9}", prompt_regexp}),
    [](const auto &info) { return std::string(info.param.name); });

// Covers the accepted and refused index lists without a document. A space after the comma is
// allowed, a range is passed over, and an empty text succeeds with no index.
TEST(ParenIndexes, RangesAndLimits) {
    const struct {
        const char *text;
        // Number of groups in the pattern, and so the highest index allowed: "2, 1" passes with 2
        // groups, and "4" fails with 3.
        int32_t parens;
        int rc;
        // Expected indexes in the order written, not sorted. Left empty for the failing cases,
        // where it isn't compared.
        std::vector<int32_t> idx;
    } kCases[] = {{"1", 1, 0, {1}},        {"2, 1", 2, 0, {2, 1}},  {"1..2,5", 5, 0, {5}}, {"", 3, 0, {}},
                  {"0", 3, 1, {}},         {"4", 3, 1, {}},         {"-2", 3, 1, {}},      {"a", 3, 1, {}}};
    for (const auto &c : kCases) {
        int32_t idx[20];
        // Fills the array with a value that no case expects, so a slot the function leaves
        // untouched shows up as 77 and can't pass for a cleared one.
        for (int32_t &i : idx) i = 77;
        EXPECT_EQ(ds_regexp_var_paren_idx_get(c.text, idx, c.parens), c.rc) << c.text;
        // After a failure the content of the array is left open, so only the code is checked.
        if (c.rc != 0) continue;
        // Checks all 20 slots, because the unused ones must be zero. For "1..2,5" that means 5 in
        // the first slot and 0 in the other 19. Zero can't be mistaken for an index, since "0"
        // itself is refused.
        for (size_t i = 0; i < 20; ++i) EXPECT_EQ(idx[i], i < c.idx.size() ? c.idx[i] : 0) << c.text << " " << i;
    }
}

}  // namespace
}  // namespace wob::ds::test
