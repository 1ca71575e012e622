// The dispatch-manager side of the managed timer trees: attaching a tree to
// a QDM, keeping its one QDM timer armed for the tree's expiry, and the
// expiry walk that runs when that timer fires.
#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "mgd_timer_internal.h"

namespace qel::mgd {
namespace {

constexpr int64_t kStuckNs = 5'000'000;  // an early firing beyond this is not clock noise

using qel::timers::Scope;

// A firing of a tree's QDM timer, on its serving thread's stack.
struct Firing {
    Scope scope;
    Firing *next;  // the tree's next firing
};

// The trees that exist, with the firings of their QDM timers now inside
// them. A firing can reach the handler just as its tree is freed on another
// thread; it enters only while the tree is here, and freeing waits until the
// firings inside have left (in a forked child, those on threads it has).
struct Live {
    Firing *firings = nullptr;
    bool closing = false;

    bool any_alive() const {
        for (const Firing *f = firings; f != nullptr; f = f->next)
            if (qel::timers::alive(&f->scope)) return true;
        return false;
    }
};

struct Registry {
    std::mutex mu;
    pthread_cond_t left = PTHREAD_COND_INITIALIZER;  // a firing of a closing tree left it
    uint32_t left_gen = qel::timers::g_generation.load(std::memory_order_relaxed);
    std::unordered_map<const qel_mgd_timer *, Live> trees;
};

// Never destroyed: a firing on a serving thread may outlive static
// destruction at exit. NULL without memory (no tree is live then).
Registry *registry() noexcept {
    static Registry *r = new (std::nothrow) Registry;
    return r;
}

// The condition of frees waiting for firings. A forked child may have the
// waiter of a free on a thread it does not have counted: a broadcast there
// could wait for it for ever, so the child makes the condition afresh.
// REQUIRES: r.mu.
pthread_cond_t *left_cond(Registry &r) {
    qel::timers::renew_after_fork(&r.left, &r.left_gen);
    return &r.left;
}

// The firing enters the tree, and this thread's timer scopes: false when
// the tree is gone or going.
bool live_enter(const qel_mgd_timer *tree, Firing *f) {
    if (registry() == nullptr) return false;
    Registry &r = *registry();
    std::lock_guard lock(r.mu);
    auto it = r.trees.find(tree);
    if (it == r.trees.end() || it->second.closing) return false;
    qel::timers::enter(&f->scope);
    f->next = it->second.firings;
    it->second.firings = f;
    return true;
}

void live_leave(const qel_mgd_timer *tree, Firing *f) {
    qel::timers::leave(&f->scope);
    if (registry() == nullptr) return;
    Registry &r = *registry();
    std::lock_guard lock(r.mu);
    auto it = r.trees.find(tree);
    if (it == r.trees.end()) return;
    for (Firing **p = &it->second.firings; *p != nullptr; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    if (it->second.closing) pthread_cond_broadcast(left_cond(r));
}

uint64_t ceil_ms(const timespec &t) {
    return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec + tsm::kNsPerMs - 1) / tsm::kNsPerMs;
}

// The earliest leaf when the tree was due at `now`.
qel_mgd_timer *due_leaf(qel_mgd_timer_tree *t, const timespec &now) {
    if (!running(&t->hdr) || cmp(t->hdr.expiry, now) > 0) return nullptr;
    return earliest_leaf(&t->hdr);
}

// Calls the handler for every leaf that was due when the firing began.
// "now" is read once: a handler that restarts its leaf for less than its
// own run time makes that leaf due again only for the next firing.
void walk(qel_mgd_timer_tree *t, qel_mgd_timer *leaf, const timespec &now, Scope *firing) {
    // No other walk is under way, so a leaf left to one to free was left to
    // a walk on a thread this process (a forked child) does not have: not
    // this walk's, which would free the first leaf it delivers instead.
    t->free_delivered = 0;
    t->walking = 1;
    t->walk_scope = firing;
    do {
        delink(leaf);
        // Named from its stop until its handler returns: a stop on another
        // thread waits that long. After that the leaf is not read again, only
        // freed when a free on another thread left that to the walk.
        t->delivering = leaf;
        qel_mgd_timer_invoke_handler(&t->hdr, leaf);
        t->delivering = nullptr;
        qel::timers::handler_returned(firing);
        if (std::exchange(t->free_delivered, 0) != 0) qel_named_free(leaf);
        if (t->stop_waiters != 0 && stop_waiters(t) != 0) pthread_cond_broadcast(&t->delivered);
        if (t->attach_state != QEL_MGD_TIMER_ATTACHED) break;  // detached by a handler
        leaf = due_leaf(t, now);
    } while (leaf != nullptr);
    t->walking = 0;
    adjust(t);
}

// The QDM timer fired with nothing due: early, or the tree stopped since.
void early(qel_mgd_timer_tree *t, const timespec &now) {
    if (running(&t->hdr)) {
        const timespec left = left_from(t->hdr.expiry, now);
        if (left.tv_sec > 0 || left.tv_nsec > kStuckNs)
            MTMR_ERROR("timer tree (%p) is stuck due to early wakeup (%d.%d secs)", vp(t),
                       int(left.tv_sec), int(left.tv_nsec));
        else
            MTMR_INFO("minor clock readjustment to tree (%p) due to NTP for %d ms", vp(t),
                      int(left.tv_nsec / tsm::kNsPerMs));
    }
    adjust(t);
}

void fire(qel_mgd_timer_tree *t, qel_dm_handle qdm, qel_dm_timer *timer, Scope *firing) {
    TreeGuard guard(t);
    // A firing of a timer deleted meanwhile, or one that meets a walk (whose
    // final re-arm covers it), has nothing to do.
    if (t->attach_state == QEL_MGD_TIMER_DETACHED || timer != t->qdm_timer || qdm != t->qdm)
        return;
    t->armed = timespec{};  // the QDM timer is idle now
    if (walk_under_way(t)) return;
    const timespec now = mono_now();
    qel_mgd_timer *leaf = due_leaf(t, now);
    if (leaf == nullptr) {
        early(t, now);
    } else if (t->attach_state == QEL_MGD_TIMER_ATTACHED) {
        walk(t, leaf, now, firing);
    } else {
        MTMR_INFO("explicit dispatch event queued for timer (%p) on tree (%p)", vp(leaf), vp(t));
        qel_dm_xd_set(QDM_XD_EVENT_MGD_TIMER, t->xd_id);
    }
}

int attach(qel_mgd_timer *tree, qel_dm_handle qdm, qel_mgd_timer_handler handler, uint32_t state,
           uint32_t xd_id) {
    qel_mgd_timer_tree *t = as_tree(tree);
    TreeGuard guard(t);
    if (t->attach_state != QEL_MGD_TIMER_DETACHED) return EBUSY;
    if (qdm == 0 || qel_dm_is_handle(qdm) != qdm) return EINVAL;
    qel_dm_timer *timer = nullptr;
    const int rc = qel_dm_timer_register(qdm, &timer, qdm_timer_handler, tree);
    if (rc != 0) {
        MTMR_ERROR("failed to register QDM for tree (%p), qdm (%p), hdlr (%p), rc (%d)", vp(tree),
                   vp(qdm), reinterpret_cast<void *>(handler), rc);
        return rc;
    }
    t->qdm = qdm;
    t->qdm_timer = timer;
    t->handler = handler;
    t->xd_id = xd_id;
    t->attach_state = state;
    t->armed = timespec{};
    MTMR_INFO("timer tree (%p) attached to QDM (%p)", vp(tree), vp(qdm));
    return adjust(t);
}

}  // namespace

int live_add(qel_mgd_timer *tree) {
    if (registry() == nullptr) return ENOMEM;
    Registry &r = *registry();
    try {
        std::lock_guard lock(r.mu);
        r.trees[tree] = Live{};
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

bool live_contains(const qel_mgd_timer *tree) {
    if (registry() == nullptr) return false;
    Registry &r = *registry();
    std::lock_guard lock(r.mu);
    return r.trees.count(tree) != 0;
}

void live_remove(qel_mgd_timer *tree) {
    if (registry() == nullptr) return;
    Registry &r = *registry();
    std::unique_lock lock(r.mu);
    auto it = r.trees.find(tree);
    if (it == r.trees.end()) return;
    it->second.closing = true;
    while (it->second.any_alive()) pthread_cond_wait(left_cond(r), r.mu.native_handle());
    r.trees.erase(it);
}

void wait_delivered(qel_mgd_timer_tree *t, const qel_mgd_timer *node) {
    ++stop_waiters(t);
    while (must_wait_for_walk(t, node)) pthread_cond_wait(&t->delivered, &t->lock);
    --stop_waiters(t);
}

int detach_locked(qel_mgd_timer_tree *t) {
    if (t->attach_state == QEL_MGD_TIMER_DETACHED) return 0;
    qel_dm_timer *timer = t->qdm_timer;
    const int rc = qel_dm_timer_register(t->qdm, &timer, nullptr, nullptr);
    if (rc != 0)
        MTMR_ERROR("failed to deregister QDM for tree (%p), qdm (%p), rc (%d)", vp(t), vp(t->qdm),
                   rc);
    else
        MTMR_INFO("timer tree (%p) detached from QDM (%p)", vp(t), vp(t->qdm));
    t->attach_state = QEL_MGD_TIMER_DETACHED;
    t->qdm = 0;
    t->qdm_timer = nullptr;
    t->handler = nullptr;
    t->xd_id = 0;
    t->armed = timespec{};
    return rc;
}

int adjust(qel_mgd_timer_tree *t) {
    if (walk_under_way(t) || t->holding || t->attach_state == QEL_MGD_TIMER_DETACHED) return 0;
    const timespec now = mono_now();
    timespec remaining{};
    uint64_t wanted = 0;
    if (running(&t->hdr)) {
        remaining = left_from(t->hdr.expiry, now);
        wanted = ceil_ms(remaining);
        // Under a millisecond the QDM would take the timer as due at once
        // and the firing would find nothing due; wait a whole one instead.
        if (wanted <= 1) {
            wanted = 1;
            remaining = from_ms(1);
        }
    }
    // The time the QDM timer has left: known from the last arm while it has
    // not fired (the firing forgets it), else asked of the QDM.
    timespec left{};
    int rc = 0;
    if (!tsm::is_zero(t->armed)) {
        left = left_from(t->armed, now);
    } else {
        rc = qel_dm_timer_gettime(t->qdm, t->qdm_timer, &left);
        if (rc > 1) {
            MTMR_ERROR("failed to get the QDM remaining time for tree (%p), qdm (%p), qdm timer "
                       "(%p), rc (%d)",
                       vp(t), vp(t->qdm), vp(t->qdm_timer), rc);
            return rc;
        }
    }
    const uint64_t current = rc == 0 ? qel_timespec_to_msec64(&left) : 0;
    if (current != 0 && wanted == 0) {
        t->armed = timespec{};
        rc = qel_dm_timer_settime(t->qdm, t->qdm_timer, nullptr);
        if (rc != 0)
            MTMR_ERROR("failed to stop the QDM timer for tree (%p), qdm (%p), qdm timer (%p), "
                       "rc (%d)",
                       vp(t), vp(t->qdm), vp(t->qdm_timer), rc);
        else
            MTMR_INFO("stopping timer tree (%p) with QDM", vp(t));
        return rc;
    }
    if (current == wanted) return 0;
    rc = qel_dm_timer_settime(t->qdm, t->qdm_timer, &remaining);
    t->armed = rc == 0 ? tsm::never_zero(add(now, remaining)) : timespec{};
    if (rc != 0)
        MTMR_ERROR("failed to set the QDM timer for tree (%p), time (%d.%d), rc (%d)", vp(t),
                   int(remaining.tv_sec), int(remaining.tv_nsec), rc);
    else
        MTMR_INFO("arming timer tree (%p) with QDM for %d.%d secs", vp(t), int(remaining.tv_sec),
                  int(remaining.tv_nsec));
    return rc;
}

}  // namespace qel::mgd

using namespace qel::mgd;
namespace tsm = qel::tsm;

extern "C" {

QEL_API int qel_mgd_timer_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm,
                                     qel_mgd_timer_handler handler) {
    if (!good_tree(tree)) return EINVAL;
    if (qdm == 0 && handler == nullptr) {
        qel_mgd_timer_detach_qdm(tree);
        return 0;
    }
    {
        TreeGuard guard(as_tree(tree));
        if (as_tree(tree)->attach_state != QEL_MGD_TIMER_DETACHED) return EBUSY;
    }
    if (handler == nullptr) return EINVAL;
    return attach(tree, qdm, handler, QEL_MGD_TIMER_ATTACHED, 0);
}

QEL_API int qel_mgd_timer_xd_attach_qdm(qel_mgd_timer *tree, qel_dm_handle qdm, uint32_t xd_id) {
    if (!good_tree(tree)) return EINVAL;
    return attach(tree, qdm, nullptr, QEL_MGD_TIMER_ATTACHED_XD, xd_id);
}

QEL_API int qel_mgd_timer_detach_qdm(qel_mgd_timer *tree) {
    if (!good_tree(tree)) return EINVAL;
    TreeGuard guard(as_tree(tree));
    return detach_locked(as_tree(tree));
}

QEL_API int qel_mgd_timer_adjust_dm(qel_mgd_timer *tree) {
    if (!good_tree(tree)) return EINVAL;
    return adjust(as_tree(tree));
}

QEL_API int qel_mgd_timer_attach_other_dm(void) { return EINVAL; }

QEL_API void qel_mgd_timer_detach_other_dm(void) {}

QEL_API void qel_mgd_timer_invoke_handler(qel_mgd_timer *tree, qel_mgd_timer *leaf) {
    if (!good_tree(tree) || !good_leaf(leaf)) return;
    qel_mgd_timer_tree *t = as_tree(tree);
    MTMR_INFO("callback invoked for timer (%p) on tree (%p)", vp(leaf), vp(tree));
    const qel_mgd_timer_handler handler = t->handler;
    void *context = as_leaf(leaf)->context;
    pthread_mutex_unlock(&t->lock);
    if (handler != nullptr)
        qel::timers::call_handler([=] { handler(tree, leaf, context); }, [=](const char *what) {
            MTMR_ERROR("expiry handler of leaf (%p) on tree (%p) %s; handlers must return",
                       vp(leaf), vp(tree), what);
        });
    pthread_mutex_lock(&t->lock);
}

QEL_API void qdm_timer_handler(qel_dm_handle qdm, qel_dm_timer *timer, void *ctx) {
    auto *tree = static_cast<qel_mgd_timer *>(ctx);
    Firing firing{};
    if (!live_enter(tree, &firing)) return;
    fire(as_tree(tree), qdm, timer, &firing.scope);
    live_leave(tree, &firing);
}

}  // extern "C"
