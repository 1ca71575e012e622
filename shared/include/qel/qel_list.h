/*
 * qel_list: named, doubly linked list of non-zero pointer-size values with an
 * optional maximum size and an optional print handler.
 *
 * A list holds its values in one of two ways:
 *  - without a pool: the caller supplies a qel_list_elem for each value and
 *    owns it; an element is on at most one list at a time (its list field
 *    says which);
 *  - with pooled elements (QEL_LIST_FLAG_POOLED): the list takes elements from
 *    an element pool of its own ("List Elements") and the caller deals in
 *    values only; the calls that take an element refuse a caller's one.
 *
 * Pooled elements that reach another list through qel_list_move or
 * qel_list_merge keep belonging to the pool they came from and go back to it
 * when they leave a list; a pool whose list was destroyed while some of its
 * elements were still on other lists lives on until the last one is back.
 * An element linked into a list with pooled elements by
 * qel_list_element_insert must come from a list pool.
 *
 * Callers read an element's next and data fields directly when they walk.
 * The value 0 (NULL) never enters a list, so it is the "nothing" result of
 * the calls that return values.
 *
 * Results are composite error codes (qel_cerrno.h) of severity fatal with
 * subsystem and code 0; calls that return an element or a value report a
 * refusal with NULL and change nothing. The list does not lock. REQUIRES:
 * external synchronization.
 */
#ifndef QEL_QEL_LIST_H
#define QEL_QEL_LIST_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_mem.h>

QEL_BEGIN_DECLS

/* A bad argument, an invalid list, or a move or merge that cannot be done
 * (errno 22). */
#define QEL_LIST_ERR_INVALID 0xa0000016u
/* The list record or its pool cannot be allocated (errno 12). */
#define QEL_LIST_ERR_NOMEM 0xa000000cu
/* Destroy of a list that still holds elements (errno 16). */
#define QEL_LIST_ERR_NOT_EMPTY 0xa0000010u
/* The two lists are of different kinds (errno 1). */
#define QEL_LIST_ERR_KIND 0xa0000001u
/* A merge would take the destination past its maximum (errno 28). */
#define QEL_LIST_ERR_FULL 0xa000001cu
/* The print handler failed (errno 32). */
#define QEL_LIST_ERR_PRINT 0xa0000020u
/* The list has no print handler (errno 38). */
#define QEL_LIST_ERR_NO_PRINT 0xa0000026u

/* qel_list flags: init keeps these bits and drops the others. */
#define QEL_LIST_FLAG_POOLED 0x0002u /* elements come from the list's own pool */
#define QEL_LIST_FLAG_USER_MASK 0xff00u /* stored as given, not interpreted */

/* qel_list state. */
#define QEL_LIST_STATE_VALID 0x0001u   /* initialised */
#define QEL_LIST_STATE_CREATED 0x0004u /* the record came from qel_list_create */

/* The name of a list initialised without one. */
#define QEL_LIST_UNKNOWN_NAME "(unknown)"
/* Size of the text buffer handed to a print handler, terminating zero included. */
#define QEL_LIST_PRINT_BUF_SIZE 80

/* The element pool of a list with pooled elements. */
#define QEL_LIST_POOL_NAME "List Elements"
#define QEL_LIST_POOL_ELEM_SIZE 32u
#define QEL_LIST_POOL_ELEMS_PER_CHUNK 30u
#define QEL_LIST_POOL_FLAGS 0x111u /* growable, sub-chunk pointer, zero-filling */

typedef struct qel_list_ qel_list;

typedef struct qel_list_elem_ {
    struct qel_list_elem_ *next; /* NULL for the last element */
    struct qel_list_elem_ *prev; /* NULL for the first element */
    void *data;                  /* the caller's value; never 0 on a list */
    qel_list *list;              /* the list that holds the element, or NULL */
} qel_list_elem;

/* Writes the text of elem's value into buf (QEL_LIST_PRINT_BUF_SIZE bytes);
 * returns true when it did. */
typedef bool (*qel_list_print_fn)(qel_list *list, qel_list_elem *elem, char *buf);
/* elem_data is the listed value, data the given one. 0: equal; negative:
 * elem_data comes first; positive: data comes first. */
typedef int (*qel_list_compare_fn)(void *elem_data, void *data);
/* next is read before the call (NULL at the end), so the visitor may remove
 * or free elem, but not next. 0 goes on; anything else ends the walk. */
typedef int (*qel_list_walk_fn)(qel_list *list, qel_list_elem *elem, qel_list_elem *next,
                                void *arg);

struct qel_list_ {
    qel_list_elem *head;     /* NULL when empty */
    qel_list_elem *tail;     /* NULL when empty */
    uint32_t size;           /* elements between head and tail */
    uint16_t flags;          /* QEL_LIST_FLAG_* */
    uint16_t state;          /* QEL_LIST_STATE_* */
    uint32_t maximum;        /* 0: no limit */
    const char *name;        /* the caller's text, not copied */
    qel_list_print_fn print; /* or NULL */
    qel_mem_chunk *pool;     /* with QEL_LIST_FLAG_POOLED */
};

/*
 * Initialises list in place. handler, when not NULL, points to a variable
 * holding the print handler (which may be NULL). 0; QEL_LIST_ERR_INVALID for
 * a NULL record; QEL_LIST_ERR_NOMEM when the pool cannot be created (the
 * record is then left cleared and invalid).
 */
QEL_API cerrno qel_list_init(qel_list *list, int maximum, const char *name, int flags,
                             qel_list_print_fn *handler);
/*
 * Allocates and initialises a list and stores it in *out: 0. The record
 * cannot be allocated: QEL_LIST_ERR_NOMEM and *out is untouched; init fails:
 * its code and *out is NULL. QEL_LIST_ERR_INVALID for a NULL out.
 */
QEL_API cerrno qel_list_create(qel_list **out, int maximum, const char *name, int flags,
                               qel_list_print_fn *handler);
/*
 * Destroys an empty list: its pool goes, a created list is freed and *list
 * set to NULL, a list initialised in place loses its pool and flags and
 * stays valid. QEL_LIST_ERR_INVALID for a NULL or invalid list;
 * QEL_LIST_ERR_NOT_EMPTY (nothing changes) while elements remain.
 */
QEL_API cerrno qel_list_destroy(qel_list **list);
/* 0, or QEL_LIST_ERR_INVALID for a NULL list; a NULL handler is ignored. */
QEL_API cerrno qel_list_set_print_handler(qel_list *list, qel_list_print_fn handler);
QEL_API qel_list_print_fn qel_list_get_print_handler(qel_list *list);
QEL_API bool qel_list_is_valid(qel_list *list);
/* True for a list with pooled elements. */
QEL_API bool qel_list_is_indirect(qel_list *list);
/* size >= maximum; false for NULL or no maximum. */
QEL_API bool qel_list_is_full(qel_list *list);
/* True for a NULL list or no head. */
QEL_API bool qel_list_is_empty(qel_list *list);
QEL_API uint32_t qel_list_get_size(qel_list *list);
QEL_API qel_list_elem *qel_list_get_head(qel_list *list);
QEL_API qel_list_elem *qel_list_get_tail(qel_list *list);

/*
 * enqueue appends, requeue pushes at the head, insert places data in
 * ascending compare order (compare(listed value, data)). Each returns the
 * element that now holds data, or NULL when refused: an invalid or full
 * list, data 0, no compare (insert), a value that compares equal to a listed
 * one (insert), an exhausted pool, or the wrong kind of elem (a list with
 * pooled elements takes none; a list without a pool needs one that is on no
 * list).
 */
QEL_API qel_list_elem *qel_list_enqueue(qel_list *list, qel_list_elem *elem, void *data);
QEL_API qel_list_elem *qel_list_requeue(qel_list *list, qel_list_elem *elem, void *data);
QEL_API qel_list_elem *qel_list_insert(qel_list *list, qel_list_elem *elem, void *data,
                                       qel_list_compare_fn compare);
/* Links elem right after after (NULL: at the head) without any check and
 * returns it; NULL when list or elem is NULL. */
QEL_API qel_list_elem *qel_list_element_insert(qel_list *list, qel_list_elem *elem,
                                               qel_list_elem *after);
/* Unlinks the head and returns its value; NULL for an invalid or empty list. */
QEL_API void *qel_list_dequeue(qel_list *list);
/* Unlinks elem (which must be on this list), or without elem the first
 * element whose value is data itself, and returns its value; 0 when nothing
 * was removed. */
QEL_API void *qel_list_remove(qel_list *list, qel_list_elem *elem, void *data);
/* The first listed value (from the head) with compare(value, data) == 0, or
 * NULL; NULL without compare. scratch is optional: the search needs no
 * element, and a scratch that is on no list only gets data stored in it. */
QEL_API void *qel_list_lookup(qel_list *list, qel_list_elem *scratch, void *data,
                              qel_list_compare_fn compare);
/*
 * Moves elem from its list to the tail of dst (its own list too); dst's
 * maximum is not consulted. 0; QEL_LIST_ERR_INVALID for NULL arguments, an
 * element on no list (or not where its list says), or an invalid list;
 * QEL_LIST_ERR_KIND when the two lists' flags words differ.
 */
QEL_API cerrno qel_list_move(qel_list *dst, qel_list_elem *elem);
/*
 * Appends every element of src to dst and leaves src empty and valid. 0;
 * QEL_LIST_ERR_INVALID unless both are valid and distinct; QEL_LIST_ERR_KIND
 * when one has pooled elements and the other not; QEL_LIST_ERR_FULL when dst
 * has a maximum below the two sizes together.
 */
QEL_API cerrno qel_list_merge(qel_list *dst, qel_list *src);
/* Calls visitor for each element from the head. 0, QEL_LIST_ERR_INVALID
 * (invalid list, NULL visitor), or the visitor's first non-zero result. */
QEL_API cerrno qel_list_walk(qel_list *list, qel_list_walk_fn visitor, void *arg);
/*
 * One guarded step of a caller's own walk over (*cur, *next, *data), where
 * *data is *cur's saved value and *next its saved next element. No next
 * element: *cur = NULL, true (the walk is over). Refused (*cur = NULL,
 * false) when *cur's value or next changed, *next's prev is not *cur, the two
 * lie on different lists or are the same element. Otherwise steps: *cur =
 * *next, *data = its value, *next = its next; true.
 */
QEL_API bool qel_list_check(qel_list_elem **cur, qel_list_elem **next, void **data);
/* Fills buf (QEL_LIST_PRINT_BUF_SIZE bytes) through the print handler. 0;
 * QEL_LIST_ERR_NO_PRINT without a handler; QEL_LIST_ERR_PRINT when it fails;
 * QEL_LIST_ERR_INVALID for NULL arguments. */
QEL_API cerrno qel_list_elem_print(qel_list *list, qel_list_elem *elem, char *buf);
/* Prints "List <name>, size: <n>" and one line per element to standard
 * output. QEL_LIST_ERR_INVALID for a NULL or invalid list and
 * QEL_LIST_ERR_NO_PRINT without a handler (nothing printed); otherwise the
 * result of the walk (QEL_LIST_ERR_PRINT stops it). */
QEL_API cerrno qel_list_print(qel_list *list);

QEL_END_DECLS

#endif /* QEL_QEL_LIST_H */
