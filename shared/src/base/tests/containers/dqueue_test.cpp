/*
 * Exercises an intrusive doubly linked ring in which the head and the elements are the same kind
 * of node, and an empty ring is a node linked to itself. The fixture gives each test an
 * initialised head and five self-linked elements; the tests splice them in and out and let a
 * shared helper compare the ring with an expected order. A last test repeats this with seeded
 * random steps beside a standard list. Nodes are initialised before use, because the self-link is
 * what marks them as unlinked.
 */
#include <qel/qel_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

// Walks forwards and backwards from the head, checking that each step's
// back link agrees; a broken ring shows up as an over-long walk.
void expect_ring(qel_dqueue *head, const std::vector<qel_dqueue *> &expected) {
    std::vector<qel_dqueue *> fwd;
    // The size cap lets the walk collect one node more than expected and then stop, so a ring that
    // never returns to the head ends in a failed comparison instead of an endless loop.
    for (qel_dqueue *e = qel_dqueue_get_next(head); e != head && fwd.size() <= expected.size();
         e = qel_dqueue_get_next(e)) {
        EXPECT_EQ(qel_dqueue_get_next(qel_dqueue_get_prev(e)), e);
        fwd.push_back(e);
    }
    EXPECT_EQ(fwd, expected);
    std::vector<qel_dqueue *> back;
    for (qel_dqueue *e = qel_dqueue_get_prev(head); e != head && back.size() <= expected.size();
         e = qel_dqueue_get_prev(e))
        back.push_back(e);
    EXPECT_EQ(back, std::vector<qel_dqueue *>(expected.rbegin(), expected.rend()));
    EXPECT_EQ(qel_dqueue_initial_element(head), expected.empty());
}

class DqueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        qel_dqueue_init(&head, &owner);
        for (auto &e : el) qel_dqueue_init(&e, nullptr);
    }

    int owner = 0;
    qel_dqueue head{};
    std::array<qel_dqueue, 5> el{};
};

TEST_F(DqueueTest, InitSelfLinksAndStoresParent) {
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(qel_dqueue_get_parent(&head), &owner);
    EXPECT_TRUE(qel_dqueue_initial_element(&head));
    EXPECT_TRUE(qel_dqueue_initial_element(&el[0]));
    expect_ring(&head, {});
}

TEST_F(DqueueTest, InsertAtFrontAndBack) {
    qel_dqueue_insert(&el[1], &head);                         // front of an empty ring
    qel_dqueue_insert(&el[0], &head);                         // front
    // Insert places the element right behind the node given second, so naming the head's previous
    // node, which is the last one, appends.
    qel_dqueue_insert(&el[2], qel_dqueue_get_prev(&head));    // back
    qel_dqueue_insert(&el[3], &el[1]);                        // behind a member
    // The ring went 1, then 0 1, then 0 1 2, and element 3 behind element 1 gives 0 1 3 2.
    expect_ring(&head, {&el[0], &el[1], &el[3], &el[2]});
    EXPECT_FALSE(qel_dqueue_initial_element(&el[0]));
}

TEST_F(DqueueTest, RemoveJoinsNeighboursAndSelfLinks) {
    for (auto &e : el) qel_dqueue_insert(&e, qel_dqueue_get_prev(&head));
    qel_dqueue_remove(&el[2]);
    EXPECT_TRUE(qel_dqueue_initial_element(&el[2]));
    expect_ring(&head, {&el[0], &el[1], &el[3], &el[4]});
    qel_dqueue_remove(&el[0]);  // first
    qel_dqueue_remove(&el[4]);  // last
    expect_ring(&head, {&el[1], &el[3]});
    qel_dqueue_remove(&el[1]);
    qel_dqueue_remove(&el[3]);
    expect_ring(&head, {});
}

TEST_F(DqueueTest, RemoveOfASelfLinkedElementChangesNothing) {
    qel_dqueue_insert(&el[0], &head);
    qel_dqueue_remove(&el[1]);
    EXPECT_EQ(el[1].next, &el[1]);
    EXPECT_EQ(el[1].prev, &el[1]);
    EXPECT_TRUE(qel_dqueue_initial_element(&el[1]));
    expect_ring(&head, {&el[0]});
}

TEST_F(DqueueTest, ParentIsStoredOnlyWhenGiven) {
    int other = 0;
    qel_dqueue_set_parent(&el[0], &other);
    EXPECT_EQ(qel_dqueue_get_parent(&el[0]), &other);
    // A null parent leaves the stored one in place, so this call cannot be used to clear it.
    qel_dqueue_set_parent(&el[0], nullptr);
    EXPECT_EQ(qel_dqueue_get_parent(&el[0]), &other);
    // Moving an element between rings keeps its parent.
    qel_dqueue_insert(&el[0], &head);
    qel_dqueue_remove(&el[0]);
    EXPECT_EQ(qel_dqueue_get_parent(&el[0]), &other);
}

TEST_F(DqueueTest, NullArgumentsDoNothing) {
    qel_dqueue_init(nullptr, &owner);
    qel_dqueue_insert(nullptr, &head);
    qel_dqueue_insert(&el[0], nullptr);
    qel_dqueue_remove(nullptr);
    qel_dqueue_set_parent(nullptr, &owner);
    EXPECT_EQ(qel_dqueue_get_next(nullptr), nullptr);
    EXPECT_EQ(qel_dqueue_get_prev(nullptr), nullptr);
    EXPECT_EQ(qel_dqueue_get_parent(nullptr), nullptr);
    EXPECT_FALSE(qel_dqueue_initial_element(nullptr));
    EXPECT_TRUE(qel_dqueue_initial_element(&el[0]));
    expect_ring(&head, {});
}

// Random inserts and removes against a std::list model, checking the ring in
// both directions after every step.
TEST(DqueueModel, RandomOperationsMatchTheModel) {
    constexpr int kPool = 16;
    std::mt19937 rng(12345);
    // n must be at least 1, since n - 1 would wrap for zero; the call with the model's size is
    // therefore made after the empty check.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

    qel_dqueue head;
    qel_dqueue_init(&head, nullptr);
    std::array<qel_dqueue, kPool> pool{};
    for (auto &e : pool) qel_dqueue_init(&e, &e);
    std::list<qel_dqueue *> model;

    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        qel_dqueue *e = &pool[pick(kPool)];
        auto pos = std::find(model.begin(), model.end(), e);
        if (pos != model.end()) {
            qel_dqueue_remove(e);
            model.erase(pos);
            ASSERT_TRUE(qel_dqueue_initial_element(e));
        } else {
            // Behind the head or behind a random member.
            auto at = model.begin();
            qel_dqueue *after = &head;
            if (!model.empty() && pick(3) != 0) {
                at = std::next(model.begin(), static_cast<long>(pick(model.size())));
                // The iterator moves one past the chosen member because the list inserts before
                // its position while the ring inserts behind its node. With A, B, C and index 1,
                // the node is B and the iterator stands at C, so both place the element between B
                // and C.
                after = *at++;
            }
            qel_dqueue_insert(e, after);
            model.insert(at, e);
        }
        ASSERT_EQ(qel_dqueue_get_parent(e), e);
        expect_ring(&head, std::vector<qel_dqueue *>(model.begin(), model.end()));
        // The ring helper records failures without stopping the test, so this ends the run at the
        // first bad step.
        if (HasFailure()) return;
    }
}

}  // namespace
