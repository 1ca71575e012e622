// What each entry kind of an element table is and how much it writes.
#pragma once

#include <cstdint>

#include "xml_table.h"

namespace wob::xml {

inline bool is_open(uint32_t k) { return k >= CH_XML_OPEN && k <= CH_XML_OPT_RAW_BEFORE; }
inline bool is_required_open(uint32_t k) {
    return k == CH_XML_OPEN || k == CH_XML_CONTAINER || k == CH_XML_RAW_BEFORE;
}
inline bool is_value(uint32_t k) { return k >= CH_XML_VALUE && k <= CH_XML_OPT_VALUE; }
inline bool is_close(uint32_t k) { return k == CH_XML_CLOSE || k == CH_XML_RAW_AFTER; }
// Tags are written around their text; the other kinds write the text alone.
inline bool is_tag(uint32_t k) { return (k >= CH_XML_OPEN && k <= CH_XML_OPT_CONTAINER) || k == CH_XML_CLOSE; }

// Bytes that the tag's markup adds to its text.
inline uint32_t markup_size(uint32_t k) {
    switch (k) {
    case CH_XML_OPEN:
    case CH_XML_OPT_OPEN: return 2;       // "<" ">"
    case CH_XML_CONTAINER:
    case CH_XML_OPT_CONTAINER: return 3;  // "<" ">\n"
    case CH_XML_CLOSE: return 4;          // "</" ">\n"
    default: return 0;
    }
}

}  // namespace wob::xml
