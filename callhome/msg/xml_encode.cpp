// XML escaping of values: the five entities (common's escaper), and for
// message values also the bytes a parser refuses. Every transform counts
// first and allocates the exact length, then copies; runs of plain bytes are
// found 16 at a time.
#include <wob/ch_trace.h>

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "common/xml_escape.h"
#include "xml_table.h"

namespace {

using wob::xml::Entity;
using wob::xml::entity_of;
using wob::xml::kLongestEntity;

// Written for the '>' of a "]]>" whose brackets are out already: the section
// ends after them and the '>' opens the next one.
constexpr char kCdataSplit[] = "]]><![CDATA[>";
constexpr size_t kCdataSplitLength = sizeof kCdataSplit - 1;

enum class Mode { text, cdata };

// Bytes of v that the mode does not copy as they are, as a mask.
template <Mode M>
inline __m128i odd_bytes(__m128i v) {
    // Signed compare: controls and every byte from 0x80; tab, LF and CR pass
    // (command output is lines).
    const __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    __m128i odd = _mm_andnot_si128(ws, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    if constexpr (M == Mode::cdata) {
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    } else {
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    }
    return odd;
}

inline __m128i load(const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Length of the prefix of [p, end) that every mode copies unchanged.
template <Mode M>
size_t plain_run(const unsigned char *p, const unsigned char *end) {
    const unsigned char *const start = p;
    // 64 bytes a step while nothing is found, then 16 to find where.
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(odd_bytes<M>(load(p)), odd_bytes<M>(load(p + 16))),
                                         _mm_or_si128(odd_bytes<M>(load(p + 32)), odd_bytes<M>(load(p + 48))));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
    while (end - p >= 16) {
        const int mask = _mm_movemask_epi8(odd_bytes<M>(load(p)));
        if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
        p += 16;
    }
    for (; p < end; ++p) {
        const unsigned char c = *p;
        if (M != Mode::cdata && entity_of(c).text != nullptr) break;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x80) break;
        if (M == Mode::cdata && c == ']') break;
    }
    return static_cast<size_t>(p - start);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (lead byte 0x80 or above) that
// encodes an XML character, or 0.
size_t utf8_char(const unsigned char *p, const unsigned char *end) {
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;                             // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;                            // surrogate
        if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;  // U+FFFE, U+FFFF
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Writes (when out is set) or counts the transformed text; changed tells
// whether it differs from the input.
template <Mode M>
size_t transform(const unsigned char *p, size_t n, char *out, bool *changed) {
    const unsigned char *const end = p + n;
    size_t length = 0;
    bool differs = false;
    auto put = [&](const char *s, size_t k) {
        if (out != nullptr) std::memcpy(out + length, s, k);
        length += k;
    };
    int brackets = 0;  // cdata: ']' written last, up to 2 (a dropped byte does not count)
    while (p < end) {
        if (M != Mode::cdata || brackets == 0) {
            const size_t run = plain_run<M>(p, end);
            put(reinterpret_cast<const char *>(p), run);
            p += run;
            if (p == end) break;
        }
        const unsigned char c = *p;
        if (M != Mode::cdata) {
            const Entity e = entity_of(c);
            if (e.text != nullptr) {
                put(e.text, e.length);
                differs = true;
                ++p;
                continue;
            }
        }
        if (M == Mode::cdata && c == ']') {
            put("]", 1);
            brackets = brackets < 2 ? brackets + 1 : 2;
            ++p;
            continue;
        }
        if (M == Mode::cdata && c == '>' && brackets == 2) {
            // Checked on what is written: dropping a byte can bring "]]" and '>' together.
            put(kCdataSplit, kCdataSplitLength);
            differs = true;
            brackets = 0;
            ++p;
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            differs = true;  // not allowed in XML 1.0: dropped
            ++p;
            continue;
        }
        brackets = 0;
        if (c < 0x80) {
            put(reinterpret_cast<const char *>(p), 1);
            ++p;
            continue;
        }
        const size_t k = utf8_char(p, end);
        if (k == 0) {
            put("?", 1);
            differs = true;
            ++p;
        } else {
            put(reinterpret_cast<const char *>(p), k);
            p += k;
        }
    }
    if (changed != nullptr) *changed = differs;
    return length;
}

// A new copy of the n bytes at s made by write(out), which writes (or, for
// a null out, counts) the result and returns its length; none for nothing.
template <class Write>
char *clone_written(const char *s, size_t n, Write &&write) {
    if (s == nullptr || n == 0) return nullptr;
    // Short values (most of them) are written once, on the stack.
    constexpr size_t kShort = 256;
    char local[kShort * kLongestEntity];
    const bool short_value = n <= kShort;
    const size_t length = write(short_value ? local : nullptr);
    if (length == 0) return nullptr;
    char *out = static_cast<char *>(std::malloc(length + 1));
    if (out == nullptr) {
        CH_TRACE(API, ERROR, "Unable to malloc memory for encoded XML");
        return nullptr;
    }
    if (short_value) {
        std::memcpy(out, local, length);
    } else {
        write(out);
    }
    out[length] = '\0';
    return out;
}

}  // namespace

char *ch_clone_encoded_xml(const char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = std::strlen(s);
    return clone_written(s, n, [&](char *out) { return wob::xml::escape(s, n, out); });
}

char *ch_clone_xml_text(const char *s, size_t n) {
    return clone_written(s, n, [&](char *out) {
        return transform<Mode::text>(reinterpret_cast<const unsigned char *>(s), n, out, nullptr);
    });
}

char *ch_take_xml_cdata(char *s) {
    if (s == nullptr) return nullptr;
    const size_t n = std::strlen(s);
    bool changed = false;
    const size_t length = transform<Mode::cdata>(reinterpret_cast<const unsigned char *>(s), n, nullptr, &changed);
    if (!changed) return s;
    char *out = nullptr;
    if (length != 0) {
        out = static_cast<char *>(std::malloc(length + 1));
        if (out == nullptr) {
            CH_TRACE(API, ERROR, "Unable to malloc memory for encoded XML");
        } else {
            transform<Mode::cdata>(reinterpret_cast<const unsigned char *>(s), n, out, nullptr);
            out[length] = '\0';
        }
    }
    std::free(s);
    return out;
}
