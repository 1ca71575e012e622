// The configuration record: text settings, numbers, mail servers and the
// copy a message is built from.
#include <wob/ch_db.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/config_record.h"
#include "db_build_settings.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

// The record is one object shared by the whole process, so each test starts by resetting it;
// otherwise values set by one test would change the answers of the next.
class ConfigRecord : public ::testing::Test {
protected:
    void SetUp() override { ch_init_database(); }
};

TEST_F(ConfigRecord, FreshRecordHasTheDefaults) {
    ch_config_record *db = ch_get_database();
    // Dirties the record first, so that the comparison proves the reset wipes old content.
    db->site_id[0] = 'x';
    ch_init_database();
    ch_config_record want{};
    want.rate_limit = 20;
    // Compares the whole record, so a field with a default other than zero fails here until it is
    // set in want, as rate_limit is.
    EXPECT_EQ(std::memcmp(db, &want, sizeof want), 0);
    EXPECT_EQ(ch_get_service_status(), 0);
    EXPECT_EQ(ch_get_rate_limit(), 20u);
    EXPECT_EQ(ch_get_data_privacy_level(), 0);
    EXPECT_FALSE(ch_is_mail_server_set());
    EXPECT_FALSE(ch_is_contact_email_set());
    EXPECT_FALSE(ch_is_feature_ready());
}

// Describes one text setting by its functions, so that the same tests run over all of them. The
// field function gives the raw storage, because bytes after the NUL do not show through the
// getter. The width includes the NUL.
struct TextSetting {
    const char *words;
    int (*set)(const char *);
    void (*get)(char *);
    int (*set_default)(void);
    size_t width;
    char *(*field)();
    bool refuses_control;
};

// Builds the function names from the field's name: site_id gives ch_set_site_id, ch_get_site_id
// and ch_set_default_site_id. A setting fits the table only if its functions and its field share
// that name. The lambda captures nothing, which is what lets it convert to a plain function
// pointer.
#define TEXT_SETTING(name, words, checked)                                                  \
    TextSetting {                                                                           \
        words, ch_set_##name, ch_get_##name, ch_set_default_##name,                         \
            sizeof(ch_config_record::name), [] { return ch_get_database()->name; }, checked \
    }

// The words must match the trace texts exactly, since the tests build the expected messages from
// them. They must also differ from each other, because they become the test names. The two
// settings marked true are those that refuse control characters.
const TextSetting kTextSettings[] = {
    TEXT_SETTING(http_vrf, "http vrf", false),
    TEXT_SETTING(email_vrf, "email vrf", false),
    TEXT_SETTING(from_addr, "sender from addr", true),
    TEXT_SETTING(reply_to_addr, "reply-to addr", true),
    TEXT_SETTING(phone_number, "phone number", false),
    TEXT_SETTING(street_addr, "street addr", false),
    TEXT_SETTING(customer_id, "customer id", false),
    TEXT_SETTING(contract_id, "contract id", false),
    TEXT_SETTING(site_id, "site id", false),
};

class TextSettings : public ConfigRecord, public ::testing::WithParamInterface<TextSetting> {
protected:
    std::string got() const {
        // Filled with 0xAA so that a getter that wrote nothing, or no NUL, gives a wrong text
        // instead of an empty one.
        std::string out(GetParam().width, '\xAA');
        GetParam().get(out.data());
        return out.substr(0, out.find('\0'));
    }
};

TEST_P(TextSettings, StoresComparesAndCuts) {
    const TextSetting &s = GetParam();
    const std::string words = s.words;
    TraceCapture trace;
    EXPECT_EQ(s.set("value-1"), 0);
    // 4 means that the value is already stored. The set line is traced before the comparison, so
    // this call leaves two messages and the four below come from three calls.
    EXPECT_EQ(s.set("value-1"), 4);
    EXPECT_EQ(got(), "value-1");
    EXPECT_EQ(trace.messages(),
              (std::vector<std::string>{
                  "Set " + words + " as \"value-1\"", "Set " + words + " as \"value-1\"",
                  "Set " + words + ", config no change", "Get " + words + " \"value-1\""}));

    // Longer than the field: stored cut, the rest of the field zero; the
    // whole text never equals the stored one.
    const std::string longer(s.width + 40, 'z');
    EXPECT_EQ(s.set(longer.c_str()), 0);
    EXPECT_EQ(s.set(longer.c_str()), 0);
    EXPECT_EQ(got(), longer.substr(0, s.width - 1));
    EXPECT_EQ(s.set("ab"), 0);
    // Checks the raw field over its full width: a copy that stopped at the NUL would leave 'z'
    // bytes of the longer text behind it.
    EXPECT_EQ(std::string(s.field(), s.width), std::string("ab") + std::string(s.width - 2, '\0'));

    // A null text stores "" and never equals, not even "".
    EXPECT_EQ(s.set(nullptr), 0);
    EXPECT_EQ(got(), "");
    EXPECT_EQ(s.set(nullptr), 0);
    EXPECT_EQ(s.set(""), 4);

    trace.clear();
    // The default of each of these settings is the empty text, which the field already holds here.
    EXPECT_EQ(s.set_default(), 4);
    EXPECT_EQ(s.set("v"), 0);
    EXPECT_EQ(s.set_default(), 0);
    EXPECT_EQ(got(), "");
    EXPECT_EQ(trace.messages()[0], "Set " + words + " to default");
}

TEST_P(TextSettings, ControlCharactersOnlyWhereTheTextReachesMail) {
    const TextSetting &s = GetParam();
    EXPECT_EQ(s.set("kept@example.com"), 0);
    // Covers a control character in the middle, at the end and at the start, as well as DEL, which
    // lies above the printable characters and needs its own check.
    for (const char *bad : {"a\r\nBcc: x@example.com", "a\n", "\tab", "a\x01", "a\x7f"}) {
        TraceCapture trace;
        const int rc = s.set(bad);
        if (s.refuses_control) {
            EXPECT_EQ(rc, 26) << s.words;
            EXPECT_EQ(trace.lines().size(), 1u);  // the refused text is not traced
            EXPECT_TRUE(trace.has("CH-DB-ERROR", "Input " + std::string(s.words) + " invalid."));
            // A refusal must leave the earlier value in place, not clear it.
            EXPECT_EQ(got(), "kept@example.com");
        } else {
            // Settings without the check store each of these texts; the answer is 0 and not 4
            // because each differs from the one before.
            EXPECT_EQ(rc, 0) << s.words;
        }
    }
    // A check that compared plain char values with 0x20 would refuse these where char is signed,
    // as the bytes are negative there.
    EXPECT_EQ(s.set("\xc3\xa9t\xc3\xa9"), 0);  // bytes above 0x7f are text
}

INSTANTIATE_TEST_SUITE_P(All, TextSettings, ::testing::ValuesIn(kTextSettings),
                         [](const auto &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "reply-to addr" becomes "reply_to_addr".
                             std::string n = info.param.words;
                             for (char &c : n)
                                 if (c == ' ' || c == '-') c = '_';
                             return n;
                         });

// The address and port can be set together or singly. The joint setter answers 4 only when both
// halves are unchanged, while each single setter compares just its own half. Each form has its own
// trace wording, which is why the full message list is compared.
TEST_F(ConfigRecord, HttpProxyHalves) {
    TraceCapture trace;
    EXPECT_EQ(ch_set_http_proxy("proxy.example.com", 8080), 0);
    EXPECT_EQ(ch_set_http_proxy("proxy.example.com", 8080), 4);
    EXPECT_EQ(ch_set_http_proxy("proxy.example.com", 3128), 0);  // either half differs
    EXPECT_EQ(ch_set_http_proxy_addr("proxy.example.com"), 4);
    EXPECT_EQ(ch_set_http_proxy_port(3128), 4);
    EXPECT_EQ(ch_set_http_proxy_addr("other"), 0);
    EXPECT_EQ(ch_set_http_proxy_port(1), 0);
    char addr[65];
    uint16_t port = 0;
    ch_get_http_proxy(addr, &port);
    EXPECT_STREQ(addr, "other");
    EXPECT_EQ(port, 1);
    const std::vector<std::string> want = {
        "Set http proxy as addr \"proxy.example.com\", port 8080",
        "Set http proxy as addr \"proxy.example.com\", port 8080",
        "Set http proxy, config no change",
        "Set http proxy as addr \"proxy.example.com\", port 3128",
        "Set http proxy addr as \"proxy.example.com\"",
        "Set http proxy addr, config no change",
        "Set http proxy port as 3128",
        "Set http proxy port, config no change",
        "Set http proxy addr as \"other\"",
        "Set http proxy port as 1",
        "Get http proxy, addr \"other\", port 1",
    };
    EXPECT_EQ(trace.messages(), want);

    const std::string longer(100, 'p');
    EXPECT_EQ(ch_set_http_proxy(longer.c_str(), 1), 0);
    // The port is unchanged, so the 0 comes from the address alone: the full 100 characters are
    // compared with the 64 that were stored.
    EXPECT_EQ(ch_set_http_proxy(longer.c_str(), 1), 0);
    EXPECT_EQ(std::string(ch_get_database()->http_proxy_addr), longer.substr(0, 64));
    EXPECT_EQ(ch_set_default_http_proxy(), 0);
    // The second reset finds the proxy already at its default.
    EXPECT_EQ(ch_set_default_http_proxy(), 4);
}

// Accepted values run from 1 to 60, and the steps try both sides of each end. The value is traced
// before it is checked, so a refused one appears in the trace too, and the largest uint32_t shows
// as -1 because it is printed as a signed number.
TEST_F(ConfigRecord, RateLimitRange) {
    TraceCapture trace;
    struct Step {
        uint32_t value;
        int rc;
    } steps[] = {{0, 28}, {61, 28}, {static_cast<uint32_t>(-1), 28}, {60, 0}, {60, 4}};
    for (const Step &s : steps) EXPECT_EQ(ch_set_rate_limit(s.value), s.rc) << s.value;
    // Shows that the refused values left no mark, and adds the last of the expected messages.
    EXPECT_EQ(ch_get_rate_limit(), 60u);
    EXPECT_EQ(trace.messages(),
              (std::vector<std::string>{
                  "Set rate limit as 0", "Input rate limit invalid.", "Set rate limit as 61",
                  "Input rate limit invalid.", "Set rate limit as -1", "Input rate limit invalid.",
                  "Set rate limit as 60", "Set rate limit as 60", "Get rate limit value 60"}));
    // The lower end of the range, so that 0 is the one small value refused.
    EXPECT_EQ(ch_set_rate_limit(1), 0);
    EXPECT_EQ(ch_set_default_rate_limit(), 0);
    EXPECT_EQ(ch_set_default_rate_limit(), 4);
    EXPECT_EQ(ch_get_rate_limit(), 20u);
}

// The feature is ready only when the service status is exactly 1 and a contact email is set; the
// two conditions are broken one at a time.
TEST_F(ConfigRecord, DataPrivacyLevelAndFeatureReady) {
    EXPECT_EQ(ch_set_data_privacy_level(0xffff), 0);  // no range
    EXPECT_EQ(ch_set_data_privacy_level(0xffff), 4);
    EXPECT_EQ(ch_get_data_privacy_level(), 0xffff);
    EXPECT_EQ(ch_set_default_data_privacy_level(), 0);
    EXPECT_EQ(ch_set_default_data_privacy_level(), 4);

    ch_config_record *db = ch_get_database();
    // Written straight into the record, so the test does not depend on a setter for the contact
    // email.
    std::strcpy(db->contact_email, "ops@example.com");
    {
        TraceCapture trace;
        EXPECT_TRUE(ch_is_contact_email_set());
        EXPECT_EQ(trace.messages(), std::vector<std::string>{"Contact email already set"});
    }
    // 2 and 255 catch a check that takes any nonzero status as enabled.
    for (uint8_t status : {0, 2, 255}) {
        db->service_status = status;
        EXPECT_FALSE(ch_is_feature_ready()) << int(status);  // only 1 is enabled
    }
    db->service_status = 1;
    EXPECT_TRUE(ch_is_feature_ready());
    db->contact_email[0] = '\0';
    // The status is still 1, so the missing email alone makes the difference.
    EXPECT_FALSE(ch_is_feature_ready());
}

// The five slots as "name/priority" texts, free slots as "-".
std::vector<std::string> slots() {
    std::vector<std::string> out;
    for (const ch_mail_server &s : ch_get_database()->mail_servers) {
        if (s.name[0] == '\0') {
            const ch_mail_server zero{};
            // A free slot must be zero throughout: a leftover priority or name tail would not show
            // in the "-". EXPECT is used because ASSERT cannot be used in a function that returns
            // a value.
            EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);  // zero-filled
            out.push_back("-");
        } else {
            out.push_back(std::string(s.name) + "/" + std::to_string(s.priority));
        }
    }
    return out;
}

ch_mail_server server(const char *name, uint32_t priority) {
    // Starting from zero and copying at most size - 1 bytes keeps the name terminated and its tail
    // zero, which the byte comparisons below rely on.
    ch_mail_server s{};
    std::strncpy(s.name, name, sizeof s.name - 1);
    s.priority = priority;
    return s;
}

// An add of 1 inserts the server or changes its priority; 0 removes it by name.
int set_server(const char *name, uint32_t priority, uint8_t add) {
    const ch_mail_server s = server(name, priority);
    return ch_set_mail_server(&s, add);
}

// The five slots stay in ascending priority with the free ones at the end, whatever is added,
// moved or removed.
TEST_F(ConfigRecord, MailServersStaySortedAndCompact) {
    EXPECT_EQ(set_server("A", 50, 1), 0);
    EXPECT_EQ(set_server("B", 10, 1), 0);
    EXPECT_EQ(set_server("C", 50, 1), 0);
    EXPECT_EQ(set_server("D", 100, 1), 0);
    // Added as A, B, C, D; B moves to the front with 10, and C, equal to A at 50, goes behind it.
    EXPECT_EQ(slots(), (std::vector<std::string>{"B/10", "A/50", "C/50", "D/100", "-"}));
    EXPECT_TRUE(ch_is_mail_server_set());
    EXPECT_EQ(set_server("A", 50, 1), 4);
    // A known name with a new priority moves the entry and does not take a second slot. A lands
    // before D although D had priority 100 first, so a tie is not settled by who got the priority
    // first.
    EXPECT_EQ(set_server("A", 100, 1), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>{"B/10", "C/50", "A/100", "D/100", "-"}));
    EXPECT_EQ(set_server("a", 100, 0), 30);  // names compare with case
    EXPECT_EQ(set_server("C", 1, 0), 0);     // removal ignores the priority
    EXPECT_EQ(slots(), (std::vector<std::string>{"B/10", "A/100", "D/100", "-", "-"}));

    // The priority must lie in 1 to 100 even for a removal, which otherwise ignores it. It is
    // checked before the name is looked up: the unknown X answers 29 with 0 and 30 with 5.
    EXPECT_EQ(set_server("X", 0, 0), 29);
    EXPECT_EQ(set_server("X", 5, 0), 30);
    EXPECT_EQ(set_server("X", 101, 1), 29);
    EXPECT_EQ(set_server("E", 1, 1), 0);
    EXPECT_EQ(set_server("F", 2, 1), 0);
    // All five slots are taken. G is refused although its 3 would sort before B/10; no server is
    // pushed out for it.
    EXPECT_EQ(set_server("G", 3, 1), 31);
    EXPECT_EQ(slots(), (std::vector<std::string>{"E/1", "F/2", "B/10", "A/100", "D/100"}));
    EXPECT_EQ(ch_set_default_mail_servers(), 0);
    // Unlike the other settings, this reset answers 0 even when nothing is left to clear.
    EXPECT_EQ(ch_set_default_mail_servers(), 0);
    EXPECT_EQ(slots(), (std::vector<std::string>(5, "-")));
    EXPECT_FALSE(ch_is_mail_server_set());
}

// Empty names, names with control characters and names that fill the array without a NUL are
// refused with 26, and the one stored server stays as it was.
TEST_F(ConfigRecord, MailServerNamesThatCannotReachTheUrl) {
    EXPECT_EQ(set_server("ok.example.com", 7, 1), 0);
    for (const char *bad : {"", "mx\r\n.example.com", "mx\x01", "mx\x7f"})
        EXPECT_EQ(set_server(bad, 7, 1), 26) << bad;
    ch_mail_server unterminated;
    // Fills the whole array, so the name has no end inside it.
    std::memset(unterminated.name, 'm', sizeof unterminated.name);
    unterminated.priority = 7;
    EXPECT_EQ(ch_set_mail_server(&unterminated, 1), 26);
    EXPECT_EQ(slots(), (std::vector<std::string>{"ok.example.com/7", "-", "-", "-", "-"}));

    // Bytes after the name's NUL are not stored.
    ch_mail_server dirty = server("mx", 9);
    // The NUL of "mx" is at index 2, so the filler starts at 3.
    std::memset(dirty.name + 3, 'Q', sizeof dirty.name - 3);
    EXPECT_EQ(ch_set_mail_server(&dirty, 1), 0);
    ch_config_record want{};
    // With priority 9 it sorts behind ok.example.com/7, into slot 1.
    want.mail_servers[1] = server("mx", 9);
    EXPECT_EQ(std::memcmp(&ch_get_database()->mail_servers[1], &want.mail_servers[1],
                          sizeof(ch_mail_server)),
              0);
}

// The walk hands each result back as the cursor for the next call, starting from an empty name.
TEST_F(ConfigRecord, MailServerWalk) {
    ch_mail_server e{};
    EXPECT_EQ(ch_get_mail_server(&e), 6);  // none configured
    for (auto [name, prio] : {std::pair{"A", 50}, {"B", 10}, {"C", 50}, {"D", 100}})
        ASSERT_EQ(set_server(name, prio, 1), 0);
    // Taking out a middle entry checks that the walk meets no gap: the next step after A/50 is
    // D/100.
    ASSERT_EQ(set_server("C", 50, 0), 0);
    std::vector<std::string> walk;
    int rc;
    while ((rc = ch_get_mail_server(&e)) == 0)
        walk.push_back(std::string(e.name) + "/" + std::to_string(e.priority));
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(walk, (std::vector<std::string>{"B/10", "A/50", "D/100"}));

    // The cursor must match in both name and priority; A with 51 is as unknown as Z.
    ch_mail_server wrong_priority = server("A", 51);
    EXPECT_EQ(ch_get_mail_server(&wrong_priority), 5);
    ch_mail_server unknown = server("Z", 50);
    EXPECT_EQ(ch_get_mail_server(&unknown), 5);

    // All five, with the one trace line.
    for (auto [name, prio] : {std::pair{"E", 1}, {"F", 2}}) ASSERT_EQ(set_server(name, prio, 1), 0);
    // E/1 and F/2 fill the table, so no free slot marks the end and the walk must stop at the slot
    // count.
    ch_mail_server last = server("D", 100);
    EXPECT_EQ(ch_get_mail_server(&last), 6);  // the fifth slot is the last
    TraceCapture trace;
    ch_mail_server all[CH_MAIL_SERVER_COUNT];
    ch_get_mail_servers(all);
    EXPECT_EQ(std::memcmp(all, ch_get_database()->mail_servers, sizeof all), 0);
    EXPECT_EQ(trace.messages(), std::vector<std::string>{"Get mail servers."});
}

// The copy for a message takes the record as it is except for three addresses. In anonymous mode
// the contact and reply-to addresses are replaced. A configured sender is kept in both modes; an
// empty one takes the contact address of the copy, so it becomes the anonymous address when that
// mode is on.
TEST_F(ConfigRecord, CopiesForMessageBuilding) {
    ASSERT_LE(std::strlen(WOB_ANONYMOUS_ADDRESS), 200u);
    EXPECT_STREQ(ch_get_anonymous_addr(), WOB_ANONYMOUS_ADDRESS);
    ch_config_record *db = ch_get_database();
    std::strcpy(db->contact_email, "ops@example.com");
    std::strcpy(db->reply_to_addr, "reply@example.com");
    ASSERT_EQ(set_server("mx", 5, 1), 0);
    const ch_config_record stored = *db;

    struct Case {
        uint8_t anonymous;
        const char *from;  // configured sender
        const char *contact, *reply_to, *sender;
    } cases[] = {
        {0, "", "ops@example.com", "reply@example.com", "ops@example.com"},
        {0, "from@example.com", "ops@example.com", "reply@example.com", "from@example.com"},
        {1, "", WOB_ANONYMOUS_ADDRESS, WOB_ANONYMOUS_ADDRESS, WOB_ANONYMOUS_ADDRESS},
        {1, "from@example.com", WOB_ANONYMOUS_ADDRESS, WOB_ANONYMOUS_ADDRESS, "from@example.com"},
    };
    for (const Case &c : cases) {
        // The first case sets "" over "" and answers 4, so only a refusal counts as failure.
        ASSERT_NE(ch_set_from_addr(c.from), 26);
        // Taken after the sender is set, so that any later difference comes from the copying.
        const ch_config_record before = *db;
        ch_config_record copy;
        // A byte that the copying left unwritten would keep 0xAA and show up in the last
        // comparison of the loop.
        std::memset(&copy, 0xAA, sizeof copy);
        ch_cp_db_for_msg_build(c.anonymous, &copy);
        EXPECT_STREQ(copy.contact_email, c.contact);
        EXPECT_STREQ(copy.reply_to_addr, c.reply_to);
        EXPECT_STREQ(copy.from_addr, c.sender);
        EXPECT_EQ(std::memcmp(db, &before, sizeof before), 0);  // the record is not touched
        // Everything else is the record's, byte for byte.
        ch_config_record rest = copy;
        // Puts back the three addresses that may differ, so that one comparison covers the whole
        // rest of the record.
        std::memcpy(rest.contact_email, before.contact_email, sizeof rest.contact_email);
        std::memcpy(rest.reply_to_addr, before.reply_to_addr, sizeof rest.reply_to_addr);
        std::memcpy(rest.from_addr, before.from_addr, sizeof rest.from_addr);
        EXPECT_EQ(std::memcmp(&rest, &before, sizeof rest), 0);
    }
    // Compared with the state before the loop: setting the sender four times did not touch the
    // servers either.
    EXPECT_EQ(std::memcmp(stored.mail_servers, db->mail_servers, sizeof stored.mail_servers), 0);
}

}  // namespace
