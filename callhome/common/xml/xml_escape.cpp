/*
 * Replaces the five XML specials by their entities and turns entities back into characters.
 * Escaping alternates between copying a run of plain bytes, found with SSE2 compares, and writing
 * one entity, until the text or the room ends. The two public tables share one order, which the
 * lookups in both directions rely on.
 */
#include "common/xml/xml_escape.h"

#include <wob/fh_xml.h>

#include <emmintrin.h>

#include <cstring>

#include "common/xml/xml_internal.h"

const char fh_xml_delimiters[6] = {'&', '<', '>', '\'', '"', '\0'};
const char *const fh_xml_entity[5] = {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"};

namespace {

// Lengths without the terminator, in the order of fh_xml_entity; an entry changed there must be
// changed here and in entity_of.
constexpr size_t kEntityLength[5] = {5, 4, 4, 6, 6};

inline __m128i load(const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// The specials among 16 bytes, as a mask.
inline __m128i specials(__m128i v) {
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('&'));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
    return _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
}

// Length of the prefix of [p, end) without a special.
size_t plain_run(const unsigned char *p, const unsigned char *end) {
    const unsigned char *const start = p;
    // 64 bytes a step while nothing is found, then 16 to find where.
    while (end - p >= 64) {
        // The four results are merged into one test; which block holds the special is left to the
        // 16-byte loop.
        const __m128i any = _mm_or_si128(_mm_or_si128(specials(load(p)), specials(load(p + 16))),
                                         _mm_or_si128(specials(load(p + 32)), specials(load(p + 48))));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(specials(load(p)));
        // Bit i of the mask stands for byte i, so the lowest set bit is the first special: a mask
        // of 0x48 gives 3.
        if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
        p += 16;
    }
    while (p < end && wob::xml::entity_of(*p).text == nullptr) ++p;
    return static_cast<size_t>(p - start);
}

}  // namespace

size_t wob::xml::escape(const char *text, size_t n, char *out, size_t room, bool *whole) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = p + n;
    size_t length = 0;
    auto put = [&](const char *s, size_t k) {
        if (out != nullptr) std::memcpy(out + length, s, k);
        length += k;
    };
    while (p < end) {
        size_t run = plain_run(p, end);
        // length never exceeds room, so this subtraction cannot wrap, even with kUnbounded.
        if (run > room - length) run = room - length;
        put(reinterpret_cast<const char *>(p), run);
        p += run;
        // The run stopped short of the end with room left, so p is at a special and entity_of
        // gives a text.
        if (p == end || length == room) break;
        const Entity e = entity_of(*p);
        // A cut entity would leave a bare '&': it stays out, and the text ends.
        if (e.length > room - length) break;
        put(e.text, e.length);
        ++p;
    }
    if (whole != nullptr) *whole = p == end;
    return length;
}

WOB_API char fh_xml_delimiter(int i) { return i >= 0 && i <= 5 ? fh_xml_delimiters[i] : '\0'; }

WOB_API const char *fh_xml_entity_val(int i) { return i >= 0 && i <= 4 ? fh_xml_entity[i] : nullptr; }

WOB_API char *fh_strto_escape(char *out, const char *in, unsigned count) {
    if (out == nullptr || count == 0) return out;
    const size_t n = in == nullptr ? 0 : std::strlen(in);
    // One byte is held back for the terminator. A null input counts as empty text, and the result
    // points at the terminator, where a caller can go on appending.
    char *end = out + wob::xml::escape(in, n, out, count - 1);
    *end = '\0';
    return end;
}

namespace wob::xml {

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
            if (static_cast<size_t>(end - s) >= len && std::memcmp(s, fh_xml_entity[i], len) == 0) {
                found = i;
                break;
            }
        }
        // An '&' that begins no entity is copied alone and the scan resumes behind it. Output is
        // not read again, so "&amp;lt;" becomes "&lt;" and not '<'.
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
