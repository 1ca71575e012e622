// Sync variables between real threads (run under TSan too).
#include <pym/pym.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {


// Runs waits, adds, ORs and notifications on a sync variable from two threads and checks the codes
// the waits return. Each test owns its variable through make(), whose smart pointer frees it after
// the threads that use it are joined.
struct SyncvarFree {
    void operator()(pym_syncvar *sv) const { pym_syncvar_free(sv); }
};
using Syncvar = std::unique_ptr<pym_syncvar, SyncvarFree>;

Syncvar make(int32_t current, int32_t target) {
    Syncvar sv(pym_syncvar_alloc(current, target));
    EXPECT_NE(sv, nullptr);
    return sv;
}

TEST(Syncvar, TargetReachedByAddsWakesTheWaiter) {
    auto sv = make(0, 2);
    // Starts at -1, which no expected result equals, so a wait that stored nothing cannot pass for
    // success.
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = pym_syncvar_wait(sv.get(), 0); });
    EXPECT_EQ(pym_syncvar_add(sv.get(), 1), 1);
    EXPECT_EQ(pym_syncvar_add(sv.get(), 1), 2);
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(pym_syncvar_get_current(sv.get()), 2);
    EXPECT_EQ(pym_syncvar_get_target(sv.get()), 2);
}

TEST(Syncvar, OrReachesTheTarget) {
    auto sv = make(1, 7);
    EXPECT_EQ(pym_syncvar_or(sv.get(), 2), 3);
    // 1 | 2 gives 3, and 3 | 4 gives the target 7, whether this runs before or during the wait.
    std::thread setter([&] { pym_syncvar_or(sv.get(), 4); });
    EXPECT_EQ(pym_syncvar_wait(sv.get(), 0), 0);
    setter.join();
}

TEST(Syncvar, NotifyCodeEndsThisAndEveryLaterWait) {
    auto sv = make(0, 1);
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = pym_syncvar_wait(sv.get(), 0); });
    pym_syncvar_notify(sv.get(), 0);  // 0 changes nothing
    pym_syncvar_notify(sv.get(), 7);
    waiter.join();
    EXPECT_EQ(rc, 7);
    // 5 differs from the target 9, so the 7 returned below can only be the kept code.
    pym_syncvar_reinit(sv.get(), 5, 9);  // keeps the code
    EXPECT_EQ(pym_syncvar_wait(sv.get(), 0), 7);
    EXPECT_EQ(pym_syncvar_wait(sv.get(), 50), 7);
    EXPECT_EQ(pym_syncvar_get_current(sv.get()), 5);
}

TEST(Syncvar, TimedWaitAtTargetReturnsAtOnce) {
    auto sv = make(3, 3);
    EXPECT_EQ(pym_syncvar_wait(sv.get(), 10000), 0);
    EXPECT_EQ(pym_syncvar_wait(nullptr, 1), 22);
}

}  // namespace
