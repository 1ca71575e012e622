// The worker pool: threads made on demand up to the limit and kept, jobs
// beyond the busy workers queued for the first to finish, and a job the
// pool has no memory to queue handed back instead of an exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/worker_pool.h"
#include "fail_new.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_open = false;
std::vector<long> g_ran;

void job(void *arg) {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_open; });
    g_ran.push_back(reinterpret_cast<long>(arg));
    g_cv.notify_all();
}

bool wait_ran(size_t n) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, std::chrono::seconds(45), [n] { return g_ran.size() >= n; });
}

TEST(WorkerPool, BoundedThreadsQueueAndNoMemory) {
    // Never destroyed: its workers live for the process.
    auto *pool = new wob::WorkerPool("pool test", 2, job);
    long next = 1;
    for (; next <= 5; ++next) ASSERT_TRUE(pool->submit(reinterpret_cast<void *>(next)));
    EXPECT_EQ(pool->threads(), 2);
    // With both workers held, submit until queueing needs memory that is
    // not there: that job is refused and never runs.
    long refused = 0;
    for (int i = 0; i < 1000 && refused == 0; ++i, ++next) {
        t_fail_new = true;
        const bool queued = pool->submit(reinterpret_cast<void *>(next));
        t_fail_new = false;
        if (!queued) refused = next;
    }
    ASSERT_NE(refused, 0);
    const size_t queued = static_cast<size_t>(refused - 1);
    {
        std::lock_guard lock(g_mu);
        g_open = true;
        g_cv.notify_all();
    }
    ASSERT_TRUE(wait_ran(queued));
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_ran.size(), queued);
    EXPECT_EQ(std::count(g_ran.begin(), g_ran.end(), refused), 0);
    EXPECT_EQ(pool->threads(), 2);
}

}  // namespace
