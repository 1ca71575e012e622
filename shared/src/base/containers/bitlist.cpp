// Bit lists: allocation, single bits, whole-list and word-by-word set
// operations, and the cursor scans. The text forms live in bitlist_text.cpp.
#include <qel/qel_bitlist.h>
#include <qel/qel_mem.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

constexpr cerrno kOk = 0;
constexpr cerrno kInvalid = QEL_BITLIST_ERR_INVALID;
constexpr uint32_t kWordBits = QEL_BITLIST_WORD_BITS;

// Bit numbers are 32-bit values, so the last one, base + size - 1, must be
// one too; base + size itself stays below 2^32 so it is representable as the
// "one past the end" start of qel_bitlist_to_string.
bool shape_ok(uint32_t size, uint32_t base) {
    return size != 0 && uint64_t{base} + size <= UINT32_MAX;
}

std::span<uint32_t> words_of(qel_bitlist *l) { return {l->words, l->word_count}; }
std::span<const uint32_t> words_of(const qel_bitlist *l) { return {l->words, l->word_count}; }

// The bits of the last word that lie inside the size.
uint32_t last_word_mask(uint32_t size) {
    uint32_t used = size % kWordBits;
    return used ? (uint32_t{1} << used) - 1 : ~uint32_t{0};
}

void init_header(qel_bitlist *l, uint32_t size, uint32_t base) {
    l->word_count = QEL_BITLIST_WORDS(size);
    l->size = size;
    l->base = base;
    l->cursor_word = 0;
    l->cursor_bit = 0;
}

void copy_header(const qel_bitlist *from, qel_bitlist *to) {
    std::memcpy(to, from, QEL_BITLIST_HEADER_BYTES);
}

void fill(qel_bitlist *l, bool set) {
    auto w = words_of(l);
    if (w.empty()) return;
    std::fill(w.begin(), w.end(), set ? ~uint32_t{0} : 0);
    if (set) w.back() &= last_word_mask(l->size);
}

// Index of bit number `bit`, or false when it is outside the list.
bool index_of(const qel_bitlist *l, uint32_t bit, uint32_t *index) {
    if (bit < l->base || bit - l->base >= l->size) return false;
    *index = bit - l->base;
    return true;
}

// The first non-zero word at or after w, or n. Sparse lists are mostly zero
// words, so they are tested four at a time (the words sit 4 bytes past an
// 8-byte boundary, hence the unaligned loads).
uint64_t next_nonzero_word(const uint32_t *words, uint64_t w, uint64_t n) {
    for (; w + 4 <= n; w += 4) {
        uint64_t lo, hi;
        std::memcpy(&lo, words + w, sizeof lo);
        std::memcpy(&hi, words + w + 2, sizeof hi);
        if ((lo | hi) != 0) break;
    }
    while (w < n && words[w] == 0) ++w;
    return w;
}

// The first set bit at index >= from: skips zero words, records the word and
// bit in the cursor and returns the bit number; with none left the cursor
// stays past the last word.
uint32_t scan_from(qel_bitlist *l, uint64_t from) {
    uint64_t w = from / kWordBits;
    if (w < l->word_count) {
        uint32_t word = l->words[w] & (~uint32_t{0} << (from % kWordBits));
        if (word == 0) {
            w = next_nonzero_word(l->words, w + 1, l->word_count);
            if (w < l->word_count) word = l->words[w];
        }
        if (word != 0) {
            uint32_t bit = static_cast<uint32_t>(std::countr_zero(word));
            uint64_t index = w * kWordBits + bit;
            if (index < l->size) {
                l->cursor_word = static_cast<uint32_t>(w);
                l->cursor_bit = bit;
                return static_cast<uint32_t>(index) + l->base;
            }
        }
    }
    l->cursor_word = l->word_count;
    l->cursor_bit = 0;
    return QEL_BITLIST_NONE;
}

// out = op(a, b) word by word. An out apart from both inputs must have room
// for a's words before it takes a's header: a smaller one would be written
// past its end.
template <typename Op>
cerrno combine(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out, Op op) {
    if (!a || !b || !out || a->size != b->size) return kInvalid;
    if (out != a && out != b) {
        if (out->word_count < a->word_count) return kInvalid;
        copy_header(a, out);
    }
    for (uint32_t i = 0; i < a->word_count; ++i) out->words[i] = op(a->words[i], b->words[i]);
    return kOk;
}

}  // namespace

extern "C" {

QEL_API qel_bitlist *qel_bitlist_alloc(uint32_t size, uint32_t base, uint32_t /*flags*/) {
    if (!shape_ok(size, base)) return nullptr;
    void *block = qel_named_calloc(1, QEL_BITLIST_BYTES(size), QEL_MEM_UTILS);
    auto *l = static_cast<qel_bitlist *>(block);
    if (l) init_header(l, size, base);
    return l;
}

QEL_API void qel_bitlist_free(qel_bitlist *list) {
    if (!list) return;
    std::memset(list, 0, QEL_BITLIST_HEADER_BYTES);
    qel_named_free(list);
}

QEL_API uint32_t qel_bitlist_size(const qel_bitlist *list) {
    return list ? list->size : QEL_BITLIST_NONE;
}

QEL_API cerrno qel_bitlist_copy(const qel_bitlist *src, qel_bitlist *dst) {
    if (!src || !dst || src->size != dst->size) return kInvalid;
    std::memmove(dst, src, QEL_BITLIST_HEADER_BYTES + size_t{src->word_count} * sizeof(uint32_t));
    return kOk;
}

QEL_API cerrno qel_bitlist_clone(const qel_bitlist *src, bool copy, qel_bitlist **out) {
    if (!src || !out) return kInvalid;
    qel_bitlist *l = qel_bitlist_alloc(src->size, src->base, 0);
    if (!l) return kInvalid;
    if (copy) std::memcpy(l->words, src->words, size_t{src->word_count} * sizeof(uint32_t));
    *out = l;
    return kOk;
}

QEL_API uint32_t qel_bitlist_count(const qel_bitlist *list) {
    if (!list) return QEL_BITLIST_NONE;
    uint32_t n = 0;
    for (uint32_t w : words_of(list)) n += static_cast<uint32_t>(std::popcount(w));
    return n;
}

QEL_API bool qel_bitlist_equal(const qel_bitlist *a, const qel_bitlist *b) {
    if (!a || !b) return false;
    if (a->size != b->size || a->base != b->base || a->word_count != b->word_count) return false;
    return std::ranges::equal(words_of(a), words_of(b));
}

QEL_API cerrno qel_bitlist_setall(qel_bitlist *list) {
    if (!list) return kInvalid;
    fill(list, true);
    return kOk;
}

QEL_API cerrno qel_bitlist_clearall(qel_bitlist *list) {
    if (!list) return kInvalid;
    fill(list, false);
    return kOk;
}

QEL_API cerrno qel_bitlist_setall_d(qel_bitlist *block, uint32_t size, uint32_t base) {
    if (!block || !shape_ok(size, base)) return kInvalid;
    init_header(block, size, base);
    fill(block, true);
    return kOk;
}

QEL_API cerrno qel_bitlist_clearall_d(qel_bitlist *block, uint32_t size, uint32_t base) {
    if (!block || !shape_ok(size, base)) return kInvalid;
    init_header(block, size, base);
    fill(block, false);
    return kOk;
}

QEL_API bool qel_bitlist_valid(const qel_bitlist *list, uint32_t index) {
    return list && index < list->size;
}

QEL_API cerrno qel_bitlist_set(qel_bitlist *list, uint32_t bit) {
    uint32_t i;
    if (!list || !index_of(list, bit, &i)) return kInvalid;
    list->words[i / kWordBits] |= uint32_t{1} << (i % kWordBits);
    return kOk;
}

QEL_API cerrno qel_bitlist_clear(qel_bitlist *list, uint32_t bit) {
    uint32_t i;
    if (!list || !index_of(list, bit, &i)) return kInvalid;
    list->words[i / kWordBits] &= ~(uint32_t{1} << (i % kWordBits));
    return kOk;
}

QEL_API int qel_bitlist_get(const qel_bitlist *list, uint32_t bit) {
    uint32_t i;
    if (!list || !index_of(list, bit, &i)) return 0;
    return (list->words[i / kWordBits] >> (i % kWordBits)) & 1u;
}

QEL_API bool qel_bitlist_anybit_set(const qel_bitlist *list) {
    if (!list) return false;
    return std::ranges::any_of(words_of(list), [](uint32_t w) { return w != 0; });
}

QEL_API cerrno qel_bitlist_and(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out) {
    return combine(a, b, out, [](uint32_t x, uint32_t y) { return x & y; });
}

QEL_API cerrno qel_bitlist_or(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out) {
    return combine(a, b, out, [](uint32_t x, uint32_t y) { return x | y; });
}

QEL_API cerrno qel_bitlist_xor(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out) {
    return combine(a, b, out, [](uint32_t x, uint32_t y) { return x ^ y; });
}

QEL_API cerrno qel_bitlist_not(const qel_bitlist *a, qel_bitlist *out) {
    cerrno rc = combine(a, a, out, [](uint32_t x, uint32_t) { return ~x; });
    // The complement also sets the bits past the size; they must stay clear.
    if (rc == kOk && a->word_count != 0) out->words[a->word_count - 1] &= last_word_mask(a->size);
    return rc;
}

QEL_API uint32_t qel_bitlist_find_first(qel_bitlist *list) {
    if (!list) return QEL_BITLIST_NONE;
    return scan_from(list, 0);
}

QEL_API uint32_t qel_bitlist_find_after(qel_bitlist *list, uint32_t bit) {
    if (!list) return QEL_BITLIST_NONE;
    if (bit == 0) bit = list->base;
    uint32_t i;
    if (!index_of(list, bit, &i)) return QEL_BITLIST_NONE;
    return scan_from(list, uint64_t{i} + 1);
}

}  // extern "C"
