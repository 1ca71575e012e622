// The provide path allocates nothing: neither the provide on the
// provider's thread nor the completion's way to the client (waiter woken,
// callback on the provider's thread, job on the client's dispatch manager).
// This program replaces malloc, calloc and realloc with counting ones, so it
// is built without the sanitizers, which own them.
#include <qel/qel_async.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_util.h"
#include "counting_malloc.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

std::atomic<uint32_t> g_heard{0};

// Fetches the result and counts it, allocating nothing.
void heard(qel_async_handle *h) {
    uint32_t status = 0;
    TestService::instance().get_result(h, &status);
    g_heard.fetch_add(1, std::memory_order_release);
}

// Returns once qdm's thread has run a job: a pool thread makes its own
// records when it first runs, which may be long after the pool was made.
void wait_until_serving(qel_dm_handle qdm) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(qel_dm_execute(
                  qdm, [](qel_dm_handle, uint64_t arg, uint64_t) { reinterpret_cast<std::atomic<bool> *>(arg)->store(true); },
                  reinterpret_cast<uint64_t>(&ran), 0),
              0);
    ASSERT_TRUE(test::eventually([&] { return ran.load(); }));
}

class NoAllocation : public AsyncLayerTest, public ::testing::WithParamInterface<int> {};

// 0: a waiter's operation (no callback), 1: a callback on the provider's
// thread, 2: a job on the client's dispatch manager.
TEST_P(NoAllocation, OnTheProvidePath) {
    constexpr uint32_t kOps = 400;
    std::unique_ptr<test::Loop> loop;
    if (GetParam() == 2) loop = std::make_unique<test::Loop>(1, "client QDM");
    const uint32_t client = service().bind(loop ? loop->handle() : 0);
    Accepted accepted;
    qel_async_req req = plain_request();
    if (GetParam() != 0) req.callback = heard;

    auto round = [&](bool counted) {
        std::vector<qel_async_handle> handles(kOps);
        for (qel_async_handle &h : handles) ASSERT_EQ(service().op_async(client, &req, &h), 0u);
        std::vector<uint32_t> ops = accepted.take();
        g_heard = 0;
        std::atomic<bool> go{false};
        // Made before counting starts: a thread's start allocates.
        std::thread provider([&] {
            while (!go.load()) std::this_thread::yield();
            for (uint32_t op : ops) {
                EXPECT_EQ(service().provide(op, 0), 0u);
            }
        });
        g_counting = counted;
        go = true;
        provider.join();
        // Waits for the last callback without allocating (the bound only
        // guards against a hang).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (GetParam() != 0 && g_heard.load() != kOps && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_counting = false;
        if (GetParam() != 0) {
            EXPECT_EQ(g_heard.load(), kOps);
        } else {
            for (qel_async_handle &h : handles) {
                uint32_t status = 0;
                EXPECT_EQ(service().get_result(&h, &status), 0u);
            }
        }
    };
    wait_until_serving(qel_async_impl_get_qdm());
    if (loop) wait_until_serving(loop->handle());
    {  // The sync worker's thread, through one synchronous operation.
        service().set_async(nullptr);
        service().set_sync([](uint32_t) { return 0u; });
        qel_async_req plain = plain_request();
        qel_async_handle h = start_op(client, plain);
        ASSERT_EQ(qel_async_wait(&h), 0u);
        uint32_t status = 1;
        ASSERT_EQ(service().get_result(&h, &status), 0u);
        service().set_sync(nullptr);
        accepted.install(service());
    }
    round(false);  // first uses: buffers, per-thread records, pool nodes
    g_allocations = 0;
    round(true);
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(service().unbind(client), 0u);
}

INSTANTIATE_TEST_SUITE_P(Delivery, NoAllocation, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace qel::nettest
