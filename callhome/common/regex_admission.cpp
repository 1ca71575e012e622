#include "common/regex_admission.h"

#include <wob/ch_regex.h>
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace wob::common {

namespace {

constexpr uint64_t kMaxCount = 255;        // any one repeat count
constexpr uint64_t kMaxNestedCounts = 16;  // counts multiplied through nested repeats
constexpr uint64_t kMaxCopies = 255;       // what repeats add to the pattern
constexpr uint64_t kMaxDepth = 8;          // repetitions applied over one atom
constexpr uint64_t kSaturated = uint64_t(1) << 40;

uint64_t times(uint64_t a, uint64_t b) { return std::min(a * b, kSaturated); }

// What a piece of the pattern costs the engine once compiled.
struct Cost {
    uint64_t expanded = 0;  // atoms after bounded repeats are copied out
    uint64_t written = 0;   // atoms as written
    bool repeats = false;   // holds a repetition
    uint64_t nest = 1;      // the largest product of copies along nested repeats
    uint64_t depth = 0;     // the most repetitions applied over one atom
    void add(const Cost &c) {
        expanded = std::min(expanded + c.expanded, kSaturated);
        written = std::min(written + c.written, kSaturated);
        repeats = repeats || c.repeats;
        nest = std::max(nest, c.nest);
        depth = std::max(depth, c.depth);
    }
};

constexpr Cost kAtom{1, 1, false, 1, 0};

// One group being read: what it holds so far and its last atom or group,
// which a repetition that follows applies to.
struct Group {
    Cost done;
    Cost last;
    bool has_last = false;
    void commit() {
        if (has_last) done.add(last);
        has_last = false;
    }
    void put(const Cost &c) {
        commit();
        last = c;
        has_last = true;
    }
};

// Reads a count at p (digits); false when there are none.
bool read_count(const char *&p, uint64_t *n) {
    if (*p < '0' || *p > '9') return false;
    *n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) *n = std::min(*n * 10 + uint64_t(*p - '0'), kSaturated);
    return true;
}

// An interval "{m}", "{m,}", "{m,n}" or "{,n}" at p ('{'): its largest count
// and the copies of its operand the engine compiles it to (m + 1 for "{m,}":
// m of them and one repeated), and the character after it; false when p
// starts none (the '{' is then an ordinary character to the engine, or an
// error it reports).
bool read_interval(const char *p, uint64_t *count, uint64_t *copies, const char **after) {
    ++p;
    uint64_t low = 0, high = 0;
    const bool has_low = read_count(p, &low);
    bool has_high = false;
    bool open_ended = false;
    if (*p == ',') {
        ++p;
        has_high = read_count(p, &high);
        open_ended = !has_high;
    } else {
        high = low;
        has_high = has_low;
    }
    if (*p != '}' || (!has_low && !has_high)) return false;
    *count = std::max(low, high);
    *copies = open_ended ? std::min(low + 1, kSaturated) : *count;
    *after = p + 1;
    return true;
}

// The end of a bracket expression that opens at p ('['), past its ']'.
const char *skip_bracket(const char *p) {
    ++p;
    if (*p == '^') ++p;
    if (*p == ']') ++p;  // a leading ']' is a member
    while (*p != '\0' && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
            const char close = p[1];
            p += 2;
            while (*p != '\0' && !(*p == close && p[1] == ']')) ++p;
            if (*p != '\0') p += 2;
            continue;
        }
        ++p;
    }
    return *p == ']' ? p + 1 : p;
}

}  // namespace

const char *regex_refusal(const char *pattern) {
    if (pattern == nullptr) return nullptr;
    std::vector<Group> groups(1);
    for (const char *p = pattern; *p != '\0';) {
        Group &g = groups.back();
        const char c = *p;
        // The engine compiles "x+" as "xx*": two copies of x, like "{2}".
        uint64_t count = 1;
        uint64_t copies = c == '+' ? 2 : 1;
        const char *after = p + 1;
        const bool is_repeat = (c == '*' || c == '+' || c == '?' ||
                                (c == '{' && read_interval(p, &count, &copies, &after))) &&
                               g.has_last;
        if (is_repeat) {
            if (count > kMaxCount) return "repeat count above 255";
            Cost &x = g.last;
            const uint64_t nest = times(copies, x.nest);
            if (x.repeats && nest > kMaxNestedCounts)
                return "repetition nested in a repeated group, counts above 16";
            // Each repetition stacked over an operand multiplies the engine's
            // closure work over all of them ("a??????????????++++" takes
            // seconds), whatever the counts.
            if (x.depth + 1 > kMaxDepth) return "repetitions nested more than 8 deep";
            x.depth += 1;
            x.expanded = times(x.expanded, copies);
            x.repeats = true;
            x.nest = nest;
            p = after;
            continue;
        }
        switch (c) {
        case '(':
            groups.emplace_back();
            ++p;
            break;
        case ')':
            if (groups.size() > 1) {
                g.commit();
                const Cost inner = g.done;
                groups.pop_back();
                groups.back().put(inner);
            } else {
                g.put(kAtom);
            }
            ++p;
            break;
        case '|':
            g.commit();
            ++p;
            break;
        case '[':
            g.put(kAtom);
            p = skip_bracket(p);
            break;
        case '\\':
            if (p[1] >= '1' && p[1] <= '9') return "back-reference";
            g.put(kAtom);
            p += p[1] == '\0' ? 1 : 2;
            break;
        default:
            g.put(kAtom);
            ++p;
            break;
        }
    }
    // An unclosed group is the engine's error; its cost counts all the same.
    while (groups.size() > 1) {
        groups.back().commit();
        const Cost inner = groups.back().done;
        groups.pop_back();
        groups.back().put(inner);
    }
    groups.back().commit();
    const Cost &all = groups.back().done;
    if (all.expanded > all.written + kMaxCopies) return "repeats add more than 255 copies";
    return nullptr;
}

int admit_regex(const char *pattern) {
    const char *why = regex_refusal(pattern);
    if (why == nullptr) return 0;
    CH_TRACE(API, ERROR, "Regex pattern \"%s\" refused: %s", pattern, why);
    return 24;
}

int verify_admitted_pattern(const char *pattern) {
    if (const int rc = admit_regex(pattern); rc != 0) return rc;
    return ch_regex_verify_pattern(pattern);
}

}  // namespace wob::common
