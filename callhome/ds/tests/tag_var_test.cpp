// Expansion of variable-bearing texts with the check of each substituted
// value against the text's use, run copies, release, and the system
// variables.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ds/model/validate.h"
#include "ds/vars/vars.h"
#include "ds_fixture.h"

namespace {

using wob::ds::test::ConfiguredTest;

// Returned by value, so link a variable into texts only once it has its final address: references
// keep pointers to its value, delta and users list.
ds_var_t make_var(const char *name, const char *value, uint32_t kind) {
    ds_var_t v{};
    std::strncpy(v.name, name, DS_VAR_NAME_MAX);
    v.kind = kind;
    ds_var_value_set(&v, value);
    return v;
}

// A text as the parse and the binding leave it: every "$ds_..." reference
// found, bound to the variable of that name (any case) when there is one,
// resolved unless it is a regexp or syslog variable, the first reference of
// each variable linked into its users list.
ds_tag_var_t *make_text(const std::string &written, uint32_t use, std::vector<ds_var_t *> vars,
                        uint32_t kind = DS_TAG_VAR_ACTION) {
    // Positions are those of the "$", names are kept without it. A "$" with no name after it is
    // passed over alone, so in "$$ds_a" the reference is found at 1.
    std::vector<std::pair<uint32_t, std::string>> found;
    const char *b = written.c_str(), *end = b + written.size();
    for (const char *p = b; p < end; ++p) {
        if (*p != '$') continue;
        uint32_t len = 0;
        call_home_ds_parse_var_name(p + 1, end, &len);
        if (len == 0) continue;
        found.emplace_back(static_cast<uint32_t>(p - b), std::string(p + 1, len));
        // Lands on the name's last character and the loop steps past it: for "$ds_v now" p goes
        // from 0 to 4, then to 5.
        p += len;
    }
    ds_tag_var_t *t = ds_tag_var_new(static_cast<uint32_t>(found.size()));
    t->kind = kind;
    t->use = use;
    t->written = strdup(written.c_str());
    // Counts the terminating NUL, as expanded_len does.
    t->written_len = static_cast<uint32_t>(written.size() + 1);
    t->ref_cnt = static_cast<uint32_t>(found.size());
    // Variables this text is already linked to. In "$ds_env $ds_env $ds_p" the second reference
    // gets its value but no users link, so each variable lists the text once.
    std::vector<ds_var_t *> linked;
    for (size_t i = 0; i < found.size(); ++i) {
        ds_var_ref_t &r = t->refs[i];
        r.text = t;
        r.pos = found[i].first;
        std::strncpy(r.name, found[i].second.c_str(), DS_VAR_NAME_MAX);
        for (ds_var_t *v : vars) {
            if (strcasecmp(v->name, r.name) != 0) continue;
            r.kind = v->kind;
            ++t->bound_cnt;
            // Counts as bound but gets no value, delta or users link: a capture has a value only
            // within a run, so the expansion keeps the written name.
            if (v->kind == DS_VAR_REGEXP) {
                ++t->regexp_cnt;
                break;
            }
            r.resolved = v->kind != DS_VAR_SYSLOG;
            // Points into the variable's own buffer, so a later ds_var_value_set needs only a new
            // expansion, not a new binding. The variable must therefore outlive the text.
            r.value = v->value;
            r.delta = &v->delta;
            if (std::find(linked.begin(), linked.end(), v) == linked.end()) {
                // Queues the reference itself, which lives inside the text; freeing the text takes
                // it off the list again, so free the text while the variable still exists.
                qel_queue_enqueue(&v->users, &r);
                r.users = &v->users;
                linked.push_back(v);
            }
            break;
        }
    }
    call_home_ds_tag_var_fbuf_update(t);
    return t;
}

// One value under one use. admitted is expected twice: from the check of the bare value, and from
// the expanded text not being refused.
struct UseCase {
    uint32_t use;
    const char *value;
    bool admitted;
};
class Use : public ::testing::TestWithParam<UseCase> {};
TEST_P(Use, ChecksTheSubstitutedValue) {
    const UseCase &c = GetParam();
    ds_var_t v = make_var("ds_v", c.value, DS_VAR_ENV);
    ds_tag_var_t *t = make_text("show $ds_v now", c.use, {&v});
    EXPECT_EQ(ds_text_use_admits(c.use, c.value), c.admitted);
    EXPECT_EQ(ds_tag_var_refused(t), !c.admitted) << c.value;
    EXPECT_EQ(std::string(t->expanded), std::string("show ") + c.value + " now");  // shown as expanded
    call_home_ds_tag_var_free(t);
}
// The pairs mark the edges of each use. In a command "a-b" passes but the leading dash of "-rf"
// fails, and "../etc" fails although "GigabitEthernet0/0/1" shows that slashes pass. As a file
// name "." and ".." fail while "..." is an ordinary name. An unknown use, 99, refuses even "x".
INSTANTIATE_TEST_SUITE_P(
    Values, Use,
    ::testing::Values(
        UseCase{DS_TEXT_COMMAND, "GigabitEthernet0/0/1", true},
        UseCase{DS_TEXT_COMMAND, "10.1.2.3", true}, UseCase{DS_TEXT_COMMAND, "vrf:blue,x@y+z=1-2_3", true},
        UseCase{DS_TEXT_COMMAND, "", true}, UseCase{DS_TEXT_COMMAND, "a b", false},
        UseCase{DS_TEXT_COMMAND, "x; reload", false}, UseCase{DS_TEXT_COMMAND, "x|y", false},
        UseCase{DS_TEXT_COMMAND, "$(id)", false}, UseCase{DS_TEXT_COMMAND, "`id`", false},
        UseCase{DS_TEXT_COMMAND, "-rf", false}, UseCase{DS_TEXT_COMMAND, "a-b", true},
        UseCase{DS_TEXT_COMMAND, "../etc", false}, UseCase{DS_TEXT_COMMAND, "a\nb", false},
        UseCase{DS_TEXT_COMMAND, "\"q\"", false}, UseCase{DS_TEXT_COMMAND, "caf\xc3\xa9", false},
        UseCase{DS_TEXT_SCRIPT, "eth0", true}, UseCase{DS_TEXT_SCRIPT, "x'y", false},
        UseCase{DS_TEXT_SCRIPT, "a&&b", false}, UseCase{DS_TEXT_FILE_PATH, "crash_1.log", true},
        UseCase{DS_TEXT_FILE_PATH, "core-2024:01@x+y=z,", true},
        UseCase{DS_TEXT_FILE_PATH, "a/b", false}, UseCase{DS_TEXT_FILE_PATH, ".", false},
        UseCase{DS_TEXT_FILE_PATH, "..", false}, UseCase{DS_TEXT_FILE_PATH, "...", true},
        UseCase{DS_TEXT_FILE_PATH, "a b", false}, UseCase{DS_TEXT_EMAIL, "ops+ds@example.net", true},
        UseCase{DS_TEXT_EMAIL, "first.last%x@a-b.example", true},
        UseCase{DS_TEXT_EMAIL, "a@b.example,c@d.example", false},
        UseCase{DS_TEXT_EMAIL, "a@b\r\nBcc: c@d", false}, UseCase{DS_TEXT_EMAIL, "<a@b>", false},
        UseCase{DS_TEXT_PLAIN, "anything; at all $(x)\n", true}, UseCase{99, "x", false}));

// The reference substitution: every resolved reference's "$name" replaced by
// its value, left to right.
std::string substitute(const std::string &written, const std::map<std::string, std::string> &values) {
    // Shares only the name scanner with the engine and builds the result by appending, so it needs
    // neither positions nor deltas. Keys of values must be lower case, because names are folded
    // before the lookup.
    std::string out;
    const char *b = written.c_str(), *end = b + written.size();
    for (const char *p = b; p < end; ++p) {
        uint32_t len = 0;
        if (*p == '$') call_home_ds_parse_var_name(p + 1, end, &len);
        std::string key(len ? p + 1 : p, len);
        for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto it = len ? values.find(key) : values.end();
        // Copies just this one character. For an unknown name that is the "$", and the name's own
        // characters follow in the next rounds, which leaves the reference as written.
        if (it == values.end()) {
            out += *p;
            continue;
        }
        out += it->second;
        p += len;
    }
    return out;
}

// The seed is fixed, so a failing round fails again on the next run. Pieces may follow a reference
// directly: "$ds_a" and then "x" reads as ds_ax, which no variable has and which must stay as
// written.
TEST(Expansion, RandomTextsMatchAReferenceSubstitution) {
    std::mt19937 rng(4137);
    const std::vector<std::string> names = {"ds_a", "ds_host", "DS_X1", "ds_long_name_15", "ds_unset"};
    const std::vector<std::string> pieces = {" ", "show ", "$", "ds", "ds_", "x", "$$", ".", "\t", "$ds"};
    for (int round = 0; round < 3000; ++round) {
        std::vector<ds_var_t> vars;
        std::map<std::string, std::string> values;
        // Stops before the last name, so "ds_unset" never gets a variable. "ds_long_name_15" is 15
        // characters, the longest name a reference can have.
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            // Values are up to 39 lower-case letters, or empty. A command admits all of these,
            // which is why no round may end in a refusal.
            std::string v(rng() % 40, 'v');
            for (char &c : v) c = static_cast<char>('a' + rng() % 26);
            if (rng() % 5 == 0) v.clear();
            vars.push_back(make_var(names[i].c_str(), v.c_str(), DS_VAR_PROMPT));
            std::string key = names[i];
            for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            values[key] = v;
        }
        std::string written;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i) {
            if (rng() % 2)
                written += "$" + names[rng() % names.size()];
            else
                written += pieces[rng() % pieces.size()];
        }
        // Pointers are taken only after vars is full, since a push_back could move the elements
        // and leave them dangling.
        std::vector<ds_var_t *> ptrs;
        for (ds_var_t &v : vars) ptrs.push_back(&v);
        ds_tag_var_t *t = make_text(written, DS_TEXT_COMMAND, ptrs);
        const std::string expected = substitute(written, values);
        ASSERT_STREQ(t->expanded, expected.c_str()) << written;
        ASSERT_EQ(t->expanded_len, expected.size() + 1);
        ASSERT_FALSE(ds_tag_var_refused(t));
        // A variable changes: its users are expanded again.
        ds_var_value_set(&vars[0], "changed");
        values["ds_a"] = "changed";
        call_home_ds_tag_var_fbuf_update(t);
        ASSERT_STREQ(t->expanded, substitute(written, values).c_str()) << written;
        call_home_ds_tag_var_free(t);
    }
}

TEST(Expansion, UnresolvedAndMisplacedReferencesStayAsWritten) {
    ds_var_t sys = make_var("ds_x", "VALUE", DS_VAR_SYSLOG);  // not resolved until a run
    ds_tag_var_t *t = make_text("a $ds_x b $ds_none c", DS_TEXT_COMMAND, {&sys});
    EXPECT_STREQ(t->expanded, "a $ds_x b $ds_none c");
    // References stand in text order, so refs[0] is $ds_x; its value pointer was set at binding
    // and only the flag held it back.
    t->refs[0].resolved = 1;  // the run fills the syslog value
    call_home_ds_tag_var_fbuf_update(t);
    EXPECT_STREQ(t->expanded, "a VALUE b $ds_none c");
    // A stale delta changes nothing; a reference past the text's end is
    // left alone.
    sys.delta = 1000;
    // The written text is 20 characters long, so 40 lies past its end. The reference is skipped
    // although it is still marked resolved.
    t->refs[0].pos = 40;
    call_home_ds_tag_var_fbuf_update(t);
    EXPECT_STREQ(t->expanded, "a $ds_x b $ds_none c");
    call_home_ds_tag_var_free(t);
}

// Each expansion of a text judges its current values anew, so a refusal goes away once the value
// is admitted again. A run copy differs: what it inherited stays.
TEST(Expansion, RefusalFollowsTheValues) {
    ds_var_t v = make_var("ds_if", "Gi0/1", DS_VAR_ENV);
    ds_tag_var_t *t = make_text("show interface $ds_if", DS_TEXT_COMMAND, {&v});
    EXPECT_FALSE(ds_tag_var_refused(t));
    ds_var_value_set(&v, "Gi0/1 ; reload");
    call_home_ds_tag_var_fbuf_update(t);
    EXPECT_TRUE(ds_tag_var_refused(t));
    ds_var_value_set(&v, "Gi0/2");
    call_home_ds_tag_var_fbuf_update(t);
    EXPECT_FALSE(ds_tag_var_refused(t));
    EXPECT_STREQ(t->expanded, "show interface Gi0/2");
    call_home_ds_tag_var_free(t);
}

// The plain use admits any value here, so the refusal comes from the absent text alone. The old
// expansion must not survive a failure, or a text with outdated values could be used.
TEST(Expansion, AFailedReallocationLeavesNoTextAndRefuses) {
    ds_var_t v = make_var("ds_v", "a-much-longer-value-than-before", DS_VAR_ENV);
    ds_tag_var_t *t = make_text("x $ds_v", DS_TEXT_PLAIN, {&v});
    ASSERT_NE(t->expanded, nullptr);
    wob::ds::fail_allocations_after(0);
    call_home_ds_tag_var_fbuf_update(t);
    // Turns the failures off again; otherwise the retry below would fail too.
    wob::ds::fail_allocations_after(-1);
    EXPECT_EQ(t->expanded, nullptr);
    EXPECT_EQ(t->expanded_len, 0u);
    EXPECT_TRUE(ds_tag_var_refused(t));
    call_home_ds_tag_var_fbuf_update(t);  // the next one succeeds again
    EXPECT_STREQ(t->expanded, "x a-much-longer-value-than-before");
    EXPECT_FALSE(ds_tag_var_refused(t));
    call_home_ds_tag_var_free(t);
}

// The copy takes the expanded text as its written text, so both $ds_host references become plain
// characters and only the two regexp references remain, renumbered from 0.
TEST(Clone, CarriesTheRegexpReferencesAtTheirExpandedPositions) {
    ds_var_t host = make_var("ds_host", "router-1", DS_VAR_PROMPT);
    ds_var_t cap = make_var("ds_cap", "", DS_VAR_REGEXP);
    ds_tag_var_t *t = make_text("$ds_host: show $ds_cap and $ds_host $ds_cap", DS_TEXT_COMMAND, {&host, &cap});
    ASSERT_EQ(t->regexp_cnt, 2u);
    ds_tag_var_t *c = nullptr;
    ASSERT_EQ(call_home_ds_tag_var_clone(&c, t), 0);
    EXPECT_STREQ(c->expanded, "router-1: show $ds_cap and router-1 $ds_cap");
    EXPECT_STREQ(c->written, c->expanded);
    EXPECT_NE(c->written, t->written);
    ASSERT_EQ(c->ref_cnt, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(c->refs[i].text, c);
        EXPECT_EQ(c->refs[i].kind, static_cast<uint32_t>(DS_VAR_REGEXP));
        EXPECT_STREQ(c->refs[i].name, "ds_cap");
        EXPECT_EQ(c->refs[i].resolved, 0);
        // The copy's references are on no users list, so a change of a variable does not reach the
        // copy that way.
        EXPECT_EQ(c->refs[i].users, nullptr);
        EXPECT_EQ(c->written[c->refs[i].pos], '$');
    }
    // "router-1: show " is 15 characters. The first $ds_cap fills 15 to 21, and " and router-1 "
    // the 14 after it, so the second starts at 36.
    EXPECT_EQ(c->refs[0].pos, 15u);
    EXPECT_EQ(c->refs[1].pos, 36u);
    // The run binds the captures: the copy's expansion checks them too.
    ds_var_t run_cap = make_var("ds_cap", "Gi0/1", DS_VAR_REGEXP);
    for (uint32_t i = 0; i < 2; ++i) {
        c->refs[i].resolved = 1;
        c->refs[i].value = run_cap.value;
    }
    call_home_ds_tag_var_fbuf_update(c);
    EXPECT_STREQ(c->expanded, "router-1: show Gi0/1 and router-1 Gi0/1");
    EXPECT_FALSE(ds_tag_var_refused(c));
    // The references point at run_cap's buffer, so the new value counts at the next expansion
    // without binding again.
    ds_var_value_set(&run_cap, "x;y");
    call_home_ds_tag_var_fbuf_update(c);
    EXPECT_TRUE(ds_tag_var_refused(c));
    call_home_ds_tag_var_free(c);
    call_home_ds_tag_var_free(t);
}

// The "a|b" of ds_bad is now plain text in the copy, with no reference left to check it by. Only
// the inherited refusal still tells of it, so a new expansion must not clear it.
TEST(Clone, InheritsTheUseAndTheRefusal) {
    ds_var_t bad = make_var("ds_bad", "a|b", DS_VAR_ENV);
    ds_var_t cap = make_var("ds_cap", "", DS_VAR_REGEXP);
    ds_tag_var_t *t = make_text("run $ds_bad $ds_cap", DS_TEXT_SCRIPT, {&bad, &cap});
    ASSERT_TRUE(ds_tag_var_refused(t));
    ds_tag_var_t *c = nullptr;
    ASSERT_EQ(call_home_ds_tag_var_clone(&c, t), 0);
    EXPECT_EQ(c->use, static_cast<uint32_t>(DS_TEXT_SCRIPT));
    EXPECT_TRUE(ds_tag_var_refused(c));
    // Admitted captures do not clear what the copy inherited.
    ds_var_t run_cap = make_var("ds_cap", "ok", DS_VAR_REGEXP);
    // ds_cap was the second reference of the original but is the first and only one of the copy.
    c->refs[0].resolved = 1;
    c->refs[0].value = run_cap.value;
    call_home_ds_tag_var_fbuf_update(c);
    EXPECT_TRUE(ds_tag_var_refused(c));
    call_home_ds_tag_var_free(c);
    call_home_ds_tag_var_free(t);
}

// Two ways to a copy without written text: a qualifier, even with a regexp reference, and an
// action text with none. The reference count still follows regexp_cnt, 1 and 0 here.
TEST(Clone, QualifierTextsAndTextsWithoutRegexpKeepTheirExpandedTextOnly) {
    for (uint32_t kind : {uint32_t{DS_TAG_VAR_QUALIFIER}, uint32_t{DS_TAG_VAR_ACTION}}) {
        // The content's own variables are freed with it: each text gets its own.
        ds_var_t cap = make_var("ds_cap", "", DS_VAR_REGEXP);
        ds_var_t v = make_var("ds_v", "eth0", DS_VAR_PROMPT);
        ds_tag_var_t *t = kind == DS_TAG_VAR_QUALIFIER ? make_text("show $ds_v $ds_cap", DS_TEXT_COMMAND, {&v, &cap}, kind)
                                                       : make_text("show $ds_v", DS_TEXT_COMMAND, {&v}, kind);
        ds_tag_var_t *c = nullptr;
        ASSERT_EQ(call_home_ds_tag_var_clone(&c, t), 0);
        EXPECT_EQ(c->written, nullptr);
        EXPECT_STREQ(c->expanded, t->expanded);
        EXPECT_EQ(c->ref_cnt, t->regexp_cnt);
        call_home_ds_tag_var_fbuf_update(c);  // nothing to rebuild from
        EXPECT_STREQ(c->expanded, t->expanded);
        call_home_ds_tag_var_free(c);
        call_home_ds_tag_var_free(t);
    }
    // A non-null start value shows that cloning null succeeds and writes null, rather than leaving
    // the pointer untouched.
    ds_tag_var_t *none = reinterpret_cast<ds_tag_var_t *>(1);
    EXPECT_EQ(call_home_ds_tag_var_clone(&none, nullptr), 0);
    EXPECT_EQ(none, nullptr);
}

// Lets 0, 1 and then 2 allocations succeed before one fails, so the clone breaks off at a
// different step each time. It must return 2 and clear the caller's pointer at each of them.
TEST(Clone, FailsWithNothingKept) {
    ds_var_t cap = make_var("ds_cap", "", DS_VAR_REGEXP);
    ds_tag_var_t *t = make_text("a $ds_cap b", DS_TEXT_COMMAND, {&cap});
    for (int after = 0; after < 3; ++after) {
        wob::ds::fail_allocations_after(after);
        ds_tag_var_t *c = reinterpret_cast<ds_tag_var_t *>(1);
        EXPECT_EQ(call_home_ds_tag_var_clone(&c, t), 2) << after;
        EXPECT_EQ(c, nullptr);
    }
    wob::ds::fail_allocations_after(-1);
    call_home_ds_tag_var_free(t);
}

// Both texts are freed before the info, because the list they take themselves off lives in its
// content.
TEST(Free, LeavesTheUsersListsAndTheContentTextList) {
    ds_var_t env = make_var("ds_env", "e", DS_VAR_ENV);
    ds_var_t prompt = make_var("ds_p", "p", DS_VAR_PROMPT);
    ds_info_t *info = call_home_ds_info_create();
    ds_tag_var_t *a = make_text("$ds_env $ds_env $ds_p", DS_TEXT_PLAIN, {&env, &prompt});
    ds_tag_var_t *b = make_text("$ds_env", DS_TEXT_PLAIN, {&env});
    for (ds_tag_var_t *t : {a, b}) {
        t->content = info->content;
        qel_queue_enqueue(&info->content->texts, t);
    }
    EXPECT_EQ(qel_queue_size(&env.users), 2);  // one per text
    call_home_ds_tag_var_free(a);
    EXPECT_EQ(qel_queue_size(&env.users), 1);
    EXPECT_EQ(qel_queue_peek_head(&info->content->texts), b);
    EXPECT_EQ(qel_queue_size(&info->content->texts), 1);
    call_home_ds_tag_var_free(b);
    EXPECT_EQ(qel_queue_size(&env.users), 0);
    EXPECT_EQ(qel_queue_size(&info->content->texts), 0);
    call_home_ds_tag_var_free(nullptr);
    call_home_ds_info_free(info);
}

// value is null when named is set; the expected text is then the machine's host name, read at run
// time.
struct HostCase {
    uint16_t privacy;
    bool anonymous;
    bool named;  // the host name itself
    const char *value;
};
// ConfiguredTest is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Hostname : public ConfiguredTest, public ::testing::WithParamInterface<HostCase> {};
TEST_P(Hostname, HidesWhatMessagesHide) {
    const HostCase &c = GetParam();
    wob::ds::test::add_profile("sigs", true, c.anonymous);
    call_home_ds_profile_set("sigs");
    wob::ds::test::set_privacy_level(c.privacy);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    ds_var_t v = make_var("ds_hostname", "", DS_VAR_SYSTEM);
    ds_sys_var_hostname_get(&v, nullptr);
    // The host name is cut to 127 characters, the most a variable's value keeps. c.value is read
    // only when named is false, as a string cannot be made from null.
    const std::string expected = c.named ? std::string(host).substr(0, 127) : c.value;
    EXPECT_EQ(std::string(v.value), expected);
    // The delta is the growth of the text when "$ds_hostname" is replaced: value length less 11
    // for the name and 1 for the "$". For "anonymous" that is 9 - 11 - 1 = -3.
    EXPECT_EQ(v.delta, static_cast<int32_t>(expected.size()) - 11 - 1);
}
// Level 2 masks the name whether or not the profile is anonymous, so it outranks "anonymous";
// levels 0 and 4 show the name when the profile is not anonymous.
INSTANTIATE_TEST_SUITE_P(Cases, Hostname,
                         ::testing::Values(HostCase{0, false, true, nullptr},
                                           HostCase{0, true, false, "anonymous"},
                                           HostCase{2, false, false, "XXXXXX"},
                                           HostCase{2, true, false, "XXXXXX"},
                                           HostCase{4, false, true, nullptr}));

class SysVar : public ConfiguredTest {};

TEST_F(SysVar, TemplatesInOrderWithTheirValues) {
    std::vector<ds_var_t *> templates;
    for (void *p = qel_queue_peek_head(&wob::ds::engine().sys_templates); p; p = qel_queue_get_next(p))
        templates.push_back(static_cast<ds_var_t *>(p));
    ASSERT_EQ(templates.size(), 2u);
    EXPECT_STREQ(templates[0]->name, "ds_signature_id");
    // Empty in the template because the id belongs to a signature; value_fn fills it from a
    // content. The host name is the same for every signature and is already there.
    EXPECT_STREQ(templates[0]->value, "");
    EXPECT_EQ(templates[0]->kind, static_cast<uint32_t>(DS_VAR_SYSTEM));
    EXPECT_STREQ(templates[1]->name, "ds_hostname");
    EXPECT_NE(templates[1]->value[0], '\0');
    // A signature's own value.
    ds_info_t *info = wob::ds::test::make_info("00042");
    // Works on a copy, so the shared template keeps its empty value.
    ds_var_t id = *templates[0];
    id.value_fn(&id, info->content);
    EXPECT_STREQ(id.value, "00042");
    // "ds_signature_id" is 15 characters, so with the "$" the text shrinks by 11.
    EXPECT_EQ(id.delta, 5 - 15 - 1);
    call_home_ds_info_free(info);
    // Made again, the earlier ones go.
    call_home_ds_sys_var_templates_create();
    // Still 2 and not 4: the list is replaced, not extended. The pointers collected in templates
    // must not be used from here on.
    EXPECT_EQ(qel_queue_size(&wob::ds::engine().sys_templates), 2);
}

}  // namespace
