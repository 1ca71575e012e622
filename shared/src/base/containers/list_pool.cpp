// Pools of lists with pooled elements, and the pools whose list is gone.
#include "list_pool.h"

#include "mem_chunk_internal.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <unordered_set>

namespace {

static_assert(sizeof(qel_list_elem) == QEL_LIST_POOL_ELEM_SIZE,
              "an element fills one pool element");
static_assert((QEL_LIST_POOL_FLAGS & QEL_MEM_CHUNK_BACKPTR) != 0,
              "elements are traced back to their pool through the sub-chunk pointer");

// Pools that outlived their list. A pool lands here only when its list is
// destroyed while other lists hold some of its elements, so the set is
// small, and it is touched only for elements away from their own list.
struct Orphans {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::unordered_set<qel_mem_chunk *> pools;
};

// Never destroyed: an element may come back during exit.
Orphans &orphans() {
    static Orphans *o = new Orphans;
    return *o;
}

class OrphansLock {
public:
    explicit OrphansLock(Orphans &o) : m_(&o.mutex) { pthread_mutex_lock(m_); }
    ~OrphansLock() { pthread_mutex_unlock(m_); }
    OrphansLock(const OrphansLock &) = delete;
    OrphansLock &operator=(const OrphansLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Every list pool keeps the sub-chunk pointer directly in front of each
// element, and a sub-chunk names its pool. The element is in use, so its
// pool cannot go away while we look.
qel_mem_chunk *origin_of(const qel_list_elem *elem) {
    const qel_mem_subchunk_ *sc;
    std::memcpy(&sc, reinterpret_cast<const unsigned char *>(elem) - sizeof sc, sizeof sc);
    return sc ? sc->pool : nullptr;
}

}  // namespace

namespace qel::list {

qel_mem_chunk *make_pool() noexcept {
    return qel_mem_chunk_create(QEL_LIST_POOL_ELEM_SIZE, QEL_LIST_POOL_ELEMS_PER_CHUNK,
                                QEL_LIST_POOL_FLAGS, nullptr, 0, QEL_LIST_POOL_NAME);
}

qel_list_elem *take_element(qel_mem_chunk *pool) noexcept {
    return pool ? static_cast<qel_list_elem *>(qel_mem_chunk_malloc(pool)) : nullptr;
}

void give_back(qel_mem_chunk *own, qel_list_elem *elem) noexcept {
    qel_mem_chunk *origin = origin_of(elem);
    if (!origin) return;
    if (origin == own) {
        qel_mem_chunk_free(own, elem);
        return;
    }
    // Another list's pool, perhaps one whose list is gone: the return and
    // the last-element check must not race with that list's destroy.
    Orphans &o = orphans();
    OrphansLock lock(o);
    qel_mem_chunk_free(origin, elem);
    auto it = o.pools.find(origin);
    if (it != o.pools.end() && qel_mem_chunk_destroy(origin)) o.pools.erase(it);
}

void release_pool(qel_mem_chunk *pool) noexcept {
    if (!pool) return;
    Orphans &o = orphans();
    OrphansLock lock(o);
    if (qel_mem_chunk_destroy(pool)) return;
    try {
        o.pools.insert(pool);
    } catch (const std::bad_alloc &) {
        // Without room to remember it the pool stays allocated; its elements
        // still go back to it.
    }
}

}  // namespace qel::list
