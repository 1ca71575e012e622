// Radix tree walks: full and subtree walks in post-order, with an optional
// condition that prunes subtrees, and the reverse walk up a key's path.
//
// A walker references the node it starts from, the node it stands on and the
// key record it hands to a visitor. The visitor may then change the tree: a
// node it makes superfluous stays linked (marked for removal) until the
// walker steps off it, so the walker always steps from a live node.
#include <qel/qel_thread.h>

#include "rdx_internal.h"

namespace qel::rdx {

namespace {

struct Walk {
    Tree *tree;
    uint32_t flags;
    qel_rdx_visit_fn visit;
    void *arg;
    qel_rdx_cond_fn cond = nullptr;
    void *cond_arg = nullptr;
    const uint8_t *key = nullptr;  // subtree walks: entries must extend key/length
    uint32_t length = 0;
};

void maybe_suspend(const Walk &w) {
    if (w.flags & (QEL_RDX_WALK_SUSPEND | QEL_RDX_WALK_SUSPEND_ALT))
        qel_thread_check_and_suspend(w.flags);
}

bool enters(const Walk &w, Node *n) {
    // The root without the zero-length entry has an empty path to offer.
    if (!w.cond || !n->key) return true;
    return w.cond(w.tree, n->key->key, n->bit_index, is_entry(n) ? n->user_data : nullptr,
                  w.cond_arg, w.arg);
}

bool wanted(const Walk &w, const Node *n) {
    if (!is_entry(n)) return false;
    if (!w.key) return true;
    return n->bit_index >= w.length && match(n->key->key, w.key, w.length);
}

int visit_entry(const Walk &w, Node *n) {
    Key *k = n->key;
    key_ref(k);  // the visitor may delete this very entry
    const int rc = w.visit(w.tree, k->key, k->prefixlen, n->user_data, w.arg);
    key_release(w.tree, k);
    return rc;
}

// The first node of n's subtree in post-order: down the 0-side where there
// is one, as far as the condition lets the walk enter.
Node *leftmost_leaf(const Walk &w, Node *n) {
    for (;;) {
        if (!enters(w, n)) return n;
        Node *c = n->left ? n->left : n->right;
        if (!c) return n;
        n = c;
    }
}

// Post-order over top's subtree; the visitor's first non-zero result.
int post_order(const Walk &w, Node *top) {
    node_ref(top);
    Node *cur = leftmost_leaf(w, top);
    node_ref(cur);
    int rc = 0;
    for (;;) {
        if (wanted(w, cur)) rc = visit_entry(w, cur);
        maybe_suspend(w);
        if (rc != 0 || cur == top) break;
        Node *p = cur->parent;
        Node *next = (cur == p->left && p->right) ? leftmost_leaf(w, p->right) : p;
        node_ref(next);  // before cur goes: compacting cur may try its parent
        node_release(w.tree, cur);
        cur = next;
    }
    node_release(w.tree, cur);
    node_release(w.tree, top);
    return rc;
}

// The node whose subtree holds exactly the entries that extend key/length,
// or NULL when there are none.
Node *subtree_top(const Tree *t, const uint8_t *key, uint32_t length) {
    Node *n = t->root;
    while (n->bit_index < length) {
        n = child(n, bit_at(key, n->bit_index));
        if (!n) return nullptr;
    }
    if (!is_root(n) && !match(n->key->key, key, length)) return nullptr;
    return n;
}

cerrno subtree_walk(Walk &w, const void *key, uint32_t length) {
    if (!w.tree || !key || !w.visit || length > w.tree->keylen_bits) return kInvalid;
    w.key = bytes(key);
    w.length = length;
    Node *top = subtree_top(w.tree, w.key, length);
    if (!top) return kOk;
    return post_order(w, top) ? kInvalid : kOk;
}

}  // namespace

}  // namespace qel::rdx

using namespace qel::rdx;

extern "C" {

QEL_API cerrno qel_rdx_tree_walk(qel_rdx_tree *tree, uint32_t flags, qel_rdx_visit_fn visit,
                                 void *arg) {
    if (!tree || !visit) return kInvalid;
    const Walk w{tree, flags, visit, arg};
    return static_cast<cerrno>(post_order(w, tree->root));
}

QEL_API cerrno qel_rdx_tree_walk_cond(qel_rdx_tree *tree, uint32_t flags, qel_rdx_visit_fn visit,
                                      void *cond_arg, qel_rdx_cond_fn cond, void *arg) {
    if (!tree || !visit || !cond) return kInvalid;
    const Walk w{tree, flags, visit, arg, cond, cond_arg};
    return static_cast<cerrno>(post_order(w, tree->root));
}

QEL_API cerrno qel_rdx_subtree_walk(qel_rdx_tree *tree, uint32_t flags, const void *key,
                                    uint32_t length, qel_rdx_visit_fn visit, void *arg) {
    Walk w{tree, flags, visit, arg};
    return subtree_walk(w, key, length);
}

QEL_API cerrno qel_rdx_subtree_walk_cond(qel_rdx_tree *tree, uint32_t flags, const void *key,
                                         uint32_t length, qel_rdx_visit_fn visit, void *cond_arg,
                                         qel_rdx_cond_fn cond, void *arg) {
    if (!cond) return kInvalid;
    Walk w{tree, flags, visit, arg, cond, cond_arg};
    return subtree_walk(w, key, length);
}

QEL_API cerrno qel_rdx_tree_walk_reverse(qel_rdx_tree *tree, uint32_t, const void *key,
                                         uint32_t length, qel_rdx_visit_fn visit, void *arg) {
    if (!tree || !key || !visit || length > tree->keylen_bits) return kInvalid;
    const uint8_t *k = bytes(key);
    const Walk w{tree, 0, visit, arg};
    // Climb from the deepest node on the key's bits to the first whose path
    // the key matches; every node above that one matches as well.
    Node *n = descend(tree, k, length);
    const uint32_t d = is_root(n) ? 0 : first_diff(k, n->key->key, n->bit_index);
    while (n->bit_index > d) n = n->parent;
    node_ref(n);
    int rc = 0;
    for (;;) {
        if (is_entry(n)) rc = visit_entry(w, n);
        if (rc != 0 || is_root(n)) break;
        Node *p = n->parent;
        node_ref(p);
        node_release(tree, n);
        n = p;
    }
    node_release(tree, n);
    return rc ? kInvalid : kOk;
}

}  // extern "C"
