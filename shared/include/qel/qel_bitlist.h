/*
 * qel_bitlist: a fixed-size set of numbered bits. A list of size n and base b
 * holds the bit numbers b .. b + n - 1; bit number k is stored at index
 * k - b. Set operations work word by word, a scan cursor finds set bits in
 * ascending order, and a text form ("1-3,5,7-8") reads and writes the set
 * bits. The list does not lock; finds move the cursor, so even they change
 * the list. REQUIRES: external synchronization.
 *
 * A list is one block: the five 32-bit header fields of qel_bitlist followed
 * directly by the words, QEL_BITLIST_BYTES(size) bytes in all. Index i is bit
 * i mod 32 (least significant first) of word i / 32; the bits of the last
 * word beyond the size are always clear.
 *
 * Results are composite error codes (qel_cerrno.h): 0, or
 * QEL_BITLIST_ERR_INVALID (fatal, errno 22). Errors change nothing, except
 * that qel_bitlist_from_string keeps the bits it set before the error.
 * Functions that return a bit number, a size or a count return
 * QEL_BITLIST_NONE (-1, all ones) for none.
 */
#ifndef QEL_QEL_BITLIST_H
#define QEL_QEL_BITLIST_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* A null or mismatched argument, a number outside the list, bad text, an
 * output list too small for the result. */
#define QEL_BITLIST_ERR_INVALID 0xa0000016u
/* No bit, no size, no count; also qel_bitlist_to_string's result when it
 * starts right after the last bit (empty text). */
#define QEL_BITLIST_NONE 0xffffffffu

#define QEL_BITLIST_HEADER_BYTES 20u
#define QEL_BITLIST_WORD_BITS 32u
/* Words and bytes of a list of size bits (what a caller reserves for the
 * in-place initialisers). */
#define QEL_BITLIST_WORDS(size) \
    ((uint32_t)(((uint64_t)(size) + QEL_BITLIST_WORD_BITS - 1) / QEL_BITLIST_WORD_BITS))
#define QEL_BITLIST_BYTES(size) \
    ((size_t)QEL_BITLIST_HEADER_BYTES + (size_t)QEL_BITLIST_WORDS(size) * sizeof(uint32_t))

/* C++ has no flexible array members; GCC accepts them as an extension. */
#if defined(__cplusplus) && defined(__GNUC__)
#define QEL_BITLIST_FLEX_ __extension__
#else
#define QEL_BITLIST_FLEX_
#endif

typedef struct qel_bitlist_ {
    uint32_t word_count;  /* (size + 31) / 32 */
    uint32_t size;        /* number of bits, at least 1 */
    uint32_t base;        /* number of the first bit */
    uint32_t cursor_word; /* scan cursor: word index of the last bit found */
    uint32_t cursor_bit;  /* scan cursor: bit index within that word */
    QEL_BITLIST_FLEX_ uint32_t words[];
} qel_bitlist;

QEL_STATIC_ASSERT(sizeof(qel_bitlist) == 20, "bit list header is five 32-bit fields");
QEL_STATIC_ASSERT(offsetof(qel_bitlist, words) == 20, "words follow the header directly");

/* A cleared list (tag QEL_MEM_UTILS, freed with qel_bitlist_free), or NULL
 * when size is 0, base + size exceeds 32 bits, or memory runs out. flags is
 * ignored. */
QEL_API qel_bitlist *qel_bitlist_alloc(uint32_t size, uint32_t base, uint32_t flags);
/* Clears the header and frees the list; nothing for NULL. */
QEL_API void qel_bitlist_free(qel_bitlist *list);
/* The size; QEL_BITLIST_NONE for NULL. */
QEL_API uint32_t qel_bitlist_size(const qel_bitlist *list);
/* Copies the whole block (header, cursor, words) into dst; refused for NULL
 * or different sizes. */
QEL_API cerrno qel_bitlist_copy(const qel_bitlist *src, qel_bitlist *dst);
/* A new list of src's size and base into *out, with src's bits when copy is
 * set (cursor 0); refused for NULL arguments or no memory. */
QEL_API cerrno qel_bitlist_clone(const qel_bitlist *src, bool copy, qel_bitlist **out);
/* Number of set bits; QEL_BITLIST_NONE for NULL. */
QEL_API uint32_t qel_bitlist_count(const qel_bitlist *list);
/* Size, base and all words equal (the cursor is not compared); false for
 * NULL. */
QEL_API bool qel_bitlist_equal(const qel_bitlist *a, const qel_bitlist *b);
QEL_API cerrno qel_bitlist_setall(qel_bitlist *list);
QEL_API cerrno qel_bitlist_clearall(qel_bitlist *list);
/* Initialise a caller's block of QEL_BITLIST_BYTES(size) bytes: header from
 * size and base, cursor 0, every bit set (clear). Refused for NULL, size 0,
 * or base + size beyond 32 bits. */
QEL_API cerrno qel_bitlist_setall_d(qel_bitlist *block, uint32_t size, uint32_t base);
QEL_API cerrno qel_bitlist_clearall_d(qel_bitlist *block, uint32_t size, uint32_t base);
/* True when the list exists and index (from 0, not a bit number) is below
 * its size. */
QEL_API bool qel_bitlist_valid(const qel_bitlist *list, uint32_t index);
/* Refused for NULL or a bit number outside the list. */
QEL_API cerrno qel_bitlist_set(qel_bitlist *list, uint32_t bit);
QEL_API cerrno qel_bitlist_clear(qel_bitlist *list, uint32_t bit);
/* 1 when set; 0 when clear, outside the list, or for NULL. */
QEL_API int qel_bitlist_get(const qel_bitlist *list, uint32_t bit);
/* True when any word is non-zero; false for NULL or no words. */
QEL_API bool qel_bitlist_anybit_set(const qel_bitlist *list);

/*
 * out = a op b, word by word (qel_bitlist_not: out = complement of a within
 * its size). Refused for NULL, for a and b of unequal sizes, and for an out
 * that is neither a nor b and has fewer words than a. An out that is neither
 * a nor b first takes a's header (size, base and cursor included).
 */
QEL_API cerrno qel_bitlist_and(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out);
QEL_API cerrno qel_bitlist_or(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out);
QEL_API cerrno qel_bitlist_xor(const qel_bitlist *a, const qel_bitlist *b, qel_bitlist *out);
QEL_API cerrno qel_bitlist_not(const qel_bitlist *a, qel_bitlist *out);

/* The number of the first set bit, with the cursor moved to it;
 * QEL_BITLIST_NONE when none (the cursor is left past the last word) or
 * for NULL. */
QEL_API uint32_t qel_bitlist_find_first(qel_bitlist *list);
/* The number of the first set bit strictly after bit (0 stands for the
 * list's first bit), with the cursor moved to it; QEL_BITLIST_NONE when
 * none, for NULL, or for a number outside the list. */
QEL_API uint32_t qel_bitlist_find_after(qel_bitlist *list, uint32_t bit);

/*
 * Writes the set bits from bit number first on (the base: from the start)
 * into buf as ascending decimal numbers separated by ",", a run of two or
 * more as "first-last" (bits 1, 2, 3, 5, 7, 8 give "1-3,5,7-8"). An item is
 * written only when it fits with the terminating zero; the first one that
 * does not ends the text, and a run whose "-last" does not fit leaves its
 * first number alone. buf never receives more than bufsize characters and
 * is always terminated. 0 when something was written; QEL_BITLIST_NONE
 * with an empty text when first is base + size; QEL_BITLIST_ERR_INVALID for
 * NULL, bufsize 0, first below the base or beyond base + size, or when
 * nothing was written (then the text is empty).
 */
QEL_API cerrno qel_bitlist_to_string(const qel_bitlist *list, size_t bufsize, uint32_t first,
                                     char *buf);
/*
 * Sets the bits named by text: items separated by single commas, no blanks,
 * each a decimal number or a range "first-last" with first below last, every
 * number inside the list. Items take effect one by one, so bits set before
 * an error stay set; the list is not cleared first. An empty text succeeds
 * and changes nothing; a trailing comma, a leading non-digit, a number
 * outside the list or a bad range is refused.
 */
QEL_API cerrno qel_bitlist_from_string(qel_bitlist *list, const char *text);
/* Prints the set bits to stdout in ascending order as "0x%x" for a single
 * bit and "0x%x-0x%x" for a run, separated by ",", with no newline (bits 0,
 * 1, 2, 5 print "0x0-0x2,0x5"). Nothing for NULL. */
QEL_API void qel_bitlist_dump(const qel_bitlist *list);

QEL_END_DECLS

#endif /* QEL_QEL_BITLIST_H */
