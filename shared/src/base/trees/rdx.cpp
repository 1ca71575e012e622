// Radix tree: create and destroy, insert, delete and update, exact and
// longest-prefix lookup. Attributes are in rdx_attr.cpp, ordered stepping in
// rdx_step.cpp, the walks in rdx_walk.cpp.
#include <qel/qel_string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "rdx_internal.h"

namespace qel::rdx {

namespace {

constexpr size_t kNodeBytes = QEL_RDX_NODE_SIZE;
static_assert(sizeof(Node) == kNodeBytes, "a node fills one pool element");
static_assert(QEL_RDX_POOL_FLAGS ==
              (QEL_MEM_CHUNK_GROWABLE | QEL_MEM_CHUNK_BACKPTR | QEL_MEM_CHUNK_ZERO));

struct FreeDeleter {
    void operator()(void *p) const { qel_named_free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, FreeDeleter>;

// A key record that is not (yet) in a tree. Its key copy sits right behind
// it in the same allocation: a lookup that reads the record then finds the
// key bytes on the same cache line instead of one more pointer away.
struct KeyDeleter {
    void operator()(Key *k) const { qel_named_free(k); }
};
using KeyPtr = std::unique_ptr<Key, KeyDeleter>;

KeyPtr new_key(const Tree *t, const uint8_t *key, uint32_t prefixlen) {
    KeyPtr k(static_cast<Key *>(
        qel_named_calloc(1, sizeof(Key) + t->keylen_bytes, QEL_MEM_UTILS)));
    if (!k) return nullptr;
    k->key = reinterpret_cast<uint8_t *>(k.get() + 1);
    std::memcpy(k->key, key, t->keylen_bytes);
    k->prefixlen = prefixlen;
    return k;
}

// A node from the tree's pool, returned to it unless released.
struct NodeDeleter {
    qel_rdx_ops *ops;
    void operator()(Node *n) const { ops->node_free(ops->pool, n); }
};
using NodePtr = std::unique_ptr<Node, NodeDeleter>;

NodePtr new_node(Tree *t, uint32_t bit_index) {
    NodePtr n(static_cast<Node *>(t->ops->node_alloc(t->ops->pool)), NodeDeleter{t->ops});
    if (n) {
        *n = Node{};
        n->ops = t->ops;
        n->bit_index = bit_index;
    }
    return n;
}

Key *pick_key(const Node *n) {
    if (n->left) return n->left->key;
    if (n->right) return n->right->key;
    return n->key;
}

void set_key(Tree *t, Node *n, Key *k) {
    Key *old = n->key;
    if (old == k) return;
    if (k) key_ref(k);
    n->key = k;
    if (old) key_release(t, old);
}

// Restores the borrowed records from n upward once n's children changed.
// An entry node's record is its own, so nothing above it depends on n.
void refresh_up(Tree *t, Node *n) {
    while (!is_root(n) && !is_entry(n)) {
        Key *want = pick_key(n);
        if (want == n->key) return;
        set_key(t, n, want);
        n = n->parent;
    }
}

// Takes out a superfluous inner node that no walker stands on; its only
// child, if any, takes its place. Returns the parent.
Node *splice(Tree *t, Node *n) {
    Node *c = n->left ? n->left : n->right;
    Node *p = n->parent;
    (p->left == n ? p->left : p->right) = c;
    if (c) c->parent = p;
    Key *k = n->key;
    n->key = nullptr;
    t->ops->node_free(t->ops->pool, n);
    if (k) key_release(t, k);
    return p;
}

}  // namespace

void no_aux_destructor(qel_rdx_key *, void *) {}

uint32_t first_diff(const uint8_t *a, const uint8_t *b, uint32_t nbits) {
    const uint32_t nbytes = (nbits + 7) / 8;
    uint32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= nbytes; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) {
                const uint32_t d = i * 8 + std::countl_zero(__builtin_bswap64(x ^ y));
                return std::min(d, nbits);
            }
        }
    }
    for (; i < nbytes; ++i) {
        const auto x = static_cast<uint8_t>(a[i] ^ b[i]);
        if (x) return std::min(i * 8 + std::countl_zero(x), nbits);
    }
    return nbits;
}

void key_release(Tree *t, Key *k) {
    if (--k->refcount > 0) return;
    t->ops->aux_destructor(k, &t->ops->aux_destructor);
    KeyDeleter{}(k);
}

namespace {

// After n lost its entry or a child: splices out what became superfluous,
// from n upward, and marks what a walker still stands on.
void compact(Tree *t, Node *n) {
    while (!is_root(n) && !is_entry(n) && !(n->left && n->right)) {
        if (n->refcount > 0) {
            n->flags |= QEL_RDX_NODE_REMOVE_PENDING;
            break;
        }
        n->flags &= ~QEL_RDX_NODE_REMOVE_PENDING;
        n = splice(t, n);
    }
    refresh_up(t, n);
}

}  // namespace

void node_release(Tree *t, Node *n) {
    if (--n->refcount > 0) return;
    if (n->flags & QEL_RDX_NODE_REMOVE_PENDING) {
        n->flags &= ~QEL_RDX_NODE_REMOVE_PENDING;
        compact(t, n);
    }
}

Node *descend(const Tree *t, const uint8_t *key, uint32_t length) {
    Node *n = t->root;
    // A node at the key length has no children, so its bit is never read.
    while (n->bit_index < length) {
        Node *c = child(n, bit_at(key, n->bit_index));
        if (!c || c->bit_index > length) break;
        n = c;
    }
    return n;
}

namespace {

Node *find_exact(const Tree *t, const uint8_t *key, uint32_t prefixlen) {
    Node *n = descend(t, key, prefixlen);
    if (n->bit_index != prefixlen || !is_entry(n)) return nullptr;
    return match(n->key->key, key, prefixlen) ? n : nullptr;
}

void attach_entry(Tree *t, Node *e, KeyPtr k, void *user_data) {
    Key *rec = k.release();
    rec->node = e;
    rec->refcount = 1;
    Key *borrowed = e->key;
    e->key = rec;
    e->user_data = user_data;
    e->flags = (e->flags | QEL_RDX_NODE_ENTRY) & ~QEL_RDX_NODE_REMOVE_PENDING;
    if (borrowed) key_release(t, borrowed);
    if (!is_root(e)) refresh_up(t, e->parent);
}

// Links a new node at the place where key leaves the tree's paths. The nodes
// are taken before anything changes, so a failure leaves the tree as it was.
cerrno insert_entry(Tree *t, const uint8_t *key, uint32_t prefixlen, void *user_data) {
    if (find_exact(t, key, prefixlen)) return kExists;
    KeyPtr k = new_key(t, key, prefixlen);
    if (!k) return kNoMem;

    Node *cur = t->root;  // its path is a prefix of the key, its bit below prefixlen
    while (prefixlen > 0) {
        const unsigned dir = bit_at(key, cur->bit_index);
        Node *c = child(cur, dir);
        if (!c) {
            NodePtr e = new_node(t, prefixlen);
            if (!e) return kNoNode;
            e->parent = cur;
            child(cur, dir) = e.get();
            attach_entry(t, e.release(), std::move(k), user_data);
            return kOk;
        }
        const uint32_t m = std::min(c->bit_index, prefixlen);
        const uint32_t d = first_diff(c->key->key, key, m);
        if (d < m) {
            // The key leaves c's path at bit d: a new inner node there holds both.
            NodePtr inner = new_node(t, d);
            NodePtr e = new_node(t, prefixlen);
            if (!inner || !e) return kNoNode;
            const unsigned cdir = bit_at(c->key->key, d);
            child(inner.get(), cdir) = c;
            child(inner.get(), cdir ^ 1u) = e.get();
            inner->parent = cur;
            c->parent = inner.get();
            e->parent = inner.get();
            child(cur, dir) = inner.release();
            attach_entry(t, e.release(), std::move(k), user_data);
            return kOk;
        }
        if (c->bit_index == prefixlen) {
            attach_entry(t, c, std::move(k), user_data);
            return kOk;
        }
        if (c->bit_index > prefixlen) {
            // The key is a proper prefix of c's path: the entry goes above c.
            NodePtr e = new_node(t, prefixlen);
            if (!e) return kNoNode;
            child(e.get(), bit_at(c->key->key, prefixlen)) = c;
            c->parent = e.get();
            e->parent = cur;
            child(cur, dir) = e.get();
            attach_entry(t, e.release(), std::move(k), user_data);
            return kOk;
        }
        cur = c;
    }
    attach_entry(t, t->root, std::move(k), user_data);
    return kOk;
}

void *remove_entry(Tree *t, Node *e) {
    void *data = e->user_data;
    Key *k = e->key;
    k->node = nullptr;
    e->user_data = nullptr;
    e->flags &= ~QEL_RDX_NODE_ENTRY;
    if (is_root(e)) {
        e->key = nullptr;
        key_release(t, k);
    } else {
        // The node's own reference now counts as borrowed; compaction drops it.
        compact(t, e);
    }
    return data;
}

}  // namespace

}  // namespace qel::rdx

using namespace qel::rdx;

extern "C" {

QEL_API cerrno qel_rdx_tree_create(qel_rdx_tree **tree, const qel_rdx_tree_attr *attr) {
    if (!tree) return kInvalid;
    const uint32_t bits = attr ? attr->keylen_bits : QEL_RDX_DEFAULT_KEYLEN;
    const uint32_t chunk = attr ? attr->chunk_size : QEL_RDX_MIN_CHUNK_SIZE;
    if (bits > QEL_RDX_MAX_KEYLEN || bits % 8 != 0 || chunk < QEL_RDX_MIN_CHUNK_SIZE)
        return kInvalid;
    qel_rdx_aux_destructor_fn aux =
        attr && attr->aux_destructor ? attr->aux_destructor : no_aux_destructor;

    CPtr<Tree> t(static_cast<Tree *>(qel_named_calloc(1, sizeof(Tree), QEL_MEM_UTILS)));
    CPtr<qel_rdx_ops> ops(
        static_cast<qel_rdx_ops *>(qel_named_calloc(1, sizeof(qel_rdx_ops), QEL_MEM_UTILS)));
    if (!t || !ops) return kNoMem;
    t->keylen_bits = bits;
    t->keylen_bytes = bits / 8;
    t->aux_destructor = aux;
    t->chunk_size = chunk;
    sstrncpy(t->chunk_name, attr ? attr->chunk_name : QEL_RDX_PLAIN_CHUNK_NAME,
             sizeof t->chunk_name);

    ops->pool = qel_mem_chunk_create(QEL_RDX_NODE_SIZE, chunk, QEL_RDX_POOL_FLAGS, nullptr,
                                     QEL_RDX_POOL_ALIGNMENT, t->chunk_name);
    if (!ops->pool) return kNoMem;
    ops->node_alloc = qel_mem_chunk_malloc;
    ops->node_free = qel_mem_chunk_free;
    ops->aux_destructor = aux;
    t->ops = ops.get();

    NodePtr root = new_node(t.get(), 0);
    if (!root) {
        qel_mem_chunk_destroy(ops->pool);
        return kNoMem;
    }
    root->flags = QEL_RDX_NODE_ROOT;
    t->root = root.release();
    ops.release();
    *tree = t.release();
    return kOk;
}

QEL_API cerrno qel_rdx_tree_destroy(qel_rdx_tree **tree) {
    if (!tree || !*tree) return kInvalid;
    Tree *t = *tree;
    Node *root = t->root;
    if (root->left || root->right || is_entry(root)) return kInvalid;
    qel_rdx_ops *ops = t->ops;
    ops->node_free(ops->pool, root);
    qel_mem_chunk_destroy(ops->pool);
    qel_named_free(ops);
    qel_named_free(t);
    *tree = nullptr;
    return kOk;
}

QEL_API cerrno qel_rdx_insert(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void *user_data) {
    if (!tree || !key || !user_data || prefixlen > tree->keylen_bits) return kInvalid;
    return insert_entry(tree, bytes(key), prefixlen, user_data);
}

QEL_API cerrno qel_rdx_delete(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void **user_data) {
    if (user_data) *user_data = nullptr;
    if (!tree || !key || !user_data || prefixlen > tree->keylen_bits) return kInvalid;
    Node *e = find_exact(tree, bytes(key), prefixlen);
    if (!e) return kInvalid;
    *user_data = remove_entry(tree, e);
    return kOk;
}

QEL_API cerrno qel_rdx_update(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                              void *new_data, bool force, void **old_data) {
    if (old_data) *old_data = nullptr;
    if (!tree || !key || !new_data || !old_data || prefixlen > tree->keylen_bits)
        return kInvalid;
    // In place: the entry, its key record and any walker on it are untouched.
    if (Node *e = find_exact(tree, bytes(key), prefixlen)) {
        *old_data = e->user_data;
        e->user_data = new_data;
        return kOk;
    }
    if (!force) return kInvalid;
    return insert_entry(tree, bytes(key), prefixlen, new_data);
}

QEL_API cerrno qel_rdx_get_node(qel_rdx_tree *tree, const void *key, uint32_t prefixlen) {
    if (!tree || !key || prefixlen > tree->keylen_bits) return kInvalid;
    return find_exact(tree, bytes(key), prefixlen) ? kOk : kInvalid;
}

QEL_API cerrno qel_rdx_search_exact(qel_rdx_tree *tree, const void *key, uint32_t prefixlen,
                                    void **user_data) {
    if (user_data) *user_data = nullptr;
    if (!tree || !key || !user_data || prefixlen > tree->keylen_bits) return kInvalid;
    Node *e = find_exact(tree, bytes(key), prefixlen);
    if (!e) return kInvalid;
    *user_data = e->user_data;
    return kOk;
}

QEL_API cerrno qel_rdx_search(qel_rdx_tree *tree, const void *key, uint32_t length, void *out_key,
                              uint32_t *out_prefixlen, void **out_user_data) {
    if (!tree || !key || !out_key || !out_prefixlen || !out_user_data) return kInvalid;
    if (length > tree->keylen_bits) return kInvalid;
    const uint8_t *k = bytes(key);
    Node *n = descend(tree, k, length);
    // Every node's record carries its path, so one comparison with the
    // deepest record tells which of the entries above match.
    const uint32_t d = is_root(n) ? 0 : first_diff(k, n->key->key, n->bit_index);
    while (!is_entry(n) || n->bit_index > d) {
        if (is_root(n)) return kInvalid;
        n = n->parent;
    }
    copy_out(tree, n, out_key, out_prefixlen, out_user_data);
    return kOk;
}

}  // extern "C"
