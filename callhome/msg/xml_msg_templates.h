// The constant parts of the XML call-home message, in document order. Rows
// whose value is set at run time have the flag CH_XML_TEXT_VALUE (or
// CH_XML_TEXT_CDATA for a command output); the builder fills them in order.
#pragma once

#include "xml_table.h"

namespace wob::msg {

struct Template {
    const ch_xml_template_entry *rows;
    unsigned count;
};

extern const Template kProlog;            // 58 rows
extern const Template kContentProlog;     // 74 rows
extern const Template kCard;              // 33 rows, once per card
extern const Template kContentEpilog;     // 30 rows
extern const Template kAttachmentsOpen;   // 1 row
extern const Template kAttachment;        // 10 rows, once per attachment
extern const Template kAttachmentsClose;  // 1 row
extern const Template kEnd;               // 4 rows

}  // namespace wob::msg
