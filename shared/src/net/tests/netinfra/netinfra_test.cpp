// Network-services start and stop called again from inside their own hooks
// (a routing provider's init and fini): refused, never a wait on the
// thread's own mutex. Each case in a child: the services are process-wide.
#include <qel/qel_netinfra.h>
#include <qel/qel_rtg_shim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dm_test_util.h"
#include "shm_root.h"
#include "test_rtg_provider.h"
#include "test_support.h"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

constexpr uint32_t kBusy = 0xa0000010u;

// What the hooks' own calls answered: stop, then start, from each hook.
struct Answers {
    std::atomic<uint32_t> stop{0}, start{0};
};
Answers g_from_init, g_from_fini;

uint32_t call_back_in(Answers &a) {
    a.stop = qel_netinfra_fini();
    a.start = qel_netinfra_init(0);
    return 0;
}
uint32_t init_hook(qel_rtg_shim_info *) { return call_back_in(g_from_init); }
uint32_t fini_hook(qel_rtg_shim_info *) { return call_back_in(g_from_fini); }

TEST(Netinfra, AHookThatStartsOrStopsIsRefused) {
    // Bounded: before the refusal existed the start hung here.
    const test::ChildResult r = test::run_in_child(
        [] {
            RtgProvider provider(RtgProvider::Options{.with_init = true});
            provider.registration().init = init_hook;
            provider.registration().fini = fini_hook;
            ASSERT_EQ(0u, provider.register_shim());
            test::ErrorMark mark;
            ASSERT_EQ(0u, qel_netinfra_init(7));
            EXPECT_EQ(kBusy, g_from_init.stop.load());
            EXPECT_EQ(kBusy, g_from_init.start.load());
            EXPECT_TRUE(qel_netinfra_is_init());
            ASSERT_EQ(0u, qel_netinfra_fini());
            EXPECT_EQ(kBusy, g_from_fini.stop.load());
            EXPECT_EQ(kBusy, g_from_fini.start.load());
            EXPECT_FALSE(qel_netinfra_is_init());
            EXPECT_EQ(2u, mark.count("ERROR: ADERROR032: qel_netinfra_fini() called from a network-services start "
                                     "or stop hook"));
            EXPECT_EQ(2u, mark.count("ERROR: ADERROR032: qel_netinfra_init() called from a network-services start "
                                     "or stop hook"));
            // Outside the hooks any thread starts and stops as before (the
            // hooks are refused again).
            g_from_init.stop = g_from_fini.start = 0;
            std::thread other([] {
                EXPECT_EQ(0u, qel_netinfra_init(0));
                EXPECT_EQ(kBusy, qel_netinfra_init(0));
            });
            other.join();
            EXPECT_EQ(kBusy, g_from_init.stop.load());
            EXPECT_EQ(0u, qel_netinfra_fini());
            EXPECT_EQ(kBusy, g_from_fini.start.load());
            EXPECT_EQ(0xa0000002u, qel_netinfra_fini());
            EXPECT_EQ(8u, mark.count("ADERROR032"));
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(r.ok()) << test::describe(r);
}

}  // namespace
}  // namespace qel::nettest
