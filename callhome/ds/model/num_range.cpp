/*
 * Parses text such as "1, 3..5,-2..-1" into a fixed table of at most 20 ranges. The parser closes
 * an item at each comma and passes it to ds_range_add, which first offers it to ds_range_merge and
 * takes a new slot only when nothing overlaps. A single number is stored as a range with equal
 * bounds.
 */
#include "ds/model/num_range.h"

#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ds/alloc.h"

namespace {

// Digits beyond what a 32-bit bound can hold stop counting here, so a long
// run of digits reads as the nearest bound instead of wrapping.
constexpr int64_t kMagnitudeCap = int64_t{INT32_MAX} + 1;

// The sign is applied before clamping, so "-2147483648" keeps its exact value while "2147483648"
// becomes 2147483647.
int32_t bound(int64_t magnitude, bool negative) {
    const int64_t v = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Limits the count to the slots that exist, so loops and the append stay inside the arrays
// whatever count holds.
uint32_t held(const ds_num_range_t *list) { return std::min<uint32_t>(list->count, DS_NUM_RANGE_MAX); }

}  // namespace

// With 3..5 held, 4..8 makes it 3..8, 1..4 makes it 1..5 and 1..9 replaces it. A neighbour such as
// 6..7 shares no number with it and is not merged. The search ends at the first overlap, and the
// grown range is not compared with the later slots.
bool ds_range_merge(ds_num_range_t *list, int32_t start, int32_t end) {
    if (start > end) {
        CH_TRACE(DS, TRACE, "Range start is greater than end in %d~%d, will skip this range", start, end);
        return true;
    }
    for (uint32_t i = 0; i < held(list); ++i) {
        int32_t &s = list->start[i];
        int32_t &e = list->end[i];
        if (start >= s && start <= e) {
            e = std::max(e, end);
            return true;
        }
        if (end >= s && end <= e) {
            s = std::min(start, s);
            return true;
        }
        if (start <= s && end >= e) {
            s = start;
            e = end;
            return true;
        }
    }
    return false;
}

void ds_range_add(ds_num_range_t *list, int32_t start, int32_t end) {
    if (list == nullptr || ds_range_merge(list, start, end)) return;
    if (held(list) >= DS_NUM_RANGE_MAX) {
        CH_TRACE(DS, TRACE, "TOO many ranges, max supported is %d", DS_NUM_RANGE_MAX);
        return;
    }
    const uint32_t i = held(list);
    list->start[i] = start;
    list->end[i] = end;
    list->count = i + 1;
}

int call_home_ds_num_range_get(const char *text, ds_num_range_t *out) {
    if (text == nullptr || out == nullptr) return 1;
    // A comma at the end closes the last item like any other.
    const size_t len = std::strlen(text);
    // Two bytes more than the text: one for the added comma, one for the terminator that the zero
    // fill provides.
    auto *work = static_cast<char *>(wob::ds::alloc_zeroed(len + 2));
    if (work == nullptr) return 2;
    std::memcpy(work, text, len);
    work[len] = ',';

    int64_t number = 0;
    bool digits = false, negative = false, has_start = false;
    int32_t start = 0;
    int rc = 0;
    for (const char *p = work; *p != '\0' && rc == 0; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            number = std::min(number * 10 + (c - '0'), kMagnitudeCap);
            digits = true;
        } else if (c == '-') {
            if (digits || negative) rc = 1;
            negative = true;
        } else if (c == '.') {
            // Refuses a single dot, a range without a start, and a second ".." as in "1..2..3".
            // Looking at p[1] stays within the buffer because the comma follows the text.
            if (p[1] != '.' || !digits || has_start) {
                rc = 1;
            } else {
                start = bound(number, negative);
                has_start = true;
                number = 0;
                digits = negative = false;
                // Steps over the second dot, which would otherwise be read as a new range sign
                // without digits and fail.
                ++p;
            }
        } else if (c == ',') {
            // A comma with no digits before it adds nothing, so an empty text succeeds with no
            // ranges.
            if (digits) {
                const int32_t end = bound(number, negative);
                // For "7" no start was stored, so 7..7 is added; for "3..5" the start kept at the
                // dots is used.
                ds_range_add(out, has_start ? start : end, end);
                number = 0;
                digits = negative = has_start = false;
            }
        } else if (c != ' ' && c != '\t') {
            rc = 1;
        }
    }
    std::free(work);
    return rc;
}
