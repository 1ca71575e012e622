/*
 * Small non-validating XML reader. fh_process_xml_buffer builds a tree of the
 * elements of a NUL-terminated text (after its "<?xml ...>" declaration) and
 * walks it in document order, parents before children, calling the handler
 * registered for each element's start tag.
 *
 * Accepted: elements with a closing tag "</name>" inside their parent,
 * attributes name="value" (double quotes, no repeats), CDATA sections, the
 * five entities in leaf contents and attribute values. Refused (2): empty-
 * element tags, comments, processing instructions, an element nested in one
 * with the same tag, more than 10 levels, more than 64 attributes on one
 * element. Nothing in the text is modified.
 */
#ifndef WOB_FH_XML_H
#define WOB_FH_XML_H

#include <stdbool.h>
#include <stdint.h>

#include <wob/ch_api.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FH_MAX_TAGS 150      /* registered tags, ids 0-149 */
#define FH_MAX_LEVEL 10      /* deepest element level (outermost: 0) */
#define FH_MAX_TAG_LEN 256   /* stored tags are cut to this */
#define FH_MAX_ATTRS 64      /* attributes of one element */

typedef struct fh_dom_ fh_dom;
typedef struct fh_container_ fh_container;
typedef struct fh_element_ fh_element;
typedef struct fh_iterator_ fh_iterator;
typedef struct fh_tag_table_ fh_tag_table;

/* 0 continues the walk; anything else stops it and is returned. */
typedef int (*fh_tag_handler)(fh_dom *doc, fh_iterator *it, fh_element *element, void *context);
/* Registers the caller's tags with table->add. */
typedef void (*fh_register_fn)(fh_tag_table *table);

typedef struct fh_attr_ {
    struct fh_attr_ *next;
    char *name;  /* as written */
    char *value; /* entities resolved */
} fh_attr;

struct fh_element_ {
    uint32_t tag_id;         /* registered id, 0 when not registered */
    uint32_t content_length;
    const char *content;     /* between the tags; not terminated */
    int32_t content_owned;   /* 1: content is a resolved copy */
    fh_tag_handler handler;  /* or null */
    fh_attr *attributes;     /* in document order */
    char tag[FH_MAX_TAG_LEN + 1]; /* "<name>" */
};

struct fh_container_ {
    uint32_t child_count;
    fh_container *parent;
    fh_container *first_child;
    fh_container *prev_sibling;
    fh_container *next_sibling;
    int (*add_to_tree)(fh_container *node, fh_container *parent);
    void (*destroy)(fh_container *node); /* the subtree, elements included */
    fh_element *element;                 /* null for the root */
};

struct fh_dom_ {
    int32_t length;   /* of the text, its NUL included */
    const char *text; /* not owned */
    fh_container *root;
    void (*destroy)(fh_dom *doc); /* the tree and the record, not the text */
    fh_iterator *(*create_iterator)(fh_dom *doc);
};

struct fh_iterator_ {
    fh_container *current;
    fh_element *(*current_element)(fh_iterator *it);
    fh_element *(*next)(fh_iterator *it); /* null at the end */
    bool (*at_end)(fh_iterator *it);
    void (*destroy)(fh_iterator *it);
};

typedef struct fh_tag_entry_ {
    int32_t id;      /* -1 when free */
    const char *tag; /* the caller's text, e.g. "<result>" */
    fh_tag_handler handler;
} fh_tag_entry;

struct fh_tag_table_ {
    fh_tag_entry *handlers; /* FH_MAX_TAGS entries, allocated on the first add */
    const char *open_tags[FH_MAX_TAGS];
    uint32_t open_count;
    /* 0; 1 without memory; 2 for an id outside 0-149 or a null tag. */
    int (*add)(fh_tag_table *table, int32_t id, const char *tag, fh_tag_handler handler);
    const fh_tag_entry *(*find)(fh_tag_table *table, const char *tag);
    void (*clear)(fh_tag_table *table, int32_t id);
    /* 0; 1 without memory; 2 for refused text. */
    int (*parse)(fh_tag_table *table, fh_dom *doc);
    void (*free)(fh_tag_table *table);
};

/* '&', '<', '>', '\'', '"', NUL. */
WOB_API extern const char fh_xml_delimiters[6];
/* "&amp;", "&lt;", "&gt;", "&apos;", "&quot;". */
WOB_API extern const char *const fh_xml_entity[5];

/* Parses and walks text: 0, the first non-zero handler result, or 2 when
 * the text is refused or memory runs out. ignored and label are not used. */
WOB_API int fh_process_xml_buffer(void *context, const char *text, fh_register_fn reg, int ignored,
                                  const char *label);
WOB_API fh_dom *fh_create_dom(const char *text, int length);
WOB_API fh_container *fh_create_container(void);
WOB_API int fh_add_to_tree(fh_container *node, fh_container *parent);
WOB_API fh_iterator *fh_create_iterator(fh_dom *doc);
WOB_API char fh_xml_delimiter(int i);
WOB_API const char *fh_xml_entity_val(int i);
/* Copies in escaped into out, at most count - 1 characters and a NUL; an
 * entity that does not fit ends the copy. Returns the NUL's address. */
WOB_API char *fh_strto_escape(char *out, const char *in, unsigned count);

#ifdef __cplusplus
}
#endif

#endif /* WOB_FH_XML_H */
