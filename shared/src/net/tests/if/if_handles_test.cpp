// Application handles: the end of a binding, concurrent destroys of one
// handle, many binds and destroys at once with the handle pool going and
// coming back, the pool's creation failing half-way, and handles kept from
// an earlier pool.
#include <qel/qel_idm.h>
#include <qel/qel_if.h>
#include <qel/qel_ppm.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "if_test_util.h"

namespace {

// Interposed on libqel's calls to the id manager: the first two withdrawals
// made while meet_withdrawals is set wait for each other, so that two
// destroys of one handle both pass their lookup first; fail_destructor
// makes the next installation of a pool destructor fail.
std::atomic<bool> g_meet_withdrawals{false};
std::atomic<int> g_fail_destructor{0};
std::mutex g_meet_mu;
std::condition_variable g_meet_cv;
int g_arrived = 0;

template <class Fn>
Fn real(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" cerrno qel_idm_release_and_withdraw_id(qel_idm_pool_handle pool, qel_idm_id id) {
    static const auto next = real<cerrno (*)(qel_idm_pool_handle, qel_idm_id)>("qel_idm_release_and_withdraw_id");
    if (g_meet_withdrawals.load()) {
        std::unique_lock lock(g_meet_mu);
        if (++g_arrived <= 2) {
            g_meet_cv.notify_all();
            g_meet_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_arrived >= 2; });
        }
    }
    return next(pool, id);
}

extern "C" cerrno qel_idm_set_destructor(qel_idm_pool_handle pool, qel_idm_destructor destructor, void *arg) {
    static const auto next =
        real<cerrno (*)(qel_idm_pool_handle, qel_idm_destructor, void *)>("qel_idm_set_destructor");
    if (g_fail_destructor.exchange(0) != 0) return 0xa000000cu;
    return next(pool, destructor, arg);
}

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using IfHandles = IfTest;

TEST_F(IfHandles, DestroyEndsTheBindingOnce) {
    TestIfShim &s = add_shim(0);
    IfEvents events;
    uint32_t h = bind();
    ASSERT_NE(h, 0u);
    const uint32_t old = h;
    EXPECT_EQ(qel_if_get_app_handle_refcount(h), 1u);
    app_ctx *app = nullptr;
    ASSERT_EQ(qel_if_retain_client_ctx(h, &app), 0u);
    EXPECT_EQ(qel_if_get_app_handle_refcount(h), 2u);
    qel_if_release_client_ctx(h);
    EXPECT_FALSE(qel_if_client_ctx_is_gone(h));

    EXPECT_EQ(qel_if_destroy(&h), 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(s.unbinds(), 1u);
    EXPECT_EQ(events.count("IFEVENT13"), 1u);
    EXPECT_EQ(events.count("IFEVENT10"), 1u);

    test::ErrorMark mark;
    uint32_t again = old;
    EXPECT_EQ(qel_if_destroy(&again), QEL_IF_ERR_INVALID);
    EXPECT_EQ(again, old);
    EXPECT_EQ(qel_if_retain_client_ctx(old, &app), QEL_IF_ERR_INVALID);
    EXPECT_EQ(app, nullptr);
    EXPECT_TRUE(qel_if_client_ctx_is_gone(old));
    EXPECT_EQ(qel_if_destroy(nullptr), QEL_IF_ERR_INVALID);
    EXPECT_EQ(mark.count("\"IFERROR50\""), 1u);
    EXPECT_EQ(mark.count("IFERROR422"), 1u);
    EXPECT_EQ(mark.count("IFERROR423"), 1u);
    EXPECT_EQ(mark.count("IFERROR49"), 1u);
    EXPECT_EQ(s.unbinds(), 1u);
}

void on_mtu(uint64_t, uint32_t, void *) {}

// Both calls pass their lookup before either withdraws: both answer 0, one
// ends the binding, the context is freed once (ASan).
TEST_F(IfHandles, TwoConcurrentDestroysOfOneHandle) {
    TestIfShim &s = add_shim(0);
    IfEvents events;
    for (int round = 0; round < 20; ++round) {
        uint32_t h = bind();
        ASSERT_NE(h, 0u);
        ASSERT_NE(register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}}), 0u);
        {
            std::lock_guard lock(g_meet_mu);
            g_arrived = 0;
        }
        g_meet_withdrawals = true;
        uint32_t a = h;
        uint32_t b = h;
        cerrno ra = 1;
        cerrno rb = 1;
        std::thread ta([&] { ra = qel_if_destroy(&a); });
        std::thread tb([&] { rb = qel_if_destroy(&b); });
        ta.join();
        tb.join();
        g_meet_withdrawals = false;
        EXPECT_EQ(ra, 0u);
        EXPECT_EQ(rb, 0u);
        // The one that did the work cleared its handle; the other left its
        // own alone.
        EXPECT_EQ((a == 0) + (b == 0), 1);
    }
    EXPECT_EQ(s.unbinds(), 20u);
    EXPECT_EQ(s.event_deregistrations(), 20u);
    EXPECT_EQ(events.count("IFEVENT10"), 20u);
    EXPECT_EQ(s.contract_breaches(), 0u);
}

// 16 threads bind and destroy as fast as they can: no bind fails, also
// while the pool goes and comes back under them. Then rounds of 17 binds at
// once: 16 succeed, one is refused, and once all are destroyed the pool
// goes, so each round makes it anew.
TEST_F(IfHandles, SixteenThreadsBindAndDestroy) {
    ASSERT_EQ(qel_ppm_set_integer(QEL_PPM_IF_MAX_BIND, 16), 0);
    TestIfShim &s = add_shim(0);
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                cerrno rc = 0;
                uint32_t h = bind(0, nullptr, nullptr, &rc);
                if (h == 0 || qel_if_destroy(&h) != 0) ++failures;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    threads.clear();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(s.binds(), 16u * 300u);
    EXPECT_EQ(s.unbinds(), 16u * 300u);

    IfEvents events;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        test::ErrorMark mark;
        std::vector<uint32_t> handles(17);
        std::atomic<int> ready{0};
        for (int t = 0; t < 17; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 17) std::this_thread::yield();
                handles[size_t(t)] = bind();
            });
        }
        for (std::thread &t : threads) t.join();
        threads.clear();
        int bound = 0;
        for (uint32_t &h : handles) {
            if (h == 0) continue;
            ++bound;
            EXPECT_EQ(qel_if_destroy(&h), 0u);
        }
        EXPECT_EQ(bound, 16);
        EXPECT_EQ(mark.count("IFERROR501"), 1u);
    }
    EXPECT_EQ(events.count("IFEVENT60"), size_t(kRounds));
    EXPECT_EQ(s.contract_breaches(), 0u);
}

TEST_F(IfHandles, PoolWhoseDestructorCannotBeSetIsDropped) {
    add_shim(0);
    test::ErrorMark mark;
    g_fail_destructor = 1;
    cerrno rc = 0;
    EXPECT_EQ(bind(0, nullptr, nullptr, &rc), 0u);
    EXPECT_EQ(rc, 0xa000000cu);
    EXPECT_EQ(mark.count("IFERROR41"), 1u);
    EXPECT_EQ(mark.count("IFERROR500"), 1u);
    uint32_t h = bind(0, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(qel_if_destroy(&h), 0u);
}

// A binds and is destroyed, so the pool goes; B binds into a new pool. A's
// old copy of its handle must name nothing there, B's binding least of all.
// Likewise for registration handles.
TEST_F(IfHandles, AHandleOfAnEarlierPoolIsRefused) {
    TestIfShim &s = add_shim(0);
    int aliased = 0;
    for (int i = 0; i < 3000; ++i) {
        uint32_t a = bind();
        ASSERT_NE(a, 0u);
        uint32_t stale = a;
        ASSERT_EQ(qel_if_destroy(&a), 0u);
        uint32_t b = bind();
        ASSERT_NE(b, 0u);
        if (qel_if_destroy(&stale) != QEL_IF_ERR_INVALID) ++aliased;
        if (qel_if_destroy(&b) != 0) ++aliased;
    }
    EXPECT_EQ(aliased, 0);
    EXPECT_EQ(s.binds(), 6000u);
    EXPECT_EQ(s.unbinds(), 6000u);

    // The same for event registrations, whose pool goes with the last one.
    uint32_t h = bind();
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 3000; ++i) {
        uint32_t first = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}});
        ASSERT_NE(first, 0u);
        uint32_t stale = first;
        ASSERT_EQ(qel_if_deregister_callbacks(h, &first), 0u);
        uint32_t second = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}});
        ASSERT_NE(second, 0u);
        if (qel_if_deregister_callbacks(h, &stale) != QEL_IF_ERR_INVALID) ++aliased;
        if (qel_if_deregister_callbacks(h, &second) != 0) ++aliased;
    }
    EXPECT_EQ(aliased, 0);
    EXPECT_EQ(qel_if_destroy(&h), 0u);
}

TEST_F(IfHandles, RegistrationWalkLeavesNoReference) {
    add_shim(0);
    uint32_t h = bind();
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(h));
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(h));
    uint32_t reg = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}});
    ASSERT_NE(reg, 0u);
    EXPECT_FALSE(qel_if_reg_ctx_is_gone(h));
    qel_if_event_reg *r = nullptr;
    ASSERT_EQ(qel_if_retain_reg_ctx(reg, &r), 0u);
    qel_if_release_reg_ctx(reg);
    EXPECT_EQ(qel_if_deregister_callbacks(h, &reg), 0u);
    EXPECT_EQ(reg, 0u);
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(h));
    // Its last reference went: the registration pool is gone too, and the
    // next registration makes it again.
    IfEvents events;
    reg = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}});
    EXPECT_EQ(events.count("IFEVENT60"), 1u);
    EXPECT_EQ(qel_if_destroy(&h), 0u);
}

}  // namespace
}  // namespace qel::nettest
