/*
 * Translates between the five XML delimiter characters and their entities, in both directions. The
 * character, entity and length tables share one index, so a change to the order of one must be
 * made in all three. Escaping writes into a bounded, NUL-terminated buffer, while resolving works
 * on counted ranges.
 */
#include <wob/fh_xml.h>

#include <cstring>

#include "xml_internal.h"

const char fh_xml_delimiters[6] = {'&', '<', '>', '\'', '"', '\0'};
const char *const fh_xml_entity[5] = {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"};

namespace {

constexpr size_t kEntityLength[5] = {5, 4, 4, 6, 6};

}  // namespace

WOB_API char fh_xml_delimiter(int i) { return i >= 0 && i <= 5 ? fh_xml_delimiters[i] : '\0'; }

WOB_API const char *fh_xml_entity_val(int i) { return i >= 0 && i <= 4 ? fh_xml_entity[i] : nullptr; }

// Returns the position of the NUL it wrote, so a further call can append there. With count 6,
// "a<b" has room for 5: 'a' leaves 4, "&lt;" leaves 0, and 'b' is dropped. A count of 0 writes
// nothing, not even the NUL.
WOB_API char *fh_strto_escape(char *out, const char *in, unsigned count) {
    if (out == nullptr || count == 0) return out;
    char *p = out;
    size_t room = count - 1;  // characters left before the NUL
    for (; in != nullptr && *in != '\0'; ++in) {
        const char *d = std::strchr(fh_xml_delimiters, *in);
        if (d == nullptr) {
            if (room == 0) break;
            *p++ = *in;
            --room;
            continue;
        }
        // A cut entity would leave a bare '&': leave it out and stop.
        const auto i = static_cast<size_t>(d - fh_xml_delimiters);
        if (kEntityLength[i] > room) break;
        std::memcpy(p, fh_xml_entity[i], kEntityLength[i]);
        p += kEntityLength[i];
        room -= kEntityLength[i];
    }
    *p = '\0';
    return p;
}

namespace wob::xml {

// Writes at most n characters, since an entity shrinks to one, and adds no NUL. Output is not
// scanned again: "&amp;lt;" becomes "&lt;".
size_t resolve_entities(const char *s, size_t n, char *out) {
    const char *const end = s + n;
    char *o = out;
    while (s < end) {
        const char *amp = static_cast<const char *>(std::memchr(s, '&', static_cast<size_t>(end - s)));
        const char *stop = amp != nullptr ? amp : end;
        std::memcpy(o, s, static_cast<size_t>(stop - s));
        o += stop - s;
        s = stop;
        if (amp == nullptr) break;
        int found = -1;
        for (int i = 0; i < 5; ++i) {
            const size_t len = kEntityLength[i];
            // The length test keeps memcmp from reading past the end of the range.
            if (static_cast<size_t>(end - s) >= len && std::memcmp(s, fh_xml_entity[i], len) == 0) {
                found = i;
                break;
            }
        }
        // An '&' that starts none of the five entities is copied as it is, and the search goes on
        // behind it.
        if (found < 0) {
            *o++ = *s++;
        } else {
            *o++ = fh_xml_delimiters[found];
            s += kEntityLength[found];
        }
    }
    return static_cast<size_t>(o - out);
}

}  // namespace wob::xml
