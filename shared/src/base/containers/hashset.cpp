// Intrusive chained hash table. Each element carries a two-word link: back
// addresses the word that points at the link (a bucket entry or the previous
// link's forward word), so unlinking needs neither the bucket nor a search.
// The table moves through a fixed list of prime sizes, one step per check,
// and never while a walk is in progress.
#include <qel/qel_hash.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace {

constexpr uint32_t kSizes[] = {
    13,       29,       59,       107,      263,      599,      1361,     3037,
    6719,     19219,    54941,    120721,   156941,   204047,   265271,   344857,
    448321,   582821,   757693,   985003,   1280519,  1664681,  2164111,  2813353,
    3657361,  4754591,  6180989,  8035301,  10445899, 13579681, 17653589, 22949669,
    29834603, 38784989, 50420551, 65546729, 85210757,
};
static_assert(std::size(kSizes) == 37);

constexpr uint32_t shrink_threshold(uint32_t buckets) { return buckets / 5; }

// 64-bit product: buckets * 85 passes 2^32 from 50420551 buckets up.
constexpr uint32_t grow_threshold(uint32_t buckets) {
    return static_cast<uint32_t>(uint64_t{buckets} * 85 / 100 + 1);
}

static_assert(shrink_threshold(13) == 2 && grow_threshold(13) == 12);
static_assert(shrink_threshold(29) == 5 && grow_threshold(29) == 25);
static_assert(shrink_threshold(107) == 21 && grow_threshold(107) == 91);
static_assert(grow_threshold(85210757) == 72429144);

using Link = qel_hashset_link;

Link *link_of(const qel_hashset *s, const void *elem) {
    return reinterpret_cast<Link *>(const_cast<char *>(static_cast<const char *>(elem)) +
                                    s->link_offset);
}

void *elem_of(const qel_hashset *s, Link *link) {
    return reinterpret_cast<char *>(link) - s->link_offset;
}

uint32_t bucket_of(const qel_hashset *s, const void *elem) {
    return s->hash(elem, s->user) % s->bucket_count;
}

Link **alloc_buckets(uint32_t count) {
    return static_cast<Link **>(qel_named_calloc(count, sizeof(Link *), QEL_MEM_UTILS));
}

void push_head(Link **bucket, Link *link) {
    link->back = bucket;
    link->forward = *bucket;
    if (link->forward) link->forward->back = &link->forward;
    *bucket = link;
}

void unlink(Link *link) {
    *link->back = link->forward;
    if (link->forward) link->forward->back = link->back;
    link->back = nullptr;
    link->forward = nullptr;
}

void set_size(qel_hashset *s, uint32_t buckets) {
    s->bucket_count = buckets;
    s->shrink_threshold = shrink_threshold(buckets);
    s->grow_threshold = grow_threshold(buckets);
}

// Visits every element of the array in bucket order, each chain from its
// head. The forward word is read before the visitor runs, so the visitor may
// unlink the element it is given.
template <typename Visit>
void walk(const qel_hashset *s, Link **buckets, uint32_t count, Visit &&visit) {
    for (uint32_t i = 0; i < count; ++i) {
        for (Link *link = buckets[i]; link;) {
            Link *next = link->forward;
            visit(elem_of(s, link));
            link = next;
        }
    }
}

// The size one step towards the count's range, or 0 when none is due.
uint32_t next_size(const qel_hashset *s) {
    const auto *at = std::find(std::begin(kSizes), std::end(kSizes), s->bucket_count);
    if (at == std::end(kSizes)) return 0;
    if (s->count > s->grow_threshold) return at + 1 == std::end(kSizes) ? 0 : at[1];
    if (s->count < s->shrink_threshold) return at == std::begin(kSizes) ? 0 : at[-1];
    return 0;
}

// Re-links every element into a fresh array of the given size. Without
// memory the set keeps its old array and thresholds.
bool resize(qel_hashset *s, uint32_t buckets) {
    Link **fresh = alloc_buckets(buckets);
    if (!fresh) return false;
    Link **old = s->buckets;
    const uint32_t old_count = s->bucket_count;
    s->buckets = fresh;
    set_size(s, buckets);
    ++s->walk_depth;
    walk(s, old, old_count, [s](void *elem) {
        push_head(&s->buckets[bucket_of(s, elem)], link_of(s, elem));
    });
    --s->walk_depth;
    qel_named_free(old);
    return true;
}

// The resize rule moves one size per check; the re-linking is a walk whose
// end checks again, hence the loop.
void apply_resize_rule(qel_hashset *s) {
    while (s->walk_depth == 0) {
        const uint32_t target = next_size(s);
        if (target == 0 || !resize(s, target)) return;
    }
}

}  // namespace

extern "C" {

QEL_API void qel_hash_attr_init(qel_hash_attr *) {}

QEL_API void qel_hash_attr_sethashtable(qel_hash_attr *, uint32_t) {}

QEL_API int qel_hashset_create(qel_hashset **out, const qel_hash_attr *, int32_t link_offset,
                               qel_hashset_hash_fn hash, qel_hashset_cmp_fn compare, void *user) {
    if (!out || !hash || !compare) return EINVAL;
    auto *s = static_cast<qel_hashset *>(qel_named_calloc(1, sizeof(qel_hashset), QEL_MEM_UTILS));
    if (!s) return ENOMEM;
    s->buckets = alloc_buckets(kSizes[0]);
    if (!s->buckets) {
        qel_named_free(s);
        return ENOMEM;
    }
    s->link_offset = link_offset;
    set_size(s, kSizes[0]);
    s->hash = hash;
    s->compare = compare;
    s->user = user;
    *out = s;
    return 0;
}

QEL_API void qel_hashset_free(qel_hashset **set) {
    if (!set || !*set) return;
    qel_named_free((*set)->buckets);
    qel_named_free(*set);
    *set = nullptr;
}

QEL_API void qel_hashset_insert(qel_hashset *set, void *elem) {
    if (!set || !elem) return;
    push_head(&set->buckets[bucket_of(set, elem)], link_of(set, elem));
    ++set->count;
    apply_resize_rule(set);
}

QEL_API void qel_hashset_remove(qel_hashset *set, void *elem) {
    if (!set || !elem) return;
    unlink(link_of(set, elem));
    --set->count;
    apply_resize_rule(set);
}

QEL_API void *qel_hashset_get(qel_hashset *set, const void *probe) {
    if (!set || !probe) return nullptr;
    for (Link *link = set->buckets[bucket_of(set, probe)]; link; link = link->forward) {
        void *elem = elem_of(set, link);
        if (set->compare(probe, elem, set->user)) return elem;
    }
    return nullptr;
}

QEL_API void *qel_hashset_get_next(qel_hashset *set, void *elem) {
    if (!set || !elem) return nullptr;
    for (Link *link = link_of(set, elem)->forward; link; link = link->forward) {
        void *other = elem_of(set, link);
        if (set->compare(elem, other, set->user)) return other;
    }
    return nullptr;
}

QEL_API void *qel_hashset_first(qel_hashset *set) {
    if (!set) return nullptr;
    for (uint32_t i = 0; i < set->bucket_count; ++i)
        if (set->buckets[i]) return elem_of(set, set->buckets[i]);
    return nullptr;
}

QEL_API void *qel_hashset_next(qel_hashset *set, void *elem) {
    if (!set || !elem) return nullptr;
    if (Link *forward = link_of(set, elem)->forward) return elem_of(set, forward);
    for (uint32_t i = bucket_of(set, elem) + 1; i < set->bucket_count; ++i)
        if (set->buckets[i]) return elem_of(set, set->buckets[i]);
    return nullptr;
}

QEL_API void qel_hashset_iterate(qel_hashset *set, qel_hashset_visit_fn visitor, void *arg) {
    if (!set || !visitor) return;
    // Visitors may insert and remove; the array stays put until the
    // outermost walk ends.
    ++set->walk_depth;
    walk(set, set->buckets, set->bucket_count, [&](void *elem) { visitor(set, elem, arg); });
    if (--set->walk_depth == 0) apply_resize_rule(set);
}

QEL_API uint32_t qel_hashset_size(qel_hashset *set) { return set ? set->count : 0; }

QEL_API uint32_t qel_hash_calculate(const void *bytes, int len) {
    if (!bytes || len <= 0) return 0;
    const auto *p = static_cast<const signed char *>(bytes);
    uint32_t h = 0;
    for (int i = 0; i < len; ++i) {
        h += static_cast<uint32_t>(static_cast<int32_t>(p[i]));  // sign-extended
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // extern "C"
