// Key/value map on a hash set of {link, key, value} tuples. Tuples come from
// a pool of the map's own, so an insert costs no call to the general
// allocator once the pool has grown.
#include <qel/qel_hash.h>

#include <cerrno>
#include <cstddef>

#include "mem_pool_drop.h"
#include "scope_guard.h"

namespace {

using Tuple = qel_hashmap_tuple;

// The pool hands out blocks of kTupleBytes, so that constant and this size must change together.
static_assert(sizeof(Tuple) == 32);
// With the link at offset 0, a link pointer, a tuple pointer and the set's element pointer are the
// same address; the cast in find depends on it.
static_assert(offsetof(Tuple, link) == 0);

constexpr uint32_t kTupleBytes = 32;
constexpr uint32_t kTuplesPerChunk = 64;
// Nothing in the map takes a lock either, so callers must serialise access to it.
constexpr uint32_t kTupleFlags =
    QEL_MEM_CHUNK_GROWABLE | QEL_MEM_CHUNK_BACKPTR | QEL_MEM_CHUNK_NO_MUTEX;
constexpr uint32_t kTupleAlignment = 4;
static_assert(kTupleFlags == 0x411);

const Tuple *as_tuple(const void *e) { return static_cast<const Tuple *>(e); }

// The set's user data is the map: hash and compare see tuples and forward
// their keys to the caller's functions.
uint32_t tuple_hash(const void *elem, void *user) {
    // The set hashes again on each resize and when stepping past the end of a chain, so a key's
    // hash must not change while its tuple is in the map.
    const auto *m = static_cast<const qel_hashmap *>(user);
    return m->hash(as_tuple(elem)->key, m->user);
}

// True means equal, unlike strcmp, where zero does.
bool tuple_compare(const void *probe, const void *elem, void *user) {
    const auto *m = static_cast<const qel_hashmap *>(user);
    return m->compare(as_tuple(probe)->key, as_tuple(elem)->key, m->user);
}

// What qel_hashset_get does with a probe tuple, minus the two hops through
// the set's tuple functions: lookups are the hot path of every user.
Tuple *find(const qel_hashmap *m, const void *key) {
    // The bucket formula must match the set's own. Inserts go to the chain's head, so after equal
    // keys A then B the chain is B, A and B is found; a resize that re-links them from the head
    // can turn it into A, B.
    const qel_hashset *s = m->set;
    for (qel_hashset_link *link = s->buckets[m->hash(key, m->user) % s->bucket_count]; link;
         link = link->forward) {
        auto *t = reinterpret_cast<Tuple *>(link);
        if (m->compare(key, t->key, m->user)) return t;
    }
    return nullptr;
}

struct IterateArgs {
    qel_hashmap *map;
    qel_hashmap_visit_fn visitor;
    void *arg;
};

// The set's walk ignores this result, so a visitor cannot stop the iteration early.
int visit_tuple(qel_hashset *, void *elem, void *arg) {
    auto *a = static_cast<IterateArgs *>(arg);
    return a->visitor(a->map, static_cast<Tuple *>(elem), a->arg);
}

}  // namespace

extern "C" {

QEL_API int qel_hashmap_create(qel_hashmap **out, const qel_hash_attr *, qel_hashmap_hash_fn hash,
                               qel_hashmap_cmp_fn compare, void *user) {
    if (!out || !hash || !compare) return EINVAL;
    auto *m = static_cast<qel_hashmap *>(qel_named_calloc(1, sizeof(qel_hashmap), QEL_MEM_UTILS));
    if (!m) return ENOMEM;
    qel::ScopeGuard free_map([m] { qel_named_free(m); });
    m->tuples = qel_mem_chunk_create(kTupleBytes, kTuplesPerChunk, kTupleFlags, nullptr,
                                     kTupleAlignment, "qel hashmap tuples");
    if (!m->tuples) return ENOMEM;
    // Guards run in reverse order of declaration, so on failure the pool is destroyed while m,
    // which holds its pointer, still exists.
    qel::ScopeGuard destroy_pool([m] { qel_mem_chunk_destroy(m->tuples); });
    if (qel_hashset_create(&m->set, nullptr, offsetof(Tuple, link), tuple_hash, tuple_compare,
                           m) != 0)
        return ENOMEM;
    destroy_pool.dismiss();
    free_map.dismiss();
    m->hash = hash;
    m->compare = compare;
    m->user = user;
    *out = m;
    return 0;
}

QEL_API void qel_hashmap_free(qel_hashmap **map) {
    if (!map || !*map) return;
    qel_hashmap *m = *map;
    // This releases only the bucket array and the set itself; keys and values stay the caller's to
    // free.
    qel_hashset_free(&m->set);
    // The tuples go with their pool, all at once.
    qel::mem::drop_pool(m->tuples);
    qel_named_free(m);
    *map = nullptr;
}

// Equal keys are not looked for: a second insert adds a second tuple instead of replacing the
// value.
QEL_API qel_hashmap_tuple *qel_hashmap_insert(qel_hashmap *map, void *key, void *value) {
    if (!map) return nullptr;
    auto *t = static_cast<Tuple *>(qel_mem_chunk_malloc(map->tuples));
    if (!t) return nullptr;
    *t = Tuple{{nullptr, nullptr}, key, value};
    // This may resize the bucket array, but tuples are only re-linked, never moved, so pointers to
    // them stay valid.
    qel_hashset_insert(map->set, t);
    return t;
}

QEL_API qel_hashmap_tuple *qel_hashmap_get(qel_hashmap *map, const void *key) {
    if (!map || !key) return nullptr;
    return find(map, key);
}

// A null result means either no such key or a stored null value.
QEL_API void *qel_hashmap_get_value(qel_hashmap *map, const void *key) {
    if (!map || !key) return nullptr;
    const Tuple *t = find(map, key);
    return t ? t->value : nullptr;
}

// Start with a null tuple, then pass each result back to reach the remaining equal keys; key is
// ignored once tuple is given.
QEL_API qel_hashmap_tuple *qel_hashmap_get_next(qel_hashmap *map, const void *key,
                                                qel_hashmap_tuple *tuple) {
    if (!map) return nullptr;
    if (tuple) return static_cast<Tuple *>(qel_hashset_get_next(map->set, tuple));
    return qel_hashmap_get(map, key);
}

QEL_API int qel_hashmap_remove_tuple(qel_hashmap *map, qel_hashmap_tuple *tuple) {
    if (!tuple) return ENOENT;
    if (!map) return EINVAL;
    // The tuple must be in this map, as membership is not checked. Unlinking writes to the tuple,
    // so it comes before the free.
    qel_hashset_remove(map->set, tuple);
    qel_mem_chunk_free(map->tuples, tuple);
    return 0;
}

QEL_API int qel_hashmap_remove(qel_hashmap *map, const void *key) {
    if (!key) return EINVAL;
    if (!map) return ENOENT;
    // Only the first match goes; other tuples with an equal key remain.
    Tuple *t = find(map, key);
    if (!t) return ENOENT;
    qel_hashset_remove(map->set, t);
    qel_mem_chunk_free(map->tuples, t);
    return 0;
}

QEL_API uint32_t qel_hashmap_size(qel_hashmap *map) { return map ? qel_hashset_size(map->set) : 0; }

QEL_API qel_hashmap_tuple *qel_hashmap_first(qel_hashmap *map) {
    return map ? static_cast<Tuple *>(qel_hashset_first(map->set)) : nullptr;
}

// Stepping does not hold off resizing, so an insert or removal between steps can reorder the
// tuples.
QEL_API qel_hashmap_tuple *qel_hashmap_next(qel_hashmap *map, qel_hashmap_tuple *tuple) {
    return map ? static_cast<Tuple *>(qel_hashset_next(map->set, tuple)) : nullptr;
}

QEL_API void qel_hashmap_iterate(qel_hashmap *map, qel_hashmap_visit_fn visitor, void *arg) {
    if (!map || !visitor) return;
    IterateArgs a{map, visitor, arg};
    // A visitor may remove the tuple it is given, but not the next one in the chain, whose address
    // the walk has already read.
    qel_hashset_iterate(map->set, visit_tuple, &a);
}

QEL_API void *qel_hashmap_key(const qel_hashmap_tuple *tuple) {
    return tuple ? tuple->key : nullptr;
}

QEL_API void *qel_hashmap_value(const qel_hashmap_tuple *tuple) {
    return tuple ? tuple->value : nullptr;
}

}  // extern "C"
