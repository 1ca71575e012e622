// Internal: what the node operations (mgd_timer.cpp for trees and parents,
// mgd_timer_leaf.cpp for leaves), the sorted sibling lists
// (mgd_timer_links.cpp) and the dispatch-manager side (mgd_timer_walk.cpp)
// of the managed timer trees share.
#pragma once

#include <qel/qel_mem.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_trace.h>

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "errno_values.h"
#include "error_record.h"
#include "pthread_lock.h"
#include "time_math.h"
#include "timer_scope.h"

static_assert(ENOENT == 2);  // "none" of the running-leaf queries, a number callers see

namespace qel::mgd {

// ---- Node kinds and views -----------------------------------------------

// The marker is read before the tree's lock is taken (a start or stop of a
// leaf that another thread may be releasing), so it is read and written as
// an atomic; a start that finds it cleared also sees what the release
// wrote before (stopped_running).
inline uint8_t marker(const qel_mgd_timer *n) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(n->initialised))
        .load(std::memory_order_acquire);
}
inline void set_marker(qel_mgd_timer *n, uint8_t value) {
    std::atomic_ref<uint8_t>(n->initialised).store(value, std::memory_order_release);
}

// Whether a stop on another thread found the leaf's handler running, and
// since then no start of it has counted nor has a new leaf been made in its
// storage (which zeroes it). Read with the marker, before the tree's lock.
inline bool stopped_running(const qel_mgd_timer *n) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(n->stopped_running))
               .load(std::memory_order_relaxed) != 0;
}
inline void set_stopped_running(qel_mgd_timer *n, bool value) {
    std::atomic_ref<uint8_t>(n->stopped_running).store(value ? 1 : 0, std::memory_order_relaxed);
}

// Whether a start of the leaf on this thread is void: its handler runs here,
// a stop on another thread found it running, and the leaf is still the one
// stopped then. REQUIRES: the tree's lock, or a leaf found released.
inline bool start_voided(const qel_mgd_timer *leaf) {
    return qel::timers::restart_voided(leaf) && stopped_running(leaf);
}
inline bool marked(const qel_mgd_timer *n) {
    return n != nullptr && marker(n) == QEL_MGD_TIMER_MARKER;
}
inline bool is_leaf(const qel_mgd_timer *n) { return (n->kind & QEL_MGD_TIMER_KIND_LEAF) != 0; }
inline bool is_tree(const qel_mgd_timer *n) { return (n->kind & QEL_MGD_TIMER_KIND_TREE) != 0; }
inline bool is_parent(const qel_mgd_timer *n) { return !is_leaf(n) && !is_tree(n); }
inline bool good_leaf(const qel_mgd_timer *n) { return marked(n) && is_leaf(n); }
inline bool good_tree(const qel_mgd_timer *n) { return marked(n) && is_tree(n); }
inline bool good_parent(const qel_mgd_timer *n) { return marked(n) && is_parent(n); }

// The header is the first member of every record, so a node converts to
// its record and back.
inline qel_mgd_timer_tree *as_tree(qel_mgd_timer *n) {
    return reinterpret_cast<qel_mgd_timer_tree *>(n);
}
inline qel_mgd_timer_parent *as_parent(qel_mgd_timer *n) {
    return reinterpret_cast<qel_mgd_timer_parent *>(n);
}
inline qel_mgd_timer_leaf *as_leaf(qel_mgd_timer *n) {
    return reinterpret_cast<qel_mgd_timer_leaf *>(n);
}

// The first running child of a parent or tree.
inline qel_mgd_timer *&first_of(qel_mgd_timer *branch) {
    return is_tree(branch) ? as_tree(branch)->first : as_parent(branch)->first;
}

// The tree a node belongs to (the tree itself for a tree).
inline qel_mgd_timer_tree *tree_of(qel_mgd_timer *n) {
    if (is_tree(n)) return as_tree(n);
    qel_mgd_timer *t = is_leaf(n) ? as_leaf(n)->tree : as_parent(n)->tree;
    return t != nullptr ? as_tree(t) : nullptr;
}

inline bool running(const qel_mgd_timer *n) { return !tsm::is_zero(n->expiry); }

// Every time kept here is normalised (clock readings, and sums of them with
// delays from from_ms), so it is compared and added field by field; the
// general helpers normalise with divisions on every call, which the sorted
// lists would pay at each step.
inline int cmp(const timespec &a, const timespec &b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}
inline timespec add(const timespec &a, const timespec &b) {
    timespec r = tsm::make(tsm::wrap_add(a.tv_sec, b.tv_sec), a.tv_nsec + b.tv_nsec);
    if (r.tv_nsec >= tsm::kNsPerSec) {
        r.tv_nsec -= tsm::kNsPerSec;
        r.tv_sec = tsm::wrap_add(r.tv_sec, 1);
    }
    return r;
}

inline timespec mono_now() {
    timespec now{};
    qel_time_get_timespec(&now);
    return now;
}

// Milliseconds as a delay.
inline timespec from_ms(uint64_t ms) {
    return tsm::make(static_cast<int64_t>(ms / 1000), static_cast<int64_t>(ms % 1000) * tsm::kNsPerMs);
}

// The time left until expiry from now (0/0 once passed).
inline timespec left_from(const timespec &expiry, const timespec &now) {
    if (cmp(expiry, now) <= 0) return timespec{};
    timespec r = tsm::make(expiry.tv_sec - now.tv_sec, expiry.tv_nsec - now.tv_nsec);
    if (r.tv_nsec < 0) {
        r.tv_nsec += tsm::kNsPerSec;
        r.tv_sec -= 1;
    }
    return r;
}

inline void *vp(const void *p) { return const_cast<void *>(p); }
inline void *vp(qel_dm_handle h) { return reinterpret_cast<void *>(static_cast<uintptr_t>(h)); }

// ---- The tree's lock -------------------------------------------------------

using qel::PthreadMutexRef;

class TreeGuard {
public:
    explicit TreeGuard(qel_mgd_timer_tree *t) : mu_(&t->lock), lock_(mu_) {}

private:
    PthreadMutexRef mu_;
    std::lock_guard<PthreadMutexRef> lock_;
};

// ---- Node helpers shared by the tree, parent and leaf operations ----------

// The branch a new parent or leaf goes under (master, or the tree when it
// is null), or null with a record when it cannot take one.
qel_mgd_timer *branch_for(qel_mgd_timer *tree, qel_mgd_timer *master);
// Storage that holds a running node is not initialised again (a record).
bool refuse_running(qel_mgd_timer *storage);
// A new parent or leaf in storage that may still hold a parent or leaf of
// this or another tree: that node is let go of first, as an uninit would, so
// that a walk of its tree that names it names its parent instead and reads
// nothing of the new node. leave_other_tree does so for a node of another
// tree than into (false with a record when it runs), let_go_locked for one
// of t.
// REQUIRES: leave_other_tree no tree's lock; let_go_locked t's lock.
bool leave_other_tree(qel_mgd_timer *storage, qel_mgd_timer_tree *into);
void let_go_locked(qel_mgd_timer *storage, qel_mgd_timer_tree *t);
// A stop of a node without the marker (a record).
bool refuse_unmarked_stop(qel_mgd_timer *node);
bool node_expired(qel_mgd_timer *n);
bool node_remaining(qel_mgd_timer *n, timespec *left);
int lock_of(qel_mgd_timer_tree *t);
int unlock_of(qel_mgd_timer_tree *t);

// An _alloc form: the record from the allocator, freed again when init
// fails.
template <class Record, class Init>
qel_mgd_timer *alloc_node(Init &&init) {
    auto *s = static_cast<Record *>(qel_named_calloc(1, sizeof(Record), QEL_MEM_TIMER));
    if (s == nullptr) return nullptr;
    if (init(s) != 0) {
        qel_named_free(s);
        return nullptr;
    }
    return &s->hdr;
}

// Runs fn(node) under the tree's lock when the node is of its kind (checked
// again under the lock: it may have been uninitialised meanwhile), else
// gives fallback.
template <class R, class Fn>
R with_leaf(qel_mgd_timer *leaf, R fallback, Fn &&fn) {
    if (!good_leaf(leaf)) return fallback;
    TreeGuard guard(tree_of(leaf));
    if (!good_leaf(leaf)) return fallback;
    return fn(leaf);
}

template <class R, class Fn>
R with_tree(qel_mgd_timer *tree, R fallback, Fn &&fn) {
    if (!good_tree(tree)) return fallback;
    TreeGuard guard(as_tree(tree));
    return fn(tree);
}

template <class R, class Fn>
R with_parent(qel_mgd_timer *parent, R fallback, Fn &&fn) {
    if (!good_parent(parent)) return fallback;
    TreeGuard guard(tree_of(parent));
    if (!good_parent(parent)) return fallback;
    return fn(parent);
}

// Makes a new parent or leaf in storage under tree: fill runs with the
// tree's lock held, once what the storage held is let go of. 22 when it
// holds a running node.
template <class Fill>
int init_node(qel_mgd_timer *tree, qel_mgd_timer *storage, Fill &&fill) {
    qel_mgd_timer_tree *into = as_tree(tree);
    if (!leave_other_tree(storage, into)) return EINVAL;
    TreeGuard guard(into);
    if (refuse_running(storage)) return EINVAL;
    let_go_locked(storage, into);
    fill();
    return 0;
}

// ---- Sorted sibling lists (mgd_timer_links.cpp); the tree's lock is held --

// Moves a running or stopped node to expiry t (t not 0/0) and carries the
// change up to the tree, which re-arms its QDM timer.
void reposition(qel_mgd_timer *node, timespec t);
// Stops a node: expiry 0/0, unlinked; a parent left without running
// children stops too, up to the tree. The QDM timer is left alone.
void delink(qel_mgd_timer *node);
// The earliest running leaf under a running node, or null (with a record
// when the links are broken).
qel_mgd_timer *earliest_leaf(qel_mgd_timer *node);
// Stops every running leaf under a parent or tree (no re-arm).
void stop_all(qel_mgd_timer *branch);

// ---- Dispatch-manager side (mgd_timer_walk.cpp) ---------------------------

// Re-arms the tree's QDM timer for its expiry (the tree's lock is held).
int adjust(qel_mgd_timer_tree *t);
// Process-wide list of live trees, so that a firing of a QDM timer whose
// tree is being freed never touches it: add at init (0 or 12), and remove
// before the storage goes, waiting until no firing is inside the tree.
int live_add(qel_mgd_timer *tree);
void live_remove(qel_mgd_timer *tree);
bool live_contains(const qel_mgd_timer *tree);
// Detaches with the tree's lock held: 0 or the QDM's code.
int detach_locked(qel_mgd_timer_tree *t);

// Whether a walk is under way on a thread this process still has (a forked
// child has only the thread that forked).
// REQUIRES: the tree's lock.
inline bool walk_under_way(const qel_mgd_timer_tree *t) {
    return t->walking != 0 && qel::timers::alive(t->walk_scope);
}

// Whether the walk, on a thread this process still has other than this
// one, calls (or is about to call) the handler of node, a leaf, or of a leaf
// under node. The node the walk names is alive: releasing it gives the walk
// its parent to name instead.
// REQUIRES: the tree's lock.
inline bool delivered_elsewhere(const qel_mgd_timer_tree *t, const qel_mgd_timer *node) {
    const qel_mgd_timer *n = t->delivering;
    if (n == nullptr || !walk_under_way(t) || qel::timers::on_this_thread(t->walk_scope))
        return false;
    for (; n != nullptr; n = n->parent)
        if (n == node) return true;
    return false;
}

// Whether a stop on this thread must wait for the walk: the walk calls that
// handler elsewhere, and this thread is inside no timer handler.
// REQUIRES: the tree's lock.
inline bool must_wait_for_walk(const qel_mgd_timer_tree *t, const qel_mgd_timer *node) {
    return !qel::timers::in_handler() && delivered_elsewhere(t, node);
}
// Waits, the tree's lock released meanwhile, until that call has returned.
void wait_delivered(qel_mgd_timer_tree *t, const qel_mgd_timer *node);
// The stops waiting for the walk's call; those of threads a forked child
// does not have are forgotten there. Every use of the tree's condition
// comes here first. REQUIRES: the tree's lock.
inline uint32_t &stop_waiters(qel_mgd_timer_tree *t) {
    if (qel::timers::renew_after_fork(&t->delivered, &t->delivered_gen)) t->stop_waiters = 0;
    return t->stop_waiters;
}

// A stop that covers the leaf whose handler the walk runs on another thread:
// the restarts of that leaf the handler makes from now on do nothing, until
// a start of it counts or a new leaf is made in its storage. Whether there
// is such a handler.
// REQUIRES: the tree's lock.
inline bool void_restarts(qel_mgd_timer_tree *t, const qel_mgd_timer *node) {
    if (!delivered_elsewhere(t, node)) return false;
    // A released leaf's walk names its parent; the leaf was voided then.
    if (is_leaf(t->delivering)) {
        qel::timers::void_restarts(t->walk_scope, t->delivering);
        set_stopped_running(t->delivering, true);
    }
    return true;
}

// Runs stop (of node, or of the leaves under it) and voids the restarts of
// a handler of what node covers that runs on the walk's thread, so that the
// stop is final whether it waits or not. Outside any timer handler it then
// waits for that handler, and stops again what another thread started
// meanwhile, unless node was let go of meanwhile (released, or made afresh
// under another tree, whose nodes this tree's lock does not guard). Inside
// a timer handler (of this tree or any other tree or wheel) it never waits:
// two handlers that stop each other's leaves would wait for each other.
// REQUIRES: the tree's lock.
template <class Stop>
void stop_and_wait(qel_mgd_timer_tree *t, const qel_mgd_timer *node, Stop &&stop) {
    for (;;) {
        stop();
        if (!void_restarts(t, node) || qel::timers::in_handler()) return;
        wait_delivered(t, node);
        if (!marked(node) || tree_of(const_cast<qel_mgd_timer *>(node)) != t) return;
    }
}

// A leaf or parent released while the walk names it (its handler still
// runs: this is that handler, or another that did not wait): the walk names
// its parent instead, so that nothing reads the released node and a stop of
// what lies above still waits for the handler.
// REQUIRES: the tree's lock.
inline void forget_delivering(qel_mgd_timer_tree *t, const qel_mgd_timer *node) {
    if (t->delivering == node) t->delivering = node->parent;
}

// ---- Records ----------------------------------------------------------------

// The trace buffer once made (null before, or when it cannot be made).
inline qel_dt_buffer *trace_buffer() {
    return std::atomic_ref<qel_dt_buffer *>(qel_mgd_timer_buff_info).load(std::memory_order_acquire);
}
// Whether the buffer's level admits info records (level 6). Tested before
// the record's arguments are even passed: the timers trace at every step.
inline bool info_on() {
    qel_dt_buffer *b = trace_buffer();
    return b != nullptr && qel_dt_trace_enabled(b, QEL_DT_LEVEL_INFO);
}
// One info record into the buffer; it then goes to the debug flag as well.
void info_record(int32_t *tp_id, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qel::mgd

#define MTMR_INFO(fmt, ...)                                                           \
    do {                                                                              \
        static int32_t mtmr_tp_ = QEL_DT_TP_INIT;                                     \
        if (::qel::mgd::info_on())                                                    \
            ::qel::mgd::info_record(&mtmr_tp_, "QEL-MTMR-INFO: " fmt, __VA_ARGS__);   \
    } while (0)

#define MTMR_ERROR(fmt, ...) QEL_ERROR_RECORD("QEL-MTMR-ERROR: " fmt, __VA_ARGS__)
