/*
 * qel_hashset: intrusive chained hash table. Elements carry a two-word link
 * (qel_hashset_link) at an offset given at creation; the caller supplies hash
 * and compare. The table grows and shrinks through a fixed list of prime
 * sizes, starting at 13 buckets.
 *
 * qel_hashmap: key/value map on a hash set whose elements are tuples taken
 * from a pool of the map's own.
 *
 * Neither locks nor checks for duplicates. REQUIRES: external
 * synchronization. Results are plain errno numbers.
 */
#ifndef QEL_QEL_HASH_H
#define QEL_QEL_HASH_H

#include <qel/qel_mem.h>

QEL_BEGIN_DECLS

typedef struct qel_hashset_link_ {
    struct qel_hashset_link_ **back;   /* the word that points at this link */
    struct qel_hashset_link_ *forward; /* next link of the chain, or NULL */
} qel_hashset_link;

typedef struct qel_hashset_ qel_hashset;

/* Hash of an element (or probe); compare: true when elem matches probe. */
typedef uint32_t (*qel_hashset_hash_fn)(const void *elem, void *user);
typedef bool (*qel_hashset_cmp_fn)(const void *probe, const void *elem, void *user);
/* The visitor's result is ignored; it may remove the element it is given. */
typedef int (*qel_hashset_visit_fn)(qel_hashset *set, void *elem, void *arg);

struct qel_hashset_ {
    qel_hashset_link **buckets;
    int32_t link_offset;
    uint32_t bucket_count;
    uint32_t count;
    uint32_t walk_depth;
    uint32_t shrink_threshold;
    uint32_t grow_threshold;
    qel_hashset_hash_fn hash;
    qel_hashset_cmp_fn compare;
    void *user;
};

/* Creation attributes; none is used. */
typedef struct qel_hash_attr_ {
    uint32_t reserved;
} qel_hash_attr;

QEL_API void qel_hash_attr_init(qel_hash_attr *attr);
QEL_API void qel_hash_attr_sethashtable(qel_hash_attr *attr, uint32_t size);

/* 0, or 12 when memory cannot be had. attr is ignored. */
QEL_API int qel_hashset_create(qel_hashset **out, const qel_hash_attr *attr, int32_t link_offset,
                               qel_hashset_hash_fn hash, qel_hashset_cmp_fn compare, void *user);
/* Frees the set (not its elements) and NULLs *set. */
QEL_API void qel_hashset_free(qel_hashset **set);
QEL_API void qel_hashset_insert(qel_hashset *set, void *elem);
/* elem must be in the set. */
QEL_API void qel_hashset_remove(qel_hashset *set, void *elem);
QEL_API void *qel_hashset_get(qel_hashset *set, const void *probe);
/* The next element of elem's chain that compares equal to elem. */
QEL_API void *qel_hashset_get_next(qel_hashset *set, void *elem);
QEL_API void *qel_hashset_first(qel_hashset *set);
QEL_API void *qel_hashset_next(qel_hashset *set, void *elem);
QEL_API void qel_hashset_iterate(qel_hashset *set, qel_hashset_visit_fn visitor, void *arg);
QEL_API uint32_t qel_hashset_size(qel_hashset *set);

/* One-at-a-time hash of len bytes (taken as signed chars); 0 for len <= 0. */
QEL_API uint32_t qel_hash_calculate(const void *bytes, int len);

typedef struct qel_hashmap_tuple_ {
    qel_hashset_link link;
    void *key;
    void *value;
} qel_hashmap_tuple;

typedef struct qel_hashmap_ qel_hashmap;

typedef uint32_t (*qel_hashmap_hash_fn)(const void *key, void *user);
typedef bool (*qel_hashmap_cmp_fn)(const void *key1, const void *key2, void *user);
typedef int (*qel_hashmap_visit_fn)(qel_hashmap *map, qel_hashmap_tuple *tuple, void *arg);

struct qel_hashmap_ {
    qel_mem_chunk *tuples; /* pool "qel hashmap tuples" */
    qel_hashset *set;
    qel_hashmap_hash_fn hash;
    qel_hashmap_cmp_fn compare;
    void *user;
};

/* 0, or 12 (nothing is left behind). attr is ignored. */
QEL_API int qel_hashmap_create(qel_hashmap **out, const qel_hash_attr *attr,
                               qel_hashmap_hash_fn hash, qel_hashmap_cmp_fn compare, void *user);
/* Frees the map and every tuple (not keys or values) and NULLs *map. */
QEL_API void qel_hashmap_free(qel_hashmap **map);
/* A new tuple, or NULL without memory. An equal key is not replaced. */
QEL_API qel_hashmap_tuple *qel_hashmap_insert(qel_hashmap *map, void *key, void *value);
QEL_API qel_hashmap_tuple *qel_hashmap_get(qel_hashmap *map, const void *key);
QEL_API void *qel_hashmap_get_value(qel_hashmap *map, const void *key);
/* With a tuple: the next tuple of its chain with an equal key; without: as
 * qel_hashmap_get. */
QEL_API qel_hashmap_tuple *qel_hashmap_get_next(qel_hashmap *map, const void *key,
                                                qel_hashmap_tuple *tuple);
/* 0, or 2 for a NULL tuple. */
QEL_API int qel_hashmap_remove_tuple(qel_hashmap *map, qel_hashmap_tuple *tuple);
/* 0, 2 when absent, 22 for a NULL key. */
QEL_API int qel_hashmap_remove(qel_hashmap *map, const void *key);
QEL_API uint32_t qel_hashmap_size(qel_hashmap *map);
QEL_API qel_hashmap_tuple *qel_hashmap_first(qel_hashmap *map);
QEL_API qel_hashmap_tuple *qel_hashmap_next(qel_hashmap *map, qel_hashmap_tuple *tuple);
QEL_API void qel_hashmap_iterate(qel_hashmap *map, qel_hashmap_visit_fn visitor, void *arg);
QEL_API void *qel_hashmap_key(const qel_hashmap_tuple *tuple);
QEL_API void *qel_hashmap_value(const qel_hashmap_tuple *tuple);

QEL_END_DECLS

#endif /* QEL_QEL_HASH_H */
