/*
 * qel_rdx: path-compressed binary radix (patricia) tree over fixed-length
 * bit-string keys with prefix lengths, the shape of a route table. An entry
 * is a key of the tree's key length, a prefix length (the leading bits that
 * count) and a non-NULL user-data pointer. The tree copies keys into key
 * records it owns and takes its nodes from an element pool of its own. It
 * does not lock. REQUIRES: external synchronization.
 *
 * Bits are numbered from the most significant bit of the first key byte
 * (bit 0) onward. Keys compare over a prefix length only: the bits after it
 * are carried in the stored copy but never looked at, so 10.1.2.3/8 and
 * 10.0.0.0/8 name the same entry.
 *
 * Stepping order (first, next): an entry comes before every entry whose key
 * extends it; otherwise the first differing bit decides, 0 before 1. The
 * mirrored order (last, previous) keeps the first rule and puts 1 before 0,
 * so the zero-length entry is first in both.
 *
 * Walk order: post-order, the 0-side, then the 1-side, then the node itself:
 * more specific entries come before the prefixes that cover them and the
 * zero-length entry comes last.
 *
 * Walks reference the node they stand on and the key record they hand to a
 * visitor, so a visitor may insert, delete and update entries, its own
 * included: the key bytes it was given stay readable until it returns, and a
 * node left superfluous under the walker is spliced out once the walker
 * moves on. An entry deleted before the walk reaches it is not visited; an
 * entry inserted during the walk may or may not be. Conditions must not
 * change the tree. Nothing may destroy the tree during a walk.
 *
 * Results are composite error codes (qel_cerrno.h) of severity fatal with
 * subsystem and code 0.
 */
#ifndef QEL_QEL_RDX_H
#define QEL_QEL_RDX_H

#include <qel/qel_cerrno.h>
#include <qel/qel_common.h>
#include <qel/qel_mem.h>

QEL_BEGIN_DECLS

/* A bad argument, an absent entry, or no entry to step to (errno 22). */
#define QEL_RDX_ERR_INVALID 0xa0000016u
/* A key record or a tree record cannot be allocated (errno 12). */
#define QEL_RDX_ERR_NOMEM 0xa000000cu
/* An entry with this key and prefix length exists (errno 17). */
#define QEL_RDX_ERR_EXISTS 0xa0000011u
/* A node cannot be taken from the tree's pool (errno 32). */
#define QEL_RDX_ERR_NO_NODE 0xa0000020u

#define QEL_RDX_DEFAULT_KEYLEN 32u     /* bits */
#define QEL_RDX_MAX_KEYLEN 128u        /* bits */
#define QEL_RDX_MIN_CHUNK_SIZE 64u     /* nodes per pool sub-chunk */
#define QEL_RDX_CHUNK_NAME_SIZE 32u    /* including the terminating zero */
#define QEL_RDX_DEFAULT_CHUNK_NAME "QEL_RTREE"
#define QEL_RDX_PLAIN_CHUNK_NAME "QEL RTREE" /* a tree created without attributes */

/* The node pool: 64-byte elements, growable and zero-filling, 8-aligned. */
#define QEL_RDX_NODE_SIZE 64u
#define QEL_RDX_POOL_FLAGS 0x111u
#define QEL_RDX_POOL_ALIGNMENT 8u

/* qel_rdx_node flags. */
#define QEL_RDX_NODE_ENTRY 0x1u          /* the node holds an entry */
#define QEL_RDX_NODE_REMOVE_PENDING 0x2u /* superfluous, kept while walkers stand on it */
#define QEL_RDX_NODE_ROOT 0x100u

/* Walk flags: with either bit set, the walk calls
 * qel_thread_check_and_suspend(flags) after each node it passes. */
#define QEL_RDX_WALK_SUSPEND 0x1u
#define QEL_RDX_WALK_SUSPEND_ALT 0x2u

typedef struct qel_rdx_key_ qel_rdx_key;
typedef struct qel_rdx_node_ qel_rdx_node;
typedef struct qel_rdx_tree_ qel_rdx_tree;

/* Called once a key record's last reference is gone, just before the tree
 * frees the record and its key copy. aux is the address of the tree's
 * aux-destructor cell (qel_rdx_ops.aux_destructor). */
typedef void (*qel_rdx_aux_destructor_fn)(qel_rdx_key *key, void *aux);

/* Returns 0 to go on; anything else stops the walk. key holds the tree's key
 * length / 8 bytes and stays readable until the visitor returns. */
typedef int (*qel_rdx_visit_fn)(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                void *user_data, void *arg);
/* True to enter below the node. Called for every node the walk descends
 * into except the root without a zero-length entry (always entered); for a
 * node without an entry, key carries the node's leading bits, prefixlen is
 * the number of them and user_data is NULL. */
typedef bool (*qel_rdx_cond_fn)(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                void *user_data, void *cond_arg, void *arg);

/* Creation attributes. */
typedef struct qel_rdx_tree_attr_ {
    uint32_t keylen_bits;                     /* multiple of 8; default 32 */
    qel_rdx_aux_destructor_fn aux_destructor; /* default: does nothing */
    uint32_t chunk_size;                      /* at least 64; default 64 */
    char chunk_name[QEL_RDX_CHUNK_NAME_SIZE]; /* default "QEL_RTREE" */
    uint32_t keylen_bytes;                    /* keylen_bits / 8; default 4 */
} qel_rdx_tree_attr;

/* One per tree. */
typedef struct qel_rdx_ops_ {
    qel_mem_chunk *pool; /* the tree's nodes, named by the chunk name */
    void *(*node_alloc)(qel_mem_chunk *pool);          /* qel_mem_chunk_malloc */
    int (*node_free)(qel_mem_chunk *pool, void *node); /* qel_mem_chunk_free */
    qel_rdx_aux_destructor_fn aux_destructor;
} qel_rdx_ops;

struct qel_rdx_node_ {
    qel_rdx_node *left;   /* keys with 0 at bit_index */
    qel_rdx_node *right;  /* keys with 1 at bit_index */
    qel_rdx_node *parent; /* NULL for the root */
    /* An entry node's own record; an inner node's borrowed reference to a
     * record below it that carries the path's leading bits; NULL on the root
     * unless the zero-length entry exists. */
    qel_rdx_key *key;
    qel_rdx_ops *ops;
    uint32_t flags;     /* QEL_RDX_NODE_* */
    uint32_t bit_index; /* an entry's prefix length; the bit the children differ in */
    int32_t refcount;   /* walkers standing on the node */
    void *user_data;
};

/* Allocated under the tag QEL_MEM_UTILS together with its key copy, which
 * follows the record in the same block. */
struct qel_rdx_key_ {
    qel_rdx_key *next;  /* further records of the node; the tree keeps one */
    qel_rdx_node *node; /* the entry node holding it; NULL once deleted */
    /* The entry node's own reference, one per inner node that borrows it and
     * one per walker visiting it. */
    int32_t refcount;
    uint8_t *key; /* keylen_bytes bytes, right behind the record */
    uint32_t prefixlen;
};

struct qel_rdx_tree_ {
    qel_rdx_node *root; /* always present; bit index 0 */
    uint32_t keylen_bits; /* at most 128 */
    qel_rdx_aux_destructor_fn aux_destructor;
    uint32_t chunk_size;
    char chunk_name[QEL_RDX_CHUNK_NAME_SIZE];
    uint32_t keylen_bytes;
    qel_rdx_ops *ops;
};

/* Key-record accessors. The key bytes, or NULL for a NULL record. */
QEL_API uint8_t *rdx_get_key(qel_rdx_key *key);
/* 0 with the record's prefix length; QEL_RDX_ERR_INVALID for NULL arguments. */
QEL_API cerrno rdx_get_key_prefixlen(qel_rdx_key *key, uint32_t *prefixlen);
/* The user data of the record's entry; NULL for NULL or a deleted entry. */
QEL_API void *rdx_get_user_data(qel_rdx_key *key);

/* 0 with the defaults stored; QEL_RDX_ERR_INVALID for NULL. */
QEL_API cerrno qel_rdx_tree_attr_init(qel_rdx_tree_attr *attr);
/* Stores every valid value: keylen 0 means 32 bits, a NULL aux destructor
 * the one that does nothing; chunk_name is copied bounded to name_size - 1
 * characters. 0, or QEL_RDX_ERR_INVALID when attr is NULL, keylen is not a
 * multiple of 8, chunk_size is below 64, or chunk_name is NULL or name_size
 * is not 1 to 32. */
QEL_API cerrno qel_rdx_tree_attr_user_init(qel_rdx_tree_attr *attr, uint32_t keylen,
                                           qel_rdx_aux_destructor_fn aux_destructor,
                                           uint32_t chunk_size, const char *chunk_name,
                                           uint32_t name_size);
/* Stores bits and bytes; QEL_RDX_ERR_INVALID for NULL or a length that is not
 * a multiple of 8 (create refuses above 128). */
QEL_API cerrno qel_rdx_tree_attr_set_keylen(qel_rdx_tree_attr *attr, uint32_t bits);
/* QEL_RDX_ERR_INVALID for NULL arguments. */
QEL_API cerrno qel_rdx_tree_attr_set_aux_destructor(qel_rdx_tree_attr *attr,
                                                    qel_rdx_aux_destructor_fn aux_destructor);
/* QEL_RDX_ERR_INVALID for NULL or a size below 64. */
QEL_API cerrno qel_rdx_tree_attr_set_chunk_size(qel_rdx_tree_attr *attr, uint32_t size);
/* Copies at most size - 1 characters; QEL_RDX_ERR_INVALID for NULL arguments
 * or a size that is not 1 to 32. */
QEL_API cerrno qel_rdx_tree_attr_set_chunk_name(qel_rdx_tree_attr *attr, const char *name,
                                                uint32_t size);
/* 0 with the value; QEL_RDX_ERR_INVALID for NULL arguments. */
QEL_API cerrno qel_rdx_tree_attr_get_keylen(const qel_rdx_tree_attr *attr, uint32_t *bits);
QEL_API cerrno qel_rdx_tree_attr_get_chunk_size(const qel_rdx_tree_attr *attr, uint32_t *size);
/* Bounded copy into name (size - 1 characters and a zero); QEL_RDX_ERR_INVALID
 * for NULL arguments or a size that is not 1 to 32. */
QEL_API cerrno qel_rdx_tree_attr_get_chunk_name(const qel_rdx_tree_attr *attr, char *name,
                                                uint32_t size);

/* 0 with an empty tree in *tree (attr NULL: 32-bit keys, pool "QEL RTREE").
 * QEL_RDX_ERR_INVALID for a NULL tree, a key length above 128 or not a
 * multiple of 8, or a chunk size below 64; QEL_RDX_ERR_NOMEM when memory or
 * the pool cannot be had. */
QEL_API cerrno qel_rdx_tree_create(qel_rdx_tree **tree, const qel_rdx_tree_attr *attr);
/* 0 after freeing the tree's pool, records and handle; *tree is set to NULL.
 * QEL_RDX_ERR_INVALID for NULL and while the tree holds an entry (nothing
 * changes). */
QEL_API cerrno qel_rdx_tree_destroy(qel_rdx_tree **tree);

/* 0: the entry is added. QEL_RDX_ERR_EXISTS when an entry with this key and
 * prefix length exists; QEL_RDX_ERR_INVALID for NULL arguments (user_data
 * included) or a prefix longer than the key; QEL_RDX_ERR_NOMEM when the key
 * record cannot be allocated; QEL_RDX_ERR_NO_NODE when a node cannot be
 * taken from the pool. A failed insert changes nothing. */
QEL_API cerrno qel_rdx_insert(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void *user_data);
/* 0 with the removed entry's user data in *user_data; QEL_RDX_ERR_INVALID
 * (*user_data = NULL when user_data is given) when absent or for NULL
 * arguments. */
QEL_API cerrno qel_rdx_delete(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void **user_data);
/* Replaces an existing entry's user data in place (its key record stays) and
 * returns the old one in *old_data. An absent entry gives QEL_RDX_ERR_INVALID
 * (*old_data = NULL), or with force set is inserted (*old_data = NULL; the
 * insert's failures as for qel_rdx_insert). QEL_RDX_ERR_INVALID for NULL
 * arguments, new_data included; a refused update leaves the entry as it was. */
QEL_API cerrno qel_rdx_update(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void *new_data, bool force, void **old_data);

/* 0 when the exact entry exists, else QEL_RDX_ERR_INVALID. */
QEL_API cerrno qel_rdx_get_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen);
/* 0 with the exact entry's user data; QEL_RDX_ERR_INVALID (*user_data =
 * NULL when given) otherwise. */
QEL_API cerrno qel_rdx_search_exact(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                    void **user_data);
/* Longest-prefix match over the key's first length bits: 0 with the longest
 * entry that covers them (its prefix length is at most length): its key
 * bytes (keylen_bytes of them) in out_key, its prefix length and user data.
 * QEL_RDX_ERR_INVALID when none covers the key, for NULL arguments or a
 * length above the key length. */
QEL_API cerrno qel_rdx_search(qel_rdx_tree *tree, const void *key, uint32_t length, void *out_key,
                              uint32_t *out_prefixlen, void **out_user_data);

/* The first entry of the order (qel_rdx_first_node) or of the mirrored order
 * (qel_rdx_last_node): both give the zero-length entry when it exists.
 * first: QEL_RDX_ERR_INVALID for NULL arguments and for an empty tree.
 * last: QEL_RDX_ERR_NO_NODE (0xa0000020) for NULL arguments and
 * QEL_RDX_ERR_EXISTS (0xa0000011) for an empty tree. */
QEL_API cerrno qel_rdx_first_node(qel_rdx_tree *tree, void *out_key, uint32_t *out_prefixlen,
                                  void **out_user_data);
QEL_API cerrno qel_rdx_last_node(qel_rdx_tree *tree, void *out_key, uint32_t *out_prefixlen,
                                 void **out_user_data);
/* The first entry strictly after key/prefixlen in the order (that one need
 * not exist). QEL_RDX_ERR_INVALID when there is none, for NULL arguments or
 * a prefix longer than the key. qel_rdx_next_node is the same call. */
QEL_API cerrno qel_rdx_key_next_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                     void *out_key, uint32_t *out_prefixlen,
                                     void **out_user_data);
QEL_API cerrno qel_rdx_next_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                 void *out_key, uint32_t *out_prefixlen, void **out_user_data);
/* The same in the mirrored order. qel_rdx_previous_node is the same call. */
QEL_API cerrno qel_rdx_key_previous_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                         void *out_key, uint32_t *out_prefixlen,
                                         void **out_user_data);
QEL_API cerrno qel_rdx_previous_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                     void *out_key, uint32_t *out_prefixlen,
                                     void **out_user_data);

/* Visits every entry in walk order: 0, or the visitor's first non-zero
 * result; QEL_RDX_ERR_INVALID for NULL arguments. */
QEL_API cerrno qel_rdx_tree_walk(qel_rdx_tree *tree, uint32_t flags, qel_rdx_visit_fn visit,
                                 void *arg);
/* As qel_rdx_tree_walk, without going below a node whose condition is false
 * (the node's own entry is still visited). */
QEL_API cerrno qel_rdx_tree_walk_cond(qel_rdx_tree *tree, uint32_t flags, qel_rdx_visit_fn visit,
                                      void *cond_arg, qel_rdx_cond_fn cond, void *arg);
/* Visits, in walk order, the entries whose prefix length is at least length
 * and whose key matches key over its first length bits: 0 when all were
 * visited, QEL_RDX_ERR_INVALID when the visitor stopped the walk, for NULL
 * arguments or a length above the key length. */
QEL_API cerrno qel_rdx_subtree_walk(qel_rdx_tree *tree, uint32_t flags, const void *key,
                                    uint32_t length, qel_rdx_visit_fn visit, void *arg);
/* The subtree walk with a condition, as qel_rdx_tree_walk_cond. */
QEL_API cerrno qel_rdx_subtree_walk_cond(qel_rdx_tree *tree, uint32_t flags, const void *key,
                                         uint32_t length, qel_rdx_visit_fn visit, void *cond_arg,
                                         qel_rdx_cond_fn cond, void *arg);
/* Visits the entries that cover key's first length bits, from the longest
 * prefix to the shortest: 0, or QEL_RDX_ERR_INVALID when the visitor returns
 * non-zero (the walk stops), for NULL arguments or a length above the key
 * length. flags is ignored. */
QEL_API cerrno qel_rdx_tree_walk_reverse(qel_rdx_tree *tree, uint32_t flags, const void *key,
                                         uint32_t length, qel_rdx_visit_fn visit, void *arg);

QEL_END_DECLS

#endif /* QEL_QEL_RDX_H */
