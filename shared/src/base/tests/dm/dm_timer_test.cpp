// QDM timers: arguments, expiry order, restart from the handler, stop and
// delete in every state, stale references, the timed waiter among several
// serving threads, and interrupted waits.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>
#include <qel/qel_time.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dm_test_util.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

constexpr timespec ms(long n) { return timespec{n / 1000, (n % 1000) * 1000000L}; }

using Fired = qel::test::Recorder<int>;

struct Tagged {
    Fired *fired;
    int id;
};

void fire(qel_dm_handle, qel_dm_timer *, void *ctx) {
    auto *t = static_cast<Tagged *>(ctx);
    t->fired->add(t->id);
}

void nothing(qel_dm_handle, qel_dm_timer *, void *) {}

// A QDM served by the test's own thread.
class DmTimer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, qel_dm_create(&h_, "timer test", 0)); }
    void TearDown() override { EXPECT_EQ(0, qel_dm_destroy(&h_)); }
    void pump_until(const std::function<bool()> &done) {
        while (!done()) {
            ASSERT_EQ(0, qel_dm_wait(h_));
            ASSERT_EQ(0, qel_dm_dispatch(h_));
        }
    }
    qel_dm_handle h_ = 0;
};

TEST_F(DmTimer, RefusesBadArguments) {
    qel_dm_timer *t = nullptr;
    timespec left{};
    const timespec d = ms(10);
    struct Case {
        std::function<int()> call;
        const char *record;
    };
    const Case cases[] = {
        {[&] { return qel_dm_timer_register(0, &t, nothing, nullptr); }, "QDM500 invalid argument \"qdm\""},
        {[&] { return qel_dm_timer_register(h_, nullptr, nothing, nullptr); }, "QDM501 invalid argument \"timer\""},
        {[&] { return qel_dm_timer_register(h_, &t, nullptr, nullptr); }, "QDM503 invalid argument \"timer\""},
        {[&] { return qel_dm_timer_settime(0, t, &d); }, "QDM504 invalid argument \"qdm\""},
        {[&] { return qel_dm_timer_settime(h_, nullptr, &d); }, "xxx invalid argument \"timer\""},
        {[&] { return qel_dm_timer_gettime(0, t, &left); }, "QDM506 invalid argument \"qdm\""},
        {[&] { return qel_dm_timer_gettime(h_, nullptr, &left); }, "QDM507 invalid argument \"timer\""},
    };
    for (const Case &c : cases) {
        ErrorMark mark;
        EXPECT_EQ(22, c.call()) << c.record;
        EXPECT_EQ(1u, mark.count(c.record)) << c.record;
    }
    ASSERT_EQ(0, qel_dm_timer_register(h_, &t, nothing, nullptr));
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_timer_gettime(h_, t, nullptr));
    EXPECT_EQ(1u, mark.count("QDM508 invalid argument \"left\""));
    EXPECT_EQ(0, qel_dm_timer_register(h_, &t, nullptr, nullptr));
    EXPECT_EQ(nullptr, t);
}

// 10 ms, 10 ms and 5 ms expire third, first, second; equal expiries keep
// their start order.
TEST_F(DmTimer, ExpireInExpiryOrder) {
    Fired fired;
    Tagged tags[3] = {{&fired, 1}, {&fired, 2}, {&fired, 3}};
    qel_dm_timer *t[3] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, qel_dm_timer_register(h_, &t[i], fire, &tags[i]));
    const timespec ten = ms(10), five = ms(5);
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t[0], &ten));
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t[1], &ten));
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t[2], &five));
    pump_until([&] { return fired.size() == 3; });
    EXPECT_EQ((std::vector<int>{3, 1, 2}), fired.items);
    for (auto &x : t) EXPECT_EQ(0, qel_dm_timer_register(h_, &x, nullptr, nullptr));
}

// Many timers started in random order fire in expiry order. Each expiry is
// known to lie between the clock read before and after its start, so a timer
// whose window ends before another's begins must fire first. Every third is
// stopped again and never fires.
TEST_F(DmTimer, ManyTimersFireInExpiryOrder) {
    constexpr int kTimers = 2000;
    std::mt19937 rng(7);
    struct Probe {
        qel_dm_timer *t = nullptr;
        timespec lo{}, hi{};
        std::vector<int> *order = nullptr;
        int id = 0;
    };
    std::vector<int> order;
    std::vector<Probe> probes(kTimers);
    auto add = [](const timespec &a, const timespec &b) {
        timespec r{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
        if (r.tv_nsec >= 1000000000L) {
            r.tv_nsec -= 1000000000L;
            ++r.tv_sec;
        }
        return r;
    };
    for (int i = 0; i < kTimers; ++i) {
        Probe &p = probes[i];
        p.order = &order;
        p.id = i;
        ASSERT_EQ(0, qel_dm_timer_register(
                         h_, &p.t,
                         [](qel_dm_handle, qel_dm_timer *, void *ctx) {
                             auto *pr = static_cast<Probe *>(ctx);
                             pr->order->push_back(pr->id);
                         },
                         &p));
    }
    for (Probe &p : probes) {
        const timespec d{0, long(rng() % 40000) * 1000L};
        timespec before{}, after{};
        qel_time_get_timespec(&before);
        ASSERT_EQ(0, qel_dm_timer_settime(h_, p.t, &d));
        qel_time_get_timespec(&after);
        p.lo = add(before, d);
        p.hi = add(after, d);
    }
    for (int i = 0; i < kTimers; i += 3) ASSERT_EQ(0, qel_dm_timer_settime(h_, probes[i].t, nullptr));
    const size_t expected = size_t(kTimers - (kTimers + 2) / 3);
    pump_until([&] { return order.size() == expected; });
    auto before = [](const timespec &a, const timespec &b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    // Suffix minimum of the windows' ends: no later timer may have ended its
    // window before this one's began.
    std::vector<timespec> suffix_hi(order.size());
    for (size_t k = order.size(); k-- > 0;) {
        suffix_hi[k] = probes[order[k]].hi;
        if (k + 1 < order.size() && before(suffix_hi[k + 1], suffix_hi[k])) suffix_hi[k] = suffix_hi[k + 1];
    }
    for (size_t k = 0; k + 1 < order.size(); ++k) {
        EXPECT_NE(0, order[k] % 3);
        EXPECT_FALSE(before(suffix_hi[k + 1], probes[order[k]].lo)) << "at " << k;
    }
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
    for (Probe &p : probes) EXPECT_EQ(0, qel_dm_timer_register(h_, &p.t, nullptr, nullptr));
}

// A handler that restarts its own timer runs again; a timer stopped before
// it is due never runs.
TEST_F(DmTimer, RestartFromHandlerAndStopBeforeDue) {
    struct Periodic {
        qel_dm_handle h;
        int runs = 0;
    } periodic{h_};
    qel_dm_timer *p = nullptr, *stopped = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(
                     h_, &p,
                     [](qel_dm_handle h, qel_dm_timer *self, void *ctx) {
                         auto *pr = static_cast<Periodic *>(ctx);
                         EXPECT_EQ(pr->h, h);
                         const timespec again = ms(1);
                         if (++pr->runs < 5) {
                             EXPECT_EQ(0, qel_dm_timer_settime(h, self, &again));
                         }
                     },
                     &periodic));
    static int stopped_runs;
    stopped_runs = 0;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &stopped, [](qel_dm_handle, qel_dm_timer *, void *) { ++stopped_runs; },
                                       nullptr));
    const timespec one = ms(1), three = ms(3);
    ASSERT_EQ(0, qel_dm_timer_settime(h_, stopped, &three));
    ASSERT_EQ(0, qel_dm_timer_settime(h_, p, &one));
    ASSERT_EQ(0, qel_dm_timer_settime(h_, stopped, nullptr));
    pump_until([&] { return periodic.runs == 5; });
    EXPECT_EQ(0, stopped_runs);
    EXPECT_EQ(0, qel_dm_timer_register(h_, &p, nullptr, nullptr));
    EXPECT_EQ(0, qel_dm_timer_register(h_, &stopped, nullptr, nullptr));
}

TEST_F(DmTimer, TimeLeft) {
    qel_dm_timer *t = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &t, nothing, nullptr));
    timespec left{77, 77};
    EXPECT_EQ(1, qel_dm_timer_gettime(h_, t, &left));
    EXPECT_EQ(77, left.tv_sec);
    const timespec d = ms(5000);
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t, &d));
    ASSERT_EQ(0, qel_dm_timer_gettime(h_, t, &left));
    EXPECT_TRUE(left.tv_sec < 5 || (left.tv_sec == 5 && left.tv_nsec == 0));
    EXPECT_GE(left.tv_sec, 1);
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t, nullptr));
    EXPECT_EQ(1, qel_dm_timer_gettime(h_, t, &left));
    // A negative delay makes it due at the next wait: "already due".
    const timespec past{-1, 0};
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t, &past));
    EXPECT_EQ(1, qel_dm_timer_gettime(h_, t, &left));
    EXPECT_EQ(0, qel_dm_timer_register(h_, &t, nullptr, nullptr));
}

// A negative delay is due at once: the next wait returns with the timer.
TEST_F(DmTimer, NegativeDelayIsDueAtNextWait) {
    Fired fired;
    Tagged tag{&fired, 9};
    qel_dm_timer *t = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &t, fire, &tag));
    const timespec past{-3, 0};
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t, &past));
    ASSERT_EQ(0, qel_dm_wait(h_));
    ASSERT_EQ(0, qel_dm_dispatch(h_));
    EXPECT_EQ(1u, fired.size());
    EXPECT_EQ(0, qel_dm_timer_register(h_, &t, nullptr, nullptr));
}

// Deleting a timer that a wait has just found due: dispatch runs nothing.
// Its reference, and any copy of it, is refused afterwards, also once a new
// timer took its place.
TEST_F(DmTimer, DeletedReferencesAreRefused) {
    Fired fired;
    Tagged old_tag{&fired, 1}, new_tag{&fired, 2};
    qel_dm_timer *t = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &t, fire, &old_tag));
    const timespec now{0, 0};
    ASSERT_EQ(0, qel_dm_timer_settime(h_, t, &now));
    ASSERT_EQ(0, qel_dm_wait(h_));
    qel_dm_timer *copy = t;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &t, nullptr, nullptr));
    ASSERT_EQ(0, qel_dm_dispatch(h_));
    EXPECT_EQ(0u, fired.size());

    qel_dm_timer *fresh = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h_, &fresh, fire, &new_tag));
    ErrorMark mark;
    const timespec d = ms(1);
    timespec left{};
    EXPECT_EQ(22, qel_dm_timer_settime(h_, copy, &d));
    EXPECT_EQ(22, qel_dm_timer_gettime(h_, copy, &left));
    EXPECT_EQ(22, qel_dm_timer_register(h_, &copy, nullptr, nullptr));
    EXPECT_EQ(1u, mark.count("QDM503 invalid argument \"timer\""));
    EXPECT_EQ(1, qel_dm_timer_gettime(h_, fresh, &left));  // untouched: still stopped
    EXPECT_EQ(0, qel_dm_timer_register(h_, &fresh, nullptr, nullptr));
}

// A timer deleted from another thread while its handler runs: the handler's
// reference is refused from then on, and timers made meanwhile (which may
// take the deleted timer's place) are not touched by it.
TEST(DmTimerThreads, DeleteWhileHandlerRuns) {
    Loop loop(1);
    const qel_dm_handle h = loop.handle();
    struct Shared {
        Latch entered, deleted;
        std::atomic<int> settime_rc{-1};
    } shared;
    qel_dm_timer *t = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(
                     h, &t,
                     [](qel_dm_handle qdm, qel_dm_timer *self, void *ctx) {
                         auto *s = static_cast<Shared *>(ctx);
                         s->entered.open();
                         s->deleted.wait();
                         const timespec d = ms(1);
                         s->settime_rc = qel_dm_timer_settime(qdm, self, &d);
                     },
                     &shared));
    const timespec now{0, 0};
    ASSERT_EQ(0, qel_dm_timer_settime(h, t, &now));
    ASSERT_TRUE(shared.entered.wait());
    ASSERT_EQ(0, qel_dm_timer_register(h, &t, nullptr, nullptr));
    std::vector<qel_dm_timer *> others(8);
    for (auto &o : others) ASSERT_EQ(0, qel_dm_timer_register(h, &o, nothing, nullptr));
    shared.deleted.open();
    ASSERT_TRUE(eventually([&] { return shared.settime_rc.load() != -1; }));
    EXPECT_EQ(22, shared.settime_rc);
    timespec left{};
    for (auto &o : others) {
        EXPECT_EQ(1, qel_dm_timer_gettime(h, o, &left));
        EXPECT_EQ(0, qel_dm_timer_register(h, &o, nullptr, nullptr));
    }
    EXPECT_EQ(0, loop.stop());
}

// Two serving threads and one running timer: the thread timing out on it
// returns with a job that blocks until the timer fired; the other thread must
// take over the timed wait.
TEST(DmTimerThreads, OtherWaiterTakesOverTheTimedWait) {
    for (int round = 0; round < 20; ++round) {
        Loop loop(2);
        const qel_dm_handle h = loop.handle();
        Latch fired_latch;
        qel_dm_timer *t = nullptr;
        ASSERT_EQ(0, qel_dm_timer_register(
                         h, &t, [](qel_dm_handle, qel_dm_timer *, void *l) { static_cast<Latch *>(l)->open(); },
                         &fired_latch));
        const timespec d = ms(30);
        ASSERT_EQ(0, qel_dm_timer_settime(h, t, &d));
        // One thread times out on the timer, the other waits without timeout
        // (unless a slow machine let the timer expire first).
        ASSERT_TRUE(eventually([&] {
            if (fired_latch.is_open()) return true;
            const std::vector<int> waits = qel::test::epoll_wait_timeouts();
            return std::count(waits.begin(), waits.end(), -1) == 1 &&
                   std::count_if(waits.begin(), waits.end(),
                                 [](int t) { return t > 0 && t <= 30; }) == 1;
        }));
        struct Blocked {
            Latch *fired;
            std::atomic<bool> ok{false};
        } blocked{&fired_latch};
        ASSERT_EQ(0, qel_dm_execute(h, [](qel_dm_handle, uint64_t arg, uint64_t) {
            auto *b = reinterpret_cast<Blocked *>(arg);
            b->ok = b->fired->wait();
        }, reinterpret_cast<uint64_t>(&blocked), 0));
        ASSERT_TRUE(eventually([&] { return fired_latch.is_open(); }));
        ASSERT_TRUE(eventually([&] { return blocked.ok.load(); }));
        ASSERT_EQ(0, qel_dm_timer_register(h, &t, nullptr, nullptr));
        EXPECT_EQ(0, loop.stop());
    }
}

// A timer started from another thread while the only serving thread waits
// without timeout wakes it: the wait is recomputed for the new first timer.
TEST(DmTimerThreads, NewFirstTimerWakesTheWaiter) {
    Loop loop(1);
    const qel_dm_handle h = loop.handle();
    auto waiting = [](auto pred) {
        return eventually([&] {
            const std::vector<int> waits = qel::test::epoll_wait_timeouts();
            return std::any_of(waits.begin(), waits.end(), pred);
        });
    };
    ASSERT_TRUE(waiting([](int t) { return t == -1; }));
    static std::atomic<int> fired;
    fired = 0;
    qel_dm_timer *far = nullptr, *near = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h, &far, nothing, nullptr));
    ASSERT_EQ(0, qel_dm_timer_register(h, &near, [](qel_dm_handle, qel_dm_timer *, void *) { fired.fetch_add(1); },
                                       nullptr));
    const timespec hour = ms(3600 * 1000), soon = ms(5);
    ASSERT_EQ(0, qel_dm_timer_settime(h, far, &hour));
    ASSERT_TRUE(waiting([](int t) { return t > 3000 * 1000; }));  // now timing out on the hour
    ASSERT_EQ(0, qel_dm_timer_settime(h, near, &soon));
    EXPECT_TRUE(eventually([] { return fired.load() == 1; }));
    EXPECT_EQ(0, qel_dm_timer_register(h, &far, nullptr, nullptr));
    EXPECT_EQ(0, qel_dm_timer_register(h, &near, nullptr, nullptr));
    EXPECT_EQ(0, loop.stop());
}

// 1..4 serving threads, timers started from an outside thread (some from
// their handlers again): each start fires exactly once.
class DmTimerServers : public ::testing::TestWithParam<int> {};

TEST_P(DmTimerServers, EachStartFiresOnce) {
    Loop loop(GetParam());
    const qel_dm_handle h = loop.handle();
    constexpr int kTimers = 64, kRestarts = 3;
    struct Probe {
        qel_dm_handle h;
        std::atomic<int> runs{0};
    };
    std::vector<Probe> probes(kTimers);
    std::vector<qel_dm_timer *> timers(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        probes[i].h = h;
        ASSERT_EQ(0, qel_dm_timer_register(
                         h, &timers[i],
                         [](qel_dm_handle qdm, qel_dm_timer *self, void *ctx) {
                             auto *p = static_cast<Probe *>(ctx);
                             if (p->runs.fetch_add(1) + 1 < kRestarts) {
                                 const timespec d{0, 100000};
                                 EXPECT_EQ(0, qel_dm_timer_settime(qdm, self, &d));
                             }
                         },
                         &probes[i]));
    }
    for (int i = 0; i < kTimers; ++i) {
        const timespec d{0, long(i % 7) * 1000000L};
        ASSERT_EQ(0, qel_dm_timer_settime(h, timers[i], &d));
    }
    EXPECT_TRUE(eventually([&] {
        for (auto &p : probes)
            if (p.runs.load() < kRestarts) return false;
        return true;
    }));
    // Timers fire in expiry order: once a later one has fired, any extra
    // firing of the others has been dispatched, and stop waits for it.
    Latch sentinel_fired;
    qel_dm_timer *sentinel = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(
                     h, &sentinel,
                     [](qel_dm_handle, qel_dm_timer *, void *l) { static_cast<Latch *>(l)->open(); },
                     &sentinel_fired));
    const timespec later = ms(20);
    ASSERT_EQ(0, qel_dm_timer_settime(h, sentinel, &later));
    ASSERT_TRUE(sentinel_fired.wait());
    EXPECT_EQ(0, loop.stop());
    for (auto &p : probes) EXPECT_EQ(kRestarts, p.runs.load());
}

INSTANTIATE_TEST_SUITE_P(Threads, DmTimerServers, ::testing::Values(1, 2, 3, 4));

// Signals arriving faster than the timed wait's timeout: the wait goes on
// for the time still left (so the timer fires) and records nothing.
TEST(DmTimerThreads, InterruptedWaitKeepsItsDeadline) {
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "signals", 0));
    static std::atomic<bool> fired;
    fired = false;
    qel_dm_timer *t = nullptr;
    ASSERT_EQ(0, qel_dm_timer_register(h, &t, [](qel_dm_handle, qel_dm_timer *, void *) { fired = true; }, nullptr));
    const timespec d = ms(150);
    ASSERT_EQ(0, qel_dm_timer_settime(h, t, &d));
    ErrorMark mark;
    std::atomic<bool> serving{true};
    std::thread server([&] {
        while (!fired.load()) {
            if (qel_dm_wait(h) != 0) break;
            qel_dm_dispatch(h);
        }
        serving = false;
    });
    const pthread_t target = server.native_handle();
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (serving.load() && std::chrono::steady_clock::now() < bound) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fired.load());
    if (!fired.load()) {
        ASSERT_EQ(0, qel_dm_execute(h, [](qel_dm_handle, uint64_t, uint64_t) { fired = true; }, 0, 0));
    }
    server.join();
    EXPECT_EQ(0u, mark.count("epoll_wait interrupted"));
    EXPECT_EQ(0, qel_dm_timer_register(h, &t, nullptr, nullptr));
    EXPECT_EQ(0, qel_dm_destroy(&h));
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
