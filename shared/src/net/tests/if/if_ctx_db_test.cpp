// Interface context databases: one context per interface handle, kept in
// handle order, each released once through the database's free handler.
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

// Exercises context databases, which map an interface handle to one caller-owned pointer. The
// fixture creates a database for each test with record_free as its free handler, and that handler
// appends to g_freed, so a test can check which contexts were released and in what order. Removal
// is reached in three ways: by setting a null context, through the interface deletion path, and by
// destroying the database.
[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// Shared by the databases a test creates, so it shows the total order of releases. SetUp empties
// it before a database exists.
std::vector<std::pair<uint64_t, void *>> g_freed;
void record_free(uint64_t ifh, qel_if_ctx_db *, void *ctx) { g_freed.emplace_back(ifh, ctx); }

class IfCtxDb : public ::testing::Test {
protected:
    void SetUp() override {
        g_freed.clear();
        ASSERT_EQ(qel_if_ctx_create_db("test", record_free, &db_), 0u);
    }
    void TearDown() override {
        // A test that destroys the database itself sets db_ to null, which keeps it from being
        // destroyed twice.
        if (db_ != nullptr) {
            EXPECT_EQ(qel_if_ctx_destroy_db(db_), 0u);
        }
    }
    qel_if_ctx_db *db_ = nullptr;
    // Only the addresses matter: they serve as three contexts that can be told apart.
    int a_ = 1, b_ = 2, c_ = 3;
};

TEST_F(IfCtxDb, SetGetAndRemove) {
    test::ErrorMark mark;
    // Handle 0 is not a usable key, and it is refused in the same way as a missing database.
    EXPECT_EQ(qel_if_ctx_set(db_, 0, &a_), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_ctx_set(nullptr, 5, &a_), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR162"), 2u);
    ASSERT_EQ(qel_if_ctx_set(db_, 5, &a_), 0u);
    EXPECT_EQ(qel_if_ctx_set(db_, 5, &b_), QEL_IF_ERR_IN_USE);  // the first stays
    void *ctx = nullptr;
    ASSERT_EQ(qel_if_ctx_get(db_, 5, &ctx), 0u);
    EXPECT_EQ(ctx, &a_);
    EXPECT_EQ(qel_if_ctx_get(db_, 6, &ctx), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(qel_if_ctx_get(db_, 0, &ctx), QEL_IF_ERR_INVALID);

    // Setting a null context means removal. Removing a handle that has no context is an error and
    // is recorded, unlike the deletion path at the end of this test.
    EXPECT_EQ(qel_if_ctx_set(db_, 6, nullptr), QEL_IF_ERR_NOT_FOUND);
    EXPECT_EQ(mark.count("IFERROR161"), 1u);
    EXPECT_EQ(qel_if_ctx_set(db_, 5, nullptr), 0u);
    EXPECT_EQ(g_freed, (std::vector<std::pair<uint64_t, void *>>{{5, &a_}}));
    EXPECT_EQ(qel_if_ctx_get(db_, 5, &ctx), QEL_IF_ERR_NOT_FOUND);
    // A removal through the deletion path records no miss.
    test::ErrorMark quiet;
    qel_if_ctx_remove_by_if_handle(5);
    EXPECT_TRUE(quiet.none());
}

TEST_F(IfCtxDb, WalksAndDestroysInHandleOrder) {
    // Starts nonzero to show that a walk over an empty database clears the handle as well as
    // returning null.
    uint64_t ifh = 9;
    EXPECT_EQ(qel_if_ctx_db_get_first(db_, &ifh), nullptr);
    EXPECT_EQ(ifh, 0u);
    // The top bit is set, so a signed comparison would take this handle for a negative number and
    // sort it first. The handles are inserted from high to low, so insertion order would fail as
    // well.
    const uint64_t high = uint64_t{7} << 61;  // above every signed value
    ASSERT_EQ(qel_if_ctx_set(db_, high, &c_), 0u);
    ASSERT_EQ(qel_if_ctx_set(db_, 30, &b_), 0u);
    ASSERT_EQ(qel_if_ctx_set(db_, 4, &a_), 0u);
    std::vector<uint64_t> seen;
    // The walk finds its next step from the context it last returned, and ifh is rewritten along
    // with it. At the end the handle goes back to 0.
    for (void *p = qel_if_ctx_db_get_first(db_, &ifh); p != nullptr; p = qel_if_ctx_db_get_next(db_, p, &ifh))
        seen.push_back(ifh);
    EXPECT_EQ(seen, (std::vector<uint64_t>{4, 30, high}));
    EXPECT_EQ(ifh, 0u);

    ASSERT_EQ(qel_if_ctx_destroy_db(db_), 0u);
    db_ = nullptr;
    EXPECT_EQ(g_freed, (std::vector<std::pair<uint64_t, void *>>{{4, &a_}, {30, &b_}, {high, &c_}}));
}

// Handle 8 is present in both databases and is released from both by one call. Handle 9 stays
// until its own database is destroyed, which brings the releases from 2 to 3.
TEST_F(IfCtxDb, ADeletedInterfaceLeavesEveryDatabase) {
    qel_if_ctx_db *other = nullptr;
    ASSERT_EQ(qel_if_ctx_create_db("other", record_free, &other), 0u);
    ASSERT_EQ(qel_if_ctx_set(db_, 8, &a_), 0u);
    ASSERT_EQ(qel_if_ctx_set(other, 8, &b_), 0u);
    ASSERT_EQ(qel_if_ctx_set(other, 9, &c_), 0u);
    qel_if_ctx_remove_by_if_handle(8);
    EXPECT_EQ(g_freed.size(), 2u);
    void *ctx = nullptr;
    EXPECT_EQ(qel_if_ctx_get(other, 9, &ctx), 0u);
    EXPECT_EQ(qel_if_ctx_destroy_db(other), 0u);
    EXPECT_EQ(g_freed.size(), 3u);
}

// A database needs a name, a free handler and a place for the result, and each is left out in
// turn. The walk functions simply return null for a missing database or context.
TEST_F(IfCtxDb, BadArguments) {
    test::ErrorMark mark;
    qel_if_ctx_db *db = nullptr;
    EXPECT_EQ(qel_if_ctx_create_db(nullptr, record_free, &db), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_ctx_create_db("x", nullptr, &db), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_ctx_create_db("x", record_free, nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(qel_if_ctx_destroy_db(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("IFERROR158"), 3u);
    EXPECT_EQ(mark.count("IFERROR160"), 1u);
    uint64_t ifh = 1;
    EXPECT_EQ(qel_if_ctx_db_get_first(nullptr, &ifh), nullptr);
    EXPECT_EQ(qel_if_ctx_db_get_next(db_, nullptr, &ifh), nullptr);
}

}  // namespace
}  // namespace qel::nettest
