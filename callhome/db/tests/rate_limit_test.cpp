// The rate limit: counting under the database lock, the window's end, and
// the timer that ends it on a real dispatch manager and timer tree.
#include <wob/ch_db.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/config_record.h"
#include "db/database_lock.h"
#include "db/stats/rate_limit.h"
#include "dm_test_util.h"
#include "trace_capture.h"

namespace {

using wob::test::TraceCapture;

// The pointer itself is not used. The variable exists so that instance() is called during static
// initialisation, before any test runs.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// Attempts made now; the passed ones are counted.
int passes(int attempts) {
    // Asking is what counts an attempt, so this helper uses up the window: with a limit of 20,
    // passes(24) returns 20 and leaves the counter at 24.
    int passed = 0;
    for (int i = 0; i < attempts; ++i) passed += ch_is_rate_limit_threshold_exceeded() ? 0 : 1;
    return passed;
}

class RateLimit : public ::testing::Test {
protected:
    void SetUp() override {
        // The limit and the counter outlive a single test. This brings the limit back to its
        // default, the 20 that RefusedAttemptsKeepCounting relies on.
        ch_init_database();
        ch_process_rate_limit_timer_event();  // a fresh window (no timer: only the counter)
    }
};

TEST_F(RateLimit, LimitPerWindow) {
    struct Case {
        uint32_t limit;
        // The attempt that reaches the limit still passes and the one after it is refused: with
        // limit 60, attempt 60 passes and 61 does not.
        int attempts, passed;
    } cases[] = {{1, 5, 1}, {60, 61, 60}, {20, 20, 20}};
    for (const Case &c : cases) {
        // Only the answer 28 is ruled out, so a limit that is already in force would be accepted
        // here too.
        ASSERT_NE(ch_set_rate_limit(c.limit), 28);
        EXPECT_EQ(passes(c.attempts), c.passed) << c.limit;
        ch_process_rate_limit_timer_event();
        EXPECT_EQ(passes(1), 1) << "the next window passes again, limit " << c.limit;
        // The single attempt above has been counted. If the window did not end here, the next case
        // would start at 1, and with limit 60 only 59 of the 61 attempts would pass.
        ch_process_rate_limit_timer_event();
    }
}

TEST_F(RateLimit, LoweringTheLimitRefusesTheRestOfTheWindow) {
    EXPECT_EQ(passes(10), 10);
    // A new limit applies at once to the attempts already counted; it does not open a new window.
    ASSERT_EQ(ch_set_rate_limit(5), 0);
    EXPECT_TRUE(ch_is_rate_limit_threshold_exceeded());  // 11 > 5
    ASSERT_EQ(ch_set_rate_limit(60), 0);
    EXPECT_FALSE(ch_is_rate_limit_threshold_exceeded());  // 12 <= 60: not reset, still counting
}

TEST_F(RateLimit, RefusedAttemptsKeepCounting) {
    // 20 attempts pass and 4 are refused, but all 24 are counted, so the next one is traced as 25.
    // Only the end of the window brings the counter back, and the attempt after it is number 1.
    EXPECT_EQ(passes(24), 20);
    TraceCapture trace;
    EXPECT_TRUE(ch_is_rate_limit_threshold_exceeded());
    EXPECT_EQ(trace.messages(), (std::vector<std::string>{"Get rate limit value 20",
                                                          "Rate limit counter 25, threshold 20",
                                                          "Rate limit threshold is exceeded"}));
    trace.clear();
    ch_process_rate_limit_timer_event();
    EXPECT_TRUE(trace.has("CH-DB-DETAIL", "Reset rate limit counter."));
    trace.clear();
    EXPECT_FALSE(ch_is_rate_limit_threshold_exceeded());
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "Rate limit counter 1, threshold 20"));
}

TEST_F(RateLimit, LockLinesAndCountingAcrossThreads) {
    ASSERT_EQ(ch_mgr_init(), 0);
    {
        // The inner block ends this capture before the threads start, so the count of two lines
        // covers just this lock and unlock.
        TraceCapture trace(CH_DBG_DETAIL);
        ch_database_lock();
        EXPECT_NE(pthread_mutex_trylock(&ch_database_mutex), 0);  // held, not recursive
        ch_database_unlock();
        EXPECT_EQ(trace.lines().size(), 2u);
        EXPECT_TRUE(trace.has("CH-MGR-DETAIL", "lock call-home database mutex."));
        EXPECT_TRUE(trace.has("CH-MGR-DETAIL", "unlock call-home database mutex."));
    }
    ASSERT_EQ(ch_set_rate_limit(60), 0);
    // 8 * 50 gives 400 attempts, of which exactly 60 may pass. The attempt after the join is
    // therefore number 401; a lower number would mean that increments were lost between threads.
    constexpr int kThreads = 8, kEach = 50;
    std::atomic<int> passed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // The caller has to hold the lock around the check. The check cannot take it by
                // itself, since the mutex is not recursive and a second lock on the same thread
                // would not succeed.
                ch_database_lock();
                const bool over = ch_is_rate_limit_threshold_exceeded();
                ch_database_unlock();
                // Counted after the unlock, which is why the total is atomic.
                if (!over) passed.fetch_add(1);
            }
        });
    for (std::thread &t : senders) t.join();
    EXPECT_EQ(passed.load(), 60);
    TraceCapture trace;
    ch_database_lock();
    ch_is_rate_limit_threshold_exceeded();
    ch_database_unlock();
    EXPECT_TRUE(trace.has("CH-DB-TRACE", "Rate limit counter 401, threshold 60"));
}

// A timer tree attached to a served QDM, as the main thread sets it up; the
// expiry handler ends the window under the lock.
class RateLimitTimer : public RateLimit {
protected:
    void SetUp() override {
        RateLimit::SetUp();
        ASSERT_EQ(loop_.create_rc(), 0);
        tree_ = qel_mgd_timer_tree_alloc();
        ASSERT_NE(tree_, nullptr);
        // One handler serves the whole tree and runs on the loop's thread, not the test's. The
        // lambda captures nothing, so it can be passed as a plain function pointer and reaches the
        // timer through the global.
        ASSERT_EQ(qel_mgd_timer_attach_qdm(tree_, loop_.handle(),
                                           [](qel_mgd_timer *, qel_mgd_timer *leaf, void *) {
                                               // The handler is called for any leaf that expires,
                                               // so others are passed over before the lock is
                                               // taken.
                                               if (leaf != rate_limit_timer) return;
                                               ch_database_lock();
                                               ch_process_rate_limit_timer_event();
                                               ch_database_unlock();
                                           }),
                  0);
        parent_ = qel_mgd_timer_parent_alloc(tree_, nullptr);
        ASSERT_NE(parent_, nullptr);
    }
    void TearDown() override {
        // Freed from the inside out: leaf, parent, tree, and last the loop they are attached to.
        // The null checks cover a SetUp that stopped early and tests that made no leaf.
        if (rate_limit_timer != nullptr) qel_mgd_timer_leaf_free(&rate_limit_timer);
        if (parent_ != nullptr) qel_mgd_timer_parent_free(&parent_);
        if (tree_ != nullptr) qel_mgd_timer_tree_free(&tree_);
        loop_.stop();
    }

    qel::test::Loop loop_{1, "call-home DM"};
    qel_mgd_timer *tree_ = nullptr;
    qel_mgd_timer *parent_ = nullptr;
};

TEST_F(RateLimitTimer, CreatedRunningWithTheWindow) {
    ASSERT_EQ(ch_create_rate_limit_timer(loop_.handle(), tree_, parent_), 0);
    ASSERT_NE(rate_limit_timer, nullptr);
    EXPECT_TRUE(qel_mgd_timer_leaf_running(rate_limit_timer));
    EXPECT_EQ(qel_mgd_timer_leaf_get_type(rate_limit_timer), 0);
    EXPECT_EQ(qel_mgd_timer_leaf_get_context(rate_limit_timer), nullptr);
    // The window is 60000 ms. The lower bound leaves ten seconds for a slow machine.
    const uint64_t left = qel_mgd_timer_leaf_remaining(rate_limit_timer);
    EXPECT_GT(left, 50000u);
    EXPECT_LE(left, 60000u);
    // The tree is armed on the QDM: its serving thread waits about a minute.
    EXPECT_TRUE(qel::test::eventually([] {
        for (int t : qel::test::epoll_wait_timeouts())
            if (t > 50000 && t <= 60000) return true;
        return false;
    }));
}

TEST_F(RateLimitTimer, WindowEndOnTheServingThreadRestartsTheTimer) {
    ASSERT_EQ(ch_create_rate_limit_timer(loop_.handle(), tree_, parent_), 0);
    // The loop's thread is already serving the timer, so limit and counter are touched only under
    // the lock that the handler also takes.
    ch_database_lock();
    EXPECT_EQ(ch_set_rate_limit(1), 0);
    EXPECT_EQ(passes(3), 1);
    ch_database_unlock();
    // Due at once: the tree fires on the QDM's thread and the handler resets.
    ASSERT_EQ(qel_mgd_timer_leaf_start(rate_limit_timer, 1), 0);
    // The leaf was started with 1 ms, so more than 50000 ms can only remain once the handler has
    // restarted it for a full window. The attempt below then passes although limit 1 was used up
    // before.
    ASSERT_TRUE(qel::test::eventually(
        [] { return qel_mgd_timer_leaf_remaining(rate_limit_timer) > 50000; }));
    EXPECT_TRUE(qel_mgd_timer_leaf_running(rate_limit_timer));
    ch_database_lock();
    EXPECT_FALSE(ch_is_rate_limit_threshold_exceeded());
    ch_database_unlock();
}

TEST_F(RateLimitTimer, NoLeafWithoutATree) {
    TraceCapture trace;
    // Without a tree the answer is 1 and the global stays null, which lets TearDown skip the leaf.
    EXPECT_EQ(ch_create_rate_limit_timer(loop_.handle(), nullptr, nullptr), 1);
    EXPECT_EQ(rate_limit_timer, nullptr);
    EXPECT_TRUE(trace.has("CH-EM-ERROR", "Fail to create rate limit timer."));
}

}  // namespace
