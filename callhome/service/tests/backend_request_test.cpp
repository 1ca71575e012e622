// The registration-info request: password scrambling against an independent
// MD5, the reply parser, and every path of the request through the doubles.
#include <wob/ch_backend.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "db/database_lock.h"
#include "doubles/service_doubles.h"
#include "service/backend_request.h"
#include "service/scrambler.h"
#include "service_build_settings.h"
#include "service_fixture.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

// The scrambling written from its description, on OpenSSL's MD5.
std::string reference_scramble(const std::string &password, const std::string &account,
                               const std::string &salt) {
    // The key text is cut at 63 characters, as scramble_password does with its buffer. The
    // 300-character account below depends on this.
    const std::string key_text = (salt + account).substr(0, 63);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key_text.data(), key_text.size(), digest, &n, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string key;
    // The key has the high nibble of each digest byte first, giving 32 digits for the 16 bytes of
    // an MD5.
    for (unsigned i = 0; i < n; ++i) key += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    std::string out;
    for (unsigned char c : password)
        for (unsigned nibble : {c & 15u, unsigned(c) >> 4}) {
            // The length of the output so far is the position of the next digit, and so also the
            // place in the key. The password's nibbles go low first, the opposite of the key's
            // digits.
            const std::size_t at = out.size();
            const unsigned k = at < 32 ? unsigned(std::stoi(key.substr(at, 1), nullptr, 16)) : 0;
            out += hex[nibble ^ k];
        }
    return out;
}

// Gives repeatable printable characters from 0x21 to 0x7e, beginning with '!' and 'F'. None of
// them is NUL, so a password of len characters is also len long for strnlen. The step of 37 shares
// no factor with 94, so no character repeats within the lengths used here.
std::string password_of(std::size_t len) {
    std::string p;
    for (std::size_t i = 0; i < len; ++i) p += char(0x21 + (i * 37) % 94);
    return p;
}

TEST(Scrambler, KnownAnswersAgainstAnIndependentMd5) {
    const std::string salt = "Te$t-salt!";
    const std::string long_account(300, 'x');
    // The empty account leaves the salt alone as key text, and the long one overruns the 63
    // characters.
    for (const std::string &account : {std::string("acct-42"), std::string(""), long_account})
        for (std::size_t len : {0, 1, 16, 17, 31}) {
            char field[64] = {};
            const std::string clear = password_of(len);
            std::memcpy(field, clear.data(), len);
            ASSERT_EQ(wob::db::scramble_password(field, account.c_str(), salt.c_str()), 0);
            EXPECT_EQ(std::string(field), reference_scramble(clear, account, salt))
                << "length " << len << ", account of " << account.size();
            // Checks the length apart from the reference: two digits for each byte, with the
            // terminator right behind them.
            EXPECT_EQ(std::strlen(field), 2 * len);
        }
}

TEST(Scrambler, TheBuildSaltKeysThePublicForm) {
    char field[64] = "secret";
    ASSERT_EQ(generate_encrypted_pwd(field, "acct"), 0);
    EXPECT_EQ(std::string(field), reference_scramble("secret", "acct", WOB_BACKEND_SALT));
}

TEST(Scrambler, APasswordOverThirtyOneBytesIsWipedAndRefused) {
    TraceCapture trace;
    // 32 is the first length refused, and 63 the longest that still leaves a terminator in the
    // field.
    for (std::size_t len : {32, 40, 63}) {
        char field[64] = {};
        std::memcpy(field, password_of(len).data(), len);
        EXPECT_EQ(wob::db::scramble_password(field, "a", "0123456789"), 26) << len;
        // Compares all 64 bytes, so a wipe that only cleared the first character would fail.
        EXPECT_EQ(std::memcmp(field, std::string(64, '\0').data(), 64), 0) << len;
    }
    EXPECT_TRUE(trace.has("CH-API-ERROR", "password too long!"));
}

// Parses with a zeroed context and returns a copy of the reply, so fields that the text does not
// mention read as zero or empty.
ch_backend_status parse(const std::string &reply, unsigned *rc) {
    ch_backend_parse_ctx ctx{};
    *rc = parse_resp_info(&ctx, reply.c_str());
    return ctx.reply;
}

// Put in front of the replies that are meant to parse; one without it is refused, as
// TextsTheReaderRefusesGive27 shows.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The same element name occurs in several sections: email under srContact and notificationEmails,
// lastUpdateTime under inventoryInfo and configInfo. Each must end up in the field of its own
// section.
TEST(BackendReply, SectionsRouteTheirElements) {
    const std::string reply = kDecl +
        "<resp><result>succeeded</result><message><![CDATA[all good]]></message>"
        "<registration><status>registered</status><description>ok &amp; fine</description>"
        "<registrationTime>2026-01-02</registrationTime><source>web</source>"
        "<contractNumber>C-1</contractNumber><contractExpirationTime>2027</contractExpirationTime>"
        "</registration>"
        "<srContact><firstName>A</firstName><lastName>B</lastName><vuzId>v1</vuzId>"
        "<email>c@x</email><phone>123</phone></srContact>"
        "<notificationEmails><email>n1@x</email><email>n2@x</email></notificationEmails>"
        "<latestEventInfo><eventType>Syslog</eventType><eventReceiptTime>t0</eventReceiptTime>"
        "</latestEventInfo>"
        "<inventoryInfo><lastUpdateTime>inv-t</lastUpdateTime></inventoryInfo>"
        "<configInfo><lastUpdateTime>cfg-t</lastUpdateTime></configInfo>"
        "<nextRetry>500</nextRetry></resp>";
    // Starts as 1, so the check for 0 fails if the parser's result is not stored.
    unsigned rc = 1;
    const ch_backend_status s = parse(reply, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(s.result, 1);
    EXPECT_STREQ(s.error_str, "all good");
    EXPECT_STREQ(s.reg_status, "registered");
    EXPECT_STREQ(s.reg_status_desc, "ok & fine");
    EXPECT_STREQ(s.reg_time, "2026-01-02");
    EXPECT_STREQ(s.reg_source, "web");
    EXPECT_STREQ(s.contract_num, "C-1");
    EXPECT_STREQ(s.contract_expiration_time, "2027");
    // First and last name arrive as two elements and are joined with a comma and a space.
    EXPECT_STREQ(s.duv_contact_name, "A, B");
    EXPECT_STREQ(s.duv_contact_vuzid, "v1");
    EXPECT_STREQ(s.duv_contact_email, "c@x");
    EXPECT_STREQ(s.duv_contact_phone, "123");
    EXPECT_STREQ(s.notify_emails[0], "n1@x");
    EXPECT_STREQ(s.notify_emails[1], "n2@x");
    EXPECT_STREQ(s.notify_emails[2], "");
    // Put together from the event type and the receipt time of the latest event.
    EXPECT_STREQ(s.last_event, "Syslog message at t0");
    EXPECT_STREQ(s.inventory_last_update_time, "inv-t");
    EXPECT_STREQ(s.config_last_update_time, "cfg-t");
}

TEST(BackendReply, ResultWordsAndBoundedTraces) {
    struct Case {
        std::string content;
        uint8_t result;
        bool unsupported;
    };
    // A leading part of "succeeded" counts as success, the empty text included, and "fail" as
    // failure without a complaint. "succeededX" is longer than the word, so it is unsupported and
    // gives 0.
    for (const Case &c : {Case{"succeeded", 1, false}, Case{"", 1, false}, Case{"succ", 1, false},
                          Case{"failed", 0, false}, Case{"fail", 0, false},
                          Case{"succeededX", 0, true}, Case{"bogus", 0, true}}) {
        // A new capture for each case, so that a trace from an earlier one is not counted.
        TraceCapture trace;
        unsigned rc = 1;
        const auto s = parse(kDecl + "<r><result>" + c.content + "</result><x>tail</x></r>", &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(s.result, c.result) << c.content;
        char expected[64];
        // The width of 12 pads on the left, so "bogus" is expected behind seven spaces.
        std::snprintf(expected, sizeof expected, "Unsupported result tag value, \"%12s\"",
                      c.content.c_str());
        EXPECT_EQ(trace.has("CH-API-TRACE", expected), c.unsupported) << c.content;
    }
}

TEST(BackendReply, OverlongValuesAreCutAndNamed) {
    TraceCapture trace;
    std::string emails;
    // Eleven addresses, user0 to user10, for ten places: the last one has to be dropped and named
    // in the trace.
    for (int i = 0; i < 11; ++i) emails += "<email>user" + std::to_string(i) + "@example.org</email>";
    unsigned rc = 1;
    const auto s = parse(kDecl + "<r><registration><status>" + std::string(40, 's') +
                             "</status></registration><srContact><firstName>" +
                             std::string(40, 'f') + "</firstName></srContact>"
                             "<notificationEmails>" + emails + "</notificationEmails>"
                             "<email>stray@x</email><lastUpdateTime>t</lastUpdateTime></r>",
                         &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(std::string(s.reg_status), std::string(31, 's'));
    // The separator is written even though the reply has no last name.
    EXPECT_EQ(std::string(s.duv_contact_name), std::string(31, 'f') + ", ");
    EXPECT_STREQ(s.notify_emails[9], "user9@example.org");
    EXPECT_TRUE(trace.has("CH-API-ERROR", "String for field reg_status will be truncated."));
    EXPECT_TRUE(trace.has("CH-API-ERROR", "String for field duv_contact_first_name will be truncated."));
    EXPECT_TRUE(trace.has("CH-API-ERROR", "Could not save notify email user10@example.org, exceed max count 10"));
    // Outside every list section the last section still counts.
    EXPECT_TRUE(trace.has("CH-API-ERROR", "Parse zone 2 not support last update time."));
}

TEST(BackendReply, TextsTheReaderRefusesGive27) {
    // One text without the declaration, one whose result element is not closed, and an empty one.
    for (const std::string &reply : {std::string("<r><result>succeeded</result></r>"),
                                    kDecl + "<r><result>succeeded</r>", std::string("")}) {
        // Starts as 0, so a refusal that was not reported would show.
        unsigned rc = 0;
        parse(reply, &rc);
        EXPECT_EQ(rc, 27u) << reply;
    }
}

class BackendRequest : public ::testing::Test {
protected:
    // The doubles keep their settings and recorded calls between tests, so they are reset on both
    // sides of each one.
    void SetUp() override { wob::doubles::service_reset(); }
    void TearDown() override { wob::doubles::service_reset(); }

    ch_backend_request request(const char *profile = "p1", const char *password = "pw") {
        // Zeroed and then filled within each field's size. The 40-character password used below
        // fits the field whole, so it is the scrambling that refuses it and not this copy that
        // shortens it.
        ch_backend_request r{};
        std::snprintf(r.profile_name, sizeof r.profile_name, "%s", profile);
        std::snprintf(r.account_id, sizeof r.account_id, "%s", "acct");
        std::snprintf(r.password, sizeof r.password, "%s", password);
        return r;
    }
};

TEST_F(BackendRequest, SendsOnlyToHttpsAndFillsTheReply) {
    // Two of the four addresses are https, one of them in capitals, so the scheme has to be
    // matched without regard to case. The order and the comma after each address are kept.
    wob::doubles::set_backend_collect(0, "http://plain/,HTTPS://a/x,ftp://b/,https://c/,");
    wob::doubles::set_http_reply(0, (kDecl + "<r><result>succeeded</result></r>").c_str());
    ch_backend_request req = request();
    ch_backend_status reply;
    // Filled with 0xff, so a field that the request leaves unwritten cannot pass for an empty one.
    std::memset(&reply, 0xff, sizeof reply);
    ASSERT_EQ(ch_request_backend_status(&req, &reply), 0u);
    EXPECT_EQ(reply.result, 1);
    EXPECT_STREQ(reply.reg_status, "");
    EXPECT_EQ(wob::doubles::last_sent_urls(), "HTTPS://a/x,https://c/,");
    const std::string scrambled = reference_scramble("pw", "acct", WOB_BACKEND_SALT);
    // The caller's own request is changed: after the call it holds the scrambled password in place
    // of the clear one.
    EXPECT_STREQ(req.password, scrambled.c_str());
    EXPECT_EQ(wob::doubles::last_backend_request().password, scrambled);
    EXPECT_EQ(wob::doubles::last_sent_body(), "<msg>" + scrambled + "</msg>");
    // None of the calls recorded by the doubles may happen with the database lock held, the
    // sending included.
    for (const auto &c : wob::doubles::service_calls()) EXPECT_FALSE(c.lock_held) << c.name;
}

TEST_F(BackendRequest, EveryFailureAnswersItsCodeWithTheReplyZeroed) {
    using wob::doubles::set_backend_collect;
    using wob::doubles::set_build_fails;
    using wob::doubles::set_http_reply;
    const std::string ok_reply = kDecl + "<r><result>succeeded</result></r>";
    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *password;
        unsigned rc;
        bool sent;
    };
    // sent tells whether a case gets as far as sending. A disabled service, an unknown profile, a
    // missing https address, a failed build and an overlong password all stop before it, while the
    // last kinds of failure concern the answer.
    const Case cases[] = {
        {"service disabled", [] { set_backend_collect(35, nullptr); }, "pw", 35, false},
        {"no such profile", [] { set_backend_collect(18, nullptr); }, "pw", 18, false},
        {"no https url", [] { set_backend_collect(0, "http://a/,"); }, "pw", 12, false},
        {"no url at all", [] { set_backend_collect(0, nullptr); }, "pw", 12, false},
        {"build fails", [] { set_backend_collect(0, "https://a/,"); set_build_fails(true); }, "pw",
         1, false},
        {"send fails", [] { set_backend_collect(0, "https://a/,"); set_http_reply(7, nullptr); },
         "pw", 7, true},
        {"no reply text", [] { set_backend_collect(0, "https://a/,"); set_http_reply(0, nullptr); },
         "pw", 27, true},
        {"no declaration", [] { set_backend_collect(0, "https://a/,"); set_http_reply(0, "<r/>"); },
         "pw", 27, true},
        {"password too long", [&] { set_backend_collect(0, "https://a/,"); set_http_reply(0, ok_reply.c_str()); },
         "0123456789012345678901234567890123456789", 26, false},
    };
    for (const Case &c : cases) {
        // Clears the recorded calls as well as the settings, since the search for a send below
        // must see this case alone.
        wob::doubles::service_reset();
        c.arrange();
        ch_backend_request req = request("p1", c.password);
        ch_backend_status reply;
        std::memset(&reply, 0xff, sizeof reply);
        EXPECT_EQ(ch_request_backend_status(&req, &reply), c.rc) << c.what;
        // Compares the whole structure, so a reply that was filled only in part before the failure
        // is noticed too.
        EXPECT_EQ(std::memcmp(&reply, std::string(sizeof reply, '\0').data(), sizeof reply), 0)
            << c.what;
        // The clear password must be gone from the request after every failure, including those
        // found before anything is built.
        EXPECT_EQ(std::string(req.password).find(c.password), std::string::npos) << c.what;
        bool sent = false;
        // Looks through all recorded calls, because the send need not be the last of them.
        for (const auto &call : wob::doubles::service_calls())
            sent = sent || call.name == "ch_send_http_msg_no_retry";
        EXPECT_EQ(sent, c.sent) << c.what;
    }
}

TEST_F(BackendRequest, AnEmptyProfileNameAsksForTheBuiltInProfile) {
    // The body runs in a child, so its result reaches this test through r, which is checked at the
    // end.
    const auto r = qel::test::run_in_child([&] {
        wob::test::fresh_service();
        // An answer of 18 ends the request early. That is enough here, as the profile name has
        // been recorded by then.
        wob::doubles::set_backend_collect(18, nullptr);
        ch_backend_request req = request("", "");
        ch_backend_status reply;
        EXPECT_EQ(ch_request_backend_status(&req, &reply), 18u);
        EXPECT_EQ(wob::doubles::last_backend_request().profile_name, wob::test::builtin_name());
        // An empty password has nothing to scramble and stays empty.
        EXPECT_STREQ(wob::doubles::last_backend_request().password, "");
    });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
}

}  // namespace
