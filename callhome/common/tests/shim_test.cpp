// The initialisation-done signal and the fixed high-availability role.
#include <wob/ch_shim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Checks that the done signal is kept, not just delivered: waits begun before or after it all
// return. The context must be prepared before any signal or wait, and since done stays set, each
// of these cases runs in its own child. The ch_shim and ch_linux names act on the same state.
TEST(Shim, SignalBeforeWaitReturnsAtOnce) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(ch_shim_prepare_init_ctx(), 0);
        ch_shim_signal_init_done();
        ch_shim_wait_for_init_done();
        ch_shim_wait_for_init_done();  // done stays set
    });
}

// The zero count holds however the threads are scheduled, as no wait may return before the signal.
// If only one waiter were released, the join would hang.
TEST(Shim, OneSignalReleasesEveryWaiter) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(ch_shim_prepare_init_ctx(), 0);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                ch_shim_wait_for_init_done();
                ++released;
            });
        EXPECT_EQ(released.load(), 0);
        ch_linux_signal_init_done();
        for (auto &w : waiters) w.join();
        EXPECT_EQ(released.load(), 2);
        std::thread late([] { ch_linux_wait_for_init_done(); });
        late.join();
    });
}

TEST(Shim, LinuxIsOneActiveUnit) {
    EXPECT_EQ(ch_shim_init(), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(ch_shim_is_rf_duplex());
        EXPECT_TRUE(ch_shim_is_rf_active());
    }
    int payload = 5;
    ch_ha_sync_record rec{1001, sizeof payload, &payload};
    ch_shim_ha_sync(&rec, 1);
    // A null record list with a count of 0 is accepted.
    ch_shim_ha_sync(nullptr, 0);
    EXPECT_EQ(payload, 5);
}

}  // namespace
