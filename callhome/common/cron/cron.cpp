/*
 * Turns a crontab line into bit sets and tests times against them. parse looks at the first
 * non-blank character and hands over to parse_keyword or parse_fields; the latter runs get_list on
 * five fields in order, which works down through get_range and get_number to set_element. One
 * Reader is passed through the descent: a step receives the current character as c and returns the
 * one it stopped at, or kFail. Flags are only ORed in, so an entry must start zeroed.
 */
#include "common/cron/cron.h"

#include <wob/ch_trace.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// Indexed by parse result code, so the order must follow CH_CRON_OK up to CH_CRON_BAD_TIMESPEC.
constexpr std::array<const char *, 7> kErrorNames = {
    "No error in cron entry",          "Bad minute in cron entry", "Bad hour in cron entry",
    "Bad day-of-month in cron entry",  "Bad month in cron entry",  "Bad day-of-week in cron entry",
    "Bad time specifier in cron entry"};

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday twice: the first wins, so the name gives 0.
constexpr std::array<std::string_view, 8> kDowNames = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat", "Sun"};

// A word longer than this fails the number.
constexpr size_t kMaxWord = 99;
// A keyword is compared only over this many characters.
constexpr size_t kMaxKeyword = 999;
// Numbers are read saturating here, so a long one fails its range.
constexpr int64_t kNumberCap = INT32_MAX;

// "No value": a failed read, distinct from every character.
constexpr int kFail = -1;

// Reads the text one character at a time; the end, and any newline, read as
// a newline from then on.
class Reader {
public:
    explicit Reader(const char *text) : p_(text) {}
    int get() {
        // Once ended, p_ stays on the terminator, so callers may keep reading without running past
        // the text.
        if (ended_) return '\n';
        const char c = *p_;
        if (c == '\0' || c == '\n') {
            ended_ = true;
            return '\n';
        }
        ++p_;
        // The unsigned cast keeps bytes from 0x80 up positive; a plain char of 0xFF could
        // otherwise equal kFail.
        return static_cast<unsigned char>(c);
    }

private:
    const char *p_;
    bool ended_ = false;
};

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_end(int c) { return c == '\n'; }
bool is_alnum(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int skip_blanks(int c, Reader &r) {
    while (is_blank(c)) c = r.get();
    return c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void set_bit(std::span<uint8_t> bits, int b) { bits[b / 8] |= uint8_t(1u << (b % 8)); }
bool test_bit(std::span<const uint8_t> bits, int b) { return (bits[b / 8] >> (b % 8)) & 1u; }

// Describes one field of the entry: value v is stored at bit v - low, so day 13 with low 1 is bit
// 12, which is byte 1, position 4.
struct Field {
    std::span<uint8_t> bits;
    int low;
    int high;
    std::span<const std::string_view> names;  // empty: numbers only
};

// Letters and digits form a word: a name of the list (value index + low), or
// all digits (an empty word is 0). Returns the character after the word, or
// kFail.
int get_number(int64_t *out, int low, std::span<const std::string_view> names, int c, Reader &r) {
    char word[kMaxWord];
    size_t len = 0;
    bool all_digits = true;
    int64_t value = 0;
    while (is_alnum(c)) {
        if (len == kMaxWord) return kFail;
        word[len++] = static_cast<char>(c);
        if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            // Capping after each digit keeps the multiplication far inside int64_t even for 99
            // digits, and the capped value is still above every field's high.
            if (value > kNumberCap) value = kNumberCap;
        } else {
            all_digits = false;
        }
        c = r.get();
    }
    const std::string_view w(word, len);
    // Names are tried before the digit check. With low 1, "mar" is index 2 and gives month 3.
    for (size_t i = 0; i < names.size(); ++i) {
        if (equal_nocase(w, names[i])) {
            *out = static_cast<int64_t>(i) + low;
            return c;
        }
    }
    if (!all_digits) return kFail;
    *out = value;
    return c;
}

bool set_element(const Field &f, int64_t v) {
    // Checked before the narrowing cast and the bit write, so set_bit never gets an index outside
    // the field's span.
    if (v < f.low || v > f.high) return false;
    set_bit(f.bits, static_cast<int>(v - f.low));
    return true;
}

// Handles "*", a single value, or a range, the first and last with an optional step: "10-30/10"
// sets 10, 20 and 30. A single value returns before the step is looked at.
int get_range(const Field &f, int c, Reader &r) {
    int64_t first, last, step = 1;
    if (c == '*') {
        first = f.low;
        last = f.high;
        c = r.get();
    } else {
        c = get_number(&first, f.low, f.names, c, r);
        if (c == kFail) return kFail;
        if (c != '-') return set_element(f, first) ? c : kFail;
        c = r.get();
        // Without this test "5-" would take the missing upper bound as an empty word, which reads
        // as 0.
        if (is_end(c)) return kFail;
        c = get_number(&last, f.low, f.names, c, r);
        if (c == kFail) return kFail;
    }
    if (c == '/') {
        c = r.get();
        if (is_end(c)) return kFail;
        c = get_number(&step, 0, {}, c, r);
        // A zero step would never advance the loop below.
        if (c == kFail || step == 0) return kFail;
    }
    // Values are set as the walk goes, so "58-61" in the minute field sets 58 and 59 before 60
    // fails, leaving a partial set.
    for (int64_t v = first; v <= last; v += step) {
        if (!set_element(f, v)) return kFail;
    }
    return c;
}

// Ranges separated by ","; then the rest of the word and the blanks after
// it. Returns the character reached, or kFail.
int get_list(const Field &f, int c, Reader &r) {
    std::memset(f.bits.data(), 0, f.bits.size());
    for (;;) {
        c = get_range(f, c, r);
        if (c == kFail) return kFail;
        if (c != ',') break;
        c = r.get();
    }
    while (!is_blank(c) && !is_end(c)) c = r.get();
    return skip_blanks(c, r);
}

struct Keyword {
    std::string_view name;
    const char *fields;  // the five-field form it stands for
};

constexpr std::array<Keyword, 7> kKeywords = {{{"yearly", "0 0 1 1 *"},
                                               {"annually", "0 0 1 1 *"},
                                               {"monthly", "0 0 1 * *"},
                                               {"weekly", "0 0 * * 0"},
                                               {"daily", "0 0 * * *"},
                                               {"midnight", "0 0 * * *"},
                                               {"hourly", "0 * * * *"}}};

// Expects c to hold the first character of the minute field. After each get_list, c is already the
// first character of the next field.
uint32_t parse_fields(int c, Reader &r, ch_cron_entry *e) {
    const Field minute{e->minutes, 0, 59, {}};
    const Field hour{e->hours, 0, 23, {}};
    const Field dom{e->days_of_month, 1, 31, {}};
    const Field month{e->months, 1, 12, kMonthNames};
    const Field dow{e->days_of_week, 0, 7, kDowNames};

    c = get_list(minute, c, r);
    // Text that stops early is reported under the last field it had: "5 4" gives CH_CRON_BAD_HOUR.
    if (c == kFail || is_end(c)) return CH_CRON_BAD_MINUTE;
    c = get_list(hour, c, r);
    if (c == kFail || is_end(c)) return CH_CRON_BAD_HOUR;
    if (c == '*') e->flags |= CH_CRON_DOM_STAR;
    c = get_list(dom, c, r);
    if (c == kFail || is_end(c)) return CH_CRON_BAD_DOM;
    c = get_list(month, c, r);
    if (c == kFail || is_end(c)) return CH_CRON_BAD_MONTH;
    if (c == '*') e->flags |= CH_CRON_DOW_STAR;
    c = get_list(dow, c, r);
    // The last field must reach the end of the text; a sixth word fails here.
    if (c == kFail || !is_end(c)) return CH_CRON_BAD_DOW;
    // Either form of Sunday sets both bits: "5-7" also gets bit 0, the one that tm_wday tests.
    if (test_bit(e->days_of_week, 0) || test_bit(e->days_of_week, 7)) {
        set_bit(e->days_of_week, 0);
        set_bit(e->days_of_week, 7);
    }
    return CH_CRON_OK;
}

// Starts after the "@". Names match case-sensitively, and text after the first blank is not read.
uint32_t parse_keyword(Reader &r, ch_cron_entry *e) {
    char word[kMaxKeyword];
    size_t len = 0;
    for (int c = r.get(); !is_blank(c) && !is_end(c); c = r.get()) {
        if (len == kMaxKeyword) return CH_CRON_BAD_TIMESPEC;  // longer than any keyword
        word[len++] = static_cast<char>(c);
    }
    const std::string_view w(word, len);
    // Leaves the bit sets untouched; in a zeroed entry they stay empty, so the minute test never
    // matches.
    if (w == "reboot") {
        e->flags |= CH_CRON_REBOOT;
        return CH_CRON_OK;
    }
    for (const Keyword &k : kKeywords) {
        if (w == k.name) {
            Reader fields(k.fields);
            return parse_fields(fields.get(), fields, e);
        }
    }
    return CH_CRON_BAD_TIMESPEC;
}

uint32_t parse(const char *text, ch_cron_entry *e) {
    Reader r(text);
    int c = r.get();
    if (is_end(c)) return CH_CRON_BAD_DOW;
    c = skip_blanks(c, r);
    if (c == '@') return parse_keyword(r, e);
    return parse_fields(c, r, e);
}

}  // namespace

extern "C" {

const char *ch_get_cron_error_string(uint32_t code) {
    return code < kErrorNames.size() ? kErrorNames[code] : nullptr;
}

uint32_t ch_load_cron_entry(const char *text, ch_cron_entry *entry) {
    // Null is parsed as empty text, which fails like any other empty entry.
    const uint32_t code = parse(text != nullptr ? text : "", entry);
    if (code == CH_CRON_OK) return 0;
    CH_TRACE(EM, TRACE, "Load cron entry failed for \"%s\", reason \"%s\"",
             text != nullptr ? text : "", ch_get_cron_error_string(code));
    return 1;
}

uint32_t ch_verify_cron_str(const char *text) {
    // Zeroed because parsing only adds flags.
    ch_cron_entry scratch{};
    return ch_load_cron_entry(text, &scratch);
}

// Seconds are ignored. A time that cannot be converted to local time counts as no match.
uint32_t ch_is_timespec_hit_cron_entry(const struct timespec *time, const ch_cron_entry *e) {
    struct tm local{};
    if (localtime_r(&time->tv_sec, &local) == nullptr) return 0;
    if (!test_bit(e->minutes, local.tm_min) || !test_bit(e->hours, local.tm_hour) ||
        !test_bit(e->months, local.tm_mon))
        return 0;
    const bool dom = test_bit(e->days_of_month, local.tm_mday - 1);
    const bool dow = test_bit(e->days_of_week, local.tm_wday);
    if (e->flags & (CH_CRON_DOM_STAR | CH_CRON_DOW_STAR)) return dom && dow;
    return dom || dow;
}

}  // extern "C"
