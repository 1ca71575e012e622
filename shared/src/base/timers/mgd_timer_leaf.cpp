// Managed timer trees: the leaves, their initialisation, the start family
// (start, jittered start, update, wall-clock expiry), stops and queries.
#include <qel/qel_mem.h>
#include <qel/qel_mgd_timer.h>

#include <cstring>

#include "mgd_timer_internal.h"

namespace qel::mgd {
namespace {

int leaf_init(qel_mgd_timer *tree, qel_mgd_timer *parent, qel_mgd_timer_leaf *s, uint16_t type,
              void *context) {
    qel_mgd_timer_init_debug();
    if (s == nullptr) return EINVAL;
    qel_mgd_timer *m = branch_for(tree, parent);
    if (m == nullptr) return EINVAL;
    return init_node(tree, &s->hdr, [&] {
        // A new leaf: the zeroing ends any voiding of the starts of a handler
        // still running for the leaf this storage held.
        std::memset(static_cast<void *>(s), 0, sizeof *s);
        s->hdr.parent = m;
        s->hdr.type = type;
        s->hdr.kind = QEL_MGD_TIMER_KIND_LEAF;
        s->tree = tree;
        s->context = context;
        set_marker(&s->hdr, QEL_MGD_TIMER_MARKER);
        MTMR_INFO("leaf (%p) initialized on tree (%p) under parent (%p) with type (%d) and "
                  "context (%p)",
                  vp(s), vp(tree), vp(m), int(type), context);
    });
}

int leaf_stop_locked(qel_mgd_timer *leaf) {
    qel_mgd_timer_tree *t = tree_of(leaf);
    const bool tree_ran = running(&t->hdr);
    delink(leaf);
    // A change of the tree's expiry re-armed the QDM timer already; only a
    // tree that stopped with this leaf still has to stop it.
    if (tree_ran && !running(&t->hdr)) adjust(t);
    return 0;
}

// Stops the leaf and, unless this thread runs a timer handler, waits for
// its handler running on the walk's thread. Never void: whoever started the
// leaf, it is stopped when this returns.
int leaf_stop(qel_mgd_timer *leaf) {
    qel_mgd_timer_tree *t = tree_of(leaf);
    stop_and_wait(t, leaf, [leaf] { leaf_stop_locked(leaf); });
    return 0;
}

// Stops the leaf and clears its marker. A leaf whose handler the walk runs
// on another thread meanwhile (this is a handler too, which does not wait)
// stays readable until that handler returns: when freeing, the walk frees it
// then (*deferred), and the handler's own starts of it do nothing. Released
// by its own handler, the leaf's calls there are no longer void: they are
// calls on a released leaf, or on a new one in its storage.
int leaf_release(qel_mgd_timer *leaf, bool freeing, bool *deferred) {
    *deferred = false;
    if (refuse_unmarked_stop(leaf)) return EINVAL;
    if (!is_leaf(leaf)) {
        MTMR_ERROR("leaf free attempted on non-leaf node (%p)", vp(leaf));
        return EINVAL;
    }
    qel_mgd_timer_tree *t = tree_of(leaf);
    TreeGuard guard(t);
    if (!good_leaf(leaf)) return EINVAL;
    leaf_stop(leaf);
    set_marker(leaf, 0);
    qel::timers::end_voiding(leaf);
    if (freeing && t->delivering == leaf && delivered_elsewhere(t, leaf)) {
        t->free_delivered = 1;
        *deferred = true;
    }
    forget_delivering(t, leaf);
    return 0;
}

enum class StartKind { kStart, kJittered, kUpdate, kUpdateJittered, kSetTime };

int leaf_start(qel_mgd_timer *leaf, StartKind kind, uint64_t ms, uint32_t jitter,
               const timespec *when) {
    if (leaf == nullptr) return EINVAL;
    if (kind == StartKind::kStart) {
        if (ms == 0) ms = 1;
        MTMR_INFO("leaf (%p) started for %lu msecs", vp(leaf), ms);
    } else if (kind == StartKind::kJittered) {
        MTMR_INFO("leaf (%p) started for %lu msecs, with %lu jitter", vp(leaf), ms,
                  uint64_t(jitter));
    }
    if (!marked(leaf)) {
        // Released on another thread while its handler, this one, runs.
        if (start_voided(leaf)) return 0;
        MTMR_ERROR("start attempted on uninitialized node (%p)", vp(leaf));
        return EINVAL;
    }
    if (!is_leaf(leaf)) {
        MTMR_ERROR("start attempted on non-leaf timer (%p)", vp(leaf));
        return EINVAL;
    }
    const bool no_time = kind == StartKind::kSetTime
                             ? (when == nullptr || tsm::is_zero(*when))
                             : ms == 0;
    if (no_time) {
        MTMR_ERROR("leaf (%p) start attempted with invalid (not running) expiration time",
                   vp(leaf));
        return EINVAL;
    }
    TreeGuard guard(tree_of(leaf));
    // Stopped or released on another thread since its handler, this one,
    // began, and no start has counted since: a stop is final.
    if (start_voided(leaf)) return 0;
    if (!good_leaf(leaf)) return EINVAL;  // uninitialised meanwhile
    const timespec now = mono_now();
    timespec delay = from_ms(ms);
    if (kind == StartKind::kJittered || kind == StartKind::kUpdateJittered)
        qel_time_calculate_jitter(&delay, jitter, QEL_JITTER_EARLIER);
    timespec t{};
    switch (kind) {
    case StartKind::kStart:
    case StartKind::kJittered:
        t = add(now, delay);
        break;
    case StartKind::kUpdate:
    case StartKind::kUpdateJittered:
        // The next period of a running leaf; a stopped one has no period to
        // follow (its 0/0 would put it long in the past) and counts from now.
        t = add(running(leaf) ? leaf->expiry : now, delay);
        break;
    case StartKind::kSetTime: {
        timespec wall{};
        qel_time_get_timespec_realtime(&wall);
        t = tsm::add(now, tsm::sub(*when, wall));
        break;
    }
    default:
        MTMR_ERROR("leaf (%p) start attempted with bad paameters", vp(leaf));
        return EINVAL;
    }
    if (tsm::is_negative(t)) t = timespec{};
    // A start that counts: the handler's own starts count again too (the
    // later call wins).
    set_stopped_running(leaf, false);
    reposition(leaf, tsm::never_zero(t));
    return 0;
}

}  // namespace
}  // namespace qel::mgd

using namespace qel::mgd;
namespace tsm = qel::tsm;

extern "C" {

// ---- Leaf ----------------------------------------------------------------

QEL_API qel_mgd_timer *qel_mgd_timer_leaf_alloc(qel_mgd_timer *tree, qel_mgd_timer *parent,
                                                uint16_t type, void *context) {
    return alloc_node<qel_mgd_timer_leaf>(
        [&](qel_mgd_timer_leaf *s) { return leaf_init(tree, parent, s, type, context); });
}

QEL_API int qel_mgd_timer_leaf_init(qel_mgd_timer *tree, qel_mgd_timer *parent,
                                    qel_mgd_timer_leaf *storage, uint16_t type, void *context) {
    return leaf_init(tree, parent, storage, type, context);
}

QEL_API int qel_mgd_timer_leaf_free(qel_mgd_timer **leaf) {
    if (leaf == nullptr) return EINVAL;
    qel_mgd_timer *l = *leaf;
    bool deferred = false;
    const int rc = leaf_release(l, true, &deferred);
    if (rc != 0) return rc;
    MTMR_INFO("leaf freed (%p)", vp(l));
    if (!deferred) qel_named_free(l);
    *leaf = nullptr;
    return 0;
}

QEL_API int qel_mgd_timer_leaf_uninit(qel_mgd_timer *leaf) {
    bool deferred = false;
    const int rc = leaf_release(leaf, false, &deferred);
    if (rc == 0) MTMR_INFO("leaf uninitialized (%p)", vp(leaf));
    return rc;
}

QEL_API int qel_mgd_timer_leaf_start(qel_mgd_timer *leaf, uint64_t msecs) {
    return leaf_start(leaf, StartKind::kStart, msecs, 0, nullptr);
}

QEL_API int qel_mgd_timer_leaf_start_jittered(qel_mgd_timer *leaf, uint32_t msecs,
                                              uint32_t jitter_pct) {
    return leaf_start(leaf, StartKind::kJittered, msecs, jitter_pct, nullptr);
}

QEL_API int qel_mgd_timer_leaf_update(qel_mgd_timer *leaf, uint64_t msecs) {
    return leaf_start(leaf, StartKind::kUpdate, msecs, 0, nullptr);
}

QEL_API int qel_mgd_timer_leaf_update_jittered(qel_mgd_timer *leaf, uint32_t msecs,
                                               uint32_t jitter_pct) {
    return leaf_start(leaf, StartKind::kUpdateJittered, msecs, jitter_pct, nullptr);
}

QEL_API int qel_mgd_timer_leaf_set_exptime(qel_mgd_timer *leaf, const struct timespec *when) {
    return leaf_start(leaf, StartKind::kSetTime, 0, 0, when);
}

QEL_API int qel_mgd_timer_leaf_get_exptime(qel_mgd_timer *leaf, struct timespec *when) {
    if (when == nullptr || !good_leaf(leaf)) return EINVAL;
    TreeGuard guard(tree_of(leaf));
    if (!running(leaf)) {
        *when = timespec{};
        return 0;
    }
    timespec wall{};
    qel_time_get_timespec_realtime(&wall);
    *when = tsm::add(wall, tsm::sub(leaf->expiry, mono_now()));
    return 0;
}

QEL_API int qel_mgd_timer_leaf_stop(qel_mgd_timer *leaf) {
    if (refuse_unmarked_stop(leaf)) return EINVAL;
    if (!is_leaf(leaf)) {
        MTMR_ERROR("leaf stop attempted on non-leaf timer (%p)", vp(leaf));
        return EINVAL;
    }
    TreeGuard guard(tree_of(leaf));
    if (!good_leaf(leaf)) return EINVAL;
    return leaf_stop(leaf);
}

QEL_API int qel_mgd_timer_leaf_stop_internal(qel_mgd_timer *leaf) {
    if (refuse_unmarked_stop(leaf)) return EINVAL;
    if (!is_leaf(leaf)) {
        MTMR_ERROR("leaf stop attempted on non-leaf timer (%p)", vp(leaf));
        return EINVAL;
    }
    return leaf_stop(leaf);
}

QEL_API bool qel_mgd_timer_leaf_running(qel_mgd_timer *leaf) {
    return with_leaf(leaf, false, [](qel_mgd_timer *l) { return running(l); });
}

QEL_API bool qel_mgd_timer_leaf_running_and_sleeping(qel_mgd_timer *leaf) {
    return with_leaf(leaf, false, [](qel_mgd_timer *l) {
        return running(l) && cmp(l->expiry, mono_now()) > 0;
    });
}

QEL_API bool qel_mgd_timer_leaf_expired(qel_mgd_timer *leaf) {
    return with_leaf(leaf, false, node_expired);
}

QEL_API uint64_t qel_mgd_timer_leaf_remaining(qel_mgd_timer *leaf) {
    return with_leaf(leaf, uint64_t(0), [](qel_mgd_timer *l) {
        if (!running(l)) return uint64_t(0);
        const timespec left = left_from(l->expiry, mono_now());
        return qel_timespec_to_msec64(&left);
    });
}

QEL_API void qel_mgd_timer_leaf_set_type(qel_mgd_timer *leaf, uint16_t type) {
    if (!marked(leaf)) {
        MTMR_ERROR("type set attempted on uninitialized leaf (%p)", vp(leaf));
        return;
    }
    with_leaf(leaf, 0, [&](qel_mgd_timer *l) {
        l->type = type;
        return 0;
    });
}

QEL_API uint16_t qel_mgd_timer_leaf_get_type(qel_mgd_timer *leaf) {
    return with_leaf(leaf, uint16_t(0), [](qel_mgd_timer *l) { return l->type; });
}

QEL_API void qel_mgd_timer_leaf_set_context(qel_mgd_timer *leaf, void *context) {
    if (!marked(leaf)) {
        MTMR_ERROR("context set attempted on uninitialized leaf (%p)", vp(leaf));
        return;
    }
    if (!is_leaf(leaf)) {
        MTMR_ERROR("context set attempted on non-leaf node (%p)", vp(leaf));
        return;
    }
    with_leaf(leaf, 0, [&](qel_mgd_timer *l) {
        as_leaf(l)->context = context;
        return 0;
    });
}

QEL_API void *qel_mgd_timer_leaf_get_context(qel_mgd_timer *leaf) {
    return with_leaf(leaf, static_cast<void *>(nullptr),
                     [](qel_mgd_timer *l) { return as_leaf(l)->context; });
}

QEL_API int qel_mgd_timer_leaf_lock(qel_mgd_timer *leaf) {
    return good_leaf(leaf) ? lock_of(tree_of(leaf)) : EINVAL;
}

QEL_API int qel_mgd_timer_leaf_unlock(qel_mgd_timer *leaf) {
    return good_leaf(leaf) ? unlock_of(tree_of(leaf)) : EINVAL;
}

}  // extern "C"
