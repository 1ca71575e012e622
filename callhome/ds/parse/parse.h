// The signature document parse: a signature's XML text turned into its
// record. The reader walks the document and calls one handler per element
// name it knows; each handler acts on what the elements before it left in
// the record (the current event signature, action, script...) and on the
// parse stage. Any failure ends the parse with 1019; the handler's own code
// is only traced.
//
// A parse touches only the record it fills, which no other thread reaches
// yet, and takes no lock: parses of different records may run at once.
#pragma once

#include <stdint.h>

#include <wob/fh_xml.h>

#include "ds/model/info.h"

extern "C" {

// Fills info, fresh from call_home_ds_info_create, from the NUL-terminated
// document: 0, or 1019 on any failure. After a failure the record holds
// what the handlers before the failing one wrote; call_home_ds_info_free
// releases it.
uint32_t call_home_ds_xml_parse(ds_info_t *info, const char *text);
// Whether the XML reader itself refuses the document (or runs out of
// memory), whatever its elements say: what tells a document that cannot
// be read from one the vocabulary refuses after a failed parse.
bool ds_xml_reader_refuses(const char *text);

// The reader's registration callback: the 80 element names with their
// handlers, in id order.
void ds_xml_tag_register(fh_tag_table *table);

// A text of the signature that may name variables: a copy of the first len
// characters of text (ending earlier at a NUL) of that kind and use, owned
// by content, its references counted. A text with references stands on the
// content's text list, its references in the content's counters, and gets
// its expanded text once the variables are bound; one without has it at
// once. Null without memory.
ds_tag_var_t *ds_tag_var_parse(const char *text, uint32_t len, uint32_t kind, ds_content_t *content,
                               uint32_t use);

// The signer type ("Zarvo", "Partner", "Third-party") whose name begins
// with the first len characters of text, without regard to case; -1 when
// none does.
uint32_t call_home_ds_signer_str2type(const char *text, uint32_t len);

}  // extern "C"
