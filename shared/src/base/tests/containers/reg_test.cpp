/*
 * Checks two registration containers: a queue of unique values, and a caller-owned table indexed
 * by case number. In these tests a successful call returns 0 and a refused one returns 22. The
 * list tests add and delete through the API, then flatten the queue into a vector so that order
 * and content are compared together. The table tests read the entry's fields directly after each
 * call.
 */
#include <qel/qel_reg.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Walks from the head along the next links, so the vector has the queue's order; an empty queue
// gives an empty vector.
std::vector<void *> values(qel_queue *q) {
    std::vector<void *> out;
    for (auto *e = static_cast<qel_reg_entry *>(qel_queue_peek_head(q)); e;
         e = static_cast<qel_reg_entry *>(qel_queue_get_next(e)))
        out.push_back(e->value);
    return out;
}

}  // namespace

TEST(RegList, KeepsValuesUniqueInOrder) {
    qel_queue q;
    qel_queue_init(&q, 0);
    int a, b, c;
    EXPECT_EQ(qel_reg_add_list(&q, &a), 0);
    EXPECT_EQ(qel_reg_add_list(&q, &b), 0);
    // Adding a value already present still returns 0 but inserts nothing, so the list stays a, b,
    // c.
    EXPECT_EQ(qel_reg_add_list(&q, &a), 0);
    EXPECT_EQ(qel_reg_add_list(&q, &c), 0);
    EXPECT_EQ(values(&q), (std::vector<void *>{&a, &b, &c}));

    EXPECT_EQ(qel_reg_delete_list(&q, &b), 0);
    // Unlike a repeated add, a repeated delete is reported, because the value is no longer there.
    EXPECT_EQ(qel_reg_delete_list(&q, &b), 22);
    EXPECT_EQ(values(&q), (std::vector<void *>{&a, &c}));
    EXPECT_EQ(qel_reg_delete_list(&q, &a), 0);
    EXPECT_EQ(qel_reg_delete_list(&q, &c), 0);
    EXPECT_TRUE(qel_queue_empty(&q));
}

TEST(RegList, RefusesNullListAndZeroValue) {
    qel_queue q;
    qel_queue_init(&q, 0);
    int a;
    EXPECT_EQ(qel_reg_add_list(nullptr, &a), 22);
    EXPECT_EQ(qel_reg_add_list(&q, nullptr), 22);
    EXPECT_EQ(qel_reg_delete_list(nullptr, &a), 22);
    EXPECT_EQ(qel_reg_delete_list(&q, nullptr), 22);
    EXPECT_TRUE(qel_queue_empty(&q));
}

TEST(RegCase, AddDeleteAndUse) {
    qel_reg_case table[4] = {};
    int v, w;
    EXPECT_FALSE(qel_reg_case_used(2, table));
    EXPECT_EQ(qel_reg_add_case(2, &v, table), 0);
    EXPECT_TRUE(qel_reg_case_used(2, table));
    EXPECT_EQ(table[2].case_no, 2);
    EXPECT_EQ(table[2].value, &v);
    EXPECT_EQ(qel_reg_add_case(2, &w, table), 22) << "entry in use";
    EXPECT_EQ(table[2].value, &v);

    // Set by hand, as the add call takes no such argument; the delete must clear it along with the
    // value.
    table[2].extra = &w;
    EXPECT_EQ(qel_reg_delete_case(2, table), 0);
    EXPECT_EQ(table[2].value, nullptr);
    EXPECT_EQ(table[2].extra, nullptr);
    EXPECT_EQ(table[2].case_no, 0);
    EXPECT_EQ(qel_reg_delete_case(2, table), 22);
}

TEST(RegCase, RefusesBadArguments) {
    qel_reg_case table[2] = {};
    int v;
    EXPECT_EQ(qel_reg_add_case(0, &v, nullptr), 22);
    EXPECT_EQ(qel_reg_add_case(0, nullptr, table), 22);
    // The table length isn't passed in, so only a negative number can be refused here; keeping
    // below the length is up to the caller.
    EXPECT_EQ(qel_reg_add_case(-1, &v, table), 22);
    EXPECT_EQ(qel_reg_delete_case(0, nullptr), 22);
    EXPECT_EQ(qel_reg_delete_case(-1, table), 22);
    EXPECT_FALSE(qel_reg_case_used(0, nullptr));
    EXPECT_FALSE(qel_reg_case_used(-1, table));
}

TEST(RegDefaults, DoNothing) {
    default_qreg_return_void();
    EXPECT_EQ(default_qreg_return_0(), 0);
}
