// Multi-order AVL tree: one qel_avl tree per ordering over link sets that
// the caller embeds in each element. Every operation is one AVL operation
// per ordering concerned; only initialisation allocates.
#include <qel/qel_mem.h>
#include <qel/qel_wavl.h>

#include "error_record.h"
#include "named_ptr.h"

#include <cstdint>
#include <memory>

namespace {

using Handle = qel_wavl_handle;
using Link = qel_wavl_node;

// Zero, so a link set that qel_wavl_init has just cleared counts as not linked.
constexpr uint8_t kOut = 0;
constexpr uint8_t kIn = 1;
// Marks an ordering that the running insert has just added the node to, so
// that a roll-back undoes exactly those and nothing that was there before.
constexpr uint8_t kAddedNow = 2;

// Every invalid-argument refusal of the tree shares this call site.
void refuse(const char *code, const char *name) {
    QEL_ERROR_RECORD("%s invalid argument \"%s\"", code, name);
}

// Stored as the converter when the caller passes none, so the handle's converter is not null once
// set up.
void *identity(qel_wavl_node *node) { return node; }

template <class T>
using Owned = qel::NamedPtr<T>;

void *alloc_utils(size_t size) { return qel_named_malloc(size, QEL_MEM_UTILS); }

// Frees the tree blocks and the array that holds them, not the elements, which belong to the
// caller. It reads num_threads, so that must be set before the first call that may end here.
// Clearing initialized makes later operations refuse the handle and lets qel_wavl_tree_vinit set
// it up again.
void free_threads(Handle *t) {
    if (t->threads != nullptr) {
        for (uint32_t i = 0; i < t->num_threads; ++i) qel_named_free(t->threads[i]);
        qel_named_free(t->threads);
    }
    t->threads = nullptr;
    t->initialized = 0;
}

// The checks shared by search, get_first and get_next: the ordering's tree,
// or null after one record with the matching code of the operation's four.
struct Codes {
    // Filled by position at the call sites, so the order here must match the order of the checks
    // in ordering().
    const char *null_tree, *uninit, *range, *no_tree;
};

// The order of the checks matters: num_threads and threads are read only once the handle is known
// to be initialized. Orderings count from 0, so with three of them thread 2 is accepted and thread
// 3 is refused.
qel_avl_tree *ordering(Handle *t, uint32_t thread, const Codes &c) {
    if (t == nullptr) {
        refuse(c.null_tree, "handle");
        return nullptr;
    }
    if (!t->initialized) {
        refuse(c.uninit, "handle");
        return nullptr;
    }
    if (thread >= t->num_threads) {
        refuse(c.range, "thread");
        return nullptr;
    }
    if (t->threads == nullptr || t->threads[thread] == nullptr) {
        refuse(c.no_tree, "thread");
        return nullptr;
    }
    return t->threads[thread];
}

// Steps back from one link set to the start of the element's array. For thread 2, the address of
// node[2].avl less two link sets is node itself. The thread must be the ordering the AVL node
// belongs to, or the result points elsewhere. Null passes through, so a lookup that found nothing
// stays null.
Link *to_wavl(qel_avl_node *avl, uint32_t thread) {
    if (avl == nullptr) return nullptr;
    // The AVL node is the first member of the link set of its ordering.
    return reinterpret_cast<Link *>(avl) - thread;
}

// Removes node's own link set from tree. The tree finds the element equal
// to it, which is node itself while its mark is true; should it ever be
// another element, that one is put back at once so that nothing is lost.
bool remove_own(qel_avl_tree *tree, Link &link) {
    qel_avl_node *removed = nullptr;
    if (qel_avl_delete(tree, &link.avl, &removed) != 0 || removed == nullptr) return false;
    if (removed == &link.avl) return true;
    (void)qel_avl_insert(tree, removed);
    // The element put back was not the one asked for, so link counts as not removed.
    // qel_wavl_delete and qel_wavl_delete_thread then leave its mark set.
    return false;
}

// Carries the ordering along with the caller's visitor, because an AVL node alone does not tell
// how far it lies from the start of its element.
struct WalkCtx {
    qel_wavl_walk_fn proc;
    void *arg;
    uint32_t thread;
};

}  // namespace

extern "C" {

// The argument list must hold num_threads compare functions, the first for ordering 0. The handle
// is read before it is written, so initialized must be 0 in a handle that was never set up.
QEL_API cerrno qel_wavl_tree_vinit(qel_wavl_handle *tree, uint32_t num_threads,
                                   qel_wavl_convert_fn converter, va_list args) {
    if (num_threads == 0) {
        refuse("WAVL4", "num_threads");
        return QEL_WAVL_ERR_INVALID;
    }
    if (tree == nullptr) {
        refuse("WAVL5", "handle");
        return QEL_WAVL_ERR_INVALID;
    }
    // A live handle is left untouched either way; only the code differs, with the same count
    // reported as a repeated set-up and another count as an invalid argument.
    if (tree->initialized) {
        if (tree->num_threads == num_threads) {
            QEL_ERROR_RECORD("%s attempt to re-initialize handle %p", "WAVL40",
                             static_cast<void *>(tree));
            return QEL_WAVL_ERR_REINIT;
        }
        refuse("WAVL6", "num_threads");
        return QEL_WAVL_ERR_INVALID;
    }
    *tree = qel_wavl_handle{};

    // The argument list can be read only once; keep the functions until
    // every tree is set up.
    Owned<qel_avl_compare_fn> compares(
        static_cast<qel_avl_compare_fn *>(alloc_utils(sizeof(qel_avl_compare_fn) * num_threads)));
    if (!compares) {
        QEL_ERROR_RECORD("%s out of memory", "WAVL7");
        return QEL_WAVL_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < num_threads; ++i) compares.get()[i] = va_arg(args, qel_avl_compare_fn);

    // Zeroed, because free_threads visits every slot even when only some were filled. If the third
    // of four allocations fails, slots 0 and 1 hold trees and slots 2 and 3 are null.
    auto *threads =
        static_cast<qel_avl_tree **>(qel_named_calloc(num_threads, sizeof(qel_avl_tree *),
                                                      QEL_MEM_UTILS));
    if (threads == nullptr) return QEL_WAVL_ERR_NOMEM;
    // Both fields are set before the loop so that free_threads can undo a partial set-up.
    tree->threads = threads;
    tree->num_threads = num_threads;
    for (uint32_t i = 0; i < num_threads; ++i) {
        threads[i] = static_cast<qel_avl_tree *>(alloc_utils(sizeof(qel_avl_tree)));
        if (threads[i] == nullptr) {
            free_threads(tree);
            *tree = qel_wavl_handle{};
            return QEL_WAVL_ERR_NOMEM;
        }
    }
    // Starts only when every tree block exists, so running out of memory never leaves some trees
    // initialised.
    for (uint32_t i = 0; i < num_threads; ++i) {
        cerrno rc = qel_avl_tree_init(threads[i], compares.get()[i], nullptr);
        if (rc != 0) {
            free_threads(tree);
            *tree = qel_wavl_handle{};
            return rc;
        }
    }
    tree->converter = converter != nullptr ? converter : identity;
    // Set last: until then the other operations refuse the handle.
    tree->initialized = 1;
    return 0;
}

QEL_API cerrno qel_wavl_tree_init(qel_wavl_handle *tree, uint32_t num_threads,
                                  qel_wavl_convert_fn converter, ...) {
    va_list args;
    va_start(args, converter);
    cerrno rc = qel_wavl_tree_vinit(tree, num_threads, converter, args);
    va_end(args);
    return rc;
}

// The elements are not touched and keep their marks. Run qel_wavl_init on one before inserting it
// into another tree, or qel_wavl_insert takes it as already linked and skips it. A second call
// returns at once, as initialized is 0 by then.
QEL_API void qel_wavl_tree_finish(qel_wavl_handle *tree) {
    if (tree == nullptr || !tree->initialized) return;
    free_threads(tree);
}

// The node must point to at least num_threads link sets. Clearing an element that is still linked
// would wipe links its trees still use.
QEL_API void qel_wavl_init(qel_wavl_node *node, uint32_t num_threads) {
    if (node == nullptr) return;
    for (uint32_t i = 0; i < num_threads; ++i) node[i] = qel_wavl_node{};
}

// Adds the element to each ordering it is not yet in, or to none of them. Say it is already in
// ordering 0, enters 1 and is refused by 2: it is taken out of 1 again, stays in 0, and the call
// returns null. An element that is already in every ordering is returned as a success.
QEL_API qel_wavl_node *qel_wavl_insert(qel_wavl_handle *tree, qel_wavl_node *node) {
    if (tree == nullptr) {
        refuse("WAVL23", "handle");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("WAVL24", "node");
        return nullptr;
    }
    if (!tree->initialized || tree->threads == nullptr) {
        refuse("WAVL25", "handle");
        return nullptr;
    }
    const uint32_t n = tree->num_threads;
    for (uint32_t i = 0; i < n; ++i) {
        if (node[i].in_thread != kOut) continue;
        if (qel_avl_insert(tree->threads[i], &node[i].avl) != 0) {
            for (uint32_t j = 0; j < i; ++j) {
                if (node[j].in_thread != kAddedNow) continue;
                (void)remove_own(tree->threads[j], node[j]);
                node[j].in_thread = kOut;
            }
            return nullptr;
        }
        node[i].in_thread = kAddedNow;
    }
    // Settles the marks once every ordering has accepted the node. A mark left at kAddedNow would
    // make a later failing insert remove a link it had not added.
    for (uint32_t i = 0; i < n; ++i)
        if (node[i].in_thread == kAddedNow) node[i].in_thread = kIn;
    return node;
}

// Takes the element out of every ordering it is marked in, so one that was added to only some of
// them is fine. Null means that no ordering gave it up.
QEL_API qel_wavl_node *qel_wavl_delete(qel_wavl_handle *tree, qel_wavl_node *node) {
    if (tree == nullptr) {
        refuse("WAVL26", "handle");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("WAVL27", "node");
        return nullptr;
    }
    if (!tree->initialized || tree->threads == nullptr) {
        refuse("WAVL28", "handle");
        return nullptr;
    }
    bool removed = false;
    for (uint32_t i = 0; i < tree->num_threads; ++i) {
        if (node[i].in_thread == kOut) continue;
        if (remove_own(tree->threads[i], node[i])) {
            node[i].in_thread = kOut;
            removed = true;
        }
    }
    return removed ? node : nullptr;
}

QEL_API qel_wavl_node *qel_wavl_insert_thread(qel_wavl_handle *tree, uint32_t thread,
                                              qel_wavl_node *node) {
    if (tree == nullptr) {
        refuse("WAVL29", "handle");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("WAVL30", "node");
        return nullptr;
    }
    if (!tree->initialized) {
        refuse("WAVL31", "handle");
        return nullptr;
    }
    if (thread >= tree->num_threads) {
        refuse("WAVL33", "thread");
        return nullptr;
    }
    if (tree->threads == nullptr || tree->threads[thread] == nullptr) {
        refuse("WAVL34", "thread");
        return nullptr;
    }
    Link &link = node[thread];
    // Unlike qel_wavl_insert, which skips an ordering the element is already in, this call treats
    // that as an error and records it.
    if (link.in_thread != kOut) {
        QEL_ERROR_RECORD("%s attempt to insert a duplicate node, tree %p, thread %d, node %p",
                         "WAVL32", static_cast<void *>(tree), int(thread),
                         static_cast<void *>(node));
        return nullptr;
    }
    if (qel_avl_insert(tree->threads[thread], &link.avl) != 0) return nullptr;
    link.in_thread = kIn;
    return node;
}

QEL_API qel_wavl_node *qel_wavl_delete_thread(qel_wavl_handle *tree, uint32_t thread,
                                              qel_wavl_node *node) {
    if (tree == nullptr) {
        refuse("WAVL35", "handle");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("WAVL36", "handle?handle:node");
        return nullptr;
    }
    if (!tree->initialized) {
        refuse("WAVL37", "handle");
        return nullptr;
    }
    if (thread >= tree->num_threads) {
        refuse("WAVL38", "thread");
        return nullptr;
    }
    if (tree->threads == nullptr || tree->threads[thread] == nullptr) {
        refuse("WAVL39", "thread");
        return nullptr;
    }
    Link &link = node[thread];
    // Must come before remove_own, which finds by comparison: for an unlinked element it could hit
    // a different one that compares equal.
    if (link.in_thread == kOut) {
        QEL_ERROR_RECORD("%s WAVL node not in thread node %p thread %d handle %p", "WAVL41",
                         static_cast<void *>(node), int(thread), static_cast<void *>(tree));
        return nullptr;
    }
    if (!remove_own(tree->threads[thread], link)) return nullptr;
    link.in_thread = kOut;
    return node;
}

// The key is laid out like an element, as an array of link sets, and the one at index thread is
// handed to the tree.
QEL_API qel_wavl_node *qel_wavl_search(qel_wavl_handle *tree, qel_wavl_node *key,
                                       uint32_t thread) {
    qel_avl_tree *t = ordering(tree, thread, {"WAVL11", "WAVL12", "WAVL13", "WAVL14"});
    if (t == nullptr) return nullptr;
    // The search's return code is dropped, so a pointer still null here is what tells the caller
    // that nothing was found.
    qel_avl_node *found = nullptr;
    (void)qel_avl_search(t, key != nullptr ? &key[thread].avl : nullptr, &found);
    return to_wavl(found, thread);
}

QEL_API qel_wavl_node *qel_wavl_get_first(qel_wavl_handle *tree, uint32_t thread) {
    qel_avl_tree *t = ordering(tree, thread, {"WAVL15", "WAVL16", "WAVL17", "WAVL18"});
    if (t == nullptr) return nullptr;
    return to_wavl(qel_avl_get_first(t), thread);
}

// Takes the element pointer that qel_wavl_get_first or an earlier call returned, with the same
// thread; a null node is passed to the AVL tree as null.
QEL_API qel_wavl_node *qel_wavl_get_next(qel_wavl_handle *tree, qel_wavl_node *node,
                                         uint32_t thread) {
    qel_avl_tree *t = ordering(tree, thread, {"WAVL19", "WAVL20", "WAVL21", "WAVL22"});
    if (t == nullptr) return nullptr;
    return to_wavl(qel_avl_get_next(t, node != nullptr ? &node[thread].avl : nullptr), thread);
}

QEL_API cerrno qel_wavl_tree_walk(qel_wavl_handle *tree, uint32_t thread, qel_wavl_walk_fn proc,
                                  void *arg) {
    if (tree == nullptr) {
        refuse("WAVL8", "handle");
        return QEL_WAVL_ERR_INVALID;
    }
    if (!tree->initialized || tree->threads == nullptr) {
        refuse("WAVL9", "handle");
        return QEL_WAVL_ERR_INVALID;
    }
    if (thread >= tree->num_threads) {
        refuse("WAVL10", "thread");
        return QEL_WAVL_ERR_INVALID;
    }
    // Lives on this stack frame, which is enough because it is used only while the walk below
    // runs.
    WalkCtx ctx{proc, arg, thread};
    // A missing visitor is left to the AVL tree to refuse, with its record.
    qel_avl_walk_fn visit = nullptr;
    if (proc != nullptr) {
        // Captures nothing, so it converts to a plain function pointer; its state arrives through
        // the argument instead. The visitor's result goes back to the AVL walk unchanged.
        visit = [](qel_avl_node *n, void *a) {
            auto *c = static_cast<WalkCtx *>(a);
            return c->proc(to_wavl(n, c->thread), c->arg);
        };
    }
    return qel_avl_tree_walk(tree->threads[thread], visit, &ctx);
}

// Pure address arithmetic without a handle, so the thread cannot be checked against the number of
// orderings here.
QEL_API qel_avl_node *qel_wavl_to_avl(qel_wavl_node *node, uint32_t thread) {
    return node != nullptr ? &node[thread].avl : nullptr;
}

QEL_API qel_wavl_node *qel_avl_to_wavl(qel_avl_node *avl, uint32_t thread) {
    return to_wavl(avl, thread);
}

QEL_API qel_wavl_node *qel_wavl_normalize(qel_avl_node *avl, uint32_t thread) {
    return to_wavl(avl, thread);
}

}  // extern "C"
