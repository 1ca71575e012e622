// Messages and explicit dispatch: installation, handler and explicit modes,
// deregistration with cleanup, and what qel_dm_xdispatch reports.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "dm_test_util.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;

// Drives the message queue of a QDM in its two modes. A send queues the message and a job that the
// next wait and dispatch serve. In handler mode that job calls the installed handler, which
// receives until the queue is empty; in explicit mode it makes qel_dm_xdispatch return an event,
// and the test receives the message itself. A QDM takes one registration of either mode at a time,
// and a send is refused without one, so tests register before they send.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

struct Msg {
    uint32_t type, arg;
    void *ptr;
    // Compares the pointer by address as well, so the tests see that it came through the queue
    // unchanged.
    bool operator==(const Msg &) const = default;
};

class DmMsg : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, qel_dm_create(&h_, "msg test", 0)); }
    void TearDown() override {
        // A test that destroys the QDM itself sets h_ to 0 first, so that it is not destroyed
        // twice.
        if (h_ != 0) {
            EXPECT_EQ(0, qel_dm_destroy(&h_));
        }
    }
    void pump() {
        ASSERT_EQ(0, qel_dm_wait(h_));
        ASSERT_EQ(0, qel_dm_dispatch(h_));
    }
    qel_dm_handle h_ = 0;
};

// The context of drain_all: h is the handle it expects to be called with, last_rc the code that
// ended its last round.
struct Drain {
    explicit Drain(qel_dm_handle qdm) : h(qdm) {}
    qel_dm_handle h;
    int calls = 0;
    std::vector<Msg> got;
    int last_rc = 0;
};

// Takes messages until a receive fails and keeps that code, so a test can tell an empty queue (11)
// from another error.
void drain_all(qel_dm_handle h, void *ctx, uint32_t zero) {
    auto *d = static_cast<Drain *>(ctx);
    EXPECT_EQ(d->h, h);
    EXPECT_EQ(0u, zero);
    ++d->calls;
    Msg m{};
    while ((d->last_rc = qel_dm_message_receive(h, &m.type, &m.arg, &m.ptr)) == 0) d->got.push_back(m);
}

TEST_F(DmMsg, RefusesBadCalls) {
    struct Case {
        std::function<int()> call;
        int rc;
        const char *record;
    };
    uint32_t type = 0;
    // Nothing is registered on h_ while these run, which is why its deregister and send are
    // refused. The last case gives 2 because this thread has not waited on h_ before dispatching.
    const Case cases[] = {
        {[&] { return qel_dm_message_register(h_, nullptr, nullptr); }, 22, "QDM30 invalid argument \"handler\""},
        {[&] { return qel_dm_message_register(0, drain_all, nullptr); }, 22, "QDM29 invalid argument \"qdm\""},
        {[&] { return qel_dm_message_xd_register(0); }, 22, "QDM32 invalid argument \"qdm\""},
        {[&] { return qel_dm_message_deregister(0, nullptr); }, 22, "QDM31 invalid argument \"qdm\""},
        {[&] { return qel_dm_message_deregister(h_, nullptr); }, 22, "QDM QDM message deregister: was not registered"},
        {[&] { return qel_dm_message_send(0, 1, 2, nullptr); }, 22, "QDM33 invalid argument \"qdm\""},
        {[&] { return qel_dm_message_send(h_, 1, 2, nullptr); }, 22, "QDM34 destroy pending msg send"},
        {[&] { return qel_dm_message_receive(0, &type, nullptr, nullptr); }, 22, "QDM36 invalid argument \"qdm\""},
        {[&] { return qel_dm_xdispatch(0, nullptr, nullptr); }, 22, "QDM25 invalid argument \"qdm\""},
        {[&] { return qel_dm_xdispatch(h_, nullptr, nullptr); }, 2, "QDM QDM dm_dispatch thread mismatch tc="},
    };
    for (const Case &c : cases) {
        ErrorMark mark;
        EXPECT_EQ(c.rc, c.call()) << c.record;
        EXPECT_EQ(1u, mark.count(c.record)) << c.record;
    }
    // Receiving without a registration is answered like an empty queue, not like a bad call.
    EXPECT_EQ(11, qel_dm_message_receive(h_, &type, nullptr, nullptr));

    ErrorMark mark;
    ASSERT_EQ(0, qel_dm_message_register(h_, drain_all, nullptr));
    // The modes exclude each other: with a handler installed, a second handler and explicit mode
    // both get 16. After the deregistration below, explicit mode is accepted.
    EXPECT_EQ(16, qel_dm_message_register(h_, drain_all, nullptr));
    EXPECT_EQ(16, qel_dm_message_xd_register(h_));
    EXPECT_EQ(1u, mark.count("QDM QDM message handler already registered"));
    EXPECT_EQ(1u, mark.count("QDM QDM explicit message handler already registered"));
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
    EXPECT_EQ(0, qel_dm_message_xd_register(h_));
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

// Two messages sent before the handler runs: one call, both received
// oldest first, then 11.
TEST_F(DmMsg, HandlerCalledOncePerBatch) {
    Drain d(h_);
    ASSERT_EQ(0, qel_dm_message_register(h_, drain_all, &d));
    // Only the addresses matter; they show that each message kept its own pointer.
    int a = 0, b = 0;
    ASSERT_EQ(0, qel_dm_message_send(h_, 1, 10, &a));
    ASSERT_EQ(0, qel_dm_message_send(h_, 2, 20, &b));
    pump();
    EXPECT_EQ(1, d.calls);
    EXPECT_EQ((std::vector<Msg>{{1, 10, &a}, {2, 20, &b}}), d.got);
    EXPECT_EQ(11, d.last_rc);
    // The next message calls the handler again.
    ASSERT_EQ(0, qel_dm_message_send(h_, 3, 30, nullptr));
    pump();
    EXPECT_EQ(2, d.calls);
    EXPECT_EQ(3u, d.got.size());
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

TEST_F(DmMsg, DeregisterHandsQueuedMessagesToCleanup) {
    Drain d(h_);
    ASSERT_EQ(0, qel_dm_message_register(h_, drain_all, &d));
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(0, qel_dm_message_send(h_, i, i * 10, nullptr));
    // Static because the cleanup lambda is passed as a plain function pointer and cannot capture;
    // cleared because it would keep its content if the test ran again.
    static std::vector<Msg> cleaned;
    cleaned.clear();
    // The cleanup runs inside this call, once per message and oldest first, so the list is
    // complete when it returns.
    ASSERT_EQ(0, qel_dm_message_deregister(h_, [](qel_dm_handle, uint32_t type, uint32_t arg, void *ptr) {
        cleaned.push_back({type, arg, ptr});
    }));
    EXPECT_EQ((std::vector<Msg>{{1, 10, nullptr}, {2, 20, nullptr}, {3, 30, nullptr}}), cleaned);
    // The message job already queued finds nothing installed.
    ASSERT_EQ(0, qel_dm_wait(h_));
    ASSERT_EQ(0, qel_dm_dispatch(h_));
    EXPECT_EQ(0, d.calls);
    // Deregistering closed the queue to senders again, so this message is refused rather than kept
    // for a later handler.
    EXPECT_EQ(22, qel_dm_message_send(h_, 4, 40, nullptr));
}

// Explicit mode: the wait's message job makes qel_dm_xdispatch report event
// 1 with the oldest message's type; the message itself is received after.
TEST_F(DmMsg, ExplicitModeReportsOldestType) {
    ASSERT_EQ(0, qel_dm_message_xd_register(h_));
    ASSERT_EQ(0, qel_dm_message_send(h_, 42, 1, nullptr));
    ASSERT_EQ(0, qel_dm_message_send(h_, 43, 2, nullptr));
    ASSERT_EQ(0, qel_dm_wait(h_));
    uint32_t event = 0, id = 0;
    // One event for two queued messages: the id is 42, the type of the older one. The report takes
    // nothing from the queue.
    ASSERT_EQ(0, qel_dm_xdispatch(h_, &event, &id));
    EXPECT_EQ(uint32_t(QDM_XD_EVENT_MESSAGE), event);
    EXPECT_EQ(42u, id);
    Msg m{};
    ASSERT_EQ(0, qel_dm_message_receive(h_, &m.type, &m.arg, &m.ptr));
    EXPECT_EQ((Msg{42, 1, nullptr}), m);
    // Message 43 is still queued; deregistering without a cleanup function succeeds all the same.
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

// A consumer taking one message per event gets every message: the event
// is raised again while messages remain.
TEST_F(DmMsg, ExplicitConsumerTakingOnePerEventStrandsNone) {
    ASSERT_EQ(0, qel_dm_message_xd_register(h_));
    for (uint32_t i = 1; i <= 5; ++i) ASSERT_EQ(0, qel_dm_message_send(h_, i, 0, nullptr));
    // A ticking timer keeps the waits returning, so a stranded message fails
    // the test instead of hanging it.
    qel_dm_timer *tick = nullptr;
    // A timer fires once per setting, so the handler sets it again, every 10000000 ns or 10 ms.
    ASSERT_EQ(0, qel_dm_timer_register(h_, &tick, [](qel_dm_handle h, qel_dm_timer *t, void *) {
        const timespec d{0, 10000000};
        qel_dm_timer_settime(h, t, &d);
    }, nullptr));
    const timespec d{0, 10000000};
    ASSERT_EQ(0, qel_dm_timer_settime(h_, tick, &d));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<uint32_t> got;
    // 8 is the five messages sent above plus the three sent from inside the loop. The time bound
    // ends the loop if one never arrives.
    while (got.size() < 8 && std::chrono::steady_clock::now() < bound) {
        ASSERT_EQ(0, qel_dm_wait(h_));
        uint32_t event = 0, id = 0;
        const int rc = qel_dm_xdispatch(h_, &event, &id);
        // The wait returned for the timer alone, so there is no event to handle.
        if (rc == 11) continue;
        ASSERT_EQ(0, rc);
        ASSERT_EQ(uint32_t(QDM_XD_EVENT_MESSAGE), event);
        uint32_t type = 0;
        ASSERT_EQ(0, qel_dm_message_receive(h_, &type, nullptr, nullptr));
        // This thread is the only receiver, so the oldest message cannot change between the report
        // and the receive.
        EXPECT_EQ(id, type);
        got.push_back(type);
        // More messages arrive while some are still queued.
        if (got.size() == 2) {
            // Types 3, 4 and 5 are still waiting at this point, so 6 to 8 must line up behind them
            // for the order checked at the end.
            for (uint32_t i = 6; i <= 8; ++i) ASSERT_EQ(0, qel_dm_message_send(h_, i, 0, nullptr));
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}), got);
    EXPECT_EQ(11, qel_dm_message_receive(h_, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, qel_dm_timer_register(h_, &tick, nullptr, nullptr));
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

// Nothing reported an event: 11 and the outputs untouched. A plain
// dispatch that serves an explicit object gets 95 and "QDM24".
TEST_F(DmMsg, XdispatchWithoutEventAndDispatchOfExplicitObject) {
    ASSERT_EQ(0, qel_dm_execute(h_, [](qel_dm_handle, uint64_t, uint64_t) {}, 0, 0));
    ASSERT_EQ(0, qel_dm_wait(h_));
    // Values other than 0, so that outputs cleared by a call without an event would show.
    uint32_t event = 77, id = 88;
    // This call serves the empty job, which reports nothing. The second one follows without a wait
    // and must return rather than block.
    EXPECT_EQ(11, qel_dm_xdispatch(h_, &event, &id));
    EXPECT_EQ(11, qel_dm_xdispatch(h_, &event, &id));  // polls: nothing ready
    EXPECT_EQ(77u, event);
    EXPECT_EQ(88u, id);

    ASSERT_EQ(0, qel_dm_message_xd_register(h_));
    ASSERT_EQ(0, qel_dm_message_send(h_, 5, 0, nullptr));
    ASSERT_EQ(0, qel_dm_wait(h_));
    ErrorMark mark;
    // A plain dispatch has no outputs through which to hand over an event, so it must fail rather
    // than lose it silently.
    EXPECT_EQ(95, qel_dm_dispatch(h_));
    EXPECT_EQ(1u, mark.count("QDM24 qel_dm_pf_dispatch rc=95"));
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

// Explicit dispatch stops the job loop after the job that reported an
// event; jobs queued behind it still get served.
TEST_F(DmMsg, JobsBehindAnExplicitEventAreServedLater) {
    ASSERT_EQ(0, qel_dm_message_xd_register(h_));
    // Sent before the three jobs are queued, so the message's job is at the head and reports
    // first.
    ASSERT_EQ(0, qel_dm_message_send(h_, 9, 0, nullptr));
    static std::atomic<int> ran;
    ran = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, qel_dm_execute(h_, [](qel_dm_handle, uint64_t, uint64_t) { ran.fetch_add(1); }, 0, 0));
    }
    ASSERT_EQ(0, qel_dm_wait(h_));
    uint32_t event = 0, id = 0;
    ASSERT_EQ(0, qel_dm_xdispatch(h_, &event, &id));
    EXPECT_EQ(9u, id);
    // The dispatch returned right after the message's job, so none of the three behind it has run
    // yet.
    EXPECT_EQ(0, ran.load());
    // With the queue empty no event is raised again, so the next dispatch can run all three jobs
    // and return 11.
    ASSERT_EQ(0, qel_dm_message_receive(h_, nullptr, nullptr, nullptr));
    ASSERT_EQ(0, qel_dm_wait(h_));
    EXPECT_EQ(11, qel_dm_xdispatch(h_, &event, &id));
    EXPECT_EQ(3, ran.load());
    EXPECT_EQ(0, qel_dm_message_deregister(h_, nullptr));
}

// qel_dm_xd_set on a thread that never waited records nothing (and does not
// fail); inside a served job it is what qel_dm_xdispatch reports.
TEST_F(DmMsg, XdSetRecordsForTheServingThread) {
    std::thread([] { qel_dm_xd_set(3, 4); }).join();
    // The job runs on the thread that waited, inside qel_dm_xdispatch, so the pair it sets comes
    // out of that same call.
    ASSERT_EQ(0, qel_dm_execute(h_, [](qel_dm_handle, uint64_t, uint64_t) { qel_dm_xd_set(3, 1234); }, 0, 0));
    ASSERT_EQ(0, qel_dm_wait(h_));
    uint32_t event = 0, id = 0;
    ASSERT_EQ(0, qel_dm_xdispatch(h_, &event, &id));
    EXPECT_EQ(3u, event);
    EXPECT_EQ(1234u, id);
}

// A destroy while deregistration calls cleanup handlers waits for them.
TEST_F(DmMsg, DestroyWaitsForCleanupHandlers) {
    Drain d(h_);
    ASSERT_EQ(0, qel_dm_message_register(h_, drain_all, &d));
    ASSERT_EQ(0, qel_dm_message_send(h_, 1, 0, nullptr));
    static Latch in_cleanup, release;
    // Takes the handle by value, because h_ is set to 0 below while this thread may still be
    // running.
    std::thread deregistering([h = h_] {
        EXPECT_EQ(0, qel_dm_message_deregister(h, [](qel_dm_handle, uint32_t, uint32_t, void *) {
            in_cleanup.open();
            release.wait();
        }));
    });
    // The destroy must not start before the cleanup is running, or there would be nothing for it
    // to wait for.
    ASSERT_TRUE(in_cleanup.wait());
    std::atomic<bool> destroyed{false};
    qel_dm_handle h = h_;
    // The destroyer works on h through its address, so this thread asks about a copy that nobody
    // writes.
    const qel_dm_handle probe = h_;
    h_ = 0;
    std::thread destroyer([&] {
        EXPECT_EQ(0, qel_dm_destroy(&h));
        destroyed = true;
    });
    ASSERT_TRUE(eventually([&] { return qel_dm_is_handle(probe) == 0; }));  // destroy is pending
    EXPECT_FALSE(destroyed.load());
    // Must come before the joins: the cleanup waits for this latch and the destroy waits for the
    // cleanup, so neither thread would end.
    release.open();
    destroyer.join();
    deregistering.join();
    EXPECT_TRUE(destroyed.load());
}

}  // namespace
