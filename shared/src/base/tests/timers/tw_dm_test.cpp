// The timer wheel attached to a dispatch manager that one thread serves.
#include <qel/qel_dm.h>
#include <qel/qel_trace_admin.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "trace_test_util.h"

namespace {

using namespace std::chrono_literals;
using qel::test::error_messages;
using qel::test::eventually;
using qel::test::Loop;
using qel::test::ptr_text;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

qel_tw *new_wheel(uint32_t granularity, uint8_t catch_up) {
    qel_tw *w = nullptr;
    EXPECT_EQ(qel_tw_init_wheel(&w, granularity, 1000, 0, QEL_TW_MODE_CALLBACK, nullptr, catch_up),
              0);
    return w;
}

uint32_t tick_of(qel_tw *w) {
    pthread_mutex_lock(&w->mutex);
    const uint32_t t = w->current_tick;
    pthread_mutex_unlock(&w->mutex);
    return t;
}

TEST(TwQdm, AttachDetachResults) {
    Loop q(1, "tw attach");
    qel_tw *w = new_wheel(8, 0);
    ASSERT_EQ(qel_dt_buffer_clear(qel::test::open_error_buffer()), 0);
    EXPECT_EQ(qel_tw_attach_qdm(w, 0), 2);
    EXPECT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    EXPECT_EQ(w->qdm, q.handle());
    EXPECT_EQ(qel_tw_attach_qdm(w, q.handle()), 16);
    EXPECT_EQ(error_messages(),
              (std::vector<std::string>{"TW no qdm to detach", "TW qdm already attached"}));
    EXPECT_EQ(qel_tw_attach_qdm(w, 0), 0);
    EXPECT_EQ(w->qdm, 0u);
    EXPECT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);  // again after a detach
    qel_tw_destroy_wheel(&w);
    // A QDM that is not there refuses the timer.
    qel_tw *other = new_wheel(8, 0);
    EXPECT_EQ(qel_tw_attach_qdm(other, 0x7fff0000u), 22);
    EXPECT_EQ(other->qdm, 0u);
    qel_tw_destroy_wheel(&other);
}

// Timers of an attached wheel expire on the QDM's thread, and a detached
// wheel stops ticking.
TEST(TwQdm, TicksOnTheServingThreadUntilDetached) {
    Loop q(1, "tw ticks");
    qel_tw *w = new_wheel(2, 0);
    struct State {
        std::atomic<int> calls{0};
        std::thread::id where;
    } s;
    qel_tw_timer t{};
    ASSERT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    ASSERT_EQ(qel_tw_timer_start(
                  w, &t, 6,
                  [](qel_tw *, qel_tw_timer *, void *ctx) {
                      auto *st = static_cast<State *>(ctx);
                      st->where = std::this_thread::get_id();
                      st->calls.fetch_add(1);
                  },
                  &s),
              0);
    ASSERT_TRUE(eventually([&] { return s.calls.load() == 1; }));
    EXPECT_EQ(s.where, q.thread_id());
    EXPECT_GE(tick_of(w), 3u);

    qel_dm_timer *timer = w->dm_timer;
    ASSERT_EQ(qel_tw_attach_qdm(w, 0), 0);
    // The QDM timer is gone, so nothing can tick the wheel once the expiry
    // that may be under way has ended.
    timespec left{};
    EXPECT_EQ(qel_dm_timer_gettime(q.handle(), timer, &left), 22);
    q.settle();
    const uint32_t stopped_at = tick_of(w);
    q.settle();
    EXPECT_EQ(tick_of(w), stopped_at);
    qel_tw_destroy_wheel(&w);
}

// Destroying an attached wheel deletes its QDM timer.
TEST(TwQdm, DestroyDetaches) {
    Loop q(1, "tw destroy");
    qel_tw *w = new_wheel(4, 1);
    ASSERT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    qel_dm_timer *timer = w->dm_timer;
    timespec left{};
    EXPECT_NE(qel_dm_timer_gettime(q.handle(), timer, &left), 22);
    qel_tw_destroy_wheel(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(qel_dm_timer_gettime(q.handle(), timer, &left), 22);
    q.run([] {});  // the QDM goes on serving
}

// A job that blocks the QDM's thread for over twelve granularities makes the
// wheel's QDM timer late. With catch-up the next expiry ticks once for every whole
// granularity elapsed; without, it ticks once.
struct Burst {
    qel_tw *w;
    qel_tw_timer timer{};
    uint32_t started_at = 0;
    std::atomic<int64_t> seen{-1};  // the tick once the expiry that fired the timer is over
};

int64_t tick_after_slow_job(bool catch_up) {
    Loop q(1, "tw catch-up");
    Burst b{new_wheel(8, catch_up ? 1 : 0)};
    if (b.w == nullptr) return -1;
    EXPECT_EQ(qel_tw_attach_qdm(b.w, q.handle()), 0);
    q.run([&] {
        // On the serving thread, so no expiry runs between this start and
        // the end of the sleep.
        b.started_at = b.w->current_tick;
        qel_tw_timer_start(
            b.w, &b.timer, 5 * 8,
            [](qel_tw *, qel_tw_timer *, void *ctx) {
                // Still inside the expiry; the job runs once it is over.
                auto *burst = static_cast<Burst *>(ctx);
                qel_dm_execute(
                    burst->w->qdm,
                    [](qel_dm_handle, uint64_t arg, uint64_t) {
                        auto *bb = reinterpret_cast<Burst *>(arg);
                        bb->seen = int64_t(bb->w->current_tick - bb->started_at);
                    },
                    reinterpret_cast<uint64_t>(burst), 0);
            },
            &b);
        std::this_thread::sleep_for(100ms);
    });
    EXPECT_TRUE(eventually([&] { return b.seen.load() >= 0; }));
    qel_tw_destroy_wheel(&b.w);
    return b.seen.load();
}

TEST(TwQdm, CatchUpTicksForEveryWholeGranularityLate) { EXPECT_GE(tick_after_slow_job(true), 10); }

TEST(TwQdm, WithoutCatchUpALateExpiryTicksOnce) {
    const int64_t seen = tick_after_slow_job(false);
    EXPECT_GE(seen, 5);
    EXPECT_LT(seen, 10);
}

// A handler that outlasts the granularity on a catch-up wheel is reported.
TEST(TwQdm, DriftBeyondTheGranularityIsRecorded) {
    Loop q(1, "tw drift");
    qel_tw *w = new_wheel(4, 1);
    std::atomic<bool> done{false};
    qel_tw_timer t{};
    ASSERT_EQ(qel_dt_buffer_clear(qel::test::open_error_buffer()), 0);
    ASSERT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    ASSERT_EQ(qel_tw_timer_start(
                  w, &t, 4,
                  [](qel_tw *, qel_tw_timer *, void *ctx) {
                      std::this_thread::sleep_for(20ms);
                      static_cast<std::atomic<bool> *>(ctx)->store(true);
                  },
                  &done),
              0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    q.run([] {});  // the expiry that ran the handler is over
    const std::string want =
        "TW Wheel drift is greater than the granularity of the wheel. wheel=" + ptr_text(w) +
        " attached to QDM tw drift";
    bool found = false;
    for (const auto &m : error_messages()) found |= m == want;
    EXPECT_TRUE(found);
    qel_tw_destroy_wheel(&w);
}

// Destroy from another thread waits for the handler the QDM is running.
TEST(TwQdm, DestroyWaitsForTheRunningHandler) {
    Loop q(1, "tw destroy wait");
    qel_tw *w = new_wheel(2, 0);
    struct State {
        qel::test::Latch entered, release;
        std::atomic<bool> finished{false};
    } s;
    qel_tw_timer t{};
    ASSERT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    ASSERT_EQ(qel_tw_timer_start(
                  w, &t, 2,
                  [](qel_tw *, qel_tw_timer *, void *ctx) {
                      auto *st = static_cast<State *>(ctx);
                      st->entered.open();
                      st->release.wait();
                      st->finished = true;
                  },
                  &s),
              0);
    ASSERT_TRUE(s.entered.wait());
    std::atomic<pid_t> tid{0};
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        tid = qel::test::thread_tid();
        qel_tw_destroy_wheel(&w);
        destroyed = true;
    });
    ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
    EXPECT_TRUE(qel::test::eventually_blocked(tid.load()));
    EXPECT_FALSE(destroyed.load());  // the handler still runs
    s.release.open();
    destroyer.join();
    EXPECT_TRUE(s.finished.load());
    EXPECT_EQ(w, nullptr);
    q.settle();
}

// A handler on the QDM's thread may destroy its attached wheel.
TEST(TwQdm, HandlerDestroysItsAttachedWheel) {
    Loop q(1, "tw self destroy");
    struct State {
        qel_tw *w;
        std::atomic<bool> done{false};
    } s{new_wheel(2, 1)};
    qel_tw_timer t{};
    ASSERT_EQ(qel_tw_attach_qdm(s.w, q.handle()), 0);
    ASSERT_EQ(qel_tw_timer_start(
                  s.w, &t, 2,
                  [](qel_tw *, qel_tw_timer *, void *ctx) {
                      auto *st = static_cast<State *>(ctx);
                      qel_tw_destroy_wheel(&st->w);
                      st->done = true;
                  },
                  &s),
              0);
    ASSERT_TRUE(eventually([&] { return s.done.load(); }));
    EXPECT_EQ(s.w, nullptr);
    q.run([] {});
}

// The fault this wheel mends: stops, restarts and queries from one thread
// while the QDM ticks the wheel on its own.
TEST(TwQdm, StopAndQueryWhileTheQdmTicks) {
    Loop q(1, "tw threads");
    qel_tw *w = new_wheel(1, 0);
    std::vector<qel_tw_timer> timers(128);
    std::atomic<uint64_t> calls{0};
    static const qel_tw_callback again = [](qel_tw *wheel, qel_tw_timer *t, void *ctx) {
        if (static_cast<std::atomic<uint64_t> *>(ctx)->fetch_add(1) % 2 == 0)
            qel_tw_timer_start(wheel, t, 1, again, ctx);
    };
    ASSERT_EQ(qel_tw_attach_qdm(w, q.handle()), 0);
    const auto end = std::chrono::steady_clock::now() + 300ms;
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        qel_tw_timer *t = &timers[i % timers.size()];
        switch (i % 5) {
            case 0:
            case 1: ASSERT_EQ(qel_tw_timer_start(w, t, 1 + i % 7, again, &calls), 0); break;
            case 2:
            case 3: qel_tw_timer_stop_r(w, t); break;
            default: EXPECT_LE(qel_tw_timer_remaining(w, t), 8u); (void)qel_tw_timer_running(t);
        }
    }
    EXPECT_GT(calls.load(), 0u);
    qel_tw_destroy_wheel(&w);
    for (auto &t : timers) EXPECT_FALSE(qel_tw_timer_running(&t));
}

}  // namespace
