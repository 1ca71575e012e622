// Intrusive red-black tree with an in-order list, subtree summaries, protect
// counts and a free list of parked nodes. Each tree owns its sentinel, so
// the scratch write that delete makes to the sentinel's parent stays inside
// one tree. The public record's counters are mirrors that saturate; the
// full counts live in a private tail of the same allocation.
#include <qel/qel_mem.h>
#include <qel/qel_rbtree.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace {

using Node = qel_rbtree_node;

// The two process-wide debug switches a tree can refer to; never written.
const bool kDebugOn = true;
const bool kDebugOff = false;

struct Tree {
    qel_rbtree pub;  // first: a qel_rbtree * is a Tree *
    // The counts of record. Code changes these first and copies them to the public fields; a
    // mirror that has saturated can no longer be counted down correctly.
    qel_rbtree_counters full;
};
// The casts in impl() need the public record at offset zero of a standard-layout type; reordering
// the members would break them.
static_assert(std::is_standard_layout_v<Tree> && offsetof(Tree, pub) == 0);

Tree &impl(qel_rbtree *t) { return *reinterpret_cast<Tree *>(t); }
const Tree &impl(const qel_rbtree *t) { return *reinterpret_cast<const Tree *>(t); }

// Looks at the low 32 bits alone, so 0x100000005 and 5 compare equal. The two comparisons give -1,
// 0 or 1 without the wrap-around a subtraction could have.
int compare_u32(uint64_t a, uint64_t b) {
    const auto x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
    return (x > y) - (x < y);
}

// Compares the low halves but stores the whole chosen value; on a tie a wins.
void max_u32(uint64_t *result, uint64_t a, uint64_t b) {
    *result = static_cast<uint32_t>(a) >= static_cast<uint32_t>(b) ? a : b;
}

template <class T>
void mirror(T &field, uint64_t value) {
    // Clamps instead of truncating: for a 16-bit unsigned field 70000 is stored as 65535, where a
    // plain cast would store 4464.
    constexpr uint64_t top = std::numeric_limits<T>::max();
    field = static_cast<T>(value > top ? top : value);
}

uint32_t low_of(uint64_t k) { return QEL_RBTREE_INT_LOW(k); }
uint32_t high_of(uint64_t k) { return QEL_RBTREE_INT_HIGH(k); }

// Orders used by the descents; the common 32-bit case avoids the indirect
// call. Keyed searches and plain inserts use the tree's compare function,
// interval inserts and walks in interval mode the low endpoints.
struct U32Order {
    int operator()(uint64_t a, uint64_t b) const { return compare_u32(a, b); }
    void max(uint64_t *r, uint64_t a, uint64_t b) const { max_u32(r, a, b); }
};
struct LowOrder {
    int operator()(uint64_t a, uint64_t b) const {
        const uint32_t x = low_of(a), y = low_of(b);
        return (x > y) - (x < y);
    }
};
struct FnOrder {
    qel_rbtree_compare_fn compare;
    qel_rbtree_max_fn max_fn;
    int operator()(uint64_t a, uint64_t b) const { return compare(a, b); }
    void max(uint64_t *r, uint64_t a, uint64_t b) const { max_fn(r, a, b); }
};

template <class F>
decltype(auto) with_key_order(const qel_rbtree &t, F &&f) {
    // Both functions must be the defaults. If just one has been replaced, the generic order is
    // used so that the replacement is called.
    if (t.compare == compare_u32 && t.max == max_u32) return f(U32Order{});
    return f(FnOrder{t.compare, t.max});
}

template <class F>
decltype(auto) with_tree_order(const qel_rbtree &t, F &&f) {
    // In interval mode the compare function does not describe the shape of the tree, which was
    // built by low endpoint, so a descent by key would take wrong turns.
    if (t.interval_mode) return f(LowOrder{});
    return with_key_order(t, std::forward<F>(f));
}

// A sentinel is known by being its own parent, which lets code without a tree pointer recognise
// it. The test fails while erase has the sentinel's parent in use as scratch.
bool is_sentinel(const Node *n) { return n->parent == n; }
// A linked node counts itself, so its size is at least 1; park sets it to 0. The walk and the
// delete check rely on this.
bool in_tree(const Node *n) { return n->size != 0; }

// The tree whose sentinel n (or the root above n) leads to.
qel_rbtree *tree_of(Node *n) {
    while (!is_sentinel(n)) n = n->parent;
    // The sentinel is a member of the record, so stepping back by its offset gives the tree. A
    // parked node gets there in one step because park points its parent at the sentinel.
    return reinterpret_cast<qel_rbtree *>(reinterpret_cast<char *>(n) - offsetof(qel_rbtree, nil));
}

// Expects a real node, not the sentinel, for which it would return the sentinel itself.
Node *leftmost(Node *n) {
    while (!is_sentinel(n->left)) n = n->left;
    return n;
}

void run_debug_check(qel_rbtree *t, const char *label) {
    // The result is dropped; what the check found stays in the tree's last_error until the next
    // check overwrites it. Each check walks the whole tree, so it costs time in proportion to the
    // node count.
    if (*t->debug) qel_rbtree_valid(t, 0, label);
}

// A view that does the structural work on one tree.
class RbTree {
public:
    explicit RbTree(qel_rbtree *t) : t_(impl(t)), pub_(*t), nil_(&t->nil) {}

    // Summaries and sizes are updated on the way down, before the node is linked. This needs no
    // undo step, since nothing between the descent and the link can refuse the node.
    void insert_keyed(uint64_t key, Node *z) {
        prepare(z, key);
        with_key_order(pub_, [&](auto order) {
            descend_and_link(z, [&](Node *x) {
                ++x->size;
                order.max(&x->max_subkey, x->max_subkey, key);
                // Strictly less goes left, so an equal key goes right and lands after the equal
                // nodes already present. Duplicates therefore stand in the order they were
                // inserted.
                return order(key, x->key) < 0;
            });
        });
        finish_insert(z);
    }

    void insert_interval(uint32_t low, uint32_t high, Node *z) {
        const uint64_t key = QEL_RBTREE_INT_KEY(low, high);
        prepare(z, key);
        descend_and_link(z, [&](Node *x) {
            ++x->size;
            // An interval summary holds the smallest low and the largest high of the subtree,
            // possibly from different nodes. Adding 2..9 under a summary of 4..6 gives 2..9;
            // adding 5..8 gives 4..8.
            x->max_subkey = QEL_RBTREE_INT_KEY(std::min(low_of(x->max_subkey), low),
                                               std::max(high_of(x->max_subkey), high));
            // Ordered by low endpoint alone; intervals with the same low go right whatever their
            // high is.
            return low < low_of(x->key);
        });
        finish_insert(z);
    }

    // Works in a fixed order: leave the list, splice the tree, repair sizes and summaries, repair
    // colours, restore the sentinel, then park the node. The colour repair rotates, and a rotation
    // recomputes from child data that must already be right.
    void erase(Node *z) {
        unlink_in_order(z);
        Node *y = z;
        // Colour of the node that leaves its position, not always that of z: with two children it
        // is the successor's, because the successor then takes over z's colour.
        uint32_t removed_color = y->color;
        Node *x;
        if (z->left == nil_) {
            x = z->right;
            transplant(z, z->right);
        } else if (z->right == nil_) {
            x = z->left;
            transplant(z, z->left);
        } else {
            // With two children the in-order successor takes z's place. It has no left child, so
            // its right child can simply move up into its old position.
            y = leftmost(z->right);
            removed_color = y->color;
            x = y->right;
            if (y->parent == z) {
                x->parent = y;  // may be the sentinel: scratch for the repair
            } else {
                // This also sets the parent of x, even when x is the sentinel, so update_path and
                // erase_fixup know where the gap is.
                transplant(y, y->right);
                y->right = z->right;
                y->right->parent = y;
            }
            transplant(z, y);
            y->left = z->left;
            y->left->parent = y;
            y->color = z->color;
            bump(t_.full.splices, pub_.splice_count);
        }
        // Starts at the lowest node that lost a descendant. The successor now stands where z
        // stood, so z's old summary is passed along: that is the value z's ancestors were computed
        // from.
        update_path(x->parent, y != z ? y : nullptr, z->max_subkey);
        // Taking out a red node leaves the black count of every path as it was; taking out a black
        // one leaves the paths through x one short.
        if (removed_color == QEL_RBTREE_BLACK) erase_fixup(x);
        // Ends the scratch use. Without this is_sentinel would fail for this tree, and loops that
        // stop on it would run past the end.
        nil_->parent = nil_;

        t_.full.active--;
        mirror(pub_.active_count, t_.full.active);
        bump(t_.full.deleted, pub_.deleted_count);
        // Comes last because z's old summary and links are read above and park overwrites them.
        park(z);
    }

    // Keyed search with the duplicate step: among equal keys prefer a
    // neighbour of the first equal node met, as the in-order list has it.
    Node *search(uint64_t key) {
        bump(t_.full.keyed_requests, pub_.keyed_requests);
        uint64_t visited = 0;
        // The return type is spelled out because the body returns both a node pointer and nullptr,
        // which could not be deduced as one type.
        Node *found = with_key_order(pub_, [&](auto order) -> Node * {
            Node *x = pub_.root;
            while (x != nil_) {
                ++visited;
                const int c = order(x->key, key);
                if (c > 0) {
                    x = x->left;
                } else if (c < 0) {
                    x = x->right;
                } else {
                    // After rotations equal keys can lie on both sides of this node. If the left
                    // child is equal, everything to the right of that child is equal too, so its
                    // rightmost node is the direct predecessor.
                    if (x->left != nil_ && order(x->left->key, key) == 0) {
                        x = x->left;
                        for (++visited; x->right != nil_; ++visited) x = x->right;
                    } else if (x->right != nil_ && order(x->right->key, key) == 0) {
                        x = x->right;
                        for (++visited; x->left != nil_; ++visited) x = x->left;
                    }
                    return x;
                }
            }
            return nullptr;
        });
        count_keyed(visited);
        return found;
    }

    // Equal node, else the nearest after (lexical) or before (best).
    Node *neighbour(uint64_t key, bool after) {
        uint64_t visited = 0;
        Node *found = with_key_order(pub_, [&](auto order) -> Node * {
            Node *remembered = nullptr;
            Node *x = pub_.root;
            while (x != nil_) {
                ++visited;
                const int c = order(x->key, key);
                if (c == 0) return x;
                if (c > 0) {
                    if (after) remembered = x;
                    x = x->left;
                } else {
                    if (!after) remembered = x;
                    x = x->right;
                }
            }
            return remembered;
        });
        count_keyed(visited);
        return found;
    }

    // The query packs both endpoints like a key. At most one path is followed, and the result is
    // some overlapping interval, not necessarily the first in order.
    Node *interval_search(uint32_t query) {
        bump(t_.full.int_requests, pub_.int_requests);
        const uint32_t qlow = low_of(query), qhigh = high_of(query);
        auto overlaps = [&](const Node *n) {
            // Endpoints are inclusive: 3..5 and 5..9 overlap.
            return low_of(n->key) <= qhigh && qlow <= high_of(n->key);
        };
        auto excluded = [&](const Node *n) {
            // The whole subtree lies before or after the query. The summary is a hull, so passing
            // this test does not promise a match.
            return high_of(n->max_subkey) < qlow || low_of(n->max_subkey) > qhigh;
        };
        uint64_t visited = 0;
        Node *found = nullptr;
        for (Node *x = pub_.root; x != nil_;) {
            ++visited;
            if (overlaps(x)) {
                found = x;
                break;
            }
            if (excluded(x)) break;
            // Going left is enough when some interval there ends at or after qlow. If none there
            // overlaps, that one starts after qhigh, and all lows on the right are at least as
            // large. Otherwise no left interval reaches the query: for 5..6, a left side ending at
            // 3 is skipped.
            x = (x->left != nil_ && high_of(x->left->max_subkey) >= qlow) ? x->left : x->right;
        }
        t_.full.int_nodes += visited;
        mirror(pub_.int_nodes, t_.full.int_nodes);
        raise(t_.full.int_max_nodes, pub_.int_max_nodes, visited);
        raise(t_.full.max_search_nodes, pub_.max_search_nodes, visited);
        return found;
    }

    // Leftmost node whose key is not before key, in the tree's order.
    Node *lower_bound(uint64_t key) {
        // Equal nodes also turn left, so the leftmost of several equal keys is returned; nullptr
        // means that all keys come before the given one.
        return with_tree_order(pub_, [&](auto order) -> Node * {
            Node *best = nullptr;
            for (Node *x = pub_.root; x != nil_;) {
                if (order(x->key, key) >= 0) {
                    best = x;
                    x = x->left;
                } else {
                    x = x->right;
                }
            }
            return best;
        });
    }

private:
    template <class T>
    static void bump(uint64_t &full, T &field) {
        mirror(field, ++full);
    }
    template <class T>
    static void raise(uint64_t &full, T &field, uint64_t value) {
        // The mirror is touched only when a new peak is reached.
        if (value > full) mirror(field, full = value);
    }

    void count_keyed(uint64_t visited) {
        t_.full.keyed_nodes += visited;
        mirror(pub_.keyed_nodes, t_.full.keyed_nodes);
        raise(t_.full.keyed_max_nodes, pub_.keyed_max_nodes, visited);
        raise(t_.full.max_search_nodes, pub_.max_search_nodes, visited);
    }

    void prepare(Node *z, uint64_t key) {
        // All old links are overwritten, so the node must not be linked in a tree or waiting on a
        // free list at this point; either structure would be cut.
        z->parent = z->left = z->right = z->free_link = nil_;
        z->next = z->prev = nullptr;
        z->key = key;
        z->max_subkey = key;
        z->size = 1;
        z->color = QEL_RBTREE_RED;
        // Starts without holders; protection held from before the insert is dropped.
        z->protect = 0;
    }

    // go_left(x) updates x's summary for the new node and tells the side.
    template <class GoLeft>
    void descend_and_link(Node *z, GoLeft go_left) {
        // Staying at the sentinel means the tree was empty, and z becomes the root with no list
        // neighbours.
        Node *parent = nil_;
        bool left = false;
        for (Node *x = pub_.root; x != nil_;) {
            parent = x;
            left = go_left(x);
            x = left ? x->left : x->right;
        }
        z->parent = parent;
        if (parent == nil_) {
            pub_.root = z;
        } else if (left) {
            parent->left = z;
            // The parent had no left child, so its list predecessor is also z's. Inserting 15 as
            // left child of 20 after 10 gives 10, 15, 20 without a search.
            z->next = parent;
            z->prev = parent->prev;
            if (parent->prev != nullptr) parent->prev->next = z;
            parent->prev = z;
        } else {
            parent->right = z;
            // Mirror case: the parent had no right child, so z goes directly between it and its
            // old successor.
            z->prev = parent;
            z->next = parent->next;
            if (parent->next != nullptr) parent->next->prev = z;
            parent->next = z;
        }
    }

    void finish_insert(Node *z) {
        bump(t_.full.active, pub_.active_count);
        bump(t_.full.inserted, pub_.inserted_count);
        insert_fixup(z);
    }

    // Depends on both children being up to date, so callers work from the bottom up. The
    // sentinel's size of 0 makes missing children add nothing.
    void recompute(Node *x) {
        x->size = 1 + x->left->size + x->right->size;
        if (pub_.interval_mode) {
            uint32_t lo = low_of(x->key), hi = high_of(x->key);
            for (const Node *c : {x->left, x->right}) {
                // The sentinel's summary of 0 would pull the smallest low down to 0.
                if (c == nil_) continue;
                lo = std::min(lo, low_of(c->max_subkey));
                hi = std::max(hi, high_of(c->max_subkey));
            }
            x->max_subkey = QEL_RBTREE_INT_KEY(lo, hi);
        } else {
            // The sentinel's summary of 0 is no key, so absent children are skipped.
            uint64_t m = x->key;
            // The result starts as the node's own key and is both input and output, so the max
            // function must allow its result to be the place a value was read from.
            if (x->left != nil_) pub_.max(&m, m, x->left->max_subkey);
            if (x->right != nil_) pub_.max(&m, m, x->right->max_subkey);
            x->max_subkey = m;
        }
    }

    // After a removal every node from p up to the root has lost one node
    // of its subtree. Summaries are recomputed until one comes out unchanged;
    // above it only the size drops, except at the spliced successor, which
    // took the removed node's place (and is compared with its summary).
    void update_path(Node *p, const Node *spliced, uint64_t removed_summary) {
        bool changing = true;
        for (; p != nil_; p = p->parent) {
            if (changing || p == spliced) {
                // The spliced node's own old summary described its former position. Comparing with
                // the removed node's tells whether the ancestors above still hold a true value.
                const uint64_t before = p == spliced ? removed_summary : p->max_subkey;
                recompute(p);
                changing = p->max_subkey != before;
            } else {
                // A node's summary depends on its key and its children's summaries, so with an
                // unchanged child only the count is stale.
                --p->size;
            }
        }
    }

    void replace_child(Node *parent, Node *old_child, Node *new_child) {
        if (parent == nil_)
            pub_.root = new_child;
        else if (old_child == parent->left)
            parent->left = new_child;
        else
            parent->right = new_child;
    }

    void rotate_left(Node *x) {
        Node *y = x->right;
        x->right = y->left;
        // The guard keeps the sentinel's parent from being overwritten; during erase it may still
        // hold the position of x.
        if (y->left != nil_) y->left->parent = x;
        y->parent = x->parent;
        replace_child(x->parent, x, y);
        y->left = x;
        x->parent = y;
        rotated(x, y);
    }

    void rotate_right(Node *x) {
        Node *y = x->left;
        x->left = y->right;
        if (y->right != nil_) y->right->parent = x;
        y->parent = x->parent;
        replace_child(x->parent, x, y);
        y->right = x;
        x->parent = y;
        rotated(x, y);
    }

    void rotated(Node *lower, Node *upper) {
        // The lower node first, since the upper one now counts it. In the chain 10, 20, 30,
        // rotating left at 10 gives 10 size 1 and then 20 size 3. Nodes further up keep their
        // values because the set of nodes below them is the same.
        recompute(lower);
        recompute(upper);
        bump(t_.full.rotations, pub_.rotation_count);
    }

    // The new red node can break just one rule, a red parent. Inserting 10, 20, 30 leaves 30 under
    // red 20 with a black sentinel as uncle: 20 turns black, 10 red, and a left rotation at 10
    // makes 20 the root.
    void insert_fixup(Node *z) {
        while (z->parent->color == QEL_RBTREE_RED) {
            Node *p = z->parent;
            // A red parent is not the root, so the grandparent is a real node.
            Node *g = p->parent;
            const bool p_left = p == g->left;
            Node *uncle = p_left ? g->right : g->left;
            if (uncle->color == QEL_RBTREE_RED) {
                // Recolouring keeps the black counts but may give the grandparent a red parent, so
                // the check resumes there.
                p->color = uncle->color = QEL_RBTREE_BLACK;
                g->color = QEL_RBTREE_RED;
                z = g;
                continue;
            }
            // An inner grandchild is first turned into an outer one. The rotation swaps the roles
            // of z and p, hence the fresh read of p; g stays the same.
            if (z == (p_left ? p->right : p->left)) {
                z = p;
                p_left ? rotate_left(z) : rotate_right(z);
                p = z->parent;
            }
            p->color = QEL_RBTREE_BLACK;
            g->color = QEL_RBTREE_RED;
            p_left ? rotate_right(g) : rotate_left(g);
        }
        // Needed for a first node, which arrives red, and when recolouring has reached the root.
        pub_.root->color = QEL_RBTREE_BLACK;
    }

    // Moves only the link from above; u's children and v's own are the caller's concern.
    void transplant(Node *u, Node *v) {
        replace_child(u->parent, u, v);
        v->parent = u->parent;  // also for the sentinel
    }

    // x stands for a position whose paths lack one black node. The loop moves the shortage upward
    // or settles it with rotations. Since x may be the sentinel, its parent field is the way back
    // into the tree.
    void erase_fixup(Node *x) {
        while (x != pub_.root && x->color == QEL_RBTREE_BLACK) {
            Node *p = x->parent;
            const bool x_left = x == p->left;
            Node *w = x_left ? p->right : p->left;
            // A red sibling is rotated above p, which gives x a black sibling and leaves the
            // remaining cases to handle.
            if (w->color == QEL_RBTREE_RED) {
                w->color = QEL_RBTREE_BLACK;
                p->color = QEL_RBTREE_RED;
                x_left ? rotate_left(p) : rotate_right(p);
                w = x_left ? p->right : p->left;
            }
            Node *near = x_left ? w->left : w->right;
            Node *far = x_left ? w->right : w->left;
            if (near->color == QEL_RBTREE_BLACK && far->color == QEL_RBTREE_BLACK) {
                // With two black children the sibling can turn red. Both sides of p are then
                // equally short, so the problem moves up to p.
                w->color = QEL_RBTREE_RED;
                x = p;
                continue;
            }
            // Only the near child is red here. The rotation brings it up as the new sibling with a
            // red far child, as the last step needs.
            if (far->color == QEL_RBTREE_BLACK) {
                near->color = QEL_RBTREE_BLACK;
                w->color = QEL_RBTREE_RED;
                x_left ? rotate_right(w) : rotate_left(w);
                w = x_left ? p->right : p->left;
                far = x_left ? w->right : w->left;
            }
            w->color = p->color;
            p->color = QEL_RBTREE_BLACK;
            far->color = QEL_RBTREE_BLACK;
            x_left ? rotate_left(p) : rotate_right(p);
            // The shortage is settled, and setting x to the root ends the loop.
            x = pub_.root;
        }
        // Either x was red and takes up the missing black, or it is the root, where black costs no
        // path an advantage.
        x->color = QEL_RBTREE_BLACK;
    }

    static void unlink_in_order(Node *z) {
        if (z->prev != nullptr) z->prev->next = z->next;
        if (z->next != nullptr) z->next->prev = z->prev;
        // Clearing both links means callers that delete while iterating must save next beforehand.
        z->next = z->prev = nullptr;
    }

    // The key is left in place because a walk may still need it to find its way back. The protect
    // count is kept too, so a held node is parked but not handed out.
    void park(Node *z) {
        z->max_subkey = 0;
        z->size = 0;
        z->parent = z->left = z->right = nil_;
        // Pushed at the head, so the latest parked node is the first one considered for reuse.
        z->free_link = pub_.free_list;
        pub_.free_list = z;
        bump(t_.full.free, pub_.free_count);
    }

    Tree &t_;
    qel_rbtree &pub_;
    Node *nil_;
};

uint64_t key_for_mode(const qel_rbtree *t, uint64_t key) {
    // In 32-bit mode the insert and the keyed searches store and look up the same reduced key:
    // 0x100000007 becomes 7.
    return t->mode_32bit ? (key & 0xffffffffu) : key;
}

void pin(Node *n) {
    if (n != nullptr) qel_rbtree_node_protect(n, true);
}

void unpin(Node *n) {
    if (n != nullptr) qel_rbtree_node_protect(n, false);
}

// Visits from cur in order. The visitor may delete any node, so the walk
// holds both nodes it reads afterwards and picks its way on from whichever
// is still in the tree.
int walk(qel_rbtree_visit_fn visitor, void *arg, Node *cur, bool stop_on_false) {
    while (cur != nullptr) {
        // Saved before the call, because deleting cur clears its links.
        Node *next = cur->next;
        // A deleted node goes to the free list, where a protected one is neither reused nor freed.
        // That keeps both nodes readable after the visitor returns.
        pin(cur);
        pin(next);
        const bool go_on = visitor(cur, arg);
        unpin(cur);
        unpin(next);
        if (!go_on && stop_on_false) return 0;
        // Reads the link again rather than using the saved next, so changes the visitor made right
        // after cur are seen.
        if (in_tree(cur))
            cur = cur->next;
        else if (next == nullptr)
            cur = nullptr;
        else if (in_tree(next))
            cur = next;
        else
            cur = RbTree(tree_of(next)).lower_bound(next->key);
    }
    return 1;
}

Node *first_under(Node **root_cell) {
    // An empty tree has its sentinel as root, so there is nothing to visit.
    if (root_cell == nullptr || *root_cell == nullptr || is_sentinel(*root_cell)) return nullptr;
    return leftmost(*root_cell);
}

}  // namespace

extern "C" {

QEL_API qel_rbtree *qel_rbtree_create(void *owner, const char *name, const char *kind,
                                      qel_rbtree_key_print_fn key_print) {
    if (owner == nullptr || name == nullptr || kind == nullptr) return nullptr;
    // The code below relies on zeroed memory: the sentinel's key, size and summary, the counters
    // and the interval flag are not set explicitly.
    auto *t = static_cast<Tree *>(qel_named_calloc(1, sizeof(Tree), QEL_MEM_UTILS));
    if (t == nullptr) return nullptr;
    // A first pass that only measures. For the name "jobs" and kind "timer" the text "jobs timer
    // RBTree" has 17 characters, so 18 bytes are requested.
    const int len = std::snprintf(nullptr, 0, "%s %s RBTree", name, kind);
    auto *full_name =
        len < 0
            ? nullptr
            : static_cast<char *>(qel_named_malloc(static_cast<size_t>(len) + 1, QEL_MEM_UTILS));
    if (full_name == nullptr) {
        qel_named_free(t);
        return nullptr;
    }
    std::snprintf(full_name, static_cast<size_t>(len) + 1, "%s %s RBTree", name, kind);

    qel_rbtree &p = t->pub;
    Node *nil = &p.nil;
    nil->parent = nil->left = nil->right = nil->free_link = nil;
    nil->color = QEL_RBTREE_BLACK;
    p.root = p.free_list = nil;
    p.key_print = key_print != nullptr ? key_print : qel_rbtree_key_print_ulong;
    p.mode_32bit = true;
    p.max = max_u32;
    p.compare = compare_u32;
    p.owner = owner;
    // The name and kind pointers are stored as given, so both strings must outlive the tree; only
    // full_name is the tree's own copy.
    p.name = name;
    p.kind = kind;
    p.full_name = full_name;
    p.debug = &kDebugOff;
    return &p;
}

QEL_API void qel_rbtree_non_32bit(qel_rbtree *tree, qel_rbtree_max_fn max,
                                  qel_rbtree_compare_fn compare) {
    if (tree == nullptr || max == nullptr || compare == nullptr) return;
    // Nodes already linked were placed by the old order, so the request is ignored unless the tree
    // is empty. Call it before the first insert.
    if (impl(tree).full.active != 0) return;
    tree->mode_32bit = false;
    tree->max = max;
    tree->compare = compare;
}

QEL_API qel_rbtree_node *qel_rbtree_insert(uint64_t key, qel_rbtree *tree, qel_rbtree_node *node) {
    if (tree == nullptr || node == nullptr || node == &tree->nil) return nullptr;
    // The flag holds for the whole tree and steers summaries, walks and checks, so one tree should
    // hold either keyed or interval nodes, not both.
    tree->interval_mode = false;
    RbTree(tree).insert_keyed(key_for_mode(tree, key), node);
    run_debug_check(tree, "qel_rbtree_insert");
    return node;
}

QEL_API qel_rbtree_node *qel_rbtree_int_insert(uint32_t low, uint32_t high, qel_rbtree *tree,
                                               qel_rbtree_node *node) {
    if (tree == nullptr || node == nullptr || node == &tree->nil) return nullptr;
    run_debug_check(tree, "start of qel_rbtree_int_insert");
    tree->interval_mode = true;
    // Endpoints are cut to 16 bits before the zero test below. A high of 0 stands for a single
    // point: low 7, high 0 is stored as 7..7.
    low &= 0xffffu;
    high &= 0xffffu;
    RbTree(tree).insert_interval(low, high == 0 ? low : high, node);
    run_debug_check(tree, "end of qel_rbtree_int_insert");
    return node;
}

QEL_API qel_rbtree_node *qel_rbtree_delete(qel_rbtree *tree, qel_rbtree_node *node) {
    // A parked node has size 0, so deleting the same node twice returns nullptr and changes
    // nothing.
    if (tree == nullptr || node == nullptr || is_sentinel(node) || !in_tree(node)) return nullptr;
    run_debug_check(tree, "pre-qel_rbtree_delete");
    RbTree(tree).erase(node);
    run_debug_check(tree, "qel_rbtree_delete");
    // The node returned is already on the tree's free list and still belongs to the tree; the
    // caller must not free it.
    return node;
}

QEL_API qel_rbtree_node *qel_rbtree_search(qel_rbtree *tree, uint64_t key) {
    if (tree == nullptr) return nullptr;
    return RbTree(tree).search(key_for_mode(tree, key));
}

QEL_API qel_rbtree_node *qel_rbtree_int_search(qel_rbtree *tree, uint32_t query) {
    if (tree == nullptr) return nullptr;
    return RbTree(tree).interval_search(query);
}

QEL_API qel_rbtree_node *qel_rbtree_lexi_node(qel_rbtree *tree, uint64_t key) {
    if (tree == nullptr) return nullptr;
    return RbTree(tree).neighbour(key_for_mode(tree, key), true);
}

QEL_API qel_rbtree_node *qel_rbtree_best_node(qel_rbtree *tree, uint64_t key) {
    if (tree == nullptr) return nullptr;
    return RbTree(tree).neighbour(key_for_mode(tree, key), false);
}

QEL_API qel_rbtree_node *qel_rbtree_first_node(qel_rbtree *tree) {
    if (tree == nullptr) return nullptr;
    return first_under(&tree->root);
}

QEL_API qel_rbtree_node *qel_rbtree_next_node(qel_rbtree_node *node) {
    if (node == nullptr || is_sentinel(node)) return nullptr;
    return node->next;
}

QEL_API int qel_rbtree_for_each_node(qel_rbtree_visit_fn visitor, void *arg, qel_rbtree_node **root,
                                     bool protect) {
    (void)protect;  // the walk always protects what it reads after the visitor
    if (visitor == nullptr) return 1;
    // The visitor's result is ignored here, so the walk goes on to the end and returns 1.
    return walk(visitor, arg, first_under(root), false);
}

QEL_API int qel_rbtree_for_each_node_til_false(qel_rbtree_visit_fn visitor, void *arg,
                                               qel_rbtree_node **root, qel_rbtree_node *start,
                                               bool protect) {
    (void)protect;
    if (visitor == nullptr) return 1;
    // A start node that is no longer linked counts as a finished walk. The return value is 0 only
    // when the visitor returned false.
    if (start != nullptr && (is_sentinel(start) || !in_tree(start))) return 1;
    return walk(visitor, arg, start != nullptr ? start : first_under(root), true);
}

// Holds are counted, so two protects need two releases. Releasing at 0 stays at 0, and the result
// tells whether any hold remains.
QEL_API bool qel_rbtree_node_protect(qel_rbtree_node *node, bool on) {
    if (node == nullptr) return false;
    // A count that reached the top has lost track of its holders: keep it
    // there rather than let the node be reused under one of them.
    if (node->protect != QEL_RBTREE_PROTECT_MAX) {
        if (on)
            ++node->protect;
        else if (node->protect != 0)
            --node->protect;
    }
    return node->protect != 0;
}

QEL_API bool qel_rbtree_node_protected(const qel_rbtree_node *node) {
    return node != nullptr && node->protect != 0;
}

QEL_API qel_rbtree_node *qel_rbtree_get_free_node(qel_rbtree *tree) {
    if (tree == nullptr) return nullptr;
    Node *nil = &tree->nil;
    // Follows the address of each link, so the head and a later entry are removed in the same way.
    for (Node **link = &tree->free_list; *link != nil; link = &(*link)->free_link) {
        Node *n = *link;
        if (n->protect != 0) continue;
        *link = n->free_link;
        // The node is now off the list and out of the free count, so the tree will not release it
        // unless it is inserted and deleted again.
        n->free_link = nil;
        Tree &t = impl(tree);
        mirror(tree->free_count, --t.full.free);
        return n;
    }
    // The list is empty or each parked node is held, so the caller has to supply a new node.
    return nullptr;
}

QEL_API bool qel_rbtree_trim_free_list(qel_rbtree *tree) {
    if (tree == nullptr) return false;
    Node *nil = &tree->nil;
    Tree &t = impl(tree);
    for (Node **link = &tree->free_list; *link != nil;) {
        Node *n = *link;
        if (n->protect != 0) {
            link = &n->free_link;
            continue;
        }
        *link = n->free_link;
        // Nodes are released with std::free, so each node handed to insert must be the start of a
        // block from malloc or its relatives.
        std::free(n);
        --t.full.free;
        ++t.full.returned;
    }
    mirror(tree->free_count, t.full.free);
    mirror(tree->returned_count, t.full.returned);
    // True means that protected nodes were left behind.
    return t.full.free != 0;
}

QEL_API int qel_rbtree_released_node_count(const qel_rbtree *tree) {
    if (tree == nullptr) return 0;
    int n = 0;
    // Skips held nodes, so this can be less than the free node count, which includes them.
    for (const Node *f = tree->free_list; f != &tree->nil; f = f->free_link)
        if (f->protect == 0) ++n;
    return n;
}

QEL_API int qel_rbtree_free_node_count(const qel_rbtree *tree) {
    if (tree == nullptr) return 0;
    return static_cast<int>(std::min<uint64_t>(impl(tree).full.free, INT32_MAX));
}

QEL_API bool qel_rbtree_node_deleted(const qel_rbtree *tree, const qel_rbtree_node *node) {
    if (tree == nullptr || node == nullptr) return false;
    // The count bounds the loop, so it ends even if the list were to run in a circle.
    uint64_t left = impl(tree).full.free;
    // With nothing parked, the answer is true for the sentinel alone.
    if (left == 0) return node == &tree->nil;
    for (const Node *f = tree->free_list; left != 0 && f != &tree->nil; f = f->free_link, --left)
        if (f == node) return true;
    return false;
}

QEL_API qel_rbtree *qel_rbtree_destroy(qel_rbtree *tree) {
    if (tree == nullptr) return nullptr;
    for (Node *n = qel_rbtree_first_node(tree); n != nullptr;) {
        // Read before the delete, which clears it.
        Node *next = n->next;
        qel_rbtree_delete(tree, n);
        n = next;
    }
    // A protected node keeps the tree alive: the tree is returned, now empty, and the caller can
    // call again once the holds are released. After nullptr the pointer must not be used.
    if (qel_rbtree_trim_free_list(tree)) return tree;
    qel_named_free(tree->full_name);
    qel_named_free(&impl(tree));
    return nullptr;
}

QEL_API void qel_rbtree_set_debug_flag(qel_rbtree *tree, bool on) {
    if (tree != nullptr) tree->debug = on ? &kDebugOn : &kDebugOff;
}

QEL_API int qel_rbtree_get_size(const qel_rbtree *tree) {
    if (tree == nullptr) return -1;
    // Capped so that a large count does not turn negative; -1 is kept for a null tree.
    return static_cast<int>(std::min<uint64_t>(impl(tree).full.active, INT32_MAX));
}

QEL_API bool qel_rbtree_get_counters(const qel_rbtree *tree, qel_rbtree_counters *out) {
    if (tree == nullptr || out == nullptr) return false;
    *out = impl(tree).full;
    return true;
}

// Together with the max function below, a full 64-bit pair that can be passed to
// qel_rbtree_non_32bit.
QEL_API int qel_rbtree_key_compare_ulonglong(uint64_t a, uint64_t b) { return (a > b) - (a < b); }

QEL_API void qel_rbtree_key_max_ulonglong(uint64_t *result, uint64_t a, uint64_t b) {
    if (result != nullptr) *result = a >= b ? a : b;
}

}  // extern "C"
