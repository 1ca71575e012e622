// Pools of lists with pooled elements, and the pools whose list is gone.
#include "list_pool.h"

#include "mem_pool_of.h"
#include "pthread_lock.h"

#include <pthread.h>

#include <mutex>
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
// Made by the first such destroy and never freed: an element may come back
// during exit.
using Orphans = std::unordered_set<qel_mem_chunk *>;
pthread_mutex_t g_orphans_pthread_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit qel::PthreadMutexRef g_orphans_mutex(&g_orphans_pthread_mutex);
Orphans *g_orphans = nullptr;  // under the mutex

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
    qel_mem_chunk *origin = qel::mem::pool_of(elem);
    if (!origin) return;
    if (origin == own) {
        qel_mem_chunk_free(own, elem);
        return;
    }
    // Another list's pool, perhaps one whose list is gone: the return and
    // the last-element check must not race with that list's destroy.
    std::lock_guard lock(g_orphans_mutex);
    qel_mem_chunk_free(origin, elem);
    if (g_orphans == nullptr) return;
    auto it = g_orphans->find(origin);
    if (it != g_orphans->end() && qel_mem_chunk_destroy(origin)) g_orphans->erase(it);
}

void release_pool(qel_mem_chunk *pool) noexcept {
    if (!pool) return;
    std::lock_guard lock(g_orphans_mutex);
    if (qel_mem_chunk_destroy(pool)) return;
    if (g_orphans == nullptr) g_orphans = new (std::nothrow) Orphans;
    try {
        if (g_orphans != nullptr) g_orphans->insert(pool);
    } catch (const std::bad_alloc &) {
        // Without room to remember it the pool stays allocated; its elements
        // still go back to it.
    }
}

}  // namespace qel::list
