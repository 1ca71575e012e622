// Sync variables between real threads (run under TSan too).
#include <pym/pym.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Every bump wakes the waiter (the value passes through the target) without
// ending the wait: the deadline is fixed once, so the wait still ends after
// its 200 ms while the bumps go on for far longer.
TEST(Syncvar, WakeUpsDoNotMoveTheDeadline) {
    auto sv = make(0, 1);
    std::atomic<bool> stop{false};
    // The bumps end after 3 s, so a wait whose deadline moves ends late
    // instead of never.
    std::thread bumper([&] {
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (!stop && Clock::now() < end) {
            pym_syncvar_add(sv.get(), 1);
            pym_syncvar_add(sv.get(), -1);
            std::this_thread::sleep_for(milliseconds(50));
        }
    });
    int rc = 0;
    Clock::duration took{};
    // The waiter may see the value at the target between the two adds: that
    // wait ends with 0 and is tried again.
    for (int attempt = 0; attempt < 5 && rc != 110; ++attempt) {
        auto start = Clock::now();
        rc = pym_syncvar_wait(sv.get(), 200);
        took = Clock::now() - start;
    }
    stop = true;
    bumper.join();
    EXPECT_EQ(rc, 110);
    EXPECT_GE(took, milliseconds(200));
    EXPECT_LT(took, milliseconds(2000));
}

}  // namespace
