// The event dispatcher: rounds across types with publish order kept per
// type, the slot limit of 200 (the default slot has its own), heap growth
// and halving, and many publishers at once. The dispatcher lives for its
// process, so every case runs in a child of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ed.h"
#include "test_support.h"

namespace {

// A filter that records what it is handed and holds each event until it is
// let through (one permit per event, or all once opened).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> order;  // descriptions, in filter order
    std::vector<std::pair<int32_t, int32_t>> queue;  // heap count and capacity at each filter
    int entered = 0;
    int permits = 0;
    bool open = false;

    void wait_entered(int n) {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; }))
            << "entered " << entered << " of " << n;
    }
    void let_through(int n) {
        std::lock_guard<std::mutex> lock(m);
        permits += n;
        cv.notify_all();
    }
    void open_all() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m);
        return order;
    }
};

Gate *g_gate;

void gated_filter(ch_event *event) {
    int32_t count = -1, capacity = -1;
    ch_em_ed_get_queue_info(&count, &capacity);
    std::unique_lock<std::mutex> lock(g_gate->m);
    g_gate->order.emplace_back(event->description);
    g_gate->queue.emplace_back(count, capacity);
    ++g_gate->entered;
    g_gate->cv.notify_all();
    g_gate->cv.wait(lock, [] { return g_gate->open || g_gate->permits > 0; });
    if (!g_gate->open) --g_gate->permits;
}

ch_event make_event(const char *type, const std::string &description) {
    ch_event e;
    std::memset(&e, 0, sizeof e);
    std::strncpy(e.type, type, sizeof e.type - 1);
    std::strncpy(e.description, description.c_str(), sizeof e.description - 1);
    return e;
}

uint32_t publish(const char *type, const std::string &description) {
    const ch_event e = make_event(type, description);
    return ch_em_ed_publish_event(&e);
}

// Starts the dispatcher with one group per type (a second group of the first
// type, as a subtype would give, shares its slot).
void start(Gate &gate, std::vector<const char *> types) {
    g_gate = &gate;
    std::vector<ch_event_group> groups;
    for (const char *t : types) {
        ch_event_group g{};
        std::strncpy(g.type, t, sizeof g.type - 1);
        groups.push_back(g);
    }
    if (!groups.empty()) {
        groups.push_back(groups.front());
        std::strncpy(groups.back().subtype, "other", sizeof groups.back().subtype - 1);
    }
    ASSERT_EQ(ch_em_ed_init(groups.data(), static_cast<uint32_t>(groups.size()), gated_filter), 0u);
    ASSERT_EQ(ch_em_ed_init(groups.data(), 1, gated_filter), 1u);  // once per process
}

// Starts the dispatcher and publishes one event, which the filter then holds
// (taken from the heap, still counted in its slot).
void start_holding(Gate &gate, std::vector<const char *> types, const char *type,
                   const char *description) {
    start(gate, std::move(types));
    ASSERT_EQ(publish(type, description), 0u);
    gate.wait_entered(1);
}

TEST(Dispatcher, QuietTypesJoinTheRoundAndEachTypeKeepsPublishOrder) {
    EXPECT_IN_CHILD({
        Gate gate;
        start_holding(gate, {"A", "B", "C"}, "A", "A0");
        for (const char *d : {"A1", "A2", "A3", "A4"}) ASSERT_EQ(publish("A", d), 0u);
        ASSERT_EQ(publish("B", "B0"), 0u);
        ASSERT_EQ(publish("B", "B1"), 0u);
        ASSERT_EQ(publish("C", "C0"), 0u);
        gate.open_all();
        gate.wait_entered(8);
        EXPECT_EQ(gate.seen(), (std::vector<std::string>{"A0", "B0", "C0", "A1", "B1", "A2", "A3",
                                                         "A4"}));
    });
}

TEST(Dispatcher, NewEventOfABusyTypeStaysBehindItsOlderOnes) {
    EXPECT_IN_CHILD({
        Gate gate;
        start_holding(gate, {"A", "B"}, "A", "A0");
        for (const char *d : {"A1", "A2", "A3"}) ASSERT_EQ(publish("A", d), 0u);
        gate.let_through(1);
        gate.wait_entered(2);  // A1 is being filtered: A's pending count has fallen
        ASSERT_EQ(publish("A", "A4"), 0u);
        ASSERT_EQ(publish("B", "B0"), 0u);  // joins the round being served
        gate.open_all();
        gate.wait_entered(6);
        EXPECT_EQ(gate.seen(), (std::vector<std::string>{"A0", "A1", "B0", "A2", "A3", "A4"}));
    });
}

TEST(Dispatcher, SlotHoldsTwoHundredAndTheDefaultSlotItsOwn) {
    EXPECT_IN_CHILD({
        Gate gate;
        start_holding(gate, {"syslog", "B"}, "syslog", "first");
        for (int i = 1; i < CH_EM_ED_MAX_PENDING; ++i) ASSERT_EQ(publish("syslog", "s"), 0u);
        EXPECT_EQ(publish("syslog", "s"), 60u);
        // Types without a slot share the default one, with its own 200; a type
        // is matched exactly, so a case variant is one of them.
        for (int i = 0; i < CH_EM_ED_MAX_PENDING; ++i)
            ASSERT_EQ(publish(i % 2 ? "unknown" : "SYSLOG", "u"), 0u);
        EXPECT_EQ(publish("other", "u"), 60u);
        EXPECT_EQ(publish("B", "b"), 0u);

        gate.let_through(1);
        gate.wait_entered(2);  // "first" is done and its count released
        EXPECT_EQ(publish("syslog", "again"), 0u);
        EXPECT_EQ(publish("syslog", "again"), 60u);
        gate.open_all();
        gate.wait_entered(2 * CH_EM_ED_MAX_PENDING + 2);
    });
}

TEST(Dispatcher, HeapDoublesWhenFullAndHalvesAtAQuarter) {
    EXPECT_IN_CHILD({
        Gate gate;
        start_holding(gate, {"t0", "t1", "t2"}, "t0", "held");
        int32_t count = 0, capacity = 0;
        const int per_type[] = {199, 200, 112};  // 511 waiting
        for (int t = 0; t < 3; ++t) {
            const std::string type = "t" + std::to_string(t);
            for (int i = 0; i < per_type[t]; ++i) ASSERT_EQ(publish(type.c_str(), "w"), 0u);
        }
        ch_em_ed_get_queue_info(&count, &capacity);
        EXPECT_EQ(count, 511);
        EXPECT_EQ(capacity, 512);
        ASSERT_EQ(publish("other", "w"), 0u);
        ch_em_ed_get_queue_info(&count, &capacity);
        EXPECT_EQ(count, 512);
        EXPECT_EQ(capacity, 1024);

        gate.open_all();
        gate.wait_entered(513);
        std::lock_guard<std::mutex> lock(gate.m);
        // After each take: halved once at most 256 places are used (255 waiting).
        for (size_t i = 2; i < gate.queue.size(); ++i) {
            const auto [left, cap] = gate.queue[i];
            EXPECT_EQ(cap, left >= 256 ? 1024 : 512) << "with " << left << " waiting";
        }
        EXPECT_EQ(gate.queue.back(), (std::pair<int32_t, int32_t>{0, 512}));
    });
}

TEST(Dispatcher, ManyPublishersKeepEachTypeInOrder) {
    EXPECT_IN_CHILD({
        Gate gate;
        gate.open = true;
        constexpr int kThreads = 8, kEach = 300;
        std::vector<std::string> types;
        for (int t = 0; t < kThreads; ++t) types.push_back("type" + std::to_string(t));
        std::vector<const char *> names;
        for (const auto &t : types) names.push_back(t.c_str());
        start(gate, names);

        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string d = std::to_string(t) + " " + std::to_string(i);
                    uint32_t rc;
                    while ((rc = publish(types[t].c_str(), d)) == CH_EM_ED_FULL) sched_yield();
                    ASSERT_EQ(rc, 0u);
                }
            });
        }
        for (auto &th : threads) th.join();
        gate.wait_entered(kThreads * kEach);
        std::vector<int> next(kThreads, 0);
        for (const std::string &d : gate.seen()) {
            const int t = std::stoi(d), i = std::stoi(d.substr(d.find(' ') + 1));
            EXPECT_EQ(i, next[t]) << "type " << t;
            next[t] = i + 1;
        }
    });
}

}  // namespace
