/*
 * qel_wavl: one set of elements kept in several independent orderings at
 * once (called threads here). The tree holds one qel_avl tree per ordering,
 * each with its own compare function, and every element embeds one link set
 * per ordering. An element goes into all orderings in one call (rolled back
 * when one ordering already holds an equal element) or into single
 * orderings, and is searched, walked and stepped through in any one of them.
 * The tree allocates only at initialisation and does not lock. REQUIRES:
 * external synchronization.
 *
 * A WAVL node is the caller's array of num_threads qel_wavl_node link sets,
 * in ordering order, cleared with qel_wavl_init; functions take a pointer to
 * its first link set. Orderings are numbered from 0. Compare functions
 * follow the qel_avl convention (1 before, 0 after, anything else equal) and
 * are given the qel_avl_node of the ordering concerned: qel_avl_to_wavl with
 * that ordering finds the element's WAVL node again.
 *
 * A bad argument writes one record to the process-wide error buffer
 * "qel.gen.buffer.errors" ("WAVL<n> invalid argument \"<name>\"" unless noted
 * otherwise) and the call returns QEL_WAVL_ERR_INVALID, or NULL where it
 * returns a node. Duplicates and absent elements are ordinary NULL results.
 */
#ifndef QEL_QEL_WAVL_H
#define QEL_QEL_WAVL_H

#include <stdarg.h>

#include <qel/qel_avl.h>
#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* A bad argument (fatal, errno 22). */
#define QEL_WAVL_ERR_INVALID 0xa0000016u
/* The tree is already initialised with this number of orderings. */
#define QEL_WAVL_ERR_REINIT 0xa0000001u
/* Initialisation could not allocate. */
#define QEL_WAVL_ERR_NOMEM 0xa000000cu

/* One ordering's link set inside a WAVL node. */
typedef struct qel_wavl_node_ {
    qel_avl_node avl;  /* links of this ordering's AVL tree */
    uint8_t in_thread; /* 1 while the element is in this ordering */
} qel_wavl_node;

/* Stored at initialisation and handed back by no call of the tree: the
 * caller's own way from a WAVL node to its element. */
typedef void *(*qel_wavl_convert_fn)(qel_wavl_node *node);
/* Returns 0 to go on; anything else ends the walk and is its result. */
typedef int (*qel_wavl_walk_fn)(qel_wavl_node *node, void *arg);

/* Zero-fill the record before its first qel_wavl_tree_init. */
typedef struct qel_wavl_handle_ {
    uint32_t num_threads;          /* orderings, at least 1 */
    qel_avl_tree **threads;        /* one separately allocated tree per ordering */
    qel_wavl_convert_fn converter; /* identity when none was given */
    uint8_t initialized;
} qel_wavl_handle;

/* qel_wavl_tree_vinit with the num_threads compare functions (each a
 * qel_avl_compare_fn) as further arguments. */
QEL_API cerrno qel_wavl_tree_init(qel_wavl_handle *tree, uint32_t num_threads,
                                  qel_wavl_convert_fn converter, ...);
/* 0: the tree has num_threads empty orderings, ordering i sorted by the i-th
 * compare function of args. Refused: WAVL4 "num_threads" (0), WAVL5
 * "handle"; an initialised tree: WAVL6 "num_threads" when num_threads
 * differs, else the record "WAVL40 attempt to re-initialize handle %p" and
 * QEL_WAVL_ERR_REINIT. Without memory: QEL_WAVL_ERR_NOMEM (the record
 * "WAVL7 out of memory" when even the copy of the compare functions cannot
 * be made). A NULL compare function fails as qel_avl_tree_init does (AVL2);
 * nothing stays allocated after a failure. */
QEL_API cerrno qel_wavl_tree_vinit(qel_wavl_handle *tree, uint32_t num_threads,
                                   qel_wavl_convert_fn converter, va_list args);
/* Frees the per-ordering trees of an initialised tree and marks it
 * uninitialised; the elements are not touched. Nothing for NULL or an
 * uninitialised tree. */
QEL_API void qel_wavl_tree_finish(qel_wavl_handle *tree);

/* Clears the num_threads link sets of node (links and marks). */
QEL_API void qel_wavl_init(qel_wavl_node *node, uint32_t num_threads);

/* node after it is in every ordering (orderings it is marked in already stay
 * as they are). NULL when an ordering holds an equal element: the node is
 * then taken out of exactly the orderings this call put it in, so it stays
 * in those it was in before and no other element is touched.
 * Refused (NULL): WAVL23 "handle", WAVL24 "node", WAVL25 "handle" (not
 * initialised). */
QEL_API qel_wavl_node *qel_wavl_insert(qel_wavl_handle *tree, qel_wavl_node *node);
/* node when it was taken out of at least one ordering (every ordering it is
 * marked in); NULL otherwise. Refused (NULL): WAVL26 "handle", WAVL27
 * "node", WAVL28 "handle" (not initialised). */
QEL_API qel_wavl_node *qel_wavl_delete(qel_wavl_handle *tree, qel_wavl_node *node);

/* node after it is in ordering thread; NULL on an equal element there.
 * Refused (NULL): WAVL29 "handle", WAVL30 "node", WAVL31 "handle" (not
 * initialised), WAVL33 "thread" (thread >= num_threads), WAVL34 "thread"
 * (no tree for it); a node marked in that ordering already: the record
 * "WAVL32 attempt to insert a duplicate node, tree %p, thread %d, node %p". */
QEL_API qel_wavl_node *qel_wavl_insert_thread(qel_wavl_handle *tree, uint32_t thread,
                                              qel_wavl_node *node);
/* node after it left ordering thread; NULL when it was not found there.
 * Refused (NULL): WAVL35 "handle", WAVL36 "handle?handle:node" (NULL node),
 * WAVL37 "handle" (not initialised), WAVL38 "thread" (out of range), WAVL39
 * "thread" (no tree); a node not marked in that ordering: the record
 * "WAVL41 WAVL node not in thread node %p thread %d handle %p". */
QEL_API qel_wavl_node *qel_wavl_delete_thread(qel_wavl_handle *tree, uint32_t thread,
                                              qel_wavl_node *node);

/* The WAVL node whose link set of ordering thread equals key's, or NULL.
 * Refused (NULL): WAVL11 "handle", WAVL12 "handle" (not initialised),
 * WAVL13 "thread" (out of range), WAVL14 "thread" (no tree); the AVL tree
 * refuses a NULL key itself (AVL11). */
QEL_API qel_wavl_node *qel_wavl_search(qel_wavl_handle *tree, qel_wavl_node *key,
                                       uint32_t thread);
/* The first WAVL node of ordering thread, or NULL (an empty ordering also
 * gets the AVL tree's AVL13 record). Refused (NULL): WAVL15 to WAVL18, as
 * for qel_wavl_search. */
QEL_API qel_wavl_node *qel_wavl_get_first(qel_wavl_handle *tree, uint32_t thread);
/* The WAVL node after node in ordering thread (node need not be in it), or
 * NULL at the end. Refused (NULL): WAVL19 to WAVL22, as for
 * qel_wavl_search. */
QEL_API qel_wavl_node *qel_wavl_get_next(qel_wavl_handle *tree, qel_wavl_node *node,
                                         uint32_t thread);
/* Visits ordering thread in order: 0, or the visitor's first non-zero
 * result. Refused (QEL_WAVL_ERR_INVALID): WAVL8 "handle", WAVL9 "handle"
 * (not initialised), WAVL10 "thread" (out of range); a NULL visitor as
 * qel_avl_tree_walk refuses it (AVL5). */
QEL_API cerrno qel_wavl_tree_walk(qel_wavl_handle *tree, uint32_t thread, qel_wavl_walk_fn proc,
                                  void *arg);

/* The AVL node of ordering thread inside node; NULL for NULL. */
QEL_API qel_avl_node *qel_wavl_to_avl(qel_wavl_node *node, uint32_t thread);
/* The WAVL node whose ordering thread link set holds avl; NULL for NULL. */
QEL_API qel_wavl_node *qel_avl_to_wavl(qel_avl_node *avl, uint32_t thread);
/* The same as qel_avl_to_wavl. */
QEL_API qel_wavl_node *qel_wavl_normalize(qel_avl_node *avl, uint32_t thread);

QEL_END_DECLS

#endif /* QEL_QEL_WAVL_H */
