/*
 * Checks the small texts a signature is made of and decides whether a condition holds. Operator
 * text becomes less, equal and greater bits; the comparison reduces two values to -1, 0 or 1 and
 * tests that against the bits. Two functions share one prefix test for variable names: one judges
 * a finished name, the other measures a name inside longer text.
 */
#include "ds/model/validate.h"

#include <wob/ch_string.h>
#include <wob/ch_trace.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "ds/model/var.h"
#include "ds/text_table.h"

namespace {

constexpr int kIdMax = 8;

bool has_var_prefix(const char *text, const char *end) {
    // Tested first so that no character at or past end is read; end need not be a terminator.
    if (end - text < 3) return false;
    return (text[0] == 'd' || text[0] == 'D') && (text[1] == 's' || text[1] == 'S') &&
           text[2] == '_';
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Leading blanks, an optional sign, then digits; 0 without digits. Held
// to the 64-bit range so any text compares without overflow.
int64_t decimal(const char *text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
           *text == '\v')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int d = *text - '0';
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a 7 still fits and gives INT64_MAX, while an 8 is held to INT64_MAX
        // and ends the scan.
        if (v > (INT64_MAX - d) / 10) {
            v = INT64_MAX;
            break;
        }
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

int sign(int64_t v) { return (v > 0) - (v < 0); }

}  // namespace

int call_home_ds_var_name_validate(const char *name) {
    const size_t len = name != nullptr ? std::strlen(name) : 0;
    // Length is judged before the prefix, so a long name without "ds_" gives 1018. Null counts as
    // length 0 and ends as 1027.
    if (len > DS_VAR_NAME_MAX) {
        CH_TRACE(DS, TRACE, "ds var name length(%d) exceed the limit(%d)", static_cast<int>(len),
                 DS_VAR_NAME_MAX);
        return 1018;
    }
    if (name == nullptr || !has_var_prefix(name, name + len)) {
        CH_TRACE(DS, TRACE, "ds var name %s is invalid", name != nullptr ? name : "");
        return 1027;
    }
    return 0;
}

void call_home_ds_parse_var_name(const char *text, const char *end, uint32_t *len) {
    if (len == nullptr) return;
    *len = 0;
    if (text == nullptr || end == nullptr || !has_var_prefix(text, end)) return;
    const char *p = text + 3;
    while (p < end && name_char(*p) && p - text <= DS_VAR_NAME_MAX) ++p;
    // The scan may reach 16, one past the limit, which tells an overlong name from one of exactly
    // 15: the overlong one leaves *len at 0 instead of being cut short.
    const auto n = static_cast<uint32_t>(p - text);
    if (n <= DS_VAR_NAME_MAX) *len = n;
}

int call_home_ds_id_validate(const char *id) {
    CH_TRACE(DS, TRACE, "validate ds id");
    if (id == nullptr || id[0] == '\0') return 0;
    int n = 0;
    for (; id[n] != '\0'; ++n)
        if (n >= kIdMax || id[n] < '0' || id[n] > '9') return 0;
    return 1;
}

uint32_t ds_id_value(const char *id) {
    uint32_t v = 0;
    if (id == nullptr) return 0;
    // Eight digits give at most 99999999, which fits 32 bits. Leading zeros vanish: "007" and "7"
    // have the same value.
    for (int i = 0; i < kIdMax && id[i] >= '0' && id[i] <= '9'; ++i) v = v * 10 + (id[i] - '0');
    return v;
}

void ds_cmp_oper_parse(const char *text, uint32_t *bits) {
    if (bits == nullptr) return;
    // Bits are added to those already in *bits, so a caller wanting one operator starts from 0.
    // "ge" adds 6, greater 4 plus equal 2; "ne" adds 5, greater 4 plus less 1.
    static constexpr struct {
        const char *text;
        uint32_t bits;
    } kOpers[] = {{"ge", 6}, {"gt", 4}, {"le", 3}, {"lt", 1}, {"ne", 5}};
    for (const auto &o : kOpers) {
        if (text != nullptr && safe_strncasecmp(text, o.text, 2) == 0) {
            *bits |= o.bits;
            return;
        }
    }
    *bits |= DS_OPER_EQ;
}

const char *call_home_ds_cmp_val_type2str(int32_t type) {
    return type == DS_VALUE_INTEGER ? "integer" : type == DS_VALUE_STRING ? "string" : "UNKNOWN";
}

const char *call_home_ds_cond_val_type2str(uint32_t bits) {
    static constexpr const char *kText[] = {"none", "lt", "eq", "le", "gt", "ne", "ge", "le"};
    return wob::ds::table_text(kText, bits);
}

// The type can change the answer. For "ge" (6) with value "10" and cmp_value "9", integers give c
// = 1 and true, but strings compare '1' with '9', give c = -1 and false. With bits 0, an empty
// string still counts as present.
bool call_home_ds_condition_compare(uint32_t bits, const char *cmp_value, const char *value,
                                    int32_t type) {
    CH_TRACE(DS, TRACE, "condition \"%s\", compared value \"%s\", value \"%s\", value type \"%s\"",
             call_home_ds_cond_val_type2str(bits), cmp_value != nullptr ? cmp_value : "",
             value != nullptr ? value : "", call_home_ds_cmp_val_type2str(type));
    int c;
    if (type == DS_VALUE_INTEGER) {
        const int64_t v = decimal(value);
        if (bits == 0) return v != 0;
        const int64_t w = decimal(cmp_value);
        c = v < w ? -1 : v > w ? 1 : 0;
    } else if (type == DS_VALUE_STRING) {
        if (bits == 0) return value != nullptr;
        c = sign(std::strcmp(value != nullptr ? value : "", cmp_value != nullptr ? cmp_value : ""));
    } else {
        CH_TRACE(DS, TRACE, "unsupported value type (%d)", type);
        return false;
    }
    return ((bits & DS_OPER_LT) && c < 0) || ((bits & DS_OPER_EQ) && c == 0) ||
           ((bits & DS_OPER_GT) && c > 0);
}

int call_home_ds_str_parenthesis_cnt_get(const char *pattern) {
    int open = 0, close = 0;
    if (pattern == nullptr) return 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p == '\\') {
            // A trailing backslash escapes nothing; skipping ahead here would carry the loop past
            // the terminator.
            if (p[1] == '\0') break;
            ++p;  // the escaped character, a second backslash included
            continue;
        }
        if (*p == '(') ++open;
        if (*p == ')') ++close;
    }
    if (open != close)
        CH_TRACE(DS, TRACE,
                 "the parenthesis aren't balanced in %s, \"(\" count %d, \")\" count %d", pattern,
                 open, close);
    return std::min(open, close);
}
