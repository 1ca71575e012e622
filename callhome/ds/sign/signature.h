// The signed envelope of a signature document: the root element
// "ds:DiagnosticSignatures" holding one "ds:DigitallySigned" element whose
// text is the base64 RSA signature (SHA-512, PKCS #1 v1.5) over the root
// with that element cut out. Only an XML declaration and white space may
// stand before the root and only white space after it, and the
// declaration must be there; anything else there, a marker written twice
// or out of order, or a tag in the signature text refuses the document
// before any check. A signature text that is not strict base64 cannot
// verify.
//
// Keeps no state: any thread may call these, with no lock.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct ds_signature_split_t_ {
    char *content; // the signed content, NUL-terminated
    uint32_t content_len;
    char *signature; // the base64 text
    uint32_t signature_len;
} ds_signature_split_t;

// 0 when the NUL-terminated text verifies; 1 when it cannot be split, 2
// without memory, 1032 when the signature does not verify (its text is no
// strict base64, or no key is built in). len is not read.
uint32_t call_home_ds_signature_verify(const char *text, uint32_t len);

}  // extern "C"

namespace wob::ds {

// As call_home_ds_signature_verify; on 0, *parse_text is a new text (free
// it) of the XML declaration and the signed content: the only bytes a
// parse may read.
uint32_t signature_verify(const char *text, char **parse_text);

}  // namespace wob::ds
