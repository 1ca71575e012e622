/*
 * The XML element-table engine. A document is a flat table of entries in
 * document order, filled from constant templates and run-time values, sized
 * in one backward pass and rendered in one forward pass into one allocation.
 * Under a size limit the renderer drops optional elements and cuts
 * truncatable values, and always keeps room for what must still be closed.
 *
 * Grammar: an element is an open (kinds 1-6), then one value (7-9) or one or
 * more child elements, then a close (10, 11). Internal to libwob.
 */
#ifndef WOB_MSG_XML_TABLE_H
#define WOB_MSG_XML_TABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ch_xml_kind {
    CH_XML_UNSET = 0,          /* never written */
    CH_XML_OPEN = 1,           /* "<%s>" */
    CH_XML_OPT_OPEN = 2,       /* "<%s>", optional element */
    CH_XML_CONTAINER = 3,      /* "<%s>\n" */
    CH_XML_OPT_CONTAINER = 4,  /* "<%s>\n", optional element */
    CH_XML_RAW_BEFORE = 5,     /* text as it is, opens an element */
    CH_XML_OPT_RAW_BEFORE = 6, /* text as it is, opens an optional element */
    CH_XML_VALUE = 7,          /* always written */
    CH_XML_TRUNC_VALUE = 8,    /* may be cut to its beginning and "..." */
    CH_XML_OPT_VALUE = 9,      /* written only when it fits */
    CH_XML_CLOSE = 10,         /* "</%s>\n" */
    CH_XML_RAW_AFTER = 11      /* text as it is, closes an element */
};

/* Template row flags. */
#define CH_XML_TEXT_COPY 0u   /* the row's text as it is */
#define CH_XML_TEXT_PREFIX 1u /* "<prefix>:<text>" */
#define CH_XML_TEXT_VALUE 2u  /* no text: the builder sets a value */
#define CH_XML_TEXT_CDATA 3u  /* no text: the builder sets raw CDATA content */

typedef struct ch_xml_template_entry_ {
    uint32_t kind;
    uint32_t flags;
    const char *text;
} ch_xml_template_entry;

typedef struct ch_xml_element_ {
    uint32_t kind;
    char *text;           /* owned (malloc) unless borrowed; null writes nothing */
    uint32_t own_size;    /* bytes this entry writes in full */
    uint32_t reservation; /* bytes that must be free before writing it */
    int32_t total;        /* own sizes of this entry and all after it */
    uint8_t borrowed;     /* text is a template's constant: not freed */
    uint8_t cdata;        /* text is raw CDATA content, made safe when sized */
    uint8_t over;         /* optional value longer than the limit it was sized
                             for: read only that far, sizes stand for "more",
                             never written */
} ch_xml_element;

/* Sets kind and text of table[0..count) from rows (and the CDATA mark);
 * returns count. Rows' texts are constants the table borrows; prefixed names
 * are allocated, and one that cannot be stays null (the table then fails to
 * size). */
unsigned ch_copy_over_template(const ch_xml_template_entry *rows, unsigned count,
                               ch_xml_element *table, const char *prefix);

/* A new copy of s with < > & ' " replaced by entities; null for null or "". */
char *ch_clone_encoded_xml(const char *s);

/* Computes own size, reservation and total of every entry; false for a
 * malformed table (a tag without text included). */
bool ch_calc_reservations_for(ch_xml_element *table, int count);
/* The same for a table to be rendered with the limit allowed (0 = none): an
 * optional value that alone passes the limit can never be written, so it is
 * read only as far as it takes to tell (and a CDATA one is not made safe).
 * The first entry's reservation stays exact when it is a required open; its
 * total then counts such a value as just over the limit. */
bool ch_calc_reservations_within(ch_xml_element *table, int count, int allowed);

/* Renders a sized table into a new string (free it); allowed 0 = no limit,
 * or the limit it was sized within. Null when the limit is below the
 * minimum, nothing fits, or on failure. */
char *ch_make_xml(const ch_xml_element *table, int count, int allowed);

/* Frees every entry's text, then the table. */
void ch_release_xml_elements(ch_xml_element *table, unsigned count);

/*
 * Message values. Beyond the five entities these drop the control bytes XML
 * does not allow (below 0x20 except tab, LF and CR) and write '?' for each
 * byte that is not part of valid UTF-8 (or encodes U+FFFE or U+FFFF), so any
 * input gives well-formed XML. Null for null or for nothing left.
 */
char *ch_clone_xml_text(const char *s, size_t n);
/* The same for the inside of a CDATA section: no entities, "]]>" written as
 * "]]]]><![CDATA[>". Takes s over (frees it or returns it when nothing
 * changes, which saves copying large command outputs). */
char *ch_take_xml_cdata(char *s);
/* The same, unless the result would pass cap bytes (0: no cap): s is then
 * read only as far as it takes to tell and given back as it is. *length is
 * the result's length, or cap + 1 for "more" (cap below SIZE_MAX). */
char *ch_take_xml_cdata_within(char *s, size_t cap, size_t *length);
/* Length of ch_take_xml_cdata's result for s, without making it. */
size_t ch_xml_cdata_length(const char *s);

#ifdef __cplusplus
}
#endif

#endif /* WOB_MSG_XML_TABLE_H */
