/*
 * Checks that a seed fixes the random sequence, that plain values stay within 31 bits, and that
 * bounded values include the low bound but exclude the high one.
 */
#include <qel/qel_random.h>

#include <gtest/gtest.h>

#include <set>

TEST(Random, SameSeedSameSequenceWithinRange) {
    qel_random_set_seed(1234);
    uint32_t first[16];
    for (auto &v : first) {
        v = qel_random_uint32();
        EXPECT_LE(v, 2147483647u);
    }
    qel_random_set_seed(1234);
    for (auto v : first) EXPECT_EQ(qel_random_uint32(), v);
}

TEST(Random, BoundedStaysInHalfOpenRange) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
        uint32_t v = qel_random_bounded_uint32(10, 15);
        EXPECT_GE(v, 10u);
        EXPECT_LT(v, 15u);
        seen.insert(v);
    }
    // All of 10 to 14 must turn up in the 2000 draws, so a generator that never reaches an end of
    // the range fails.
    EXPECT_EQ(seen.size(), 5u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(qel_random_bounded_uint32(1, 2), 1u);
}

TEST(Random, BoundedWithEmptyRangeReturnsLowBound) {
    EXPECT_EQ(qel_random_bounded_uint32(7, 7), 7u);
    EXPECT_EQ(qel_random_bounded_uint32(9, 3), 9u);
}
