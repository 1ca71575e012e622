// Operations of the asynchronous layer through the test service: creation
// and the op-id pool, waiting, the sync worker, and how an operation ends
// when its provider refuses, provides twice or provides too late.
#include <qel/qel_async.h>
#include <qel/qel_thread.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <set>
#include <thread>

#include "async_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using test::ErrorMark;

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

class AsyncOp : public AsyncLayerTest {};

TEST_F(AsyncOp, RequestInitWritesTheMarkerAndRefusesNull) {
    qel_async_req req;
    std::memset(&req, 0xa5, sizeof req);
    ASSERT_EQ(qel_async_req_init(&req), 0u);
    EXPECT_EQ(req.magic, QEL_INIT_MAGIC);
    EXPECT_EQ(req.callback, nullptr);
    EXPECT_EQ(req.user_value, 0u);
    EXPECT_EQ(req.user_data, nullptr);

    ErrorMark mark;
    EXPECT_EQ(qel_async_req_init(nullptr), QEL_ASYNC_ERR_INVALID);
    EXPECT_EQ(mark.count("ERROR: ADERROR011: NULL argument"), 1u);
}

// 512 operations at once, each with a distinct id that leaves bits 13-15
// free; the 513th is refused and its record names the ids in use.
TEST_F(AsyncOp, TheOpIdPoolHolds512) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    qel_async_req req = plain_request();
    req.user_value = 7;
    req.user_data = &req;
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < QEL_ASYNC_MAX_OPS; ++i) {
        qel_async_handle h{};
        ASSERT_EQ(service().op_async(client, &req, &h), 0u) << i;
        EXPECT_EQ(h.opcode, kTestOpcode);
        EXPECT_EQ(h.user_value, 7u);
        EXPECT_EQ(h.user_data, &req);
        EXPECT_EQ(h.op_id & 0xe000u, 0u) << std::hex << h.op_id;
        ids.insert(h.op_id);
    }
    EXPECT_EQ(ids.size(), QEL_ASYNC_MAX_OPS);
    EXPECT_EQ(ops_in_use(), QEL_ASYNC_MAX_OPS);

    ErrorMark mark;
    qel_async_handle h{};
    EXPECT_EQ(service().op_async(client, &req, &h), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(mark.count("ADERROR020: Failed to allocate ID for operation 901"), 1u);
    EXPECT_EQ(mark.count("512 IDs used"), 1u);

    for (uint32_t op : accepted.take()) EXPECT_EQ(service().provide(op, 0), 0u);
    EXPECT_EQ(service().unbind(client), 0u);
}

TEST_F(AsyncOp, WaitReturnsOnceTheResultIsProvided) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    const qel_async_handle h = start_op(client, plain_request());
    Waiter waiter(h);
    ASSERT_TRUE(waiter.blocked());
    EXPECT_FALSE(waiter.returned());
    EXPECT_EQ(service().provide(h.op_id, 42), 0u);
    EXPECT_EQ(waiter.result(), 0u);

    // Provided already: no blocking, and the result stays for the fetch.
    EXPECT_EQ(qel_async_wait(&h), 0u);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&h, &status), 0u);
    EXPECT_EQ(status, 42u);
    EXPECT_EQ(service().unbind(client), 0u);
}

TEST_F(AsyncOp, WaitRefusals) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    Completions done;
    qel_async_handle h = start_op(client, request_for(done));

    ErrorMark mark;
    EXPECT_EQ(qel_async_wait(nullptr), QEL_ASYNC_ERR_INVALID);
    EXPECT_EQ(mark.count("ADERROR012: NULL future argument"), 1u);
    EXPECT_EQ(qel_async_wait(&h), QEL_ASYNC_ERR_CALLBACK);
    EXPECT_EQ(mark.count("ADERROR014"), 1u);
    qel_async_handle unknown = h;
    unknown.op_id ^= 0x80000000u;
    EXPECT_EQ(qel_async_wait(&unknown), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(mark.count("ADERROR013"), 1u);

    EXPECT_EQ(service().provide(h.op_id, 0), 0u);
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(service().unbind(client), 0u);
}

// The sync worker runs handlers one at a time in submission order, on its
// own thread; a wait there would wait for itself and is refused.
TEST_F(AsyncOp, SyncHandlersRunOneAtATimeOnTheSyncWorker) {
    std::mutex mu;
    std::vector<uint32_t> order;
    std::set<std::string> thread_names;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    qel_async_handle plain{};
    std::atomic<cerrno> wait_rc{0};
    service().set_sync([&](uint32_t op_id) {
        if (running.fetch_add(1) != 0) overlapped = true;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
            std::lock_guard lock(mu);
            order.push_back(op_id);
            thread_names.insert(name);
            if (op_id == plain.op_id) wait_rc = qel_async_wait(&plain);
        }
        running.fetch_sub(1);
        return op_id;
    });
    const uint32_t client = service().bind(0);
    qel_async_req wait_req = plain_request();
    Completions done;
    done.fetch = true;
    qel_async_req req = request_for(done);
    std::vector<uint32_t> submitted;
    ErrorMark mark;
    {
        std::lock_guard lock(mu);  // the first job waits here: the rest queue behind it
        ASSERT_EQ(service().op_async(client, &wait_req, &plain), 0u);
        submitted.push_back(plain.op_id);
        for (int i = 0; i < 20; ++i) {
            qel_async_handle h{};
            ASSERT_EQ(service().op_async(client, &req, &h), 0u);
            submitted.push_back(h.op_id);
        }
    }
    ASSERT_TRUE(done.wait_for(20));
    EXPECT_EQ(order, submitted);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(thread_names, std::set<std::string>{QEL_ASYNC_SYNC_QDM_NAME});
    EXPECT_EQ(wait_rc.load(), QEL_ASYNC_ERR_DEADLOCK);
    EXPECT_EQ(mark.count("ADERROR031"), 1u);
    // The callback fetched each result: the status the handler returned.
    std::lock_guard lock(done.mu);
    for (size_t i = 0; i < done.ops.size(); ++i) EXPECT_EQ(done.statuses[i], done.ops[i]);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&plain, &status), 0u);
    EXPECT_EQ(service().unbind(client), 0u);
}

TEST_F(AsyncOp, ASecondProvideIsRefusedAndHeardOnce) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    Completions done;
    done.fetch = false;
    const qel_async_handle h = start_op(client, request_for(done));
    const uint32_t before = service().counts().already_provided;
    EXPECT_EQ(service().provide(h.op_id, 1), 0u);
    EXPECT_EQ(service().provide(h.op_id, 2), QEL_ASYNC_ALREADY_PROVIDED);
    EXPECT_EQ(service().counts().already_provided, before + 1);
    EXPECT_EQ(done.size(), 1u);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&h, &status), 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(service().unbind(client), 0u);
}

// A handler that refuses ends its operation; one that provided first and
// then returned a failure has its operation stand.
TEST_F(AsyncOp, WhatTheAsyncHandlerReturns) {
    const uint32_t client = service().bind(0);
    Completions done;
    done.fetch = false;
    qel_async_req req = request_for(done);
    uint32_t refused_op = 0;
    service().set_async([&](uint32_t op_id) {
        refused_op = op_id;
        return cerrno{QEL_NO_HANDLER};
    });
    qel_async_handle h{};
    EXPECT_EQ(service().op_async(client, &req, &h), QEL_NO_HANDLER);
    EXPECT_EQ(ops_in_use(), 0u);
    // The provider provides anyway, too late: nothing is delivered.
    EXPECT_EQ(service().provide(refused_op, 0), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(done.size(), 0u);

    service().set_async([&](uint32_t op_id) {
        EXPECT_EQ(service().provide(op_id, 5), 0u);
        return cerrno{QEL_NO_HANDLER};
    });
    ASSERT_EQ(service().op_async(client, &req, &h), 0u);
    ASSERT_EQ(done.size(), 1u);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&h, &status), 0u);
    EXPECT_EQ(status, 5u);
    EXPECT_EQ(service().unbind(client), 0u);
}

// A client that goes away: its waiter wakes, its callback operations end
// unheard, and their providers provide into nothing.
TEST_F(AsyncOp, ClientGoingAwayEndsItsOperations) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    const uint32_t other = service().bind(0);
    Completions done;
    qel_async_req with_cb = request_for(done);
    qel_async_req plain = plain_request();
    const qel_async_handle waited_h = start_op(client, plain);
    const qel_async_handle cb_h = start_op(client, with_cb);
    const qel_async_handle other_h = start_op(other, with_cb);

    Waiter waiter(waited_h);
    ASSERT_TRUE(waiter.blocked());
    EXPECT_EQ(service().unbind(client), 0u);
    EXPECT_EQ(waiter.result(), 0u);
    uint32_t status = 0;
    EXPECT_EQ(service().get_result(&waited_h, &status), QEL_ASYNC_ERR_UNKNOWN_OP);

    EXPECT_EQ(service().provide(cb_h.op_id, 0), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(service().provide(waited_h.op_id, 0), QEL_ASYNC_ALREADY_PROVIDED);
    EXPECT_EQ(done.size(), 0u);
    // The other client's operation is untouched.
    EXPECT_EQ(service().provide(other_h.op_id, 3), 0u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.ops[0], other_h.op_id);
    EXPECT_EQ(service().unbind(other), 0u);
}

// A client that left without its operations being ended (a service that
// forgot them): the provide ends the operation unheard.
TEST_F(AsyncOp, ProvideForADepartedClientEndsTheOperation) {
    Accepted accepted;
    const uint32_t client = service().bind(0);
    Completions done;
    const qel_async_handle h = start_op(client, request_for(done));
    const uint32_t before = service().counts().no_client;
    EXPECT_EQ(service().unbind(client, false), 0u);
    EXPECT_EQ(ops_in_use(), 1u);
    EXPECT_EQ(service().provide(h.op_id, 0), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(service().counts().no_client, before + 1);
    EXPECT_EQ(done.size(), 0u);
    EXPECT_EQ(ops_in_use(), 0u);
}

TEST_F(AsyncOp, LookupsOfUnknownOperations) {
    ErrorMark mark;
    qel_async_ctx *ctx = reinterpret_cast<qel_async_ctx *>(1);
    EXPECT_EQ(qel_async_impl_retain_and_lock_ctx(0x1234, &ctx), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(mark.count("ADERROR022: Failed to lookup op ID 0x1234"), 1u);
    EXPECT_EQ(qel_async_impl_op_guard(0x1234, &ctx), QEL_ASYNC_ERR_UNKNOWN_OP);
    EXPECT_EQ(mark.count("ADERROR026: Failed to guard operation ID 0x1234"), 1u);
    EXPECT_EQ(qel_async_impl_walk_and_cleanup(nullptr, nullptr), QEL_ASYNC_ERR_INVALID);
    EXPECT_EQ(qel_async_impl_create_ctx(1, nullptr, nullptr, nullptr), QEL_ASYNC_ERR_INVALID);
}

}  // namespace
}  // namespace qel::nettest
