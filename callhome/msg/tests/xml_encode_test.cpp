// Escaping: the persisted document's five entities, and message values that
// any parser reads whatever bytes they started as.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msg/xml_table.h"
#include "xml_check.h"

namespace {

// Frees the encoder's result and turns null into "(none)", so the tables can state a null result
// as text.
std::string take(char *s) {
    if (s == nullptr) return "(none)";
    std::string r = s;
    std::free(s);
    return r;
}

struct EncodeCase {
    const char *name;
    std::string in;
    const char *entities;  // ch_clone_encoded_xml
    const char *text;      // ch_clone_xml_text
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, EntitiesAndMessageText) {
    const EncodeCase &c = GetParam();
    // This encoder reads up to the NUL, while the one below is given a length.
    EXPECT_EQ(take(ch_clone_encoded_xml(c.in.c_str())), c.entities);
    EXPECT_EQ(take(ch_clone_xml_text(c.in.data(), c.in.size())), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Encode,
    testing::Values(
        EncodeCase{"plain", "edge-r1", "edge-r1", "edge-r1"},
        EncodeCase{"empty", "", "(none)", "(none)"},
        EncodeCase{"all_five", "<a href='x'>&\"</a>", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;",
                   "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;"},
        EncodeCase{"ampersand_and_quotes", "R&D \"lab\" x", "R&amp;D &quot;lab&quot; x", "R&amp;D &quot;lab&quot; x"},
        EncodeCase{"ampersand_then_quote", "&\"", "&amp;&quot;", "&amp;&quot;"},
        EncodeCase{"long_run_then_special", "0123456789abcdefghij&k", "0123456789abcdefghij&amp;k",
                   "0123456789abcdefghij&amp;k"},
        EncodeCase{"controls", std::string("a\x01\tb\nc\rd\x1f\x7f", 10), "a\x01\tb\nc\rd\x1f\x7f",
                   "a\tb\nc\rd\x7f"},
        EncodeCase{"only_controls", "\x02\x03", "\x02\x03", "(none)"},
        EncodeCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        EncodeCase{"bad_utf8", "a\xff\xc3(\xe2\x82 \xed\xa0\x80\xef\xbf\xbe\xc0\xaf", 
                   "a\xff\xc3(\xe2\x82 \xed\xa0\x80\xef\xbf\xbe\xc0\xaf", "a??" "(??" " ????????"}),
    [](const testing::TestParamInfo<EncodeCase> &i) { return std::string(i.param.name); });

TEST(Encode, NullGivesNull) { EXPECT_EQ(ch_clone_encoded_xml(nullptr), nullptr); }

TEST(Encode, CdataSplitsItsEndMarkerAndCleansBytes) {
    // An end marker is split by closing the section after "]]" and opening another before '>', so
    // neither section contains "]]>". Low control bytes are dropped and invalid UTF-8 becomes '?',
    // as in "xy?".
    struct {
        std::string in, out;
    } cases[] = {
        {"show version\n", "show version\n"},
        {"a]]>b", "a]]]]><![CDATA[>b"},
        {"]]]>", "]]]]]><![CDATA[>"},
        {"]] > ]", "]] > ]"},
        {std::string("x\x00", 1) + "\x01y\xfe", "xy?"},
        {"<&>", "<&>"},
        {"b]\x18]>c", "b]]]]><![CDATA[>c"},  // a dropped byte must not join "]]" and '>'
        {"]\x01]\x02>", "]]]]><![CDATA[>"},
    };
    for (const auto &c : cases) {
        // The function takes over its argument and may hand back the same buffer, so each input is
        // a heap copy and only the result is freed.
        char *in = strdup(c.in.c_str());
        EXPECT_EQ(take(ch_take_xml_cdata(in)), c.out) << c.in;
        EXPECT_TRUE(wob::test::well_formed("<d><![CDATA[" + c.out + "]]></d>")) << c.out;
    }
    char *same = strdup("unchanged output");
    EXPECT_EQ(ch_take_xml_cdata(same), same);  // nothing to change: no copy
    std::free(same);
    EXPECT_EQ(ch_take_xml_cdata(nullptr), nullptr);
}

// Texts of every kind of byte the CDATA transform treats apart, long enough
// to be read in several pieces, some mostly dropped.
std::string mixed(uint32_t seed, size_t bytes, int controls_in_8) {
    static const char *const kPieces[] = {"ab", "]", ">", "]]>", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\n"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < bytes) {
        // controls_in_8 sets the share of control bytes: 0 gives none, 6 about three in four.
        if (static_cast<int>(rng() % 8) < controls_in_8) {
            // Gives bytes 1 to 8, which are all dropped, and stops short of tab (9), which is
            // kept.
            s += static_cast<char>(1 + rng() % 8);
        } else {
            s += kPieces[rng() % std::size(kPieces)];
        }
    }
    return s;
}

TEST(Encode, CdataWithinACapIsTheSameOrReadOnlyToIt) {
    // The last text starts with 9000 bytes that are all dropped, so a long stretch of input yields
    // no output before the tail.
    std::vector<std::string> texts = {"", "a]]>b", "]\x01]\x02>", std::string(9000, '\x01') + "tail]]>"};
    for (uint32_t seed = 1; seed <= 3; ++seed) texts.push_back(mixed(seed, 12000, 0));
    texts.push_back(mixed(4, 20000, 6));
    texts.push_back(mixed(5, 20000, 2));
    for (const std::string &in : texts) {
        const std::string safe = take(ch_take_xml_cdata(strdup(in.c_str())));
        // "(none)" stands for a null result here, so it counts as length 0, not 6.
        const size_t length = safe == "(none)" ? 0 : safe.size();
        EXPECT_EQ(ch_xml_cdata_length(in.c_str()), length);
        std::set<size_t> caps = {1, 2, 4095, 4096, 4097, 8192};
        // Tries the caps within two of the exact length, where the outcome changes. The lower side
        // stops at 1 so that the unsigned subtraction cannot wrap.
        for (size_t d = 0; d < 3; ++d) caps.insert({length + d, length > d ? length - d : 1});
        // Sweeps past the length as well, so caps that fit and caps that do not are both tried.
        for (size_t c = 1; c < length + 4096; c += 613) caps.insert(c);
        for (size_t cap : caps) {
            char *s = strdup(in.c_str());
            size_t got = 0;
            char *out = ch_take_xml_cdata_within(s, cap, &got);
            if (length <= cap) {
                EXPECT_EQ(got, length) << "cap " << cap;
                EXPECT_EQ(take(out), safe) << "cap " << cap;
            } else {
                // cap + 1 only says that the text is longer than the cap; it is not the real
                // length.
                EXPECT_EQ(got, cap + 1) << "cap " << cap;
                // The pointer is compared before take frees it; the caller still owns the
                // untouched input.
                EXPECT_EQ(out, s);  // given back as it is
                EXPECT_EQ(take(out), in);
            }
        }
    }
    // Starts at a value other than 0 to show that the call writes the length even for null.
    size_t got = 7;
    EXPECT_EQ(ch_take_xml_cdata_within(nullptr, 10, &got), nullptr);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ch_xml_cdata_length(nullptr), 0u);
}

TEST(Encode, EveryByteGivesAWellFormedValue) {
    std::string all;
    // Starts at 1 because a NUL would end the C string that the CDATA call reads.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string text = take(ch_clone_xml_text(all.data(), all.size()));
    // The same value serves as attribute and as content, so quotes have to be escaped as well as
    // '<' and '&'.
    EXPECT_TRUE(wob::test::well_formed("<v a=\"" + text + "\">" + text + "</v>"));
    const std::string cdata = take(ch_take_xml_cdata(strdup(all.c_str())));
    EXPECT_TRUE(wob::test::well_formed("<v><![CDATA[" + cdata + "]]></v>"));
}

}  // namespace
