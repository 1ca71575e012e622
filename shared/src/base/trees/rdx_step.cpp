// Radix tree stepping: first, last, next and previous entry. The order is
// the preorder of the tree with the 0-side first; the mirrored order takes
// the 1-side first.
#include <algorithm>

#include "rdx_internal.h"

namespace qel::rdx {

namespace {

// Preorder stepping with side f first (0: the order, 1: the mirrored order).
Node *after_subtree(Node *n, unsigned f) {
    while (!is_root(n)) {
        Node *p = n->parent;
        if (n == child(p, f) && child(p, f ^ 1u)) return child(p, f ^ 1u);
        n = p;
    }
    return nullptr;
}

Node *preorder_next(Node *n, unsigned f) {
    if (Node *c = child(n, f)) return c;
    if (Node *c = child(n, f ^ 1u)) return c;
    return after_subtree(n, f);
}

Node *first_entry_from(Node *n, unsigned f) {
    while (n && !is_entry(n)) n = preorder_next(n, f);
    return n;
}

// What follows an empty or passed-over child slot of cur.
Node *after_slot(Node *cur, unsigned dir, unsigned f) {
    if (dir == f && child(cur, f ^ 1u)) return child(cur, f ^ 1u);
    return after_subtree(cur, f);
}

// The first node, in preorder, whose entries all come after key/prefixlen.
Node *position_after(const Tree *t, const uint8_t *key, uint32_t prefixlen, unsigned f) {
    Node *cur = t->root;  // its path is a prefix of the key, its bit at most prefixlen
    for (;;) {
        if (cur->bit_index == prefixlen) return preorder_next(cur, f);
        const unsigned dir = bit_at(key, cur->bit_index);
        Node *c = child(cur, dir);
        if (!c) return after_slot(cur, dir, f);
        const uint32_t m = std::min(c->bit_index, prefixlen);
        const uint32_t d = first_diff(c->key->key, key, m);
        if (d < m) return bit_at(key, d) == f ? c : after_slot(cur, dir, f);
        if (c->bit_index > prefixlen) return c;  // every entry below c extends the key
        cur = c;
    }
}

// The first entry of the order (f 0) or of the mirrored order (f 1). Each
// gives its own codes for a bad call and for an empty tree: callers tell the
// two apart by them.
cerrno first_of(qel_rdx_tree *tree, unsigned f, void *out_key, uint32_t *out_prefixlen,
                void **out_user_data) {
    if (!tree || !out_key || !out_prefixlen || !out_user_data) return f == 0 ? kInvalid : kNoNode;
    Node *n = first_entry_from(tree->root, f);
    if (!n) return f == 0 ? kInvalid : kExists;
    copy_out(tree, n, out_key, out_prefixlen, out_user_data);
    return kOk;
}

cerrno step_after(qel_rdx_tree *tree, const void *key, uint32_t prefixlen, unsigned f,
                  void *out_key, uint32_t *out_prefixlen, void **out_user_data) {
    if (!tree || !key || !out_key || !out_prefixlen || !out_user_data) return kInvalid;
    if (prefixlen > tree->keylen_bits) return kInvalid;
    Node *n = first_entry_from(position_after(tree, bytes(key), prefixlen, f), f);
    if (!n) return kInvalid;
    copy_out(tree, n, out_key, out_prefixlen, out_user_data);
    return kOk;
}

}  // namespace

}  // namespace qel::rdx

using namespace qel::rdx;

extern "C" {

QEL_API cerrno qel_rdx_first_node(qel_rdx_tree *tree, void *out_key, uint32_t *out_prefixlen,
                                  void **out_user_data) {
    return first_of(tree, 0, out_key, out_prefixlen, out_user_data);
}

QEL_API cerrno qel_rdx_last_node(qel_rdx_tree *tree, void *out_key, uint32_t *out_prefixlen,
                                 void **out_user_data) {
    return first_of(tree, 1, out_key, out_prefixlen, out_user_data);
}

QEL_API cerrno qel_rdx_key_next_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                     void *out_key, uint32_t *out_prefixlen,
                                     void **out_user_data) {
    return step_after(tree, key, prefixlen, 0, out_key, out_prefixlen, out_user_data);
}

QEL_API cerrno qel_rdx_next_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                 void *out_key, uint32_t *out_prefixlen, void **out_user_data) {
    return step_after(tree, key, prefixlen, 0, out_key, out_prefixlen, out_user_data);
}

QEL_API cerrno qel_rdx_key_previous_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                         void *out_key, uint32_t *out_prefixlen,
                                         void **out_user_data) {
    return step_after(tree, key, prefixlen, 1, out_key, out_prefixlen, out_user_data);
}

QEL_API cerrno qel_rdx_previous_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                     void *out_key, uint32_t *out_prefixlen,
                                     void **out_user_data) {
    return step_after(tree, key, prefixlen, 1, out_key, out_prefixlen, out_user_data);
}

}  // extern "C"
