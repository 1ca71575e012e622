// The steps every text setting of the database shares.
#pragma once

#include <cstddef>
#include <cstring>

#include <wob/ch_string.h>

namespace wob::db {

// True when text holds a byte below 0x20 or DEL: such text must not reach a
// mail header, an SMTP URL or a trace line. Null holds none.
inline bool has_control_char(const char *text) {
    if (text == nullptr) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

// Null shown as "" in trace lines.
inline const char *shown(const char *text) { return text == nullptr ? "" : text; }

// Compares the whole text with the stored one (null never equals) and, when
// they differ, stores it cut to the field (null stores ""). True when stored.
template <std::size_t N>
bool store_text(char (&field)[N], const char *text) {
    if (text != nullptr && std::strcmp(field, text) == 0) return false;
    safe_strncpy(field, text, N - 1);  // zero-pads the rest of the field
    return true;
}

// Copies the stored text into out, which holds N bytes.
template <std::size_t N>
void copy_text_out(char *out, const char (&field)[N]) {
    safe_strncpy(out, field, N - 1);
}

}  // namespace wob::db
