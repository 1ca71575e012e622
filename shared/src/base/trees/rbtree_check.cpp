// Structure check of a red-black tree: the sentinel, the root, every node in
// order and the free list, stopping at the first damage found. The walk is
// iterative over parent links that were checked on the way down, so a
// damaged tree neither recurses deeply nor allocates.
#include <qel/qel_rbtree.h>

#include <algorithm>
#include <cstdint>

namespace {

using Node = qel_rbtree_node;

class Checker {
public:
    explicit Checker(const qel_rbtree &t) : t_(t), nil_(&t.nil) {
        qel_rbtree_counters c{};
        // Takes the full counts, since the public mirrors saturate and would no longer match a
        // very large tree.
        qel_rbtree_get_counters(&t, &c);
        active_ = c.active;
        free_ = c.free;
    }

    // The message of the first damage, or nullptr for a sound tree.
    const char *run() {
        // The sentinel is checked first because the later steps use it as their end mark and read
        // its colour and size.
        if (const char *m = sentinel()) return m;
        if (const char *m = root()) return m;
        if (const char *m = nodes()) return m;
        return free_list();
    }

private:
    bool interval() const { return t_.interval_mode; }
    static uint32_t low(uint64_t k) { return QEL_RBTREE_INT_LOW(k); }
    static uint32_t high(uint64_t k) { return QEL_RBTREE_INT_HIGH(k); }

    // Uses the rule the nodes were placed by: low endpoints in interval mode, otherwise the tree's
    // compare function.
    int order(const Node *a, const Node *b) const {
        if (interval()) return (low(a->key) > low(b->key)) - (low(a->key) < low(b->key));
        return t_.compare(a->key, b->key);
    }

    const char *sentinel() const {
        if (nil_->right != nil_) return "Right pointer invalid";
        if (nil_->left != nil_) return "Left pointer invalid";
        if (nil_->parent != nil_) return "Parent pointer invalid";
        if (nil_->free_link != nil_) return "FreeList pointer invalid";
        // The key, summary and size must stay 0 because the size sums count missing children
        // through the sentinel.
        if (nil_->key != 0) return "Key value invalid";
        if (nil_->max_subkey != 0) return "Key summary value invalid";
        if (nil_->size != 0) return "Size value invalid";
        if (nil_->color != QEL_RBTREE_BLACK) return "Color is invalid";
        return nullptr;
    }

    const char *root() const {
        const Node *r = t_.root;
        if (active_ == 0) return r != nil_ ? "Tree empty but root not NIL" : nullptr;
        // The root's size counts all linked nodes, so it must equal the number of active ones.
        if (r == nil_ || r->size != active_) return "Root size differs from active count";
        if (r->parent != nil_) return "Root node has non-NIL parent";
        if (interval()) {
            const Node *first = r;
            while (first->left != nil_) first = first->left;
            // Nodes are sorted by low endpoint, so the leftmost one has the smallest low, which
            // the root's summary must show.
            if (low(first->key) != low(r->max_subkey)) return "Smallest key is not root min subkey";
        }
        return nullptr;
    }

    // What can be told of x from x, its parent and its children.
    const char *local(const Node *x) const {
        const Node *p = x->parent;
        // Sizes must shrink strictly on the way down. This also bounds the descent, as a path
        // through wrong links cannot come back to a node it has passed.
        if (p != nil_ && p->size <= x->size) return "Parent size is wrong";
        // Checked before the walk steps down, so the later climb over parent links returns by the
        // same path.
        if (x->left != nil_ && x->left->parent != x) return "Left child has bad parent ptr";
        if (x->right != nil_ && x->right->parent != x) return "Right child has bad parent ptr";
        if (interval()) {
            if (x->left != nil_ && low(x->left->key) > low(x->key))
                return "Left child has larger key";
            if (x->right != nil_ && low(x->right->key) < low(x->key))
                return "Right child has smaller key";
            // The smallest low of a subtree lies in its left part if there is one, otherwise in
            // the node itself.
            if (x->left != nil_ && low(x->max_subkey) != low(x->left->max_subkey))
                return "Left child min subkey differs";
            if (x->left == nil_ && low(x->max_subkey) != low(x->key))
                return "Min subkey not equal to low key";
        } else {
            // In keyed mode the largest key lies at the right end, so the summary comes from the
            // right child or, without one, from the node's own key.
            if (x->right == nil_ && x->max_subkey != x->key)
                return "Max subkey not equal to high key";
            if (x->right != nil_ && x->max_subkey != x->right->max_subkey)
                return "Right child max subkey differs";
        }
        if (x->color == QEL_RBTREE_RED) {
            // Missing children need no test of their own, because the sentinel is black.
            if (x->left->color == QEL_RBTREE_RED || x->right->color == QEL_RBTREE_RED)
                return "Red node and red child (violates #3)";
            if (p->color == QEL_RBTREE_RED) return "Red node and red parent (violates #3)";
        }
        if (p != nil_ && p->left != x && p->right != x)
            return "Node is not a sibling of the parent";
        if (x->free_link != nil_) return "Node has an invalid freelist pointer";
        if (x->size == 1 && (x->left != nil_ || x->right != nil_))
            return "Leaf node has child(ren)";
        if (x->size == 0) return "Node has an invalid size (less than 1)";
        return nullptr;
    }

    // What needs x's place in order: the list links and the key order.
    const char *in_order(const Node *x, const Node *before) const {
        if (x->next != nullptr && x->next->prev != x)
            return "Previous link of next node doesn't point to us";
        if (x->prev != before || (before != nullptr && before->next != x))
            return "Next link of previous node doesn't point to us";
        // Equal neighbours are allowed, as the tree accepts duplicate keys.
        if (before != nullptr && order(before, x) > 0) return "Nodes are out of order";
        // The exact sum; local only tests that sizes shrink.
        if (x->size != 1 + x->left->size + x->right->size) return "Size value is wrong";
        return nullptr;
    }

    // Goes down the left spine from x, checking each node before it is left.
    const char *descend_left(const Node *&x) const {
        for (;;) {
            if (const char *m = local(x)) return m;
            if (x->left == nil_) return nullptr;
            x = x->left;
        }
    }

    // An in-order walk without recursion: down the left spine, visit, then into the right subtree
    // or up. For 20 over 10 and 30 it visits 10, climbs to 20, goes down to 30 and then climbs to
    // the sentinel.
    const char *nodes() const {
        if (t_.root == nil_) return nullptr;
        const Node *x = t_.root;
        const Node *before = nullptr;
        uint32_t top_high = 0;
        if (const char *m = descend_left(x)) return m;
        for (;;) {
            if (const char *m = in_order(x, before)) return m;
            // The largest high can belong to any node. With 1..9 and 5..6 the last node in order
            // ends at 6, but the root's summary must say 9.
            top_high = std::max(top_high, high(x->key));
            before = x;
            if (x->right != nil_) {
                x = x->right;
                if (const char *m = descend_left(x)) return m;
                continue;
            }
            while (x->parent != nil_ && x == x->parent->right) x = x->parent;
            // The loop above has left all subtrees that are finished. This parent is the next node
            // in order, or the sentinel when the root's right side is done.
            x = x->parent;
            if (x == nil_) break;
        }
        // The last node visited must also end the list; before is set here, since the root was not
        // the sentinel.
        if (before->next != nullptr) return "Previous link of next node doesn't point to us";
        const Node *r = t_.root;
        const bool largest_ok =
            interval() ? top_high == high(r->max_subkey) : before->key == r->max_subkey;
        if (!largest_ok) return "Largest key is not root max subkey";
        return nullptr;
    }

    const char *free_list() const {
        if (free_ == 0 && t_.free_list != nil_) return "Free list empty but not NIL";
        uint64_t seen = 0;
        for (const Node *f = t_.free_list; f != nil_; f = f->free_link) {
            // Stops a circular list: with 2 nodes recorded, the third step already reports damage.
            if (++seen > free_) return "Free node count wrong";
            if (f->parent != nil_ || f->left != nil_ || f->right != nil_)
                return "Non-nil links for free node";
        }
        // Catches a list that ends too early.
        if (seen != free_) return "Free node count wrong";
        return nullptr;
    }

    const qel_rbtree &t_;
    const Node *nil_;
    uint64_t active_ = 0;
    uint64_t free_ = 0;
};

}  // namespace

extern "C" {

QEL_API bool qel_rbtree_valid(qel_rbtree *tree, int flag, const char *label) {
    (void)flag;
    (void)label;
    if (tree == nullptr) return false;
    // Cleared first, then set to the first message found. The messages are string literals, so
    // nobody has to free them.
    tree->last_error = nullptr;
    tree->last_error = Checker(*tree).run();
    return tree->last_error == nullptr;
}

}  // extern "C"
