// Profile addresses: order, presence, iteration, lists, defaults and the
// texts that are refused before they could be stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "trace_capture.h"

namespace {

using namespace wob::test;
using Strings = std::vector<std::string>;

using Addresses = UserProfileTest;

// Bytewise order puts capitals first: 'B' is 0x42, 'a' 0x61 and 'b' 0x62, so the list differs both
// from the order of adding and from an alphabetical one.
TEST_F(Addresses, KeptInByteOrderWithCaseEachOnce) {
    for (const char *a : {"b@example.net", "B@example.net", "a@example.net"})
        ASSERT_EQ(ch_set_profile_addr(p, 1, 1, a), 0) << a;
    EXPECT_EQ(listed_addrs(p, 1), (Strings{"B@example.net", "a@example.net", "b@example.net"}));
    // The second argument is 1 to add and 0 to remove. Adding a stored address answers 9 and
    // removing an absent one 10, and neither changes the list.
    EXPECT_EQ(ch_set_profile_addr(p, 1, 1, "a@example.net"), 9);
    EXPECT_EQ(ch_set_profile_addr(p, 0, 1, "c@example.net"), 10);
    EXPECT_EQ(ch_set_profile_addr(p, 0, 1, "B@example.net"), 0);
    EXPECT_EQ(listed_addrs(p, 1), (Strings{"a@example.net", "b@example.net"}));
    // Each transport has its own list; mail addresses (1) do not show up under HTTP (2).
    EXPECT_TRUE(listed_addrs(p, 2).empty());
}

// An empty text is answered with 0 for adding and removing alike, so a caller cannot tell from the
// answer that nothing was done.
TEST_F(Addresses, EmptyTextChangesNothing) {
    ASSERT_EQ(ch_set_profile_addr(p, 1, 2, "http://a.example.net/"), 0);
    EXPECT_EQ(ch_set_profile_addr(p, 1, 2, ""), 0);
    EXPECT_EQ(ch_set_profile_addr(p, 0, 2, ""), 0);
    EXPECT_EQ(listed_addrs(p, 2), Strings{"http://a.example.net/"});
}

// The buffer is cursor and result in one: an empty text asks for the first address, any other for
// the one after it. 6 means no further address, which is also the answer for an empty list; 5
// means that the given address is not in the list.
TEST_F(Addresses, IterationAnswers) {
    char buf[201] = {};
    EXPECT_EQ(ch_get_profile_addr(p, 1, buf), 6);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 1, "x@example.net"), 0);
    EXPECT_EQ(ch_get_profile_addr(p, 1, buf), 0);
    EXPECT_STREQ(buf, "x@example.net");
    EXPECT_EQ(ch_get_profile_addr(p, 1, buf), 6);
    char missing[201] = "y@example.net";
    EXPECT_EQ(ch_get_profile_addr(p, 1, missing), 5);
    // All 201 bytes are filled and none is NUL, so the lookup must not rely on a terminator; the
    // answer is that of an unknown address.
    char unterminated[201];
    std::memset(unterminated, 'x', sizeof unterminated);
    EXPECT_EQ(ch_get_profile_addr(p, 1, unterminated), 5);
}

// The list follows the stored order, not the order of adding, and even the last address has its
// comma. With no address the answer is null, not an empty text. The caller owns the text and frees
// it with free.
TEST_F(Addresses, ListHasACommaAfterEachAddress) {
    EXPECT_EQ(ch_get_profile_addr_list(p, 2), nullptr);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 2, "https://b.example.net/"), 0);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 2, "http://a.example.net/"), 0);
    char *list = ch_get_profile_addr_list(p, 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "http://a.example.net/,https://b.example.net/,");
    std::free(list);
    // 3 is no transport of its own here: it answers null although addresses are stored under 2.
    EXPECT_EQ(ch_get_profile_addr_list(p, 3), nullptr);
}

// An address belongs to exactly one transport, 1 or 2. The value 3, which a profile accepts as its
// transport method in a later test, is refused here like 0 and 4.
TEST_F(Addresses, InvalidTransportAnswers23) {
    char buf[201] = {};
    EXPECT_EQ(ch_set_profile_addr(p, 1, 0, "a@example.net"), 23);
    EXPECT_EQ(ch_set_profile_addr(p, 1, 3, "a@example.net"), 23);
    EXPECT_EQ(ch_rm_profile_all_addr(p, 4), 23);
    EXPECT_EQ(ch_set_default_profile_addr(p, 4), 23);
    EXPECT_EQ(ch_get_profile_addr(p, 4, buf), 23);
}

// For a user profile the default is an empty list, so going back to the default does the same as
// removing all. Both answer 4 when the list is already empty.
TEST_F(Addresses, RemoveAllAndUserDefault) {
    EXPECT_EQ(ch_rm_profile_all_addr(p, 1), 4);
    EXPECT_EQ(ch_set_default_profile_addr(p, 1), 4);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 1, "a@example.net"), 0);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 1, "b@example.net"), 0);
    EXPECT_EQ(ch_rm_profile_all_addr(p, 1), 0);
    EXPECT_TRUE(listed_addrs(p, 1).empty());
    ASSERT_EQ(ch_set_profile_addr(p, 1, 1, "a@example.net"), 0);
    EXPECT_EQ(ch_set_default_profile_addr(p, 1), 0);
    EXPECT_TRUE(listed_addrs(p, 1).empty());
}

// The built-in profile's default is one address per transport, taken from the parameters. Setting
// the default drops extra addresses and also brings the address back after all have been removed.
TEST_F(Addresses, BuiltinDefaultIsTheParametersAddress) {
    ch_profile *b = builtin();
    const ch_duv_profile_param *param = ch_get_duv_profile_param();
    EXPECT_EQ(ch_set_default_profile_addr(b, 2), 4);  // only the default
    ASSERT_EQ(ch_set_profile_addr(b, 1, 2, "http://extra.example.net/"), 0);
    EXPECT_EQ(ch_set_default_profile_addr(b, 2), 0);
    EXPECT_EQ(listed_addrs(b, 2), Strings{param->default_http});
    ASSERT_EQ(ch_rm_profile_all_addr(b, 1), 0);
    EXPECT_EQ(ch_set_default_profile_addr(b, 1), 0);
    EXPECT_EQ(listed_addrs(b, 1), Strings{param->default_email});
}

// An address counts only if the profile's method includes its transport, and a mail address also
// needs a configured server.
TEST_F(Addresses, WorkingAddressNeedsTheTransportAndForMailAServer) {
    ch_set_profile_transport_method(p, 3);
    EXPECT_EQ(ch_profile_has_work_addr(p), 0);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 1, "a@example.net"), 0);
    EXPECT_EQ(ch_profile_has_work_addr(p), 0);  // no mail server
    ch_mail_server server{"smtp.example.net", 1};
    ASSERT_EQ(ch_set_mail_server(&server, 1), 0);
    // One usable transport is enough: the method is 3, and no HTTP address exists yet.
    EXPECT_EQ(ch_profile_has_work_addr(p), 1);
    ch_set_profile_transport_method(p, 2);
    // The mail address and server are still there, but method 2 leaves mail out.
    EXPECT_EQ(ch_profile_has_work_addr(p), 0);
    ASSERT_EQ(ch_set_profile_addr(p, 1, 2, "http://a.example.net/"), 0);
    EXPECT_EQ(ch_profile_has_work_addr(p), 1);
}

// One refused call; what serves just to name the row in failure output.
struct Refusal {
    const char *what;
    uint8_t add;
    uint16_t transport;
    std::string addr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Refusal;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

class RefusedAddresses : public Addresses, public ::testing::WithParamInterface<Refusal> {};

// A text that would break the lists, a mail header or the stored document,
// or that shares its first 200 characters with another, is never stored.
TEST_P(RefusedAddresses, Answer26AndStoreNothing) {
    const Refusal &r = GetParam();
    const std::string stem = r.transport == 2 ? "http://" + std::string(193, 'h') : std::string(200, 'm');
    ASSERT_EQ(ch_set_profile_addr(p, 1, r.transport, stem.c_str()), 0);  // 200 is fine
    // For the row with add 0, a text cut to 200 characters before the search would match the stem
    // and delete it; the list below shows that it does not.
    EXPECT_EQ(ch_set_profile_addr(p, r.add, r.transport, r.addr.c_str()), 26);
    EXPECT_EQ(listed_addrs(p, r.transport), Strings{stem});
}

// The first three rows are one character too long (7 + 194 = 201 for the URL). The others are
// short, so that length cannot be what gets them refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAddresses,
    ::testing::Values(
        Refusal{"201 characters sharing 200 with a stored one", 1, 1, std::string(201, 'm')},
        Refusal{"removing 201 characters", 0, 1, std::string(201, 'm')},
        Refusal{"201-character URL", 1, 2, "http://" + std::string(194, 'h')},
        Refusal{"comma", 1, 1, "a@example.net,b@example.net"},
        Refusal{"line feed", 1, 1, "a@example.net\nBcc: b@example.net"},
        Refusal{"carriage return", 1, 1, "a@example.net\r"},
        Refusal{"tab", 1, 1, "a@\texample.net"},
        Refusal{"DEL", 1, 1, "a@example.net\x7f"},
        Refusal{"URL without scheme", 1, 2, "collector.example.net/x"},
        Refusal{"URL of another scheme", 1, 2, "ftp://collector.example.net/"},
        Refusal{"URL with comma", 1, 2, "http://a.example.net/,x"}));

// The scheme check ignores case. A null text is an error with 26, unlike the empty text, which
// answers 0.
TEST_F(Addresses, SchemeInAnyCaseAndNullText) {
    EXPECT_EQ(ch_set_profile_addr(p, 1, 2, "HTTPS://a.example.net/"), 0);
    EXPECT_EQ(ch_set_profile_addr(p, 1, 2, "Http://b.example.net/"), 0);
    TraceCapture trace;
    EXPECT_EQ(ch_set_profile_addr(p, 1, 1, nullptr), 26);
    EXPECT_TRUE(trace.has("CH-DB-ERROR", "Param addr is NULL."));
}

}  // namespace
