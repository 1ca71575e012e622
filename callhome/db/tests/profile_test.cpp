// Profiles: the operations and their results, name order and case rules,
// the built-in profile, defaults, iteration, the signature-engine hooks and
// on-demand qualification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "trace_capture.h"

namespace {

using namespace wob::test;
using wob::doubles::DsCall;
using wob::doubles::ds_calls;

// Both strings sit at namespace scope so that the lambdas of the table can use them without a
// capture. 31 characters and the terminator just fill the 32-byte name buffers used further down,
// so 31 is accepted and 32 refused.
const std::string k32(32, 'n');  // one character too long
const std::string k31(31, 'n');

// One row is one call on a fresh set of three profiles. The call is held as a function because
// ch_get_profile can only find its profile once SetUp has run. An empty name list stands for the
// starting names, so a row cannot express an empty queue; the built-in profile stays in every list
// given here.
struct OpCase {
    const char *what;
    std::function<int()> op;
    int rc;
    std::vector<std::string> names_after;  // empty: unchanged
};

// googletest finds this overload by the argument's type and prints the row's label in test names
// and failures, where it would otherwise dump the bytes of the struct.
void PrintTo(const OpCase &c, std::ostream *os) { *os << c.what; }

// Each case starts from the built-in profile, "Alpha" and "beta".
class ProfileOps : public DbTest, public ::testing::WithParamInterface<OpCase> {
protected:
    // The base SetUp goes first, because the two adds need the database that it prepares.
    void SetUp() override {
        DbTest::SetUp();
        add("Alpha");
        add("beta");
    }
};

// Queue order ignores case. The built-in name matches "zarvoduv-1" without case, so it follows
// "beta" here and still comes before "zeta" in the rename row.
const std::vector<std::string> kStart = {"Alpha", "beta", kBuiltin};

// The names are read after the call, so a refused operation must also leave the queue as it was: a
// row with an error code and an empty list fails if a half-made profile stays behind or a source
// profile is lost.
TEST_P(ProfileOps, AnswerAndQueue) {
    const OpCase &c = GetParam();
    EXPECT_EQ(c.op(), c.rc);
    EXPECT_EQ(profile_names(), c.names_after.empty() ? kStart : c.names_after);
}

// In these rows 4 means nothing changed, 17 the name is taken, 18 the profile to rename or copy
// does not exist, 20 the built-in cannot be removed, 21 the built-in cannot be changed and 26 the
// input is invalid. Renaming "Alpha" to "ALPHA" gives 17, since the search for a taken name
// ignores case and does not leave out the profile being renamed.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileOps,
    ::testing::Values(
        OpCase{"add", [] { return ch_add_profile("Gamma"); }, 0, {"Alpha", "beta", "Gamma", kBuiltin}},
        OpCase{"add 31 characters", [] { return ch_add_profile(k31.c_str()); }, 0,
               {"Alpha", "beta", k31, kBuiltin}},
        OpCase{"add other case", [] { return ch_add_profile("ALPHA"); }, 17, {}},
        OpCase{"add built-in name other case", [] { return ch_add_profile("zarvoduv-1"); }, 17, {}},
        OpCase{"add empty", [] { return ch_add_profile(""); }, 26, {}},
        OpCase{"add null", [] { return ch_add_profile(nullptr); }, 26, {}},
        // Two names sharing their first 31 characters must not both exist.
        OpCase{"add 32 characters", [] { return ch_add_profile(k32.c_str()); }, 26, {}},
        OpCase{"rename", [] { return ch_rename_profile("alpha", "zeta"); }, 0,
               {"beta", kBuiltin, "zeta"}},
        OpCase{"rename to own name other case", [] { return ch_rename_profile("alpha", "ALPHA"); },
               17, {}},
        OpCase{"rename missing", [] { return ch_rename_profile("nope", "x"); }, 18, {}},
        OpCase{"rename built-in", [] { return ch_rename_profile(kBuiltin, "x"); }, 21, {}},
        OpCase{"rename onto other", [] { return ch_rename_profile("Alpha", "BETA"); }, 17, {}},
        OpCase{"rename to 32 characters",
               [] { return ch_rename_profile("Alpha", k32.c_str()); }, 26, {}},
        OpCase{"copy", [] { return ch_copy_profile("beta", "Aardvark"); }, 0,
               {"Aardvark", "Alpha", "beta", kBuiltin}},
        OpCase{"copy missing", [] { return ch_copy_profile("nope", "x"); }, 18, {}},
        OpCase{"copy onto other", [] { return ch_copy_profile("Alpha", "Beta"); }, 17, {}},
        OpCase{"copy to 32 characters",
               [] { return ch_copy_profile("Alpha", k32.c_str()); }, 26, {}},
        OpCase{"remove", [] { return ch_rm_profile(ch_get_profile("BETA")); }, 0,
               {"Alpha", kBuiltin}},
        OpCase{"remove built-in", [] { return ch_rm_profile(ch_get_profile(kBuiltin)); }, 20, {}},
        OpCase{"remove all users", [] { return ch_rm_all_user_profile(); }, 0, {kBuiltin}},
        OpCase{"reset one", [] { return ch_set_default_profile(ch_get_profile("beta")); }, 0, {}},
        OpCase{"reset all", [] { return ch_set_default_all_profile(); }, 0, {}},
        OpCase{"format of built-in unchanged",
               [] {
                   // The built-in is handed the format it already has. A setter that compared
                   // values first would answer 4, so 21 shows that the built-in is refused before
                   // the comparison. The reset rows below answer 0 for the same profile.
                   ch_profile *b = ch_get_profile(kBuiltin);
                   return ch_set_profile_msg_format(b, b->msg_format);
               },
               21, {}},
        OpCase{"size limit of built-in",
               [] { return ch_set_profile_msg_size_limit(ch_get_profile(kBuiltin), 1); }, 21, {}},
        OpCase{"reset format of built-in",
               [] { return ch_set_default_profile_msg_format(ch_get_profile(kBuiltin)); }, 0, {}},
        OpCase{"reset size limit of built-in",
               [] { return ch_set_default_profile_msg_size_limit(ch_get_profile(kBuiltin)); }, 0,
               {}},
        OpCase{"status above 1", [] { return ch_set_profile_status(ch_get_profile("Alpha"), 2); },
               26, {}},
        OpCase{"anonymous above 1",
               [] { return ch_set_profile_anonymous(ch_get_profile("Alpha"), 2); }, 26, {}},
        OpCase{"status unchanged",
               [] { return ch_set_profile_status(ch_get_profile("Alpha"), 1); }, 4, {}}));

using Profiles = DbTest;

// The built-in does not count as removable: with nothing else in the queue the answer is 4, both
// at the start and after "a" has gone. Callers have to treat 4 as "nothing to do" and not as a
// failure.
TEST_F(Profiles, RemovingTheLastUserProfileTwiceAnswersNoChange) {
    EXPECT_EQ(ch_rm_all_user_profile(), 4);
    add("a");
    EXPECT_EQ(ch_rm_all_user_profile(), 0);
    EXPECT_EQ(ch_rm_all_user_profile(), 4);
}

TEST_F(Profiles, NewUserProfileReadsBackTheDefaults) {
    ch_profile *p = add("fresh");
    ASSERT_NE(p, nullptr);
    // A new profile takes status 1 only while the built-in parameters are present;
    // EmptyDatabaseIteratesNothing below shows 0 without them.
    EXPECT_EQ(ch_get_profile_status(p), 1);
    EXPECT_EQ(ch_get_profile_anonymous(p), 0);
    EXPECT_EQ(ch_get_profile_report_data(p), 1);
    EXPECT_EQ(ch_get_profile_msg_format(p), 0u);
    // 3145728 is 3 * 1024 * 1024 bytes, or 3 MiB.
    EXPECT_EQ(ch_get_profile_msg_size_limit(p), 3145728u);
    EXPECT_EQ(ch_get_profile_transport_method(p), 1);
    EXPECT_FALSE(ch_is_profile_duv(p));
    EXPECT_TRUE(qel_queue_empty(&p->email_addrs));
    EXPECT_TRUE(qel_queue_empty(&p->http_addrs));
    // Not even the test subscription exists yet. It is added together with the first real
    // subscription, so a fresh profile has no entries at all.
    EXPECT_TRUE(qel_queue_empty(&p->events));
}

// A setter answers 0 when it stores a new value and 4 when the value is already there. The single
// reset follows the same rule: report data goes from 3 back to 1 with answer 0, and the second
// reset finds 1 and answers 4.
TEST_F(Profiles, SettersCompareFirstAndResetsRestoreDefaults) {
    ch_profile *p = add("p");
    EXPECT_EQ(ch_set_profile_report_data(p, 3), 0);
    EXPECT_EQ(ch_set_profile_report_data(p, 3), 4);
    EXPECT_EQ(ch_set_profile_msg_format(p, 2), 0);
    EXPECT_EQ(ch_set_profile_msg_size_limit(p, 1000), 0);
    EXPECT_EQ(ch_set_profile_transport_method(p, 3), 0);
    EXPECT_EQ(ch_set_profile_anonymous(p, 1), 0);
    EXPECT_EQ(ch_set_default_profile_report_data(p), 0);
    EXPECT_EQ(ch_set_default_profile_report_data(p), 4);
    // Report data is already back at 1 here, so the full reset has four values left to restore:
    // format 2 to 0, size limit 1000 to 3145728, transport method 3 to 1 and anonymous 1 to 0.
    // Status was not touched and has to stay 1.
    ch_set_default_profile(p);
    EXPECT_EQ(p->report_data, 1);
    EXPECT_EQ(p->msg_format, 0u);
    EXPECT_EQ(p->msg_size_limit, 3145728u);
    EXPECT_EQ(p->transport_method, 1);
    EXPECT_EQ(p->anonymous, 0);
    EXPECT_EQ(p->enabled, 1);
}

// The names go in unsorted and in mixed case. A plain byte comparison would put "Bravo" before
// "alpha", because capital letters have the lower codes.
TEST_F(Profiles, QueueKeepsNameOrderWithoutCase) {
    for (const char *n : {"delta", "Bravo", "charlie", "alpha"}) add(n);
    EXPECT_EQ(profile_names(),
              (std::vector<std::string>{"alpha", "Bravo", "charlie", "delta", kBuiltin}));
    // A rename has to move the record as well as change its name: "alpha" was first and "echo"
    // belongs fourth. Changed in place, it would break the order that later insertions and the
    // iteration rely on.
    ASSERT_EQ(ch_rename_profile("ALPHA", "echo"), 0);
    EXPECT_EQ(profile_names(),
              (std::vector<std::string>{"Bravo", "charlie", "delta", "echo", kBuiltin}));
}

// Two rules live side by side: the test for the built-in name is exact, while lookup ignores case.
// A name in other case therefore still leads to the built-in profile, and code that must recognise
// the profile should ask ch_is_profile_duv on the record.
TEST_F(Profiles, BuiltinNameIsExactButLookupIgnoresCase) {
    EXPECT_TRUE(ch_is_profile_name_duv(kBuiltin));
    EXPECT_FALSE(ch_is_profile_name_duv("zarvoduv-1"));
    EXPECT_EQ(ch_get_profile("zarvoduv-1"), builtin());
    EXPECT_EQ(ch_get_profile(nullptr), nullptr);
    // The buffer starts with other text, so a call that wrote nothing would be noticed.
    char name[32] = "untouched";
    ch_get_duv_profile_name(name);
    EXPECT_STREQ(name, kBuiltin);
}

// The buffer is both cursor and result. An empty string asks for the first profile, and a name
// asks for the one after it and is overwritten. The answer is 6 when there is no next profile and
// 5 when the given name is unknown.
TEST_F(Profiles, IterationWalksTheQueue) {
    char name[32] = {};
    EXPECT_EQ(ch_get_profile_name(name), 0);
    EXPECT_STREQ(name, kBuiltin);
    EXPECT_EQ(ch_get_profile_name(name), 6);

    add("b");
    add("A");
    std::vector<std::string> seen;
    // An empty buffer starts the walk, and each round passes in the name that the round before
    // wrote. The loop ends with 6 after the built-in, which is last in name order.
    char buf[32] = {};
    while (ch_get_profile_name(buf) == 0) seen.push_back(buf);
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "b", kBuiltin}));
    char other[32] = "B";  // looked up without case
    EXPECT_EQ(ch_get_profile_name(other), 0);
    EXPECT_STREQ(other, kBuiltin);
    char missing[32] = "nope";
    EXPECT_EQ(ch_get_profile_name(missing), 5);
    char unterminated[32];
    // All 32 bytes are 'A' with no terminator, so the name has to be read within the size of the
    // buffer. The answer is 5 although a profile "A" exists: a shared beginning is no match.
    std::memset(unterminated, 'A', sizeof unterminated);
    EXPECT_EQ(ch_get_profile_name(unterminated), 5);
}

// Starting without parameters answers 1 and leaves an empty queue. The iteration then gives 6 at
// once, with a trace line of its own, and resetting all profiles answers 4 because there is none
// to reset.
TEST_F(Profiles, EmptyDatabaseIteratesNothing) {
    EXPECT_EQ(ch_init_profiles_with_param(nullptr), 1);
    TraceCapture trace;
    char name[32] = {};
    EXPECT_EQ(ch_get_profile_name(name), 6);
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Not find any profile in database"));
    EXPECT_EQ(ch_set_default_all_profile(), 4);
    // Without the built-in parameters a user profile starts disabled.
    ch_profile *p = add("lonely");
    EXPECT_EQ(p->enabled, 0);
    EXPECT_EQ(p->transport_method, 1);
    // The built-in name itself comes from the parameters, so without them even the exact spelling
    // is not recognised.
    EXPECT_FALSE(ch_is_profile_name_duv(kBuiltin));
}

TEST_F(Profiles, BuiltinProfileComesFromThePlatform) {
    ch_profile *b = builtin();
    ASSERT_NE(b, nullptr);
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    ASSERT_NE(param, nullptr);
    EXPECT_TRUE(ch_is_profile_duv(b));
    EXPECT_EQ(b->enabled, param->status);
    EXPECT_EQ(b->msg_format, param->message_format);
    EXPECT_EQ(b->msg_size_limit, param->message_size_limit);
    EXPECT_EQ(b->transport_method, param->transport_method);
    EXPECT_EQ(listed_addrs(b, 1), std::vector<std::string>{param->default_email});
    EXPECT_EQ(listed_addrs(b, 2), std::vector<std::string>{param->default_http});
    // Six subscriptions listed; the seventh entry is the test subscription.
    const auto *specs = reinterpret_cast<const ch_event_spec *>(param + 1);
    const auto listed = listed_specs(b);
    ASSERT_EQ(listed.size(), 6u);
    for (uint32_t i = 0; i < param->spec_count; ++i) {
        // The entries are searched and not compared by position, since the queue need not keep the
        // order of the parameter block.
        bool found = false;
        for (const auto &s : listed) found = found || same_spec(s, specs[i]);
        EXPECT_TRUE(found) << specs[i].event_type << "/" << specs[i].event_subtype;
    }
    EXPECT_EQ(entries(b).size(), 7u);
    ch_profile_event *test = find_test_profile_event(b);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->test, 1);
    // The test subscription carries the name of its owner in the expand part, which is what sets
    // it apart from the test subscription of another profile.
    EXPECT_STREQ(test->spec.event_expand_part, kBuiltin);
}

TEST_F(Profiles, BuiltinParametersWithAFailingSubscriptionFailStartUp) {
    // One zeroed block holds the header and two subscriptions behind it, the layout read through
    // param + 1 above. Fields not filled in below stay zero.
    const size_t size = sizeof(ch_duv_profile_param) + 2 * sizeof(ch_event_spec);
    auto *block = static_cast<ch_duv_profile_param *>(std::calloc(1, size));
    std::strcpy(block->name, "Mine");
    block->spec_count = 2;
    auto *specs = reinterpret_cast<ch_event_spec *>(block + 1);
    specs[0] = specs[1] = make_spec("crash", "system crash", 1, 3);  // the second is a duplicate
    // The first subscription is fine and the second repeats it, so the failure comes when the
    // profile is already partly built. Start-up then answers 1 and no partial profile may remain
    // in the queue.
    EXPECT_EQ(ch_init_profiles_with_param(block), 1);
    EXPECT_TRUE(profile_names().empty());
}

TEST_F(Profiles, ResettingTheBuiltinKeepsSubscriptionsAndEndsWithDefaultAddresses) {
    ch_profile *b = builtin();
    const auto before = listed_specs(b);
    // Each setting is moved away from its default, and an extra address of each kind is added.
    // Only then does the reset have something to undo, and the exact one-element lists below show
    // that the extra addresses are gone.
    ASSERT_EQ(ch_set_profile_status(b, 1), 0);
    ASSERT_EQ(ch_set_profile_anonymous(b, 1), 0);
    ASSERT_EQ(ch_set_profile_transport_method(b, 3), 0);
    ASSERT_EQ(ch_set_profile_addr(b, 1, 2, "https://other.example.net/x"), 0);
    ASSERT_EQ(ch_set_profile_addr(b, 1, 1, "me@example.net"), 0);
    ch_send_info info{};
    std::strcpy(info.profile_name, kBuiltin);
    std::strcpy(info.stats_key.event_type, "crash");
    // Gives the profile a statistics entry with a queued message, so that the zero read at the end
    // shows that the reset cleared the counters as well.
    ch_db_update_stats(&info, 2, CH_STATS_COUNTER_INQUEUE);

    EXPECT_EQ(ch_set_default_profile(b), 0);
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    EXPECT_EQ(b->enabled, param->status);
    EXPECT_EQ(b->anonymous, 0);
    EXPECT_EQ(b->transport_method, param->transport_method);
    EXPECT_EQ(listed_addrs(b, 1), std::vector<std::string>{param->default_email});
    EXPECT_EQ(listed_addrs(b, 2), std::vector<std::string>{param->default_http});
    const auto after = listed_specs(b);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_TRUE(same_spec(after[i], before[i]));
    ch_stats_entry e{};
    ASSERT_EQ(ch_db_get_stats_entry(b, &e), 0);
    EXPECT_EQ(e.inqueue, 0u);
}

TEST_F(Profiles, CopyOfTheBuiltinIsAUserProfileWithItsOwnTestSubscription) {
    ch_profile *b = builtin();
    // The source is the built-in, yet the copy is an ordinary user profile: the flag that marks
    // the built-in must not travel with the other contents.
    ASSERT_EQ(ch_copy_profile(kBuiltin, "Mine"), 0);
    ch_profile *c = ch_get_profile("mine");
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(ch_is_profile_duv(c));
    EXPECT_EQ(c->enabled, b->enabled);
    EXPECT_EQ(c->msg_format, b->msg_format);
    EXPECT_EQ(c->msg_size_limit, b->msg_size_limit);
    EXPECT_EQ(c->transport_method, b->transport_method);
    EXPECT_EQ(listed_addrs(c, 1), listed_addrs(b, 1));
    EXPECT_EQ(listed_addrs(c, 2), listed_addrs(b, 2));
    const auto bs = listed_specs(b), cs = listed_specs(c);
    ASSERT_EQ(cs.size(), bs.size());
    for (size_t i = 0; i < cs.size(); ++i) EXPECT_TRUE(same_spec(cs[i], bs[i]));
    // The test subscription cannot be copied as it stands, because its expand part would still
    // name the built-in. The copy gets one of its own, with "Mine" in both name fields.
    ch_profile_event *test = find_test_profile_event(c);
    ASSERT_NE(test, nullptr);
    EXPECT_STREQ(test->spec.event_expand_part, "Mine");
    EXPECT_STREQ(test->subscriber_name, "Mine");
    // The copy may change what the built-in may not.
    EXPECT_EQ(ch_set_profile_msg_format(c, 1), 0);
    EXPECT_EQ(ch_rm_profile(c), 0);
}

TEST_F(Profiles, EngineHooksRunInsideTheLockAfterEachChange) {
    ch_profile *p = add("Hooked");
    ASSERT_EQ(ch_set_profile_status(p, 0), 0);
    ASSERT_EQ(ch_set_profile_status(p, 0), 4);  // no change: no hook
    ASSERT_EQ(ch_rename_profile("hooked", "Renamed"), 0);
    ASSERT_EQ(ch_rm_profile(ch_get_profile("renamed")), 0);
    // Adding gives "status" and then "create", both with flag 1. Setting the status to 0 gives one
    // call. The rename shows up as a "remove" of the old name followed by a "create" of the new
    // one, and the removal gives the last call: six calls for four changes.
    const std::vector<DsCall> want = {
        {"status", "Hooked", 1, true},  {"create", "Hooked", 1, true},
        {"status", "Hooked", 0, true},  {"remove", "Hooked", 0, true},
        {"create", "Renamed", 0, true}, {"remove", "Renamed", 0, true},
    };
    EXPECT_EQ(ds_calls(), want);
}

TEST_F(Profiles, CopyTellsTheEngineOnceWithTheContentsInPlace) {
    ch_profile *src = add("src");
    ASSERT_EQ(ch_set_profile_status(src, 0), 0);
    // Forgets the calls made while "src" was set up; its own "create" would otherwise be in the
    // list compared below.
    wob::doubles::ds_reset();
    ASSERT_EQ(ch_copy_profile("src", "dst"), 0);
    std::vector<DsCall> creates;
    for (const DsCall &c : ds_calls())
        if (c.hook == "create") creates.push_back(c);
    // The new record starts enabled; the copied flag (0) shows the hook came
    // after the contents.
    EXPECT_EQ(creates, (std::vector<DsCall>{{"create", "dst", 0, true}}));
}

TEST_F(Profiles, RefusedFlagsLeaveTheProfileAsItWas) {
    ch_profile *p = add("p");
    wob::doubles::ds_reset();
    TraceCapture trace;
    // Only 0 and 1 are valid flags. Both calls are refused before a value is stored or the engine
    // is told, so the fields keep their values and the call list stays empty.
    EXPECT_EQ(ch_set_profile_status(p, 255), 26);
    EXPECT_EQ(ch_set_profile_anonymous(p, 7), 26);
    EXPECT_EQ(p->enabled, 1);
    EXPECT_EQ(p->anonymous, 0);
    EXPECT_TRUE(ds_calls().empty());
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Input profile status invalid."));
}

// On-demand recipients of a "syslog" message.
struct OndemandCase {
    const char *what;
    // These two are applied last, on a profile that is otherwise complete.
    uint8_t enabled, anonymous;
    bool contact, addr, subscribed;
    const char *type, *subtype;  // asked for
    bool qualified;
};

void PrintTo(const OndemandCase &c, std::ostream *os) { *os << c.what; }

class Ondemand : public DbTest, public ::testing::WithParamInterface<OndemandCase> {};

TEST_P(Ondemand, Qualifies) {
    const OndemandCase &c = GetParam();
    if (c.contact) ch_set_contact_email("ops@example.net");
    ch_profile *p = add("od");
    ch_set_profile_transport_method(p, 2);
    if (c.addr) ch_set_profile_addr(p, 1, 2, "http://collector.example.net/");
    const ch_event_spec spec = make_spec("syslog", "", 2, 3, "link down");
    if (c.subscribed) {
        ASSERT_EQ(ch_set_profile_subscribe_event(p, 1, &spec), 0);
    }
    // The results are not checked, because a row may set the value the profile already has, as
    // anonymous 0 does, and then the answer is 4.
    ch_set_profile_anonymous(p, c.anonymous);
    ch_set_profile_status(p, c.enabled);
    const uint32_t n = ch_get_profile_cnt_for_ondemand_event_msg(c.type, c.subtype);
    char (*names)[32] = nullptr;
    // Starts at a value no row expects, so the zero checked on failure must have been written by
    // the call.
    uint32_t count = 99;
    const int rc = ch_get_profile_for_ondemand_event_msg(c.type, c.subtype, &names, &count);
    if (c.qualified) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(n, 1u);
        // An assertion and not an expectation, since names[0] may only be read when there is a
        // row. The count of 1 also shows that the built-in profile is not among the recipients.
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(names[0], "od");
    } else {
        EXPECT_EQ(rc, 19);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(names, nullptr);
    }
    // The caller owns the array of 32-byte names. After a failure the pointer is null, which free
    // accepts.
    std::free(names);
}

// The first row qualifies, and each of the next five takes away one condition: status, contact,
// address, subscription or matching type. The last two rows have no contact, so "group allows"
// also shows that an anonymous profile can do without one.
INSTANTIATE_TEST_SUITE_P(
    Table, Ondemand,
    ::testing::Values(
        OndemandCase{"qualified, subtype not compared", 1, 0, true, true, true, "syslog", "any", true},
        OndemandCase{"disabled", 0, 0, true, true, true, "syslog", "", false},
        OndemandCase{"no contact", 1, 0, false, true, true, "syslog", "", false},
        OndemandCase{"no address", 1, 0, true, false, true, "syslog", "", false},
        OndemandCase{"not subscribed", 1, 0, true, true, false, "syslog", "", false},
        OndemandCase{"other type", 1, 0, true, true, true, "crash", "system crash", false},
        // The test subscription counts as a subscription of type "test".
        OndemandCase{"test type", 1, 0, true, true, true, "test", "", true},
        // syslog refuses anonymous reporting; test allows it.
        OndemandCase{"anonymous, group refuses", 1, 1, false, true, true, "syslog", "", false},
        OndemandCase{"anonymous, group allows", 1, 1, false, true, true, "test", "", true}));

}  // namespace
