// Event-spec translation: the tags of a parsed event signature in, the
// 456-byte subscription of each event entry or the code out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ds/event/translate.h"
#include "ds/queue_range.h"
#include "ds/vars/vars.h"
#include "parse_fixture.h"

namespace {

using wob::ds::test::document;
using wob::ds::test::el;

// One signature in and either a subscription or a code out. The columns after rc are compared just
// for rows with rc 0; the failing rows fill them with empty values.
struct TranslateRow {
    const char *name;
    std::string type;  // of the one event signature
    std::string tags;
    int rc;
    const char *em_type, *em_subtype;
    uint16_t subscribed;
    uint32_t severity;
    const char *param, *expand;
};

// Makes a failing row print as its name instead of a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &o, const TranslateRow &r) { return o << r.name; }

// The syslog composer writes all five elements even when the signature has no tag for them, so
// this is the expected text of a plain pattern.
const char *kEmptySyslog = "<cont></cont><seq></seq><ts></ts><fac></fac><mne></mne>";

// The event type is matched in any case, but severity and timer type are not: "major" gives 5
// while "Major" falls back to 1, and no severity tag at all gives 0. The sequence is cut to seven
// characters, 123456789 becoming 1234567. An OIR type that is unknown or absent gives 0. A tag
// that the type does not take is refused with 1015, except for configuration, which ignores its
// tags.
const TranslateRow kRows[] = {
    {"SyslogPatternOnly", "syslog", el("SyslogPattern", "LINK-3"), 0, "syslog", "", 2, 0, "LINK-3", kEmptySyslog},
    {"SyslogAnyCase", "SysLog", el("SyslogPattern", "x"), 0, "syslog", "", 2, 0, "x", kEmptySyslog},
    {"SyslogFields", "syslog",
     el("EventSeverity", "major") + el("SyslogSequence", "123456789") + el("SyslogTimeStamp", "ts") +
         el("SyslogFacility", "SYS") + el("SyslogMnemonic", "UP") + el("SyslogPattern", "p"),
     0, "syslog", "", 2, 5, "p", "<cont></cont><seq>1234567</seq><ts>ts</ts><fac>SYS</fac><mne>UP</mne>"},
    {"SyslogPatternEntitiesDecoded", "syslog", el("SyslogPattern", "a&lt;b&amp;c&quot;d&gt;e&apos;"), 0, "syslog", "", 2,
     0, "a<b&c\"d>e'", kEmptySyslog},
    {"SyslogUnknownSeverity", "syslog", el("EventSeverity", "Major"), 0, "syslog", "", 2, 1, "", kEmptySyslog},
    {"SyslogForeignTag", "syslog", el("TimerType", "cron"), 1015, "", "", 0, 0, "", ""},
    {"OirRemoval", "oir", el("OIRType", "REMOVAL"), 0, "inventory", "delta", 1, 0, "", "<oir_type>2</oir_type>"},
    {"OirInsertion", "OIR", el("OIRType", "insertion"), 0, "inventory", "delta", 1, 0, "", "<oir_type>1</oir_type>"},
    {"OirOther", "oir", el("OIRType", "sideways"), 0, "inventory", "delta", 1, 0, "", "<oir_type>0</oir_type>"},
    {"OirAbsent", "oir", "", 0, "inventory", "delta", 1, 0, "", "<oir_type>0</oir_type>"},
    {"OirForeignTag", "oir", el("SyslogPattern", "x"), 1015, "", "", 0, 0, "", ""},
    {"Environment", "environment", el("EventSeverity", "critical"), 0, "environment", "", 1, 6, "", ""},
    {"EnvironmentForeignTag", "environment", el("SyslogPattern", "x"), 1015, "", "", 0, 0, "", ""},
    {"PeriodicCron", "periodic", el("TimerType", "cron") + el("TimerDetail", "0 2 * * *") + el("TimerName", "t"), 0,
     "ch_em_timer", "cron", 1, 0, "0 2 * * *", ""},
    {"PeriodicCountdown", "periodic", el("TimerType", "countdown") + el("TimerDetail", "30"), 0, "ch_em_timer",
     "countdown", 1, 0, "30", ""},
    {"PeriodicCapitalCron", "periodic", el("TimerType", "Cron"), 1016, "", "", 0, 0, "", ""},
    {"PeriodicNoType", "periodic", el("TimerDetail", "30"), 1016, "", "", 0, 0, "", ""},
    {"ConfigurationAnyTag", "configuration", el("SyslogPattern", "x") + el("DiagCard", "1"), 0, "configuration",
     "delta", 1, 0, "", ""},
    {"Immediate", "immediate", "", 0, "ch_em_timer", "countdown", 1, 0, "1", ""},
    {"NoComposer", "diagnostic", "", 1009, "", "", 0, 0, "", ""},
};

class Translate : public ::testing::TestWithParam<TranslateRow> {};

TEST_P(Translate, Row) {
    const TranslateRow &row = GetParam();
    ds_info_t *info = call_home_ds_info_create();
    ASSERT_NE(info, nullptr);
    const std::string text =
        document(el("SignatureID", "42") + el("EventSignature", row.tags, " eTag=\"e1\" Type=\"" + row.type + "\""));
    const uint32_t parsed = call_home_ds_xml_parse(info, text.c_str());
    ASSERT_EQ(parsed, 0u);
    ds_event_sig_t *s = &info->content->event_sigs[0];
    // Tags the parse refuses but the tables list: accepted and ignored.
    for (const char *name : {"ds:EventOccurs", "ds:EventPeriod_msec"}) {
        // The extra tags are put on syslog rows alone; other types would meet them as foreign
        // tags.
        if (row.type != "syslog") break;
        // Zeroed memory leaves the tag's value null, so the composer has to skip these two by name
        // without reading a value.
        auto *t = static_cast<ds_event_tag_t *>(wob::ds::alloc_zeroed(sizeof(ds_event_tag_t)));
        std::strcpy(t->name, name);
        qel_queue_enqueue(&s->specs[0].tags, t);
    }
    EXPECT_EQ(call_home_ds_event_spec_translate(s), row.rc);
    if (row.rc == 0) {
        auto *e = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&s->entries));
        ASSERT_NE(e, nullptr);
        // Starts zeroed because the comparison below covers the whole struct. The bytes behind
        // each string's end and the fields a row does not set must be zero in the composed spec
        // too, or the row fails.
        ch_event_spec expected{};
        std::strcpy(expected.event_type, row.em_type);
        std::strcpy(expected.event_subtype, row.em_subtype);
        expected.event_subscribed_type = row.subscribed;
        expected.event_severity = row.severity;
        std::strcpy(expected.event_param, row.param);
        std::strcpy(expected.event_expand_part, row.expand);
        EXPECT_EQ(std::memcmp(&e->spec, &expected, sizeof expected), 0)
            << e->spec.event_type << "/" << e->spec.event_subtype << " " << e->spec.event_subscribed_type << " "
            << e->spec.event_severity << " \"" << e->spec.event_param << "\" \"" << e->spec.event_expand_part << "\"";
    }
    call_home_ds_info_free(info);
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Composers, Translate, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Specs and entries are walked together; a count mismatch composes nothing,
// a failure keeps what came before it.
TEST(TranslateWalk, CountsMustAgreeAndEarlierEntriesStay) {
    // The two EventMultiSignature elements become one event signature with two specs. The first is
    // valid syslog; the second has the timer type "hourly", which gives 1016 after the first entry
    // has been composed.
    ds_info_t *info = call_home_ds_info_create();
    const std::string text = document(el("EventMultiSignature", el("SyslogPattern", "a"), " eTag=\"e1\" Type=\"syslog\"") +
                                      el("EventMultiSignature", el("TimerType", "hourly"), " eTag=\"e2\" Type=\"periodic\""));
    ASSERT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u);
    ds_event_sig_t *s = &info->content->event_sigs[0];
    ASSERT_EQ(s->spec_cnt, 2u);
    EXPECT_EQ(call_home_ds_event_spec_translate(s), 1016);
    auto *first = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&s->entries));
    EXPECT_STREQ(first->spec.event_param, "a");
    EXPECT_EQ(first->spec.event_subscribed_type, 2);

    // One spec against two entries gives 1010. The first entry is cleared beforehand, since what
    // the previous call composed would otherwise look like output of this one; the type staying
    // empty shows that the counts are compared before anything is written.
    s->spec_cnt = 1;
    std::memset(&first->spec, 0, sizeof first->spec);
    EXPECT_EQ(call_home_ds_event_spec_translate(s), 1010);
    EXPECT_STREQ(first->spec.event_type, "");
    // Puts back the count the parse made, so that the free sees the signature as it was built.
    s->spec_cnt = 2;
    call_home_ds_info_free(info);
}

// The written pattern is decoded once; a variable's value goes in as the
// operator set it, entities and all.
TEST(TranslateWalk, ValuesInAPatternAreNotDecoded) {
    ds_info_t *info = call_home_ds_info_create();
    const std::string text =
        document(el("EventSignature", el("SyslogPattern", "A&amp;B $ds_e"), " eTag=\"e1\" Type=\"syslog\""));
    ASSERT_EQ(call_home_ds_xml_parse(info, text.c_str()), 0u);
    ds_event_sig_t *s = &info->content->event_sigs[0];
    auto *tag = static_cast<ds_event_tag_t *>(qel_queue_peek_head(&s->specs[0].tags));
    ASSERT_NE(tag, nullptr);
    // The tag keeps the text as written apart from its expanded form. The references split the
    // written text into literal parts, which are decoded, and variable values, which are not.
    ds_tag_var_t *t = tag->value;
    ASSERT_EQ(t->ref_cnt, 1u);
    EXPECT_STREQ(t->written, "A&amp;B $ds_e");
    ASSERT_EQ(call_home_ds_tag_var_parse(t, t->written, t->written_len), 1u);  // as the reparse does
    // The value lives on the stack of this test, so the reference merely borrows it.
    char value[] = "R&amp;D &lt;x&gt;";
    t->refs[0].value = value;
    t->refs[0].resolved = 1;
    // Rebuilds the expanded text from the written one and the values now set; without it the
    // translation would not see the new value.
    call_home_ds_tag_var_fbuf_update(t);
    ASSERT_EQ(call_home_ds_event_spec_translate(s), 0);
    auto *e = static_cast<ds_event_entry_t *>(qel_queue_peek_head(&s->entries));
    // The literal "A&amp;B" comes out as "A&B", while the same entity inside the value of $ds_e
    // stays as it is. Decoding the finished text instead would change the value as well.
    EXPECT_STREQ(e->spec.event_param, "A&B R&amp;D &lt;x&gt;");
    EXPECT_STREQ(t->written, "A&amp;B $ds_e");  // what shows print stays as stored
    // The borrowed pointer is taken out before the free, which must not release stack memory.
    t->refs[0].value = nullptr;
    t->refs[0].resolved = 0;
    call_home_ds_info_free(info);
}

// The whole type name has to match: "syslo" finds no row though it is a prefix of one. A null type
// also gives null, so a caller has to check the result before using it.
TEST(TranslateWalk, ComposerRowsByTypeInAnyCase) {
    EXPECT_STREQ(event_spec_composer_find("IMMEDIATE")->em_subtype, "countdown");
    EXPECT_STREQ(event_spec_composer_find("Periodic")->em_type, "ch_em_timer");
    EXPECT_EQ(event_spec_composer_find("syslo"), nullptr);
    EXPECT_EQ(event_spec_composer_find(nullptr), nullptr);
}

}  // namespace
