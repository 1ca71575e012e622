// Filling an element table from template rows, and releasing it.
#include <wob/ch_trace.h>

#include <cstdlib>
#include <cstring>

#include "xml_table.h"

namespace {

// Fills an element table row by row from template rows and later frees it. Each element's borrowed
// mark links the two steps: filling sets it where the text stays the template's, and release frees
// just the texts without it.
char *prefixed(const char *prefix, const char *text) {
    const size_t p = std::strlen(prefix);
    const size_t t = std::strlen(text);
    // Room for prefix, colon, text and NUL: "ch" and "Body" take 2 + 1 + 4 + 1 = 8 bytes.
    char *s = static_cast<char *>(std::malloc(p + 1 + t + 1));
    if (s == nullptr) return nullptr;
    std::memcpy(s, prefix, p);
    s[p] = ':';
    std::memcpy(s + p + 1, text, t + 1);
    return s;
}

}  // namespace

// The table needs room for count elements and must start zeroed, because a row sets just the
// fields its flag calls for and release reads text and borrowed of each element.
unsigned ch_copy_over_template(const ch_xml_template_entry *rows, unsigned count, ch_xml_element *table,
                               const char *prefix) {
    for (unsigned i = 0; i < count; ++i) {
        const ch_xml_template_entry &row = rows[i];
        ch_xml_element &e = table[i];
        e.kind = row.kind;
        if (row.flags == CH_XML_TEXT_COPY) {
            // Template rows live as long as the library: no copy needed.
            e.text = const_cast<char *>(row.text);
            e.borrowed = 1;
        } else if (row.flags == CH_XML_TEXT_PREFIX) {
            e.text = prefixed(prefix != nullptr ? prefix : "", row.text != nullptr ? row.text : "");
            if (e.text == nullptr) CH_TRACE(API, ERROR, "Unable to alloc memory for XML tag (%s)", row.text);
        } else if (row.flags == CH_XML_TEXT_CDATA) {
            e.cdata = 1;
        }
    }
    return count;
}

void ch_release_xml_elements(ch_xml_element *table, unsigned count) {
    if (table == nullptr) return;
    for (unsigned i = 0; i < count; ++i) {
        // Freeing a null text is harmless, so elements that never got one need no check.
        if (!table[i].borrowed) std::free(table[i].text);
    }
    std::free(table);
}
