// The persisted configuration document: a full database written, read into
// a fresh one and written again unchanged; the fresh document; what the
// reader does with odd values. Each database lives in a child process.
#include <wob/ch_em.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/nvconfig.h"
#include "service_fixture.h"
#include "test_support.h"
#include "trace_capture.h"

namespace {

using wob::test::builtin_name;
using wob::test::fresh_service;
using wob::test::nvconfig_now;

// A file that cannot be opened reads as "", so a caller that needs content has to check for it.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// the child goes on to exit.
void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// Zeroes the spec first, so fields not named here are 0 or empty. Texts too long for their field
// are cut and still terminated.
ch_event_spec spec(const char *type, const char *subtype, uint16_t kind, uint32_t severity,
                   const char *param) {
    ch_event_spec s{};
    std::snprintf(s.event_type, sizeof s.event_type, "%s", type);
    std::snprintf(s.event_subtype, sizeof s.event_subtype, "%s", subtype);
    s.event_subscribed_type = kind;
    s.event_severity = severity;
    std::snprintf(s.event_param, sizeof s.event_param, "%s", param);
    return s;
}

// Every setting away from its default, with the characters XML must escape.
void fill_every_setting() {
    // A failed ASSERT leaves only this function: the caller carries on with a half-filled
    // database, though the failure is already noted.
    ASSERT_EQ(ch_mgr_set_http_proxy("proxy&<q>.example", 8080), 0);
    ASSERT_EQ(ch_mgr_set_contact_email("ops&\"o'\"@example.org"), 0);
    ASSERT_EQ(ch_mgr_set_service_status(1), 0);
    ASSERT_EQ(ch_mgr_set_from_addr("from<x>@example.org"), 0);
    ASSERT_EQ(ch_mgr_set_reply_to_addr("reply'@example.org"), 0);
    ASSERT_EQ(ch_mgr_set_phone_number("+1 <555> & 12"), 0);
    ASSERT_EQ(ch_mgr_set_street_addr("1 \"Main\" & <Elm> St"), 0);
    ASSERT_EQ(ch_mgr_set_customer_id("cust&1"), 0);
    ASSERT_EQ(ch_mgr_set_contract_id("contract<2>"), 0);
    ASSERT_EQ(ch_mgr_set_site_id("site 'three'"), 0);
    ASSERT_EQ(ch_mgr_set_rate_limit(42), 0);
    ASSERT_EQ(ch_mgr_set_data_privacy_level(3), 0);
    ASSERT_EQ(ch_mgr_set_http_vrf("vrf&<a>"), 0);
    ASSERT_EQ(ch_mgr_set_email_vrf("mail-vrf"), 0);
    // The double answers 4 to a status it already has and starts at 1, so 0 is both a real change
    // and a success.
    ASSERT_EQ(ch_em_mgr_set_event_throttle_status(0), 0);
    // Given out of priority order on purpose of the later check: by rising priority the names are
    // m1.example.org (1), m<2> (2), a&b (3), m4.example.org (4) and m5 (100), so a&b is read back
    // at index 2.
    const ch_mail_server servers[] = {{"a&b", 3}, {"m1.example.org", 1}, {"m<2>", 2},
                                      {"m4.example.org", 4}, {"m5", 100}};
    for (const ch_mail_server &s : servers) ASSERT_EQ(ch_mgr_set_mail_server(&s, 1), 0) << s.name;

    ASSERT_EQ(ch_mgr_add_profile("Alpha&Co"), 0);
    ASSERT_EQ(ch_mgr_set_profile_msg_format("Alpha&Co", 2), 0);
    // Above the largest signed 32-bit value, 2147483647, so that the document shows how such a
    // limit is written: 4000000000 - 4294967296 = -294967296.
    ASSERT_EQ(ch_mgr_set_profile_msg_size_limit("Alpha&Co", 4000000000u), 0);
    ASSERT_EQ(ch_mgr_set_profile_anonymous("Alpha&Co", 1), 0);
    ASSERT_EQ(ch_mgr_set_profile_transport_method("Alpha&Co", 3), 0);
    // In these calls the third argument is 1 for a mail address and 2 for a URL. Two of each are
    // added, so that the lists in the document hold more than one entry.
    ASSERT_EQ(ch_mgr_set_profile_addr("Alpha&Co", 1, 1, "x@a.org"), 0);
    ASSERT_EQ(ch_mgr_set_profile_addr("Alpha&Co", 1, 1, "y&z@b.org"), 0);
    ASSERT_EQ(ch_mgr_set_profile_addr("Alpha&Co", 1, 2, "https://h1.example/a?b=1&c=<2>"), 0);
    ASSERT_EQ(ch_mgr_set_profile_addr("Alpha&Co", 1, 2, "http://h2.example/"), 0);
    // One subscription each of types 1, 2 and 4, with differing severities. The syslog pattern
    // carries & and < so that escaping is tried inside a subscription too.
    ch_event_spec specs[] = {spec("environment", "", 1, 3, ""),
                             spec("syslog", "", 2, 5, "link.*&<down>"),
                             spec("inventory", "full", 4, 1, "0 12 * * 1")};
    for (ch_event_spec &s : specs)
        ASSERT_EQ(ch_mgr_set_profile_subscribe_event("Alpha&Co", 1, &s), 0) << s.event_type;
    ASSERT_EQ(ch_mgr_add_profile("beta"), 0);
    ASSERT_EQ(ch_mgr_set_profile_status("beta", 0), 0);

    const std::string duv = builtin_name();
    ASSERT_EQ(ch_mgr_set_profile_status(duv.c_str(), 1), 0);
    ASSERT_EQ(ch_mgr_set_profile_transport_method(duv.c_str(), 1), 0);
    ASSERT_EQ(ch_mgr_set_profile_addr(duv.c_str(), 0, 1, "all"), 0);
    ASSERT_EQ(ch_mgr_set_profile_addr(duv.c_str(), 1, 1, "duv&me@example.org"), 0);
}

// Runs each piece of work in a child process, so a database never outlives its step. Variables the
// work changes are lost with the child; what the parent needs comes back through files in dir_ or
// the captured output.
class Nvconfig : public ::testing::Test {
protected:
    void in_child(const std::function<void()> &fn, const char *what = "") {
        const auto r = qel::test::run_in_child(fn);
        // The label and the child's description go into the failure text, which is how a failing
        // table case is told from the others.
        EXPECT_TRUE(r.ok()) << what << "\n" << qel::test::describe(r);
        output_ = r.output;
    }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    qel::test::TempDir dir_{"wob_nvconfig"};
    std::string output_;
};

// The first child saves the filled database as d1, the parent checks that text, and a second child
// reads it into a fresh database and saves d2. A setting that the writer or the reader loses or
// alters makes the two differ.
TEST_F(Nvconfig, AFullDatabaseReturnsExactlyAsSaved) {
    in_child([&] {
        fresh_service();
        fill_every_setting();
        write_file(path("d1.xml"), nvconfig_now());
    });
    const std::string d1 = read_file(path("d1.xml"));
    // Must stop the test here: on an empty text the size() - 23 below would wrap round and substr
    // would throw.
    ASSERT_FALSE(d1.empty());
    EXPECT_NE(d1.find("<mail_server priority=\"3\">a&amp;b</mail_server>\n"), std::string::npos);
    EXPECT_NE(d1.find("<profile_msg_size_limit>-294967296</profile_msg_size_limit>\n"),
              std::string::npos);
    EXPECT_NE(d1.find("<event_throttle>False</event_throttle>\n"), std::string::npos);
    // 23 characters are the 21 of the closing root tag and the two newlines after it.
    EXPECT_EQ(d1.substr(d1.size() - 23), "</call_home_nvconfig>\n\n");
    // Needs xmllint on the path; it exits with 0 only when the document parses as well-formed XML.
    EXPECT_EQ(std::system(("xmllint --noout " + path("d1.xml")).c_str()), 0);

    in_child([&] {
        fresh_service();
        ch_mgr_parse_nvconfig(d1.c_str());
        write_file(path("d2.xml"), nvconfig_now());
        ch_mail_server servers[CH_MAIL_SERVER_COUNT];
        ch_mgr_get_mail_servers(servers);
        // Third by priority, and back to a plain & after being stored as &amp;.
        EXPECT_STREQ(servers[2].name, "a&b");
    });
    // Compared as whole texts, so order and white space count as well as values.
    EXPECT_EQ(read_file(path("d2.xml")), d1);
}

TEST_F(Nvconfig, AFreshDatabaseWritesTheGoldenDocument) {
    in_child([&] {
        fresh_service();
        write_file(path("fresh.xml"), nvconfig_now());
    });
    // The golden file has to change together with any default or any detail of the written form.
    // The data directory macro must be a string literal, since it is joined to the file name by
    // the preprocessor's neighbour rule for literals.
    EXPECT_EQ(read_file(path("fresh.xml")), read_file(WOB_SERVICE_TEST_DATA "/nvconfig_fresh.xml"));
}

TEST_F(Nvconfig, NoDocumentWhenAPartCannotBeMade) {
    in_child([&] {
        fresh_service();
        wob::test::TraceCapture trace;
        // Makes the engine's part of the document come back null, which has to stop the save as a
        // whole rather than leave that part out.
        wob::doubles::set_ds_nvconfig(nullptr);
        ch_mgr_save_nvconfig();
        EXPECT_TRUE(trace.has("CH-MGR-ERROR", "Fail to get nvconfig."));
        // A relative name, so this looks in the child's working directory for a file the save must
        // not have made.
        EXPECT_FALSE(std::ifstream("ch_config").good());
    });
}

// One document body (between the root tags) read into a fresh database,
// then a check of the result.
struct ReadCase {
    const char *what;
    std::string body;
    // Runs in the child after the document was read, against that child's database.
    std::function<void()> check;
};

// Adds the XML declaration and the root element. The declaration matters:
// TextWithoutDeclarationAppliesNothing shows that a text lacking it is refused.
std::string doc(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<call_home_nvconfig>\n" + body +
           "</call_home_nvconfig>\n\n";
}

// The name is fixed to u, which the checks look up; inner is placed after it, inside the same
// profile.
std::string user_profile(const std::string &inner) {
    return "<profile>\n<profile_name>u</profile_name>\n" + inner + "</profile>\n";
}

// Kind and severity are texts, not numbers, so that a case can write values such as "-1" or "12"
// exactly as they would stand in a document.
std::string subscription(const std::string &kind, const std::string &severity,
                         const std::string &type = "environment", const std::string &param = "") {
    return "<profile_event>\n<event_type>" + type + "</event_type>\n<event_subtype></event_subtype>\n"
           "<event_subscribed_type>" + kind + "</event_subscribed_type>\n<event_severity>" +
           severity + "</event_severity>\n<event_param>" + param + "</event_param>\n"
           "<event_expand_part></event_expand_part>\n<event_end></event_end>\n</profile_event>\n";
}

ch_event_spec first_subscription(const char *profile) {
    ch_event_spec s{};
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. On failure the spec is still returned.
    EXPECT_EQ(ch_mgr_get_profile_subscribe_event(profile, &s), 0);
    return s;
}

// Every case gets its own child and fresh database, so no case sees what another one read. The
// expected values are the reader's contract for odd input: it corrects the value or drops the
// element, and goes on with the rest.
TEST_F(Nvconfig, TheReaderMendsOrSkipsOddValues) {
    const std::string name67(67, 'm');
    // For the service flag, an empty text or a leading part of True counts as on, so "" and "Tr"
    // give 1, while "Truth" runs past the word and gives 0. The pattern case nests three {1,100}
    // repeats, up to 100 * 100 * 100 = 1000000 rounds; that subscription is dropped and the next
    // one becomes the first.
    const ReadCase cases[] = {
        {"empty service flag enables", "<call_home_service_enabled></call_home_service_enabled>\n",
         [] { EXPECT_EQ(ch_mgr_get_service_status(), 1); }},
        {"leading part of True", "<call_home_service_enabled>Tr</call_home_service_enabled>\n",
         [] { EXPECT_EQ(ch_mgr_get_service_status(), 1); }},
        {"neither word", "<call_home_service_enabled>Truth</call_home_service_enabled>\n",
         [] { EXPECT_EQ(ch_mgr_get_service_status(), 0); }},
        {"Fals is false", "<event_throttle>Fals</event_throttle>\n",
         [] { EXPECT_EQ(ch_em_mgr_get_event_throttle_status(), 0); }},
        {"67-character server name",
         "<mail_server priority=\"7\">" + name67 + "</mail_server>\n",
         [name67] {
             ch_mail_server s[CH_MAIL_SERVER_COUNT];
             ch_mgr_get_mail_servers(s);
             // All 67 characters have to come back, so a shorter limit anywhere between reader and
             // getter shows up here.
             EXPECT_EQ(std::string(s[0].name), name67);
             EXPECT_EQ(s[0].priority, 7u);
         }},
        {"kind 3 reads as normal, severity 12 as 9", user_profile(subscription("3", "12")),
         [] {
             const ch_event_spec s = first_subscription("u");
             // Kind 3 is not stored as given but falls back to 1, and severity 12 is brought down
             // to 9; the subscription itself is kept.
             EXPECT_EQ(s.event_subscribed_type, 1);
             EXPECT_EQ(s.event_severity, 9u);
         }},
        {"a pattern that would stall matching is skipped",
         user_profile(subscription("2", "5", "syslog", "((a{1,100}){1,100}){1,100}") +
                      subscription("2", "5", "syslog", "^LINK-3-UPDOWN.*")),
         [] { EXPECT_STREQ(first_subscription("u").event_param, "^LINK-3-UPDOWN.*"); }},
        {"negative severity reads as 9", user_profile(subscription("1", "-1")),
         [] { EXPECT_EQ(first_subscription("u").event_severity, 9u); }},
        {"format 3 is ignored",
         user_profile("<profile_msg_format>1</profile_msg_format>\n"
                      "<profile_msg_format>3</profile_msg_format>\n"),
         [] {
             // Starts at 0, which neither element holds, so the 1 must come from the profile: the
             // first element set it and the later 3 did not replace it.
             uint32_t f = 0;
             EXPECT_EQ(ch_mgr_get_profile_msg_format("u", &f), 0);
             EXPECT_EQ(f, 1u);
         }},
        {"list with trailing comma and empty pieces",
         user_profile("<profile_email_addr_list>a@x,,b@x,</profile_email_addr_list>\n"),
         [] {
             // The buffer is both question and answer: "" asks for the first address, and each
             // answer passed back in asks for the one after it. From "a@x,,b@x," this gives a@x,
             // then b@x, then 6 for no more, so the empty pieces made no entries.
             char addr[201] = "";
             EXPECT_EQ(ch_mgr_get_profile_addr("u", 1, addr), 0);
             EXPECT_STREQ(addr, "a@x");
             EXPECT_EQ(ch_mgr_get_profile_addr("u", 1, addr), 0);
             EXPECT_STREQ(addr, "b@x");
             EXPECT_EQ(ch_mgr_get_profile_addr("u", 1, addr), 6);
         }},
        {"empty list keeps the built-in default address",
         "<profile>\n<profile_name>" + builtin_name() +
             "</profile_name>\n<profile_http_addr_list></profile_http_addr_list>\n</profile>\n",
         [] {
             char addr[201] = "";
             // Asks for the first URL. The default must still be there, as an empty list element
             // does not clear it.
             EXPECT_EQ(ch_mgr_get_profile_addr(builtin_name().c_str(), 2, addr), 0);
             EXPECT_NE(std::string(addr), "");
         }},
        {"an existing name ignores that profile's elements",
         user_profile("") + "<profile>\n<profile_name>U</profile_name>\n"
                            "<profile_enabled>False</profile_enabled>\n</profile>\n",
         [] {
             // Starts at 0 so that the 1 has to come from the getter. The second profile is named
             // U, which matches u without regard to case, so its False must not reach the first
             // one.
             uint8_t on = 0;
             EXPECT_EQ(ch_mgr_get_profile_status("u", &on), 0);
             EXPECT_EQ(on, 1);
         }},
        {"elements outside a profile",
         "<profile_enabled>False</profile_enabled>\n<event_end></event_end>\n",
         [] { EXPECT_EQ(ch_mgr_is_profile_exist("u"), 0); }},
    };
    for (const ReadCase &c : cases) {
        in_child([&] {
            fresh_service();
            // The temporary document lives until the end of this statement, long enough for the
            // call but not for a pointer kept past it.
            ch_mgr_parse_nvconfig(doc(c.body).c_str());
            c.check();
        }, c.what);
    }
}

TEST_F(Nvconfig, TextWithoutDeclarationAppliesNothing) {
    in_child([&] {
        fresh_service();
        wob::test::TraceCapture trace;
        ch_mgr_parse_nvconfig("<call_home_nvconfig>\n<rate_limit>5</rate_limit>\n</call_home_nvconfig>\n");
        // Still the default of 20, not the 5 in the text, so nothing was applied before the
        // refusal.
        EXPECT_EQ(ch_mgr_get_rate_limit(), 20u);
        bool refused = false;
        // rfind from position 0 matches only at the start, which leaves the rest of the message
        // free to vary.
        for (const auto &m : trace.messages()) refused = refused || m.rfind("Fail to parse nvconfig", 0) == 0;
        EXPECT_TRUE(refused);
        // An empty text is reported by a message of its own, apart from the parse failure above.
        ch_mgr_parse_nvconfig("");
        EXPECT_TRUE(trace.has("CH-MGR-ERROR", "Get NULL on NVCONFIG parse."));
    });
}

}  // namespace
