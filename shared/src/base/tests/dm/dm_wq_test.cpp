// Watched queues: one delivery per drained-to-holding change, consumers that
// drain or do not, destroy with items left, explicit registration, the
// handle pool, unlocked queues kept to their thread, and many producers.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "test_support.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::run_job;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

using Served = qel::test::PrivateLoop;

// A caller's item: linked through its first word.
struct Item {
    Item *link = nullptr;
    int value = 0;
};

// What a consumer did; its handler's context.
struct Consumer {
    int take = -1;  // items to take per delivery; -1: until 11
    int deliveries = 0;
    std::vector<int> taken;
    int last_rc = 0;
};

void consume(qel_dm_watched_queue wq, void *ctx) {
    auto *c = static_cast<Consumer *>(ctx);
    ++c->deliveries;
    for (int n = 0; c->take < 0 || n < c->take; ++n) {
        void *p = nullptr;
        c->last_rc = qel_dm_watched_queue_dequeue(wq, &p);
        if (c->last_rc != 0) break;
        c->taken.push_back(static_cast<Item *>(p)->value);
    }
}

qel_dm_watched_queue_attr attr_of(uint32_t max, bool locked) {
    qel_dm_watched_queue_attr a;
    EXPECT_EQ(0, qel_dm_watched_queue_attr_init(&a));
    EXPECT_EQ(0u, a.max_size);
    EXPECT_EQ(0, a.locked);
    a.max_size = max;
    a.locked = locked ? 1 : 0;
    return a;
}

// A locked queue served by one thread; jobs and deliveries run in order.
class WatchedQueue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, loop.create_rc());
        const qel_dm_watched_queue_attr a = attr_of(2, true);
        ASSERT_EQ(0, qel_dm_watched_queue_create("wq", 9, &a, &wq));
        ASSERT_NE(0u, wq);
        for (int i = 0; i < 8; ++i) items[i].value = i;
    }
    void TearDown() override {
        if (wq != 0) {
            void *p;
            while (qel_dm_watched_queue_dequeue(wq, &p) == 0) {
            }
            EXPECT_EQ(0, qel_dm_watched_queue_destroy(&wq));
        }
    }
    void flush() { ASSERT_TRUE(run_job(loop.handle(), [] {})); }
    // Holds the serving thread until hold opens.
    void hold_server() { EXPECT_TRUE(qel::test::block_with(loop.handle(), hold)); }

    Latch hold;  // outlives the job that waits on it
    Served loop{1, "wq loop"};
    qel_dm_watched_queue wq = 0;
    Item items[8];
    Consumer consumer;
};

// Three items on a drained queue make one delivery; the consumer takes
// three and then gets 11; the next item makes a new delivery.
TEST_F(WatchedQueue, OneDeliveryPerDrainedToHolding) {
    ASSERT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    {
        hold_server();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[i]));
        uint32_t size = 0;
        ASSERT_EQ(0, qel_dm_watched_queue_get_size(wq, &size));
        EXPECT_EQ(3u, size);
        void *head = nullptr;
        ASSERT_EQ(0, qel_dm_watched_queue_peek_head(wq, &head));
        EXPECT_EQ(&items[0], head);
        hold.open();
    }
    flush();
    EXPECT_EQ(1, consumer.deliveries);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), consumer.taken);
    EXPECT_EQ(11, consumer.last_rc);
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[3]));
    flush();
    EXPECT_EQ(2, consumer.deliveries);
    void *p = nullptr;
    EXPECT_EQ(11, qel_dm_watched_queue_peek_head(wq, &p));
}

// A consumer that takes one item per delivery gets no further delivery
// until a dequeue answers 11 or empty answers true.
TEST_F(WatchedQueue, NoDeliveryUntilTheConsumerSawItDrained) {
    consumer.take = 1;
    ASSERT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    {
        hold_server();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[i]));
        hold.open();
    }
    flush();
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[3]));
    flush();
    EXPECT_EQ(1, consumer.deliveries);
    EXPECT_FALSE(qel_dm_watched_queue_empty(wq));
    // Drained by hand: empty answers true, so the next item is delivered.
    void *p;
    while (qel_dm_watched_queue_dequeue(wq, &p) == 0) {
    }
    EXPECT_TRUE(qel_dm_watched_queue_empty(wq));
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[4]));
    flush();
    EXPECT_EQ(2, consumer.deliveries);
    EXPECT_EQ((std::vector<int>{0, 4}), consumer.taken);
}

TEST_F(WatchedQueue, FullIsAskedNotEnforced) {
    EXPECT_FALSE(qel_dm_watched_queue_full(wq));
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[0]));
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[1]));
    EXPECT_TRUE(qel_dm_watched_queue_full(wq));
    EXPECT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[2]));
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_watched_queue_enqueue(wq, &items[2]));  // its own tail
    EXPECT_EQ(22, qel_dm_watched_queue_enqueue(wq, &items[0]));  // linked
    EXPECT_EQ(2u, mark.count("QDM124 invalid argument \"p\""));
    uint32_t size = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_get_size(wq, &size));
    EXPECT_EQ(3u, size);
}

TEST_F(WatchedQueue, RegisteringAQueueWithItemsDeliversAtOnce) {
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[0]));
    ASSERT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    flush();
    EXPECT_EQ(1, consumer.deliveries);
    EXPECT_EQ((std::vector<int>{0}), consumer.taken);

    ErrorMark mark;
    EXPECT_EQ(16, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    EXPECT_EQ(1u, mark.count("QDM QDM wq reg: same qdm already registered"));
    EXPECT_EQ(16, qel_dm_watched_queue_xd_register(loop.handle(), wq));
    EXPECT_EQ(1u, mark.count("QDM QDM wq xd reg: same qdm already registered"));
    Served other(0, "other");
    EXPECT_EQ(22, qel_dm_watched_queue_register(other.handle(), wq, consume, &consumer));
    EXPECT_EQ(1u, mark.count("QDM QDM wq reg: other qdm already registered"));
    EXPECT_EQ(22, qel_dm_watched_queue_deregister(other.handle(), wq));
    EXPECT_EQ(1u, mark.count("QDM121 invalid argument \"qdm\""));
    EXPECT_EQ(0, qel_dm_watched_queue_deregister(loop.handle(), wq));
    // Unregistered: items wait without a delivery.
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[1]));
    flush();
    EXPECT_EQ(1, consumer.deliveries);
}

// Destroy while a delivery is outstanding and items remain: the queue takes
// no more items but lives until the consumer has taken the last one.
TEST_F(WatchedQueue, DestroyWithItemsLeftLivesUntilDrained) {
    consumer.take = 1;
    ASSERT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    const qel_dm_watched_queue h = wq;
    {
        hold_server();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[i]));
        ASSERT_EQ(0, qel_dm_watched_queue_destroy(&wq));
        EXPECT_EQ(0u, wq);
        hold.open();
    }
    flush();
    // The outstanding delivery still reached the consumer.
    EXPECT_EQ((std::vector<int>{0}), consumer.taken);
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_watched_queue_enqueue(h, &items[5]));
    EXPECT_EQ(22, qel_dm_watched_queue_register(loop.handle(), h, consume, &consumer));
    EXPECT_EQ(0u, mark.count("QDM124"));
    qel_dm_watched_queue again = h;
    EXPECT_EQ(22, qel_dm_watched_queue_destroy(&again));
    EXPECT_STREQ("wq", qel_dm_watched_queue_get_name(h));
    void *p = nullptr;
    ASSERT_EQ(0, qel_dm_watched_queue_dequeue(h, &p));
    EXPECT_EQ(&items[1], p);
    ASSERT_EQ(0, qel_dm_watched_queue_dequeue(h, &p));
    EXPECT_EQ(&items[2], p);
    // The last item taken: the queue is gone.
    EXPECT_EQ(nullptr, qel_dm_watched_queue_get_name(h));
    EXPECT_EQ(22, qel_dm_watched_queue_dequeue(h, &p));
    EXPECT_TRUE(qel_dm_watched_queue_empty(h));
    EXPECT_FALSE(qel_dm_watched_queue_full(h));
}

// Without an outstanding delivery destroy frees the queue at once, even
// with items on it (they stay the caller's).
TEST_F(WatchedQueue, DestroyWithoutDeliveryFreesAtOnce) {
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[0]));
    const qel_dm_watched_queue h = wq;
    ASSERT_EQ(0, qel_dm_watched_queue_destroy(&wq));
    EXPECT_EQ(nullptr, qel_dm_watched_queue_get_name(h));
}

// Deregistering from a QDM that was destroyed meanwhile still works, so the
// queue can go on without it.
TEST_F(WatchedQueue, DeregistersFromADestroyedQdm) {
    Served gone(0, "gone");
    const qel_dm_handle g = gone.handle();
    ASSERT_EQ(0, qel_dm_watched_queue_register(g, wq, consume, &consumer));
    EXPECT_EQ(0, gone.stop());
    EXPECT_EQ(22, qel_dm_watched_queue_enqueue(wq, &items[0]));
    EXPECT_EQ(0, qel_dm_watched_queue_deregister(g, wq));
    EXPECT_EQ(0, qel_dm_watched_queue_enqueue(wq, &items[0]));
    EXPECT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, consume, &consumer));
    flush();
    EXPECT_EQ((std::vector<int>{0}), consumer.taken);
}

// Handler-less registration: event 3 with the queue's id on xdispatch.
TEST(WatchedQueueXd, ReportsEventThreeWithItsId) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "wq xd", QEL_DM_FLAG_PRIVATE));
    qel_dm_watched_queue wq = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_create("xd", 5, nullptr, &wq));
    ASSERT_EQ(0, qel_dm_watched_queue_xd_register(h, wq));
    ASSERT_EQ(0, qel_dm_watched_queue_set_id(wq, 77));
    uint32_t id = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_get_id(wq, &id));
    EXPECT_EQ(77u, id);
    Item item;
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &item));
    ASSERT_EQ(0, qel_dm_wait(h));
    uint32_t event = 0;
    id = 0;
    ASSERT_EQ(0, qel_dm_xdispatch(h, &event, &id));
    EXPECT_EQ(uint32_t(QDM_XD_EVENT_WATCHED_QUEUE), event);
    EXPECT_EQ(77u, id);
    void *p = nullptr;
    ASSERT_EQ(0, qel_dm_watched_queue_dequeue(wq, &p));
    EXPECT_EQ(&item, p);
    EXPECT_EQ(11, qel_dm_watched_queue_dequeue(wq, &p));
    EXPECT_EQ(0, qel_dm_watched_queue_deregister(h, wq));
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&wq));
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

TEST(WatchedQueueArgs, RefusedWithTheirRecords) {
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_watched_queue_attr_init(nullptr));
    EXPECT_EQ(22, qel_dm_watched_queue_create("x", 0, nullptr, nullptr));
    EXPECT_EQ(1u, mark.count("QDM113 invalid argument \"handle\""));
    EXPECT_EQ(22, qel_dm_watched_queue_destroy(nullptr));
    EXPECT_EQ(1u, mark.count("QDM115 invalid argument \"handle\""));
    const qel_dm_watched_queue bogus = 0x12345;
    void *p = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(22, qel_dm_watched_queue_enqueue(bogus, nullptr));
    EXPECT_EQ(1u, mark.count("QDM123 invalid argument \"wq_handle\""));
    EXPECT_EQ(22, qel_dm_watched_queue_dequeue(bogus, nullptr));
    EXPECT_EQ(1u, mark.count("QDM125 invalid argument \"wq_handle\""));
    EXPECT_EQ(22, qel_dm_watched_queue_get_size(bogus, &n));
    EXPECT_EQ(1u, mark.count("QDM116 invalid argument \"h\""));
    EXPECT_EQ(22, qel_dm_watched_queue_get_id(bogus, &n));
    EXPECT_EQ(1u, mark.count("QDM126 invalid argument \"q\""));
    EXPECT_EQ(22, qel_dm_watched_queue_set_id(bogus, 1));
    EXPECT_EQ(1u, mark.count("QDM127 invalid argument \"q\""));
    EXPECT_EQ(22, qel_dm_watched_queue_peek_head(bogus, &p));
    EXPECT_EQ(1u, mark.count("QDM128 invalid argument \"wq\""));
    EXPECT_TRUE(qel_dm_watched_queue_empty(bogus));
    EXPECT_FALSE(qel_dm_watched_queue_full(bogus));
    EXPECT_EQ(nullptr, qel_dm_watched_queue_get_name(bogus));

    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "args", QEL_DM_FLAG_PRIVATE));
    EXPECT_EQ(22, qel_dm_watched_queue_register(h, bogus, consume, nullptr));
    EXPECT_EQ(1u, mark.count("QDM117 invalid argument \"h\""));
    EXPECT_EQ(22, qel_dm_watched_queue_deregister(h, bogus));
    EXPECT_EQ(1u, mark.count("QDM120 invalid argument \"h\""));

    qel_dm_watched_queue wq = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_create("args", 0, nullptr, &wq));
    Item item;
    ErrorMark quiet;
    EXPECT_EQ(22, qel_dm_watched_queue_register(h, wq, nullptr, nullptr));
    EXPECT_EQ(22, qel_dm_watched_queue_register(0xdead, wq, consume, nullptr));
    EXPECT_EQ(22, qel_dm_watched_queue_xd_register(0xdead, wq));
    EXPECT_EQ(22, qel_dm_watched_queue_deregister(0xdead, wq));
    EXPECT_EQ(22, qel_dm_watched_queue_get_size(wq, nullptr));
    EXPECT_TRUE(quiet.none());
    EXPECT_EQ(11, qel_dm_watched_queue_dequeue(wq, &p));
    EXPECT_TRUE(qel_dm_watched_queue_empty(wq));
    EXPECT_FALSE(qel_dm_watched_queue_full(wq));  // no maximum
    ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &item));
    ASSERT_EQ(0, qel_dm_watched_queue_dequeue(wq, &p));
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&wq));
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

// An unlocked queue may be fed by a producer on another thread and drained
// by the handler on the serving thread, when the two order their calls.
TEST(WatchedQueueUnlocked, ProducerAndConsumerOnTwoThreads) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "unlocked", QEL_DM_FLAG_PRIVATE));
    qel_dm_watched_queue wq = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_create("unlocked", 0, nullptr, &wq));
    Consumer c;
    ASSERT_EQ(0, qel_dm_watched_queue_register(h, wq, consume, &c));
    Item items[6];
    ErrorMark mark;
    for (int round = 0; round < 2; ++round) {
        std::thread producer([&, round] {
            for (int i = 0; i < 3; ++i) {
                Item &it = items[round * 3 + i];
                it.value = round * 3 + i + 1;
                EXPECT_EQ(0, qel_dm_watched_queue_enqueue(wq, &it));
            }
            uint32_t n = 0;
            EXPECT_EQ(0, qel_dm_watched_queue_get_size(wq, &n));
            EXPECT_EQ(3u, n);
        });
        producer.join();
        ASSERT_FALSE(::testing::Test::HasFailure());  // nothing queued: the wait would block
        ASSERT_EQ(0, qel_dm_wait(h));
        ASSERT_EQ(0, qel_dm_dispatch(h));
        EXPECT_EQ(round + 1, c.deliveries);
        EXPECT_EQ(11, c.last_rc);
    }
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), c.taken);
    EXPECT_TRUE(mark.none());
    std::thread other([&] { EXPECT_EQ(0, qel_dm_watched_queue_destroy(&wq)); });
    other.join();
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

// The pool holds "qel.qdm.wq.max.instances" handles. It is made once per
// process, so the case runs in a fresh process of this program of its own.
constexpr const char *kFreshProcess = "QEL_DM_WQ_FRESH_PROCESS";

TEST(WatchedQueuePool, SizedByItsTunable) {
    if (!qel::test::in_fresh_process(kFreshProcess)) return;
    ASSERT_EQ(0, qel_ppm_set_integer(QEL_PPM_QDM_WQ_MAX_INSTANCES, 2));
    qel_dm_watched_queue a = 0, b = 0, c = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_create("a", 0, nullptr, &a));
    ASSERT_EQ(0, qel_dm_watched_queue_create("b", 0, nullptr, &b));
    EXPECT_EQ(12, qel_dm_watched_queue_create("c", 0, nullptr, &c));
    EXPECT_EQ(0u, c);
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&a));
    EXPECT_EQ(0, qel_dm_watched_queue_create("c", 0, nullptr, &c));
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&b));
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&c));
}

// Many producers on a locked queue, one to three serving threads consuming
// in their handlers: every item arrives exactly once, and every delivery
// found the queue holding items or saw another delivery drain it.
struct Tally {
    std::mutex mu;
    std::vector<int> count;
    size_t total = 0;
    std::atomic<int> deliveries{0};
};

void tally(qel_dm_watched_queue wq, void *ctx) {
    auto *t = static_cast<Tally *>(ctx);
    ++t->deliveries;
    void *p = nullptr;
    int rc;
    while ((rc = qel_dm_watched_queue_dequeue(wq, &p)) == 0) {
        std::lock_guard lock(t->mu);
        ++t->count[size_t(static_cast<Item *>(p)->value)];
        ++t->total;
    }
    EXPECT_EQ(11, rc);
}

class WatchedQueueProducers : public ::testing::TestWithParam<int> {};

TEST_P(WatchedQueueProducers, NoneLostNoneDoubled) {
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 5000;
    Served loop(GetParam(), "wq producers");
    ASSERT_EQ(0, loop.create_rc());
    const qel_dm_watched_queue_attr a = attr_of(0, true);
    qel_dm_watched_queue wq = 0;
    ASSERT_EQ(0, qel_dm_watched_queue_create("producers", 0, &a, &wq));
    Tally t;
    t.count.assign(kProducers * kPerProducer, 0);
    ASSERT_EQ(0, qel_dm_watched_queue_register(loop.handle(), wq, tally, &t));
    std::vector<Item> items(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                Item &it = items[size_t(p * kPerProducer + i)];
                it.value = p * kPerProducer + i;
                ASSERT_EQ(0, qel_dm_watched_queue_enqueue(wq, &it));
            }
        });
    }
    for (std::thread &th : producers) th.join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(t.mu);
        return t.total == items.size();
    }));
    EXPECT_EQ(0, loop.stop());
    for (size_t i = 0; i < t.count.size(); ++i) ASSERT_EQ(1, t.count[i]) << "item " << i;
    EXPECT_GE(t.deliveries.load(), 1);
    uint32_t left = 1;
    ASSERT_EQ(0, qel_dm_watched_queue_get_size(wq, &left));
    EXPECT_EQ(0u, left);
    EXPECT_EQ(0, qel_dm_watched_queue_destroy(&wq));
}

INSTANTIATE_TEST_SUITE_P(Servers, WatchedQueueProducers, ::testing::Values(1, 3));

}  // namespace
