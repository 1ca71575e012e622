// A handle ended through a stale or guessed copy while the call that took it
// is still setting it up: a destroy from another thread in the middle of a
// shim's bind, and a stray release of a registration handle between its
// taking and the registration's own reference. The record stays whole for
// the call and the shims, and is freed once.
#include <qel/qel_idm.h>
#include <qel/qel_if.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "if_test_util.h"

namespace {

// Interposed on libqel's calls to the id manager: while stale_release is
// set, the next lookup of any id (the registration's own reference) first
// has another thread release that id once, as a stray release of a copy
// would.
std::atomic<bool> g_stale_release{false};
std::atomic<uint32_t> g_released{0};

}  // namespace

extern "C" void *qel_idm_lookup_and_retain_any_id(qel_idm_pool_handle pool, qel_idm_id id) {
    static const auto next = reinterpret_cast<void *(*)(qel_idm_pool_handle, qel_idm_id)>(
        dlsym(RTLD_NEXT, "qel_idm_lookup_and_retain_any_id"));
    if (g_stale_release.exchange(false)) {
        std::thread([id] { qel_if_release_reg_ctx(id); }).join();
        g_released = id;
    }
    return next(pool, id);
}

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

using IfStaleEnd = IfTest;

// Slot 0's shim: its bind destroys the application from a second thread
// through a copy of the handle, then answers; it notes an unbind that
// comes while its bind still runs, or for a record it never bound.
struct DestroyingShim {
    static inline std::atomic<bool> destroy{true};
    static inline std::atomic<cerrno> answer{0};
    static inline std::atomic<cerrno> destroyed{~0u};
    static inline std::atomic<qel_if_shim_bind_info *> bound{nullptr};
    static inline std::atomic<uint32_t> unbinds{0};
    static inline std::atomic<uint32_t> breaches{0};

    static void reset() {
        destroy = true;
        bound = nullptr;
        breaches = 0;
    }
    static cerrno bind(qel_if_shim_bind_info *info) {
        if (destroy) {
            uint32_t copy = info->app_handle;
            std::thread([&copy] { destroyed = qel_if_destroy(&copy); }).join();
        }
        // The record is still the one this bind was given.
        if (info->shim_index != 0 || info->app_name == nullptr) ++breaches;
        bound = info;
        return answer;
    }
    static cerrno unbind(qel_if_shim_bind_info *info) {
        if (bound.exchange(nullptr) != info) ++breaches;
        ++unbinds;
        return 0;
    }
};

TEST_F(IfStaleEnd, DestroyDuringAShimsBindEndsTheBindingAfterTheBind) {
    struct Case {
        const char *what;
        cerrno answer;
        uint32_t later_binds, unbinds;
    };
    const Case cases[] = {
        {"the shim accepts", 0, 1, 1},
        {"the shim refuses", 0xa0000099u, 0, 0},
    };
    DestroyingShim::reset();
    qel_if_shim_registration r = stub_registration(0, "destroying shim");
    r.ops.bind = DestroyingShim::bind;
    r.ops.unbind = DestroyingShim::unbind;
    ASSERT_EQ(qel_if_shim_register(&r), 0u);
    TestIfShim &later = add_shim(1);
    for (const Case &c : cases) {
        DestroyingShim::answer = c.answer;
        DestroyingShim::destroyed = ~0u;
        DestroyingShim::unbinds = 0;
        const uint32_t binds_before = later.binds();
        const uint32_t unbinds_before = later.unbinds();
        IfEvents events;
        uint32_t scope = 4;
        const qel_if_bind_attr attr = attr_with(&scope);
        uint32_t h = 77;
        EXPECT_EQ(qel_if_bind(&h, "destroyed early", &attr), c.answer ? c.answer : 0u) << c.what;
        // The stale destroy ended the binding; the shims saw it end once
        // the bind was through with them.
        EXPECT_EQ(DestroyingShim::destroyed.load(), 0u) << c.what;
        EXPECT_EQ(DestroyingShim::unbinds.load(), c.unbinds) << c.what;
        EXPECT_EQ(DestroyingShim::breaches.load(), 0u) << c.what;
        EXPECT_EQ(later.binds() - binds_before, c.later_binds) << c.what;
        EXPECT_EQ(later.unbinds() - unbinds_before, c.later_binds) << c.what;
        EXPECT_EQ(later.contract_breaches(), 0u) << c.what;
        EXPECT_EQ(events.count("IFEVENT10"), 1u) << c.what;
        if (c.answer == 0) {
            EXPECT_NE(h, 77u) << c.what;
            EXPECT_EQ(qel_if_destroy(&h), QEL_IF_ERR_INVALID) << c.what;
        } else {
            EXPECT_EQ(h, 77u) << c.what;
        }
        DestroyingShim::bound = nullptr;
    }
    // Nothing was left behind: the next bind makes the pool afresh.
    IfEvents events;
    DestroyingShim::destroy = false;
    DestroyingShim::answer = 0;
    uint32_t h = bind();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(events.count("IFEVENT60"), 1u);
    EXPECT_EQ(qel_if_destroy(&h), 0u);
    EXPECT_EQ(DestroyingShim::breaches.load(), 0u);
}

void on_mtu(uint64_t, uint32_t, void *) {}

TEST_F(IfStaleEnd, StrayReleaseBeforeTheRegistrationHoldsItIsRefused) {
    TestIfShim &s = add_shim(0);
    uint32_t h = bind();
    ASSERT_NE(h, 0u);
    test::ErrorMark mark;
    g_stale_release = true;
    cerrno rc = 0;
    const uint32_t reg = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}}, nullptr, nullptr, &rc);
    ASSERT_NE(g_released.load(), 0u);
    // Its handle was gone before it was live: no shim got it.
    EXPECT_EQ(rc, QEL_IF_ERR_INVALID);
    EXPECT_EQ(reg, 0u);
    EXPECT_EQ(s.event_registrations(), 0u);
    EXPECT_EQ(mark.count("IFERROR144"), 1u);
    EXPECT_TRUE(qel_if_reg_ctx_is_gone(h));
    // The application registers again as usual.
    const uint32_t again = register_cbs(h, {{QEL_IF_EVENT_MTU, QEL_IF_EVENT_CB(on_mtu)}}, nullptr, nullptr, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(s.event_registrations(), 1u);
    EXPECT_EQ(qel_if_destroy(&h), 0u);
    EXPECT_EQ(s.event_deregistrations(), 1u);
    EXPECT_EQ(s.contract_breaches(), 0u);
}

}  // namespace
}  // namespace qel::nettest
