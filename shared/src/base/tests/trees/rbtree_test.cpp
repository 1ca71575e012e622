/*
 * Exercises a red-black tree through its public calls and its raw fields, in 32-bit, 64-bit and
 * interval key modes. Random operation sequences run beside a multiset model, and after each step
 * the tree's own validity check and an independent recursive check must both pass. Smaller tests
 * pin down neighbour searches, counters, node protection, the free list, walks whose visitor edits
 * the tree, and the exact text of the printed reports. Nodes are allocated here but belong to the
 * tree once inserted: delete parks them on a free list, and trim or destroy frees them. Most trees
 * sit in a smart pointer whose deleter demands a complete destroy, so a test must undo its damage
 * and release its protections before it ends.
 */
#include <qel/qel_rbtree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using Node = qel_rbtree_node;

// Only the address matters: create refuses a null owner, so the trees here borrow this one.
int g_owner;

// Destroy returns null when the tree is really gone and the tree itself when a protected node
// keeps it alive. The check therefore also catches a test that forgets to release a protection.
struct TreeDeleter {
    void operator()(qel_rbtree *t) const { EXPECT_EQ(qel_rbtree_destroy(t), nullptr); }
};
using TreePtr = std::unique_ptr<qel_rbtree, TreeDeleter>;

// A null print function is allowed and leaves the tree with the 32-bit printer, as the creation
// test confirms.
TreePtr make_tree(const char *name = "T", qel_rbtree_key_print_fn print = nullptr) {
    return TreePtr(qel_rbtree_create(&g_owner, name, "test", print));
}

// Nodes come from malloc, as the tree frees parked ones; the garbage fill
// shows that insert sets every field.
Node *new_node() {
    auto *n = static_cast<Node *>(std::malloc(sizeof(Node)));
    std::memset(n, 0xa5, sizeof *n);
    return n;
}

Node *insert(qel_rbtree *t, uint64_t key) { return qel_rbtree_insert(key, t, new_node()); }

std::vector<Node *> in_order(qel_rbtree *t) {
    std::vector<Node *> out;
    // The size limit ends the loop if damaged next links form a cycle; the largest tree here has
    // 70000 nodes, far below it.
    for (Node *n = qel_rbtree_first_node(t); n != nullptr && out.size() <= 1000000;
         n = qel_rbtree_next_node(n))
        out.push_back(n);
    return out;
}

std::vector<uint64_t> keys_of(const std::vector<Node *> &nodes) {
    std::vector<uint64_t> k;
    for (const Node *n : nodes) k.push_back(n->key);
    return k;
}

// What qel_rbtree_valid leaves out: equal black heights, every node's
// summary (interval highs included) and the list against the links.
class DeepCheck {
public:
    // The sentinel is a member of the tree, so a missing child is a pointer to this address and
    // not a null pointer.
    explicit DeepCheck(const qel_rbtree *t) : t_(t), nil_(&t->nil) {}

    // Builds the key order twice, once by recursion over the child links and once along the next
    // pointers, and compares the nodes by address. That way equal keys in a different order count
    // as a difference too. A list mismatch replaces an error found by the recursion.
    std::string run() {
        std::vector<const Node *> order;
        black_height(t_->root, order);
        std::vector<const Node *> listed;
        // The cast is needed because first_node takes a non-const tree; nothing is modified here.
        for (const Node *n = qel_rbtree_first_node(const_cast<qel_rbtree *>(t_)); n != nullptr;
             n = n->next)
            listed.push_back(n);
        if (listed != order) error_ = "list differs from the tree";
        return error_;
    }

private:
    // Returns the number of black nodes from here down to the sentinel, which counts as one. A
    // black node with two red leaves gives 1 for each leaf and 2 for itself. The first error is
    // kept, and after a mismatch the left height is passed up so the recursion can finish and fill
    // in the order.
    int black_height(const Node *n, std::vector<const Node *> &order) {
        if (n == nil_) return 1;
        const int l = black_height(n->left, order);
        // Appending between the two recursive calls is what makes the vector an in-order listing.
        order.push_back(n);
        const int r = black_height(n->right, order);
        if (l != r && error_.empty()) error_ = "black heights differ";
        if (n->max_subkey != summary(n) && error_.empty()) error_ = "summary is wrong";
        return l + (n->color == QEL_RBTREE_BLACK ? 1 : 0);
    }

    // Recomputes what max_subkey should hold from the node's own key and the stored summaries of
    // its children. Using stored values is enough because black_height has compared both children
    // before it reaches their parent. For example, [30,40] with child summaries [10,20] and
    // [50,60] must hold 10 and 60.
    uint64_t summary(const Node *n) const {
        if (t_->interval_mode) {
            uint32_t lo = QEL_RBTREE_INT_LOW(n->key), hi = QEL_RBTREE_INT_HIGH(n->key);
            for (const Node *c : {n->left, n->right}) {
                // The sentinel's summary is zero in a valid tree, so counting it in would drag
                // every lowest bound down to 0.
                if (c == nil_) continue;
                lo = std::min(lo, QEL_RBTREE_INT_LOW(c->max_subkey));
                hi = std::max(hi, QEL_RBTREE_INT_HIGH(c->max_subkey));
            }
            return QEL_RBTREE_INT_KEY(lo, hi);
        }
        uint64_t m = n->key;
        // The tree's own max function is used so that the comparison follows the key mode in
        // force.
        for (const Node *c : {n->left, n->right})
            if (c != nil_) t_->max(&m, m, c->max_subkey);
        return m;
    }

    const qel_rbtree *t_;
    const Node *nil_;
    std::string error_;
};

::testing::AssertionResult sound(qel_rbtree *t) {
    // The built-in check goes first because the deep check follows links with no limit on
    // recursion or list length. Its error text is the failure message.
    if (!qel_rbtree_valid(t, 0, "test")) return ::testing::AssertionFailure() << t->last_error;
    const std::string deep = DeepCheck(t).run();
    if (!deep.empty()) return ::testing::AssertionFailure() << deep;
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Random operation sequences against a model, in each key mode.

enum class Mode { k32, k64, kInterval };

// The name becomes the suffix of the generated test name, so it must be unique and made of valid
// identifier characters.
struct ModeCase {
    const char *name;
    Mode mode;
};

// Keeps three views of the same contents in step: the tree, the multiset of keys in model_, and
// the node pointers in active_. A helper that changes one has to change the others, or
// check_contents reports a difference at that step.
class RandomOps : public ::testing::TestWithParam<ModeCase> {
protected:
    // The 64-bit mode has to be chosen while the tree is empty, since the call has no effect once
    // nodes are in. Interval mode needs nothing here because the first interval insert switches it
    // on.
    void SetUp() override {
        tree_ = make_tree();
        ASSERT_NE(tree_, nullptr);
        if (GetParam().mode == Mode::k64)
            qel_rbtree_non_32bit(tree_.get(), qel_rbtree_key_max_ulonglong,
                                 qel_rbtree_key_compare_ulonglong);
    }

    // Keyed modes: few distinct small keys for duplicates, and wide ones
    // (above 65535; in 64-bit mode above 2^32).
    uint64_t random_key() {
        // Forty possible values over thousands of steps make duplicates common, which tests the
        // handling of equal keys.
        if (rng_() % 2 == 0) return rng_() % 40;
        const uint64_t wide = (uint64_t{rng_()} << 32) | rng_();
        // In 32-bit mode the tree stores only the low half of a key, so the mask keeps the model's
        // key equal to the stored one. Setting bit 16 puts the result at 65536 or more.
        return GetParam().mode == Mode::k64 ? wide : (wide & 0xffffffffu) | 0x10000u;
    }

    // Gives the arguments for an interval insert through low and high, and returns the key the
    // tree should store for them. Low 120 with span 15 gives high 135 and a key of 120 and 135.
    // With span 0, high is 0 and the key is 120 and 120.
    uint32_t random_interval(uint32_t &low, uint32_t &high) {
        low = static_cast<uint32_t>(rng_() % 300);
        const uint32_t span = static_cast<uint32_t>(rng_() % 4 == 0 ? 0 : rng_() % 40);
        // Zero cannot be confused with a real upper bound, because a span above 0 makes low + span
        // at least 1 even when low is 0.
        high = span == 0 ? 0 : low + span;  // 0: a one-point interval
        return QEL_RBTREE_INT_KEY(low, high == 0 ? low : high);
    }

    Node *take_node() {
        // About a third of the calls try the free list first, so parked nodes go back into the
        // tree with old contents. An empty list falls through to a fresh allocation.
        if (rng_() % 3 == 0)
            if (Node *n = qel_rbtree_get_free_node(tree_.get())) return n;
        return new_node();
    }

    // A fatal assertion leaves only this helper, not the test that called it. The test loop
    // therefore looks at HasFailure after each step.
    void insert_one() {
        Node *n = take_node();
        if (GetParam().mode == Mode::kInterval) {
            uint32_t low, high;
            const uint64_t key = random_interval(low, high);
            ASSERT_EQ(qel_rbtree_int_insert(low, high, tree_.get(), n), n);
            EXPECT_EQ(n->key, key);
            model_.insert(key);
        } else {
            const uint64_t key = random_key();
            ASSERT_EQ(qel_rbtree_insert(key, tree_.get(), n), n);
            model_.insert(key);
        }
        active_.push_back(n);
    }

    void delete_one() {
        if (active_.empty()) return;
        const size_t i = rng_() % active_.size();
        Node *n = active_[i];
        // The key is copied before the delete so that the model update does not depend on what
        // delete leaves in the node.
        const uint64_t key = n->key;
        ASSERT_EQ(qel_rbtree_delete(tree_.get(), n), n);
        EXPECT_TRUE(qel_rbtree_node_deleted(tree_.get(), n));
        // Erasing by iterator removes a single copy; erasing by key would drop all duplicates
        // while the tree loses just one node.
        model_.erase(model_.find(key));
        // The last pointer fills the gap, which is cheap and harmless because active_ has no
        // meaningful order.
        active_[i] = active_.back();
        active_.pop_back();
    }

    // Compares three searches with one lower_bound on the model. Search wants an exact match,
    // lexi_node the smallest key not below the query, and best_node the largest key not above it.
    // Half of the queries reuse a key from the tree, since random wide keys would almost never
    // hit.
    void search_keyed() {
        const uint64_t key = rng_() % 2 == 0 && !active_.empty()
                                 ? active_[rng_() % active_.size()]->key
                                 : random_key();
        Node *found = qel_rbtree_search(tree_.get(), key);
        if (model_.count(key) != 0) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->key, key);
        } else {
            EXPECT_EQ(found, nullptr);
        }
        auto after = model_.lower_bound(key);
        Node *lexi = qel_rbtree_lexi_node(tree_.get(), key);
        if (after == model_.end()) {
            EXPECT_EQ(lexi, nullptr);
        } else {
            ASSERT_NE(lexi, nullptr);
            EXPECT_EQ(lexi->key, *after);
        }
        Node *best = qel_rbtree_best_node(tree_.get(), key);
        if (model_.count(key) != 0) {
            ASSERT_NE(best, nullptr);
            EXPECT_EQ(best->key, key);
        } else if (after == model_.begin()) {
            EXPECT_EQ(best, nullptr);
        } else {
            ASSERT_NE(best, nullptr);
            // Stepping back is valid here because the branch above has already handled the case
            // where no smaller key exists.
            EXPECT_EQ(best->key, *std::prev(after));
        }
    }

    // The tree may return any overlapping interval, so the model only decides whether one exists,
    // and the result is then tested for overlap by itself.
    void search_interval() {
        uint32_t low, high;
        const uint32_t query = random_interval(low, high);
        // The bounds are taken from the packed query and not from high, which is 0 for a one-point
        // interval.
        const uint32_t qlow = QEL_RBTREE_INT_LOW(query), qhigh = QEL_RBTREE_INT_HIGH(query);
        // Both ends are inclusive: [10,20] overlaps [20,30] because they share the point 20.
        auto overlaps = [&](uint64_t k) {
            return QEL_RBTREE_INT_LOW(k) <= qhigh && qlow <= QEL_RBTREE_INT_HIGH(k);
        };
        Node *found = qel_rbtree_int_search(tree_.get(), query);
        const bool any = std::any_of(model_.begin(), model_.end(), overlaps);
        if (any) {
            ASSERT_NE(found, nullptr) << "query " << qlow << "-" << qhigh;
            EXPECT_TRUE(overlaps(found->key));
            // A size of 0 marks a node that has left the tree, so this rejects a parked node whose
            // key happens to match.
            EXPECT_NE(found->size, 0u);
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }

    void check_contents() {
        const std::vector<uint64_t> listed = keys_of(in_order(tree_.get()));
        if (GetParam().mode == Mode::kInterval) {
            // Ordered by low endpoint only; equal lows keep no high order.
            std::multiset<uint64_t> got(listed.begin(), listed.end());
            EXPECT_EQ(got, model_);
        } else {
            // A multiset iterates in sorted order, so for plain keys the whole sequence must
            // agree, duplicates included.
            EXPECT_EQ(listed, std::vector<uint64_t>(model_.begin(), model_.end()));
        }
        EXPECT_EQ(qel_rbtree_get_size(tree_.get()), static_cast<int>(model_.size()));
    }

    // The fixed seed makes a failing step number reproducible. Each mode gets its own fixture and
    // so starts from the same seed.
    std::mt19937 rng_{20240617};
    TreePtr tree_;
    std::multiset<uint64_t> model_;
    // Nodes now in the tree, in arbitrary order. The pointers are not owned here.
    std::vector<Node *> active_;
};

TEST_P(RandomOps, MatchesMultisetAndStaysValid) {
    for (int step = 0; step < 3000; ++step) {
        // Half the steps insert, three in ten delete and two in ten search, so the tree gains
        // about 600 nodes over 3000 steps.
        const unsigned op = rng_() % 10;
        if (op < 5)
            insert_one();
        else if (op < 8)
            delete_one();
        else if (GetParam().mode == Mode::kInterval)
            search_interval();
        else
            search_keyed();
        // Frees the parked nodes at steps 499, 999 and so on; right after that, take_node has to
        // allocate again.
        if (step % 500 == 499) qel_rbtree_trim_free_list(tree_.get());
        ASSERT_TRUE(sound(tree_.get())) << "step " << step;
        check_contents();
        // Turns a failure inside a helper or check_contents into a stop at the step that caused
        // it, before later steps build on it.
        if (HasFailure()) FAIL() << "step " << step;
    }
    // Emptying the tree leaves it sound at every step too.
    while (!active_.empty()) {
        delete_one();
        ASSERT_TRUE(sound(tree_.get()));
    }
    check_contents();
    EXPECT_EQ(tree_->root, &tree_->nil);
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomOps,
                         ::testing::Values(ModeCase{"Keys32", Mode::k32},
                                           ModeCase{"Keys64", Mode::k64},
                                           ModeCase{"Intervals", Mode::kInterval}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Keys, searches and modes.

TEST(RbTreeKeys, EqualKeysKeepInsertionOrder) {
    TreePtr t = make_tree();
    Node *a = insert(t.get(), 5), *b = insert(t.get(), 5), *c = insert(t.get(), 5);
    EXPECT_EQ(in_order(t.get()), (std::vector<Node *>{a, b, c}));
    Node *found = qel_rbtree_search(t.get(), 5);
    // Search does not promise which of several equal keys it finds, so any of the three is
    // accepted.
    EXPECT_TRUE(found == a || found == b || found == c);
    EXPECT_TRUE(sound(t.get()));
}

TEST(RbTreeKeys, ThirtyTwoBitKeysAreUnsignedLowHalves) {
    TreePtr t = make_tree();
    // A signed comparison would read this key as -1 and sort it first; it has to come last.
    Node *big = insert(t.get(), 0xffffffffu);
    Node *one = insert(t.get(), 1);
    Node *wrapped = insert(t.get(), 0x100000003ull);  // high half is not part of the key
    EXPECT_EQ(wrapped->key, 3u);
    EXPECT_EQ(in_order(t.get()), (std::vector<Node *>{one, wrapped, big}));
    // Only the low half of the search key counts as well, so 0x500000001 finds key 1.
    EXPECT_EQ(qel_rbtree_search(t.get(), 0x500000001ull), one);
    EXPECT_TRUE(sound(t.get()));
}

TEST(RbTreeKeys, SixtyFourBitModeOrdersWholeKeys) {
    TreePtr t = make_tree();
    qel_rbtree_non_32bit(t.get(), qel_rbtree_key_max_ulonglong, qel_rbtree_key_compare_ulonglong);
    EXPECT_FALSE(t->mode_32bit);
    // The low half of this key is 0, so a tree still comparing 32 bits would put it before
    // 0xffffffff.
    Node *hi = insert(t.get(), 0x100000000ull);
    Node *lo = insert(t.get(), 0xffffffffull);
    EXPECT_EQ(in_order(t.get()), (std::vector<Node *>{lo, hi}));
    EXPECT_EQ(qel_rbtree_search(t.get(), 0x100000000ull), hi);
    EXPECT_EQ(t->root->max_subkey, 0x100000000ull);
    EXPECT_TRUE(sound(t.get()));
    // The mode is fixed once nodes are in.
    TreePtr u = make_tree();
    insert(u.get(), 1);
    // The call is ignored without an error report, so a caller that switches too late goes on with
    // 32-bit keys.
    qel_rbtree_non_32bit(u.get(), qel_rbtree_key_max_ulonglong, qel_rbtree_key_compare_ulonglong);
    EXPECT_TRUE(u->mode_32bit);
}

struct NeighbourCase {
    uint64_t key;
    int lexi;  // expected key, -1 for none
    int best;
};

class RbTreeNeighbours : public ::testing::TestWithParam<NeighbourCase> {};

// With keys 5 and 9, query 7 lies between them and gives 9 above and 5 below. Query 10 has nothing
// above it and query 4 nothing below it, while 5 and 9 are their own neighbours on both sides.
TEST_P(RbTreeNeighbours, LexiAndBestInTreeOfFiveAndNine) {
    TreePtr t = make_tree();
    insert(t.get(), 5);
    insert(t.get(), 9);
    // The narrowing cast is fine for the small keys here and leaves -1 free to mean that no node
    // was found.
    auto key_or_none = [](const Node *n) { return n == nullptr ? -1 : static_cast<int>(n->key); };
    EXPECT_EQ(key_or_none(qel_rbtree_lexi_node(t.get(), GetParam().key)), GetParam().lexi);
    EXPECT_EQ(key_or_none(qel_rbtree_best_node(t.get(), GetParam().key)), GetParam().best);
}

INSTANTIATE_TEST_SUITE_P(Keys, RbTreeNeighbours,
                         ::testing::Values(NeighbourCase{7, 9, 5}, NeighbourCase{10, -1, 9},
                                           NeighbourCase{4, 5, -1}, NeighbourCase{5, 5, 5},
                                           NeighbourCase{9, 9, 9}, NeighbourCase{0, 5, -1}));

struct IntervalCase {
    uint32_t qlow, qhigh;
    bool found;
};

class RbTreeIntervals : public ::testing::TestWithParam<IntervalCase> {};

// [100,100] (high given as 0) and [200,250]: bounds are inclusive.
TEST_P(RbTreeIntervals, OverlapSearchWithInclusiveBounds) {
    TreePtr t = make_tree();
    Node *point = qel_rbtree_int_insert(100, 0, t.get(), new_node());
    Node *span = qel_rbtree_int_insert(200, 250, t.get(), new_node());
    // An upper bound given as 0 is stored as the lower bound, so later code sees an ordinary
    // interval of one point.
    EXPECT_EQ(point->key, QEL_RBTREE_INT_KEY(100, 100));
    EXPECT_TRUE(t->interval_mode);
    EXPECT_TRUE(sound(t.get()));
    const IntervalCase c = GetParam();
    Node *got = qel_rbtree_int_search(t.get(), QEL_RBTREE_INT_KEY(c.qlow, c.qhigh));
    if (!c.found) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(got == point || got == span);
        // These two comparisons are the overlap condition itself, so the returned node is judged
        // by its key as well as by its address.
        EXPECT_LE(QEL_RBTREE_INT_LOW(got->key), c.qhigh);
        EXPECT_GE(QEL_RBTREE_INT_HIGH(got->key), c.qlow);
    }
}

// The queries probe both sides of each edge: 250 still touches [200,250] and 251 does not, 100
// touches the point interval and 99 and 101 do not. The query 210 to 220 lies wholly inside an
// interval.
INSTANTIATE_TEST_SUITE_P(
    Queries, RbTreeIntervals,
    ::testing::Values(IntervalCase{100, 100, true}, IntervalCase{90, 100, true},
                      IntervalCase{100, 120, true}, IntervalCase{101, 199, false},
                      IntervalCase{250, 300, true}, IntervalCase{251, 400, false},
                      IntervalCase{0, 99, false}, IntervalCase{210, 220, true}));

// The flag follows the kind of the latest insert. One plain insert clears it even though an
// interval node is still in the tree, so the two kinds should not be mixed in one tree.
TEST(RbTreeKeys, PlainInsertLeavesIntervalMode) {
    TreePtr t = make_tree();
    qel_rbtree_int_insert(1, 2, t.get(), new_node());
    EXPECT_TRUE(t->interval_mode);
    qel_rbtree_insert(7, t.get(), new_node());
    EXPECT_FALSE(t->interval_mode);
}

TEST(RbTreeKeys, KeyPrinters) {
    char buf[QEL_RBTREE_KEY_TEXT_SIZE];
    qel_rbtree_key_print_ulong(buf, sizeof buf, 5);
    EXPECT_STREQ(buf, "#5, 00000005");
    // The 32-bit printer drops the high half in both the decimal and the hex part, so 0x1ffffffff
    // prints as 4294967295.
    qel_rbtree_key_print_ulong(buf, sizeof buf, 0x1ffffffffull);
    EXPECT_STREQ(buf, "#4294967295, ffffffff");
    // The 64-bit printer shows the high and low halves as two decimal numbers, here 1 and 2,
    // followed by all sixteen hex digits.
    qel_rbtree_key_print_ulonglong(buf, sizeof buf, (1ull << 32) | 2);
    EXPECT_STREQ(buf, "#1#2, 0000000100000002");
    qel_rbtree_key_print_ulonglong(buf, sizeof buf, ~0ull);
    EXPECT_STREQ(buf, "#4294967295#4294967295, ffffffffffffffff");
    // Six bytes hold five characters and the terminator, so the text starting with #0#12345 is cut
    // after #0#12 and still ends properly.
    char small[6];
    qel_rbtree_key_print_ulonglong(small, sizeof small, 12345);
    EXPECT_STREQ(small, "#0#12");
}

TEST(RbTreeKeys, CompareAndMaxOfUnsignedLongLong) {
    // As a signed number the second argument would be -1 and the answer would flip. The same goes
    // for 1 << 63 below, which a signed maximum would rank under 3.
    EXPECT_EQ(qel_rbtree_key_compare_ulonglong(1, ~0ull), -1);
    EXPECT_EQ(qel_rbtree_key_compare_ulonglong(~0ull, 1), 1);
    EXPECT_EQ(qel_rbtree_key_compare_ulonglong(7, 7), 0);
    uint64_t m = 0;
    qel_rbtree_key_max_ulonglong(&m, 1ull << 63, 3);
    EXPECT_EQ(m, 1ull << 63);
}

// ---------------------------------------------------------------------------
// Creation, sizes, the sentinel.

TEST(RbTreeBasics, CreateRefusesMissingArgumentsAndNamesTheTree) {
    EXPECT_EQ(qel_rbtree_create(nullptr, "a", "b", nullptr), nullptr);
    EXPECT_EQ(qel_rbtree_create(&g_owner, nullptr, "b", nullptr), nullptr);
    EXPECT_EQ(qel_rbtree_create(&g_owner, "a", nullptr, nullptr), nullptr);
    TreePtr t = make_tree("routes");
    ASSERT_NE(t, nullptr);
    // The full name is put together from the tree's name, the second string passed to create and a
    // fixed ending.
    EXPECT_STREQ(t->full_name, "routes test RBTree");
    EXPECT_EQ(t->owner, &g_owner);
    EXPECT_EQ(t->key_print, qel_rbtree_key_print_ulong);
    EXPECT_TRUE(t->mode_32bit);
    EXPECT_EQ(t->root, &t->nil);
    EXPECT_EQ(t->free_list, &t->nil);
    EXPECT_TRUE(qel_rbtree_valid(t.get(), 0, "new"));
}

TEST(RbTreeBasics, SizesAndEmptyResults) {
    // Only get_size tells a missing tree (-1) from an empty one (0); the two free-list counts give
    // 0 for both.
    EXPECT_EQ(qel_rbtree_get_size(nullptr), -1);
    EXPECT_EQ(qel_rbtree_free_node_count(nullptr), 0);
    EXPECT_EQ(qel_rbtree_released_node_count(nullptr), 0);
    TreePtr t = make_tree();
    EXPECT_EQ(qel_rbtree_get_size(t.get()), 0);
    EXPECT_EQ(qel_rbtree_first_node(t.get()), nullptr);
    EXPECT_EQ(qel_rbtree_search(t.get(), 1), nullptr);
    EXPECT_EQ(qel_rbtree_int_search(t.get(), 1), nullptr);
    EXPECT_EQ(qel_rbtree_next_node(nullptr), nullptr);
    EXPECT_EQ(qel_rbtree_next_node(&t->nil), nullptr);
    // The sentinel is refused by both delete and insert, since linking or parking it would corrupt
    // the end marker that the whole tree shares.
    EXPECT_EQ(qel_rbtree_delete(t.get(), &t->nil), nullptr);
    EXPECT_EQ(qel_rbtree_insert(1, t.get(), &t->nil), nullptr);
    EXPECT_EQ(qel_rbtree_insert(1, nullptr, nullptr), nullptr);
    Node *n = insert(t.get(), 3);
    EXPECT_EQ(qel_rbtree_get_size(t.get()), 1);
    ASSERT_EQ(qel_rbtree_delete(t.get(), n), n);
    EXPECT_EQ(qel_rbtree_delete(t.get(), n), nullptr) << "a parked node is not deleted twice";
    EXPECT_EQ(qel_rbtree_next_node(n), nullptr);
    EXPECT_EQ(qel_rbtree_free_node_count(t.get()), 1);
}

// Two threads, each hammering its own tree: nothing is shared between trees.
TEST(RbTreeBasics, TreesOnTwoThreadsStayApart) {
    // Reports through a bool instead of assertions in the thread. Two of three steps insert, so
    // some 13000 nodes remain at the end, and keys below 5000 make many of them duplicates.
    auto hammer = [](unsigned seed, bool *ok) {
        qel_rbtree *t = qel_rbtree_create(&g_owner, "thread", "test", nullptr);
        std::mt19937 rng(seed);
        std::vector<Node *> live;
        bool good = t != nullptr;
        for (int i = 0; good && i < 40000; ++i) {
            if (live.empty() || rng() % 3 != 0) {
                Node *n = qel_rbtree_get_free_node(t);
                live.push_back(qel_rbtree_insert(rng() % 5000, t, n != nullptr ? n : new_node()));
            } else {
                const size_t k = rng() % live.size();
                good = qel_rbtree_delete(t, live[k]) == live[k];
                live[k] = live.back();
                live.pop_back();
            }
            // A full check visits the whole tree, so it runs only once in 4000 steps.
            if (i % 4000 == 0) good = good && qel_rbtree_valid(t, 0, "thread");
        }
        good = good && qel_rbtree_valid(t, 0, "thread") &&
               qel_rbtree_get_size(t) == static_cast<int>(live.size());
        *ok = good && qel_rbtree_destroy(t) == nullptr;
    };
    bool ok1 = false, ok2 = false;
    std::thread a(hammer, 1u, &ok1), b(hammer, 2u, &ok2);
    // Joining before the flags are read ensures that the threads' writes to them are complete and
    // visible.
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// More than 65535 nodes: the record's counters stop at the top, the full
// counts go on and the tree stays sound.
TEST(RbTreeBasics, CountsPast65535Nodes) {
    TreePtr t = make_tree();
    constexpr int kNodes = 70000;
    std::vector<Node *> nodes;
    // Keys rise steadily, so nodes are always added at the right end, which is the order that
    // makes a tree lean most and need rebalancing.
    for (int i = 0; i < kNodes; ++i) nodes.push_back(insert(t.get(), 100000u + 7u * i));
    EXPECT_EQ(qel_rbtree_get_size(t.get()), kNodes);
    EXPECT_EQ(t->active_count, 0xffffu);
    EXPECT_EQ(t->inserted_count, 0xffffu);
    // The subtree size kept in the node is wide enough for the real count, unlike the counters
    // above.
    EXPECT_EQ(t->root->size, static_cast<uint32_t>(kNodes));
    EXPECT_TRUE(sound(t.get()));
    for (int i = 0; i < kNodes; i += 2) qel_rbtree_delete(t.get(), nodes[i]);
    EXPECT_TRUE(sound(t.get()));
    qel_rbtree_counters c{};
    ASSERT_TRUE(qel_rbtree_get_counters(t.get(), &c));
    EXPECT_EQ(c.active, kNodes / 2u);
    EXPECT_EQ(c.free, kNodes / 2u);
    EXPECT_EQ(c.inserted, static_cast<uint64_t>(kNodes));
    EXPECT_EQ(c.deleted, kNodes / 2u);
    // After 35000 deletes the short counter is exact again. Had it merely been counted down from
    // its cap of 65535 it would read 30535, so it has to follow the full count.
    EXPECT_EQ(t->active_count, kNodes / 2u);
    auto r = qel::test::run_in_child([&] { qel_rbtree_stats(t.get(), "Big"); });
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    EXPECT_NE(r.output.find("\n  Tree contains 35000 active nodes and 35000 free nodes."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\n Tree has had 70000 nodes inserted and 35000 nodes deleted."),
              std::string::npos);
    // Trim returns false when no node is left on the free list, and true when a protected one had
    // to stay.
    EXPECT_FALSE(qel_rbtree_trim_free_list(t.get()));
    ASSERT_TRUE(qel_rbtree_get_counters(t.get(), &c));
    EXPECT_EQ(c.returned, kNodes / 2u);
    EXPECT_EQ(t->free_count, 0u);
}

// ---------------------------------------------------------------------------
// Protection, the free list, destroy.

TEST(RbTreeFreeList, ProtectCounts) {
    // This node never enters a tree, so it can live on the stack; the protect calls touch nothing
    // but its count.
    Node n{};
    EXPECT_FALSE(qel_rbtree_node_protect(nullptr, true));
    EXPECT_FALSE(qel_rbtree_node_protected(nullptr));
    // The result tells whether the node is still protected after the call. The count goes 1, 2, 1,
    // 0 here, and a release at 0 leaves it at 0 instead of wrapping round.
    EXPECT_TRUE(qel_rbtree_node_protect(&n, true));
    EXPECT_TRUE(qel_rbtree_node_protect(&n, true));
    EXPECT_TRUE(qel_rbtree_node_protect(&n, false));
    EXPECT_FALSE(qel_rbtree_node_protect(&n, false));
    EXPECT_FALSE(qel_rbtree_node_protect(&n, false));
    EXPECT_EQ(n.protect, 0u);
    // At the top the count no longer moves, either way.
    n.protect = QEL_RBTREE_PROTECT_MAX - 1;
    EXPECT_TRUE(qel_rbtree_node_protect(&n, true));
    EXPECT_TRUE(qel_rbtree_node_protect(&n, true));
    EXPECT_EQ(n.protect, QEL_RBTREE_PROTECT_MAX);
    // A capped count no longer tells how many holders there are, so a release cannot lower it and
    // the node stays protected for good.
    EXPECT_TRUE(qel_rbtree_node_protect(&n, false));
    EXPECT_EQ(n.protect, QEL_RBTREE_PROTECT_MAX);
    EXPECT_TRUE(qel_rbtree_node_protected(&n));
}

TEST(RbTreeFreeList, DeletedNodesAreParkedAndReusedUnlessProtected) {
    TreePtr t = make_tree();
    Node *a = insert(t.get(), 1), *b = insert(t.get(), 2), *c = insert(t.get(), 3);
    EXPECT_TRUE(qel_rbtree_node_deleted(t.get(), &t->nil)) << "empty free list: only the sentinel";
    EXPECT_FALSE(qel_rbtree_node_deleted(t.get(), a));
    qel_rbtree_delete(t.get(), a);
    qel_rbtree_delete(t.get(), b);
    // The free list works as a stack: the node deleted last is at its head and links to the one
    // before.
    EXPECT_EQ(t->free_list, b);
    EXPECT_EQ(b->free_link, a);
    EXPECT_TRUE(qel_rbtree_node_deleted(t.get(), a));
    EXPECT_TRUE(qel_rbtree_node_deleted(t.get(), b));
    EXPECT_FALSE(qel_rbtree_node_deleted(t.get(), c));
    // The answer for the sentinel depends on the list: it counts as deleted only while the list is
    // empty and its head is the sentinel itself.
    EXPECT_FALSE(qel_rbtree_node_deleted(t.get(), &t->nil));
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->max_subkey, 0u);
    EXPECT_EQ(b->parent, &t->nil);

    qel_rbtree_node_protect(b, true);
    // Two nodes are parked but one is protected, so only one is available for reuse. The free node
    // count still includes both.
    EXPECT_EQ(qel_rbtree_released_node_count(t.get()), 1);
    Node *reused = qel_rbtree_get_free_node(t.get());
    EXPECT_EQ(reused, a) << "the protected head is skipped";
    EXPECT_EQ(qel_rbtree_free_node_count(t.get()), 1);
    EXPECT_EQ(qel_rbtree_get_free_node(t.get()), nullptr);
    EXPECT_TRUE(sound(t.get()));
    // Puts the node back under the tree's ownership. It was taken off the free list, so nothing
    // would free it otherwise.
    ASSERT_EQ(qel_rbtree_insert(9, t.get(), reused), reused);

    EXPECT_TRUE(qel_rbtree_trim_free_list(t.get())) << "a protected node stays";
    EXPECT_EQ(t->free_list, b);
    qel_rbtree_node_protect(b, false);
    EXPECT_FALSE(qel_rbtree_trim_free_list(t.get()));
    EXPECT_EQ(t->free_list, &t->nil);
    // Only b went back to the memory pool; a was reused, and reuse does not count as a return.
    EXPECT_EQ(t->returned_count, 1u);
    EXPECT_TRUE(sound(t.get()));
}

TEST(RbTreeFreeList, DestroyKeepsATreeWithProtectedNodes) {
    // A raw pointer is used because the first destroy is meant to return the tree, which the smart
    // pointer's deleter would report as a failure.
    qel_rbtree *t = qel_rbtree_create(&g_owner, "d", "test", nullptr);
    Node *a = insert(t, 1);
    insert(t, 2);
    insert(t, 3);
    qel_rbtree_node_protect(a, true);
    ASSERT_EQ(qel_rbtree_destroy(t), t);
    // The failed destroy has already emptied the tree and freed the unprotected nodes. Only the
    // protected one is left, parked on the free list, and the structure is still valid.
    EXPECT_EQ(qel_rbtree_get_size(t), 0);
    EXPECT_EQ(t->free_list, a);
    EXPECT_EQ(qel_rbtree_free_node_count(t), 1);
    EXPECT_TRUE(qel_rbtree_valid(t, 0, "kept"));
    qel_rbtree_node_protect(a, false);
    EXPECT_EQ(qel_rbtree_destroy(t), nullptr);
}

// ---------------------------------------------------------------------------
// Walks whose visitor changes the tree.

struct WalkState {
    qel_rbtree *tree;
    std::vector<uint64_t> seen;
    // Null means the visitor only records keys. Returning false ends the walk.
    bool (*action)(WalkState &, Node *);
    // The default is larger than any key used in these walks, so it never stops one.
    uint64_t stop_at = ~0ull;
    bool held = true;  // current and next were protected during every visit
};

// Records the key, checks the walk's protections and only then runs the action, which may delete
// nodes. The order matters because the action can change n->next.
bool visit(Node *n, void *arg) {
    auto &s = *static_cast<WalkState *>(arg);
    EXPECT_NE(n->size, 0u) << "a walk visits only nodes in the tree";
    s.held = s.held && qel_rbtree_node_protected(n) &&
             (n->next == nullptr || qel_rbtree_node_protected(n->next));
    s.seen.push_back(n->key);
    if (s.action != nullptr && !s.action(s, n)) return false;
    // Reading the key is still valid after the action deleted this node and trimmed the list,
    // because the walk's protection keeps the node from being freed.
    return n->key != s.stop_at;
}

struct WalkCase {
    const char *name;
    bool (*action)(WalkState &, Node *);
    std::vector<uint64_t> seen;
    // Keys still in the tree after the walk.
    std::vector<uint64_t> left;
};

// Starting at 1 this removes 2, then at 3 it removes 5, and at 6 it removes 7, so the walk sees 1,
// 3, 6 and 8.
bool delete_next_and_trim(WalkState &s, Node *n) {
    if (n->next != nullptr) qel_rbtree_delete(s.tree, n->next);
    qel_rbtree_trim_free_list(s.tree);  // frees whatever the walk does not hold
    return true;
}

bool delete_self_and_next(WalkState &s, Node *n) {
    // Saved first, because a parked node has no next node any more.
    Node *next = n->next;
    qel_rbtree_delete(s.tree, n);
    if (next != nullptr) qel_rbtree_delete(s.tree, next);
    qel_rbtree_trim_free_list(s.tree);
    return true;
}

// The next node is still in the tree, so the walk simply goes on from it and sees all seven keys.
bool delete_self(WalkState &s, Node *n) {
    qel_rbtree_delete(s.tree, n);
    qel_rbtree_trim_free_list(s.tree);
    return true;
}

// At 3 the next node was 5 when the visit began. Key 4 is expected in the walk all the same, so
// the successor has to be looked up after the visitor returns.
bool insert_after_three(WalkState &s, Node *n) {
    if (n->key == 3) insert(s.tree, 4);
    return true;
}

// On the first visit 2 to 7 disappear and the walk must go straight from 1 to 8. The loop keeps
// the last node by stopping at the one that has no next.
bool delete_all_but_last(WalkState &s, Node *n) {
    if (n->key == 1)
        for (Node *m = n->next; m != nullptr && m->next != nullptr;) {
            Node *after = m->next;
            qel_rbtree_delete(s.tree, m);
            m = after;
        }
    qel_rbtree_trim_free_list(s.tree);
    return true;
}

// Each visitor runs with the protect argument both on and off, and the expected results are the
// same for both.
class RbTreeWalk : public ::testing::TestWithParam<std::tuple<WalkCase, bool>> {};

TEST_P(RbTreeWalk, VisitorMayChangeTheTree) {
    const auto &[c, protect] = GetParam();
    TreePtr t = make_tree();
    // Key 4 is left out so that the InsertAfter visitor has a gap to fill.
    for (uint64_t k : {1, 2, 3, 5, 6, 7, 8}) insert(t.get(), k);
    WalkState s{t.get(), {}, c.action};
    EXPECT_EQ(qel_rbtree_for_each_node(visit, &s, &t->root, protect), 1);
    EXPECT_EQ(s.seen, c.seen);
    // The current and next nodes are protected during a visit whatever the protect argument says.
    EXPECT_TRUE(s.held);
    EXPECT_EQ(keys_of(in_order(t.get())), c.left);
    EXPECT_TRUE(sound(t.get()));
    // If the walk had kept a reference on a parked node, the released count would be lower than
    // the free count.
    EXPECT_EQ(qel_rbtree_released_node_count(t.get()), qel_rbtree_free_node_count(t.get()))
        << "no protection is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Visitors, RbTreeWalk,
    ::testing::Combine(::testing::Values(
                           WalkCase{
                               "Nothing", nullptr, {1, 2, 3, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7, 8}},
                           WalkCase{"DeleteNext", delete_next_and_trim, {1, 3, 6, 8}, {1, 3, 6, 8}},
                           WalkCase{"DeleteSelfAndNext", delete_self_and_next, {1, 3, 6, 8}, {}},
                           WalkCase{"DeleteSelf", delete_self, {1, 2, 3, 5, 6, 7, 8}, {}},
                           WalkCase{"InsertAfter",
                                    insert_after_three,
                                    {1, 2, 3, 4, 5, 6, 7, 8},
                                    {1, 2, 3, 4, 5, 6, 7, 8}},
                           WalkCase{"DeleteAhead", delete_all_but_last, {1, 8}, {1, 8}}),
                       ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Protected" : "Unprotected");
    });

TEST(RbTreeWalkStop, StopsAtFalseAndStartsFromTheGivenNode) {
    TreePtr t = make_tree();
    std::vector<Node *> n;
    for (uint64_t k = 1; k <= 6; ++k) n.push_back(insert(t.get(), k));
    WalkState s{t.get(), {}, nullptr, 4};
    // A return of 0 means the visitor stopped the walk. The node at which it stopped has been
    // visited, so 4 is in the list.
    EXPECT_EQ(qel_rbtree_for_each_node_til_false(visit, &s, &t->root, nullptr, false), 0);
    EXPECT_EQ(s.seen, (std::vector<uint64_t>{1, 2, 3, 4}));
    s.seen.clear();
    // Index 4 is key 5, which lies beyond stop_at, so this walk runs to the end and returns 1.
    EXPECT_EQ(qel_rbtree_for_each_node_til_false(visit, &s, &t->root, n[4], true), 1);
    EXPECT_EQ(s.seen, (std::vector<uint64_t>{5, 6}));
    // A start node that left the tree visits nothing.
    qel_rbtree_delete(t.get(), n[1]);
    s.seen.clear();
    // The result is 1 even though nothing was visited, since no visitor returned false.
    EXPECT_EQ(qel_rbtree_for_each_node_til_false(visit, &s, &t->root, n[1], false), 1);
    EXPECT_TRUE(s.seen.empty());
    qel_rbtree_node *empty = &t->nil;
    EXPECT_EQ(qel_rbtree_for_each_node(visit, &s, &empty, false), 1);
    EXPECT_TRUE(s.seen.empty());
}

// Equal keys: deleting the current and the next node resumes by key.
TEST(RbTreeWalkStop, DeletingTwoEqualKeysGoesOnWithTheRest) {
    TreePtr t = make_tree();
    std::vector<Node *> n;
    for (int i = 0; i < 5; ++i) n.push_back(insert(t.get(), 7));
    insert(t.get(), 9);
    WalkState s{t.get(), {}, delete_self_and_next};
    qel_rbtree_for_each_node(visit, &s, &t->root, false);
    // Each visit removes two nodes, so the five sevens need three visits, and the third one also
    // takes the 9. The walk must resume at the first key not below 7; looking strictly above 7
    // would skip the sevens that remain.
    EXPECT_EQ(s.seen, (std::vector<uint64_t>{7, 7, 7}));
    EXPECT_EQ(qel_rbtree_get_size(t.get()), 0);
}

// Destroy empties the tree during the visit but cannot free it while the walk protects a node. The
// walk then finds nothing more and ends after key 1.
bool destroy_tree(WalkState &s, Node *) {
    EXPECT_EQ(qel_rbtree_destroy(s.tree), s.tree) << "the walk holds nodes, so the tree stays";
    return true;
}

TEST(RbTreeWalkStop, VisitorMayDestroyTheTree) {
    qel_rbtree *t = qel_rbtree_create(&g_owner, "w", "test", nullptr);
    for (uint64_t k = 1; k <= 5; ++k) insert(t, k);
    WalkState s{t, {}, destroy_tree};
    EXPECT_EQ(qel_rbtree_for_each_node(visit, &s, &t->root, false), 1);
    EXPECT_EQ(s.seen, (std::vector<uint64_t>{1}));
    // The walk has given its protections back by now, so this second destroy can free the rest.
    EXPECT_EQ(qel_rbtree_destroy(t), nullptr);
}

// ---------------------------------------------------------------------------
// The structure check, one kind of damage at a time.

// Keys 8, 4, 12, 2, 6, 10, 14, 1, 3, ... 15 build a perfect tree without a
// rotation: 8 black; 4 and 12 red; 2, 6, 10, 14 black; the leaves red.
class Damage : public ::testing::Test {
protected:
    // Fills by_key_ with either plain keys 1 to 15 or intervals of the form [10k, 10k+5], so that
    // key 8 becomes [80,85]. Both variants have the same shape.
    void build(bool intervals) {
        tree_ = make_tree();
        for (uint64_t k : {8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15}) {
            Node *n = new_node();
            if (intervals)
                qel_rbtree_int_insert(static_cast<uint32_t>(k * 10),
                                      static_cast<uint32_t>(k * 10 + 5), tree_.get(), n);
            else
                qel_rbtree_insert(k, tree_.get(), n);
            by_key_[k] = n;
        }
        // The damage cases rely on the exact position and colour of each node. A rotation would
        // mean that the shape is no longer the one described above.
        ASSERT_EQ(tree_->rotation_count, 0u);
        ASSERT_TRUE(sound(tree_.get()));
    }
    Node *n(int k) { return by_key_[k]; }

    TreePtr tree_;
    // Indexed by key; slot 0 stays null because the keys start at 1.
    Node *by_key_[16] = {};
};

struct DamageCase {
    const char *name;
    bool intervals;
    // Receives the by_key_ array, so n[4] in a case is the node with key 4.
    void (*harm)(qel_rbtree *, Node *const *);
    const char *message;
};

// Damage is a plain fixture so that TEST_F can use it too; the parameter is added only here.
class DamageFound : public Damage, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageFound, ValidNamesTheFirstDamage) {
    build(GetParam().intervals);
    // Links and fields are saved whole, so the damage is undone before destroy.
    std::vector<Node> saved;
    for (int k = 1; k <= 15; ++k) saved.push_back(*n(k));
    // The sentinel is saved along with the nodes because several cases damage its fields.
    const Node nil = tree_->nil;
    qel_rbtree *t = tree_.get();
    Node *const root_before = t->root, *const free_before = t->free_list;

    GetParam().harm(t, by_key_);
    EXPECT_FALSE(qel_rbtree_valid(t, 0, "damage"));
    ASSERT_NE(t->last_error, nullptr);
    EXPECT_STREQ(t->last_error, GetParam().message);

    for (int k = 1; k <= 15; ++k) *n(k) = saved[static_cast<size_t>(k - 1)];
    t->nil = nil;
    t->root = root_before;
    t->free_list = free_before;
    EXPECT_TRUE(qel_rbtree_valid(t, 0, "repaired"));
    // A check that passes also clears the error left by the one before.
    EXPECT_EQ(t->last_error, nullptr);
}

// Wraps the statements in a lambda without captures, which converts to the function pointer in
// DamageCase. Commas inside the parentheses of QEL_RBTREE_INT_KEY do not split the macro argument,
// and semicolons allow more than one statement.
#define HARM(body)                      \
    [](qel_rbtree *t, Node *const *n) { \
        (void)t;                        \
        (void)n;                        \
        body;                           \
    }

// The values are chosen against the perfect tree. The root covers 15 nodes, so a size of 16 is
// wrong, and n[2] covers three, so 7 is wrong. With intervals the root's summary is 10 to 155, so
// a low of 5 or a high of 999 is false. The left subtree under n[4] starts at 10 and not 15, and
// n[2] with low 45 would exceed its parent's 40.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamageFound,
    ::testing::Values(
        DamageCase{"NilRight", false, HARM(t->nil.right = n[1]), "Right pointer invalid"},
        DamageCase{"NilLeft", false, HARM(t->nil.left = n[1]), "Left pointer invalid"},
        DamageCase{"NilParent", false, HARM(t->nil.parent = n[1]), "Parent pointer invalid"},
        DamageCase{"NilFree", false, HARM(t->nil.free_link = n[1]), "FreeList pointer invalid"},
        DamageCase{"NilKey", false, HARM(t->nil.key = 1), "Key value invalid"},
        DamageCase{"NilSummary", false, HARM(t->nil.max_subkey = 1), "Key summary value invalid"},
        DamageCase{"NilSize", false, HARM(t->nil.size = 1), "Size value invalid"},
        DamageCase{"NilColor", false, HARM(t->nil.color = QEL_RBTREE_RED), "Color is invalid"},
        DamageCase{"RootSize", false, HARM(n[8]->size = 16), "Root size differs from active count"},
        DamageCase{"RootParent", false, HARM(n[8]->parent = n[4]), "Root node has non-NIL parent"},
        DamageCase{"ParentSize", false, HARM(n[2]->size = 7), "Parent size is wrong"},
        DamageCase{"LeftParent", false, HARM(n[2]->parent = n[8]), "Left child has bad parent ptr"},
        DamageCase{"RightParent", false, HARM(n[6]->parent = n[8]),
                   "Right child has bad parent ptr"},
        DamageCase{"OwnMax", false, HARM(n[1]->max_subkey = 0), "Max subkey not equal to high key"},
        DamageCase{"RightMax", false, HARM(n[3]->max_subkey = 0), "Right child max subkey differs"},
        DamageCase{"RedRed", false, HARM(n[2]->color = QEL_RBTREE_RED),
                   "Red node and red child (violates #3)"},
        DamageCase{"FreeLink", false, HARM(n[5]->free_link = n[1]),
                   "Node has an invalid freelist pointer"},
        DamageCase{"LeafSize", false, HARM(n[2]->size = 1), "Leaf node has child(ren)"},
        DamageCase{"ZeroSize", false, HARM(n[1]->size = 0),
                   "Node has an invalid size (less than 1)"},
        DamageCase{"NextsPrev", false, HARM(n[2]->prev = n[8]),
                   "Previous link of next node doesn't point to us"},
        DamageCase {
            "PrevsNext", false, HARM(n[1]->next = nullptr; n[2]->prev = nullptr),
                "Next link of previous node doesn't point to us"
        },
        DamageCase{"Order", false, HARM(n[1]->key = n[1]->max_subkey = 3),
                   "Nodes are out of order"},
        DamageCase{"SizeSum", false, HARM(n[1]->size = 2), "Size value is wrong"},
        DamageCase{"IntSmallest", true, HARM(n[8]->max_subkey = QEL_RBTREE_INT_KEY(5, 155)),
                   "Smallest key is not root min subkey"},
        DamageCase{"IntLeftKey", true, HARM(n[2]->key = QEL_RBTREE_INT_KEY(45, 45)),
                   "Left child has larger key"},
        DamageCase{"IntRightKey", true, HARM(n[6]->key = QEL_RBTREE_INT_KEY(35, 65)),
                   "Right child has smaller key"},
        DamageCase{"IntLeftMin", true, HARM(n[4]->max_subkey = QEL_RBTREE_INT_KEY(15, 75)),
                   "Left child min subkey differs"},
        DamageCase{"IntOwnMin", true, HARM(n[3]->max_subkey = QEL_RBTREE_INT_KEY(25, 35)),
                   "Min subkey not equal to low key"},
        DamageCase{"IntLargest", true, HARM(n[8]->max_subkey = QEL_RBTREE_INT_KEY(10, 999)),
                   "Largest key is not root max subkey"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Damage, FreeListDamage) {
    build(false);
    qel_rbtree *t = tree_.get();
    Node *spare = new_node();
    // No node is parked at this point, so a head other than the sentinel contradicts the free
    // count of 0.
    t->free_list = spare;
    EXPECT_FALSE(qel_rbtree_valid(t, 0, "x"));
    EXPECT_STREQ(t->last_error, "Free list empty but not NIL");
    // The head is put back before the spare node is freed, so the tree never points to released
    // memory.
    t->free_list = &t->nil;
    std::free(spare);

    // After these two deletes the list runs from 15 to 1.
    qel_rbtree_delete(t, n(1));
    qel_rbtree_delete(t, n(15));
    ASSERT_TRUE(sound(t));
    n(1)->left = n(3);
    EXPECT_FALSE(qel_rbtree_valid(t, 0, "x"));
    EXPECT_STREQ(t->last_error, "Non-nil links for free node");
    n(1)->left = &t->nil;
    n(15)->free_link = &t->nil;  // drops n(1) from the list
    EXPECT_FALSE(qel_rbtree_valid(t, 0, "x"));
    EXPECT_STREQ(t->last_error, "Free node count wrong");
    // Linking the node in again makes the count right and lets destroy find and free it.
    n(15)->free_link = n(1);
    EXPECT_TRUE(qel_rbtree_valid(t, 0, "x"));
}

TEST(RbTreeDamage, EmptyTreeWithARoot) {
    TreePtr t = make_tree();
    Node stray{};
    t->root = &stray;
    EXPECT_FALSE(qel_rbtree_valid(t.get(), 0, "x"));
    EXPECT_STREQ(t->last_error, "Tree empty but root not NIL");
    // The stray node is on the stack and must be out of the tree before the smart pointer destroys
    // it.
    t->root = &t->nil;
}

TEST(RbTreeDamage, DebugSwitchChecksAroundEveryChange) {
    TreePtr keyed = make_tree(), ranges = make_tree();
    Node *first = insert(keyed.get(), 1), *second = insert(keyed.get(), 2);
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        qel_rbtree_set_debug_flag(keyed.get(), on);
        qel_rbtree_set_debug_flag(ranges.get(), on);
        EXPECT_EQ(*keyed->debug, on);
        // With the switch off, insert and delete run no check, so the damage goes unnoticed and
        // last_error stays null.
        const std::string expected = on ? "Key value invalid" : "";
        auto error_of = [](const qel_rbtree *t) {
            return std::string(t->last_error != nullptr ? t->last_error : "");
        };
        keyed->nil.key = ranges->nil.key = 1;  // damage that no change repairs
        insert(keyed.get(), 5);
        EXPECT_EQ(error_of(keyed.get()), expected);
        // Cleared so that the next comparison proves that delete ran its own check, and does not
        // see the error from insert.
        keyed->last_error = nullptr;
        // The first round removes one node and the second round the other, so neither is deleted
        // twice.
        qel_rbtree_delete(keyed.get(), on ? first : second);
        EXPECT_EQ(error_of(keyed.get()), expected);
        qel_rbtree_int_insert(1, 2, ranges.get(), new_node());
        EXPECT_EQ(error_of(ranges.get()), expected);
        // Repaired at the end of each round, so that the next round and the final destroy start
        // with a sound sentinel.
        keyed->nil.key = ranges->nil.key = 0;
        keyed->last_error = ranges->last_error = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Statistics and structure print, as standard output shows them.

std::string output_of(const std::function<void()> &fn) {
    auto r = qel::test::run_in_child(fn);
    // A fatal assertion cannot be used in a function that returns a value, so a failed child is
    // reported and its output is returned anyway.
    EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    return r.output;
}

TEST(RbTreeText, StatisticsOfKeyedTree) {
    TreePtr t = make_tree();
    insert(t.get(), 10);
    Node *twenty = insert(t.get(), 20);
    insert(t.get(), 30);  // one rotation: 20 becomes the root
    qel_rbtree_search(t.get(), 20);
    qel_rbtree_search(t.get(), 30);
    // Finding 20 takes one node, finding 30 two, and this lookup two more. That makes the 5 nodes
    // in the report, while only the two searches count as requests, and 5 / 2 is cut to 2.
    qel_rbtree_lexi_node(t.get(), 25);
    qel_rbtree_delete(t.get(), twenty);  // two children: 30 is spliced in
    // Makes the parked node show up as busy in the report.
    qel_rbtree_node_protect(twenty, true);
    EXPECT_EQ(output_of([&] { qel_rbtree_stats(t.get(), "Keyed"); }),
              "\nKeyed Tree Statistics:"
              "\n  Tree contains 2 active nodes and 1 free node but 1 is busy"
              ".\n Tree has had 3 nodes inserted and 1 node deleted."
              "\n  Tree has had 0 nodes returned to the free memory pool."
              "\n  Tree required 1 node rotation and 1 splice."
              "\n  Tree searches required accessing a maximum of 2 nodes."
              "\n      Subtree depth of root[left] is 1, and root[right] is 0."
              "\n  Tree search statistics:"
              "\n      Keyed searches accessed 5 nodes for 2 requests(2 ave)."
              "\n      Keyed searches accessed a maximum of 2 nodes.");
    // Without this release the deleter would get the tree back from destroy and fail the test.
    qel_rbtree_node_protect(twenty, false);
}

TEST(RbTreeText, StatisticsOfIntervalTree) {
    TreePtr t = make_tree();
    qel_rbtree_int_insert(10, 20, t.get(), new_node());
    qel_rbtree_int_insert(30, 40, t.get(), new_node());
    qel_rbtree_int_insert(50, 60, t.get(), new_node());
    // One rotation has made [30,40] the root, so this query is answered by the first node.
    EXPECT_NE(qel_rbtree_int_search(t.get(), QEL_RBTREE_INT_KEY(35, 36)), nullptr);
    // The summary at the root ends at 60, so the search gives up there. Together the two searches
    // touch 2 nodes, for an average and a maximum of 1.
    EXPECT_EQ(qel_rbtree_int_search(t.get(), QEL_RBTREE_INT_KEY(100, 200)), nullptr);
    EXPECT_EQ(output_of([&] { qel_rbtree_stats(t.get(), "Ranges"); }),
              "\nRanges Tree Statistics:"
              "\n  Tree contains 3 active nodes"
              ".\n Tree has had 3 nodes inserted and 0 nodes deleted."
              "\n  Tree has had 0 nodes returned to the free memory pool."
              "\n  Tree required 1 node rotation and 0 splices."
              "\n  Tree searches required accessing a maximum of 1 node."
              "\n      Subtree depth of root[left] is 1, and root[right] is 1."
              "\n  Tree search statistics:"
              "\n      Interval searches accessed 2 nodes for 2 requests (1 ave)."
              "\n      Interval searches accessed a maximum 1 nodes.");
}

TEST(RbTreeText, StatisticsReportDamage) {
    EXPECT_EQ(output_of([] { qel_rbtree_stats(nullptr, "None"); }),
              "\nNone Tree Statistics:\n      Tree is not allocated.");
    TreePtr t = make_tree();
    // Shared by both reports below. An empty tree prints neither the subtree depths nor any search
    // lines.
    const std::string empty_tail =
        "\n  Tree contains 0 active nodes"
        ".\n Tree has had 0 nodes inserted and 0 nodes deleted."
        "\n  Tree has had 0 nodes returned to the free memory pool."
        "\n  Tree required 0 node rotations and 0 splices."
        "\n  Tree searches required accessing a maximum of 0 nodes."
        "\n  Tree search statistics:";
    t->nil.size = 3;
    EXPECT_EQ(output_of([&] { qel_rbtree_stats(t.get(), "Bad"); }),
              "\nBad Tree Statistics:\n      Tree structure is INVALID! (Size value invalid)" +
                  empty_tail);
    // Records the error in this tree by a direct check, so that the next report still has one to
    // remember after the sentinel is repaired.
    EXPECT_FALSE(qel_rbtree_valid(t.get(), 0, "remember"));
    t->nil.size = 0;
    EXPECT_EQ(
        output_of([&] { qel_rbtree_stats(t.get(), "Was"); }),
        "\nWas Tree Statistics:\n      Last tree structure error: Size value invalid" + empty_tail);
}

class RbTreePrint : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree's name comes first in each fault line, which is why the expected text has lines
        // starting with P.
        tree_ = make_tree("P");
        ten_ = insert(tree_.get(), 10);
        twenty_ = insert(tree_.get(), 20);
        // The third ascending insert causes a rotation: 20 becomes the black root with the red
        // leaves 10 and 30.
        thirty_ = insert(tree_.get(), 30);
    }
    std::string print(Node *from) {
        return output_of([&] { qel_rbtree_print(from, 0, tree_.get()); });
    }

    TreePtr tree_;
    Node *ten_, *twenty_, *thirty_;
};

TEST_F(RbTreePrint, SoundTree) {
    // The print takes a reference of its own on each node it shows, so an unprotected node prints
    // as 1 ref and this one as 2 refs.
    qel_rbtree_node_protect(thirty_, true);
    EXPECT_EQ(print(tree_->root),
              "\nInternal Tree Structure:          (Root [#20, 00000014])"
              "\n        key,(#10, 0000000a) Red, 1 ref"
              "\n    key,(#20, 00000014) Black, 1 ref"
              "\n        key,(#30, 0000001e) Red, 2 refs"
              "\n  Tree summary:   3 nodes, max depth 2 , min depth 2"
              "\n                  2 red nodes,   1 black nodes");
    EXPECT_EQ(thirty_->protect, 1u) << "the print gives its reference back";
    qel_rbtree_node_protect(thirty_, false);
}

TEST_F(RbTreePrint, FaultsAreNamed) {
    twenty_->color = QEL_RBTREE_RED;
    // The left child now has a larger key than its parent 20, which is the fault the print names,
    // together with both children. The red root appears only in the colour and the node totals.
    ten_->key = 25;
    EXPECT_EQ(print(tree_->root),
              "\nInternal Tree Structure:          (Root [#20, 00000014])"
              "\n        key,(#25, 00000019) Red, 1 ref"
              "\nP: Tree FAULT! invalid key found node=#20, 00000014"
              "\nP: Tree FAULT! depth=1,node=#20, 00000014 node->l=#25, 00000019"
              "\nP: Tree FAULT! depth=1,node=#20, 00000014 node->r=#30, 0000001e"
              "\n    key,(#20, 00000014) Red, 1 ref"
              "\n        key,(#30, 0000001e) Red, 1 ref"
              "\n  Tree summary:   3 nodes, max depth 2 , min depth 2"
              "\n                  3 red nodes,   0 black nodes");
    // Colour and key are put right before the next delete, which relies on both to find its way
    // and rebalance.
    twenty_->color = QEL_RBTREE_BLACK;
    ten_->key = 10;

    qel_rbtree_delete(tree_.get(), thirty_);
    // Printing can start at a parked node. It is flagged as a fault, marked as deleted and summed
    // up as a tree of one node, while the heading still shows the real root.
    EXPECT_EQ(output_of([&] { qel_rbtree_print(thirty_, 0, tree_.get()); }),
              "\nInternal Tree Structure:          (Root [#20, 00000014])"
              "\nP: Tree FAULT! deleted node found=#30, 0000001e"
              "\n    key,(#30, 0000001e) Red, deleted, 1 ref"
              "\n  Tree summary:   1 nodes, max depth 1 , min depth 1"
              "\n                  1 red nodes,   0 black nodes");

    Node *const parent = ten_->parent;
    // Makes the node's parent the tree structure itself, which the print reports as a head node
    // inside the tree.
    ten_->parent = reinterpret_cast<Node *>(tree_.get());
    // Without a key printer the heading says so and the key text is left empty, but the rest of
    // the report still appears.
    tree_->key_print = nullptr;
    EXPECT_EQ(output_of([&] { qel_rbtree_print(ten_, 0, tree_.get()); }),
              "\nInternal Tree Structure: don't know how to decode key"
              "\nP: Tree FAULT! Head node found within tree"
              "\n    key,() Red, 1 ref"
              "\n  Tree summary:   1 nodes, max depth 1 , min depth 1"
              "\n                  1 red nodes,   0 black nodes");
    // The real parent is restored because destroy still has to take this node out of the tree.
    ten_->parent = parent;
}

}  // namespace
