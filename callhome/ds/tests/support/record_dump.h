// A test-side view of a parsed signature record: every field as text, one
// "path field=value ..." line per object, and the audit of its texts.
#pragma once

#include <string>

#include "ds/model/info.h"

namespace wob::ds::test {

// Every field the parse writes, objects in record order.
std::string dump_record(const ds_info_t *info);

// "" when the record's texts are consistent: each text with references
// stands once on the content's text list and the list holds nothing else,
// the content's counters are the list's sums, each text counts the
// references a plain scan of its written text finds, and a text without
// references is already expanded. Otherwise what is wrong.
std::string audit_texts(const ds_info_t *info);

// The references a plain scan finds in text: "$" and a name of "ds_" (any
// case) and letters, digits or underscores, 15 characters at most.
unsigned reference_count(const std::string &text);

}  // namespace wob::ds::test
