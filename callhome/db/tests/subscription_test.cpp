// Subscribed events: validation, identity, conflicts and replacement, the
// test subscription, listing, and when entries are registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "trace_capture.h"

namespace {

using namespace wob::test;
using wob::doubles::em_registrations;

// Works on the user profile p of the base fixture. The helpers return the raw result code, so a
// test can check a refusal as easily as a success.
class Subscriptions : public UserProfileTest {
protected:
    int sub(const ch_event_spec &s) { return ch_set_profile_subscribe_event(p, 1, &s); }
    int unsub(const ch_event_spec &s) { return ch_set_profile_subscribe_event(p, 0, &s); }
    // Registered (type/subtype, severity) pairs of this profile, test included.
    std::vector<std::string> registered() {
        std::vector<std::string> out;
        // The recorded registrations may belong to several profiles, so they are filtered by name.
        // Sorting makes the comparison independent of registration order. An empty subtype leaves
        // two slashes together, as in "test//1".
        for (const auto &r : em_registrations())
            if (r.name == p->name)
                out.push_back(std::string(r.spec.event_type) + "/" + r.spec.event_subtype + "/" +
                              std::to_string(r.spec.event_severity));
        std::sort(out.begin(), out.end());
        return out;
    }
};

using Strings = std::vector<std::string>;

TEST_F(Subscriptions, PatternsDifferByPatternAndAChangedSeverityReplaces) {
    const auto link3 = make_spec("syslog", "", 2, 3, "LINK-.*");
    ASSERT_EQ(sub(link3), 0);
    ASSERT_EQ(sub(make_spec("syslog", "", 2, 3, "FAN-.*")), 0);
    EXPECT_EQ(listed_specs(p).size(), 2u);
    const auto link5 = make_spec("syslog", "", 2, 5, "LINK-.*");
    // Same pattern, new severity: the entry with 3 gives way to the one with 5, so the list stays
    // at two. A different pattern, as with FAN above, adds an entry instead.
    ASSERT_EQ(sub(link5), 0);
    const auto listed = listed_specs(p);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(same_spec(listed[0], make_spec("syslog", "", 2, 3, "FAN-.*")));
    EXPECT_TRUE(same_spec(listed[1], link5));
    // Repeating the very same subscription, severity included, replaces nothing and is refused
    // with 15.
    EXPECT_EQ(sub(link5), 15);
}

// A periodic group takes one schedule. Another cron string gives 13, and the same string with
// another severity gives 15, where a syslog pattern would have been replaced. The first schedule
// survives both.
TEST_F(Subscriptions, OnePeriodicSubscriptionPerGroup) {
    ASSERT_EQ(sub(make_spec("inventory", "full", 4, 1, "0 1 * * *")), 0);
    EXPECT_EQ(sub(make_spec("inventory", "full", 4, 1, "0 2 * * *")), 13);
    EXPECT_EQ(sub(make_spec("inventory", "full", 4, 7, "0 1 * * *")), 15);
    ASSERT_EQ(listed_specs(p).size(), 1u);
    EXPECT_STREQ(listed_specs(p)[0].event_param, "0 1 * * *");
}

TEST_F(Subscriptions, ExpandPartIsNoPartOfTheIdentity) {
    ASSERT_EQ(sub(make_spec("environment", "", 1, 3, "", "<a>1</a>")), 0);
    TraceCapture trace;
    EXPECT_EQ(sub(make_spec("environment", "", 1, 3, "", "<a>2</a>")), 15);
    EXPECT_TRUE(trace.has("CH-DB-TRACE",
                          "Conflict exists, Call-home profile already has this event subscribed."));
    // The refused call must not touch the stored entry, so the first expand part is still there.
    EXPECT_STREQ(listed_specs(p)[0].event_expand_part, "<a>1</a>");
    // Removal finds its counterpart by identity, whatever the severity.
    EXPECT_EQ(unsub(make_spec("environment", "", 1, 9)), 0);
    EXPECT_TRUE(listed_specs(p).empty());
}

// One row of the refusal table: add is 1 to subscribe and 0 to remove, and rc is the result
// expected for that call.
struct Refused {
    const char *what;
    uint8_t add;
    ch_event_spec spec;
    int rc;
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's description
// when a case fails, instead of the raw bytes of the spec.
void PrintTo(const Refused &r, std::ostream *os) { *os << r.what; }

// Fills one text field to its last byte so that no NUL is left. N is deduced from the member
// pointer, so the fill always matches the field. The rest of the spec is valid, which leaves the
// missing NUL as the reason for the refusal.
template <size_t N>
ch_event_spec with_full_field(char (ch_event_spec::*field)[N]) {
    ch_event_spec s = make_spec("environment", "", 1, 3);
    std::memset(s.*field, 'x', N);
    return s;
}

// Joins the fixture with the parameter interface, so the table's cases can use p and sub() like
// the plain tests.
class RefusedSubscriptions : public Subscriptions, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedSubscriptions, LeaveTheListAsItWas) {
    // A valid subscription is stored first, so that a refused call has something it could damage.
    // The checks at the end expect exactly this one.
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    const Refused &r = GetParam();
    EXPECT_EQ(ch_set_profile_subscribe_event(p, r.add, &r.spec), r.rc);
    ASSERT_EQ(listed_specs(p).size(), 1u);
    EXPECT_TRUE(same_spec(listed_specs(p)[0], make_spec("crash", "system crash", 1, 2)));
}

// Each kind of refusal has its own code: 22 for the group, 16 for a missing entry, 24 for the
// pattern, 25 for the schedule and 26 for a missing NUL. The last row removes an entry that is not
// there and still gets 26 rather than 16, so the text fields are checked before the lookup, on
// removal too. In the cron row, minute 61 is past the limit of 59; the nested counts multiply to
// 100 * 100 * 100, a million repeats.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSubscriptions,
    ::testing::Values(
        Refused{"unknown group", 1, make_spec("fan", "", 1, 1), 22},
        Refused{"group differs in case", 1, make_spec("Crash", "system crash", 1, 1), 22},
        // The group is checked before the removal looks for the entry.
        Refused{"removing from an unknown group", 0, make_spec("fan", "", 1, 1), 22},
        Refused{"removing what is not there", 0, make_spec("environment", "", 1, 1), 16},
        Refused{"bad pattern", 1, make_spec("syslog", "", 2, 1, "(unclosed"), 24},
        // Patterns that would stall matching, refused before they compile.
        Refused{"back-reference", 1, make_spec("syslog", "", 2, 1, "(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x"), 24},
        Refused{"nested counts", 1, make_spec("syslog", "", 2, 1, "((a{1,100}){1,100}){1,100}"), 24},
        Refused{"bad cron string", 1, make_spec("inventory", "full", 4, 1, "61 * * * *"), 25},
        Refused{"type without NUL", 1, with_full_field(&ch_event_spec::event_type), 26},
        Refused{"subtype without NUL", 1, with_full_field(&ch_event_spec::event_subtype), 26},
        Refused{"param without NUL", 1, with_full_field(&ch_event_spec::event_param), 26},
        Refused{"expand part without NUL", 0, with_full_field(&ch_event_spec::event_expand_part),
                26}));

TEST_F(Subscriptions, BuiltinSubscriptionsAreFixed) {
    ch_profile *b = builtin();
    const auto spec = make_spec("environment", "", 1, 3);
    EXPECT_EQ(ch_set_profile_subscribe_event(b, 1, &spec), 21);
    // The spec is one the profile does hold, so 21 comes from the profile being built in and not
    // from a missing entry.
    EXPECT_EQ(ch_set_profile_subscribe_event(b, 0, &listed_specs(b)[0]), 21);
    // Resetting the built-in profile succeeds, and its six subscriptions are still listed
    // afterwards.
    EXPECT_EQ(ch_set_default_profile_subscribe_event(b), 0);
    EXPECT_EQ(listed_specs(b).size(), 6u);
}

TEST_F(Subscriptions, FirstSubscriptionBringsTheTestSubscriptionWhichListingHides) {
    const auto crash = make_spec("crash", "system crash", 1, 2);
    ASSERT_EQ(sub(crash), 0);
    // entries() returns the raw list with the test subscription in it, while listed_specs() goes
    // through the listing call that hides it. That is why the counts are 2 and 1.
    const auto all = entries(p);
    ASSERT_EQ(all.size(), 2u);
    ch_profile_event *test = find_test_profile_event(p);
    ASSERT_NE(test, nullptr);
    EXPECT_TRUE(same_spec(test->spec, make_spec("test", "", 1, 1, "", "user")));
    EXPECT_EQ(test->test, 1);
    ASSERT_EQ(listed_specs(p).size(), 1u);
    ch_event_spec after = crash;
    EXPECT_EQ(ch_get_profile_subscribe_event(p, &after), 6);  // the test entry follows, unlisted
    ASSERT_EQ(unsub(crash), 0);
    // Removing the last ordinary subscription leaves the test entry behind. Only the reset below
    // empties the list, and a second reset, with nothing left to remove, gives 4.
    ASSERT_EQ(entries(p).size(), 1u);
    EXPECT_EQ(entries(p)[0]->event_id, 0u);
    EXPECT_EQ(ch_set_default_profile_subscribe_event(p), 0);
    EXPECT_TRUE(entries(p).empty());
    EXPECT_EQ(ch_set_default_profile_subscribe_event(p), 4);
}

TEST_F(Subscriptions, ClientTestGroupSubscriptionMeetsTheTestSubscription) {
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    // Matches the automatic test entry in identity and severity, so it is refused although the
    // expand parts differ. Severity 4 on the next call makes it a replacement.
    EXPECT_EQ(sub(make_spec("test", "", 1, 1)), 15);
    ASSERT_EQ(sub(make_spec("test", "", 1, 4)), 0);  // replaces it
    ASSERT_EQ(entries(p).size(), 2u);
    ch_profile_event *test = find_test_profile_event(p);
    ASSERT_NE(test, nullptr);
    // The replacement counts as the client's own: its test flag is 0, so the listing shows it and
    // gives two specs instead of one. It is still found as the profile's test event.
    EXPECT_EQ(test->test, 0);
    EXPECT_EQ(test->spec.event_severity, 4u);
    EXPECT_EQ(listed_specs(p).size(), 2u);
}

TEST_F(Subscriptions, ClientTestGroupSubscriptionFirstIsTheTestSubscription) {
    ASSERT_EQ(sub(make_spec("test", "", 1, 3)), 0);
    ASSERT_EQ(entries(p).size(), 1u);
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    // The client's entry already fills the role, so subscribing to crash adds one entry and no
    // automatic test entry beside it.
    ASSERT_EQ(entries(p).size(), 2u);
    EXPECT_EQ(listed_specs(p).size(), 2u);
}

TEST_F(Subscriptions, CopyKeepsAClientTestGroupSubscriptionInsteadOfMakingOne) {
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    ASSERT_EQ(sub(make_spec("test", "", 1, 4)), 0);
    ASSERT_EQ(ch_copy_profile("user", "copy"), 0);
    ch_profile *c = ch_get_profile("copy");
    const auto listed = listed_specs(c);
    // Both specs are listed in the copy, so the test entry came over as the client's and not as a
    // hidden automatic one.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(same_spec(listed[1], make_spec("test", "", 1, 4)));
    EXPECT_EQ(entries(c).size(), 2u);  // no second test-group entry
}

TEST_F(Subscriptions, ListingWalksSpecOrderFromAnyListedSpec) {
    // Subscribed in the order B, crash, A, so the listing checked below cannot simply be the order
    // of insertion.
    ASSERT_EQ(sub(make_spec("syslog", "", 2, 3, "B")), 0);
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    ASSERT_EQ(sub(make_spec("syslog", "", 2, 3, "A")), 0);
    const auto listed = listed_specs(p);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_STREQ(listed[0].event_type, "crash");
    EXPECT_STREQ(listed[1].event_param, "A");
    EXPECT_STREQ(listed[2].event_param, "B");
    ch_event_spec unknown = make_spec("syslog", "", 2, 3, "C");
    // "C" would sort after "B", yet the result is 5 and not the end code 6: the starting spec must
    // itself be in the list.
    EXPECT_EQ(ch_get_profile_subscribe_event(p, &unknown), 5);
}

TEST_F(Subscriptions, StoredSpecsAreCanonicalSoTheyCompareByteForByte) {
    ch_event_spec s = make_spec("crash", "system crash", 1, 2);
    auto *bytes = reinterpret_cast<unsigned char *>(&s);
    bytes[66] = bytes[67] = 0xEE;                      // the gap after the kind
    // For "crash" this writes index 6, one past the NUL at 5, so the string reads the same and
    // only the raw bytes differ.
    s.event_type[std::strlen(s.event_type) + 1] = 'z';  // a tail past the NUL
    ASSERT_EQ(sub(s), 0);
    const auto listed = listed_specs(p);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(same_spec(listed[0], make_spec("crash", "system crash", 1, 2)));
    EXPECT_EQ(ch_get_profile_subscribe_event(p, &s), 6);  // found as base despite the noise
}

TEST_F(Subscriptions, TestSubscriptionRegisteredExactlyWhileAnotherIs) {
    enable_reporting();
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    EXPECT_EQ(registered(), (Strings{"crash/system crash/2", "test//1"}));
    EXPECT_EQ(ch_profile_has_active_test_event(p), 1);
    // Switching the profile off withdraws both registrations but keeps the stored entries, so
    // switching it on again brings back the same two.
    ASSERT_EQ(ch_set_profile_status(p, 0), 0);
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(ch_profile_has_active_test_event(p), 0);
    ASSERT_EQ(ch_set_profile_status(p, 1), 0);
    EXPECT_EQ(registered(), (Strings{"crash/system crash/2", "test//1"}));
    ASSERT_EQ(unsub(make_spec("crash", "system crash", 1, 2)), 0);
    // The test entry is still stored, but with no other subscription registered it is withdrawn as
    // well.
    EXPECT_TRUE(registered().empty());
    for (const auto &r : em_registrations()) EXPECT_TRUE(r.lock_held);
}

TEST_F(Subscriptions, AnonymousProfileRegistersWithoutContactOnlyWhatItsGroupsAllow) {
    // Turns on the service alone, without enable_reporting(), so the profile has no contact e-mail
    // and anonymity decides what may register.
    ch_set_service_status(1);
    ASSERT_EQ(ch_set_profile_anonymous(p, 1), 0);
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);  // allows anonymous
    ASSERT_EQ(sub(make_spec("syslog", "", 2, 2, ".*")), 0);       // refuses it
    // The syslog subscription was accepted and stored, but it is absent here because its group
    // refuses anonymous reporting.
    EXPECT_EQ(registered(), (Strings{"crash/system crash/2", "test//1"}));
    ASSERT_EQ(ch_set_profile_anonymous(p, 0), 0);  // no contact e-mail: nothing
    EXPECT_TRUE(registered().empty());
}

TEST_F(Subscriptions, RefusedRegistrationIsStoredAndTriedAtTheNextRefresh) {
    enable_reporting();
    // Makes a single registration fail, the one for crash. The subscription still returns 0, as
    // storing it does not depend on the event manager.
    wob::doubles::em_fail_next_registration();
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    // Only the refused entry is missing; the test entry follows the others.
    EXPECT_TRUE(registered().empty());
    // Off and on again forces a refresh. The failure has been used up, so crash registers this
    // time and the test entry with it.
    ch_set_profile_status(p, 0);
    ch_set_profile_status(p, 1);
    EXPECT_EQ(registered(), (Strings{"crash/system crash/2", "test//1"}));
}

TEST_F(Subscriptions, RenameRegistersUnderTheNewName) {
    enable_reporting();
    ASSERT_EQ(sub(make_spec("crash", "system crash", 1, 2)), 0);
    ASSERT_EQ(ch_rename_profile("user", "other"), 0);
    for (const auto &r : em_registrations()) EXPECT_EQ(r.name, "other");
    // Exactly two means the registrations under the old name were withdrawn, not left beside the
    // new ones.
    EXPECT_EQ(em_registrations().size(), 2u);
    for (ch_profile_event *e : entries(p)) EXPECT_STREQ(e->subscriber_name, "other");
}

}  // namespace
