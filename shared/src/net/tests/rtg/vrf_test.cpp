// VRF binding: the handle pool's life, lookups through the backend, bind
// attributes, a bind the backend refuses, the 17th bind, a stale unbind in
// the middle of a bind, stale handles of an earlier pool, and binds and
// unbinds from many threads. Each case in a child (the pool is
// process-wide).
#include <qel/qel_async.h>
#include <qel/qel_dm.h>
#include <qel/qel_idm.h>
#include <qel/qel_vrf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "test_support.h"
#include "trace_events.h"

namespace {
// What the interposed backend calls do (the library calls them through
// its exported names).
std::atomic<uint32_t> g_od_bind_rc{0};
std::atomic<uint32_t> g_od_unbinds{0};
// Run inside the backend's bind, when set.
std::atomic<void (*)(qel_vrf_app *)> g_during_od_bind{nullptr};
}  // namespace

extern "C" uint32_t qel_vrf_od_bind(qel_vrf_app *app, const char *, const qel_vrf_attr *) {
    if (auto *during = g_during_od_bind.load()) during(app);
    return g_od_bind_rc;
}
extern "C" uint32_t qel_vrf_od_unbind(qel_vrf_app *) {
    ++g_od_unbinds;
    return 0;
}

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

class VrfEvents : public TraceEvents {
public:
    VrfEvents() : TraceEvents(QEL_VRF_EVENT_BUFFER, QEL_VRF_EVENT_BUFFER_SIZE) {}
};

qel_vrf_attr attr() {
    qel_vrf_attr a;
    EXPECT_EQ(qel_vrf_attr_init(&a), 0u);
    return a;
}

uint32_t pool_id() { return std::atomic_ref<uint32_t>(app_vrf_id_pool).load(); }

TEST(Vrf, ThePoolLivesFromTheFirstBindToTheLastUnbind) {
    EXPECT_IN_CHILD({
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
        VrfEvents events;
        const qel_vrf_attr a = attr();
        uint32_t h1 = 0, h2 = 0;
        ASSERT_EQ(qel_vrf_bind(&h1, "one", &a), 0u);
        EXPECT_NE(pool_id(), QEL_VRF_NO_POOL);
        ASSERT_EQ(qel_vrf_bind(&h2, "two", &a), 0u);
        EXPECT_NE(h1, h2);
        EXPECT_EQ(qel_vrf_unbind(&h1), 0u);
        EXPECT_EQ(h1, 0u);
        EXPECT_NE(pool_id(), QEL_VRF_NO_POOL);
        EXPECT_EQ(qel_vrf_unbind(&h2), 0u);
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
        EXPECT_EQ(g_od_unbinds, 2u);
        EXPECT_EQ(events.count("VRFEVENT1: invoked"), 2u);
        EXPECT_EQ(events.count("VRFEVENT2: done, apph="), 2u);
        EXPECT_EQ(events.count("VRFEVENT3: invoked, apph="), 2u);
        EXPECT_EQ(events.count("VRFEVENT1: done, apph="), 2u);
        // A later bind makes the pool again.
        ASSERT_EQ(qel_vrf_bind(&h1, "again", &a), 0u);
        EXPECT_NE(pool_id(), QEL_VRF_NO_POOL);
        EXPECT_EQ(qel_vrf_unbind(&h1), 0u);
        // Unknown handles and NULL.
        test::ErrorMark mark;
        uint32_t gone = 0x1234;
        EXPECT_EQ(qel_vrf_unbind(&gone), 0xa0000016u);
        EXPECT_EQ(mark.count("\"VRFERROR11\""), 1u);
        EXPECT_EQ(gone, 0x1234u);
        EXPECT_EQ(qel_vrf_unbind(nullptr), 0xa0000016u);
        EXPECT_EQ(mark.count("VRFERROR10"), 1u);
    });
}

TEST(Vrf, LookupsAnswerTheBackendsCode) {
    EXPECT_IN_CHILD({
        const qel_vrf_attr a = attr();
        uint32_t h = 0;
        ASSERT_EQ(qel_vrf_bind(&h, "app", &a), 0u);
        qel_vrf_info info[2]{};
        uint32_t codes[2] = {};
        const uint32_t ids[2] = {1, 2};
        const char *names[2] = {"red", "blue"};
        EXPECT_EQ(qel_vrf_get_vrf_from_id(h, 1, info), QEL_NO_HANDLER);
        EXPECT_EQ(qel_vrf_get_vrf_from_name(h, "red", info), QEL_NO_HANDLER);
        EXPECT_EQ(qel_vrf_bulk_get_vrf_from_id(h, ids, info, codes, 2), QEL_NO_HANDLER);
        EXPECT_EQ(qel_vrf_bulk_get_vrf_from_name(h, names, info, codes, 2), QEL_NO_HANDLER);
        EXPECT_EQ(codes[1], QEL_NO_HANDLER);

        test::ErrorMark mark;
        EXPECT_EQ(qel_vrf_get_vrf_from_id(h, 1, nullptr), 0xa0000016u);
        EXPECT_EQ(qel_vrf_get_vrf_from_id(h + 1, 1, info), 0xa0000016u);
        EXPECT_EQ(qel_vrf_get_vrf_from_name(h, nullptr, info), 0xa0000016u);
        EXPECT_EQ(qel_vrf_bulk_get_vrf_from_id(h, ids, info, codes, 0), 0xa0000016u);
        EXPECT_EQ(qel_vrf_bulk_get_vrf_from_name(h, names, info, codes, 0), 0xa0000016u);
        EXPECT_EQ(qel_vrf_bulk_get_vrf_from_name(h + 1, names, info, codes, 2), 0xa0000016u);
        // The handle records carry their code in quotes, the others bare.
        EXPECT_EQ(mark.count("ERROR: VRFERROR16: invalid arguments"), 1u);
        EXPECT_EQ(mark.count("ERROR: \"VRFERROR15\": invalid app handle"), 1u);
        EXPECT_EQ(mark.count("ERROR: VRFERROR17: invalid arguments"), 1u);
        EXPECT_EQ(mark.count("ERROR: VRFERROR19: invalid arguments"), 1u);
        EXPECT_EQ(mark.count("ERROR: VRFERROR21: invalid arguments"), 1u);
        EXPECT_EQ(mark.count("ERROR: \"VRFERROR20\": invalid app handle"), 1u);
        EXPECT_EQ(qel_vrf_unbind(&h), 0u);
        EXPECT_EQ(qel_vrf_get_vrf_from_id(h, 1, info), 0xa0000016u);  // no pool
    });
}

TEST(Vrf, AttributesAndTheirDispatchManager) {
    EXPECT_IN_CHILD({
        // A fresh record holds anything: init writes the marker and 0.
        qel_vrf_attr a;
        std::memset(&a, 0x5a, sizeof a);
        EXPECT_EQ(qel_vrf_attr_init(&a), 0u);
        EXPECT_EQ(a.magic, QEL_INIT_MAGIC);
        EXPECT_EQ(a.qdm, qel_dm_handle{0});
        EXPECT_EQ(qel_vrf_attr_init(nullptr), 0xa0000016u);

        test::Loop loop(1, "vrf app");
        qel_dm_handle stale = 0;
        ASSERT_EQ(qel_dm_create(&stale, "vrf stale", 0), 0);
        const qel_dm_handle stale_copy = stale;
        qel_dm_destroy(&stale);
        uint32_t h = 0;
        a.qdm = loop.handle();
        ASSERT_EQ(qel_vrf_bind(&h, "live", &a), 0u);
        EXPECT_EQ(qel_vrf_unbind(&h), 0u);
        // A marked record naming no live dispatch manager is refused.
        a.qdm = stale_copy;
        test::ErrorMark mark;
        EXPECT_EQ(qel_vrf_bind(&h, "stale", &a), 0xa0000016u);
        EXPECT_EQ(mark.count("VRFERROR5"), 1u);
        // Without the marker it is taken as it is.
        a.magic = 0;
        ASSERT_EQ(qel_vrf_bind(&h, "unmarked", &a), 0u);
        EXPECT_EQ(qel_vrf_unbind(&h), 0u);
        EXPECT_EQ(qel_vrf_bind(nullptr, "x", &a), 0xa0000016u);
        EXPECT_EQ(qel_vrf_bind(&h, nullptr, &a), 0xa0000016u);
        EXPECT_EQ(qel_vrf_bind(&h, "x", nullptr), 0xa0000016u);
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
    });
}

// The backend refuses: its code comes back, the record is freed through
// the handle's end and the pool goes with it.
TEST(Vrf, ABackendRefusalLeavesNothingBound) {
    EXPECT_IN_CHILD({
        g_od_bind_rc = 0xa0000001u;
        const qel_vrf_attr a = attr();
        uint32_t h = 0;
        test::ErrorMark mark;
        EXPECT_EQ(qel_vrf_bind(&h, "refused", &a), 0xa0000001u);
        EXPECT_EQ(mark.count("\"VRFERROR8\""), 1u);
        EXPECT_EQ(h, 0u);
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
        EXPECT_EQ(g_od_unbinds, 1u);
    });
}

TEST(Vrf, TheSeventeenthBindIsRefused) {
    EXPECT_IN_CHILD({
        const qel_vrf_attr a = attr();
        std::vector<uint32_t> handles(17, 0);
        std::vector<uint32_t> rcs(17, 0);
        test::ErrorMark mark;
        std::vector<std::thread> threads;
        for (int i = 0; i < 17; ++i)
            threads.emplace_back([&, i] { rcs[i] = qel_vrf_bind(&handles[i], "many", &a); });
        for (auto &t : threads) t.join();
        int ok = 0;
        uint32_t refused = 0;
        for (uint32_t rc : rcs) {
            if (rc == 0)
                ++ok;
            else
                refused = rc;
        }
        EXPECT_EQ(ok, 16);
        EXPECT_EQ(refused, uint32_t(QEL_IDM_ERR_NOENT));
        EXPECT_EQ(mark.count("\"VRFERROR7\""), 1u);
        uint32_t count = 0;
        EXPECT_EQ(qel_idm_get_count(pool_id(), &count), 0u);
        EXPECT_EQ(count, 16u);
        for (uint32_t &h : handles) {
            if (h != 0) {
                EXPECT_EQ(qel_vrf_unbind(&h), 0u);
            }
        }
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
    });
}

// An unbind through a copy of the handle, from another thread while the
// backend binds (a stale or guessed value), ends that binding; the record
// the backend holds stays its own until the bind returns (ASan), and the
// backend is unbound once, after its bind.
void unbind_mid_bind(qel_vrf_app *app) {
    uint32_t copy = app->handle;
    const uint32_t unbinds = g_od_unbinds;
    uint32_t rc = 1;
    std::thread([&] { rc = qel_vrf_unbind(&copy); }).join();
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(app->attr.magic, QEL_INIT_MAGIC);
    EXPECT_EQ(g_od_unbinds, unbinds) << "unbound before its bind returned";
}

TEST(Vrf, AStaleUnbindDuringTheBindEndsItAfterTheBackendsBind) {
    EXPECT_IN_CHILD({
        const qel_vrf_attr a = attr();
        for (uint32_t refusal : {0u, 0xa0000001u}) {
            g_od_bind_rc = refusal;
            g_during_od_bind = unbind_mid_bind;
            uint32_t h = 0;
            test::ErrorMark mark;
            EXPECT_EQ(qel_vrf_bind(&h, "raced", &a), refusal);
            g_during_od_bind = nullptr;
            EXPECT_EQ(g_od_unbinds, refusal == 0 ? 1u : 2u);
            EXPECT_EQ(mark.count("VRFERROR9"), 0u);
            // The handle it gave is already unbound.
            EXPECT_EQ(h != 0, refusal == 0);
            qel_vrf_info info{};
            EXPECT_EQ(qel_vrf_get_vrf_from_id(h, 1, &info), 0xa0000016u);
            EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
        }
    });
}

// A binds and unbinds, so the pool goes; B binds into a new pool. A's old
// copy of its handle must name nothing there, B's binding least of all.
TEST(Vrf, AHandleOfAnEarlierPoolIsRefused) {
    EXPECT_IN_CHILD({
        const qel_vrf_attr a = attr();
        int aliased = 0;
        for (int i = 0; i < 3000; ++i) {
            uint32_t ha = 0, hb = 0;
            ASSERT_EQ(qel_vrf_bind(&ha, "a", &a), 0u);
            uint32_t stale = ha;
            ASSERT_EQ(qel_vrf_unbind(&ha), 0u);
            ASSERT_EQ(pool_id(), QEL_VRF_NO_POOL);
            ASSERT_EQ(qel_vrf_bind(&hb, "b", &a), 0u);
            if (qel_vrf_unbind(&stale) != 0xa0000016u) ++aliased;
            qel_vrf_info info{};
            if (qel_vrf_get_vrf_from_id(hb, 1, &info) != QEL_NO_HANDLER)
                ++aliased;
            else
                ASSERT_EQ(qel_vrf_unbind(&hb), 0u);
        }
        EXPECT_EQ(aliased, 0);
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
    });
}

// Eight threads bind, look up and unbind at once, so the pool keeps going
// and coming back; two of them also race to unbind one handle.
TEST(Vrf, BindsAndUnbindsFromEightThreads) {
    EXPECT_IN_CHILD({
        const qel_vrf_attr a = attr();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 300; ++i) {
                    uint32_t h = 0;
                    if (qel_vrf_bind(&h, "busy", &a) != 0) {
                        ++failures;
                        continue;
                    }
                    qel_vrf_info info{};
                    if (qel_vrf_get_vrf_from_id(h, 7, &info) != QEL_NO_HANDLER) ++failures;
                    if (qel_vrf_unbind(&h) != 0 || h != 0) ++failures;
                }
            });
        for (int round = 0; round < 200; ++round) {
            uint32_t h = 0;
            ASSERT_EQ(qel_vrf_bind(&h, "shared", &a), 0u);
            uint32_t copy = h;
            std::thread other([&] {
                const uint32_t rc = qel_vrf_unbind(&copy);
                if (rc != 0 && rc != 0xa0000016u) ++failures;
            });
            const uint32_t rc = qel_vrf_unbind(&h);
            if (rc != 0 && rc != 0xa0000016u) ++failures;
            other.join();
        }
        for (auto &t : threads) t.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(pool_id(), QEL_VRF_NO_POOL);
        EXPECT_EQ(g_od_unbinds, 8u * 300u + 200u);
    });
}

}  // namespace
}  // namespace qel::nettest
