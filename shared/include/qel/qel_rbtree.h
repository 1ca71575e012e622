/*
 * qel_rbtree: intrusive red-black tree over the caller's nodes. Besides the
 * tree links every active node sits on an in-order doubly linked list (next,
 * prev), carries its subtree size and a key summary, and can be protected by
 * a reference count. Deleted nodes are not freed but parked on the tree's
 * free list for reuse; qel_rbtree_trim_free_list and qel_rbtree_destroy
 * release them with free(), so a node (or the record that starts with it)
 * must come from malloc (qel_named_malloc). Equal keys are allowed and keep
 * their insertion order.
 *
 * Key modes, one per tree:
 * - 32-bit (the default): the low 32 bits of the key, compared unsigned;
 * - 64-bit (qel_rbtree_non_32bit): the whole key, through the caller's
 *   compare and max functions;
 * - 16-bit intervals (qel_rbtree_int_insert): key bits 0-15 hold the high
 *   endpoint and bits 16-31 the low endpoint; nodes are ordered by low
 *   endpoint and qel_rbtree_int_search finds an overlapping interval.
 *
 * Every tree has its own sentinel (the record's nil field): it stands for
 * every absent child, the root's parent, the end of the free list and the
 * empty tree. Trees share no state, so different trees may be used from
 * different threads at the same time. A tree does not lock: REQUIRES
 * external synchronization per tree.
 *
 * Counters: the record's 16-bit and 32-bit counters stop at their largest
 * value instead of wrapping; the library keeps the full counts, which
 * qel_rbtree_get_size, qel_rbtree_free_node_count, qel_rbtree_get_counters
 * and qel_rbtree_stats report.
 *
 * Failures are NULL (or false) results that change nothing; damage is found
 * by qel_rbtree_valid.
 */
#ifndef QEL_QEL_RBTREE_H
#define QEL_QEL_RBTREE_H

#include <qel/qel_common.h>

QEL_BEGIN_DECLS

#define QEL_RBTREE_RED 0u
#define QEL_RBTREE_BLACK 1u

/* Interval keys: high endpoint in bits 0-15, low endpoint in bits 16-31
 * (the same for a node's summary: largest high, smallest low). */
#define QEL_RBTREE_INT_HIGH(k) ((uint32_t)((k) & 0xffffu))
#define QEL_RBTREE_INT_LOW(k) ((uint32_t)(((k) >> 16) & 0xffffu))
#define QEL_RBTREE_INT_KEY(low, high) \
    ((uint32_t)((((uint32_t)(low) & 0xffffu) << 16) | ((uint32_t)(high) & 0xffffu)))

/* Text buffer that the library hands to a key printer (terminator included). */
#define QEL_RBTREE_KEY_TEXT_SIZE 81
/* Longest text of qel_rbtree_key_print_ulong, terminator included. */
#define QEL_RBTREE_KEY_TEXT_ULONG 22

/* A protect count that reached this value stays there: the node is then
 * never reused or freed by the tree. */
#define QEL_RBTREE_PROTECT_MAX 0xffffu

typedef struct qel_rbtree_node_ {
    struct qel_rbtree_node_ *parent;    /* the sentinel for the root */
    struct qel_rbtree_node_ *left;      /* the sentinel when absent */
    struct qel_rbtree_node_ *right;     /* the sentinel when absent */
    struct qel_rbtree_node_ *free_link; /* next on the free list; the sentinel while active */
    struct qel_rbtree_node_ *next;      /* in-order successor, NULL at the end */
    struct qel_rbtree_node_ *prev;      /* in-order predecessor, NULL at the start */
    uint64_t key;
    uint64_t max_subkey; /* largest key of the subtree; interval: (smallest low, largest high) */
    uint32_t size;       /* nodes in the subtree, this one included; 0 off the tree */
    uint32_t color;      /* QEL_RBTREE_BLACK or QEL_RBTREE_RED */
    uint16_t protect;    /* references that keep the node from reuse and free */
} qel_rbtree_node;

/* -1, 0 or 1: a before, equal to, after b. */
typedef int (*qel_rbtree_compare_fn)(uint64_t a, uint64_t b);
/* Stores the larger of a and b in *result. */
typedef void (*qel_rbtree_max_fn)(uint64_t *result, uint64_t a, uint64_t b);
/* Writes the key's text into buf (size bytes, terminator included). */
typedef void (*qel_rbtree_key_print_fn)(char *buf, size_t size, uint64_t key);
/* Called for each node of a walk; false stops qel_rbtree_for_each_node_til_false
 * (qel_rbtree_for_each_node ignores the result). */
typedef bool (*qel_rbtree_visit_fn)(qel_rbtree_node *node, void *arg);

/* Made only by qel_rbtree_create. Counters saturate (see above). */
typedef struct qel_rbtree_ {
    qel_rbtree_node *root;      /* the sentinel when empty */
    qel_rbtree_node *free_list; /* the sentinel when empty */
    const char *last_error;     /* message of the last failed check, or NULL */
    uint16_t active_count;
    uint16_t free_count;
    uint16_t inserted_count;
    uint16_t deleted_count;
    uint16_t rotation_count;
    uint16_t splice_count;
    uint16_t returned_count;   /* nodes released by the free-list trim */
    uint16_t max_search_nodes; /* most nodes accessed by one search of any kind */
    uint32_t keyed_requests;
    uint32_t keyed_nodes;
    uint32_t keyed_max_nodes;
    uint32_t int_requests;
    uint32_t int_nodes;
    uint32_t int_max_nodes;
    qel_rbtree_key_print_fn key_print;
    bool interval_mode; /* set by every interval insert, cleared by every plain insert */
    bool mode_32bit;    /* set at creation, cleared by qel_rbtree_non_32bit */
    qel_rbtree_max_fn max;
    qel_rbtree_compare_fn compare;
    void *owner;          /* stored, never used */
    const char *name;     /* kept by pointer */
    const char *kind;     /* kept by pointer */
    char *full_name;      /* "<name> <kind> RBTree" */
    const bool *debug;    /* one of two process-wide switches, on or off */
    qel_rbtree_node nil;  /* this tree's sentinel */
} qel_rbtree;

/* Full counts, as the record's counters would be without their limits. */
typedef struct qel_rbtree_counters_ {
    uint64_t active;
    uint64_t free;
    uint64_t inserted;
    uint64_t deleted;
    uint64_t rotations;
    uint64_t splices;
    uint64_t returned;
    uint64_t max_search_nodes;
    uint64_t keyed_requests;
    uint64_t keyed_nodes;
    uint64_t keyed_max_nodes;
    uint64_t int_requests;
    uint64_t int_nodes;
    uint64_t int_max_nodes;
} qel_rbtree_counters;

/* A new empty tree in 32-bit mode; key_print NULL gives
 * qel_rbtree_key_print_ulong. The record and the full name are allocated
 * (tag QEL_MEM_UTILS); name and kind are kept by pointer. NULL when owner,
 * name or kind is NULL or memory runs out. */
QEL_API qel_rbtree *qel_rbtree_create(void *owner, const char *name, const char *kind,
                                      qel_rbtree_key_print_fn key_print);
/* Switches to 64-bit keys ordered by compare, summarised by max. Ignored
 * once the tree holds nodes, or when a function is NULL. */
QEL_API void qel_rbtree_non_32bit(qel_rbtree *tree, qel_rbtree_max_fn max,
                                  qel_rbtree_compare_fn compare);

/* Links node with key (after any equal keys) and returns it; NULL for a NULL
 * argument or the tree's sentinel. The node's previous contents are
 * overwritten, its protect count included. REQUIRES: node is in no tree and
 * on no free list (take a parked node back with qel_rbtree_get_free_node). */
QEL_API qel_rbtree_node *qel_rbtree_insert(uint64_t key, qel_rbtree *tree, qel_rbtree_node *node);
/* Links an interval node [low, high] (16 bits each; high 0 means low) and
 * puts the tree in interval mode. REQUIRES as qel_rbtree_insert. */
QEL_API qel_rbtree_node *qel_rbtree_int_insert(uint32_t low, uint32_t high, qel_rbtree *tree,
                                               qel_rbtree_node *node);
/* Unlinks node, pushes it on the front of the free list and returns it; NULL
 * for NULL, the sentinel or a node that is not active (size 0). REQUIRES: an
 * active node is one of this tree's. */
QEL_API qel_rbtree_node *qel_rbtree_delete(qel_rbtree *tree, qel_rbtree_node *node);

/* A node with an equal key, or NULL; counts a keyed request. */
QEL_API qel_rbtree_node *qel_rbtree_search(qel_rbtree *tree, uint64_t key);
/* A node whose interval overlaps the query (low endpoint in bits 16-31, high
 * in bits 0-15; bounds inclusive), or NULL; counts an interval request. */
QEL_API qel_rbtree_node *qel_rbtree_int_search(qel_rbtree *tree, uint32_t query);
/* A node with an equal key, else the one with the smallest key after it,
 * else NULL. Counts nodes accessed, not a request. */
QEL_API qel_rbtree_node *qel_rbtree_lexi_node(qel_rbtree *tree, uint64_t key);
/* A node with an equal key, else the one with the largest key before it,
 * else NULL. Counts nodes accessed, not a request. */
QEL_API qel_rbtree_node *qel_rbtree_best_node(qel_rbtree *tree, uint64_t key);
QEL_API qel_rbtree_node *qel_rbtree_first_node(qel_rbtree *tree);
/* The in-order successor; NULL at the end and for NULL, a sentinel or a
 * node off the tree. */
QEL_API qel_rbtree_node *qel_rbtree_next_node(qel_rbtree_node *node);

/*
 * Walks call visitor(node, arg) for the nodes in order, starting from the
 * leftmost node under *root (root is the cell holding a tree's root, as
 * &tree->root). The node given to the visitor and the next one are protected
 * while the visitor runs, whatever the protect flag says, because the walk
 * reads both afterwards; so the visitor may delete any node, trim the free
 * list or destroy the tree (destroy then keeps the record, as the walk still
 * holds nodes: destroy it again after the walk). After the visitor the walk
 * goes on with the current node's successor when the current node is still
 * in the tree, else with the saved next node when that still is, else with
 * the first node whose key is not before the deleted next node's (among
 * equal keys a node may then be visited again). Nodes the visitor inserts
 * after the current one are visited. Returns 1.
 */
QEL_API int qel_rbtree_for_each_node(qel_rbtree_visit_fn visitor, void *arg, qel_rbtree_node **root,
                                     bool protect);
/* As qel_rbtree_for_each_node from start (NULL: the leftmost node; a start
 * node off the tree visits nothing); 0 as soon as the visitor returns false,
 * else 1. */
QEL_API int qel_rbtree_for_each_node_til_false(qel_rbtree_visit_fn visitor, void *arg,
                                               qel_rbtree_node **root, qel_rbtree_node *start,
                                               bool protect);

/* on: count up by one; off: down by one unless already 0. A count at
 * QEL_RBTREE_PROTECT_MAX stays. Returns whether the count is non-zero. */
QEL_API bool qel_rbtree_node_protect(qel_rbtree_node *node, bool on);
QEL_API bool qel_rbtree_node_protected(const qel_rbtree_node *node);

/* Takes the first unprotected node off the free list for reuse (links to the
 * sentinel, size 0), or NULL when there is none. */
QEL_API qel_rbtree_node *qel_rbtree_get_free_node(qel_rbtree *tree);
/* Releases with free() every unprotected free-list node. Returns true when
 * protected nodes stay on the free list (the tree must then be kept). */
QEL_API bool qel_rbtree_trim_free_list(qel_rbtree *tree);
/* Free-list nodes whose protect count is 0; 0 for NULL. */
QEL_API int qel_rbtree_released_node_count(const qel_rbtree *tree);
/* The free-node count; 0 for NULL. */
QEL_API int qel_rbtree_free_node_count(const qel_rbtree *tree);
/* True when node is among the free list's first free-count entries; with an
 * empty free list, true only for the sentinel. */
QEL_API bool qel_rbtree_node_deleted(const qel_rbtree *tree, const qel_rbtree_node *node);
/* Deletes every active node (first to last) and trims the free list. When
 * protected nodes stay on the free list the tree is kept and returned: drop
 * the protections and destroy it again. Otherwise frees the full name and
 * the record and returns NULL. */
QEL_API qel_rbtree *qel_rbtree_destroy(qel_rbtree *tree);

/* Checks the sentinel, the root, every node and the free list. True when the
 * structure is sound; otherwise false with the message of the first failure
 * in tree->last_error. flag and label are not used. */
QEL_API bool qel_rbtree_valid(qel_rbtree *tree, int flag, const char *label);
/* Prints the statistics to standard output (runs qel_rbtree_valid). */
QEL_API void qel_rbtree_stats(qel_rbtree *tree, const char *title);
/* Prints the structure under node to standard output. With depth 0 (the
 * caller's call): a header, the nodes from depth 1 and a summary. */
QEL_API void qel_rbtree_print(qel_rbtree_node *node, unsigned depth, qel_rbtree *tree);
/* While on, insert, interval insert and delete run qel_rbtree_valid around
 * their change (a failure is only recorded in last_error). */
QEL_API void qel_rbtree_set_debug_flag(qel_rbtree *tree, bool on);
/* The active-node count; -1 for NULL. */
QEL_API int qel_rbtree_get_size(const qel_rbtree *tree);
/* Copies the full counts; false (nothing written) for a NULL argument. */
QEL_API bool qel_rbtree_get_counters(const qel_rbtree *tree, qel_rbtree_counters *out);

/* Unsigned 64-bit compare and max for qel_rbtree_non_32bit. */
QEL_API int qel_rbtree_key_compare_ulonglong(uint64_t a, uint64_t b);
QEL_API void qel_rbtree_key_max_ulonglong(uint64_t *result, uint64_t a, uint64_t b);
/* "#%u, %08x": the low 32 bits in decimal and hexadecimal. */
QEL_API void qel_rbtree_key_print_ulong(char *buf, size_t size, uint64_t key);
/* "#%llu#%llu, %08llx%08llx": high and low 32 bits in decimal, then both in
 * hexadecimal. */
QEL_API void qel_rbtree_key_print_ulonglong(char *buf, size_t size, uint64_t key);

QEL_END_DECLS

#endif /* QEL_QEL_RBTREE_H */
