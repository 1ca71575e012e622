// Interface context databases: per database, one pointer of the
// application's for each interface handle, in handle order. Every database
// of the process is on one list; one mutex guards the list and every tree.
#include <qel/qel_avl.h>
#include <qel/qel_if.h>

#include <cstddef>
#include <mutex>
#include <new>

#include "if_internal.h"
#include "if_trace.h"

// Once a database is on the list, its links and tree are touched only under ctx_db_mutex().
// free_handler is set before that and doesn't change afterwards, so it is read without the mutex.
struct qel_if_ctx_db_ {
    qel_if_ctx_db_ *prev = nullptr;  // the process's list of databases
    qel_if_ctx_db_ *next = nullptr;
    qel_if_ctx_free_fn free_handler = nullptr;
    qel_avl_tree tree{};
};

namespace qel::net::iface {
namespace {

// ifh is the tree's sort key and must not change while the entry is linked. The entry doesn't own
// ctx; the database's free handler is told when the entry goes.
struct Entry {
    qel_avl_node node;
    uint64_t ifh;
    void *ctx;
};
// entry_of casts a node pointer straight to its entry, which is correct only with the node at
// offset zero.
static_assert(offsetof(Entry, node) == 0, "a node is its entry");

Entry *entry_of(qel_avl_node *node) noexcept { return reinterpret_cast<Entry *>(node); }

// Ascending unsigned handles: 1 when a comes first, 0 after, 2 equal.
int compare(qel_avl_node *a, qel_avl_node *b) noexcept {
    const uint64_t x = entry_of(a)->ifh;
    const uint64_t y = entry_of(b)->ifh;
    return x < y ? 1 : x > y ? 0 : 2;
}

// The list, oldest first; guarded by ctx_db_mutex().
qel_if_ctx_db *g_dbs = nullptr;
qel_if_ctx_db *g_last_db = nullptr;

// REQUIRES: ctx_db_mutex(). Unlinks the handle's entry: it, or null.
Entry *take(qel_if_ctx_db *db, uint64_t ifh, cerrno &rc) noexcept {
    Entry probe{};
    probe.ifh = ifh;
    qel_avl_node *removed = nullptr;
    rc = qel_avl_delete(&db->tree, &probe.node, &removed);
    return removed != nullptr ? entry_of(removed) : nullptr;
}

void free_entry(qel_if_ctx_db *db, Entry *e) noexcept {
    QEL_IF_EVENT(kLifecycle, "%s: ctx removed, ctx_db=%p, ifh=%x", "IFEVENT24", static_cast<void *>(db),
                 uint32_t(e->ifh));
    // The entry must already be out of the tree. The handler gets the application's pointer before
    // the entry holding it is deleted.
    db->free_handler(e->ifh, db, e->ctx);
    delete e;
}

}  // namespace

bool ctx_db_next_after(qel_if_ctx_db *db, uint64_t after, uint64_t &next) noexcept {
    std::lock_guard lock(ctx_db_mutex());
    if (db->tree.root == nullptr) return false;
    Entry probe{};
    probe.ifh = after;
    // Zero can mean "from the start" because qel_if_ctx_set refuses it as a handle. With handles 3
    // and 7 stored, after = 0 gives 3, 3 gives 7, and 7 gives false.
    qel_avl_node *n = after == 0 ? qel_avl_get_first(&db->tree) : qel_avl_get_next(&db->tree, &probe.node);
    if (n == nullptr) return false;
    next = entry_of(n)->ifh;
    return true;
}

std::mutex &ctx_db_mutex() noexcept {
    // Built on first use, which C++ makes thread-safe, so it works even when called during static
    // initialization.
    static std::mutex mu;
    return mu;
}

// locked says that the caller already holds ctx_db_mutex(); taking a std::mutex twice on one
// thread is not allowed. With locked false, the mutex is released before the free handler runs.
cerrno remove_ctx(qel_if_ctx_db *db, uint64_t ifh, bool locked, bool record_miss) noexcept {
    cerrno rc = 0;
    Entry *e = nullptr;
    if (locked) {
        e = take(db, ifh, rc);
    } else {
        std::lock_guard lock(ctx_db_mutex());
        e = take(db, ifh, rc);
    }
    // A miss can show as the tree's own error or as success without a node, and both become one
    // result. Other tree errors are passed on unchanged.
    if (rc == QEL_AVL_ERR_NOT_FOUND || (rc == 0 && e == nullptr)) {
        if (record_miss)
            QEL_ERROR_RECORD("ERROR: %s: ctx not found, ctx_db=%p, ifh=0x%x", "IFERROR161", static_cast<void *>(db),
                             uint32_t(ifh));
        return QEL_IF_ERR_NOT_FOUND;
    }
    if (rc != 0) return rc;
    free_entry(db, e);
    return 0;
}

}  // namespace qel::net::iface

using namespace qel::net::iface;

extern "C" {

QEL_API cerrno qel_if_ctx_create_db(const char *name, qel_if_ctx_free_fn free_handler, qel_if_ctx_db **db) {
    if (name == nullptr || free_handler == nullptr || db == nullptr) {
        args_record("IFERROR158");
        return QEL_IF_ERR_INVALID;
    }
    // The name is used only for the trace below and is not kept in the database.
    auto *d = new (std::nothrow) qel_if_ctx_db;
    if (d == nullptr) {
        alloc_record("IFERROR159");
        return QEL_IF_ERR_NO_MEMORY;
    }
    d->free_handler = free_handler;
    qel_avl_tree_init(&d->tree, compare, nullptr);
    {
        std::lock_guard lock(ctx_db_mutex());
        // Appends at the tail. For the first database g_last_db is null, so g_dbs is set as well;
        // later ones are linked behind their predecessor.
        d->prev = g_last_db;
        if (g_last_db != nullptr)
            g_last_db->next = d;
        else
            g_dbs = d;
        g_last_db = d;
    }
    *db = d;
    QEL_IF_EVENT(kLifecycle, "%s: ctx db created, name=%s, ctx_db=%p, freeh=%p", "IFEVENT22", name,
                 static_cast<void *>(d), reinterpret_cast<void *>(free_handler));
    return 0;
}

QEL_API cerrno qel_if_ctx_destroy_db(qel_if_ctx_db *db) {
    if (db == nullptr) {
        args_record("IFERROR160");
        return QEL_IF_ERR_INVALID;
    }
    // Entries go one at a time, each free handler called without the mutex.
    for (;;) {
        // The mutex is taken anew on every pass, so a free handler may itself call functions that
        // lock it.
        std::unique_lock lock(ctx_db_mutex());
        qel_avl_node *first = db->tree.root != nullptr ? qel_avl_get_first(&db->tree) : nullptr;
        // The unlinking happens under the same lock that found the tree empty, so no entry can
        // slip in between. The database leaves the list before it is deleted, and walks over the
        // list no longer meet it.
        if (first == nullptr) {
            (db->prev != nullptr ? db->prev->next : g_dbs) = db->next;
            (db->next != nullptr ? db->next->prev : g_last_db) = db->prev;
            lock.unlock();
            QEL_IF_EVENT(kLifecycle, "%s: ctx db destroyed, ctx_db=%p", "IFEVENT23", static_cast<void *>(db));
            delete db;
            return 0;
        }
        // The entry leaves the tree before the mutex is released, so no other thread can find and
        // free it while its handler runs.
        qel_avl_delete(&db->tree, first, nullptr);
        lock.unlock();
        Entry *e = entry_of(first);
        db->free_handler(e->ifh, db, e->ctx);
        delete e;
    }
}

QEL_API cerrno qel_if_ctx_set(qel_if_ctx_db *db, uint64_t ifh, void *ctx) {
    if (db == nullptr || ifh == 0) {
        args_record("IFERROR162");
        return QEL_IF_ERR_INVALID;
    }
    // A null pointer means removal, so null can't be stored as a context. Removing a handle that
    // has no entry is recorded and returns QEL_IF_ERR_NOT_FOUND.
    if (ctx == nullptr) return remove_ctx(db, ifh, false, true);
    auto *e = new (std::nothrow) Entry{};
    if (e == nullptr) {
        alloc_record("IFERROR163");
        return QEL_IF_ERR_NO_MEMORY;
    }
    e->ifh = ifh;
    e->ctx = ctx;
    cerrno rc = 0;
    {
        std::lock_guard lock(ctx_db_mutex());
        rc = qel_avl_insert(&db->tree, &e->node);
    }
    if (rc != 0) {
        // The new entry never joined the tree, so it is simply deleted. For a handle already
        // present the stored context stays as it was and the caller gets QEL_IF_ERR_IN_USE;
        // replacing it takes a removal first.
        delete e;
        return rc == QEL_AVL_ERR_EXISTS ? QEL_IF_ERR_IN_USE : rc;
    }
    // Traces the parameters rather than the entry, which another thread may have removed since the
    // mutex was released.
    QEL_IF_EVENT(kLifecycle, "%s: ctx set, ctx_db=%p, ifh=%x, ctx=%p", "IFEVENT25", static_cast<void *>(db),
                 uint32_t(ifh), ctx);
    return 0;
}

QEL_API cerrno qel_if_ctx_get(qel_if_ctx_db *db, uint64_t ifh, void **ctx) {
    if (db == nullptr || ifh == 0 || ctx == nullptr) return QEL_IF_ERR_INVALID;
    Entry probe{};
    probe.ifh = ifh;
    qel_avl_node *found = nullptr;
    // Held until the context pointer has been read, since the entry could otherwise be deleted
    // between the search and the read.
    std::lock_guard lock(ctx_db_mutex());
    if (db->tree.root == nullptr || qel_avl_search(&db->tree, &probe.node, &found) != 0 || found == nullptr)
        return QEL_IF_ERR_NOT_FOUND;
    *ctx = entry_of(found)->ctx;
    return 0;
}

QEL_API void qel_if_ctx_remove_by_if_handle(uint64_t ifh) {
    // One lock covers the whole walk, so the list can't change between databases. That is why
    // remove_ctx is told the mutex is held, and free handlers run under it here. Databases without
    // the handle are passed over without a record.
    std::lock_guard lock(ctx_db_mutex());
    for (qel_if_ctx_db *db = g_dbs; db != nullptr; db = db->next)
        if (db->tree.root != nullptr) remove_ctx(db, ifh, true, false);
}

QEL_API void *qel_if_ctx_db_get_first(qel_if_ctx_db *db, uint64_t *ifh) {
    // Cleared before the argument checks, so a zero handle marks both the end and a refused call.
    if (ifh != nullptr) *ifh = 0;
    if (db == nullptr || ifh == nullptr) return nullptr;
    std::lock_guard lock(ctx_db_mutex());
    qel_avl_node *first = db->tree.root != nullptr ? qel_avl_get_first(&db->tree) : nullptr;
    if (first != nullptr) *ifh = entry_of(first)->ifh;
    // The returned pointer is a position for qel_if_ctx_db_get_next, not the application's
    // context, which qel_if_ctx_get fetches by handle.
    return first;
}

QEL_API void *qel_if_ctx_db_get_next(qel_if_ctx_db *db, void *position, uint64_t *ifh) {
    if (ifh != nullptr) *ifh = 0;
    if (db == nullptr || position == nullptr || ifh == nullptr) return nullptr;
    std::lock_guard lock(ctx_db_mutex());
    // Continues from the node itself without a search, so position must still be an entry of this
    // database. The mutex is not held between calls, so the caller has to ensure that.
    qel_avl_node *next = qel_avl_get_next_from_node(&db->tree, static_cast<qel_avl_node *>(position));
    if (next != nullptr) *ifh = entry_of(next)->ifh;
    return next;
}

}  // extern "C"
