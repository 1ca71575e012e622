// The signature header, the prompt variables and the texts the parse
// makes: their limits, keywords, codes and traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ds/parse/parse.h"
#include "ds/vars/vars.h"
#include "parse_rows.h"

namespace wob::ds::test {

// Checks how the header elements, the prompts and the texts with $ds_ references are read, at
// their limits and just past them. The rows pair a small fragment with the expected result code
// and with pieces of the record dump or, after trace:, of the trace; a piece after ! must be
// missing. They run through the ParseTable test, whose body stands in parse_test.cpp, so both
// files must be linked into one program. The tests below the table call the signer lookup, the
// text maker and the reference scan directly.
std::vector<ParseRow> header_rows() {
    // The longest name kept and the first one refused: 31 characters are stored, 32 end the parse
    // with 1018. The other limits are tried in the same pairs, such as 8 and 9 for the id or 127
    // and 128 for a prompt.
    const std::string k31(31, 'n'), k32(32, 'n');
    // The id is read up to the first character that is no digit, after blanks and a sign: 12ab
    // gives 12, an empty element 0. Prompt attributes take effect in written order, so the later
    // of Type and Regexp decides the type: Regexp and then Type="string" gives 2, the other order
    // 3. Trace texts may be cut while the length is that of the whole value: the scope of 26
    // characters shows its first 15 and len 26.
    return {
        {"IdLeadingZeros", el("SignatureID", "00000042"), 0, {"id=42 ", "stage=1"}},
        {"IdEightDigits", el("SignatureID", "12345678"), 0, {"id=12345678 "}},
        {"IdNineCharacters", el("SignatureID", "123456789"), 1018, {"trace:ds id too long, 9"}},
        {"IdTrailingLetters", el("SignatureID", "12ab"), 0, {"id=12 "}},
        {"IdEmpty", el("SignatureID"), 0, {"id=0 "}},
        {"IdBlanksAndSign", el("SignatureID", "  +77"), 0, {"id=77 "}},
        {"Name31", el("SignatureName", k31), 0, {"name=\"" + k31 + "\""}},
        {"Name32", el("SignatureName", k32), 1018, {"trace:ds name too long, 32"}},
        {"NameEntities", el("SignatureName", "a&amp;b"), 0, {"name=\"a&b\""}},
        {"Description2047", el("FunctionalityDescription", std::string(2047, 'd')), 0, {"functionality \"ddd"}},
        {"Description2048", el("FunctionalityDescription", std::string(2048, 'd')), 1018,
         {"trace:description too long, 2048", "functionality null"}},
        {"Version9", el("Version", "1.2.3.456"), 0, {"version=\"1.2.3.456\""}},
        {"Version10", el("Version", "1.2.3.4567"), 1018, {"trace:version string too long, 10"}},
        {"SignerPartnerAnyCase", el("DigitalSigner", "partner"), 0, {"signer=1"}},
        {"SignerPrefix", el("DigitalSigner", "Th"), 0, {"signer=2"}},
        {"SignerEmptyIsFirst", el("DigitalSigner"), 0, {"signer=0"}},
        {"SignerVendor", el("DigitalSigner", "Vendor"), 1019, {"trace:Invalid digital signer"}},
        {"SignerTooLong", el("DigitalSigner", "Partners"), 1019, {}},
        {"ScopeLib", el("Scope", "LIB"), 0, {"scope=0", "trace:ds scope LIB, len 3"}},
        {"ScopeEmpty", el("Scope"), 0, {"scope=0"}},
        {"ScopeSpecific", el("Scope", "Specific-Use"), 0, {"scope=1"}},
        {"ScopeGlobal", el("Scope", "global-scope-of-everything"), 1,
         {"trace:ds scope global-scope-of, len 26", "trace:invalid scope global-scope-of"}},
        {"DeviceImpactY", el("IncludesDeviceImpactingAction", "Y"), 0,
         {"flags=0x800", "trace:remediation action = Y\n"}},
        {"DeviceImpactNo", el("IncludesDeviceImpactingAction", "no"), 0, {"flags=0x0 "}},
        {"DeviceImpactYesPlease", el("IncludesDeviceImpactingAction", "yes please"), 0,
         {"flags=0x0 ", "trace:remediation action = yes p\n"}},
        // Prompts.
        {"PromptIntegerRange", el("Prompt", "How many?", " Var=\"ds_n\" Type=\"Integer\" Range=\"1..10\""), 0,
         {"prompt[0] prompt=\"How many?\" type=1 range_text=\"1..10\" range=1..10 regexp=\"\" name=ds_n kind=3 value=\"\"",
          "flags=0x8 ",
          "trace:prompt var, info \"How many?\", type 1, range_str \"1..10\", regexp \"\", name ds_n"}},
        {"PromptString", el("Prompt", "s", " Type=\"STRING\" Var=\"ds_s\""), 0, {"type=2 "}},
        {"PromptNoType", el("Prompt", "p", " Var=\"ds_p\""), 0, {"type=0 "}},
        {"PromptRegexp", el("Prompt", "r", " Var=\"ds_r\" Regexp=\"^[0-9]+$\""), 0, {"type=3 ", "regexp=\"^[0-9]+$\""}},
        {"PromptTypeAfterRegexp", el("Prompt", "r", " Var=\"ds_r\" Regexp=\"x\" Type=\"string\""), 0, {"type=2 "}},
        {"PromptRegexpAfterType", el("Prompt", "r", " Type=\"string\" Regexp=\"x\" Var=\"ds_r\""), 0, {"type=3 "}},
        {"PromptBadRegexp", el("Prompt", "r", " Var=\"ds_r\" Regexp=\"(\""), 24, {"!prompt[0]"}},
        {"PromptBadType", el("Prompt", "p", " Var=\"ds_p\" Type=\"float\""), 1019,
         {"trace:Could not specify prompt var type attribute as float"}},
        {"PromptBadRange", el("Prompt", "p", " Var=\"ds_p\" Range=\"1..x\""), 1019,
         {"trace:Fail to get prompt range from 1..x"}},
        {"PromptNoVar", el("Prompt", "p", " Type=\"string\""), 1019, {"trace:Should specify name for prompt var"}},
        {"PromptVarWithoutPrefix", el("Prompt", "p", " Var=\"count\""), 1027, {}},
        {"PromptVar16", el("Prompt", "p", " Var=\"ds_abcdefghijklm\""), 1018, {}},
        {"PromptVar15", el("Prompt", "p", " Var=\"ds_abcdefghijkl\""), 0, {"name=ds_abcdefghijkl "}},
        {"PromptOtherAttribute", el("Prompt", "p", " Var=\"ds_p\" Help=\"x\""), 0, {"name=ds_p "}},
        {"Prompt127", el("Prompt", std::string(127, 'p'), " Var=\"ds_p\""), 0, {"prompt[0]"}},
        {"Prompt128", el("Prompt", std::string(128, 'p'), " Var=\"ds_p\""), 1018,
         {"trace:The length(128) exceed the limit(127)"}},
        {"PromptsInOrder", el("Prompt", "1", " Var=\"ds_a\"") + el("Prompt", "2", " Var=\"ds_b\""), 0,
         {"prompt[0] prompt=\"1\" type=0 range_text=\"\" range= regexp=\"\" name=ds_a",
          "prompt[1] prompt=\"2\" type=0 range_text=\"\" range= regexp=\"\" name=ds_b"}},
        {"PromptsEmptiesTheList", el("Prompt", "1", " Var=\"ds_a\"") + el("Prompts", el("Prompt", "2", " Var=\"ds_b\"")), 0,
         {"prompt[0] prompt=\"2\"", "!prompt[1]"}},
    };
}

namespace {

INSTANTIATE_TEST_SUITE_P(Header, ParseTable, ::testing::ValuesIn(header_rows()), row_name);

// A text matches when its given length is a prefix of a name: Partners with length 7 is type 1,
// but with length 8 it is longer than the name and gives UINT32_MAX. An empty text is a prefix of
// the first name, hence type 0.
TEST(SignerType, NamesByPrefixWithoutCase) {
    // The length is written out and not measured, since it may cut the text short or run past a
    // NUL: the P followed by a NUL, with length 7, must still give 1.
    const struct {
        const char *text;
        uint32_t len, type;
    } kCases[] = {{"Zarvo", 5, 0},        {"PARTNER", 7, 1},     {"third-PARTY", 11, 2}, {"", 0, 0},
                  {"Partners", 8, UINT32_MAX}, {"Partners", 7, 1}, {"Vendor", 6, UINT32_MAX}, {"T", 1, 2},
                  {"P\0rtner", 7, 1}};
    for (const auto &c : kCases) EXPECT_EQ(call_home_ds_signer_str2type(c.text, c.len), c.type) << c.text;
    EXPECT_EQ(call_home_ds_signer_str2type(nullptr, 3), UINT32_MAX);
}

// Gives each test a fresh record, whose content the parsed texts register with. A test frees the
// texts it made before it returns, because the audit and the release of the record come after it.
class TagVarParse : public ::testing::Test {
protected:
    void SetUp() override { info_ = call_home_ds_info_create(); }
    void TearDown() override {
        // An EXPECT and not an ASSERT, so that the record is freed even when the audit finds
        // something.
        EXPECT_EQ(audit_texts(info_), "");
        call_home_ds_info_free(info_);
    }
    ds_content_t *content() { return info_->content; }
    ds_info_t *info_ = nullptr;
};

TEST_F(TagVarParse, TextWithoutReferencesIsFinalAndNotListed) {
    ds_tag_var_t *t = ds_tag_var_parse("show version", 12, DS_TAG_VAR_ACTION, content(), DS_TEXT_COMMAND);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->written, "show version");
    EXPECT_STREQ(t->expanded, "show version");
    // Both lengths count the closing NUL: 12 characters make 13.
    EXPECT_EQ(t->written_len, 13u);
    EXPECT_EQ(t->expanded_len, 13u);
    EXPECT_EQ(t->ref_cnt, 0u);
    EXPECT_EQ(t->use, static_cast<uint32_t>(DS_TEXT_COMMAND));
    EXPECT_EQ(t->content, content());
    EXPECT_EQ(qel_queue_size(&content()->texts), 0);
    call_home_ds_tag_var_free(t);
}

TEST_F(TagVarParse, ReferencesAreCountedAndListed) {
    ds_tag_var_t *tag = ds_tag_var_parse("$ds_a and $DS_B", 15, DS_TAG_VAR_EVENT_TAG, content(), DS_TEXT_PLAIN);
    ds_tag_var_t *act = ds_tag_var_parse("x $ds_c", 7, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN);
    ASSERT_NE(tag, nullptr);
    ASSERT_NE(act, nullptr);
    EXPECT_EQ(tag->ref_cnt, 2u);
    EXPECT_EQ(tag->expanded, nullptr);  // made once the variables are bound
    // The two kinds of text tell the counters apart: refs_total takes 2 + 1 = 3 references,
    // tag_refs_total just the 2 of the event tag text.
    EXPECT_EQ(content()->refs_total, 3u);
    EXPECT_EQ(content()->tag_refs_total, 2u);
    EXPECT_EQ(qel_queue_size(&content()->texts), 2);
    // Released, a text leaves the list and the counters.
    call_home_ds_tag_var_free(tag);
    EXPECT_EQ(content()->refs_total, 1u);
    EXPECT_EQ(content()->tag_refs_total, 0u);
    EXPECT_EQ(qel_queue_size(&content()->texts), 1);
    call_home_ds_tag_var_free(act);
    EXPECT_EQ(content()->refs_total, 0u);
}

TEST_F(TagVarParse, CopiesTheGivenLengthOrUpToANul) {
    ds_tag_var_t *cut = ds_tag_var_parse("show $ds_a more", 10, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN);
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut->written, "show $ds_a");
    EXPECT_EQ(cut->ref_cnt, 1u);
    // An array, so that sizeof sees past the inner NUL: 14 bytes, 13 of them passed. The copy ends
    // at the NUL, so the reference behind it is neither stored nor counted.
    static const char kNul[] = "ab\0$ds_hidden";
    ds_tag_var_t *nul = ds_tag_var_parse(kNul, sizeof kNul - 1, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN);
    ASSERT_NE(nul, nullptr);
    EXPECT_STREQ(nul->written, "ab");
    EXPECT_EQ(nul->written_len, 3u);
    EXPECT_EQ(nul->ref_cnt, 0u);
    call_home_ds_tag_var_free(cut);
    call_home_ds_tag_var_free(nul);
}

TEST_F(TagVarParse, NoMemoryGivesNoTextAndChangesNothing) {
    // Round 0 fails the first allocation, round 1 the second. The limit is set once per round, so
    // the second call runs on what the first one left of it.
    for (int after = 0; after < 2; ++after) {
        fail_allocations_after(after);
        EXPECT_EQ(ds_tag_var_parse("a $ds_b", 7, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN), nullptr);
        EXPECT_EQ(ds_tag_var_parse("plain", 5, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN), nullptr);
    }
    // Two allocations are not enough for a text without references, which gets its expanded text
    // at once; this reaches the failure of a later one.
    fail_allocations_after(2);
    EXPECT_EQ(ds_tag_var_parse("plain", 5, DS_TAG_VAR_ACTION, content(), DS_TEXT_PLAIN), nullptr);
    fail_allocations_after(-1);
    EXPECT_EQ(content()->refs_total, 0u);
    EXPECT_EQ(qel_queue_size(&content()->texts), 0);
}

// The scan: where references begin, against the plain reference.
TEST(ReferenceScan, CountsAndPlacesReferences) {
    // A name without its $ may have 15 characters: $ds_ with 12 letters counts, with 13 it is no
    // reference at all. The bare $ds_ counts too. A $, a dash or a dot ends the name before it, so
    // $ds_a$ds_b makes two.
    const struct {
        const char *text;
        unsigned count;
    } kCases[] = {{"", 0},           {"$ds_a", 1},         {"$ds_a$ds_b", 2},    {"$ds", 0},
                  {"$ds_", 1},       {"x$ds_", 1},         {"$DS_HOSTNAME", 1},  {"$ds_abcdefghijkl", 1},
                  {"$ds_abcdefghijklm", 0}, {"$$ds_a", 1}, {"$ds_a-$ds_b.", 2},  {"$dsx_a", 0},
                  {"cost $5 $ds_", 1}};
    for (const auto &c : kCases) {
        const auto len = static_cast<uint32_t>(std::strlen(c.text));
        // A null text object asks for the count alone. The length passed takes in the closing NUL.
        EXPECT_EQ(call_home_ds_tag_var_parse(nullptr, c.text, len + 1), c.count) << c.text;
        EXPECT_EQ(reference_count(c.text), c.count) << c.text;
    }
    ds_tag_var_t *t = ds_tag_var_new(2);
    t->ref_cnt = 2;
    EXPECT_EQ(call_home_ds_tag_var_parse(t, "a $ds_x b $DS_Y", 16), 2u);
    // Positions count from 0 and point at the $, here 2 and 10, while the stored name leaves the $
    // out and keeps the case it was written in.
    EXPECT_EQ(t->refs[0].pos, 2u);
    EXPECT_STREQ(t->refs[0].name, "ds_x");
    EXPECT_EQ(t->refs[1].pos, 10u);
    EXPECT_STREQ(t->refs[1].name, "DS_Y");
    EXPECT_EQ(t->refs[1].text, t);
    EXPECT_EQ(t->refs[1].kind, static_cast<uint32_t>(DS_VAR_UNRESOLVED));
    // This text was made by hand and joined no list or counter, so plain free is used in place of
    // call_home_ds_tag_var_free.
    std::free(t);
}

}  // namespace
}  // namespace wob::ds::test
