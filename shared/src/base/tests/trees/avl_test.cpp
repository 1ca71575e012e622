/*
 * Tests the qel_avl tree, whose nodes sit inside the caller's records, by running the same
 * operations on a tree and on a std::set and comparing the two. The fixture owns the items, the
 * tree links into them, and matches() walks the links to verify order, balances, count and flags
 * against the set. Fixed scenarios cover rotations, neighbours, walks and destruction, while a
 * random run mixes inserts, deletes and look-ups. A parameter table then makes calls with bad or
 * ordinary arguments and reads the process's error buffer block by block to see whether exactly
 * one record was written. Compare behaviour goes through two globals that SetUp resets, so a test
 * must change them after SetUp.
 */
#include <qel/qel_avl.h>
#include <qel/qel_trace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shm_root.h"
#include "test_support.h"
#include "trace_buffer.h"

namespace {

// Every segment this process (and its children) opens lives under a root of
// its own, set before the first test and removed after the last.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// The record the tests put in trees. The tree knows only the embedded node, so an Item must stay
// at its address for as long as it is linked.
struct Item {
    // Must remain the first member: key_of casts a node pointer straight to an Item pointer, which
    // works only at offset 0.
    qel_avl_node node;
    int key;
};

// Valid only for nodes that are embedded in an Item; a null or bare node must not be passed.
int key_of(const qel_avl_node *n) { return reinterpret_cast<const Item *>(n)->key; }

// Counts calls of by_key, so that a test can tell a step along links (no calls) from a search
// (some calls).
int compare_calls = 0;
// What the compare answers for equal keys; any value but 0 and 1 is equal.
int equal_answer = 2;

// The tree's ordering: 1 when a sorts before b, 0 when a sorts after b, anything else for equal.
// This is not the negative/zero/positive convention of strcmp, and a 0 here means greater, not
// equal.
int by_key(qel_avl_node *a, qel_avl_node *b) {
    ++compare_calls;
    if (key_of(a) < key_of(b)) return 1;
    if (key_of(a) > key_of(b)) return 0;
    return equal_answer;
}

// Walks the subtree under n: appends its keys in order, checks every
// balance against the real heights and the in-tree flag. Returns the height,
// or -1 once something is wrong (with the reason in err).
int check_subtree(const qel_avl_node *n, int depth, int max_depth, std::vector<int> &keys,
                  std::ostringstream &err) {
    // An empty subtree has height 0, so a leaf comes out as 1 with balance 0.
    if (n == nullptr) return 0;
    // Bounds the recursion: if broken links formed a cycle, the walk would otherwise never end.
    if (depth > max_depth) {
        err << "deeper than " << max_depth << " levels (cycle or lost balance)";
        return -1;
    }
    int hl = check_subtree(n->left, depth + 1, max_depth, keys, err);
    // Leaving at once keeps the first reason alone in err and stops a -1 from being used as a
    // height.
    if (hl < 0) return -1;
    // Appending between the two recursive calls is what makes keys come out in order, left subtree
    // first.
    keys.push_back(key_of(n));
    int hr = check_subtree(n->right, depth + 1, max_depth, keys, err);
    if (hr < 0) return -1;
    if ((n->flags & QEL_AVL_IN_TREE) == 0) {
        err << "node " << key_of(n) << " in the tree without its flag";
        return -1;
    }
    // The balance is right height minus left height: a node with only a right leaf must hold 1,
    // one with only a left leaf -1. Both the stored value and the real difference are checked,
    // since a matching balance of 2 would still be no AVL tree.
    if (n->balance != hr - hl || std::abs(hr - hl) > 1) {
        err << "node " << key_of(n) << ": balance " << n->balance << ", heights left " << hl
            << " right " << hr;
        return -1;
    }
    // The height is recomputed from the children and never taken from stored balances, so a wrong
    // balance deeper down cannot hide one higher up.
    return 1 + std::max(hl, hr);
}

// The tree holds exactly the model's keys, in order and balanced, counts
// them, and the flag of every item in pool says whether it is linked.
::testing::AssertionResult matches(const qel_avl_tree &tree, const std::set<int> &model,
                                   const std::vector<Item> &pool) {
    std::ostringstream err;
    std::vector<int> keys;
    // An AVL tree of n nodes is less than 1.45 log2(n + 2) high.
    int max_depth = 2;
    // Adds 2 levels per halving, which stays above the AVL bound. For 300 keys n runs 302, 151,
    // 75, 37, 18, 9, 4, 2, giving 2 + 8 * 2 = 18, where the bound is about 12; an empty model
    // gives 4.
    for (size_t n = model.size() + 2; n > 1; n >>= 1) max_depth += 2;
    if (check_subtree(tree.root, 1, max_depth, keys, err) < 0)
        return ::testing::AssertionFailure() << err.str();
    // A std::set iterates in ascending order, so equality proves the order as well as the content.
    // The four-iterator form also fails on different lengths instead of reading past the shorter
    // one.
    if (!std::equal(keys.begin(), keys.end(), model.begin(), model.end()))
        return ::testing::AssertionFailure() << "in-order keys differ from the model";
    // Compared separately because count is a stored field: the links can be right while the count
    // has drifted.
    if (tree.count != model.size())
        return ::testing::AssertionFailure() << "count " << tree.count << ", model "
                                             << model.size();
    if (tree.update != 0) return ::testing::AssertionFailure() << "update flag left set";
    // The walk sees only linked nodes. This pass also catches an item that was taken out, or never
    // put in, and yet carries the in-tree flag.
    for (const Item &it : pool) {
        bool linked = (it.node.flags & QEL_AVL_IN_TREE) != 0;
        if (linked != (model.count(it.key) != 0))
            return ::testing::AssertionFailure() << "flag of " << it.key << " is " << linked;
    }
    return ::testing::AssertionSuccess();
}

// Holds one tree, the items it links to and the expected key set. A test that changes the tree
// must change model alike before calling matches().
class AvlTest : public ::testing::Test {
protected:
    // Runs before each test, and some tests call it again to start over with an empty tree. The
    // old nodes are simply forgotten: the init resets the root without needing the items, which
    // are already gone by then.
    void SetUp() override {
        compare_calls = 0;
        // Anyone wanting another answer for equal keys has to set it after this call.
        equal_answer = 2;
        pool.clear();
        model.clear();
        ASSERT_EQ(qel_avl_tree_init(&tree, by_key, nullptr), 0u);
    }

    // Items with the given keys, initialised but not inserted.
    void make(std::vector<int> keys) {
        // Replaces all items, so no node of the old pool may still be linked. The vector is sized
        // here once and not grown later, which keeps the node addresses stable while the tree
        // points at them.
        pool.assign(keys.size(), Item{});
        for (size_t i = 0; i < keys.size(); ++i) {
            ASSERT_EQ(qel_avl_init(&pool[i].node), 0u);
            pool[i].key = keys[i];
        }
    }

    // Items with the given keys, inserted in this order.
    void fill(std::vector<int> keys) {
        // Starts from fresh items, so fill belongs after SetUp on an empty tree. Keys must be
        // distinct: a repeated one would be refused and fail the assertion.
        make(keys);
        for (Item &it : pool) {
            ASSERT_EQ(qel_avl_insert(&tree, &it.node), 0u) << it.key;
            model.insert(it.key);
        }
    }

    // Returns the first item with the key whether or not it is linked, or null if the pool has
    // none. Callers take the node's address directly, so they ask only for keys they put in the
    // pool.
    Item *find_item(int key) {
        for (Item &it : pool)
            if (it.key == key) return &it;
        return nullptr;
    }

    qel_avl_tree tree{};
    // Owner of the nodes; adding or removing elements while the tree is filled could move them and
    // leave the links dangling.
    std::vector<Item> pool;
    std::set<int> model;
};

TEST_F(AvlTest, InitClearsTreeAndNode) {
    qel_avl_tree t;
    // Each field starts with a value the init must replace, so a field left untouched would show
    // up below.
    t.root = reinterpret_cast<qel_avl_node *>(&t);
    t.update = 1;
    t.count = 9;
    ASSERT_EQ(qel_avl_tree_init(&t, by_key, &t), 0u);
    EXPECT_EQ(t.root, nullptr);
    EXPECT_EQ(t.compare, &by_key);
    EXPECT_EQ(t.update, 0);
    EXPECT_EQ(t.count, 0u);

    // The node points at itself and has all flag bits set, so the init must clear caller bits too,
    // not just the in-tree flag.
    qel_avl_node n{&n, &n, -1, 0xffff};
    ASSERT_EQ(qel_avl_init(&n), 0u);
    EXPECT_EQ(n.left, nullptr);
    EXPECT_EQ(n.right, nullptr);
    EXPECT_EQ(n.balance, 0);
    EXPECT_EQ(n.flags, 0);
}

// Random inserts, deletes and look-ups against std::set, with the whole tree
// checked after every change. Keys are even so that odd probes fall between
// nodes.
TEST_F(AvlTest, RandomOperationsMatchStdSet) {
    constexpr int kKeys = 300;
    constexpr int kSteps = 20000;
    std::vector<int> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(2 * i);
    make(keys);
    // A new seed each run widens the coverage over time; the trace below prints it on failure, and
    // putting that value here replays the same sequence.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&] { return &pool[std::uniform_int_distribution<int>(0, kKeys - 1)(rng)]; };
    // Covers keys 0 to 598 and goes beyond both ends: -1 lies below the smallest, 599 and 600
    // above the greatest, so the results with no neighbour come up as well.
    auto probe_key = [&] { return std::uniform_int_distribution<int>(-1, 2 * kKeys)(rng); };

    for (int step = 0; step < kSteps; ++step) {
        // Four in ten steps insert, three delete, one searches and two ask for neighbours. Only
        // steps that insert or delete reach the full check at the end; the others leave with
        // continue.
        int op = std::uniform_int_distribution<int>(0, 9)(rng);
        Item *it = pick();
        // Taken before the call, as it decides which result code is expected.
        bool present = model.count(it->key) != 0;
        if (op < 4) {
            ASSERT_EQ(qel_avl_insert(&tree, &it->node), present ? QEL_AVL_ERR_EXISTS : 0u);
            // A set ignores a second insert of the same key, so this is right for the refused case
            // too.
            model.insert(it->key);
        } else if (op < 7) {
            // Deleting by a probe record finds the linked item.
            Item probe{{}, it->key};
            // Starts non-null so that the null expected for an absent key proves that the delete
            // wrote it.
            qel_avl_node *out = &probe.node;
            ASSERT_EQ(qel_avl_delete(&tree, &probe.node, &out),
                      present ? 0u : QEL_AVL_ERR_NOT_FOUND);
            // The result must be the pool's own node, not the probe that merely carried the key.
            ASSERT_EQ(out, present ? &it->node : nullptr);
            if (present) {
                // The removed node comes back with clean links; its flag is checked by matches()
                // through the pool.
                EXPECT_EQ(it->node.left, nullptr);
                EXPECT_EQ(it->node.right, nullptr);
                EXPECT_EQ(it->node.balance, 0);
            }
            model.erase(it->key);
        } else if (op == 7) {
            Item probe{{}, probe_key()};
            qel_avl_node *found = nullptr;
            bool in = model.count(probe.key) != 0;
            ASSERT_EQ(qel_avl_search(&tree, &probe.node, &found),
                      in ? 0u : QEL_AVL_ERR_NOT_FOUND);
            // An odd or out-of-range probe key is never in the model, so find_item is asked only
            // for keys that exist in the pool.
            ASSERT_EQ(found, in ? &find_item(probe.key)->node : nullptr);
            continue;
        } else if (!model.empty()) {
            // Neighbours of a probe key, and of a node whether linked or not.
            Item probe{{}, probe_key()};
            // The next key is the first one greater, the previous one lies just before the first
            // not less, so a present key is never its own neighbour. With 10, 20, 30 and probe 20,
            // up is 30 and low is 20, giving 30 and 10; with probe 25 both are 30, giving 30 and
            // 20.
            auto up = model.upper_bound(probe.key);
            auto low = model.lower_bound(probe.key);
            qel_avl_node *want_next = up == model.end() ? nullptr : &find_item(*up)->node;
            qel_avl_node *want_prev =
                low == model.begin() ? nullptr : &find_item(*std::prev(low))->node;
            ASSERT_EQ(qel_avl_get_next(&tree, &probe.node), want_next) << probe.key;
            ASSERT_EQ(qel_avl_get_prev(&tree, &probe.node), want_prev) << probe.key;

            // The picked item may be out of the tree at this moment. Its key still has a place in
            // the order, so the same expectations hold.
            up = model.upper_bound(it->key);
            low = model.lower_bound(it->key);
            want_next = up == model.end() ? nullptr : &find_item(*up)->node;
            want_prev = low == model.begin() ? nullptr : &find_item(*std::prev(low))->node;
            ASSERT_EQ(qel_avl_get_next_from_node(&tree, &it->node), want_next) << it->key;
            ASSERT_EQ(qel_avl_get_prev_from_node(&tree, &it->node), want_prev) << it->key;
            // This branch requires a non-empty model, so begin() can be dereferenced and a first
            // node must exist.
            ASSERT_EQ(qel_avl_get_first(&tree), &find_item(*model.begin())->node);
            continue;
        } else {
            continue;
        }
        ASSERT_TRUE(matches(tree, model, pool)) << "step " << step << " op " << op;
    }
}

// Every value but 0 and 1 means equal, so the second insert is refused and
// changes nothing.
TEST_F(AvlTest, DuplicateInsertLeavesTreeUnchanged) {
    // The negative values and both int limits make sure that equality is not decided by sign or by
    // one particular number.
    for (int answer : {2, -1, 3, 7, INT_MIN, INT_MAX}) {
        SCOPED_TRACE("equal answer " + std::to_string(answer));
        SetUp();
        // Has to follow SetUp, which puts the answer back to 2.
        equal_answer = answer;
        fill({10, 20, 30});
        Item dup{{}, 20};
        ASSERT_EQ(qel_avl_init(&dup.node), 0u);
        EXPECT_EQ(qel_avl_insert(&tree, &dup.node), QEL_AVL_ERR_EXISTS);
        // A refused node is not linked, which is why dup may live on the stack and vanish at the
        // end of the round.
        EXPECT_EQ(dup.node.flags & QEL_AVL_IN_TREE, 0);
        EXPECT_TRUE(matches(tree, model, pool));
        qel_avl_node *found = nullptr;
        EXPECT_EQ(qel_avl_search(&tree, &dup.node, &found), 0u);
        // Searching with dup returns the item already stored, so the refused insert did not
        // replace it.
        EXPECT_EQ(found, &find_item(20)->node);
    }
}

TEST_F(AvlTest, AscendingInsertsRotateToMiddle) {
    // Inserting 3 leaves 1 with a right side two levels deep and no left side; one left rotation
    // lifts 2 above both.
    fill({1, 2, 3});
    qel_avl_node *root = qel_avl_tree_get_root(&tree);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(key_of(root), 2);
    EXPECT_EQ(root->balance, 0);
    EXPECT_EQ(root->left, &find_item(1)->node);
    EXPECT_EQ(root->right, &find_item(3)->node);
    EXPECT_TRUE(matches(tree, model, pool));
}

// Each insert order ends in a different rotation (single or double, either
// side); the resulting shape is fixed.
TEST_F(AvlTest, RotationsOnInsert) {
    // The first two orders need a single rotation, the next two a double one. In the fifth, 25
    // lands under 30, so 20 leans right below a left-heavy 50: 30 rises to the root, 20 takes over
    // 25 and 50 keeps 80. The sixth is its mirror image, with 75 passing to 80.
    struct Case {
        std::vector<int> order;
        int root, left, right;
    };
    for (const Case &c : std::vector<Case>{{{3, 2, 1}, 2, 1, 3},
                                           {{1, 2, 3}, 2, 1, 3},
                                           {{3, 1, 2}, 2, 1, 3},
                                           {{1, 3, 2}, 2, 1, 3},
                                           {{50, 20, 80, 10, 30, 25}, 30, 20, 50},
                                           {{50, 20, 80, 70, 90, 75}, 70, 50, 80}}) {
        SetUp();
        fill(c.order);
        qel_avl_node *root = tree.root;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(key_of(root), c.root);
        EXPECT_EQ(key_of(root->left), c.left);
        EXPECT_EQ(key_of(root->right), c.right);
        EXPECT_TRUE(matches(tree, model, pool));
    }
}

TEST_F(AvlTest, DeleteWithTwoChildrenTakesPredecessor) {
    // This order builds a full three-level tree without rotations, with 4 at the root.
    fill({4, 2, 6, 1, 3, 5, 7});
    Item probe{{}, 4};
    qel_avl_node *out = nullptr;
    ASSERT_EQ(qel_avl_delete(&tree, &probe.node, &out), 0u);
    ASSERT_EQ(out, &find_item(4)->node);
    model.erase(4);
    // The place of 4 goes to 3, the greatest key of its left subtree, so a replacement by the
    // successor 5 fails here even though the tree would be valid.
    ASSERT_EQ(tree.root, &find_item(3)->node);
    EXPECT_EQ(tree.root->left, &find_item(2)->node);
    EXPECT_EQ(tree.root->right, &find_item(6)->node);
    EXPECT_EQ(find_item(2)->node.right, nullptr);
    // The deleted item stays in the pool, and its flag must be off for matches() to pass.
    EXPECT_FALSE(qel_avl_is_threaded(out));
    EXPECT_TRUE(matches(tree, model, pool));

    // Deeper: the predecessor sits several levels down on the left.
    SetUp();
    model.clear();
    fill({8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15});
    probe.key = 8;
    // The out pointer is optional: null is accepted and the node still goes. The predecessor 7 is
    // reached from 8 by way of 4 and 6, so 6 must lose its right child.
    ASSERT_EQ(qel_avl_delete(&tree, &probe.node, nullptr), 0u);
    model.erase(8);
    EXPECT_EQ(tree.root, &find_item(7)->node);
    EXPECT_EQ(find_item(6)->node.right, nullptr);
    EXPECT_TRUE(matches(tree, model, pool));
}

// Deletes whose shrinking reaches a sibling of balance 0 (the rotation that
// stops), and ones that rotate and keep shrinking.
TEST_F(AvlTest, RotationsOnDelete) {
    // In the first two cases the sibling has balance 0, so the rotated tree keeps its height:
    // without 1, 4 rises and 2 takes over 3. The third needs a single rotation and the fourth a
    // double one, and both trees get lower. In the last, removing 1 lowers 2 and then 3, so the
    // root 5 has heights 2 and 4 and 8 rises to the top.
    struct Case {
        std::vector<int> order;
        int gone;
        int root;
    };
    for (const Case &c : std::vector<Case>{{{2, 1, 4, 3, 5}, 1, 4},
                                           {{4, 2, 5, 1, 3}, 5, 2},
                                           {{2, 1, 3, 4}, 1, 3},
                                           {{2, 1, 4, 3}, 1, 3},
                                           {{5, 3, 8, 2, 4, 7, 10, 1, 6, 9, 11, 12}, 1, 8}}) {
        SetUp();
        fill(c.order);
        Item probe{{}, c.gone};
        ASSERT_EQ(qel_avl_delete(&tree, &probe.node, nullptr), 0u);
        model.erase(c.gone);
        ASSERT_NE(tree.root, nullptr);
        // The root alone tells which rotation ran; the rest of the shape is covered by the balance
        // and order checks.
        EXPECT_EQ(key_of(tree.root), c.root) << "deleting " << c.gone;
        EXPECT_TRUE(matches(tree, model, pool));
    }
}

TEST_F(AvlTest, DeleteAbsentKey) {
    fill({10, 20});
    Item probe{{}, 15};
    qel_avl_node *out = &probe.node;
    EXPECT_EQ(qel_avl_delete(&tree, &probe.node, &out), QEL_AVL_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(matches(tree, model, pool));

    // Emptied by hand so that the same delete meets a tree with no root. That too must be an
    // ordinary not-found, with out set to null.
    tree.root = nullptr;
    tree.count = 0;
    out = &probe.node;
    EXPECT_EQ(qel_avl_delete(&tree, &probe.node, &out), QEL_AVL_ERR_NOT_FOUND);
    EXPECT_EQ(out, nullptr);
}

TEST_F(AvlTest, Neighbours) {
    fill({10, 20, 30, 40, 50});
    Item probe{{}, 0};
    // The probe is never linked, so each answer comes from its key alone. -1 stands for a null
    // result and cannot clash, as the keys here are positive.
    auto next = [&](int k) {
        probe.key = k;
        qel_avl_node *n = qel_avl_get_next(&tree, &probe.node);
        return n == nullptr ? -1 : key_of(n);
    };
    auto prev = [&](int k) {
        probe.key = k;
        qel_avl_node *n = qel_avl_get_prev(&tree, &probe.node);
        return n == nullptr ? -1 : key_of(n);
    };
    EXPECT_EQ(key_of(qel_avl_get_first(&tree)), 10);
    // Covers a key equal to the last one and one beyond it; the two prev calls below do the same
    // at the low end.
    EXPECT_EQ(next(50), -1);
    EXPECT_EQ(next(51), -1);
    EXPECT_EQ(prev(10), -1);
    EXPECT_EQ(prev(9), -1);
    // A key between two nodes must yield the nearest on each side: 25 gives 20 and 30.
    EXPECT_EQ(prev(25), 20);
    EXPECT_EQ(next(25), 30);
    EXPECT_EQ(next(9), 10);
    EXPECT_EQ(prev(51), 50);
    EXPECT_EQ(next(30), 40);
    EXPECT_EQ(prev(30), 20);
}

// A linked node with a child on the stepping side is stepped from by links
// alone; without one, or unlinked, the tree is searched.
TEST_F(AvlTest, StepFromNode) {
    fill({4, 2, 6, 1, 3, 5, 7});
    // The inserts in fill have already called the compare, so the count restarts here.
    compare_calls = 0;
    EXPECT_EQ(qel_avl_get_next_from_node(&tree, &find_item(4)->node), &find_item(5)->node);
    EXPECT_EQ(qel_avl_get_prev_from_node(&tree, &find_item(4)->node), &find_item(3)->node);
    EXPECT_EQ(compare_calls, 0);

    // 3 is a leaf, so its successor lies above it. As nodes have no parent link, it can be found
    // only by a search from the root; the same goes for 5 backwards and for the two ends.
    EXPECT_EQ(qel_avl_get_next_from_node(&tree, &find_item(3)->node), &find_item(4)->node);
    EXPECT_EQ(qel_avl_get_prev_from_node(&tree, &find_item(5)->node), &find_item(4)->node);
    EXPECT_EQ(qel_avl_get_next_from_node(&tree, &find_item(7)->node), nullptr);
    EXPECT_EQ(qel_avl_get_prev_from_node(&tree, &find_item(1)->node), nullptr);
    EXPECT_GT(compare_calls, 0);

    // An unlinked probe's stale links are not followed.
    Item stale{{&find_item(1)->node, &find_item(7)->node, 0, 0}, 4};
    // With flag 0 the links to 1 and 7 must be ignored. Following them would answer 7 and 1,
    // whereas searching for key 4 gives 5 and 3.
    EXPECT_EQ(qel_avl_get_next_from_node(&tree, &stale.node), &find_item(5)->node);
    EXPECT_EQ(qel_avl_get_prev_from_node(&tree, &stale.node), &find_item(3)->node);
}

// Collects what a walk visits and can make the walk stop with a chosen result at a chosen visit.
struct Visit {
    std::vector<int> keys;
    size_t stop_at = 0; // 1-based; 0 never stops
    int result = 0;
};

int record_visit(qel_avl_node *n, void *arg) {
    auto *v = static_cast<Visit *>(arg);
    v->keys.push_back(key_of(n));
    // The size already includes the current node, so stop_at 3 returns result on the third visit.
    // Since the size is at least 1 here, stop_at 0 never matches.
    return v->keys.size() == v->stop_at ? v->result : 0;
}

TEST_F(AvlTest, WalkInOrderAndStop) {
    Visit empty;
    // Walking an empty tree succeeds without calling the callback.
    EXPECT_EQ(qel_avl_tree_walk(&tree, record_visit, &empty), 0u);
    EXPECT_TRUE(empty.keys.empty());

    fill({50, 30, 70, 20, 40, 60, 80, 10});
    Visit all;
    EXPECT_EQ(qel_avl_tree_walk(&tree, record_visit, &all), 0u);
    EXPECT_EQ(all.keys, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80}));

    Visit stop{{}, 3, 5};
    // The first non-zero answer ends the walk and becomes its return value; the third key is
    // recorded because the callback had already seen it.
    EXPECT_EQ(qel_avl_tree_walk(&tree, record_visit, &stop), 5u);
    EXPECT_EQ(stop.keys, (std::vector<int>{10, 20, 30}));

    Visit neg{{}, 6, -7};
    // A negative answer stops the walk as well and comes back converted to the return type, not
    // turned into a general error.
    EXPECT_EQ(qel_avl_tree_walk(&tree, record_visit, &neg), static_cast<cerrno>(-7));
    EXPECT_EQ(neg.keys.size(), 6u);

    Visit sub;
    // Starts at 30, which has 20, 10 and 40 below it. The walk must stay within that subtree and
    // not climb to 50.
    EXPECT_EQ(qel_avl_subtree_walk(&tree, &find_item(30)->node, record_visit, &sub), 0u);
    EXPECT_EQ(sub.keys, (std::vector<int>{10, 20, 30, 40}));
    Visit sub_stop{{}, 2, 9};
    EXPECT_EQ(qel_avl_subtree_walk(&tree, &find_item(70)->node, record_visit, &sub_stop), 9u);
    EXPECT_EQ(sub_stop.keys, (std::vector<int>{60, 70}));
}

// Log of a tree destruction. tree lets the callback look at the root while the destruction is
// still running.
struct Destroyed {
    qel_avl_tree *tree;
    std::vector<int> keys;
    bool links_clear = true;
};

// Inspects each node at the moment it is handed over, when its owner would be free to release it.
// A failed check only clears links_clear, as the callback has no return value with which to stop.
void record_destroy(qel_avl_node *n, void *arg) {
    auto *d = static_cast<Destroyed *>(arg);
    d->keys.push_back(key_of(n));
    // The tree no longer reaches the node, and the node is free to reuse.
    if (n->left != nullptr || n->right != nullptr || n->balance != 0 ||
        qel_avl_is_threaded(n) || d->tree->root == n)
        d->links_clear = false;
}

TEST_F(AvlTest, DestroyVisitsPostOrderAndEmpties) {
    fill({4, 2, 6, 1, 3, 5, 7});
    Destroyed d{&tree, {}, true};
    ASSERT_EQ(qel_avl_tree_destroy(&tree, record_destroy, &d), 0u);
    // Children come before their parent, so a node can be released in the callback without cutting
    // off any still to be visited.
    EXPECT_EQ(d.keys, (std::vector<int>{1, 3, 2, 5, 7, 6, 4}));
    EXPECT_TRUE(d.links_clear);
    model.clear();
    // With an empty model this requires count 0, no reachable node and the in-tree flag off in
    // each pool item.
    EXPECT_TRUE(matches(tree, model, pool));
    uint32_t size = 99;
    EXPECT_EQ(qel_avl_tree_get_size(&tree, &size), 0u);
    EXPECT_EQ(size, 0u);

    // The nodes go back in as new.
    for (Item &it : pool) ASSERT_EQ(qel_avl_insert(&tree, &it.node), 0u);
    for (Item &it : pool) model.insert(it.key);
    EXPECT_TRUE(matches(tree, model, pool));

    // Both refusals happen before anything is taken apart, so the refilled tree is still whole
    // afterwards.
    EXPECT_EQ(qel_avl_tree_destroy(nullptr, record_destroy, &d), QEL_AVL_ERR_INVALID);
    EXPECT_EQ(qel_avl_tree_destroy(&tree, nullptr, &d), QEL_AVL_ERR_INVALID);
    EXPECT_TRUE(matches(tree, model, pool));
}

TEST_F(AvlTest, SizeRootAndThreaded) {
    // A value the call must overwrite, as 0 is the expected answer.
    uint32_t size = 99;
    EXPECT_EQ(qel_avl_tree_get_size(&tree, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qel_avl_tree_get_root(&tree), nullptr);
    EXPECT_EQ(qel_avl_tree_get_root(nullptr), nullptr);
    EXPECT_FALSE(qel_avl_is_threaded(nullptr));

    fill({5, 6});
    EXPECT_EQ(qel_avl_tree_get_size(&tree, &size), 0u);
    EXPECT_EQ(size, 2u);
    // Two ascending inserts need no rotation, so the first key is still the root.
    EXPECT_EQ(qel_avl_tree_get_root(&tree), &find_item(5)->node);
    EXPECT_TRUE(qel_avl_is_threaded(&find_item(6)->node));

    // Other flag bits belong to the caller and survive insert and delete.
    Item it{{}, 9};
    it.node.flags = 0x8000;
    ASSERT_EQ(qel_avl_insert(&tree, &it.node), 0u);
    // Only the lowest bit is added to the caller's 0x8000. The node is deleted again below because
    // it is a local and must not stay linked.
    EXPECT_EQ(it.node.flags, 0x8001);
    ASSERT_EQ(qel_avl_delete(&tree, &it.node, nullptr), 0u);
    EXPECT_EQ(it.node.flags, 0x8000);
}

// A search with a compare of its own, ordering the same tree by a different
// view of the key.
int by_key_bucket(qel_avl_node *node, qel_avl_node *goal) {
    // The arguments are not interchangeable: the tree's node comes first and its key is divided by
    // 10, the goal is taken as it is. Dividing keeps the order of the keys, which a search needs
    // to turn the right way at each node.
    int a = key_of(node) / 10, b = key_of(goal);
    return a < b ? 1 : a > b ? 0 : 2;
}

TEST_F(AvlTest, SearchCustom) {
    fill({10, 20, 30});
    Item goal{{}, 2};
    qel_avl_node *found = nullptr;
    // Goal 2 matches the item of 20, since 20 / 10 = 2; by_key would have looked for a key 2 and
    // found nothing.
    EXPECT_EQ(qel_avl_search_custom(&tree, &goal.node, &found, by_key_bucket), 0u);
    EXPECT_EQ(found, &find_item(20)->node);
    goal.key = 4;
    // Points at the goal beforehand, so the null below shows that a failed search clears the
    // result.
    found = &goal.node;
    EXPECT_EQ(qel_avl_search_custom(&tree, &goal.node, &found, by_key_bucket),
              QEL_AVL_ERR_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
}

// The event buffer is opened once per process, so the case runs in a child.
// Under this process's private root an absent buffer means no tree was set
// up yet, and then the first init must create it.
TEST(AvlEventBuffer, TreeInitMakesSureItExists) {
    EXPECT_IN_CHILD({
        qel_dt_buffer *h = nullptr;
        if (qel_dt_buffer_open(&h, QEL_DT_EVENT_BUFFER) == 0) {
            // The buffer is already there. The handle is closed so that the same variable can take
            // the later open.
            ASSERT_EQ(qel_dt_buffer_close(&h), 0);
        } else {
            // A failed open must leave the handle null.
            EXPECT_EQ(h, nullptr);
        }
        qel_avl_tree t;
        ASSERT_EQ(qel_avl_tree_init(&t, by_key, nullptr), 0u);
        ASSERT_EQ(qel_dt_buffer_open(&h, QEL_DT_EVENT_BUFFER), 0);
        EXPECT_EQ(qel_dt_buffer_close(&h), 0);
    });
}

// ---- Refusals and their records ---------------------------------------------

// Records written to the process's error buffer so far.
uint64_t errors_written() {
    // A process without an error buffer counts as having written nothing.
    if (qel_gen_error_buffer == nullptr) return 0;
    qel::trace::BufferHeader *h = qel::trace::header(qel_gen_error_buffer->seg);
    // The counter is kept as two 32-bit words. The high one is widened before the shift, as
    // shifting a 32-bit value by 32 is undefined; high 1 and low 5 give 4294967301.
    return uint64_t(qel::trace::load_word(h->written_hi)) << 32 |
           qel::trace::load_word(h->written_lo);
}

// A decoded error record. The format text comes from the trace point, the strings from the record
// itself.
struct ErrorRecord {
    std::string format;
    std::vector<std::string> strings;  // the payload's NUL-terminated strings
};

// The newest record of the error buffer, read from its blocks.
ErrorRecord newest_error() {
    namespace qt = qel::trace;
    // Stays empty if there is no buffer or no used block, so a comparison with an expected record
    // then fails instead of crashing.
    ErrorRecord out;
    if (qel_gen_error_buffer == nullptr) return out;
    const qel_shm_segment &seg = qel_gen_error_buffer->seg;
    const uint32_t n = qt::valid_blocks(seg);
    uint32_t *words = qt::block_words(seg);
    const uint8_t *newest = nullptr;
    qt::RecordHeader head{};
    for (uint32_t i = 0; i < n;) {
        uint32_t w = qt::load_word(words[i]);
        // At least 1, so that a block word with count 0 cannot keep the loop in place.
        uint32_t count = std::max<uint32_t>(1, qt::bw_count(w));
        if (qt::bw_state(w) == qt::kStateUsed) {
            qt::RecordHeader h;
            // Copied out with memcpy, so the header can be read without relying on the alignment
            // of the block data.
            std::memcpy(&h, qt::block_data(seg, n, i), sizeof h);
            // The greatest record number decides, not the position among the blocks. The null test
            // lets the first record in whatever its number.
            if (newest == nullptr || h.rec_no > head.rec_no) {
                head = h;
                newest = qt::block_data(seg, n, i);
            }
        }
        // Steps over all blocks of an entry, so that payload is not taken for a block word's
        // record: a count of 3 at index 4 continues at 7.
        i += count;
    }
    if (newest == nullptr) return out;
    const char *p = reinterpret_cast<const char *>(newest) + sizeof head;
    for (const char *end = p + head.payload_len; p < end;) {
        // The length is limited to the rest of the payload, so a last string without its NUL
        // cannot lead the read beyond the record.
        std::string str(p, strnlen(p, size_t(end - p)));
        // The extra 1 skips the NUL. A payload of AVL1 and tree, each with its NUL, is 10 bytes: p
        // goes from 0 to 5 to 10 and the loop ends.
        p += str.size() + 1;
        out.strings.push_back(str);
    }
    // The record holds only the id of its trace point. An unknown id leaves format empty; the
    // length limit covers a format that fills its array with no NUL.
    if (const qel_dt_tp_entry *tp = qel_dt_get_int_tp(nullptr, int32_t(head.tp_id)))
        out.format.assign(tp->format, strnlen(tp->format, sizeof tp->format));
    return out;
}

// What a table row may work with. These are references to objects of the running test, so a row
// must use them only during its call.
struct Ctx {
    qel_avl_tree &full;  // holds 10, 20, 30
    qel_avl_tree &empty;
    Item &in;            // the item of 20
    Item &probe;         // key 15, not in the tree
};

// One row of the table. code and name are the two strings expected in the record, and call makes
// the call and checks its return value itself. label becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct Refusal {
    const char *label;
    const char *code;  // nullptr: an ordinary result that writes nothing
    const char *name;
    std::function<void(Ctx &)> call;
};

// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

constexpr cerrno kInvalid = QEL_AVL_ERR_INVALID;

class AvlRefusalTest : public AvlTest, public ::testing::WithParamInterface<Refusal> {};

// Each call changes nothing, returns its refusal and writes exactly its one
// record; the ordinary results write none.
TEST_P(AvlRefusalTest, RefusesWithOneRecord) {
    const Refusal &r = GetParam();
    fill({10, 20, 30});
    qel_avl_tree empty{};
    ASSERT_EQ(qel_avl_tree_init(&empty, by_key, nullptr), 0u);
    Item probe{{}, 15};
    Ctx ctx{tree, empty, *find_item(20), probe};

    // Read after the set-up, so only records written by the call itself are counted.
    const uint64_t before = errors_written();
    r.call(ctx);
    const uint64_t after = errors_written();
    if (r.code == nullptr) {
        EXPECT_EQ(after, before);
    } else {
        // Exactly one more: a refusal reported twice, for instance by an inner and an outer
        // function, fails as well.
        EXPECT_EQ(after, before + 1);
        ErrorRecord rec = newest_error();
        // The refusals share one format, so it is the code and the argument name that tell them
        // apart.
        EXPECT_EQ(rec.format, "%s invalid argument \"%s\"");
        EXPECT_EQ(rec.strings, (std::vector<std::string>{r.code, r.name}));
    }
    // Checks the other half of the promise: the full tree, the empty one and the probe are as they
    // were before the call.
    EXPECT_TRUE(matches(tree, model, pool));
    EXPECT_EQ(empty.root, nullptr);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(probe.node.flags, 0);
}

// A valid argument for walks that are refused before their callback runs. It is global because the
// rows' lambdas capture nothing.
Visit unused_visit;

// Some rows break two rules at once to pin down which check comes first. With an empty tree and a
// null key, next reports the key (AVL18) but prev reports the root (AVL15); the from_node pair
// differs in the same way (AVL33 and AVL30). Reordering those checks changes the record and fails
// the row.
INSTANTIATE_TEST_SUITE_P(
    Table, AvlRefusalTest,
    ::testing::Values(
        Refusal{"init_null_tree", "AVL1", "tree",
                [](Ctx &) { EXPECT_EQ(qel_avl_tree_init(nullptr, by_key, nullptr), kInvalid); }},
        Refusal{"init_null_compare", "AVL2", "compare_func",
                [](Ctx &c) { EXPECT_EQ(qel_avl_tree_init(&c.full, nullptr, nullptr), kInvalid); }},
        Refusal{"node_init_null", "AVL27", "node",
                [](Ctx &) { EXPECT_EQ(qel_avl_init(nullptr), kInvalid); }},
        Refusal{"insert_null_tree", "AVL22", "tree",
                [](Ctx &c) { EXPECT_EQ(qel_avl_insert(nullptr, &c.probe.node), kInvalid); }},
        Refusal{"insert_null_node", "AVL23", "new",
                [](Ctx &c) { EXPECT_EQ(qel_avl_insert(&c.full, nullptr), kInvalid); }},
        Refusal{"delete_null_tree", "AVL20", "tree",
                [](Ctx &c) {
                    qel_avl_node *out = &c.probe.node;
                    EXPECT_EQ(qel_avl_delete(nullptr, &c.in.node, &out), kInvalid);
                    // A refused delete leaves out as it was, unlike a delete that finds nothing,
                    // which sets it to null.
                    EXPECT_EQ(out, &c.probe.node);
                }},
        Refusal{"delete_null_key", "AVL21", "target",
                [](Ctx &c) {
                    qel_avl_node *out = &c.probe.node;
                    EXPECT_EQ(qel_avl_delete(&c.full, nullptr, &out), kInvalid);
                    EXPECT_EQ(out, &c.probe.node);
                }},
        Refusal{"search_null_tree", "AVL36", "tree",
                [](Ctx &c) {
                    qel_avl_node *found = &c.probe.node;
                    EXPECT_EQ(qel_avl_search(nullptr, &c.in.node, &found), kInvalid);
                    // A refused search still clears found, so a caller who overlooks the result is
                    // not left with an old pointer.
                    EXPECT_EQ(found, nullptr);
                }},
        Refusal{"search_null_out", "AVL9", "found",
                [](Ctx &c) { EXPECT_EQ(qel_avl_search(&c.full, &c.in.node, nullptr), kInvalid); }},
        Refusal{"search_null_key", "AVL11", "goal",
                [](Ctx &c) {
                    qel_avl_node *found = &c.probe.node;
                    EXPECT_EQ(qel_avl_search(&c.full, nullptr, &found), kInvalid);
                    EXPECT_EQ(found, nullptr);
                }},
        Refusal{"search_custom_null_out", "AVL9", "found",
                [](Ctx &c) {
                    // The custom search reports a null out pointer and a null goal with the same
                    // codes as the plain one, AVL9 and AVL11, but has its own for the tree and the
                    // compare.
                    EXPECT_EQ(qel_avl_search_custom(&c.full, &c.in.node, nullptr, by_key),
                              kInvalid);
                }},
        Refusal{"search_custom_null_tree", "AVL10", "tree",
                [](Ctx &c) {
                    qel_avl_node *found = &c.probe.node;
                    EXPECT_EQ(qel_avl_search_custom(nullptr, &c.in.node, &found, by_key),
                              kInvalid);
                    EXPECT_EQ(found, nullptr);
                }},
        Refusal{"search_custom_null_goal", "AVL11", "goal",
                [](Ctx &c) {
                    qel_avl_node *found = &c.probe.node;
                    EXPECT_EQ(qel_avl_search_custom(&c.full, nullptr, &found, by_key), kInvalid);
                    EXPECT_EQ(found, nullptr);
                }},
        Refusal{"search_custom_null_compare", "AVL35", "compare_func",
                [](Ctx &c) {
                    qel_avl_node *found = &c.probe.node;
                    EXPECT_EQ(qel_avl_search_custom(&c.full, &c.in.node, &found, nullptr),
                              kInvalid);
                    EXPECT_EQ(found, nullptr);
                }},
        Refusal{"first_null_tree", "AVL12", "tree",
                [](Ctx &) { EXPECT_EQ(qel_avl_get_first(nullptr), nullptr); }},
        Refusal{"first_empty", "AVL13", "tree->root",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_first(&c.empty), nullptr); }},
        Refusal{"next_null_tree", "AVL17", "tree",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_next(nullptr, &c.probe.node), nullptr); }},
        Refusal{"next_null_key_empty", "AVL18", "current",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_next(&c.empty, nullptr), nullptr); }},
        Refusal{"next_empty", "AVL19", "tree->root",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_next(&c.empty, &c.probe.node), nullptr); }},
        Refusal{"prev_null_tree", "AVL14", "tree",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_prev(nullptr, &c.probe.node), nullptr); }},
        Refusal{"prev_empty_null_key", "AVL15", "tree->root",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_prev(&c.empty, nullptr), nullptr); }},
        Refusal{"prev_null_key", "AVL16", "element",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_prev(&c.full, nullptr), nullptr); }},
        Refusal{"next_from_null_tree", "AVL32", "tree",
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_get_next_from_node(nullptr, &c.in.node), nullptr);
                }},
        Refusal{"next_from_null_node_empty", "AVL33", "current",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_next_from_node(&c.empty, nullptr), nullptr); }},
        Refusal{"next_from_empty", "AVL34", "tree->root",
                [](Ctx &c) {
                    // The probe is unlinked and the tree has no root, which is reported as an
                    // error and not as a mere lack of a next node.
                    EXPECT_EQ(qel_avl_get_next_from_node(&c.empty, &c.probe.node), nullptr);
                }},
        Refusal{"prev_from_null_tree", "AVL29", "tree",
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_get_prev_from_node(nullptr, &c.in.node), nullptr);
                }},
        Refusal{"prev_from_empty_null_node", "AVL30", "tree->root",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_prev_from_node(&c.empty, nullptr), nullptr); }},
        Refusal{"prev_from_null_node", "AVL31", "element",
                [](Ctx &c) { EXPECT_EQ(qel_avl_get_prev_from_node(&c.full, nullptr), nullptr); }},
        Refusal{"walk_null_tree", "AVL4", "tree",
                [](Ctx &) {
                    EXPECT_EQ(qel_avl_tree_walk(nullptr, record_visit, &unused_visit), kInvalid);
                }},
        Refusal{"walk_null_proc", "AVL5", "proc",
                [](Ctx &c) { EXPECT_EQ(qel_avl_tree_walk(&c.full, nullptr, nullptr), kInvalid); }},
        Refusal{"subtree_walk_null_tree", "AVL6", "tree",
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_subtree_walk(nullptr, &c.in.node, record_visit,
                                                   &unused_visit),
                              kInvalid);
                }},
        Refusal{"subtree_walk_null_node", "AVL7", "node",
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_subtree_walk(&c.full, nullptr, record_visit, &unused_visit),
                              kInvalid);
                }},
        Refusal{"subtree_walk_null_proc", "AVL8", "proc",
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_subtree_walk(&c.full, &c.in.node, nullptr, nullptr),
                              kInvalid);
                }},
        Refusal{"size_null_out", "AVL24", "size",
                [](Ctx &c) { EXPECT_EQ(qel_avl_tree_get_size(&c.full, nullptr), kInvalid); }},
        Refusal{"size_null_tree", "AVL25", "tree",
                [](Ctx &) {
                    uint32_t size = 7;
                    EXPECT_EQ(qel_avl_tree_get_size(nullptr, &size), kInvalid);
                    // The size is set to 0 even though the tree is refused.
                    EXPECT_EQ(size, 0u);
                }},
        // Ordinary results, and the two calls that refuse without a record.
        Refusal{"duplicate_insert", nullptr, nullptr,
                [](Ctx &c) {
                    // A duplicate is an expected outcome and so leaves no record; the same holds
                    // for the absent keys in the next two rows.
                    Item dup{{}, 20};
                    EXPECT_EQ(qel_avl_insert(&c.full, &dup.node), QEL_AVL_ERR_EXISTS);
                }},
        Refusal{"delete_absent", nullptr, nullptr,
                [](Ctx &c) {
                    EXPECT_EQ(qel_avl_delete(&c.full, &c.probe.node, nullptr),
                              QEL_AVL_ERR_NOT_FOUND);
                }},
        Refusal{"search_absent", nullptr, nullptr,
                [](Ctx &c) {
                    qel_avl_node *found = nullptr;
                    EXPECT_EQ(qel_avl_search(&c.full, &c.probe.node, &found),
                              QEL_AVL_ERR_NOT_FOUND);
                }},
        Refusal{"next_of_greatest", nullptr, nullptr,
                [](Ctx &c) {
                    // 30 is the greatest key, so null here means no successor, not a refusal. The
                    // key is put back afterwards because Ctx promises a probe of 15.
                    c.probe.key = 30;
                    EXPECT_EQ(qel_avl_get_next(&c.full, &c.probe.node), nullptr);
                    c.probe.key = 15;
                }},
        Refusal{"walk_empty", nullptr, nullptr,
                [](Ctx &c) {
                    Visit v;
                    // Walking an empty tree is a success, whereas asking it for its first node is
                    // recorded as an error (AVL13).
                    EXPECT_EQ(qel_avl_tree_walk(&c.empty, record_visit, &v), 0u);
                    EXPECT_TRUE(v.keys.empty());
                }},
        Refusal{"destroy_null_tree", nullptr, nullptr,
                [](Ctx &) {
                    // Returns the same code as the recorded refusals, but the row expects the
                    // error buffer to stay unchanged.
                    EXPECT_EQ(qel_avl_tree_destroy(nullptr, record_destroy, nullptr), kInvalid);
                }},
        Refusal{"destroy_null_function", nullptr, nullptr,
                [](Ctx &c) { EXPECT_EQ(qel_avl_tree_destroy(&c.full, nullptr, nullptr), kInvalid); }},
        Refusal{"root_and_threaded_of_null", nullptr, nullptr,
                [](Ctx &) {
                    EXPECT_EQ(qel_avl_tree_get_root(nullptr), nullptr);
                    EXPECT_FALSE(qel_avl_is_threaded(nullptr));
                }}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.label); });

}  // namespace
