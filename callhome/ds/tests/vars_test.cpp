// Signature variables: the reparse that binds a parsed signature's texts,
// environment, system, prompt and syslog event values, values that must
// not reach a text of some use, the prompt checks and their HA records.
#include <gtest/gtest.h>

#include <wob/ch_shim.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/shim_hook.h"
#include "ds/model/installed.h"
#include "ds/queue_range.h"
#include "ds/vars/var_ops.h"
#include "ds_fixture.h"
#include "parse_fixture.h"
#include "vars_fixture.h"

namespace {

using wob::ds::in_queue;
using wob::ds::test::el;
using namespace wob::ds::test::vars;

// One signature body with the environment it meets. The flag fields are masks of bits that must be
// set or clear after the reparse; 0 in both leaves the flags unchecked.
struct ReparseRow {
    const char *name;
    std::string body;                                    // the document after id and version
    std::vector<std::pair<std::string, std::string>> env;  // added before the reparse
    int rc;
    std::string command;  // the first command's expanded text, when not empty
    uint32_t flags_set, flags_clear;
};

// Lets googletest print a failing row by its name.
std::ostream &operator<<(std::ostream &o, const ReparseRow &r) { return o << r.name; }

std::string cmd(const std::string &text) { return el("ActionOrderedList", el("CmdActionElement", el("CommandElement", text))); }
std::string tag(const std::string &pattern) {
    return el("EventSignature", el("SyslogPattern", pattern), " eTag=\"e1\" Type=\"syslog\"");
}
const std::string kPrompt = el("Prompts", el("Prompt", "Port", " Var=\"ds_p\" Type=\"string\" Range=\"1..20\""));

std::vector<ReparseRow> reparse_rows() {
    const uint32_t both = DS_FLAG_PROMPTS_SET | DS_FLAG_EVENT_TAGS_BOUND;
    // A name has at most 15 characters: the 16-character one stays literal although its first 15
    // name a variable that exists. System variables and prompts win over the environment, and an
    // unset prompt yields an empty text instead of falling through. An unbound name in a command
    // leaves the event tag flag set; an unbound name in an event pattern clears it. A signature
    // without prompts counts as having them all set.
    return {
        {"EnvBetweenWords", cmd("show $ds_x now"), {{"ds_x", "Gi0/1"}}, 0, "show Gi0/1 now", both, 0},
        {"EnvAbsentStaysAsWritten", cmd("show $ds_x now"), {}, 0, "show $ds_x now", both, 0},
        {"AdjacentReferences", cmd("$ds_x$ds_x"), {{"ds_x", "ab"}}, 0, "abab", 0, 0},
        {"NoUnderscoreNoReference", cmd("a $ds b"), {{"ds", "x"}}, 0, "a $ds b", 0, 0},
        {"SixteenCharactersNoReference", cmd("$ds_abcdefghijklm"), {{"ds_abcdefghijkl", "x"}}, 0, "$ds_abcdefghijklm", 0,
         0},
        {"EnvNameAnyCase", cmd("[$DS_X]"), {{"ds_x", "v"}}, 0, "[v]", 0, 0},
        {"SystemVariables", cmd("$ds_signature_id@$DS_HOSTNAME"), {}, 0, "42@" + host_name(), 0, 0},
        {"SystemBeforeEnvironment", cmd("$ds_hostname"), {{"ds_hostname", "env"}}, 0, host_name(), 0, 0},
        {"PromptUnsetIsEmpty", kPrompt + cmd("x $ds_p."), {}, 0, "x .", DS_FLAG_EVENT_TAGS_BOUND, DS_FLAG_PROMPTS_SET},
        {"PromptBeforeEnvironment", kPrompt + cmd("x $ds_p."), {{"ds_p", "env"}}, 0, "x .", 0, DS_FLAG_PROMPTS_SET},
        {"EventTagUnbound", tag("a$ds_y"), {}, 0, "", DS_FLAG_PROMPTS_SET, DS_FLAG_EVENT_TAGS_BOUND},
        {"EventTagBound", tag("a$ds_y"), {{"ds_y", "b"}}, 0, "", both, 0},
        {"NoVersion", "!" + cmd("x"), {}, 1014, "", 0, 0},
        {"BadId", "!id" + cmd("x"), {}, 1013, "", 0, 0},
    };
}

// Joins the shared fixture with row parameters, so each row runs with its own setup and teardown.
class Reparse : public VarsTest, public ::testing::WithParamInterface<ReparseRow> {};

TEST_P(Reparse, Row) {
    const ReparseRow &row = GetParam();
    // The variables must exist before the reparse, since this signature is never installed and the
    // test relies on the reparse alone to bind it.
    for (const auto &[n, v] : row.env) ASSERT_NE(call_home_ds_env_var_add(n.c_str(), v.c_str()), nullptr);
    ds_info_t *info = parse_signature("42", row.body);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(call_home_ds_content_reparse(info), row.rc);
    // Holds for the refused rows too: a failed reparse does not move the signature out of the
    // pending state.
    EXPECT_EQ(info->status, DS_STATUS_PENDING);
    if (!row.command.empty()) {
        ASSERT_NE(first_command(info), nullptr);
        EXPECT_STREQ(first_command(info)->expanded, row.command.c_str());
    }
    // Masking with the row's own bits and comparing to the same mask requires all of them, not
    // just one.
    EXPECT_EQ(info->content->flags & row.flags_set, row.flags_set);
    EXPECT_EQ(info->content->flags & row.flags_clear, 0u);
    if (row.rc == 0) {  // a refused record is left as parsed
        EXPECT_EQ(audit_bindings(info), "");
    }
    call_home_ds_info_free(info);
}

// Googletest accepts only letters, digits and underscores in these names and needs them unique,
// which a new row's name must respect.
INSTANTIATE_TEST_SUITE_P(Texts, Reparse, ::testing::ValuesIn(reparse_rows()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VarsTest, ReparseResults) {
    ds_info_t *info = parse_signature("42", cmd("x"));
    // TCL content gives 1 until the event group flag is set and 0 after that, with the same
    // content otherwise.
    info->content_type = DS_CONTENT_TCL;
    EXPECT_EQ(call_home_ds_content_reparse(info), 1);
    info->content->flags |= DS_FLAG_EVENT_GROUP;
    EXPECT_EQ(call_home_ds_content_reparse(info), 0);
    EXPECT_EQ(audit_bindings(info), "");  // a second reparse binds afresh
    ds_content_t *c = info->content;
    // The pointer is taken away only for the call, which must answer 1014 without content, and is
    // put back so that the final free releases it.
    info->content = nullptr;
    EXPECT_EQ(call_home_ds_content_reparse(info), 1014);
    info->content = c;
    call_home_ds_info_free(info);
}

// Values that could change what a command runs, which file is read or who
// gets a mail are refused in those uses and expanded in the others; a clean
// value afterwards clears the mark.
TEST_F(VarsTest, HostileValuesByUse) {
    // Places the same reference in a command, a file name, data, a mail address, a script and a
    // message, so one update is judged under several uses at once.
    const std::string body =
        el("ActionOrderedList",
           el("CmdActionElement", el("CommandElement", "show $ds_v")) +
               el("CallhomeActionElement", el("FileElement", "flash:/$ds_v") + el("DataElement", "echo $ds_v"),
                  " EmailTo=\"$ds_v@example.com\"") +
               el("ExecutableActionElement", el("ExecutableType", "PYTHON") + el("ExecutableName", "s") +
                                                 "<![CDATA[print('$ds_v')]]>") +
               el("MsgActionElement", el("MessageElement", "said $ds_v")));
    ds_var_t *v = call_home_ds_env_var_add("ds_v", "clean");
    ds_info_t *info = parse_signature("42", body);
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    install(info);
    for (const char *value : {";", "|", "\n", "..", "/", ",", "\"", "ok"}) {
        // Resetting to "clean" at the end of each round makes every one of these updates a real
        // change, so 0 is expected and never the 4 for an equal value.
        ASSERT_EQ(call_home_ds_env_var_update(v, value), 0);
        for (const ds_tag_var_t *t : in_queue<ds_tag_var_t>(&info->content->texts)) {
            // The expected answer comes from the engine's own rule for the text's use. The loop
            // therefore checks that an update applies that rule to each text, not what the rule
            // says about a given character.
            const bool admitted = ds_text_use_admits(t->use, value);
            EXPECT_EQ(ds_tag_var_refused(t), !admitted) << t->written << " <- " << value;
            if (admitted) {
                EXPECT_NE(std::string(t->expanded).find(value), std::string::npos) << t->written;
            }
        }
        ASSERT_EQ(call_home_ds_env_var_update(v, "clean"), 0);
        for (const ds_tag_var_t *t : in_queue<ds_tag_var_t>(&info->content->texts))
            EXPECT_FALSE(ds_tag_var_refused(t)) << t->written;
    }
    uninstall(info);
    call_home_ds_info_free(info);
}

TEST_F(VarsTest, EnvironmentOperations) {
    EXPECT_EQ(call_home_ds_env_all_unset(), 4);
    char *names = nullptr, *values = nullptr;
    // Starts at 9 so that the empty case must write the zero itself.
    uint32_t n = 9;
    EXPECT_EQ(call_home_ds_env_all_get(&names, &values, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(names, nullptr);
    ds_var_t *a = call_home_ds_env_var_add("ds_a", std::string(200, 'v').c_str());
    ds_var_t *b = call_home_ds_env_var_add("ds_b", "2");
    // The 200 characters are cut to 127, which with the terminator fills the 128-byte slot seen
    // below.
    EXPECT_EQ(std::strlen(a->value), 127u);
    EXPECT_EQ(call_home_ds_env_var_lkup("DS_B"), b);
    EXPECT_EQ(call_home_ds_env_var_lkup("ds_c"), nullptr);
    EXPECT_EQ(call_home_ds_env_var_cnt_get(), 2u);
    EXPECT_EQ(call_home_ds_env_var_update(b, "2"), 4);
    EXPECT_EQ(call_home_ds_env_all_get(&names, &values, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(names, "ds_a");
    // Names and values come back as two flat arrays with fixed slots, 16 bytes for a name and 128
    // for a value, in the order the variables were added. The caller frees both.
    EXPECT_STREQ(names + 16, "ds_b");
    EXPECT_STREQ(values + 128, "2");
    std::free(names);
    std::free(values);
    // One allocation succeeds and the next fails. The call must then return 2 and set both
    // pointers to null, which matters here because they still hold the addresses freed above.
    wob::ds::fail_allocations_after(1);
    EXPECT_EQ(call_home_ds_env_all_get(&names, &values, &n), 2);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(call_home_ds_env_var_add("ds_c", "3"), nullptr);
    wob::ds::fail_allocations_after(-1);
    // Still the two variables from before: the failed add left no half-made entry in the list.
    EXPECT_EQ(call_home_ds_env_var_cnt_get(), 2u);
    EXPECT_EQ(call_home_ds_env_all_unset(), 0);
    EXPECT_EQ(call_home_ds_env_var_cnt_get(), 0u);
}

// A signature removed while its environment variables stay: updating and
// deleting them afterwards touches nothing of it (ASan).
TEST_F(VarsTest, RemovedSignatureLeavesNoUser) {
    ds_var_t *v = call_home_ds_env_var_add("ds_x", "1");
    ds_info_t *info = parse_signature("42", cmd("a $ds_x $ds_x") + tag("p$ds_x"));
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    install(info);
    // The command names the variable twice but counts once, so the two users are the command text
    // and the event pattern.
    EXPECT_EQ(qel_queue_size(&v->users), 2);  // one per text
    uninstall(info);
    call_home_ds_info_free(info);
    // Freeing the signature has to take its texts off the variable's list; otherwise the update
    // and delete below would follow pointers into freed memory.
    EXPECT_EQ(qel_queue_size(&v->users), 0);
    EXPECT_EQ(call_home_ds_env_var_update(v, "2"), 0);
    call_home_ds_env_var_del(v);
}

// Deleting a variable an event tag uses withdraws the binding and flag 0x80;
// adding it again binds it and sets the flag back.
TEST_F(VarsTest, DeleteAndAddAgain) {
    ds_var_t *v = call_home_ds_env_var_add("ds_x", "1");
    ds_info_t *info = parse_signature("42", cmd("a $ds_x") + tag("p$ds_x"));
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    install(info);
    ds_content_t *c = info->content;
    EXPECT_TRUE(c->flags & DS_FLAG_EVENT_TAGS_BOUND);
    call_home_ds_env_var_del(v);
    EXPECT_FALSE(c->flags & DS_FLAG_EVENT_TAGS_BOUND);
    // With the variable gone, the text returns to its written form, "$" included, instead of
    // keeping the last value or becoming empty.
    EXPECT_STREQ(first_command(info)->expanded, "a $ds_x");
    EXPECT_EQ(c->refs_bound, 0u);
    EXPECT_EQ(audit_bindings(info), "");
    // The old pointer died with the delete, so the new variable is stored in its place. Adding it
    // rebinds the installed signature without another reparse, turning the command into "a 2".
    v = call_home_ds_env_var_add("ds_x", "2");
    EXPECT_TRUE(c->flags & DS_FLAG_EVENT_TAGS_BOUND);
    EXPECT_STREQ(first_command(info)->expanded, "a 2");
    EXPECT_EQ(audit_bindings(info), "");
    uninstall(info);
    call_home_ds_info_free(info);
    call_home_ds_env_var_del(v);
}

// The host name hides behind the privacy level at the next run.
TEST_F(VarsTest, SystemValuesFollowTheConfiguration) {
    ds_info_t *info = parse_signature("42", cmd("on $ds_hostname"));
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    wob::ds::test::set_privacy_level(2);
    // Changing the privacy level does not touch texts already expanded; the new value arrives with
    // the explicit update on the next line.
    EXPECT_STRNE(first_command(info)->expanded, "on XXXXXX");
    call_home_ds_sys_var_value_update(info->content);
    EXPECT_STREQ(first_command(info)->expanded, "on XXXXXX");
    call_home_ds_info_free(info);
}

// Syslog event variables from a hand-built run record.
TEST_F(VarsTest, SyslogVariablesOfARun) {
    // The first group of the pattern, everything between "Interface " and the comma, becomes the
    // value of ds_if.
    const std::string body = el("EventSignature", el("SyslogPattern", "Interface ([^,]*),", " Var=\"ds_if\""),
                                " eTag=\"e1\" Type=\"syslog\"") +
                             cmd("show interface $ds_if");
    ds_info_t *info = parse_signature("42", body);
    ASSERT_EQ(call_home_ds_content_reparse(info), 0);
    ds_event_sig_t *s = &info->content->event_sigs[0];
    // The run's event id must equal the one stored in the entry. Both contexts below carry 77, so
    // the type has to select the syslog one; the environment context comes first to show that
    // position does not decide.
    static_cast<ds_event_entry_t *>(qel_queue_peek_head(&s->entries))->active.event_id = 77;
    ch_em_event_ctx_info ctx[2] = {};
    std::strcpy(ctx[0].event.type, "environment");
    ctx[0].event_id = 77;
    std::strcpy(ctx[1].event.type, "syslog");
    ctx[1].event_id = 77;
    ds_cb_notify_t run{};
    run.ctx = ctx;
    run.ctx_count = 2;
    const ds_tag_var_t *text = first_command(info);
    // The second message puts a semicolon into a command: the text is expanded but marked as
    // refused, so code that runs it has to look at the mark and not only at the text. A message
    // that doesn't match gives an empty value, which is not refused.
    for (const auto &[msg, expanded, refused] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {"%LINK-3-UPDOWN: Interface Gi0/1, changed state to down", "show interface Gi0/1", false},
             {"Interface a;reload, x", "show interface a;reload", true},
             {"no interface here", "show interface ", false}}) {
        std::strcpy(ctx[1].event.description, msg.c_str());
        call_home_ds_syslog_evt_var_update(&run, s);
        EXPECT_STREQ(text->expanded, expanded.c_str());
        EXPECT_EQ(ds_tag_var_refused(text), refused) << msg;
        // Returns the text to its written form, so each message starts without the previous one's
        // value.
        call_home_ds_syslog_evt_var_unset(info->content);
        EXPECT_STREQ(text->expanded, "show interface $ds_if");
    }
    call_home_ds_info_free(info);
}

TEST_F(VarsTest, RegexpVariableLookup) {
    // The expression has two groups and Index="2" assigns the second to ds_two. Indexes count from
    // 1 and the vars array from 0, hence vars[1].
    const std::string body = el("EventSignature",
                                el("Command", "show x") + el("RegexpMatch") + el("Regexp", "(a)(b)") +
                                    el("RegexpVar", "ds_one") + el("RegexpVar", "ds_two", " Index=\"2\""),
                                " eTag=\"e1\" Type=\"syslog\"");
    ds_info_t *info = parse_signature("42", body);
    qel_queue *groups = &info->content->event_sigs[0].qualify.regexp_groups;
    auto *g = static_cast<ds_regexp_group_t *>(qel_queue_peek_head(groups));
    // The lookup ignores case and returns the group's own entry, not a copy, as the pointer
    // comparison shows.
    EXPECT_EQ(call_home_ds_regexp_group_queue_lkup("DS_TWO", groups), g->vars[1]);
    EXPECT_EQ(call_home_ds_regexp_group_queue_lkup("ds_three", groups), nullptr);
    call_home_ds_info_free(info);
}

}  // namespace
