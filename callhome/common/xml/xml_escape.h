// The one XML escaper of call-home: the reader's fh_strto_escape, the stored
// configuration document and the message builders' values all write text
// with the five specials (& < > ' ") replaced by "&amp;", "&lt;", "&gt;",
// "&apos;" and "&quot;".
#pragma once

#include <wob/fh_xml.h>

#include <cstddef>
#include <cstdint>

namespace wob::xml {

inline constexpr size_t kUnbounded = SIZE_MAX;

struct Entity {
    const char *text;  // null: c is written as it is
    size_t length;
};

// The entity of c, from fh_xml_entity.
inline Entity entity_of(unsigned char c) {
    switch (c) {
    case '&': return {fh_xml_entity[0], 5};
    case '<': return {fh_xml_entity[1], 4};
    case '>': return {fh_xml_entity[2], 4};
    case '\'': return {fh_xml_entity[3], 6};
    case '"': return {fh_xml_entity[4], 6};
    default: return {nullptr, 1};
    }
}

inline constexpr size_t kLongestEntity = 6;  // "&apos;", "&quot;"

// Writes the n bytes of text escaped into out, at most room bytes and never
// part of an entity; with out null it only counts. Returns the length
// written (or needed); *whole, when given, tells whether all of text is in
// it. Runs of plain bytes are found 16 at a time.
size_t escape(const char *text, size_t n, char *out, size_t room = kUnbounded, bool *whole = nullptr);

}  // namespace wob::xml
