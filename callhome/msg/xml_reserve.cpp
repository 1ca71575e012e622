// Sizing an element table: one backward pass computes, for every entry, what
// it writes, what follows it, and how much room must be free before it so
// that everything still required after it fits. Sized for a limit, an
// optional value is read no further than the limit: past it, the value can
// never be written, and the renderer's choices are the same for any length
// over the limit.
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "xml_kinds.h"
#include "xml_table.h"

namespace {

using namespace wob::xml;

class Sizer {
public:
    // cap: the longest optional value worth measuring in full (0: all).
    Sizer(ch_xml_element *t, int count, uint32_t cap) : t_(t), count_(count), cap_(cap) {}

    // Sizes the level whose last element closes at `last`, inside the element
    // that closes at parent_close (-1: the outermost level). Returns the
    // level's first entry, or -1; key is the open of the level's key child.
    int level(int last, int parent_close, int &key, bool &has_required) {
        int next_required = -1;  // open of the nearest following required sibling
        int best_optional = -1;
        has_required = false;
        for (int i = last;;) {
            if (i < 0) return fail("Not enough elements left", i);
            if (!is_close(t_[i].kind)) return fail("Closing tag expected", i);
            if (!size(i)) return -1;
            const uint32_t after = next_required >= 0  ? t_[next_required].reservation
                                   : parent_close >= 0 ? t_[parent_close].reservation
                                                       : 0;
            t_[i].reservation = t_[i].own_size + after;

            const int j = i - 1;
            if (j < 0) return fail("Not enough tags left", j);
            int open;
            uint32_t inner;  // reservation of what the open is reserved with
            if (is_value(t_[j].kind)) {
                if (!size(j)) return -1;
                const uint32_t base =
                    t_[j].kind == CH_XML_TRUNC_VALUE ? std::min<uint32_t>(t_[j].own_size, 3) : t_[j].own_size;
                t_[j].reservation = base + t_[i].reservation;
                open = j - 1;
                if (open < 0 || !is_open(t_[open].kind)) return fail("Open tag expected", open);
                // A required open need not fit a value that may be cut or dropped.
                const bool value_may_go = t_[j].kind != CH_XML_VALUE;
                inner = is_required_open(t_[open].kind) && value_may_go ? t_[i].reservation : t_[j].reservation;
            } else if (is_close(t_[j].kind)) {
                int child_key = -1;
                bool child_required = false;
                const int first = level(j, i, child_key, child_required);
                if (first < 0) return -1;
                open = first - 1;
                if (open < 0 || !is_open(t_[open].kind)) return fail("Open tag expected", open);
                inner = is_required_open(t_[open].kind) && !child_required ? t_[i].reservation
                                                                           : t_[child_key].reservation;
            } else {
                return fail("Expected close tag or value", j);
            }
            if (!size(open)) return -1;
            t_[open].reservation = t_[open].own_size + inner;

            if (is_required_open(t_[open].kind)) {
                next_required = open;
                key = open;  // walking backwards: the last one seen is the first in the document
                has_required = true;
            } else if (!has_required &&
                       (best_optional < 0 || t_[open].reservation <= t_[best_optional].reservation)) {
                best_optional = open;  // "<=": the earliest of equals
            }
            if (open == 0 || is_open(t_[open - 1].kind)) {
                if (!has_required) key = best_optional;
                return open;
            }
            i = open - 1;
        }
    }

    int stop() const { return stop_; }

private:
    // Own size and total of entry i; entries are sized from the last one down.
    bool size(int i) {
        ch_xml_element &e = t_[i];
        if (is_tag(e.kind) && e.text == nullptr) return fail("XML tag without name", i) >= 0;
        const size_t length = measure(e);
        const uint64_t own = length + markup_size(e.kind);
        const uint64_t total = own + (i + 1 < count_ ? static_cast<uint64_t>(t_[i + 1].total) : 0);
        if (total > INT32_MAX) return fail("XML message too large", i) >= 0;
        e.own_size = static_cast<uint32_t>(own);
        e.total = static_cast<int32_t>(total);
        return true;
    }

    // Length of e's text; a CDATA text is made safe here, unless it is over.
    size_t measure(ch_xml_element &e) {
        if (e.text == nullptr) return 0;
        const uint32_t cap = e.kind == CH_XML_OPT_VALUE ? cap_ : 0;
        size_t length = 0;
        if (e.cdata) {
            e.text = ch_take_xml_cdata_within(e.text, cap, &length);
        } else {
            length = cap != 0 ? strnlen(e.text, static_cast<size_t>(cap) + 1) : std::strlen(e.text);
        }
        e.over = cap != 0 && length > cap;
        // An over CDATA text stays raw: only the trace measures it in full.
        e.cdata = e.cdata && e.over;
        return length;
    }

    int fail(const char *what, int pos) {
        CH_TRACE(API, ERROR, "%s %d", what, pos);
        stop_ = pos;
        return -1;
    }

    ch_xml_element *t_;
    int count_;
    uint32_t cap_;
    int stop_ = 0;
};

}  // namespace

bool ch_calc_reservations_for(ch_xml_element *table, int count) {
    return ch_calc_reservations_within(table, count, 0);
}

bool ch_calc_reservations_within(ch_xml_element *table, int count, int allowed) {
    if (table == nullptr || count <= 0) {
        CH_TRACE(API, ERROR, "List of elements is malformed %d", 0);
        return false;
    }
    // Only below a required first open: its reservation, the minimum, never
    // counts an optional value. A limit near the top of the range would
    // not bind anyway (a longer table fails to size).
    const auto limit = static_cast<uint32_t>(allowed);
    const uint32_t cap = is_required_open(table[0].kind) && limit < INT32_MAX ? limit : 0;
    Sizer sizer(table, count, cap);
    int key = -1;
    bool has_required = false;
    const int first = sizer.level(count - 1, -1, key, has_required);
    if (first == 0 && key >= 0) return true;
    CH_TRACE(API, ERROR, "List of elements is malformed %d", first > 0 ? first - 1 : sizer.stop());
    return false;
}
