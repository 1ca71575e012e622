/*
 * Tests a tree that keeps one set of elements in several orderings at once, each with its own
 * compare function and its own link inside the element. A fixture sets up a tree of three
 * orderings for each test and reads an ordering back in two ways, which must agree. Hand-made
 * cases cover insert, delete, rollback, walks and setup; a table of refused calls then checks the
 * return value, the one error record written and that the tree is unchanged. Last, random
 * operations run on the tree and on one std::map per ordering, and results, contents, counts and
 * membership marks are compared.
 */
#include <qel/qel_trace.h>
#include <qel/qel_wavl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "shm_root.h"
#include "trace_test_util.h"

namespace {

// Every segment this process opens lives under a root of its own.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// Three orderings let an insert fail in the last one with two earlier ones to undo. SetUp must
// pass exactly this many compare functions.
constexpr uint32_t kOrders = 3;

// An element with one key per ordering; links come first, so the WAVL node
// is the element's address.
struct Elem {
    // Entry i links the element into ordering i, and its in_thread mark tells whether the element
    // is in that ordering.
    qel_wavl_node links[kOrders];
    // key[i] is what by_key<i> compares, so one element can stand at a different place in each
    // ordering.
    std::array<int, kOrders> key;
};

// The cast holds only while links is the first member of Elem and n is entry 0 of that array. A
// pointer to a later entry must first be taken back to entry 0.
Elem *elem_of(qel_wavl_node *n) { return reinterpret_cast<Elem *>(n); }

// Compare function for ordering I. It gets the AVL node inside links[I], so it goes back to
// links[0] before reading the element. The result is 1 for a before b, 0 for a after b and 2 for
// equal: keys 3 and 7 give 1, 7 and 3 give 0, 7 and 7 give 2.
template <uint32_t I>
int by_key(qel_avl_node *a, qel_avl_node *b) {
    int ka = elem_of(qel_avl_to_wavl(a, I))->key[I];
    int kb = elem_of(qel_avl_to_wavl(b, I))->key[I];
    return ka < kb ? 1 : ka > kb ? 0 : 2;
}

// Messages now in the error buffer, oldest first. Records of earlier calls may still be there, so
// tests look at the growth or at the last entry.
std::vector<std::string> error_lines() { return qel::test::messages_of(QEL_DT_ERROR_BUFFER); }

// Gives each test a fresh tree of kOrders orderings, with compare function i reading key i.
class WavlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The null argument is the converter. The assertion is fatal, so a test body does not run
        // on a tree that failed to initialise.
        ASSERT_EQ(qel_wavl_tree_init(&tree, kOrders, nullptr, by_key<0>, by_key<1>, by_key<2>),
                  0u);
    }
    void TearDown() override { qel_wavl_tree_finish(&tree); }

    // Builds an element that is in no ordering. Returning it by value is fine at this point, but
    // once inserted it must stay at its address, because the tree holds pointers to its links.
    Elem make(int a, int b, int c) {
        Elem e{};
        qel_wavl_init(e.links, kOrders);
        e.key = {a, b, c};
        return e;
    }

    // The elements of ordering i in order, through first/next and through a
    // walk; both must agree.
    std::vector<Elem *> ordering(uint32_t i) {
        std::vector<Elem *> stepped, walked;
        // The root is checked first because asking an empty ordering for its first node writes an
        // error record. An empty ordering therefore gives an empty vector without a record.
        for (qel_wavl_node *n = tree.threads[i]->root ? qel_wavl_get_first(&tree, i) : nullptr;
             n != nullptr; n = qel_wavl_get_next(&tree, n, i))
            stepped.push_back(elem_of(n));
        // The visitor returns 0 to keep the walk going; it has no captures, so the vector reaches
        // it through the void pointer.
        EXPECT_EQ(qel_wavl_tree_walk(
                      &tree, i,
                      [](qel_wavl_node *n, void *arg) {
                          static_cast<std::vector<Elem *> *>(arg)->push_back(elem_of(n));
                          return 0;
                      },
                      &walked),
                  0u);
        // This compares addresses, so an equal key in another element would not pass for the same
        // result.
        EXPECT_EQ(stepped, walked);
        return stepped;
    }

    // Starts zeroed, because init looks at the record's state and refuses one that is already
    // initialised.
    qel_wavl_handle tree{};
};

TEST_F(WavlTest, InsertAllAndDeleteAll) {
    // The keys give each ordering a different sequence: key 0 runs 1, 2, 3 as x, y, z; key 1 runs
    // 10, 20, 30 as z, y, x; key 2 runs 4, 5, 6 as z, x, y.
    Elem x = make(1, 30, 5), y = make(2, 20, 6), z = make(3, 10, 4);
    for (Elem *e : {&x, &y, &z}) EXPECT_EQ(qel_wavl_insert(&tree, e->links), e->links);
    EXPECT_EQ(ordering(0), (std::vector<Elem *>{&x, &y, &z}));
    EXPECT_EQ(ordering(1), (std::vector<Elem *>{&z, &y, &x}));
    EXPECT_EQ(ordering(2), (std::vector<Elem *>{&z, &x, &y}));
    for (uint32_t i = 0; i < kOrders; ++i) EXPECT_EQ(y.links[i].in_thread, 1);

    // Only key 1 matches an element, y with 20. The same probe finds y in ordering 1 and nothing
    // in ordering 0, so a search uses just the key of the ordering asked for.
    Elem probe = make(0, 20, 0);
    EXPECT_EQ(qel_wavl_search(&tree, probe.links, 1), y.links);
    EXPECT_EQ(qel_wavl_search(&tree, probe.links, 0), nullptr);

    EXPECT_EQ(qel_wavl_delete(&tree, y.links), y.links);
    for (uint32_t i = 0; i < kOrders; ++i) EXPECT_EQ(y.links[i].in_thread, 0);
    EXPECT_EQ(qel_wavl_delete(&tree, y.links), nullptr);  // in no ordering now
    EXPECT_EQ(ordering(1), (std::vector<Elem *>{&z, &x}));
    // An element already in every ordering goes in again as it is.
    EXPECT_EQ(qel_wavl_insert(&tree, x.links), x.links);
    // Still x and z: the repeated insert reports success but must not count x a second time.
    EXPECT_EQ(tree.threads[0]->count, 2u);
}

// An equal element in the last ordering undoes the insert in exactly the
// orderings this call added the node to; earlier memberships and the other
// element stay.
TEST_F(WavlTest, FailedInsertRollsBackOnlyItsOwnOrderings) {
    // Key 2 is the one that collides below. Keys 0 and 1 are large, so the other elements sort
    // before this one.
    Elem other = make(100, 200, 7);
    ASSERT_EQ(qel_wavl_insert(&tree, other.links), other.links);

    Elem fresh = make(1, 2, 7);  // new in 0 and 1, equal to other in 2
    EXPECT_EQ(qel_wavl_insert(&tree, fresh.links), nullptr);
    for (uint32_t i = 0; i < kOrders; ++i) {
        EXPECT_EQ(fresh.links[i].in_thread, 0) << i;
        EXPECT_EQ(ordering(i), std::vector<Elem *>{&other}) << i;
    }

    // Keys 3 and 4 are free, key 7 is taken. The full insert has only ordering 1 to undo, since
    // membership of ordering 0 came from the separate call.
    Elem held = make(3, 4, 7);  // in ordering 0 before the call
    ASSERT_EQ(qel_wavl_insert_thread(&tree, 0, held.links), held.links);
    EXPECT_EQ(qel_wavl_insert(&tree, held.links), nullptr);
    EXPECT_EQ(held.links[0].in_thread, 1);
    EXPECT_EQ(held.links[1].in_thread, 0);
    EXPECT_EQ(ordering(0), (std::vector<Elem *>{&held, &other}));
    EXPECT_EQ(ordering(1), std::vector<Elem *>{&other});
    // The searches show that the remaining nodes can still be reached from the root after the
    // rollback.
    EXPECT_EQ(qel_wavl_search(&tree, held.links, 0), held.links);
    EXPECT_EQ(qel_wavl_search(&tree, other.links, 2), other.links);
}

TEST_F(WavlTest, SingleOrderings) {
    // The two elements are equal in ordering 1 only, so b is refused there and still accepted in
    // ordering 0.
    Elem a = make(1, 1, 1), b = make(2, 1, 2);
    EXPECT_EQ(qel_wavl_insert_thread(&tree, 1, a.links), a.links);
    EXPECT_EQ(qel_wavl_insert_thread(&tree, 1, b.links), nullptr);  // equal key, no mark
    EXPECT_EQ(b.links[1].in_thread, 0);
    EXPECT_EQ(qel_wavl_insert_thread(&tree, 0, b.links), b.links);
    EXPECT_EQ(ordering(0), std::vector<Elem *>{&b});
    EXPECT_EQ(ordering(1), std::vector<Elem *>{&a});
    EXPECT_EQ(qel_wavl_delete_thread(&tree, 1, a.links), a.links);
    EXPECT_EQ(a.links[1].in_thread, 0);
    EXPECT_EQ(qel_wavl_get_first(&tree, 1), nullptr);  // empty ordering
    // Membership of one ordering is enough for a full delete to return the node; b was never in
    // orderings 1 and 2.
    EXPECT_EQ(qel_wavl_delete(&tree, b.links), b.links);
}

TEST_F(WavlTest, WalkStopsAtVisitorResult) {
    std::vector<Elem> es;
    // All elements are created before any is inserted, because a growing vector moves its elements
    // and would leave the tree with old addresses.
    for (int k = 0; k < 5; ++k) es.push_back(make(k, -k, k));
    for (Elem &e : es) ASSERT_EQ(qel_wavl_insert(&tree, e.links), e.links);
    int seen = 0;
    // Ordering 1 sorts by -k, so the visits are k = 4, 3, 2. The third returns 9, which ends the
    // walk and becomes its result; the last two elements are not visited.
    EXPECT_EQ(qel_wavl_tree_walk(
                  &tree, 1,
                  [](qel_wavl_node *, void *arg) { return ++*static_cast<int *>(arg) == 3 ? 9 : 0; },
                  &seen),
              9u);
    EXPECT_EQ(seen, 3);
    for (Elem &e : es) ASSERT_EQ(qel_wavl_delete(&tree, e.links), e.links);
}

// Conversion is plain address arithmetic on the link array and needs no tree. From the AVL node of
// entry i, both ways back must arrive at entry 0, which stands for the element.
TEST(WavlConvert, FindsTheNodeOfEachOrdering) {
    qel_wavl_node links[4]{};
    for (uint32_t i = 0; i < 4; ++i) {
        qel_avl_node *avl = qel_wavl_to_avl(links, i);
        EXPECT_EQ(avl, &links[i].avl);
        EXPECT_EQ(qel_avl_to_wavl(avl, i), links);
        EXPECT_EQ(qel_wavl_normalize(avl, i), links);
    }
    // Index 1 matters here: a null pointer must stay null and not be shifted by one entry.
    EXPECT_EQ(qel_wavl_to_avl(nullptr, 1), nullptr);
    EXPECT_EQ(qel_avl_to_wavl(nullptr, 1), nullptr);
    EXPECT_EQ(qel_wavl_normalize(nullptr, 1), nullptr);
}

// Follows one record through its states: initialised, refused twice, finished, failed and
// initialised again.
TEST(WavlInit, InitialisesOnceAndFreesOnFailure) {
    qel_wavl_handle t{};
    EXPECT_EQ(qel_wavl_tree_init(&t, 2, nullptr, by_key<0>, by_key<1>), 0u);
    qel_wavl_node n{};
    EXPECT_EQ(t.converter(&n), static_cast<void *>(&n));  // identity when none is given
    // The number of orderings decides the error. The same number, 2, is a repeated initialisation,
    // while 3 does not fit the existing tree and is an invalid argument.
    EXPECT_EQ(qel_wavl_tree_init(&t, 2, nullptr, by_key<0>, by_key<1>), QEL_WAVL_ERR_REINIT);
    EXPECT_EQ(qel_wavl_tree_init(&t, 3, nullptr, by_key<0>, by_key<1>, by_key<2>),
              QEL_WAVL_ERR_INVALID);
    qel_wavl_tree_finish(&t);
    EXPECT_EQ(t.initialized, 0);
    qel_wavl_tree_finish(&t);  // nothing for an uninitialised tree
    qel_wavl_tree_finish(nullptr);

    // A missing compare function fails in the AVL tree; nothing is kept
    // and the record can be initialised again.
    EXPECT_EQ(qel_wavl_tree_init(&t, 2, nullptr, by_key<0>, static_cast<qel_avl_compare_fn>(nullptr)),
              QEL_WAVL_ERR_INVALID);
    EXPECT_EQ(t.initialized, 0);
    EXPECT_EQ(t.threads, nullptr);
    // Returns an address other than its argument, so it cannot be mistaken for the identity
    // converter used by default.
    auto mine = [](qel_wavl_node *n) -> void * { return n + 1; };
    // Success here shows that the failed call before it left the record fit for use.
    EXPECT_EQ(qel_wavl_tree_init(&t, 1, mine, by_key<0>), 0u);
    EXPECT_EQ(t.converter, static_cast<qel_wavl_convert_fn>(mine));
    qel_wavl_tree_finish(&t);
}

// ---- Refusals and their records -------------------------------------------

struct Refusal {
    // Names the case in failure output.
    const char *label;
    std::string record;  // the message written, or its start for '*' at the end
    // Given the tree, an uninitialised tree, the element in the tree and one
    // that is not; true when the call returned its failure.
    std::function<bool(qel_wavl_handle &, qel_wavl_handle &, Elem &in, Elem &out)> call;
};

// GoogleTest finds this by argument lookup and prints the label; without it, it would fall back to
// dumping the bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.label; }

// Inherits the ready tree and ordering() from the fixture and gets one table row per test.
class WavlRefusalTest : public WavlTest, public ::testing::WithParamInterface<Refusal> {};

// Each refused call returns its failure, writes exactly its one record and
// leaves the tree as it was.
TEST_P(WavlRefusalTest, WritesOneRecord) {
    const Refusal &r = GetParam();
    Elem in = make(5, 5, 5);
    ASSERT_EQ(qel_wavl_insert(&tree, in.links), in.links);
    // Zeroed and never passed through a successful init, so it stands for a tree that was not set
    // up.
    qel_wavl_handle uninit{};
    Elem out = make(6, 6, 6);

    // The buffer may hold earlier records, so the count is taken right before the call and must
    // grow by exactly one.
    const size_t before = error_lines().size();
    EXPECT_TRUE(r.call(tree, uninit, in, out));
    std::vector<std::string> lines = error_lines();
    ASSERT_EQ(lines.size(), before + 1);
    // A final '*' compares only the text before it, for records that go on with addresses which
    // differ from run to run.
    if (r.record.back() == '*')
        EXPECT_EQ(lines.back().substr(0, r.record.size() - 1),
                  r.record.substr(0, r.record.size() - 1));
    else
        EXPECT_EQ(lines.back(), r.record);
    // Runs after the records were read, so nothing these checks write can affect the count.
    for (uint32_t i = 0; i < kOrders; ++i) EXPECT_EQ(ordering(i), std::vector<Elem *>{&in});
    EXPECT_EQ(qel_wavl_delete(&tree, in.links), in.links);
}

using H = qel_wavl_handle;
// Valid orderings are 0 to 2, so 3 tests the exact boundary.
constexpr uint32_t kOut = kOrders;  // the first ordering out of range
// A valid visitor for walks that must be refused for another reason, so that a missing visitor is
// not what fails.
qel_wavl_walk_fn no_visit = [](qel_wavl_node *, void *) { return 0; };

// One row for each refusal. Null handle, uninitialised handle and ordering out of range have
// record numbers of their own in each function, so the text shows which check stopped the call.
// Each lambda passes one wrong argument and keeps the rest usable where it can.
INSTANTIATE_TEST_SUITE_P(
    Table, WavlRefusalTest,
    ::testing::Values(
        Refusal{"init_zero", "WAVL4 invalid argument \"num_threads\"",
                [](H &, H &u, Elem &, Elem &) {
                    return qel_wavl_tree_init(&u, 0, nullptr) == QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"init_null", "WAVL5 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &) {
                    return qel_wavl_tree_init(nullptr, 1, nullptr, by_key<0>) ==
                           QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"init_other_number", "WAVL6 invalid argument \"num_threads\"",
                [](H &t, H &, Elem &, Elem &) {
                    // The tree has three orderings, so asking for one is an invalid argument and
                    // not a repeated initialisation.
                    return qel_wavl_tree_init(&t, 1, nullptr, by_key<0>) == QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"init_again", "WAVL40 attempt to re-initialize handle *",
                [](H &t, H &, Elem &, Elem &) {
                    return qel_wavl_tree_init(&t, kOrders, nullptr, by_key<0>, by_key<1>,
                                              by_key<2>) == QEL_WAVL_ERR_REINIT;
                }},
        Refusal{"walk_null", "WAVL8 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &) {
                    return qel_wavl_tree_walk(nullptr, 0, no_visit, nullptr) ==
                           QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"walk_uninit", "WAVL9 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &) {
                    return qel_wavl_tree_walk(&u, 0, no_visit, nullptr) == QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"walk_range", "WAVL10 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &) {
                    return qel_wavl_tree_walk(&t, kOut, no_visit, nullptr) ==
                           QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"walk_no_visitor", "AVL5 invalid argument \"proc\"",
                [](H &t, H &, Elem &, Elem &) {
                    // This argument passes the outer checks and is refused by the AVL layer, hence
                    // the AVL prefix in the record; the caller still gets the WAVL error code.
                    return qel_wavl_tree_walk(&t, 0, nullptr, nullptr) == QEL_WAVL_ERR_INVALID;
                }},
        Refusal{"search_null", "WAVL11 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_search(nullptr, e.links, 0); }},
        Refusal{"search_uninit", "WAVL12 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_search(&u, e.links, 0); }},
        Refusal{"search_range", "WAVL13 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &e) { return !qel_wavl_search(&t, e.links, kOut); }},
        Refusal{"first_null", "WAVL15 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &) { return !qel_wavl_get_first(nullptr, 0); }},
        Refusal{"first_uninit", "WAVL16 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &) { return !qel_wavl_get_first(&u, 0); }},
        Refusal{"first_range", "WAVL17 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &) { return !qel_wavl_get_first(&t, kOut); }},
        Refusal{"next_null", "WAVL19 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_get_next(nullptr, e.links, 0); }},
        Refusal{"next_uninit", "WAVL20 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_get_next(&u, e.links, 0); }},
        Refusal{"next_range", "WAVL21 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &e) { return !qel_wavl_get_next(&t, e.links, kOut); }},
        Refusal{"insert_null", "WAVL23 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_insert(nullptr, e.links); }},
        Refusal{"insert_null_node", "WAVL24 invalid argument \"node\"",
                [](H &t, H &, Elem &, Elem &) { return !qel_wavl_insert(&t, nullptr); }},
        Refusal{"insert_uninit", "WAVL25 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_insert(&u, e.links); }},
        Refusal{"delete_null", "WAVL26 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_delete(nullptr, e.links); }},
        Refusal{"delete_null_node", "WAVL27 invalid argument \"node\"",
                [](H &t, H &, Elem &, Elem &) { return !qel_wavl_delete(&t, nullptr); }},
        Refusal{"delete_uninit", "WAVL28 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_delete(&u, e.links); }},
        Refusal{"insert_thread_null", "WAVL29 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_insert_thread(nullptr, 0, e.links); }},
        Refusal{"insert_thread_null_node", "WAVL30 invalid argument \"node\"",
                [](H &t, H &, Elem &, Elem &) { return !qel_wavl_insert_thread(&t, 0, nullptr); }},
        Refusal{"insert_thread_uninit", "WAVL31 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_insert_thread(&u, 0, e.links); }},
        Refusal{"insert_thread_range", "WAVL33 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &e) { return !qel_wavl_insert_thread(&t, kOut, e.links); }},
        Refusal{"delete_thread_null", "WAVL35 invalid argument \"handle\"",
                [](H &, H &, Elem &, Elem &e) { return !qel_wavl_delete_thread(nullptr, 0, e.links); }},
        Refusal{"delete_thread_null_node", "WAVL36 invalid argument \"handle?handle:node\"",
                [](H &t, H &, Elem &, Elem &) { return !qel_wavl_delete_thread(&t, 0, nullptr); }},
        Refusal{"delete_thread_uninit", "WAVL37 invalid argument \"handle\"",
                [](H &, H &u, Elem &, Elem &e) { return !qel_wavl_delete_thread(&u, 0, e.links); }},
        Refusal{"delete_thread_range", "WAVL38 invalid argument \"thread\"",
                [](H &t, H &, Elem &, Elem &e) { return !qel_wavl_delete_thread(&t, kOut, e.links); }},
        Refusal{"dup_insert_thread", "WAVL32 attempt to insert a duplicate node, tree *",
                [](H &t, H &, Elem &e, Elem &) { return !qel_wavl_insert_thread(&t, 1, e.links); }},
        Refusal{"not_in_thread", "WAVL41 WAVL node not in thread node *",
                [](H &t, H &, Elem &e, Elem &) {
                    // The probe has the same keys as the element in the tree. Deletion goes by the
                    // node's own mark, so it must be refused and the stored element must stay.
                    Elem probe{};  // never inserted: no mark
                    probe.key = e.key;
                    return !qel_wavl_delete_thread(&t, 1, probe.links);
                }},
        Refusal{"first_empty", "AVL13 invalid argument \"tree->root\"",
                [](H &t, H &, Elem &e, Elem &) {
                    // Empty ordering 2 for a moment; the element goes back.
                    bool ok = qel_wavl_delete_thread(&t, 2, e.links) == e.links;
                    ok = ok && qel_wavl_get_first(&t, 2) == nullptr;
                    // Putting the element back is part of the result, because the test afterwards
                    // expects it in all orderings. Neither the delete nor this insert may write a
                    // record, or the count would be off.
                    return ok && qel_wavl_insert_thread(&t, 2, e.links) == e.links;
                }}));

// Record texts with their pointer and number arguments.
TEST_F(WavlTest, RecordsNameTreeOrderingAndNode) {
    Elem e = make(1, 1, 1);
    ASSERT_EQ(qel_wavl_insert(&tree, e.links), e.links);
    char want[160];
    // The element is already in ordering 2 from the full insert, which makes this a duplicate.
    ASSERT_EQ(qel_wavl_insert_thread(&tree, 2, e.links), nullptr);
    // The expected text is built with %p, since the addresses are known only at run time. This
    // record names tree, ordering and node; the one below names node, ordering and tree.
    std::snprintf(want, sizeof want,
                  "WAVL32 attempt to insert a duplicate node, tree %p, thread 2, node %p",
                  static_cast<void *>(&tree), static_cast<void *>(e.links));
    EXPECT_EQ(error_lines().back(), want);
    // The first delete clears the mark in ordering 1, so the second one finds the node not there
    // and writes the record.
    ASSERT_EQ(qel_wavl_delete_thread(&tree, 1, e.links), e.links);
    ASSERT_EQ(qel_wavl_delete_thread(&tree, 1, e.links), nullptr);
    std::snprintf(want, sizeof want, "WAVL41 WAVL node not in thread node %p thread 1 handle %p",
                  static_cast<void *>(e.links), static_cast<void *>(&tree));
    EXPECT_EQ(error_lines().back(), want);
    // The element is still in orderings 0 and 2, so the full delete returns it.
    EXPECT_EQ(qel_wavl_delete(&tree, e.links), e.links);
}

// ---- Random operation sequences against one std::map per ordering ---------

TEST_F(WavlTest, RandomSequencesMatchModel) {
    // The fixed seed lets a failing step be reached again with the same build.
    std::mt19937 rng(20240611);
    constexpr int kElems = 60;
    // Small key ranges so that equal keys, and so failed inserts, are common.
    std::vector<Elem> pool;
    // With 60 elements and 40 possible keys, an ordering can never hold all of them, so some
    // inserts have to fail. Nothing is inserted until the pool is complete, which keeps the
    // addresses stable.
    for (int i = 0; i < kElems; ++i)
        pool.push_back(make(int(rng() % 40), int(rng() % 40), int(rng() % 40)));
    // Maps key to element for each ordering. Keys in a map are unique, as they are in the tree.
    std::array<std::map<int, Elem *>, kOrders> model;

    // True when ordering i can take e: its key is free, or e itself already holds it.
    auto fits = [&](Elem &e, uint32_t i) {
        auto it = model[i].find(e.key[i]);
        return it == model[i].end() || it->second == &e;
    };
    // Finding the key is not enough, because another element with an equal key may be the one
    // stored.
    auto in = [&](Elem &e, uint32_t i) {
        auto it = model[i].find(e.key[i]);
        return it != model[i].end() && it->second == &e;
    };

    for (int step = 0; step < 4000; ++step) {
        Elem &e = pool[rng() % kElems];
        const uint32_t i = rng() % kOrders;
        // A null want is the expected failure; the cases below set it only where the call should
        // succeed.
        qel_wavl_node *got = nullptr, *want = nullptr;
        switch (rng() % 6) {
        case 0: {  // all orderings, or none
            // Worked out before the call. If one ordering has the key taken by another element,
            // the model stays as it is, so a tree that kept part of the insert would differ from
            // it. Orderings that already hold e count as fitting.
            bool ok = fits(e, 0) && fits(e, 1) && fits(e, 2);
            got = qel_wavl_insert(&tree, e.links);
            if (ok) {
                for (uint32_t j = 0; j < kOrders; ++j) model[j][e.key[j]] = &e;
                want = e.links;
            }
            break;
        }
        case 1: {
            bool any = false;
            // Erases only where e itself is stored, so an element with an equal key stays. One
            // membership is enough for the delete to return the node.
            for (uint32_t j = 0; j < kOrders; ++j)
                if (in(e, j)) {
                    model[j].erase(e.key[j]);
                    any = true;
                }
            got = qel_wavl_delete(&tree, e.links);
            want = any ? e.links : nullptr;
            break;
        }
        case 2:
            // The continue goes to the next step of the loop, so the checks after the switch are
            // skipped too.
            if (in(e, i)) continue;  // the WAVL32 refusal is tested on its own
            got = qel_wavl_insert_thread(&tree, i, e.links);
            if (fits(e, i)) {
                model[i][e.key[i]] = &e;
                want = e.links;
            }
            break;
        case 3:
            // Only members are deleted here, so the erase below removes e and not another element
            // with its key.
            if (!in(e, i)) continue;
            got = qel_wavl_delete_thread(&tree, i, e.links);
            model[i].erase(e.key[i]);
            want = e.links;
            break;
        case 4: {
            // A separate element with the same keys, so the search can succeed only by comparing.
            // The result may be another element than e, or null.
            Elem probe = make(e.key[0], e.key[1], e.key[2]);
            got = qel_wavl_search(&tree, probe.links, i);
            auto it = model[i].find(e.key[i]);
            want = it == model[i].end() ? nullptr : it->second->links;
            break;
        }
        case 5: {  // the next element after a probe key that need not be present
            if (model[i].empty()) continue;
            Elem probe = make(e.key[0], e.key[1], e.key[2]);
            got = qel_wavl_get_next(&tree, probe.links, i);
            // upper_bound gives the first key strictly greater. With keys 3 and 7 stored, probes 3
            // and 5 both give 7, and probe 7 gives null.
            auto it = model[i].upper_bound(e.key[i]);
            want = it == model[i].end() ? nullptr : it->second->links;
            break;
        }
        }
        ASSERT_EQ(got, want) << "step " << step;
        // The full comparison goes through every ordering and element, so it runs on each 50th
        // step and on the last 49, and only if the step was not skipped.
        if (step % 50 == 0 || step > 3950) {
            for (uint32_t j = 0; j < kOrders; ++j) {
                std::vector<Elem *> expect;
                // The map iterates in ascending key order, which is the order by_key defines.
                for (auto &[k, p] : model[j]) expect.push_back(p);
                ASSERT_EQ(ordering(j), expect) << "step " << step << " ordering " << j;
                ASSERT_EQ(tree.threads[j]->count, model[j].size());
            }
            // Marks are checked for the whole pool, so one left behind by a rollback or a delete
            // shows up even on elements the step did not touch.
            for (Elem &p : pool)
                for (uint32_t j = 0; j < kOrders; ++j)
                    ASSERT_EQ(p.links[j].in_thread != 0, in(p, j)) << "step " << step;
        }
    }
    // The result is ignored because elements in no ordering return null. Afterwards each count
    // must be back to zero.
    for (Elem &p : pool) qel_wavl_delete(&tree, p.links);
    for (uint32_t j = 0; j < kOrders; ++j) EXPECT_EQ(tree.threads[j]->count, 0u);
}

}  // namespace
