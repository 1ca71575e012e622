// The sorted sibling lists of a managed timer tree: repositioning a node for
// a new expiry, stopping it, and finding the earliest running leaf. Every
// function here runs with the tree's lock held.
//
// A branch's running children form a list, earliest first; its first
// child's prev points to the last child, so both ends are at hand. A branch
// runs exactly while it has a running child, with its first child's expiry.
#include "mgd_timer_internal.h"

namespace qel::mgd {
namespace {

void unlink(qel_mgd_timer *branch, qel_mgd_timer *node) {
    qel_mgd_timer *&first = first_of(branch);
    if (node == first) {
        first = node->next;
        if (first != nullptr) first->prev = node->prev;  // still the last child
    } else {
        node->prev->next = node->next;
        if (node->next != nullptr)
            node->next->prev = node->prev;
        else
            first->prev = node->prev;  // node was the last child
    }
    node->prev = nullptr;
    node->next = nullptr;
}

// Links node right after `after`, or as the first child when it is null.
void insert_after(qel_mgd_timer *branch, qel_mgd_timer *node, qel_mgd_timer *after) {
    qel_mgd_timer *&first = first_of(branch);
    if (after == nullptr) {
        node->next = first;
        if (first != nullptr) {
            node->prev = first->prev;
            first->prev = node;
        } else {
            node->prev = node;
        }
        first = node;
        return;
    }
    node->prev = after;
    node->next = after->next;
    if (after->next != nullptr)
        after->next->prev = node;
    else
        first->prev = node;
    after->next = node;
}

bool parent_is_leaf(qel_mgd_timer *node) {
    if (node->parent != nullptr && !is_leaf(node->parent)) return false;
    MTMR_ERROR("broken timer (%p) parent is a leaf", vp(node));
    return true;
}

}  // namespace

void reposition(qel_mgd_timer *node, timespec t) {
    for (;;) {
        const timespec old = node->expiry;
        const bool was_running = running(node);
        if (is_leaf(node))
            MTMR_INFO("leaf (%p) started, expires at %d.%d (old time %d.%d)", vp(node),
                      int(t.tv_sec), int(t.tv_nsec), int(old.tv_sec), int(old.tv_nsec));
        if (!was_running && node->prev != nullptr) {
            MTMR_ERROR("broken timer (%p) has NZ prev pointer but is not running)", vp(node));
            return;
        }
        if (is_tree(node)) {
            node->expiry = t;
            adjust(as_tree(node));
            return;
        }
        if (parent_is_leaf(node)) return;
        qel_mgd_timer *branch = node->parent;
        qel_mgd_timer *&first = first_of(branch);
        node->expiry = t;
        const bool was_first = was_running && first == node;

        // Still between its neighbours: nothing moves.
        if (was_running && !was_first && cmp(node->prev->expiry, t) < 0 &&
            (node->next == nullptr || cmp(t, node->next->expiry) <= 0))
            return;

        // The new place is scanned for from the back, past every sibling
        // that expires later; an earlier expiry can only lie before the old
        // place, so that scan starts there.
        qel_mgd_timer *scan = nullptr;
        bool from_last = true;
        if (was_running) {
            if (cmp(t, old) <= 0) {
                from_last = false;
                scan = was_first ? nullptr : node->prev;
            }
            unlink(branch, node);
        }
        if (from_last) scan = first != nullptr ? first->prev : nullptr;
        while (scan != nullptr && cmp(scan->expiry, t) > 0)
            scan = scan == first ? nullptr : scan->prev;
        insert_after(branch, node, scan);

        if (first != node && !was_first) return;
        // The branch's expiry is its first child's; carry a change upwards.
        if (running(branch) && cmp(branch->expiry, first->expiry) == 0) return;
        t = first->expiry;
        node = branch;
    }
}

void delink(qel_mgd_timer *node) {
    for (;;) {
        if (is_leaf(node))
            MTMR_INFO("delinking timer (%p) with parent (%p), prev (%p), next (%p)", vp(node),
                      vp(node->parent), vp(node->prev), vp(node->next));
        qel_mgd_timer *branch = node->parent;
        if (node->prev == nullptr || branch == nullptr) {
            node->expiry = timespec{};
            return;
        }
        if (parent_is_leaf(node)) return;
        node->expiry = timespec{};
        const bool was_first = first_of(branch) == node;
        unlink(branch, node);
        if (!was_first) return;
        if (qel_mgd_timer *next_first = first_of(branch)) {
            reposition(branch, next_first->expiry);
            return;
        }
        node = branch;  // no running child left: the branch stops as well
    }
}

qel_mgd_timer *earliest_leaf(qel_mgd_timer *node) {
    qel_mgd_timer *cur = node;
    while (!is_leaf(cur)) {
        qel_mgd_timer *child = first_of(cur);
        if (child == nullptr) {
            MTMR_ERROR("parent (%p) running with no child", vp(cur));
            return nullptr;
        }
        if (!marked(child) || is_tree(child)) {
            MTMR_ERROR("leaf timer (%p) is not a leaf", vp(child));
            return nullptr;
        }
        cur = child;
    }
    return cur;
}

void stop_all(qel_mgd_timer *branch) {
    qel_mgd_timer_tree *t = tree_of(branch);
    // Each stop of the earliest leaf moves the tree's expiry; the QDM timer
    // is not re-armed for every one of them.
    const uint8_t holding = t->holding;
    t->holding = 1;
    while (running(branch)) {
        qel_mgd_timer *leaf = earliest_leaf(branch);
        if (leaf == nullptr) break;
        delink(leaf);
        if (running(leaf)) break;  // broken links: delink refused it
    }
    t->holding = holding;
}

}  // namespace qel::mgd
