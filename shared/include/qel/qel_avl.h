/*
 * qel_avl: intrusive height-balanced binary search tree. The caller embeds a
 * qel_avl_node in its own record, finds the record from the node itself, and
 * gives each tree one compare function. A tree never holds two equal
 * elements, allocates nothing and does not lock. REQUIRES: external
 * synchronization.
 *
 * Compare convention: compare(a, b) returns 1 when a sorts before b, 0 when a
 * sorts after b, and any other value (2 by habit) when they are equal. Insert
 * and delete call compare(new or key, node in the tree); search and the
 * neighbour searches call compare(node in the tree, key). A key is a node,
 * usually inside a probe record built by the caller.
 *
 * Results are composite error codes (qel_cerrno.h). A bad argument is
 * refused: the call changes nothing, writes one record "AVL<n> invalid
 * argument \"<name>\"" to the process-wide error buffer
 * "qel.gen.buffer.errors", and returns QEL_AVL_ERR_INVALID, or NULL where the
 * call returns a node. Duplicates and absent keys are ordinary results and
 * write nothing.
 */
#ifndef QEL_QEL_AVL_H
#define QEL_QEL_AVL_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>

QEL_BEGIN_DECLS

/* An equal node is already in the tree (insert). */
#define QEL_AVL_ERR_EXISTS 0xa0000011u
/* No node equals the key (delete, search). */
#define QEL_AVL_ERR_NOT_FOUND 0x40000011u
/* A bad argument (fatal, errno 22). */
#define QEL_AVL_ERR_INVALID 0xa0000016u

/* qel_avl_node flags: set while the node is linked in a tree. */
#define QEL_AVL_IN_TREE 0x1u

typedef struct qel_avl_node_ {
    struct qel_avl_node_ *left;  /* elements that sort before */
    struct qel_avl_node_ *right; /* elements that sort after */
    int16_t balance;             /* height(right) - height(left): -1, 0 or +1 */
    uint16_t flags;              /* QEL_AVL_IN_TREE */
} qel_avl_node;

/* 1: a before b; 0: a after b; anything else: equal. */
typedef int (*qel_avl_compare_fn)(qel_avl_node *a, qel_avl_node *b);
/* Returns 0 to go on; anything else ends the walk and is its result. */
typedef int (*qel_avl_walk_fn)(qel_avl_node *node, void *arg);
/* Given each node once the tree no longer reaches it; may free the record. */
typedef void (*qel_avl_destroy_fn)(qel_avl_node *node, void *arg);

typedef struct qel_avl_tree_ {
    qel_avl_node *root;         /* NULL when empty */
    qel_avl_compare_fn compare;
    uint8_t update;             /* internal to one insert or delete */
    uint32_t count;             /* nodes in the tree */
} qel_avl_tree;

/* 0: an empty tree ordered by compare. reserved is ignored. Also makes sure
 * the process-wide event buffer "qel.gen.buffer.events" exists.
 * Refused: AVL1 "tree", AVL2 "compare_func". */
QEL_API cerrno qel_avl_tree_init(qel_avl_tree *tree, qel_avl_compare_fn compare, void *reserved);
/* 0: clears links, balance and flags. Refused: AVL27 "node". */
QEL_API cerrno qel_avl_init(qel_avl_node *node);

/* 0: linked, QEL_AVL_IN_TREE set, count + 1; QEL_AVL_ERR_EXISTS when an equal
 * node is present (tree unchanged). The node's links need not be cleared.
 * Refused: AVL22 "tree", AVL23 "new". */
QEL_API cerrno qel_avl_insert(qel_avl_tree *tree, qel_avl_node *node);
/* 0: the node equal to key is unlinked (links, balance and QEL_AVL_IN_TREE
 * cleared, count - 1) and stored in *removed when removed is not NULL;
 * QEL_AVL_ERR_NOT_FOUND with *removed = NULL when none equals key.
 * Refused: AVL20 "tree", AVL21 "target". */
QEL_API cerrno qel_avl_delete(qel_avl_tree *tree, qel_avl_node *key, qel_avl_node **removed);

/* qel_avl_search_custom with the tree's own compare function.
 * Refused: AVL36 "tree" (*found = NULL), else as qel_avl_search_custom. */
QEL_API cerrno qel_avl_search(qel_avl_tree *tree, qel_avl_node *key, qel_avl_node **found);
/* 0 with the node equal to goal in *found, QEL_AVL_ERR_NOT_FOUND with NULL.
 * compare must order the tree as its own does. Refused: AVL9 "found",
 * AVL10 "tree", AVL11 "goal", AVL35 "compare_func" (all but AVL9 set
 * *found = NULL). */
QEL_API cerrno qel_avl_search_custom(qel_avl_tree *tree, qel_avl_node *goal, qel_avl_node **found,
                                     qel_avl_compare_fn compare);

/* The smallest node. Refused (NULL): AVL12 "tree", AVL13 "tree->root" (an
 * empty tree). */
QEL_API qel_avl_node *qel_avl_get_first(qel_avl_tree *tree);
/* The smallest node that sorts after key (key need not be in the tree), or
 * NULL. Refused (NULL): AVL17 "tree", AVL18 "current", AVL19 "tree->root". */
QEL_API qel_avl_node *qel_avl_get_next(qel_avl_tree *tree, qel_avl_node *key);
/* The greatest node that sorts before key, or NULL.
 * Refused (NULL): AVL14 "tree", AVL15 "tree->root", AVL16 "element". */
QEL_API qel_avl_node *qel_avl_get_prev(qel_avl_tree *tree, qel_avl_node *key);
/* As qel_avl_get_next; a node in a tree that has a right child is stepped
 * from without calling compare. Refused (NULL): AVL32 "tree", AVL33
 * "current", AVL34 "tree->root". */
QEL_API qel_avl_node *qel_avl_get_next_from_node(qel_avl_tree *tree, qel_avl_node *node);
/* As qel_avl_get_prev; a node in a tree that has a left child is stepped
 * from without calling compare. Refused (NULL): AVL29 "tree", AVL30
 * "tree->root", AVL31 "element". */
QEL_API qel_avl_node *qel_avl_get_prev_from_node(qel_avl_tree *tree, qel_avl_node *node);

/* Visits every node in order: 0 (at once for an empty tree), or the
 * visitor's first non-zero result. The visitor must not change the tree.
 * Refused: AVL4 "tree", AVL5 "proc". */
QEL_API cerrno qel_avl_tree_walk(qel_avl_tree *tree, qel_avl_walk_fn proc, void *arg);
/* The same for the subtree under node. Refused: AVL6 "tree", AVL7 "node",
 * AVL8 "proc". */
QEL_API cerrno qel_avl_subtree_walk(qel_avl_tree *tree, qel_avl_node *node, qel_avl_walk_fn proc,
                                    void *arg);
/* 0: hands every node to destroy in post-order (left subtree, right subtree,
 * node), each already unlinked with its balance and QEL_AVL_IN_TREE
 * cleared, and leaves the tree empty. QEL_AVL_ERR_INVALID for a NULL tree or
 * function, without a record. */
QEL_API cerrno qel_avl_tree_destroy(qel_avl_tree *tree, qel_avl_destroy_fn destroy, void *arg);

/* 0 with the node count in *size. Refused: AVL24 "size", AVL25 "tree"
 * (*size = 0). */
QEL_API cerrno qel_avl_tree_get_size(qel_avl_tree *tree, uint32_t *size);
/* The root, or NULL for an empty or NULL tree. */
QEL_API qel_avl_node *qel_avl_tree_get_root(qel_avl_tree *tree);
/* True while the node is linked in a tree; false for NULL. */
QEL_API bool qel_avl_is_threaded(const qel_avl_node *node);

QEL_END_DECLS

#endif /* QEL_QEL_AVL_H */
