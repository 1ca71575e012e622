// Inner steps of the XML reader, reached by fh_process_xml_buffer and tests.
#pragma once

#include <wob/fh_xml.h>

#include <cstddef>

namespace wob::xml {

// Inner results: 0, 1 out of memory, 2 refused text.
inline constexpr int kNoMemory = 1;
inline constexpr int kRefused = 2;

// A new empty tag table with its operations, or null.
fh_tag_table *tag_table_create();

// Builds the tree of doc below its root (the table's parse operation).
int parse_document(fh_tag_table *table, fh_dom *doc);

// Copies n characters of s to out with the five entities resolved (an '&'
// that begins none of them stays); returns the length written (at most n).
size_t resolve_entities(const char *s, size_t n, char *out);

}  // namespace wob::xml
