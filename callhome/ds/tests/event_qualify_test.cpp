// The qualifier of a parsed event signature, copied and run over the
// outputs of the network OS stand-in: compare values, commands with and
// without output, regexp groups and their rounds, conditions, captured
// values; every TTY opened is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <wob/ch_pf_ops.h>

#include "ds/parse/parse.h"
#include "ds/run/cb_notify.h"
#include "ds/run/cli.h"
#include "ds/run/qualify.h"
#include "nos_standin.h"
#include "parse_fixture.h"

namespace {

using wob::ds::test::document;
using wob::ds::test::el;

// Builds the start of one regexp group; attrs such as SaveMatches go on the match element, not on
// the pattern. RegexpVar elements appended after it belong to this group until the next one
// starts.
std::string group(const std::string &pattern, const std::string &attrs = "") {
    return el("RegexpMatch", "", attrs) + el("Regexp", pattern);
}
// Counts from 1: lines("a=", 3) gives a=1, a=2 and a=3, each ended by a newline.
std::string lines(const std::string &prefix, int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// rc and result are separate answers: rc tells whether the run itself worked, result whether the
// event qualifies. ConditionNeverPasses is 0 and 0, a good run with a negative answer, while
// CommandWithoutOutput has rc 1. values is compared only if the first group has a variable.
struct QualifyRow {
    const char *name;
    std::string qualifier;              // inside the event signature
    std::optional<std::string> output;  // of "show x"; none: no output
    int rc;
    uint8_t result;
    std::string values;  // of the first group's first variable: its values, or its value when single
    size_t commands;     // commands the stand-in saw
};

// Lets gtest print a failing row by its name.
std::ostream &operator<<(std::ostream &o, const QualifyRow &r) { return o << r.name; }

const std::string kCmd = el("Command", "show x");

// With SaveMatches the values are joined, each followed by a semicolon; without it one bare value
// is kept. So five lines with SaveMatches 3 give "1;2;3;", and the condition "gt 2" over four
// lines leaves "3;4;". A value holding a semicolon would blur the joined list and is left out,
// though its match still qualifies.
std::vector<QualifyRow> rows() {
    // In LaterIndexOverwrites the index list "2,1" is read in order. The first round on "xy y"
    // takes y and then x over it; in the second, group 1 is unset and y stays, giving "x;y;". In
    // EmptyMatchesStepOn the pattern matches nothing at each of the two characters, so the run
    // must move on by itself and stores two empty values.
    return {
        {"NoQualifier", "", std::nullopt, 0, 1, "", 0},
        {"CompareValuesFailSkipTheCommand", el("CompareValues", "5", " Operator=\"gt\" Value=\"7\"") + kCmd, "a", 0, 0, "", 0},
        {"CompareValuesPassNoCommand", el("CompareValues", "9", " Operator=\"gt\" Value=\"7\""), std::nullopt, 0, 1, "", 0},
        {"CompareStringsEqual", el("CompareValues", "up", " Value=\"up\" ValueType=\"string\"") + kCmd, "z", 0, 1, "", 1},
        {"CommandWithoutOutput", kCmd, std::nullopt, 1, 0, "", 1},
        {"CommandWithoutGroups", kCmd, "anything", 0, 1, "", 1},
        {"OneRoundSingleValue", kCmd + group("a=([0-9])") + el("RegexpVar", "ds_a"), lines("a=", 3), 0, 1, "1", 1},
        {"ThreeRounds", kCmd + group("a=([0-9])", " SaveMatches=\"3\"") + el("RegexpVar", "ds_a"), lines("a=", 5), 0, 1,
         "1;2;3;", 1},
        {"AllRounds", kCmd + group("a=([0-9])", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a"), lines("a=", 4), 0, 1,
         "1;2;3;4;", 1},
        {"ConditionPassesSomeRounds",
         kCmd + group("a=([0-9])", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a", " Operator=\"gt\" Value=\"2\""),
         lines("a=", 4), 0, 1, "3;4;", 1},
        {"ConditionNeverPasses",
         kCmd + group("a=([0-9])", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a", " Operator=\"gt\" Value=\"8\""),
         lines("a=", 4), 0, 0, "", 1},
        {"NoMatchDoesNotQualify", kCmd + group("b=([0-9])") + el("RegexpVar", "ds_a"), lines("a=", 2), 0, 0, "", 1},
        {"SecondGroupQualifies",
         kCmd + group("b=([0-9])") + el("RegexpVar", "ds_b") + group("a=([0-9])") +
             el("RegexpVar", "ds_a", " Operator=\"eq\" Value=\"1\""),
         lines("a=", 2), 0, 1, "", 1},
        {"MatchWithoutConditionsQualifies", kCmd + group("a=[0-9]"), "a=1", 0, 1, "", 1},
        {"LaterIndexOverwrites", kCmd + group("(x)?(y)", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a", " Index=\"2,1\""),
         "xy y", 0, 1, "x;y;", 1},
        {"EmptyMatchesStepOn", kCmd + group("(q*)", " SaveMatches=\"all\"") + el("RegexpVar", "ds_a"), "ab", 0, 1, ";;", 1},
        {"SemicolonValueNotStored", kCmd + group("v=([^\n]*)", " SaveMatches=\"all\"") + el("RegexpVar", "ds_v"),
         "v=a;b\nv=c\n", 0, 1, "c;", 1},
        {"ValuesBufferFull", kCmd + group("v=([a-z]+)", " SaveMatches=\"all\"") + el("RegexpVar", "ds_v"),
         [] {
             std::string o;
             // Twenty values of 100 characters, each of a different letter, so the expected text
             // shows which ones were kept and in what order.
             for (int i = 0; i < 20; ++i) o += "v=" + std::string(100, static_cast<char>('a' + i)) + "\n";
             return o;
         }(),
         0, 1,
         [] {
             std::string v;
             // Nine values with their semicolons take 909 bytes; a tenth would make 1010 and no
             // longer fits. It is dropped whole rather than cut, and the event still qualifies.
             for (int i = 0; i < 9; ++i) v += std::string(100, static_cast<char>('a' + i)) + ";";
             return v;
         }(),
         1},
        {"Command127Runs", el("Command", std::string(127, 'c')), std::nullopt, 1, 0, "", 1},
        {"Command128Refused", el("Command", std::string(128, 'c')), std::nullopt, 1, 0, "", 0},
    };
}

class Qualify : public ::testing::TestWithParam<QualifyRow> {
protected:
    void SetUp() override { nos::install(); }
    void TearDown() override { nos::uninstall(); }
};

// Parses a signature whose one event signature holds the qualifier.
ds_info_t *parse_qualifier(const std::string &qualifier) {
    // The caller frees the returned info, and must do so after it is done with event_sigs[0],
    // which lives inside it.
    ds_info_t *info = call_home_ds_info_create();
    const std::string text =
        document(el("SignatureID", "5") + el("EventSignature", qualifier, " eTag=\"e1\" Type=\"syslog\""));
    EXPECT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u) << text;
    return info;
}

// The copy's qualifier run: its code, and the result byte.
std::pair<int, uint8_t> run(ds_cb_notify_t *copy) {
    // 9 is neither of the two valid results, so a run that never writes the byte shows up in the
    // comparison.
    uint8_t result = 9;
    // Without a qualifier nothing is run: the comma expression sets result to 1 and yields code 0,
    // so the event qualifies.
    const int rc = (copy->flags & DS_CB_HAS_QUALIFIER) ? call_home_ds_event_qualify_run(copy, &copy->qualify, &result)
                                                       : (result = 1, 0);
    return {rc, result};
}

TEST_P(Qualify, Row) {
    const QualifyRow &row = GetParam();
    // A row without output adds no entry for "show x"; the command is then still logged but yields
    // nothing, and the run ends with rc 1.
    if (row.output) nos::add({"show x", row.output});
    nos::add({"c+", std::nullopt, true});
    ds_info_t *info = parse_qualifier(row.qualifier);
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    // Clones the event signature into the copy. The run works on this clone, and the checks below
    // read captured values from it.
    ASSERT_EQ(call_home_ds_event_fill(copy, &info->content->event_sigs[0]), 0);
    const auto [rc, result] = run(copy);
    EXPECT_EQ(rc, row.rc);
    EXPECT_EQ(result, row.result);
    // Rows without a group, or whose first group has no variable, skip this part. A single
    // variable keeps its value in var.value, the others in the joined values text.
    if (auto *g = static_cast<ds_regexp_group_t *>(qel_queue_peek_head(&copy->qualify.regexp_groups));
        g != nullptr && g->var_cnt > 0) {
        const ds_regexp_var_t *v = g->vars[0];
        EXPECT_EQ(v->single ? std::string(v->var.value) : std::string(v->values), row.values);
        // The installed signature's variables saw nothing of the run.
        const auto *orig = static_cast<ds_regexp_group_t *>(
            qel_queue_peek_head(&info->content->event_sigs[0].qualify.regexp_groups));
        EXPECT_STREQ(orig->vars[0]->values, "");
        EXPECT_STREQ(orig->vars[0]->var.value, "");
    }
    EXPECT_EQ(nos::log().size(), row.commands);
    EXPECT_EQ(nos::opens(), nos::closes());
    EXPECT_EQ(nos::open_ttys(), 0);
    call_home_ds_cb_notify_free(copy);
    call_home_ds_info_free(info);
}

INSTANTIATE_TEST_SUITE_P(Runs, Qualify, ::testing::ValuesIn(rows()),
                         [](const auto &info) { return std::string(info.param.name); });

// A command text the foundations refused is never run; nor is a pattern
// that does not compile (24).
TEST_F(Qualify, RefusedCommandAndBadPattern) {
    nos::add({"show x", std::string("a=1")});
    ds_info_t *info = parse_qualifier(kCmd + group("a=([0-9])"));
    ds_event_sig_t *s = &info->content->event_sigs[0];
    s->qualify.cmd->refused = DS_TEXT_REFUSED_VALUE;
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    ASSERT_EQ(call_home_ds_event_fill(copy, s), 0);
    EXPECT_EQ(run(copy), (std::pair<int, uint8_t>{1, 0}));
    EXPECT_TRUE(nos::log().empty());
    call_home_ds_cb_notify_free(copy);

    // The mark has to be cleared first, or the run would stop at the command and never reach the
    // pattern.
    s->qualify.cmd->refused = 0;
    // Written over the parsed pattern, then taken over by a fresh copy. The fill still returns 0;
    // the error appears when the qualifier is run.
    std::strcpy(static_cast<ds_regexp_group_t *>(qel_queue_peek_head(&s->qualify.regexp_groups))->pattern, "(");
    copy = call_home_ds_cb_notify_create();
    ASSERT_EQ(call_home_ds_event_fill(copy, s), 0);
    EXPECT_EQ(run(copy).first, 24);
    // The failure comes after the command has run, so the TTY opened for it must be closed on this
    // path too.
    EXPECT_EQ(nos::opens(), nos::closes());
    call_home_ds_cb_notify_free(copy);
    call_home_ds_info_free(info);
}

// No memory at each step of the clone: the code comes back and the copy is
// freed wholly (LeakSanitizer in the asan preset).
TEST_F(Qualify, CloneWithoutMemory) {
    // Holds compare values, a command, a group with two variables and a group with none, so that
    // the clone has many separate allocations to fail at.
    ds_info_t *info = parse_qualifier(el("CompareValues", "1", " Value=\"1\"") + kCmd + group("(a)(b)") +
                                      el("RegexpVar", "ds_a") + el("RegexpVar", "ds_b", " Index=\"2\" Value=\"b\"") +
                                      group("c"));
    bool done = false;
    // Moves the point of failure one step further each round until a fill gets through. 50 is just
    // an upper bound that keeps the loop finite.
    for (int after = 0; after < 50 && !done; ++after) {
        // The copy is created before failures are switched on, so that the fill is what runs out
        // of memory.
        ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
        wob::ds::fail_allocations_after(after);
        const int rc = call_home_ds_event_fill(copy, &info->content->event_sigs[0]);
        // Switched off at once, before the checks and the next round's create allocate anything.
        wob::ds::fail_allocations_after(-1);
        EXPECT_TRUE(rc == 0 || rc == 2) << after;
        done = rc == 0;
        // After rc 2 the copy is only partly filled, and the free has to cope with whatever is
        // there.
        call_home_ds_cb_notify_free(copy);
    }
    // Proves that the loop ended with a full clone and not at the bound, so no later failure point
    // was left untried.
    EXPECT_TRUE(done);
    call_home_ds_info_free(info);
}

// The command run itself: the request is the text, the output a copy.
TEST_F(Qualify, CliRun) {
    nos::add({"show ver", std::string("v1")});
    int tty = 0;
    // Here the caller opens and closes the TTY; the command run only uses the one it is given.
    ASSERT_EQ(ch_pf_create_tty(&tty), 0);
    char *out = call_home_ds_cli_run("show ver", "#", 100, tty);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "v1");
    std::free(out);
    EXPECT_EQ(call_home_ds_cli_run("show other", nullptr, 0, tty), nullptr);
    EXPECT_EQ(call_home_ds_cli_run(nullptr, nullptr, 0, tty), nullptr);
    ch_pf_destory_tty(tty);
    EXPECT_EQ(nos::log(), (std::vector<nos::Request>{{nos::Kind::Command, "show ver", 0, tty},
                                                     {nos::Kind::Command, "show other", 0, tty}}));
    EXPECT_EQ(call_home_ds_qualifier_script_lkup("s", nullptr), nullptr);
    EXPECT_EQ(call_home_ds_event_script_lkup("s", nullptr), nullptr);
}

}  // namespace

namespace {

// A single-valued variable's capture reaches the texts that use it, checked
// against their use: a value that would change a command marks it refused.
TEST_F(Qualify, CaptureReachesItsUsers) {
    // The pattern would match both lines, but the group saves one round, so the run captures Gi0/1
    // and never a;reload.
    nos::add({"show x", std::string("Interface Gi0/1, changed\nInterface a;reload, x\n")});
    ds_info_t *info = parse_qualifier(kCmd + group("Interface ([^,]*),") + el("RegexpVar", "ds_port"));
    ds_cb_notify_t *copy = call_home_ds_cb_notify_create();
    ASSERT_EQ(call_home_ds_event_fill(copy, &info->content->event_sigs[0]), 0);
    ds_regexp_var_t *v = static_cast<ds_regexp_group_t *>(qel_queue_peek_head(&copy->qualify.regexp_groups))->vars[0];
    // The reference below points at var.value, which is where a single variable keeps its capture.
    ASSERT_TRUE(v->single);
    const char *written = "show interface $ds_port";
    ds_tag_var_t *text = ds_tag_var_parse(written, static_cast<uint32_t>(std::strlen(written)), DS_TAG_VAR_ACTION,
                                          info->content, DS_TEXT_COMMAND);
    // Finds the one $ds_port in the text, which becomes refs[0].
    ASSERT_EQ(call_home_ds_tag_var_parse(text, text->written, text->written_len), 1u);
    // Bound by hand to the copy's variable, as a run's binding does.
    ds_var_ref_t &ref = text->refs[0];
    // The reference points into the variable instead of holding its own value, so a new capture
    // and its delta are visible through it. Joining the users queue is what lets the variable
    // reach this text when its value changes.
    ref.value = v->var.value;
    ref.delta = &v->var.delta;
    ref.kind = DS_VAR_REGEXP;
    ref.resolved = 1;
    ref.users = &v->var.users;
    qel_queue_enqueue(&v->var.users, &ref);

    EXPECT_EQ(run(copy), (std::pair<int, uint8_t>{0, 1}));
    // No update is called by hand before this: the run itself expands the texts in the users queue
    // once it has stored the capture.
    EXPECT_STREQ(text->expanded, "show interface Gi0/1");
    EXPECT_FALSE(ds_tag_var_refused(text));

    // Writing the buffer alone changes nothing in the text; the update call goes through the users
    // again, and the semicolon gets the command refused.
    std::strcpy(v->var.value, "a;reload");
    call_home_ds_regexp_var_interest_content_update(&v->var);
    EXPECT_TRUE(ds_tag_var_refused(text));
    // delta is the value's length less that of the name with its dollar sign: 8 - 7 - 1 = 0 here,
    // where Gi0/1 gives 5 - 8 = -3. The check would therefore catch a delta left over from the
    // run.
    EXPECT_EQ(v->var.delta, static_cast<int32_t>(std::strlen("a;reload") - std::strlen("ds_port") - 1));

    // The reference lives in the text and the queue in the copy, so they are parted before either
    // is freed. Clearing users leaves no pointer to the queue behind.
    qel_queue_unqueue(&v->var.users, &ref);
    ref.users = nullptr;
    call_home_ds_tag_var_free(text);
    call_home_ds_cb_notify_free(copy);
    call_home_ds_info_free(info);
}

}  // namespace
