// Start, stop and drain of the asynchronous layer: its dispatch managers,
// its pool, and what a stop does to operations still alive.
#include <qel/qel_async.h>
#include <qel/qel_dm.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "async_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

// How many threads of this process carry the name.
int threads_named(const std::string &name) {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string comm;
            std::getline(in, comm);
            if (comm == name) ++n;
        }
        closedir(d);
    }
    return n;
}

class AsyncLayer : public ::testing::Test {
protected:
    // Every operation a test made has ended, also those a stop left to
    // their holders: the pool is gone with them.
    void TearDown() override {
        qel_async_impl_fini();
        EXPECT_TRUE(test::eventually([] { return qel_async_impl_init() == 0 && ops_in_use() == 0; }));
        qel_async_impl_fini();
        service().set_async(nullptr);
        service().set_sync(nullptr);
    }
    static TestService &service() { return TestService::instance(); }
};

TEST_F(AsyncLayer, StartsOnceAndStops) {
    AsyncEvents events;
    EXPECT_EQ(qel_async_impl_get_qdm(), 0u);
    ASSERT_EQ(qel_async_impl_init(), 0u);
    const qel_dm_handle qdm = qel_async_impl_get_qdm();
    ASSERT_NE(qdm, 0u);
    EXPECT_STREQ(qel_dm_get_name(qdm), QEL_ASYNC_QDM_NAME);
    EXPECT_NE(qel_dm_get_handle(), qdm) << "the layer's dispatch managers are private";
    // Each is served by one thread named after it (which names itself).
    EXPECT_TRUE(test::eventually([] {
        return threads_named(QEL_ASYNC_QDM_NAME) == 1 && threads_named(QEL_ASYNC_SYNC_QDM_NAME) == 1;
    }));

    EXPECT_EQ(qel_async_impl_init(), 0u);
    EXPECT_EQ(qel_async_impl_get_qdm(), qdm);
    EXPECT_EQ(threads_named(QEL_ASYNC_QDM_NAME), 1);
    EXPECT_EQ(threads_named(QEL_ASYNC_SYNC_QDM_NAME), 1);
    uint32_t capacity = 0;
    uint32_t used = 1;
    EXPECT_EQ(qel_async_get_stats(&capacity, &used), 0u);
    EXPECT_EQ(capacity, 512u);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(qel_async_get_stats(nullptr, &used), QEL_ASYNC_ERR_INVALID);

    EXPECT_EQ(qel_async_impl_fini(), 0u);
    EXPECT_EQ(qel_async_impl_get_qdm(), 0u);
    EXPECT_EQ(qel_dm_is_handle(qdm), 0u);
    EXPECT_TRUE(test::eventually(
        [] { return threads_named(QEL_ASYNC_QDM_NAME) + threads_named(QEL_ASYNC_SYNC_QDM_NAME) == 0; }));
    EXPECT_EQ(events.count("ADEVENT001: Created ID pool"), 1u);
    EXPECT_EQ(events.count("ADEVENT004: async processing inited"), 1u);
    EXPECT_EQ(events.count("ADEVENT005: async fini start"), 1u);
    EXPECT_EQ(events.count("ADEVENT005: async fini end"), 1u);

    // A new start after the stop serves operations again.
    ASSERT_EQ(qel_async_impl_init(), 0u);
    EXPECT_NE(qel_async_impl_get_qdm(), 0u);
    const uint32_t client = service().bind(0);
    qel_async_req req = plain_request();
    qel_async_handle h{};
    service().set_sync([](uint32_t) { return 3u; });
    ASSERT_EQ(service().op_async(client, &req, &h), 0u);
    EXPECT_EQ(qel_async_wait(&h), 0u);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&h, &status), 0u);
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(service().unbind(client), 0u);
}

TEST_F(AsyncLayer, NoOperationWhileStopped) {
    const uint32_t client = service().bind(0);
    qel_async_req req = plain_request();
    qel_async_handle h{};
    test::ErrorMark mark;
    EXPECT_EQ(service().op_async(client, &req, &h), QEL_ASYNC_ERR_INVALID);
    EXPECT_EQ(mark.count("ADERROR020"), 1u);
    EXPECT_EQ(service().unbind(client), 0u);
}

TEST_F(AsyncLayer, DrainWithNothingLivePollsOnce) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    AsyncEvents events;
    EXPECT_EQ(qel_async_impl_drain_ops(), 0u);
    EXPECT_EQ(events.count("ADEVENT006: async finishing, 0 async ops remain"), 1u);
    EXPECT_EQ(events.count("ADEVENT006: async drained after 0 retries every 10ms, 0 async ops remain"), 1u);
}

TEST_F(AsyncLayer, DrainWaitsForOperationsToEnd) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    Accepted accepted;
    const uint32_t client = service().bind(0);
    const qel_async_handle h = start_op(client, plain_request());
    AsyncEvents events;
    std::thread provider([&] {
        ASSERT_TRUE(test::eventually([&] { return events.count("async finishing, 1 async ops remain") == 1; }));
        EXPECT_EQ(service().provide(h.op_id, 0), 0u);
        uint32_t status = 0;
        EXPECT_EQ(service().get_result(&h, &status), 0u);
    });
    EXPECT_EQ(qel_async_impl_drain_ops(), 0u);
    provider.join();
    EXPECT_EQ(events.count("async ops remain"), 2u);
    EXPECT_EQ(events.count(", 0 async ops remain"), 1u);
    EXPECT_EQ(events.count("after 400 retries"), 0u);
    EXPECT_EQ(service().unbind(client), 0u);
}

// Operations that never end: the drain gives up after 400 polls (about
// 4 s) and names each one left.
TEST_F(AsyncLayer, DrainGivesUpAfter400Polls) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    Accepted accepted;
    const uint32_t client = service().bind(0);
    const qel_async_handle h = start_op(client, plain_request());
    AsyncEvents events;
    EXPECT_EQ(qel_async_impl_drain_ops(), 0u);
    EXPECT_EQ(events.count("ADEVENT006: async drained after 400 retries every 10ms, 1 async ops remain"), 1u);
    char remains[64];
    std::snprintf(remains, sizeof remains, "ADEVENT999: OP ID 0x%x remains", h.op_id);
    EXPECT_EQ(events.count(remains), 1u);
    // The unbind woke the operation's (absent) waiter: its result counts as given.
    EXPECT_EQ(service().unbind(client), 0u);
    EXPECT_EQ(service().provide(h.op_id, 0), QEL_ASYNC_ALREADY_PROVIDED);
}

// A stop under live operations: a blocked waiter is let go, the rest are
// discarded, and whoever still holds one finishes with it on a valid pool,
// which goes with the last of them.
TEST_F(AsyncLayer, StopEndsLiveOperations) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    Accepted accepted;
    test::Loop loop(1, "client QDM");
    const uint32_t client = service().bind(loop.handle());
    Completions done;
    qel_async_req with_cb = request_for(done);
    qel_async_req plain = plain_request();
    const qel_async_handle waited = start_op(client, plain);
    const qel_async_handle unprovided = start_op(client, with_cb);
    const qel_async_handle queued = start_op(client, with_cb);
    test::Latch hold;
    ASSERT_TRUE(test::block_with(loop.handle(), hold));
    EXPECT_EQ(service().provide(queued.op_id, 0), 0u);

    Waiter waiter(waited);
    ASSERT_TRUE(waiter.blocked());
    AsyncEvents events;
    EXPECT_EQ(qel_async_impl_fini(), 0u);
    EXPECT_EQ(waiter.result(), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(events.count("ended by stop"), 3u);

    // The provider provides into nothing; the queued completion stays unheard.
    EXPECT_EQ(service().provide(unprovided.op_id, 0), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(service().provide(waited.op_id, 0), QEL_ASYNC_ERR_UNKNOWN_OP);
    hold.open();
    loop.settle();
    EXPECT_EQ(done.size(), 0u);
    EXPECT_EQ(service().unbind(client), 0u);

    // The old pool went with its last context: a start makes a new one.
    ASSERT_EQ(qel_async_impl_init(), 0u);
    EXPECT_EQ(events.count("ADEVENT001: Created ID pool"), 1u);
    EXPECT_EQ(ops_in_use(), 0u);
}

// A stop lets the sync worker finish what was submitted before it goes.
TEST_F(AsyncLayer, StopRunsWhatWasSubmitted) {
    ASSERT_EQ(qel_async_impl_init(), 0u);
    test::Latch hold;
    std::atomic<int> ran{0};
    service().set_sync([&](uint32_t) {
        hold.wait();
        ++ran;
        return 0u;
    });
    const uint32_t client = service().bind(0);
    Completions done;
    qel_async_req req = request_for(done);
    for (int i = 0; i < 3; ++i) {
        qel_async_handle h{};
        ASSERT_EQ(service().op_async(client, &req, &h), 0u);
    }
    std::atomic<pid_t> tid{0};
    std::thread stopper([&] {
        tid = test::thread_tid();
        EXPECT_EQ(qel_async_impl_fini(), 0u);
    });
    ASSERT_TRUE(test::eventually([&] { return tid != 0 && test::blocked_on_futex(tid); }));
    EXPECT_EQ(ran.load(), 0);
    hold.open();
    stopper.join();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(done.size(), 3u);
    EXPECT_EQ(service().unbind(client), 0u);
}

}  // namespace
}  // namespace qel::nettest
