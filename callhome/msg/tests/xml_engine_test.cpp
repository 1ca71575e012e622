// The element-table engine: sizes, rendering under limits, malformed tables,
// and a property over random well-formed tables.
#include <wob/ch_trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "msg/xml_table.h"
#include "trace_capture.h"
#include "xml_check.h"
#include "xml_table_fixture.h"

namespace {

using wob::test::Row;
using wob::test::Table;

// One case for the Render test. A row list is sized once and rendered under one limit: min and
// total are what sizing must store in the first entry, and allowed is the limit given to render,
// where 0 means no limit. A case meant to fail for lack of room has an allowed that is nonzero and
// below min, as that is the only combination for which the test looks for the minimum-length
// message.
struct RenderCase {
    const char *name;
    std::vector<Row> rows;
    int min, total, allowed;
    const char *expected;  // "(none)" for no document
    bool logs_truncation;
};

// One element with a ten-character truncatable value.
const std::vector<Row> kCut = {{CH_XML_OPEN, "a"}, {CH_XML_TRUNC_VALUE, "0123456789"}, {CH_XML_CLOSE, "a"}};
// An optional element before a required one.
const std::vector<Row> kOptionalFirst = {
    {CH_XML_CONTAINER, "r"}, {CH_XML_OPT_OPEN, "o"}, {CH_XML_OPT_VALUE, "0123456789"}, {CH_XML_CLOSE, "o"},
    {CH_XML_OPEN, "b"},      {CH_XML_VALUE, "x"},    {CH_XML_CLOSE, "b"},             {CH_XML_CLOSE, "r"}};
// A required element whose optional value goes first, and raw texts around a value.
const std::vector<Row> kRaw = {{CH_XML_CONTAINER, "r"},          {CH_XML_RAW_BEFORE, "<d a=\""},
                               {CH_XML_OPT_VALUE, "long value"}, {CH_XML_RAW_AFTER, "\"/>\n"},
                               {CH_XML_CLOSE, "r"}};

class Render : public testing::TestWithParam<RenderCase> {};

// Sizing has to succeed before the first entry's reservation and total mean anything, hence the
// ASSERT. The reservation is the length of the required parts alone, and the total is the length
// with every optional and truncatable value written whole.
TEST_P(Render, SizesAndText) {
    const RenderCase &c = GetParam();
    Table t(c.rows);
    ASSERT_TRUE(t.size());
    EXPECT_EQ(t[0].reservation, static_cast<uint32_t>(c.min));
    EXPECT_EQ(t[0].total, c.total);
    // Starts after sizing, so the log holds only what render writes.
    wob::test::TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    const std::string out = t.render(c.allowed);
    const std::string log = trace.text();
    EXPECT_EQ(out, c.expected);
    // Checked in both directions: a document that comes out whole, or not at all, must not log a
    // truncation.
    EXPECT_EQ(log.find("call-home message is truncated") != std::string::npos, c.logs_truncation) << log;
    // A limit of 0 is left out because it means unlimited, so the size of the text can't be
    // compared with it.
    if (out != "(none)" && c.allowed != 0) {
        EXPECT_LE(out.size(), static_cast<size_t>(c.allowed));
    }
    // The refusal must name the minimum that sizing worked out. For below_minimum that is 7
    // allowed against 8 needed, and the log has to mention 8.
    if (out == "(none)" && c.allowed != 0 && c.allowed < c.min) {
        EXPECT_NE(log.find("is smaller than minimum message length(" + std::to_string(c.min) + ")"),
                  std::string::npos)
            << log;
    }
}

// The numbers follow from the rendered text. For kCut, "<a>" is 3 bytes and "</a>" with its
// newline 5, so min is 8 and the ten-character value makes the total 18. A limit of 12 leaves 4
// bytes for the value, which become "0...". For kOptionalFirst, r takes 9 bytes and b another 9,
// so min is 18; element o adds 3 + 10 + 5, giving 36. At 30 it doesn't fit and goes whole, tags
// included, while b after it stays.
INSTANTIATE_TEST_SUITE_P(
    Engine, Render,
    testing::Values(
        RenderCase{"cut_value", kCut, 8, 18, 12, "<a>0...</a>\n", true},
        RenderCase{"below_minimum", kCut, 8, 18, 7, "(none)", false},
        RenderCase{"no_limit", kCut, 8, 18, 0, "<a>0123456789</a>\n", false},
        RenderCase{"limit_covers_total", kCut, 8, 18, 18, "<a>0123456789</a>\n", false},
        RenderCase{"at_minimum", kCut, 8, 18, 8, "<a></a>\n", true},
        RenderCase{"optional_element_dropped", kOptionalFirst, 18, 36, 30, "<r>\n<b>x</b>\n</r>\n", true},
        RenderCase{"optional_element_kept", kOptionalFirst, 18, 36, 36,
                   "<r>\n<o>0123456789</o>\n<b>x</b>\n</r>\n", false},
        RenderCase{"value_without_text",
                   {{CH_XML_CONTAINER, "r"}, {CH_XML_OPEN, "e"}, {CH_XML_VALUE, nullptr}, {CH_XML_CLOSE, "e"},
                    {CH_XML_CLOSE, "r"}},
                   17, 17, 0, "<r>\n<e></e>\n</r>\n", false},
        RenderCase{"optional_raw_value_dropped", kRaw, 19, 29, 28, "<r>\n<d a=\"\"/>\n</r>\n", true},
        RenderCase{"optional_raw_value_kept", kRaw, 19, 29, 29, "<r>\n<d a=\"long value\"/>\n</r>\n", false}),
    [](const testing::TestParamInfo<RenderCase> &i) { return std::string(i.param.name); });

// Values in a table are already escaped, so a cut has to step back to the start of an entity or a
// multibyte character, even when that leaves some of the limit unused.
TEST(Engine, CutNeverSplitsAnEntityOrACharacter) {
    // "&amp;" and the two bytes of "é" would both be split by a plain cut.
    Table amp({{CH_XML_OPEN, "a"}, {CH_XML_TRUNC_VALUE, "x&amp;yyyyyyy"}, {CH_XML_CLOSE, "a"}});
    ASSERT_TRUE(amp.size());
    // The tags take 8 bytes, which leaves 6 for the value, 3 of them for the dots. The first 3
    // bytes are "x&a", which end inside the entity, so only "x" stays and the document is 12 bytes
    // long, not 14.
    EXPECT_EQ(amp.render(14), "<a>x...</a>\n");
    Table utf8({{CH_XML_OPEN, "a"}, {CH_XML_TRUNC_VALUE, "x\xc3\xa9yyyyyyy"}, {CH_XML_CLOSE, "a"}});
    ASSERT_TRUE(utf8.size());
    // Here 5 bytes are left for the value, and 2 once the dots are counted. The second byte is the
    // first half of a two-byte character, so the cut falls back to "x" again.
    EXPECT_EQ(utf8.render(13), "<a>x...</a>\n");
}

// A row list that sizing must refuse. The reason is a piece of the log text that tells which rule
// was broken, so that a case can't pass by failing on some other rule.
struct MalformedCase {
    const char *name;
    std::vector<Row> rows;
    const char *reason;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Sizing logs a general line as well as the particular reason, and both have to be there. In
// unclosed_parent the reason is the general line itself with the number that follows it.
TEST_P(Malformed, FailsToSize) {
    Table t(GetParam().rows);
    wob::test::TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
    EXPECT_FALSE(t.size());
    const std::string log = trace.text();
    EXPECT_NE(log.find("List of elements is malformed"), std::string::npos) << log;
    EXPECT_NE(log.find(GetParam().reason), std::string::npos) << log;
}

// The cases break the grammar at different places: an element needs a value or a child between its
// opening and closing rows, a value needs an opening row before it, and every opening row needs
// its close. In last_entry_open the first element is complete, so the failure comes from the
// container after it, which is the last row.
INSTANTIATE_TEST_SUITE_P(
    Engine, Malformed,
    testing::Values(
        MalformedCase{"last_entry_open",
                      {{CH_XML_OPEN, "a"}, {CH_XML_VALUE, "x"}, {CH_XML_CLOSE, "a"}, {CH_XML_CONTAINER, "b"}},
                      "Closing tag expected"},
        MalformedCase{"tag_without_text", {{CH_XML_OPEN, nullptr}, {CH_XML_VALUE, "x"}, {CH_XML_CLOSE, "a"}},
                      "XML tag without name"},
        MalformedCase{"close_right_after_open", {{CH_XML_OPEN, "a"}, {CH_XML_CLOSE, "a"}},
                      "Expected close tag or value"},
        MalformedCase{"value_without_open", {{CH_XML_VALUE, "x"}, {CH_XML_CLOSE, "a"}}, "Open tag expected"},
        MalformedCase{"unset_entry", {{CH_XML_CONTAINER, "r"}, {CH_XML_UNSET, nullptr}, {CH_XML_CLOSE, "r"}},
                      "Expected close tag or value"},
        MalformedCase{"unclosed_parent",
                      {{CH_XML_CONTAINER, "r"}, {CH_XML_OPEN, "a"}, {CH_XML_VALUE, "x"}, {CH_XML_CLOSE, "a"}},
                      "List of elements is malformed 0"},
        MalformedCase{"one_close", {{CH_XML_CLOSE, "a"}}, "Not enough tags left"}),
    [](const testing::TestParamInfo<MalformedCase> &i) { return std::string(i.param.name); });

// Covers the three ways a template row can fill an entry. A prefix row joins the given prefix, a
// colon and the row's text, so "ch-inv" and "Type" give "ch-inv:Type". A value row sets the kind
// and leaves the text null for the builder to fill in. A copy row points at the row's own text,
// and with a null text the entry stays null.
TEST(Engine, TemplateRowsCopyPrefixOrLeaveValues) {
    const ch_xml_template_entry rows[] = {{CH_XML_OPEN, CH_XML_TEXT_PREFIX, "Type"},
                                          {CH_XML_VALUE, CH_XML_TEXT_VALUE, nullptr},
                                          {CH_XML_CLOSE, CH_XML_TEXT_COPY, "ch-inv:Type"},
                                          {CH_XML_RAW_AFTER, CH_XML_TEXT_COPY, nullptr}};
    // Zero-filled, so that texts the template doesn't set are null when they are checked and
    // released.
    auto *t = static_cast<ch_xml_element *>(std::calloc(4, sizeof(ch_xml_element)));
    EXPECT_EQ(ch_copy_over_template(rows, 4, t, "ch-inv"), 4u);
    EXPECT_STREQ(t[0].text, "ch-inv:Type");
    EXPECT_EQ(t[1].kind, static_cast<uint32_t>(CH_XML_VALUE));
    EXPECT_EQ(t[1].text, nullptr);
    EXPECT_STREQ(t[2].text, "ch-inv:Type");
    // Compares pointers, not characters: the entry must share the constant's storage, and the
    // borrowed mark on the next line is what keeps the release from freeing it.
    EXPECT_EQ(t[2].text, rows[2].text);  // constant rows are borrowed, not freed
    EXPECT_EQ(t[2].borrowed, 1);
    EXPECT_EQ(t[3].text, nullptr);
    ch_release_xml_elements(t, 4);
}

// Sizing within a limit reads an optional value only as far as the limit and
// leaves a CDATA output raw when it cannot fit; the document must come out as
// it does from a table sized in full with every output made safe first.
class WithinLimit : public testing::Test {
protected:
    // The three non-empty outputs differ in how their length changes. The first shrinks from 1200
    // bytes to 600, as two of every four are control bytes. The second grows from 600 to 3000,
    // since each 3-byte end marker turns into 15 bytes. The third stays at 1000. A size taken from
    // the raw length would be wrong in both directions.
    static std::string repeat(const std::string &s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    }

    // Outputs made shorter by dropped controls, longer by split end markers,
    // of the same length with bytes replaced, and empty.
    const std::vector<std::string> outputs_ = {repeat("ab\x01\x02", 300), repeat("]]>", 200),
                                               repeat("x\xff", 500), ""};
    const std::vector<std::string> safe_ = wob::test::safe_outputs(outputs_);
    const std::string note_ = repeat("n", 1500);

    // The reference result: outputs are made safe beforehand and sizing gets no limit, so only the
    // rendering depends on it. A table that doesn't size gives the same "(unsized)" text as in
    // rendered_within.
    std::string in_full(int limit) {
        const auto t = wob::test::sized_in_full(note_, safe_);
        return t != nullptr ? t->render(limit) : "(unsized)";
    }
    std::string within(int limit) { return wob::test::rendered_within(note_, outputs_, limit); }

    // Limits at and beside every point where an entry starts to fit after all
    // before it or alone, beside every value's length (raw and safe), and a
    // stride across the whole range for what lies between.
    std::set<int> boundaries() {
        // The reference table is sized in full, so its totals are exact and the boundaries taken
        // from it don't depend on the limited sizing under test.
        const auto t = wob::test::sized_in_full(note_, safe_);
        // 0 stands for no limit and 1 is below any possible minimum; both are put in by hand
        // because near drops 0.
        std::set<int> at = {0, 1};
        // Adds a limit with its two neighbours, so that an error of one byte on either side shows.
        // The sums are made in 64 bits and kept only when they are positive and below the largest
        // int.
        auto near = [&](int64_t b) {
            for (int64_t d = -1; d <= 1; ++d) {
                if (b + d > 0 && b + d < INT32_MAX) at.insert(static_cast<int>(b + d));
            }
        };
        for (int i = 0; i < t->count(); ++i) {
            // The difference of the two totals is what goes before the entry, and its reservation
            // is added as the least room the entry itself needs.
            near(int64_t{(*t)[0].total} - (*t)[i].total + (*t)[i].reservation);
            near((*t)[i].reservation);
        }
        for (int l = 97; l < (*t)[0].total; l += 97) at.insert(l);
        for (size_t i = 0; i < outputs_.size(); ++i) {
            near(static_cast<int64_t>(outputs_[i].size()));
            near(static_cast<int64_t>(safe_[i].size()));
        }
        near(static_cast<int64_t>(note_.size()));
        // A limit well past the total, which must give the whole document.
        near((*t)[0].total + 1000);
        return at;
    }
};

TEST_F(WithinLimit, SameDocumentAtEveryBoundary) {
    const int saved = ch_get_debug_flag();
    ch_set_debug_flag(0);
    const std::vector<std::string> &safe = safe_;
    std::vector<int> kept(safe.size()), left(safe.size());
    for (int limit : boundaries()) {
        const std::string doc = within(limit);
        ASSERT_EQ(doc, in_full(limit)) << "limit " << limit;
        for (size_t i = 0; i < safe.size(); ++i) {
            // Picks one of the two vectors and counts up its element for this output. The search
            // includes both CDATA markers, so an output counts as kept only when it is written
            // whole.
            ++(doc.find("<![CDATA[" + safe[i] + "]]>") != std::string::npos ? kept : left)[i];
        }
    }
    // The last output is empty and is skipped: its text is just the two markers side by side,
    // which an output that was left out looks like as well. For the others, both counts above zero
    // show that the limits really crossed the point where the output starts to fit.
    for (size_t i = 0; i + 1 < safe.size(); ++i) {  // each output both written and left out
        EXPECT_GT(kept[i], 0) << i;
        EXPECT_GT(left[i], 0) << i;
    }
    ch_set_debug_flag(static_cast<unsigned>(saved));
}

// Limited sizing may stop reading a value early, but the lengths it logs must still be those of
// the whole safe document. Both paths are captured separately, sizing included, and must log the
// same messages in the same order.
TEST_F(WithinLimit, TraceGivesTheFullLength) {
    // Below the minimum, too short for every value, for some, and no limit.
    for (int limit : {10, 300, 2000, 4000, 0}) {
        std::vector<std::string> expected, got;
        {
            wob::test::TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
            in_full(limit);
            expected = trace.messages();
        }
        {
            wob::test::TraceCapture trace(CH_DBG_TRACE | CH_DBG_ERROR);
            within(limit);
            got = trace.messages();
        }
        EXPECT_EQ(got, expected) << "limit " << limit;
    }
}

// Random well-formed tables: a required root holding elements of every kind,
// nested a few levels, with values of every kind (some without text).
class RandomTable {
public:
    // Between one and four elements go under the root. The root is a required container, so no
    // limit can drop it and leave an empty document.
    explicit RandomTable(uint32_t seed) : rng_(seed) {
        rows_.push_back({CH_XML_CONTAINER, keep("root")});
        const int n = 1 + pick(4);
        for (int i = 0; i < n; ++i) element(0);
        rows_.push_back({CH_XML_CLOSE, keep("root")});
    }
    const std::vector<Row> &rows() const { return rows_; }

private:
    // The distribution includes both ends, so this gives 0 to n - 1 and n has to be at least 1.
    // How numbers are drawn is left to the standard library, so a seed repeats its table only with
    // the same library.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // The rows hold bare pointers, so a text may not move once it is stored. Appending to a deque
    // leaves the earlier strings in place, while a growing vector would move them and leave the
    // pointers to short strings dangling.
    const char *keep(std::string s) {
        texts_.push_back(std::move(s));
        return texts_.back().c_str();
    }

    void element(int depth) {
        // The serial number makes every element name unique, so a closing tag written for the
        // wrong element can't match by chance.
        const std::string name = "e" + std::to_string(serial_++);
        const bool optional = pick(2) == 0;
        const int shape = pick(3);  // tag, container, raw text
        // A plain tag always holds a value here, while a container or raw pair may hold either a
        // value or children. Children stop at depth 3, which bounds the recursion.
        const bool children = depth < 3 && shape != 0 && pick(2) == 0;
        if (shape == 2) {
            rows_.push_back({optional ? CH_XML_OPT_RAW_BEFORE : CH_XML_RAW_BEFORE, keep("<" + name + ">")});
        } else {
            const uint32_t k = shape == 0 ? (optional ? CH_XML_OPT_OPEN : CH_XML_OPEN)
                                          : (optional ? CH_XML_OPT_CONTAINER : CH_XML_CONTAINER);
            rows_.push_back({k, keep(name)});
        }
        if (children) {
            const int n = 1 + pick(3);
            for (int i = 0; i < n; ++i) element(depth + 1);
        } else {
            const uint32_t kinds[] = {CH_XML_VALUE, CH_XML_TRUNC_VALUE, CH_XML_OPT_VALUE};
            const int length = pick(4) == 0 ? 0 : pick(40);
            std::string v;
            // Entities go in whole, as the engine expects escaped text, and put points in the
            // value where a cut must not fall.
            for (int i = 0; i < length; ++i) v += pick(8) == 0 ? std::string("&amp;") : std::string(1, 'a' + pick(26));
            // An empty value is stored half the time as null and half as an empty string, so both
            // forms of a value without text get sized and rendered.
            rows_.push_back({kinds[pick(3)], length == 0 && pick(2) == 0 ? nullptr : keep(v)});
        }
        if (shape == 2) {
            rows_.push_back({CH_XML_RAW_AFTER, keep("</" + name + ">\n")});
        } else {
            rows_.push_back({CH_XML_CLOSE, keep(name)});
        }
    }

    std::mt19937 rng_;
    std::vector<Row> rows_;
    std::deque<std::string> texts_{};  // stable addresses
    int serial_ = 0;

public:
    // A copy's rows would still point into the texts of the object it came from.
    RandomTable(const RandomTable &) = delete;
};

TEST(EngineProperty, EveryLimitGivesNothingOrAWellFormedDocumentWithinIt) {
    const int saved = ch_get_debug_flag();
    ch_set_debug_flag(0);  // thousands of truncation lines otherwise
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        RandomTable r(seed);
        Table t(r.rows());
        ASSERT_TRUE(t.size()) << "seed " << seed;
        const int min = static_cast<int>(t[0].reservation);
        const int total = t[0].total;
        const std::string full = t.render(0);
        // The total worked out by sizing must equal the bytes that rendering writes, because the
        // limits below are drawn from it.
        ASSERT_EQ(full.size(), static_cast<size_t>(total)) << "seed " << seed;
        ASSERT_TRUE(wob::test::well_formed(full)) << full;
        // The root's own tags take 15 bytes, so min - 1 can't come down to 0 and be taken as no
        // limit.
        EXPECT_EQ(t.render(min - 1), "(none)") << "seed " << seed;
        EXPECT_EQ(t.render(total), full);
        EXPECT_EQ(t.render(total + 7), full);
        std::mt19937 rng(seed);
        for (int k = 0; k < 12; ++k) {
            // The first round uses the tightest limit that must still work, and the others fall
            // anywhere from the minimum to the total. The generator is seeded from the table's
            // seed, so a failure can be repeated.
            const int limit = k == 0 ? min : std::uniform_int_distribution<int>(min, total)(rng);
            const std::string out = t.render(limit);
            // From the minimum up there must be a document: running short of room may only drop or
            // shorten what isn't required.
            ASSERT_NE(out, "(none)") << "seed " << seed << " limit " << limit;
            EXPECT_LE(out.size(), static_cast<size_t>(limit)) << "seed " << seed;
            std::string why;
            EXPECT_TRUE(wob::test::well_formed(out, &why)) << "seed " << seed << " limit " << limit << ": " << why
                                                           << "\n" << out;
        }
    }
    ch_set_debug_flag(static_cast<unsigned>(saved));
}

}  // namespace
