// Start and stop of the policy service, its pools, and the clients' job
// queues on their dispatch managers. Each case runs in a child process.
#include <gtest/gtest.h>

#include "plc_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

constexpr cerrno kFail = 0xa0000005u;

qel_plc_handle_count counts() {
    qel_plc_handle_count c{};
    EXPECT_EQ(qel_plc_get_handle_count(&c), 0u);
    return c;
}

PolicyScript without_init() {
    PolicyScript s;
    s.with_init = false;
    return s;
}

TEST(PlcStart, InitAndFiniReachEveryShimThatHasThem) {
    EXPECT_IN_CHILD({
        PlcEvents events;
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(policy().add(2, without_init()), 0u);
        ASSERT_EQ(policy().add(3), 0u);
        ASSERT_EQ(start_services(), 0u);
        EXPECT_EQ(events.count("PLEVENT089: Policy initialized succesfully"), 1u);
        EXPECT_EQ(policy().counts(1).init.load(), 1u);
        EXPECT_EQ(policy().counts(3).init.load(), 1u);
        // Providers find the layer's dispatch manager in their info.
        EXPECT_NE(qel_async_impl_get_qdm(), 0u);
        EXPECT_EQ(policy().counts(1).init_qdm.load(), qel_async_impl_get_qdm());
        EXPECT_EQ(policy().counts(3).init_qdm.load(), qel_async_impl_get_qdm());
        EXPECT_EQ(counts().cmaps, 1u);
        stop_services();
        for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(policy().counts(id).fini.load(), 1u) << id;
        const qel_plc_handle_count c = counts();
        EXPECT_EQ(c.clients + c.cmaps + c.pmaps + c.classes, 0u);
    });
}

// A shim whose init fails: the shims started before it are finished, the
// start fails and leaves no pool, and a new start runs from the beginning.
TEST(PlcStart, AFailedShimInitUndoesTheStart) {
    EXPECT_IN_CHILD({
        PolicyScript failing;
        failing.init_status = kFail;
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(policy().add(2, failing), 0u);
        ASSERT_EQ(policy().add(3), 0u);
        ErrorMark mark;
        EXPECT_EQ(start_services(), kFail);
        EXPECT_EQ(mark.count("PLERROR331: Failed to init shim 2"), 1u);
        EXPECT_EQ(policy().counts(1).fini.load(), 1u);
        EXPECT_EQ(policy().counts(2).fini.load(), 0u);
        EXPECT_EQ(policy().counts(3).init.load(), 0u);
        EXPECT_EQ(counts().cmaps, 0u);
        EXPECT_EQ(qel_async_impl_get_qdm(), 0u);

        policy().set_script(2, {});
        ASSERT_EQ(start_services(), 0u);
        EXPECT_EQ(policy().counts(3).init.load(), 1u);
        EXPECT_EQ(counts().cmaps, 1u);
        unbind(bound_client(QEL_PLC_CLIENT_TEST, 1));
        stop_services();
    });
}

// A binding that outlives the stop keeps its pool; the next start uses it.
TEST(PlcStart, PoolsThatHoldIdsStayForTheNextStart) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(4), 0u);
        ASSERT_EQ(start_services(), 0u);
        const uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        stop_services();
        EXPECT_EQ(counts().clients, 1u);
        EXPECT_EQ(counts().cmaps, 0u);
        ASSERT_EQ(start_services(), 0u);
        EXPECT_EQ(bind_status(client), 0u);
        EXPECT_EQ(counts().cmaps, 1u);
        EXPECT_EQ(bind_client(QEL_PLC_CLIENT_TEST, 1).rc, 0xa0000011u);
        unbind(client);
        EXPECT_EQ(counts().clients, 0u);
        stop_services();
    });
}

TEST(PlcStart, PoolsAreMadeOnceAndFreedWhenEmpty) {
    EXPECT_IN_CHILD({
        qel_idm_pool_handle pool = QEL_PLC_NO_POOL;
        ASSERT_EQ(qel_plc_create_id_pool("plc test pool", 4, 0, nullptr, &pool), 0u);
        ASSERT_NE(pool, QEL_PLC_NO_POOL);
        const qel_idm_pool_handle made = pool;
        EXPECT_EQ(qel_plc_create_id_pool("plc test pool", 4, 0, nullptr, &pool), 0u);
        EXPECT_EQ(pool, made);
        int ctx = 0;
        qel_idm_id id = 0;
        ASSERT_EQ(qel_plc_get_id(pool, &ctx, &id), 0u);
        EXPECT_EQ(qel_plc_get_id(pool, nullptr, &id), 0xa0000016u);
        qel_plc_free_id_pool(&pool);
        EXPECT_EQ(pool, made);
        ASSERT_EQ(qel_idm_release_id(pool, id), 0u);
        qel_plc_free_id_pool(&pool);
        EXPECT_EQ(pool, QEL_PLC_NO_POOL);
        qel_plc_free_id_pool(&pool);
        qel_plc_free_id_pool(nullptr);

        // Without fixed size: slots made on need, beyond one slot's 1024.
        ASSERT_EQ(qel_plc_create_id_pool("plc test slots", 0, 0, nullptr, &pool), 0u);
        std::vector<qel_idm_id> ids(1500);
        for (qel_idm_id &i : ids) ASSERT_EQ(qel_plc_get_id(pool, &ctx, &i), 0u);
        for (qel_idm_id i : ids) qel_idm_release_id(pool, i);
        qel_plc_free_id_pool(&pool);
        EXPECT_EQ(pool, QEL_PLC_NO_POOL);
        EXPECT_EQ(qel_plc_create_id_pool(nullptr, 4, 0, nullptr, &pool), 0xa0000016u);
    });
}

// Ten bind-status events for a client whose dispatch manager is busy post
// one drain job, and the watch hears them in report order.
TEST(PlcStart, ABurstOfJobsTakesOneDrainJobAndKeepsItsOrder) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(start_services(), 0u);
        test::Loop loop(1, "plc client");
        Heard heard;
        const qel_plc_bind_status_watch w = watch_for(heard);
        Bind b = bind_client(QEL_PLC_CLIENT_TEST, 1, loop.handle(), &w, &heard);
        ASSERT_EQ(b.rc, 0u);
        ASSERT_TRUE(heard.wait_for(2));
        qel_plc_bind_result r{};
        ASSERT_EQ(qel_plc_bind_get_result(&b.handle, &r), 0u);

        PlcEvents events;
        Hold busy(loop);
        qel_plc_client_bind *binding = nullptr;
        ASSERT_EQ(qel_plc_retain_client_ctx(b.client, &binding), 0u);
        for (uint32_t status = 0; status < 10; ++status) qel_plc_report_bind_status(binding, status == 9 ? 0 : status + 1);
        qel_plc_release_client_ctx(b.client);
        EXPECT_EQ(events.count("PLEVENT308: qdm dispatching"), 1u);
        busy.release();
        ASSERT_TRUE(heard.wait_for(12));
        const std::vector<Heard::Item> items = heard.snapshot();
        for (uint32_t i = 0; i < 10; ++i) {
            EXPECT_EQ(items[2 + i].kind, 'w');
            EXPECT_EQ(items[2 + i].b, i == 9 ? 0u : i + 1) << i;
            EXPECT_EQ(items[2 + i].thread, loop.thread_id());
        }
        EXPECT_EQ(bind_status(b.client), 0u);
        EXPECT_EQ(qel_plc_unbind(&b.client), 0u);
        stop_services();
    });
}

// Without a watch only status 1 means something: it ends the client's
// pending operations; the bind state stays as the bind made it.
TEST(PlcStart, ReportsWithoutAWatchChangeNoState) {
    EXPECT_IN_CHILD({
        ASSERT_EQ(policy().add(1), 0u);
        ASSERT_EQ(start_services(), 0u);
        const uint32_t client = bound_client(QEL_PLC_CLIENT_TEST, 1);
        qel_plc_client_bind *binding = nullptr;
        ASSERT_EQ(qel_plc_retain_client_ctx(client, &binding), 0u);
        qel_plc_report_bind_status(binding, 1);
        qel_plc_report_bind_status(binding, kFail);
        qel_plc_report_bind_status(nullptr, 0);
        EXPECT_EQ(bind_status(client), 0u);
        qel_plc_release_client_ctx(client);
        {
            ErrorMark mark;
            qel_plc_client_bind *none = nullptr;
            EXPECT_EQ(qel_plc_retain_client_ctx(0x1234, &none), 0xa0000016u);
            EXPECT_EQ(none, nullptr);
            EXPECT_EQ(mark.count("PLERROR009: Failed to get client context from handle 0x1234"), 1u);
        }
        unbind(client);
        stop_services();
    });
}

}  // namespace
}  // namespace qel::nettest
