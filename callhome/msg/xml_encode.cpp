// XML escaping of values: the five entities (common's escaper), and for
// message values also the bytes a parser refuses. Every transform counts
// first and allocates the exact length, then copies; runs of plain bytes are
// found 16 at a time.
#include <wob/ch_trace.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/xml/xml_escape.h"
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

// More than odd_bytes where that is cheaper to test: in a CDATA section LF
// is the only control it passes (command output is lines, the others rare).
template <Mode M>
inline __m128i maybe_odd(__m128i v) {
    if constexpr (M == Mode::cdata) {
        const __m128i low = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                             _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        return _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    } else {
        return odd_bytes<M>(v);
    }
}

inline __m128i load(const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Length of the prefix of [p, end) that every mode copies unchanged.
template <Mode M>
size_t plain_run(const unsigned char *p, const unsigned char *end) {
    const unsigned char *const start = p;
    // 64 bytes a step; a step that may hold an odd byte is looked at 16 at a time.
    while (end - p >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(maybe_odd<M>(load(p)), maybe_odd<M>(load(p + 16))),
                                         _mm_or_si128(maybe_odd<M>(load(p + 32)), maybe_odd<M>(load(p + 48))));
        if (_mm_movemask_epi8(any) != 0) {
            for (int k = 0; k < 64; k += 16) {
                const int mask = _mm_movemask_epi8(odd_bytes<M>(load(p + k)));
                if (mask != 0) return static_cast<size_t>(p + k - start) + static_cast<size_t>(__builtin_ctz(mask));
            }
        }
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

// A transform in progress: it writes at out (or, for a null out, counts),
// and may run over a text in pieces.
struct Pass {
    char *out = nullptr;
    size_t length = 0;  // bytes written or counted
    bool changed = false;  // the result differs from the input
    int brackets = 0;   // cdata: ']' written last, up to 2 (a dropped byte does not count)
};

// Runs the transform over [p, p + n). A UTF-8 sequence cut by the end of a
// piece counts the same as whole (one byte each way), so counting in pieces
// gives the length of the whole.
template <Mode M>
void transform(const unsigned char *p, size_t n, Pass &pass) {
    const unsigned char *const end = p + n;
    char *const out = pass.out;
    size_t length = pass.length;
    bool differs = pass.changed;
    int brackets = pass.brackets;
    auto put = [&](const char *s, size_t k) {
        if (out != nullptr) std::memcpy(out + length, s, k);
        length += k;
    };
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
    pass.length = length;
    pass.changed = differs;
    pass.brackets = brackets;
}

template <Mode M>
size_t transform(const char *s, size_t n, char *out) {
    Pass pass;
    pass.out = out;
    transform<M>(reinterpret_cast<const unsigned char *>(s), n, pass);
    return pass.length;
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
    return clone_written(s, n, [&](char *out) { return transform<Mode::text>(s, n, out); });
}

char *ch_take_xml_cdata(char *s) {
    size_t length = 0;
    return ch_take_xml_cdata_within(s, 0, &length);
}

char *ch_take_xml_cdata_within(char *s, size_t cap, size_t *length) {
    *length = 0;
    if (s == nullptr) return nullptr;
    const auto *const u = reinterpret_cast<const unsigned char *>(s);
    Pass count;
    size_t n = 0;
    if (cap == 0) {
        n = std::strlen(s);
        transform<Mode::cdata>(u, n, count);
    } else {
        // Read in pieces, each long enough to pass the cap unless bytes are
        // dropped (and not so short that dropped runs make many pieces).
        constexpr size_t kLeastPiece = 4096;
        for (;;) {
            const size_t piece = std::max(cap + 1 - count.length, kLeastPiece);
            const size_t k = strnlen(s + n, piece);
            transform<Mode::cdata>(u + n, k, count);
            n += k;
            if (count.length > cap) {
                *length = cap + 1;
                return s;
            }
            if (k < piece) break;
        }
    }
    *length = count.length;
    if (!count.changed) return s;
    char *out = nullptr;
    if (count.length != 0) {
        out = static_cast<char *>(std::malloc(count.length + 1));
        if (out == nullptr) {
            CH_TRACE(API, ERROR, "Unable to malloc memory for encoded XML");
            *length = 0;
        } else {
            transform<Mode::cdata>(s, n, out);
            out[count.length] = '\0';
        }
    }
    std::free(s);
    return out;
}

size_t ch_xml_cdata_length(const char *s) {
    return s != nullptr ? transform<Mode::cdata>(s, std::strlen(s), nullptr) : 0;
}
