// Rendering a sized element table in one forward pass into one allocation:
// an element whose reservation does not fit is left out whole, a truncatable
// value is cut, and what remains required always fits.
#include <wob/ch_trace.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xml_kinds.h"
#include "xml_table.h"

namespace {

using namespace wob::xml;

class Renderer {
public:
    Renderer(const ch_xml_element *t, int count, char *out, uint32_t space)
        : t_(t), count_(count), out_(out), remaining_(space) {}

    // Writes the elements of the level that starts at i; returns the index
    // after them (the parent's close, or count), or -1 for a broken table.
    int level(int i) {
        while (i < count_) {
            const uint32_t kind = t_[i].kind;
            if (kind == CH_XML_UNSET || kind > CH_XML_RAW_AFTER) {
                CH_TRACE(API, ERROR, "Uninitialize XML element encountered");
                ++i;
                continue;
            }
            if (is_close(kind)) return i;
            if (!is_open(kind)) return broken("Expected open tag", i);
            i = element(i);
            if (i < 0) return -1;
        }
        return i;
    }

    size_t written() const { return pos_; }
    bool truncated() const { return truncated_; }

private:
    int element(int i) {
        const ch_xml_element &open = t_[i];
        if (open.reservation > remaining_) {
            truncated_ = true;
            return skip(i);
        }
        write_markup(open);
        int j = i + 1;
        if (j < count_ && is_value(t_[j].kind)) {
            write_value(t_[j]);
            ++j;
        } else if (j < count_ && !is_close(t_[j].kind)) {
            j = level(j);
            if (j < 0) return -1;
        }
        if (j >= count_ || !is_close(t_[j].kind) || j == i + 1) return broken("Expected value", j);
        write_markup(t_[j]);
        return j + 1;
    }

    // Index after the element that opens at i.
    int skip(int i) {
        int depth = 0;
        for (int k = i; k < count_; ++k) {
            if (is_open(t_[k].kind)) ++depth;
            if (is_close(t_[k].kind) && --depth == 0) return k + 1;
        }
        return broken("Expected value", count_);
    }

    // Opens, closes and raw texts.
    void write_markup(const ch_xml_element &e) {
        const uint32_t need = is_tag(e.kind) ? e.own_size : e.reservation;
        if (remaining_ < need || (is_tag(e.kind) && e.text == nullptr)) {
            truncated_ = true;
            return;
        }
        const size_t text = e.own_size - markup_size(e.kind);
        switch (e.kind) {
        case CH_XML_OPEN:
        case CH_XML_OPT_OPEN:
            put("<", 1);
            put(e.text, text);
            put(">", 1);
            break;
        case CH_XML_CONTAINER:
        case CH_XML_OPT_CONTAINER:
            put("<", 1);
            put(e.text, text);
            put(">\n", 2);
            break;
        case CH_XML_CLOSE:
            put("</", 2);
            put(e.text, text);
            put(">\n", 2);
            break;
        default:
            put(e.text, text);
            break;
        }
    }

    void write_value(const ch_xml_element &e) {
        // Sized within a limit no greater than this one, an over value
        // never fits: its text may be raw and shorter than its size.
        if (remaining_ < e.reservation || e.over) {
            truncated_ = true;
            return;
        }
        if (e.kind != CH_XML_TRUNC_VALUE) {
            put(e.text, e.own_size);
            return;
        }
        const uint32_t extra = remaining_ - e.reservation;
        if (static_cast<uint64_t>(extra) + 3 >= e.own_size) {
            put(e.text, e.own_size);
            return;
        }
        put(e.text, safe_cut(e.text, extra));
        put("...", 3);
        truncated_ = true;
    }

    // The longest prefix of at most n bytes that splits neither a UTF-8
    // sequence nor an entity.
    static size_t safe_cut(const char *s, size_t n) {
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        for (size_t k = n; k > 0; --k) {
            if (s[k - 1] == ';') break;
            if (s[k - 1] == '&') return k - 1;
        }
        return n;
    }

    // The bound holds for any table, sized or not.
    void put(const char *s, size_t n) {
        if (n > remaining_) {
            truncated_ = true;
            return;
        }
        if (n == 0) return;
        std::memcpy(out_ + pos_, s, n);
        pos_ += n;
        remaining_ -= static_cast<uint32_t>(n);
    }

    int broken(const char *what, int pos) {
        CH_TRACE(API, ERROR, "%s %d", what, pos);
        truncated_ = true;
        return -1;
    }

    const ch_xml_element *t_;
    int count_;
    char *out_;
    size_t pos_ = 0;
    uint32_t remaining_;
    bool truncated_ = false;
};

// The full length of the document for the trace lines: values sized only up
// to the limit are measured to their end, which only these lines need.
uint32_t full_length(const ch_xml_element *t, int count) {
    uint64_t n = static_cast<uint32_t>(t[0].total);
    for (int i = 0; i < count; ++i) {
        if (!t[i].over) continue;
        n += (t[i].cdata ? ch_xml_cdata_length(t[i].text) : std::strlen(t[i].text)) - t[i].own_size;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(n, INT32_MAX));
}

}  // namespace

char *ch_make_xml(const ch_xml_element *table, int count, int allowed) {
    if (table == nullptr || count <= 0) return nullptr;
    const uint32_t min = table[0].reservation;
    const auto needed = static_cast<uint32_t>(table[0].total);
    const auto limit = static_cast<uint32_t>(allowed);
    // Evaluated only for a line that is written.
    uint32_t full = 0;
    auto full_needed = [&, measured = false]() mutable {
        if (!measured) full = full_length(table, count);
        measured = true;
        return static_cast<int>(full);
    };
    CH_TRACE(API, TRACE, "Message size (min=%d, total needed=%d, allowed=%d)", static_cast<int>(min),
             full_needed(), allowed);
    uint32_t space = needed;
    if (limit != 0) {
        if (is_required_open(table[0].kind) && min > limit) {
            CH_TRACE(API, ERROR,
                     "Unable to create message - message size limit(%d) is smaller than minimum message length(%d)",
                     allowed, static_cast<int>(min));
            return nullptr;
        }
        if (limit < space) space = limit;
    }
    char *out = static_cast<char *>(std::malloc(static_cast<size_t>(space) + 1));
    if (out == nullptr) {
        CH_TRACE(API, ERROR, "Unable to alloc memory for XML message");
        return nullptr;
    }
    CH_TRACE(API, TRACE, "Formatting XML message body (%d)", static_cast<int>(space));
    Renderer r(table, count, out, space);
    const int end = r.level(0);
    const bool broken = end != count;
    if (r.truncated()) {
        CH_TRACE(API, ERROR,
                 "message size over limit, call-home message is truncated. Configured message size limit (%d) is "
                 "less than current message total length required (%d).",
                 allowed, full_needed());
    }
    // A broken table would give a document no parser reads: give nothing.
    if (broken || r.written() == 0) {
        std::free(out);
        return nullptr;
    }
    out[r.written()] = '\0';
    return out;
}
