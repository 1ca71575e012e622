// Helpers of the asynchronous-layer tests: the layer started per test, its
// event records, requests, and completions as a client sees them.
#pragma once

#include <gtest/gtest.h>

#include <qel/qel_async.h>
#include <qel/qel_trace_admin.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dm_test_util.h"
#include "test_service.h"
#include "trace_events.h"

namespace qel::nettest {

inline uint32_t ops_in_use() {
    uint32_t capacity = 0;
    uint32_t used = 0;
    qel_async_get_stats(&capacity, &used);
    return used;
}

// The records traced to "qel.async.buffer.events" since construction.
class AsyncEvents : public TraceEvents {
public:
    AsyncEvents() : TraceEvents(QEL_ASYNC_EVENT_BUFFER, QEL_ASYNC_EVENT_BUFFER_SIZE) {}
};

// The layer started for each test and stopped after it, once every
// operation has ended: a test that leaves one behind fails.
class AsyncLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qel_async_impl_init(), 0u);
        service().set_async(nullptr);
        service().set_sync(nullptr);
    }
    void TearDown() override {
        EXPECT_TRUE(test::eventually([] { return ops_in_use() == 0; })) << ops_in_use() << " ops left";
        service().set_async(nullptr);
        service().set_sync(nullptr);
        EXPECT_EQ(qel_async_impl_fini(), 0u);
    }
    static TestService &service() { return TestService::instance(); }
};

// A fresh request without callback.
inline qel_async_req plain_request() {
    qel_async_req req;
    qel_async_req_init(&req);
    return req;
}

// What one client's callbacks saw: op ids in arrival order, the threads
// they ran on, and whether two ever ran at once.
struct Completions {
    std::mutex mu;
    std::vector<uint32_t> ops;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // A callback sleeps this long, so that two at once would meet.
    std::chrono::microseconds nap{0};
    // Fetch the result in the callback and keep its status.
    bool fetch = true;
    std::vector<uint32_t> statuses;

    static void callback(qel_async_handle *h) {
        auto *self = static_cast<Completions *>(h->user_data);
        self->record(h, self->fetch);
    }
    void record(qel_async_handle *h, bool fetch_result) {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (nap.count() != 0) std::this_thread::sleep_for(nap);
        uint32_t status = 0;
        if (fetch_result) TestService::instance().get_result(h, &status);
        {
            std::lock_guard lock(mu);
            ops.push_back(h->op_id);
            threads.push_back(std::this_thread::get_id());
            statuses.push_back(status);
        }
        running.fetch_sub(1);
    }
    size_t size() {
        std::lock_guard lock(mu);
        return ops.size();
    }
    bool wait_for(size_t n) {
        return test::eventually([&] { return size() >= n; });
    }
};

// A request whose completion lands in c.
inline qel_async_req request_for(Completions &c) {
    qel_async_req req = plain_request();
    req.callback = Completions::callback;
    req.user_data = &c;
    return req;
}

// The async handler that keeps each operation it accepts for the test to
// provide later (installed on construction).
struct Accepted {
    std::mutex mu;
    std::vector<uint32_t> ops;
    Accepted() { install(TestService::instance()); }
    void install(TestService &svc) {
        svc.set_async([this](uint32_t op_id) {
            std::lock_guard lock(mu);
            ops.push_back(op_id);
            return cerrno{0};
        });
    }
    std::vector<uint32_t> take() {
        std::lock_guard lock(mu);
        return std::exchange(ops, {});
    }
};

// Starts an operation of the client; its handle.
inline qel_async_handle start_op(uint32_t client, const qel_async_req &req) {
    qel_async_handle h{};
    EXPECT_EQ(TestService::instance().op_async(client, &req, &h), 0u);
    return h;
}

// A thread in qel_async_wait on an operation.
class Waiter {
public:
    explicit Waiter(const qel_async_handle &h) : h_(h), thread_([this] {
        tid_ = test::thread_tid();
        rc_ = qel_async_wait(&h_);
    }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // True once it sleeps in the wait.
    bool blocked() {
        return test::eventually([this] { return tid_ != 0 && test::blocked_on_futex(tid_); });
    }
    bool returned() const { return rc_ != kWaiting; }
    // What the wait answered, once it has.
    cerrno result() {
        thread_.join();
        return rc_;
    }

private:
    static constexpr cerrno kWaiting = 1;
    qel_async_handle h_;
    std::atomic<pid_t> tid_{0};
    std::atomic<cerrno> rc_{kWaiting};
    std::thread thread_;
};

}  // namespace qel::nettest
