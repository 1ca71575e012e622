// Intrusive AVL tree. Insert and delete recurse from the root and rebalance
// on the way back up; the tree's update flag carries "this subtree changed
// height" from one level to the next. Nothing here allocates: the only
// allocation is the first creation of the trace buffers a refusal writes to.
#include <qel/qel_avl.h>

#include "error_record.h"

#include <cstdint>

namespace {

using Node = qel_avl_node;
using Compare = qel_avl_compare_fn;

// The compare callback answers 1 when its first argument sorts before the second and 0 when it
// sorts after. Any other value counts as equal, so 0 does not mean equality here as it would with
// strcmp.
constexpr int kBefore = 1;
constexpr int kAfter = 0;

// One record per refused call; every refusal shares this call site, and so
// its format's tracepoint id.
void refuse(const char *code, const char *name) {
    QEL_ERROR_RECORD("%s invalid argument \"%s\"", code, name);
}

enum class Side { left, right };

constexpr Side opposite(Side s) { return s == Side::left ? Side::right : Side::left; }

// Yields a reference to the link field itself, so the rotations can both read a child and assign a
// new one through it.
template <Side S>
Node *&child(Node *n) {
    if constexpr (S == Side::left)
        return n->left;
    else
        return n->right;
}

// The balance of a node whose S side is the taller.
template <Side S>
constexpr int16_t lean = S == Side::left ? -1 : 1;

// The taller S child of *link takes its place.
template <Side S>
Node *rotate_single(Node *&link) {
    // Balances are left alone, so the caller sets them for the case it is in. With S left, p = 30,
    // c = 20 and 25 as c's right child, 20 ends on top with 30 on its right and 25 as 30's left
    // child, which keeps the order.
    constexpr Side O = opposite(S);
    Node *p = link;
    Node *c = child<S>(p);
    // The inner subtree has to move to p first, because the next assignment overwrites the link
    // that holds it.
    child<S>(p) = child<O>(c);
    child<O>(c) = p;
    link = c;
    return c;
}

// The S child of *link leans the other way: its inner grandchild m takes
// *link's place, and the two outer nodes share m's subtrees.
template <Side S>
void rotate_double(Node *&link) {
    constexpr Side O = opposite(S);
    Node *p = link;
    Node *c = child<S>(p);
    Node *m = child<O>(c);
    // Both of m's subtrees are handed over before m's links are reused for c and p.
    child<O>(c) = child<S>(m);
    child<S>(p) = child<O>(m);
    child<S>(m) = c;
    child<O>(m) = p;
    // Whichever of m's subtrees was shorter leaves its new parent leaning away from it. With S
    // left, p = 30, c = 10, m = 20 and m at -1, c takes m's taller left subtree and gets 0, while
    // p takes the shorter right one and gets +1. If m was 0, both end at 0.
    p->balance = m->balance == lean<S> ? lean<O> : 0;
    c->balance = m->balance == lean<O> ? lean<S> : 0;
    m->balance = 0;
    link = m;
}

// The S subtree of *link grew by one level.
template <Side S>
void grew(Node *&link, uint8_t &update) {
    // Called only while update is 1. Leaving it at 1 tells the next level up that this subtree
    // grew too, and setting it to 0 ends the rebalancing.
    Node *p = link;
    // The shorter side caught up, so the overall height is what it was before the insert.
    if (p->balance == lean<opposite(S)>) {
        p->balance = 0;
        update = 0;
    } else if (p->balance == 0) {
        // An even node now leans and is one level taller, so update stays 1 for the parent.
        p->balance = lean<S>;
    } else {
        // S was already the taller side, so p is now two levels out of balance. A rotation brings
        // the subtree back to its height before the insert, which is why one rotation is enough
        // for an insert.
        Node *c = child<S>(p);
        if (c->balance == lean<S>) {
            rotate_single<S>(link);
            p->balance = 0;
            c->balance = 0;
        } else {
            rotate_double<S>(link);
        }
        update = 0;
    }
}

// The S subtree of *link lost one level.
template <Side S>
void shrank(Node *&link, uint8_t &update) {
    // Called only while update is 1, which here means "became shorter". Unlike an insert, a delete
    // can need a rotation on several levels, since some of the rotations below also lose a level
    // and leave update at 1.
    constexpr Side O = opposite(S);
    Node *p = link;
    // The taller side came down to match the other, so the whole subtree is one level shorter and
    // update stays 1.
    if (p->balance == lean<S>) {
        p->balance = 0;
    } else if (p->balance == 0) {
        // The other side still sets the height, so nothing changes for the levels above.
        p->balance = lean<O>;
        update = 0;
    } else {
        Node *c = child<O>(p);
        if (c->balance == 0) {
            // The sibling keeps its height under the new root.
            rotate_single<O>(link);
            // With S left, say the left side is down to height 0 and c has two children of height
            // 1. After the rotation p keeps one of them on its right and leans right, c leans
            // left, and the height is still 3, so the climb stops.
            p->balance = lean<O>;
            c->balance = lean<S>;
            update = 0;
        } else if (c->balance == lean<O>) {
            // Here the rotated subtree ends one level shorter than before the delete, so update
            // stays 1; the same holds for the double rotation below.
            rotate_single<O>(link);
            p->balance = 0;
            c->balance = 0;
        } else {
            rotate_double<O>(link);
        }
    }
}

// link is the parent's own child field or the tree's root, so attaching a leaf or rotating needs
// no parent pointer. Returns false on an equal key, before anything in the tree or in n has been
// written.
bool insert_at(Node *&link, Node *n, Compare cmp, uint8_t &update) {
    Node *p = link;
    if (p == nullptr) {
        n->left = nullptr;
        n->right = nullptr;
        n->balance = 0;
        link = n;
        // An empty subtree became one of height 1, which the caller must account for.
        update = 1;
        return true;
    }
    int c = cmp(n, p);
    if (c == kBefore) {
        if (!insert_at(p->left, n, cmp, update)) return false;
        // update may already be 0 because a lower level absorbed the growth; then no balance from
        // here up may change.
        if (update) grew<Side::left>(link, update);
    } else if (c == kAfter) {
        if (!insert_at(p->right, n, cmp, update)) return false;
        if (update) grew<Side::right>(link, update);
    } else {
        return false;
    }
    return true;
}

// Unlinks the greatest node under *link.
Node *unlink_greatest(Node *&link, uint8_t &update) {
    // *link must not be null. The returned node still carries its old links and balance, which
    // unlink_node overwrites.
    Node *p = link;
    if (p->right != nullptr) {
        Node *g = unlink_greatest(p->right, update);
        if (update) shrank<Side::right>(link, update);
        return g;
    }
    // The greatest node has no right child, so its left child, possibly null, can take its place
    // directly.
    link = p->left;
    update = 1;
    return p;
}

// Takes p out of *link, which points at it.
void unlink_node(Node *&link, Node *p, uint8_t &update) {
    // With at most one child, that child or null moves up and the subtree loses a level. A leaf
    // takes this branch and leaves null in *link.
    if (p->right == nullptr) {
        link = p->left;
        update = 1;
    } else if (p->left == nullptr) {
        link = p->right;
        update = 1;
    } else {
        // The in-order predecessor steps into p's place and shape.
        Node *pred = unlink_greatest(p->left, update);
        // p's links are read only after the unlink, because that call may have rotated p->left or
        // emptied it when pred was p's direct left child.
        pred->left = p->left;
        pred->right = p->right;
        pred->balance = p->balance;
        link = pred;
        // pred must already be in *link with p's old balance, since shrank adjusts whatever node
        // it finds there.
        if (update) shrank<Side::left>(link, update);
    }
}

// Returns the node that compared equal, which need not be key itself, or null with update
// untouched when there is none. The removed node's own fields are left for qel_avl_delete to
// reset.
Node *remove_at(Node *&link, Node *key, Compare cmp, uint8_t &update) {
    Node *p = link;
    if (p == nullptr) return nullptr;
    int c = cmp(key, p);
    Node *removed;
    if (c == kBefore) {
        removed = remove_at(p->left, key, cmp, update);
        if (update) shrank<Side::left>(link, update);
    } else if (c == kAfter) {
        removed = remove_at(p->right, key, cmp, update);
        if (update) shrank<Side::right>(link, update);
    } else {
        unlink_node(link, p, update);
        removed = p;
    }
    return removed;
}

// n must not be null; the same goes for rightmost.
Node *leftmost(Node *n) {
    while (n->left != nullptr) n = n->left;
    return n;
}

Node *rightmost(Node *n) {
    while (n->right != nullptr) n = n->right;
    return n;
}

// The equal test comes first and the step is a select, so a random path
// costs no mispredicted branch per level in here.
Node *find(Node *n, Node *goal, Compare cmp) {
    while (n != nullptr) {
        // The tree node is the first argument here, the reverse of insert_at and remove_at, so
        // kBefore means the goal lies to the right.
        int c = cmp(n, goal);
        if (c != kBefore && c != kAfter) return n;
        n = c == kBefore ? n->right : n->left;
    }
    return nullptr;
}

// The smallest node under n that sorts after key.
Node *next_after(Node *n, Node *key, Compare cmp) {
    // best is the last node where the search turned left, the closest one known to sort after key.
    // With 20 over 10 and 30 and key 25, the path goes right at 20, records 30, runs out on its
    // left and returns 30. The key need not be in the tree.
    Node *best = nullptr;
    while (n != nullptr) {
        int c = cmp(n, key);
        if (c == kBefore) {
            n = n->right;
        } else if (c == kAfter) {
            best = n;
            n = n->left;
        } else {
            // On a match, the successor is the smallest node of the right subtree if there is one,
            // otherwise the nearest ancestor recorded on the way down.
            return n->right != nullptr ? leftmost(n->right) : best;
        }
    }
    return best;
}

// The greatest node under n that sorts before key.
Node *prev_before(Node *n, Node *key, Compare cmp) {
    // Mirror of next_after: best is the last node where the search turned right, so it stays null
    // when nothing sorts before key.
    Node *best = nullptr;
    while (n != nullptr) {
        int c = cmp(n, key);
        if (c == kAfter) {
            n = n->left;
        } else if (c == kBefore) {
            best = n;
            n = n->right;
        } else {
            return n->left != nullptr ? rightmost(n->left) : best;
        }
    }
    return best;
}

// Visits in ascending order, recursing to the left and looping to the right. The first nonzero
// result from proc ends the walk and is passed up unchanged.
int walk(Node *n, qel_avl_walk_fn proc, void *arg) {
    while (n != nullptr) {
        if (int r = walk(n->left, proc, arg); r != 0) return r;
        if (int r = proc(n, arg); r != 0) return r;
        // Read after proc has returned, so proc must not free n or change its links.
        n = n->right;
    }
    return 0;
}

// Each node leaves the tree before destroy sees it, so destroy may free it.
void destroy_at(Node *&link, qel_avl_destroy_fn destroy, void *arg) {
    Node *n = link;
    if (n == nullptr) return;
    // Children go before their parent, and each call nulls the link it was given, so n has no
    // children left when destroy receives it.
    destroy_at(n->left, destroy, arg);
    destroy_at(n->right, destroy, arg);
    // link sits in the parent or the tree, and the parent is still alive because it is destroyed
    // later.
    link = nullptr;
    n->balance = 0;
    n->flags &= static_cast<uint16_t>(~QEL_AVL_IN_TREE);
    destroy(n, arg);
}

// The flag says that the node is linked into a tree, not which one.
bool in_tree(const Node *n) { return (n->flags & QEL_AVL_IN_TREE) != 0; }

// Both searches share this, so the plain one does not pay a call through the
// exported (interposable) name of the other.
cerrno search_with(qel_avl_tree *tree, Node *goal, Node **found, Compare compare) {
    // Tested first so that *found can be cleared before the other checks, leaving the caller with
    // null after any later refusal.
    if (found == nullptr) {
        refuse("AVL9", "found");
        return QEL_AVL_ERR_INVALID;
    }
    *found = nullptr;
    if (tree == nullptr) {
        refuse("AVL10", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (goal == nullptr) {
        refuse("AVL11", "goal");
        return QEL_AVL_ERR_INVALID;
    }
    if (compare == nullptr) {
        refuse("AVL35", "compare_func");
        return QEL_AVL_ERR_INVALID;
    }
    *found = find(tree->root, goal, compare);
    // A miss is an ordinary result and writes no error record.
    return *found != nullptr ? 0 : QEL_AVL_ERR_NOT_FOUND;
}

}  // namespace

extern "C" {

QEL_API cerrno qel_avl_tree_init(qel_avl_tree *tree, qel_avl_compare_fn compare, void *reserved) {
    (void)reserved;
    if (tree == nullptr) {
        refuse("AVL1", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (compare == nullptr) {
        refuse("AVL2", "compare_func");
        return QEL_AVL_ERR_INVALID;
    }
    // Existing nodes are dropped without being visited, so a tree in use should be emptied first.
    tree->root = nullptr;
    tree->compare = compare;
    tree->update = 0;
    tree->count = 0;
    (void)qel::trace::event_buffer();
    return 0;
}

QEL_API cerrno qel_avl_init(qel_avl_node *node) {
    if (node == nullptr) {
        refuse("AVL27", "node");
        return QEL_AVL_ERR_INVALID;
    }
    // Meant for a node outside any tree, since clearing the links of a linked one would cut off
    // its subtrees.
    node->left = nullptr;
    node->right = nullptr;
    node->balance = 0;
    node->flags = 0;
    return 0;
}

QEL_API cerrno qel_avl_insert(qel_avl_tree *tree, qel_avl_node *node) {
    if (tree == nullptr) {
        refuse("AVL22", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (node == nullptr) {
        refuse("AVL23", "new");
        return QEL_AVL_ERR_INVALID;
    }
    tree->update = 0;
    bool linked = insert_at(tree->root, node, tree->compare, tree->update);
    tree->update = 0;
    // A duplicate leaves the tree, the count and the node as they were.
    if (!linked) return QEL_AVL_ERR_EXISTS;
    // insert_at sets the links and balance but not the flags, and this only adds a bit, so the
    // flags must have been initialized beforehand.
    node->flags |= QEL_AVL_IN_TREE;
    ++tree->count;
    return 0;
}

QEL_API cerrno qel_avl_delete(qel_avl_tree *tree, qel_avl_node *key, qel_avl_node **removed) {
    if (tree == nullptr) {
        refuse("AVL20", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (key == nullptr) {
        refuse("AVL21", "target");
        return QEL_AVL_ERR_INVALID;
    }
    tree->update = 0;
    Node *gone = remove_at(tree->root, key, tree->compare, tree->update);
    tree->update = 0;
    // The out parameter is optional, and it receives null when no node matched.
    if (removed != nullptr) *removed = gone;
    if (gone == nullptr) return QEL_AVL_ERR_NOT_FOUND;
    // Nothing is freed; the node goes back to the caller with no links into the tree, ready to be
    // inserted again.
    gone->left = nullptr;
    gone->right = nullptr;
    gone->balance = 0;
    gone->flags &= static_cast<uint16_t>(~QEL_AVL_IN_TREE);
    --tree->count;
    return 0;
}

QEL_API cerrno qel_avl_search_custom(qel_avl_tree *tree, qel_avl_node *goal, qel_avl_node **found,
                                     qel_avl_compare_fn compare) {
    // compare must follow the same 1 and 0 convention and agree with the order the tree was built
    // in, or the descent can turn away from a match.
    return search_with(tree, goal, found, compare);
}

QEL_API cerrno qel_avl_search(qel_avl_tree *tree, qel_avl_node *key, qel_avl_node **found) {
    // The tree is checked here because its compare field is read below, so *found has to be
    // cleared here as well.
    if (tree == nullptr) {
        if (found != nullptr) *found = nullptr;
        refuse("AVL36", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    return search_with(tree, key, found, tree->compare);
}

QEL_API qel_avl_node *qel_avl_get_first(qel_avl_tree *tree) {
    if (tree == nullptr) {
        refuse("AVL12", "tree");
        return nullptr;
    }
    // An empty tree is refused with a record, although the caller sees the same null as for a
    // missing tree.
    if (tree->root == nullptr) {
        refuse("AVL13", "tree->root");
        return nullptr;
    }
    return leftmost(tree->root);
}

QEL_API qel_avl_node *qel_avl_get_next(qel_avl_tree *tree, qel_avl_node *key) {
    if (tree == nullptr) {
        refuse("AVL17", "tree");
        return nullptr;
    }
    if (key == nullptr) {
        refuse("AVL18", "current");
        return nullptr;
    }
    if (tree->root == nullptr) {
        refuse("AVL19", "tree->root");
        return nullptr;
    }
    // Null also means that key has no successor, and that case writes no record.
    return next_after(tree->root, key, tree->compare);
}

QEL_API qel_avl_node *qel_avl_get_prev(qel_avl_tree *tree, qel_avl_node *key) {
    if (tree == nullptr) {
        refuse("AVL14", "tree");
        return nullptr;
    }
    if (tree->root == nullptr) {
        refuse("AVL15", "tree->root");
        return nullptr;
    }
    if (key == nullptr) {
        refuse("AVL16", "element");
        return nullptr;
    }
    return prev_before(tree->root, key, tree->compare);
}

QEL_API qel_avl_node *qel_avl_get_next_from_node(qel_avl_tree *tree, qel_avl_node *node) {
    if (tree == nullptr) {
        refuse("AVL32", "tree");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("AVL33", "current");
        return nullptr;
    }
    if (tree->root == nullptr) {
        refuse("AVL34", "tree->root");
        return nullptr;
    }
    // A right subtree holds the successor, so no comparison is needed. Otherwise the search
    // restarts from the root, as nodes keep no parent pointer. Links are followed only when the
    // node is flagged as linked.
    if (in_tree(node) && node->right != nullptr) return leftmost(node->right);
    return next_after(tree->root, node, tree->compare);
}

QEL_API qel_avl_node *qel_avl_get_prev_from_node(qel_avl_tree *tree, qel_avl_node *node) {
    if (tree == nullptr) {
        refuse("AVL29", "tree");
        return nullptr;
    }
    if (tree->root == nullptr) {
        refuse("AVL30", "tree->root");
        return nullptr;
    }
    if (node == nullptr) {
        refuse("AVL31", "element");
        return nullptr;
    }
    // The predecessor is the greatest node of the left subtree, when the node is linked and has
    // one.
    if (in_tree(node) && node->left != nullptr) return rightmost(node->left);
    return prev_before(tree->root, node, tree->compare);
}

QEL_API cerrno qel_avl_tree_walk(qel_avl_tree *tree, qel_avl_walk_fn proc, void *arg) {
    if (tree == nullptr) {
        refuse("AVL4", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (proc == nullptr) {
        refuse("AVL5", "proc");
        return QEL_AVL_ERR_INVALID;
    }
    // A nonzero value from proc comes back as the status, so callers must be able to tell it from
    // the error codes. An empty tree gives 0.
    return static_cast<cerrno>(walk(tree->root, proc, arg));
}

QEL_API cerrno qel_avl_subtree_walk(qel_avl_tree *tree, qel_avl_node *node, qel_avl_walk_fn proc,
                                    void *arg) {
    if (tree == nullptr) {
        refuse("AVL6", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    if (node == nullptr) {
        refuse("AVL7", "node");
        return QEL_AVL_ERR_INVALID;
    }
    if (proc == nullptr) {
        refuse("AVL8", "proc");
        return QEL_AVL_ERR_INVALID;
    }
    // Covers node and its descendants only; tree is checked for null but not otherwise used.
    return static_cast<cerrno>(walk(node, proc, arg));
}

QEL_API cerrno qel_avl_tree_destroy(qel_avl_tree *tree, qel_avl_destroy_fn destroy, void *arg) {
    if (tree == nullptr || destroy == nullptr) return QEL_AVL_ERR_INVALID;
    // This leaves the root null and keeps the compare function, so the tree can be filled again.
    // The count is reset only after the last destroy call.
    destroy_at(tree->root, destroy, arg);
    tree->update = 0;
    tree->count = 0;
    return 0;
}

QEL_API cerrno qel_avl_tree_get_size(qel_avl_tree *tree, uint32_t *size) {
    if (size == nullptr) {
        refuse("AVL24", "size");
        return QEL_AVL_ERR_INVALID;
    }
    if (tree == nullptr) {
        *size = 0;
        refuse("AVL25", "tree");
        return QEL_AVL_ERR_INVALID;
    }
    *size = tree->count;
    return 0;
}

// Null stands for both a missing and an empty tree, and neither writes a record.
QEL_API qel_avl_node *qel_avl_tree_get_root(qel_avl_tree *tree) {
    return tree != nullptr ? tree->root : nullptr;
}

// True from a successful insert until the node is deleted or its tree destroyed; a null node gives
// false.
QEL_API bool qel_avl_is_threaded(const qel_avl_node *node) {
    return node != nullptr && in_tree(node);
}

}  // extern "C"
