// Variable names, ids, operators, the comparison, parenthesis counts and
// number ranges: tables of cases, and random range lists against a model of
// the merge rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ds/model/num_range.h"
#include "ds/model/validate.h"

namespace {

// Each row pairs a name with the exact code expected for it, so a refusal for the wrong reason
// fails as surely as a wrong acceptance.
struct NameCase {
    const char *name;
    int rc;
};
class VarName : public ::testing::TestWithParam<NameCase> {};
TEST_P(VarName, Validates) { EXPECT_EQ(call_home_ds_var_name_validate(GetParam().name), GetParam().rc); }
// The limit is 15 characters with the prefix: "ds_" plus twelve digits passes and one digit more
// gives 1018. The last row has both a bad prefix and 16 characters and still gives 1018, so length
// is judged before prefix. Null and the empty string count as a missing prefix, 1027, while the
// bare prefix "ds_" is accepted.
INSTANTIATE_TEST_SUITE_P(Names, VarName,
                         ::testing::Values(NameCase{"ds_a", 0}, NameCase{"DS_Host_1", 0},
                                           NameCase{"ds_", 0}, NameCase{"Ds_x", 0},
                                           NameCase{"dsx", 1027}, NameCase{"d", 1027},
                                           NameCase{"", 1027}, NameCase{nullptr, 1027},
                                           NameCase{"ds_123456789012", 0},
                                           NameCase{"ds_1234567890123", 1018},
                                           NameCase{"xs_1234567890123", 1018}));

struct RefCase {
    const char *text;  // just after the '$'
    // Characters in the name, counted from its first letter, or 0 when the text does not begin
    // with a name.
    uint32_t len;
};
class RefName : public ::testing::TestWithParam<RefCase> {};
TEST_P(RefName, Measures) {
    const char *t = GetParam().text;
    // 99 is no row's answer, so a parse that fails to write the length is caught even in the rows
    // that expect 0.
    uint32_t len = 99;
    call_home_ds_parse_var_name(t, t + std::strlen(t), &len);
    EXPECT_EQ(len, GetParam().len) << t;
}
// A name ends at the first character that is not a letter, digit or underscore, so "ds_a-b"
// measures 4. Sixteen name characters give 0, not a name cut to 15: "ds_1234567890123" is no
// reference at all.
INSTANTIATE_TEST_SUITE_P(
    Names, RefName,
    ::testing::Values(RefCase{"ds_if_name.", 10}, RefCase{"DS_HOSTNAME rest", 11}, RefCase{"ds", 0},
                      RefCase{"ds_", 3}, RefCase{"dsx_a", 0}, RefCase{"ds_a$ds_b", 4},
                      RefCase{"ds_123456789012", 15}, RefCase{"ds_1234567890123", 0},
                      RefCase{"ds_a-b", 4}, RefCase{"", 0}));

TEST(RefName, StopsAtTheGivenEnd) {
    const char text[] = "ds_abcdef";
    uint32_t len = 0;
    // The end pointer, not the terminator, bounds the scan. With end at text + 5 only "ds_ab" is
    // visible and measures 5; with text + 2 the underscore is out of reach, so "ds" is no name.
    call_home_ds_parse_var_name(text, text + 5, &len);
    EXPECT_EQ(len, 5u);
    call_home_ds_parse_var_name(text, text + 2, &len);
    EXPECT_EQ(len, 0u);
}

struct IdCase {
    const char *id;
    int valid;
    uint32_t value;
};
class Id : public ::testing::TestWithParam<IdCase> {};
// Validity and value are separate questions: ds_id_value returns a number for refused ids too, so
// a caller can't take a nonzero value as proof that the id is valid.
TEST_P(Id, ValidatesAndReads) {
    EXPECT_EQ(call_home_ds_id_validate(GetParam().id), GetParam().valid);
    EXPECT_EQ(ds_id_value(GetParam().id), GetParam().value);
}
// An id is one to eight digits. For "123456789" the reading stops after eight digits and yields
// 12345678 although the id is refused, and "12a" likewise yields 12. A leading blank, the empty
// string and null read as 0, the same value as the valid id "0".
INSTANTIATE_TEST_SUITE_P(Ids, Id,
                         ::testing::Values(IdCase{"12345678", 1, 12345678}, IdCase{"0", 1, 0},
                                           IdCase{"012", 1, 12}, IdCase{"", 0, 0},
                                           IdCase{"123456789", 0, 12345678}, IdCase{"12a", 0, 12},
                                           IdCase{"a12", 0, 0}, IdCase{" 1", 0, 0},
                                           IdCase{nullptr, 0, 0}));

struct OperCase {
    const char *text;
    uint32_t bits;
    const char *name;
};
class Oper : public ::testing::TestWithParam<OperCase> {};
TEST_P(Oper, ParsesAndNames) {
    // The parser ORs into the variable, so it must start at zero for the result to be the
    // operator's bits alone.
    uint32_t bits = 0;
    ds_cmp_oper_parse(GetParam().text, &bits);
    EXPECT_EQ(bits, GetParam().bits);
    EXPECT_STREQ(call_home_ds_cond_val_type2str(bits), GetParam().name);
}
// The bits are 1 for less, 2 for equal and 4 for greater, and the compound operators are their
// sums: "ge" is 4 + 2 = 6, "le" is 1 + 2 = 3, "ne" is 1 + 4 = 5. Two letters in either case
// decide, so "ltx" is still "lt". Text that matches no operator, such as "greater" or "g", falls
// back to "eq".
INSTANTIATE_TEST_SUITE_P(Opers, Oper,
                         ::testing::Values(OperCase{"GE", 6, "ge"}, OperCase{"gt", 4, "gt"},
                                           OperCase{"Le", 3, "le"}, OperCase{"lt", 1, "lt"},
                                           OperCase{"ne", 5, "ne"}, OperCase{"", 2, "eq"},
                                           OperCase{"greater", 2, "eq"}, OperCase{"g", 2, "eq"},
                                           OperCase{"eq", 2, "eq"}, OperCase{"ltx", 1, "lt"}));

TEST(Oper, OrsIntoWhatIsThere) {
    uint32_t bits = DS_OPER_LT;
    ds_cmp_oper_parse("gt", &bits);
    // "lt" was there already and "gt" adds 4, so 1 + 4 = 5, which reads as "ne". The lines below
    // cover values no single operator gives: all three bits read as "le", and no bits as "none".
    EXPECT_EQ(bits, 5u);
    EXPECT_STREQ(call_home_ds_cond_val_type2str(7), "le");
    EXPECT_STREQ(call_home_ds_cond_val_type2str(0), "none");
    EXPECT_STREQ(call_home_ds_cmp_val_type2str(DS_VALUE_STRING), "string");
    EXPECT_STREQ(call_home_ds_cmp_val_type2str(7), "UNKNOWN");
}

// The test reads as "value operator cmp_value": the stored operand comes first in the row but
// stands on the right of the operator.
struct CompareCase {
    uint32_t bits;
    const char *cmp_value;
    const char *value;
    int32_t type;
    bool result;
};
class Compare : public ::testing::TestWithParam<CompareCase> {};
TEST_P(Compare, Decides) {
    const CompareCase &c = GetParam();
    EXPECT_EQ(call_home_ds_condition_compare(c.bits, c.cmp_value, c.value, c.type), c.result)
        << c.bits << " " << (c.value ? c.value : "(null)") << " vs " << c.cmp_value;
}
// Type 0 compares as integers, so 10 is greater than 9 although the string sorts lower; text
// without leading digits reads as 0, and an oversized number stays large instead of wrapping. Type
// 1 compares as strings. With no operator bits, an integer is true when nonzero and a string when
// it isn't null, even if empty. An unknown type, 2 here, is false even for equal operands.
INSTANTIATE_TEST_SUITE_P(
    Cases, Compare,
    ::testing::Values(CompareCase{4, "9", "10", 0, true}, CompareCase{4, "10", "9", 0, false},
                      CompareCase{3, "5", "5", 0, true}, CompareCase{3, "5", "6", 0, false},
                      CompareCase{5, "5", "6", 0, true}, CompareCase{5, "5", "5", 0, false},
                      CompareCase{2, "007", " +7", 0, true}, CompareCase{1, "-3", "-4", 0, true},
                      CompareCase{0, "", "0", 0, false}, CompareCase{0, "", "7", 0, true},
                      CompareCase{0, "", "x", 0, false}, CompareCase{2, "abc", "12abc", 0, false},
                      CompareCase{2, "0", "abc", 0, true},
                      CompareCase{4, "1", "99999999999999999999999", 0, true},
                      CompareCase{1, "abd", "abc", 1, true}, CompareCase{1, "abc", "abd", 1, false},
                      CompareCase{2, "abc", "abc", 1, true}, CompareCase{6, "b", "a", 1, false},
                      CompareCase{0, "x", "", 1, true}, CompareCase{0, "x", nullptr, 1, false},
                      CompareCase{2, "a", "a", 2, false}));

struct ParenCase {
    const char *pattern;
    int count;
};
class Paren : public ::testing::TestWithParam<ParenCase> {};
TEST_P(Paren, Counts) { EXPECT_EQ(call_home_ds_str_parenthesis_cnt_get(GetParam().pattern), GetParam().count); }
// Each count is the smaller of the unescaped opening and closing parentheses, whatever their
// order: "((a)" has two and one, giving 1, and ")(" gives 1 as well. In the fourth row the pattern
// holds two backslashes, so the parenthesis after them is not escaped. A lone backslash at the end
// must not carry the scan past the terminator.
INSTANTIATE_TEST_SUITE_P(Patterns, Paren,
                         ::testing::Values(ParenCase{"a(b)c\\(d", 1}, ParenCase{"((a)", 1},
                                           ParenCase{"(a)(b(c))", 3}, ParenCase{"\\\\(a)", 1},
                                           ParenCase{"\\(\\)", 0}, ParenCase{"x\\", 0},
                                           ParenCase{"", 0}, ParenCase{")(", 1}));

// Both ends are inclusive, which is why "3..4,1..3" merges into 1..4: the two share the 3.
struct Range {
    int32_t start, end;
    bool operator==(const Range &) const = default;
};

// Copies just the first count entries, so whatever the arrays hold beyond them can't affect a
// comparison.
std::vector<Range> ranges(const ds_num_range_t &r) {
    std::vector<Range> out;
    for (uint32_t i = 0; i < r.count; ++i) out.push_back({r.start[i], r.end[i]});
    return out;
}

struct RangeCase {
    const char *text;
    int rc;
    std::vector<Range> ranges;
};
class RangeText : public ::testing::TestWithParam<RangeCase> {};
TEST_P(RangeText, Parses) {
    ds_num_range_t r{};
    EXPECT_EQ(call_home_ds_num_range_get(GetParam().text, &r), GetParam().rc);
    // The ranges are compared after a failed parse too: items read before the bad one stay in the
    // result, as "4, x" shows with its 4..4.
    EXPECT_EQ(ranges(r), GetParam().ranges) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(
    Texts, RangeText,
    ::testing::Values(RangeCase{"5..1", 0, {}}, RangeCase{"1..3,2..6", 0, {{1, 6}}},
                      RangeCase{"1, 3..5,-2..-1", 0, {{1, 1}, {3, 5}, {-2, -1}}},
                      RangeCase{"1-5", 1, {}}, RangeCase{"1..,4", 0, {{1, 4}}},
                      RangeCase{"1..2,3..4", 0, {{1, 2}, {3, 4}}},
                      RangeCase{"3..4,1..3", 0, {{1, 4}}}, RangeCase{"2..3,1..9", 0, {{1, 9}}},
                      RangeCase{"1..2,4..5,2..4", 0, {{1, 4}, {4, 5}}},
                      RangeCase{",,7,,", 0, {{7, 7}}}, RangeCase{"--1", 1, {}},
                      RangeCase{"1.2", 1, {}}, RangeCase{"..3", 1, {}},
                      RangeCase{"1..2..3", 1, {}}, RangeCase{"4, x", 1, {{4, 4}}},
                      RangeCase{"99999999999..1", 0, {}},
                      RangeCase{"-99999999999..0", 0, {{INT32_MIN, 0}}}, RangeCase{"", 0, {}}));

TEST(RangeText, KeepsTwentyRanges) {
    std::string text;
    // Makes 0, 10, up to 200, too far apart to merge. The twenty-first item, 200, is dropped with
    // no error, so the last kept start is 19 * 10 = 190.
    for (int i = 0; i < 21; ++i) text += std::to_string(i * 10) + ",";
    ds_num_range_t r{};
    EXPECT_EQ(call_home_ds_num_range_get(text.c_str(), &r), 0);
    ASSERT_EQ(r.count, 20u);
    EXPECT_EQ(r.start[19], 190);
}

// The merge rule as the engine states it: the first listed range that holds
// the new start, then the first that holds its end, then the first it
// covers, changes; else the range is appended while there is room.
void model_add(std::vector<Range> &list, int32_t a, int32_t b) {
    if (a > b) return;
    // All three tests run on one range before the next is looked at, so list position decides
    // before the kind of overlap does. Adding 2..4 to the list 4..5, 1..2 changes 4..5 to 2..5,
    // because it holds the end 4, and never reaches 1..2, which holds the start.
    for (Range &r : list) {
        if (a >= r.start && a <= r.end) {
            // The larger end is kept, so a new range lying wholly inside a listed one, such as
            // 2..3 in 1..9, changes nothing.
            r.end = std::max(r.end, b);
            return;
        }
        if (b >= r.start && b <= r.end) {
            r.start = std::min(a, r.start);
            return;
        }
        if (a <= r.start && b >= r.end) {
            r = {a, b};
            return;
        }
    }
    // The limit applies to appending alone; a full list still merges a range that overlaps one of
    // its entries.
    if (list.size() < DS_NUM_RANGE_MAX) list.push_back({a, b});
}

TEST(RangeText, RandomListsFollowTheMergeRule) {
    std::mt19937 rng(37);
    // Values from -40 to 40 are narrow enough for up to thirty items to overlap often, which is
    // what exercises the merging.
    std::uniform_int_distribution<int> count(0, 30), value(-40, 40), form(0, 3);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        std::vector<Range> expected;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            // Both numbers are drawn whatever the form, even for an empty item that uses neither.
            // About half the pairs come out reversed and must be dropped by engine and model
            // alike.
            const int a = value(rng), b = value(rng);
            switch (form(rng)) {
            case 0:
                text += std::to_string(a);
                model_add(expected, a, a);
                break;
            case 1:
                text += std::to_string(a) + ".." + std::to_string(b);
                model_add(expected, a, b);
                break;
            case 2:
                text += " " + std::to_string(a) + " .. " + std::to_string(b) + " ";
                model_add(expected, a, b);
                break;
            default:
                text += ",";  // an empty item
                break;
            }
            // Every item ends in a comma, so a nonempty list always has a trailing one, and a
            // round with no items parses the empty string.
            text += ",";
        }
        ds_num_range_t r{};
        ASSERT_EQ(call_home_ds_num_range_get(text.c_str(), &r), 0) << text;
        ASSERT_EQ(ranges(r), expected) << text;
    }
}

}  // namespace
