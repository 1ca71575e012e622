// Managed timer trees: trees and parents, their initialisation, stops and
// queries, the helpers every node operation shares, and the debug support.
#include <qel/qel_mem.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_ppm.h>
#include <qel/qel_trace_admin.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "mgd_timer_internal.h"

// Callers embed these records (the _init calls take their storage): their
// sizes are the contract, internal fields included.
static_assert(sizeof(qel_mgd_timer_tree) == 232);
static_assert(sizeof(qel_mgd_timer_leaf) == 64);
static_assert(sizeof(qel_mgd_timer_parent) == 64);

extern "C" {
QEL_API qel_dt_buffer *qel_mgd_timer_buff_info = nullptr;
QEL_API qel_dt_flag *qel_mgd_timer_root_flag = nullptr;
QEL_API qel_dt_flag *qel_mgd_timer_flag = nullptr;
}

namespace qel::mgd {
namespace {

std::mutex g_debug_mu;
std::atomic<bool> g_debug_done{false};

// The exported slots are plain pointers, so they are read and written through atomic_ref. This
// acquire load pairs with the release store in publish: a thread that sees a non-null pointer also
// sees the finished buffer or flag behind it.
template <class T>
T *published(T *&slot) {
    return std::atomic_ref<T *>(slot).load(std::memory_order_acquire);
}
template <class T>
void publish(T *&slot, T *value) {
    std::atomic_ref<T *>(slot).store(value, std::memory_order_release);
}

// Makes up to three parts: the buffer, the root flag and a flag under that root. A failed part
// does not stop the next one, and the result is the first failure. If the buffer fails with 12 and
// both flags succeed, the flags are published and 12 is returned. Slots already filled are left
// alone. The caller holds g_debug_mu, so two threads do not fill the same slot.
int make_debug_support() {
    int rc = 0;
    if (published(qel_mgd_timer_buff_info) == nullptr) {
        int32_t size = QEL_MGD_TIMER_TRACE_SIZE_DEFAULT;
        // A failed lookup and a configured size of zero or less both fall back to the default. The
        // sign is tested before the cast to uint32_t below, which would turn -1 into 4294967295.
        if (qel_ppm_get_integer(QEL_MGD_TIMER_TRACE_SIZE_KEY, QEL_MGD_TIMER_TRACE_SIZE_DEFAULT,
                                &size) != 0 ||
            size <= 0)
            size = QEL_MGD_TIMER_TRACE_SIZE_DEFAULT;
        qel_dt_buffer *b = nullptr;
        rc = qel_dt_buffer_init(&b, QEL_MGD_TIMER_BUFFER, 0, uint32_t(size));
        if (rc == 0) publish(qel_mgd_timer_buff_info, b);
    }
    if (published(qel_mgd_timer_root_flag) == nullptr) {
        qel_dt_flag *root = nullptr;
        const int r = qel_dt_flag_init(&root, QEL_MGD_TIMER_FLAG_NAME, nullptr, nullptr, 0);
        if (r == 0)
            publish(qel_mgd_timer_root_flag, root);
        else if (rc == 0)
            rc = r;
    }
    // Read back from the slot because the root may have been published before this call. Without a
    // root the second flag is skipped, and the root's own failure is what rc reports.
    qel_dt_flag *root = published(qel_mgd_timer_root_flag);
    if (root != nullptr && published(qel_mgd_timer_flag) == nullptr) {
        qel_dt_flag *flag = nullptr;
        int r = qel_dt_flag_init(&flag, QEL_MGD_TIMER_FLAG_NAME, root, nullptr, 0);
        if (r == 0) r = qel_dt_flag_enable(flag, "");
        // Published even when enabling it failed. That failure shows only in the result.
        if (flag != nullptr) publish(qel_mgd_timer_flag, flag);
        if (r != 0 && rc == 0) rc = r;
    }
    return rc;
}

int tree_init(qel_mgd_timer_tree *s) {
    if (s == nullptr) return EINVAL;
    qel_mgd_timer_init_debug();
    // Storage that holds a live tree (not merely bytes that look like one)
    // is released first: its lock and QDM timer would leak.
    if (live_contains(&s->hdr)) {
        if (refuse_running(&s->hdr)) return EINVAL;
        qel_mgd_timer_tree_uninit(&s->hdr);
    }
    // Zeroing gives the tree an expiry of 0/0, which is what running() reads as stopped, and
    // leaves it without children, context or QDM timer.
    std::memset(static_cast<void *>(s), 0, sizeof *s);
    int rc = pthread_mutex_init(&s->lock, nullptr);
    if (rc != 0) return rc;
    if ((rc = pthread_cond_init(&s->delivered, nullptr)) != 0) {
        pthread_mutex_destroy(&s->lock);
        return rc;
    }
    // Notes the generation in which the condition was made. stop_waiters hands both to
    // renew_after_fork, so that a forked child makes the condition afresh before using it.
    s->delivered_gen = qel::timers::g_generation.load(std::memory_order_relaxed);
    s->hdr.kind = QEL_MGD_TIMER_KIND_TREE;
    set_marker(&s->hdr, QEL_MGD_TIMER_MARKER);
    if (live_add(&s->hdr) != 0) {
        pthread_cond_destroy(&s->delivered);
        pthread_mutex_destroy(&s->lock);
        // Also wipes the marker set just above, so that later calls on this storage do not take it
        // for a tree.
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        return ENOMEM;
    }
    MTMR_INFO("tree (%p) initialized, tree->mt_timer[%p]", vp(s), vp(s->qdm_timer));
    return 0;
}

// Free and uninit of a tree: 0, 16 from inside its own walk, or 22.
int tree_release(qel_mgd_timer *tree) {
    if (!good_tree(tree)) return EINVAL;
    qel_mgd_timer_tree *t = as_tree(tree);
    {
        TreeGuard guard(t);
        // The walk's handler runs with the lock released; waiting here for
        // that walk to end would wait for ourselves.
        if (t->walking && qel::timers::on_this_thread(t->walk_scope)) return EBUSY;
    }
    // The guard above has already been dropped: a firing that still needs the tree's lock could
    // not finish while this thread held it and waited.
    live_remove(tree);  // waits for firings inside the tree
    {
        TreeGuard guard(t);
        stop_all(tree);
        detach_locked(t);
        set_marker(tree, 0);
        stop_waiters(t);  // a forked child's condition is made afresh first
    }
    // The inner block ends before this point so that the mutex is unlocked when it is destroyed;
    // POSIX leaves destroying a locked mutex undefined.
    pthread_cond_destroy(&t->delivered);
    pthread_mutex_destroy(&t->lock);
    return 0;
}

int parent_init(qel_mgd_timer *tree, qel_mgd_timer *master, qel_mgd_timer_parent *s) {
    qel_mgd_timer_init_debug();
    if (s == nullptr) return EINVAL;
    // Checked before init_node, which locks the tree it is given and so needs one that is known to
    // be good.
    qel_mgd_timer *m = branch_for(tree, master);
    if (m == nullptr) return EINVAL;
    return init_node(tree, &s->hdr, [&] {
        // The new parent starts stopped, with expiry 0/0. It only points up at its branch and is
        // not yet in that branch's list of running children.
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        s->hdr.parent = m;
        s->tree = tree;
        // Set last, with release order, so that a thread that sees the marker without the lock
        // also sees the parent and tree fields.
        set_marker(&s->hdr, QEL_MGD_TIMER_MARKER);
        MTMR_INFO("parent (%p) initialized on tree (%p) under master (%p)", vp(s), vp(tree), vp(m));
    });
}

// Stops every leaf under a parent or tree, with the lock held, and waits
// for a handler of one of them that runs on the walk's thread.
int branch_stop_locked(qel_mgd_timer *node) {
    qel_mgd_timer_tree *t = tree_of(node);
    // The callback may run more than once: after a wait, stop_and_wait calls it again to stop
    // leaves that were started while the lock was released. It must therefore stay harmless when
    // nothing is running.
    stop_and_wait(t, node, [t, node] {
        stop_all(node);
        // A tree that stopped altogether keeps its QDM timer, whose firing
        // then finds nothing due.
        if (!is_tree(node) && running(&t->hdr)) adjust(t);
    });
    return 0;
}

int branch_stop(qel_mgd_timer *node) {
    if (refuse_unmarked_stop(node)) return EINVAL;
    if (is_leaf(node)) {
        MTMR_ERROR("parent stop attempted on non-parent timer (%p)", vp(node));
        return EINVAL;
    }
    TreeGuard guard(tree_of(node));
    // The marker is tested again because another thread may have released the node while this one
    // waited for the lock.
    if (!marked(node)) return EINVAL;
    return branch_stop_locked(node);
}

int parent_release(qel_mgd_timer *node) {
    if (refuse_unmarked_stop(node)) return EINVAL;
    if (!is_parent(node)) {
        MTMR_ERROR("parent free attempted on non-parent node (%p)", vp(node));
        return EINVAL;
    }
    qel_mgd_timer_tree *t = tree_of(node);
    TreeGuard guard(t);
    if (!good_parent(node)) return EINVAL;
    // The stop comes first because it finds a running handler by climbing from the leaf being
    // delivered to this node, and it needs the marker to tell whether the node was let go of
    // during the wait.
    branch_stop_locked(node);
    set_marker(node, 0);
    // Inside a handler the stop does not wait, so the walk may still name this node. If a handler
    // frees its leaf and then the leaf's parent, the name moves from the leaf to the parent and
    // here on to the parent's own parent.
    forget_delivering(t, node);
    return 0;
}

}  // namespace

qel_mgd_timer *branch_for(qel_mgd_timer *tree, qel_mgd_timer *master) {
    qel_mgd_timer *m = master != nullptr ? master : tree;
    // Tested first, since kind and tree mean something only in marked storage. It also catches
    // tree and master both being null.
    if (!marked(m)) {
        MTMR_ERROR("init attempted for node with uninitialized parent (%p)", vp(m));
        return nullptr;
    }
    if (is_leaf(m)) {
        MTMR_ERROR("init attempted for leaf under a non-parent timer (%p)", vp(m));
        return nullptr;
    }
    // With a null master, m is the tree itself and tree_of returns it unchanged, so only the
    // good_tree test matters. A parent passed as tree is refused here.
    if (!good_tree(tree) || tree_of(m) != as_tree(tree)) {
        MTMR_ERROR("init attempted under master (%p) of another tree than (%p)", vp(m), vp(tree));
        return nullptr;
    }
    return m;
}

bool refuse_running(qel_mgd_timer *storage) {
    // Without the marker the expiry may be leftover bytes, so unmarked storage counts as not
    // running.
    if (!marked(storage) || !running(storage)) return false;
    MTMR_ERROR("init attempted for node (%p) that is already initialized and running",
               vp(storage));
    return true;
}

// Only storage marked as a parent or leaf of a tree that exists is taken
// for a node: the storage of a first init may hold anything.
bool leave_other_tree(qel_mgd_timer *storage, qel_mgd_timer_tree *into) {
    if (!marked(storage) || is_tree(storage)) return true;
    qel_mgd_timer_tree *old = tree_of(storage);
    // A node of the same tree is left for let_go_locked, which init_node calls under that tree's
    // lock. The live list is asked before the old tree's mutex is touched, because that tree may
    // be gone.
    if (old == nullptr || old == into || !live_contains(&old->hdr)) return true;
    // Only the old tree's lock is held here, and it is dropped on return before init_node takes
    // the new tree's lock. Holding both at once could deadlock with a move in the other direction.
    TreeGuard guard(old);
    if (!marked(storage) || tree_of(storage) != old) return true;
    if (refuse_running(storage)) return false;
    let_go_locked(storage, old);
    // With the marker cleared, the later refuse_running and let_go_locked in init_node pass over
    // this storage.
    set_marker(storage, 0);
    return true;
}

void let_go_locked(qel_mgd_timer *storage, qel_mgd_timer_tree *t) {
    if (!marked(storage) || is_tree(storage) || tree_of(storage) != t) return;
    // Reads the old node's parent link, so it must run before the storage is zeroed for the new
    // node.
    forget_delivering(t, storage);
    qel::timers::end_voiding(storage);
}

bool refuse_unmarked_stop(qel_mgd_timer *node) {
    if (marked(node)) return false;
    MTMR_ERROR("stop attempted on uninitialized node (%p)", vp(node));
    return true;
}

bool node_expired(qel_mgd_timer *n) {
    // An expiry equal to now counts as expired. The running test is needed because a stopped
    // node's 0/0 would otherwise compare as long past.
    return running(n) && cmp(n->expiry, mono_now()) <= 0;
}

bool node_remaining(qel_mgd_timer *n, timespec *left) {
    // With expiry 10 s 200000000 ns and now 8 s 700000000 ns, the raw difference is 2 s -500000000
    // ns, which left_from turns into 1 s 500000000 ns. A stopped node and an expired one both give
    // 0/0 and false, so the result does not tell them apart.
    const timespec l = running(n) ? left_from(n->expiry, mono_now()) : timespec{};
    if (left != nullptr) *left = l;
    return !tsm::is_zero(l);
}

int lock_of(qel_mgd_timer_tree *t) { return t != nullptr ? pthread_mutex_lock(&t->lock) : EINVAL; }
int unlock_of(qel_mgd_timer_tree *t) { return t != nullptr ? pthread_mutex_unlock(&t->lock) : EINVAL; }

void info_record(int32_t *tp_id, const char *format, ...) {
    qel_dt_buffer *b = trace_buffer();
    if (b == nullptr) return;
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // The arguments are read twice, and a va_list that a callee has consumed cannot be reused. The
    // trace writer gets the copy and the flag gets the original.
    va_copy(copy, ap);
    // The record goes straight to the writer, which treats the call site's
    // id atomically (leaf starts trace from many threads at once); the flag
    // then gets the text alone.
    const int rc = _qel_dt_vlog_trace(b, 0, 0, tp_id, 0, format, copy);
    va_end(copy);
    qel_dt_flag *flag = published(qel_mgd_timer_flag);
    if (rc == 0 && flag != nullptr)
        _qel_dt_vlog_filter_adv(flag, nullptr, 0, 0, QEL_DT_FILTER_NONE, 0, tp_id, format, ap);
    va_end(ap);
}

}  // namespace qel::mgd

using namespace qel::mgd;
namespace tsm = qel::tsm;

extern "C" {

QEL_API int qel_mgd_timer_init_debug(void) {
    // The fast path for every node made after the first. The second test, under the mutex, catches
    // a thread that waited while another made the parts. Only the call that made them returns a
    // failure code; later ones return 0.
    if (g_debug_done.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(g_debug_mu);
    if (g_debug_done.load(std::memory_order_relaxed)) return 0;
    const int rc = make_debug_support();
    // Made once: a part that cannot be made (no shared memory) is not tried
    // again at every node, and the timers work without it.
    g_debug_done.store(true, std::memory_order_release);
    return rc;
}

// ---- Tree ----------------------------------------------------------------

QEL_API qel_mgd_timer *qel_mgd_timer_tree_alloc(void) {
    // The init code is lost here: a caller sees null for a failed allocation and a failed init
    // alike.
    return alloc_node<qel_mgd_timer_tree>([](qel_mgd_timer_tree *s) { return tree_init(s); });
}

QEL_API int qel_mgd_timer_tree_init(qel_mgd_timer_tree *storage) { return tree_init(storage); }

QEL_API int qel_mgd_timer_tree_free(qel_mgd_timer **tree) {
    if (tree == nullptr) return EINVAL;
    qel_mgd_timer *t = *tree;
    const int rc = tree_release(t);
    // On failure, such as 16 from inside the tree's own walk, the storage and the caller's pointer
    // stay as they were, so the free can be tried again later.
    if (rc != 0) return rc;
    MTMR_INFO("tree freed (%p)", vp(t));
    qel_named_free(t);
    *tree = nullptr;
    return 0;
}

QEL_API int qel_mgd_timer_tree_uninit(qel_mgd_timer *tree) {
    const int rc = tree_release(tree);
    if (rc == 0) MTMR_INFO("tree uninitialized (%p)", vp(tree));
    return rc;
}

QEL_API int qel_mgd_timer_tree_stop(qel_mgd_timer *tree) { return branch_stop(tree); }

QEL_API bool qel_mgd_timer_tree_running(qel_mgd_timer *tree) {
    return with_tree(tree, false, [](qel_mgd_timer *t) { return running(t); });
}

QEL_API bool qel_mgd_timer_tree_expired(qel_mgd_timer *tree) {
    return with_tree(tree, false, node_expired);
}

QEL_API bool qel_mgd_timer_tree_remaining(qel_mgd_timer *tree, struct timespec *left) {
    // Written out rather than through with_tree because a refused tree must also zero the caller's
    // time.
    if (!good_tree(tree)) {
        if (left != nullptr) *left = timespec{};
        return false;
    }
    TreeGuard guard(as_tree(tree));
    return node_remaining(tree, left);
}

QEL_API int qel_mgd_timer_tree_first_running(qel_mgd_timer *tree, qel_mgd_timer **leaf) {
    if (leaf == nullptr || !good_tree(tree)) return EINVAL;
    TreeGuard guard(as_tree(tree));
    // A tree that is stopped, or in which no leaf is found, gives ENOENT and leaves the caller's
    // pointer unwritten.
    qel_mgd_timer *first = running(tree) ? earliest_leaf(tree) : nullptr;
    if (first == nullptr) return ENOENT;
    *leaf = first;
    return 0;
}

QEL_API int qel_mgd_timer_tree_next_running(qel_mgd_timer *leaf, qel_mgd_timer **next_leaf,
                                            qel_mgd_timer **next_parent) {
    if (!marked(leaf) || is_tree(leaf)) return EINVAL;
    qel_mgd_timer_tree *t = tree_of(leaf);
    if (t == nullptr) return EINVAL;
    TreeGuard guard(t);
    // Steps along one sorted sibling list only; it neither descends into a parent nor climbs out
    // of one. The node passed in may itself be a parent.
    qel_mgd_timer *next = leaf->next;
    if (next == nullptr) return ENOENT;
    // The sibling's kind picks the output. If it is a parent and next_parent is null, the result
    // is EINVAL and nothing is written.
    qel_mgd_timer **out = is_leaf(next) ? next_leaf : next_parent;
    if (out == nullptr) return EINVAL;
    *out = next;
    return 0;
}

QEL_API qel_mgd_timer *qel_mgd_timer_tree_first_expired(qel_mgd_timer *tree) {
    return with_tree(tree, static_cast<qel_mgd_timer *>(nullptr),
                     qel_mgd_timer_tree_first_expired_internal);
}

QEL_API qel_mgd_timer *qel_mgd_timer_tree_first_expired_internal(qel_mgd_timer *tree) {
    // Takes no lock, so the caller must hold the tree's, as the public form above does through
    // with_tree. The tree's own expiry decides whether to look for a leaf at all.
    if (!good_tree(tree) || !node_expired(tree)) return nullptr;
    return earliest_leaf(tree);
}

QEL_API bool qel_mgd_timer_tree_running_internal(qel_mgd_timer *tree) {
    return good_tree(tree) && running(tree);
}

QEL_API bool qel_mgd_timer_tree_remaining_internal(qel_mgd_timer *tree, struct timespec *left) {
    if (!good_tree(tree)) {
        if (left != nullptr) *left = timespec{};
        return false;
    }
    return node_remaining(tree, left);
}

QEL_API void qel_mgd_timer_tree_set_context(qel_mgd_timer *tree, void *context) {
    // with_tree needs a result type, so the callback returns a 0 that nobody reads. A bad tree is
    // ignored silently.
    with_tree(tree, 0, [&](qel_mgd_timer *t) {
        as_tree(t)->context = context;
        return 0;
    });
}

QEL_API void *qel_mgd_timer_tree_get_context(qel_mgd_timer *tree) {
    return with_tree(tree, static_cast<void *>(nullptr),
                     [](qel_mgd_timer *t) { return as_tree(t)->context; });
}

QEL_API int qel_mgd_timer_tree_lock(qel_mgd_timer *tree) {
    // This is the mutex that TreeGuard takes, created with default attributes and so not to be
    // locked twice by one thread. While holding it, use the _internal queries, not those that lock
    // for themselves.
    return good_tree(tree) ? lock_of(as_tree(tree)) : EINVAL;
}

QEL_API int qel_mgd_timer_tree_unlock(qel_mgd_timer *tree) {
    return good_tree(tree) ? unlock_of(as_tree(tree)) : EINVAL;
}

QEL_API int qel_mgd_timer_tree_init_lock(qel_mgd_timer *tree) {
    // tree_init has already made this mutex, and POSIX leaves initialising a live one undefined,
    // so the call below must come first.
    return good_tree(tree) ? pthread_mutex_init(&as_tree(tree)->lock, nullptr) : EINVAL;
}

QEL_API int qel_mgd_timer_tree_destroy_lock(qel_mgd_timer *tree) {
    // The lock must be free here. Until it is initialised again no locking call may be made on
    // this tree, and that includes free and uninit, which lock and then destroy it themselves.
    return good_tree(tree) ? pthread_mutex_destroy(&as_tree(tree)->lock) : EINVAL;
}

// ---- Parent --------------------------------------------------------------

QEL_API qel_mgd_timer *qel_mgd_timer_parent_alloc(qel_mgd_timer *tree, qel_mgd_timer *master) {
    return alloc_node<qel_mgd_timer_parent>(
        [&](qel_mgd_timer_parent *s) { return parent_init(tree, master, s); });
}

QEL_API int qel_mgd_timer_parent_init(qel_mgd_timer *tree, qel_mgd_timer *master,
                                      qel_mgd_timer_parent *storage) {
    return parent_init(tree, master, storage);
}

QEL_API int qel_mgd_timer_parent_free(qel_mgd_timer **parent) {
    if (parent == nullptr) return EINVAL;
    qel_mgd_timer *p = *parent;
    // Outside any timer handler this may block until a running handler of a leaf under the parent
    // has returned, so do not call it while holding a lock that handler needs.
    const int rc = parent_release(p);
    if (rc != 0) return rc;
    MTMR_INFO("parent freed (%p)", vp(p));
    qel_named_free(p);
    *parent = nullptr;
    return 0;
}

QEL_API int qel_mgd_timer_parent_uninit(qel_mgd_timer *parent) {
    const int rc = parent_release(parent);
    if (rc == 0) MTMR_INFO("parent uninitialized (%p)", vp(parent));
    return rc;
}

QEL_API int qel_mgd_timer_parent_stop(qel_mgd_timer *parent) { return branch_stop(parent); }

QEL_API bool qel_mgd_timer_parent_running(qel_mgd_timer *parent) {
    return with_parent(parent, false, [](qel_mgd_timer *p) { return running(p); });
}

QEL_API bool qel_mgd_timer_parent_expired(qel_mgd_timer *parent) {
    return with_parent(parent, false, node_expired);
}

QEL_API bool qel_mgd_timer_parent_remaining(qel_mgd_timer *parent, struct timespec *left) {
    if (!good_parent(parent)) {
        if (left != nullptr) *left = timespec{};
        return false;
    }
    TreeGuard guard(tree_of(parent));
    return node_remaining(parent, left);
}

QEL_API qel_mgd_timer *qel_mgd_timer_parent_get_tree(qel_mgd_timer *parent) {
    // Read without the lock: the field is written at init before the marker that good_parent
    // tests.
    return good_parent(parent) ? as_parent(parent)->tree : nullptr;
}

QEL_API int qel_mgd_timer_parent_lock(qel_mgd_timer *parent) {
    // A parent has no lock of its own. This takes the whole tree's lock, so a thread must not hold
    // the tree's lock, or another parent's in the same tree, when it calls this.
    return good_parent(parent) ? lock_of(tree_of(parent)) : EINVAL;
}

QEL_API int qel_mgd_timer_parent_unlock(qel_mgd_timer *parent) {
    return good_parent(parent) ? unlock_of(tree_of(parent)) : EINVAL;
}

}  // extern "C"
