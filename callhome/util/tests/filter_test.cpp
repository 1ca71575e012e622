// The configuration-output filter through its two exported calls.
#include <gtest/gtest.h>
#include <wob/wob_util.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The pointers borrow the strings' own buffers, so lines must outlive the result and stay
// unchanged while it is in use.
std::vector<const char *> c_lines(const Lines &lines) {
    std::vector<const char *> out;
    for (const auto &l : lines) out.push_back(l.c_str());
    return out;
}

// Replaces the rules an earlier test left in the library. The arrays, and often the strings too,
// are gone before filtered() runs, so the tests rely on the call keeping none of these pointers.
void init(const Lines &set1, const Lines &set2 = {}) {
    auto a = c_lines(set1);
    auto b = c_lines(set2);
    ch_lib_init_tiv_show_run_filter(a.data(), static_cast<int>(a.size()), b.data(),
                                    static_cast<int>(b.size()));
}

// The filter writes into the buffer it is given, so text is taken by value and the caller's input
// stays intact. With flags 0 neither set 2 nor hostname masking applies.
std::string filtered(std::string text, uint16_t flags = 0) {
    ch_lib_filter_tiv_show_run_output(flags, text.data());
    return text;
}

struct Case {
    const char *name;
    Lines set1;
    Lines set2;
    uint16_t flags;
    std::string input;
    std::string expected;
};

// GoogleTest prints a failing parameter through this instead of dumping the struct's bytes.
std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

// Six groups of four digits with their colons (30) and a dotted quad (15) make 45 characters, the
// longest text form of an IPv6 address. One more digit gives the word that must stay unmasked.
const std::string k45 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
// A shared start of 32 characters, so that short suffixes put the difference at character 33 or
// 35, around the kKeywordMax cut.
const std::string k32(32, 'k');

// Needs k45 and k32 defined above it, as globals of one file are initialized in order. A first
// word must equal its keyword, while a later one may be a beginning of it: "user" misses
// "username", but "pass" meets "password". So in deeper_word_merges_into_keyword "ip" also falls
// under "ipv6", whose XXX masks "a" while the second rule masks "b". In keywords_cut_at_35 both
// 37-character words agree once cut to 35, and the 34-character word misses.
const Case kCases[] = {
    {"mask_then_keep", {"snmp-server community XXX YYY"}, {}, 0,
     "snmp-server community public RO\n", "snmp-server community XXXXXX RO\n"},
    {"address_and_mask", {"ip address XXX_IP XXX_IP"}, {}, 0,
     " ip address 10.1.2.3 255.255.255.0\n", " ip address XXXXXXXX XXXXXXXXXXXXX\n"},
    {"non_address_ends_line", {"ip address XXX_IP XXX_IP"}, {}, 0,
     "ip address dhcp 10.0.0.1\nip address 10.0.0.1 mask\n",
     "ip address dhcp 10.0.0.1\nip address XXXXXXXX mask\n"},
    {"ipv6_addresses", {"ipv6 address XXX_IP XXX_IP"}, {}, 0,
     "ipv6 address 2001:db8::1 fe80::1%eth0 ::\n", "ipv6 address XXXXXXXXXXX fe80::1%eth0 ::\n"},
    {"address_45_characters", {"ntp server XXX_IP"}, {}, 0, "ntp server " + k45 + "\n",
     "ntp server " + std::string(45, 'X') + "\n"},
    {"word_46_characters_no_address", {"ntp server XXX_IP"}, {}, 0,
     "ntp server " + k45 + "5\n", "ntp server " + k45 + "5\n"},
    {"address_with_tab_no_address", {"ntp server XXX_IP"}, {}, 0, "ntp server 1.2.3.4\t\n",
     "ntp server 1.2.3.4\t\n"},
    {"eol_to_newline", {"username YYY secret XXX_EOL"}, {}, 0,
     "username bob secret 5 $1$ab  c\nusername bob other x\n",
     "username bob secret XXXXXXXXXX\nusername bob other x\n"},
    {"eol_to_end_of_text", {"username YYY secret XXX_EOL"}, {}, 0, "username bob secret 5 abc",
     "username bob secret XXXXX"},
    {"hostname_beginning", {}, {}, CH_FILTER_FLAG_HOSTNAME,
     "ho router-1 a\nhostname\nhostnames r2\n hostname r3\n",
     "ho XXXXXXXXXX\nhostname\nhostnames r2\n hostname XX\n"},
    {"hostname_without_flag", {}, {}, 0, "hostname r1\n", "hostname r1\n"},
    {"wildcard_first_has_no_effect", {"XXX secret XXX", "YYY XXX"}, {}, 0, "a secret b\n",
     "a secret b\n"},
    {"wildcards_raise_to_larger", {"enable YYY", "enable XXX"}, {}, 0, "enable secret 5\n",
     "enable XXXXXX 5\n"},
    {"first_word_must_equal", {"username YYY password XXX"}, {}, 0,
     "user bob password x\nusername bob pass secret\n",
     "user bob password x\nusername bob pass XXXXXX\n"},
    {"tab_belongs_to_word", {"snmp-server community XXX", "username YYY password XXX"}, {}, 0,
     "snmp-server community pub\tlic\nusername\tbob password x\n",
     "snmp-server community XXXXXXX\nusername\tbob password x\n"},
    {"only_newlines", {"a XXX"}, {}, CH_FILTER_FLAG_HOSTNAME, "\n\n\n", "\n\n\n"},
    {"ip_then_ipv6", {"ip address XXX_IP", "ipv6 address XXX_IP"}, {}, 0,
     "ip address 10.0.0.1\nipv6 address ::1\n", "ip address XXXXXXXX\nipv6 address XXX\n"},
    {"ipv6_then_ip", {"ipv6 address XXX_IP", "ip address XXX_IP"}, {}, 0,
     "ip address 10.0.0.1\nipv6 address ::1\n", "ip address XXXXXXXX\nipv6 address XXX\n"},
    {"deeper_word_merges_into_keyword", {"key ipv6 XXX", "key ip YYY XXX"}, {}, 0,
     "key ip a b\n", "key ip X X\n"},
    {"keywords_differ_at_33", {k32 + "a XXX", k32 + "b XXX"}, {}, 0,
     k32 + "a s\n" + k32 + "b t\n", k32 + "a X\n" + k32 + "b X\n"},
    {"keywords_differ_at_35", {k32 + "aaa XXX", k32 + "aab XXX"}, {}, 0,
     k32 + "aaa s\n" + k32 + "aab t\n", k32 + "aaa X\n" + k32 + "aab X\n"},
    {"keywords_cut_at_35", {k32 + "aaaZZ XXX"}, {}, 0, k32 + "aaaYY s\n" + k32 + "aa t\n",
     k32 + "aaaYY X\n" + k32 + "aa t\n"},
    {"set2_only_with_flag", {"a XXX"}, {"b XXX"}, 0, "a 1\nb 2\n", "a X\nb 2\n"},
    {"set2_with_flag", {"a XXX"}, {"b XXX"}, CH_FILTER_FLAG_RULE_SET_2, "a 1\nb 2\n",
     "a X\nb X\n"},
    {"rule_line_newline_and_blanks", {"  password   XXX\n"}, {}, 0, "password  p w\n",
     "password  X w\n"},
};

class FilterGolden : public ::testing::TestWithParam<Case> {};

TEST_P(FilterGolden, MasksAsRulesSay) {
    const Case &c = GetParam();
    init(c.set1, c.set2);
    EXPECT_EQ(filtered(c.input, c.flags), c.expected);
}

// The case name ends up in the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FilterGolden, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Filter, ReinitReplacesTheRules) {
    init({"old XXX"});
    init({"new XXX"});
    EXPECT_EQ(filtered("old a\nnew b\n"), "old a\nnew X\n");
}

// Covers null arrays with nonzero counts, a null entry ahead of a real rule, and a null text. The
// rule after the null entry must still take effect, which the masked "b" shows.
TEST(Filter, NullArgumentsAreHarmless) {
    ch_lib_init_tiv_show_run_filter(nullptr, 3, nullptr, 2);
    const char *lines[] = {nullptr, "a XXX"};
    ch_lib_init_tiv_show_run_filter(lines, 2, nullptr, 0);
    ch_lib_filter_tiv_show_run_output(0, nullptr);
    EXPECT_EQ(filtered("a b\n"), "a X\n");
    EXPECT_EQ(filtered(""), "");
}

// 250 lines cross the filter's pause at 100 and at 200, so masking has to resume in the right
// place twice. The number's width varies the masked length: "s7" becomes XX and "s249" becomes
// XXXX.
TEST(Filter, LongTextIsMaskedPastEachPause) {
    init({"secret XXX"});
    std::string text, expected;
    for (int i = 0; i < 250; ++i) {
        text += "secret s" + std::to_string(i) + "\n";
        expected += "secret " + std::string(1 + std::to_string(i).size(), 'X') + "\n";
    }
    EXPECT_EQ(filtered(text), expected);
}

}  // namespace
