// Completions and events reaching clients through the shared job queue:
// clients without dispatch manager and with one of 1 or 4 threads. Each
// completion is heard once, in provide order, never two of a client at once
// (the callbacks sleep, so that two at once would meet).
#include <qel/qel_async.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

#include "async_test_util.h"
#include "shm_root.h"

namespace qel::nettest {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto *const g_env = test::ShmRootEnvironment::instance();

constexpr uint32_t kEventMark = 0x80000000u;

// Events land in the same record as completions, marked.
void on_event(uint64_t value, void *user) {
    qel_async_handle h{uint32_t(value) | kEventMark, 0, 0, user};
    static_cast<Completions *>(user)->record(&h, false);
}

class ClientQueue : public AsyncLayerTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        AsyncLayerTest::SetUp();
        if (threads() > 0) loop_ = std::make_unique<test::Loop>(threads(), "client QDM");
        client_ = service().bind(loop_ ? loop_->handle() : 0);
        ASSERT_NE(client_, 0u);
        accepted_.install(service());
        done_.nap = 100us;
    }
    void TearDown() override {
        if (client_ != 0) service().unbind(client_);
        loop_.reset();
        AsyncLayerTest::TearDown();
    }
    int threads() const { return GetParam(); }

    // n operations of the client, accepted by the provider; their op ids.
    std::vector<uint32_t> start(int n) {
        qel_async_req req = request_for(done_);
        for (int i = 0; i < n; ++i) {
            qel_async_handle h{};
            EXPECT_EQ(service().op_async(client_, &req, &h), 0u);
        }
        return accepted_.take();
    }
    // Occupies every serving thread of the client's QDM until the latch opens.
    void block_client_qdm(test::Latch &hold) {
        for (int i = 0; i < threads(); ++i) ASSERT_TRUE(test::block_with(loop_->handle(), hold));
    }

    std::unique_ptr<test::Loop> loop_;
    uint32_t client_ = 0;
    Accepted accepted_;
    Completions done_;
};

TEST_P(ClientQueue, EachCompletionOnceInProvideOrder) {
    std::vector<uint32_t> ops = start(100);
    std::shuffle(ops.begin(), ops.end(), std::mt19937(7));
    std::thread::id provider_thread;
    std::thread provider([&] {
        provider_thread = std::this_thread::get_id();
        for (size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(service().provide(ops[i], ops[i] & 0xffffu), 0u);
            // Without a dispatch manager the callback ran inside the provide.
            if (threads() == 0) {
                EXPECT_EQ(done_.size(), i + 1);
            }
        }
    });
    provider.join();
    ASSERT_TRUE(done_.wait_for(ops.size()));
    std::lock_guard lock(done_.mu);
    EXPECT_EQ(done_.ops, ops);
    EXPECT_FALSE(done_.overlapped);
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(done_.statuses[i], ops[i] & 0xffffu);
        EXPECT_EQ(done_.threads[i] == provider_thread, threads() == 0);
    }
}

TEST_P(ClientQueue, ProvidesFromEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    const std::vector<uint32_t> ops = start(kThreads * kEach);
    std::vector<std::thread> providers;
    for (int t = 0; t < kThreads; ++t)
        providers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(service().provide(ops[t * kEach + i], 0), 0u);
            }
        });
    for (std::thread &p : providers) p.join();
    ASSERT_TRUE(done_.wait_for(ops.size()));
    std::lock_guard lock(done_.mu);
    // Without a dispatch manager each provider's thread calls back itself.
    if (threads() > 0) {
        EXPECT_FALSE(done_.overlapped);
    }
    std::vector<uint32_t> sorted = done_.ops;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> expected = ops;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    // Each provider's completions are heard in its order.
    for (int t = 0; t < kThreads; ++t) {
        std::vector<uint32_t> seen;
        for (uint32_t op : done_.ops)
            if (std::find(ops.begin() + t * kEach, ops.begin() + (t + 1) * kEach, op) !=
                ops.begin() + (t + 1) * kEach) {
                seen.push_back(op);
            }
        EXPECT_EQ(seen, std::vector<uint32_t>(ops.begin() + t * kEach, ops.begin() + (t + 1) * kEach));
    }
}

TEST_P(ClientQueue, EventsAndCompletionsKeepTheirOrder) {
    const std::vector<uint32_t> ops = start(10);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(service().provide(ops[i], 0), 0u);
        EXPECT_EQ(service().report_event(client_, i, on_event, &done_), 0u);
        expected.push_back(ops[i]);
        expected.push_back(i | kEventMark);
    }
    ASSERT_TRUE(done_.wait_for(expected.size()));
    std::lock_guard lock(done_.mu);
    EXPECT_EQ(done_.ops, expected);
    EXPECT_FALSE(done_.overlapped);
}

// Clients with a dispatch manager, whose jobs queue.
class QueuedClient : public ClientQueue {};

// A job queued while the drain runs its last one is taken by that drain:
// one post for the whole chain, and still one job at a time.
TEST_P(QueuedClient, AJobQueuedByTheLastJobJoinsItsDrain) {
    const std::vector<uint32_t> ops = start(2);
    struct Chain {
        Completions *done;
        uint32_t next_op;
    } chain{&done_, ops[1]};
    const EventCallback provide_next = [](uint64_t value, void *user) {
        auto *c = static_cast<Chain *>(user);
        on_event(value, c->done);
        EXPECT_EQ(TestService::instance().provide(c->next_op, 0), 0u);
    };
    test::Latch hold;
    block_client_qdm(hold);
    const uint32_t posts = service().counts().dispatching;
    EXPECT_EQ(service().provide(ops[0], 0), 0u);
    EXPECT_EQ(service().report_event(client_, 9, provide_next, &chain), 0u);
    hold.open();
    ASSERT_TRUE(done_.wait_for(3));
    EXPECT_EQ(service().counts().dispatching, posts + 1);
    std::lock_guard lock(done_.mu);
    EXPECT_EQ(done_.ops, (std::vector<uint32_t>{ops[0], 9 | kEventMark, ops[1]}));
    EXPECT_FALSE(done_.overlapped);
}

TEST_P(QueuedClient, UnbindEndsQueuedJobsUnheard) {
    const std::vector<uint32_t> ops = start(3);
    test::Latch hold;
    block_client_qdm(hold);
    const uint32_t drained = service().counts().drained;
    const uint32_t dropped_events = service().counts().events_dropped;
    const uint32_t gone = service().counts().drain_no_client;
    for (uint32_t op : ops) EXPECT_EQ(service().provide(op, 0), 0u);
    EXPECT_EQ(service().report_event(client_, 1, on_event, &done_), 0u);
    EXPECT_EQ(service().unbind(client_), 0u);
    client_ = 0;
    EXPECT_EQ(service().counts().drained, drained + 4);
    EXPECT_EQ(service().counts().events_dropped, dropped_events + 1);
    EXPECT_EQ(ops_in_use(), 0u);
    hold.open();
    // The drain job posted for them finds the client gone.
    ASSERT_TRUE(test::eventually([&] { return service().counts().drain_no_client == gone + 1; }));
    EXPECT_EQ(done_.size(), 0u);
}

TEST_P(QueuedClient, AnUnknownJobKindIsRecordedAndDropped) {
    const uint32_t unknown = service().counts().unknown_job;
    const uint32_t dropped_events = service().counts().events_dropped;
    EXPECT_EQ(service().report_event(client_, 1, on_event, &done_, 7), 0u);
    EXPECT_EQ(service().report_event(client_, 2, on_event, &done_), 0u);
    ASSERT_TRUE(done_.wait_for(1));
    EXPECT_EQ(service().counts().unknown_job, unknown + 1);
    EXPECT_EQ(service().counts().events_dropped, dropped_events + 1);
    std::lock_guard lock(done_.mu);
    EXPECT_EQ(done_.ops, std::vector<uint32_t>{2 | kEventMark});
}

// The client's dispatch manager refuses the drain job: the completion is
// lost, its operation discarded, and the provide answers the refusal.
TEST_P(QueuedClient, ARefusedPostDropsTheCompletion) {
    const std::vector<uint32_t> ops = start(1);
    loop_->stop();
    const uint32_t dropped = service().counts().dropped;
    const uint32_t failed = service().counts().submit_failed;
    EXPECT_EQ(service().provide(ops[0], 0), QEL_ASYNC_ERR_DM(22));
    EXPECT_EQ(service().counts().dropped, dropped + 1);
    EXPECT_EQ(service().counts().submit_failed, failed + 1);
    EXPECT_EQ(ops_in_use(), 0u);
    EXPECT_EQ(done_.size(), 0u);
}

std::string threads_name(const ::testing::TestParamInfo<int> &p) {
    return p.param == 0 ? std::string("NoQdm") : std::to_string(p.param) + "Threads";
}
INSTANTIATE_TEST_SUITE_P(DispatchThreads, ClientQueue, ::testing::Values(0, 1, 4), threads_name);
INSTANTIATE_TEST_SUITE_P(DispatchThreads, QueuedClient, ::testing::Values(1, 4), threads_name);

}  // namespace
}  // namespace qel::nettest
