// Watched booleans: deliveries on false-to-true changes, one-shot and
// explicit registrations, and deregistration, destroy and set racing with
// deliveries on serving threads.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "dm_test_util.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::run_job;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

using Served = qel::test::PrivateLoop;

// What a handler saw; the handler's context.
struct Seen {
    static constexpr uint32_t kAlive = 0x5eed;
    std::atomic<uint32_t> alive{kAlive};
    std::atomic<int> calls{0};
    std::atomic<int> after_death{0};  // deliveries that reached a context already given up
    std::atomic<qel_dm_watched_boolean *> last{nullptr};
};

void count(qel_dm_watched_boolean *wb, void *ctx) {
    auto *s = static_cast<Seen *>(ctx);
    if (s->alive.load() != Seen::kAlive) ++s->after_death;
    s->last = wb;
    ++s->calls;
}

// Counts, then sets the boolean back to false as consumers do.
void count_and_reset(qel_dm_watched_boolean *wb, void *ctx) {
    count(wb, ctx);
    (void)qel_dm_watched_boolean_set(wb, 0);
}

class WatchedBoolean : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, loop.create_rc());
        ASSERT_EQ(0, qel_dm_watched_boolean_create("wb", 7, &wb));
    }
    void TearDown() override {
        if (wb != nullptr) {
            EXPECT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
        }
    }
    // Every job queued on the one serving thread before this call has run.
    void flush() { ASSERT_TRUE(run_job(loop.handle(), [] {})); }

    Served loop{1, "wb loop"};
    qel_dm_watched_boolean *wb = nullptr;
    Seen seen;
};

TEST_F(WatchedBoolean, DeliversEachFalseToTrueChangeOnce) {
    ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    flush();
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(wb, seen.last);
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 0));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    flush();
    EXPECT_EQ(2, seen.calls);
    uint8_t v = 0;
    ASSERT_EQ(0, qel_dm_watched_boolean_get(wb, &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0, qel_dm_watched_boolean_get(wb, nullptr));
}

TEST_F(WatchedBoolean, RegisteringATrueBooleanDeliversAtOnce) {
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
    flush();
    EXPECT_EQ(1, seen.calls);
}

TEST_F(WatchedBoolean, OneShotDeliversOnceAndEnds) {
    ASSERT_EQ(0,
              qel_dm_watched_boolean_register_oneshot(loop.handle(), wb, count_and_reset, &seen));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    flush();
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    flush();
    EXPECT_EQ(1, seen.calls);
    // No longer registered: deregistering is refused, registering works.
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_watched_boolean_deregister(loop.handle(), wb));
    EXPECT_EQ(1u, mark.count("QDM109 invalid argument \"qdm\""));
    EXPECT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
    flush();
    EXPECT_EQ(2, seen.calls);  // it was still true
}

// A one-shot handler that registers the boolean again keeps that
// registration: the old one ended before the handler ran.
struct Rearm {
    qel_dm_handle qdm;
    Seen seen;
    int rearm_rc = -1;
};

void rearm(qel_dm_watched_boolean *wb, void *ctx) {
    auto *r = static_cast<Rearm *>(ctx);
    ++r->seen.calls;
    (void)qel_dm_watched_boolean_set(wb, 0);
    r->rearm_rc = qel_dm_watched_boolean_register_oneshot(r->qdm, wb, rearm, r);
}

TEST_F(WatchedBoolean, OneShotHandlerMayRegisterAgain) {
    Rearm r{loop.handle(), {}, -1};
    ASSERT_EQ(0, qel_dm_watched_boolean_register_oneshot(loop.handle(), wb, rearm, &r));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
        flush();
        EXPECT_EQ(0, r.rearm_rc);
    }
    EXPECT_EQ(3, r.seen.calls);
    EXPECT_EQ(16, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
}

// Deliveries already queued when the registration changes are dropped: the
// serving thread is held in a job while the boolean is set and then
// deregistered, or registered anew with another handler.
TEST_F(WatchedBoolean, QueuedDeliveryFollowsTheCurrentRegistration) {
    Seen second;
    for (bool reregister : {false, true}) {
        SCOPED_TRACE(reregister ? "re-registered" : "deregistered");
        seen.calls = 0;
        Latch hold;
        ASSERT_TRUE(qel::test::block_with(loop.handle(), hold));
        ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
        ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
        ASSERT_EQ(0, qel_dm_watched_boolean_deregister(loop.handle(), wb));
        if (reregister) {
            ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &second));
        }
        hold.open();
        flush();
        EXPECT_EQ(0, seen.calls);
        if (reregister) {
            // The new registration found the boolean true and delivered once.
            EXPECT_EQ(1, second.calls);
            ASSERT_EQ(0, qel_dm_watched_boolean_deregister(loop.handle(), wb));
        }
        ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 0));
    }
}

// Destroy cancels a delivery that is queued but has not run; the job finds
// nothing (and reads nothing freed: the sanitizer builds check that).
TEST_F(WatchedBoolean, DestroyCancelsQueuedDelivery) {
    Latch hold;
    ASSERT_TRUE(qel::test::block_with(loop.handle(), hold));
    ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count, &seen));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
    EXPECT_EQ(nullptr, wb);
    ErrorMark mark;
    hold.open();
    flush();
    EXPECT_EQ(0, seen.calls);
    EXPECT_EQ(1u, mark.count("QDM112 invalid argument \"h\""));
}

// Destroy on another thread while the handler runs returns only after the
// handler did, so the caller may free the context then.
struct Slow {
    Latch entered, release;
    std::atomic<bool> returned{false};
};

void slow(qel_dm_watched_boolean *, void *ctx) {
    auto *s = static_cast<Slow *>(ctx);
    s->entered.open();
    s->release.wait();
    s->returned = true;
}

TEST_F(WatchedBoolean, DestroyWaitsForARunningHandler) {
    Slow s;
    ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, slow, &s));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_TRUE(s.entered.wait());
    bool returned_first = false;
    std::atomic<pid_t> destroyer_tid{0};
    std::thread destroyer([&] {
        destroyer_tid = pid_t(syscall(SYS_gettid));
        EXPECT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
        returned_first = s.returned;
    });
    // Destroy is blocked, waiting for the handler.
    EXPECT_TRUE(eventually([&] {
        return destroyer_tid.load() != 0 && qel::test::blocked_on_futex(destroyer_tid.load());
    }));
    s.release.open();
    destroyer.join();
    EXPECT_TRUE(returned_first);
    EXPECT_EQ(nullptr, wb);
}

// Destroy from the boolean's own handler does not wait for itself.
void destroy_self(qel_dm_watched_boolean *wb, void *ctx) {
    auto *s = static_cast<Seen *>(ctx);
    qel_dm_watched_boolean *p = wb;
    if (qel_dm_watched_boolean_destroy(&p) == 0 && p == nullptr) ++s->calls;
    // Gone for every operation from here on.
    if (qel_dm_watched_boolean_get_name(wb) != nullptr) s->after_death = 1;
}

TEST_F(WatchedBoolean, HandlerMayDestroyItsBoolean) {
    ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, destroy_self, &seen));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    flush();
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(0, seen.after_death);
    wb = nullptr;  // destroyed by the handler
}

// Handler-less registration: the thread serving with qel_dm_xdispatch gets
// event 2 and the boolean's event id; qel_dm_dispatch refuses with 95.
TEST(WatchedBooleanXd, ReportsEventTwoWithItsId) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "wb xd", QEL_DM_FLAG_PRIVATE));
    qel_dm_watched_boolean *wb = nullptr;
    ASSERT_EQ(0, qel_dm_watched_boolean_create("xd", 41, &wb));
    ASSERT_EQ(0, qel_dm_watched_boolean_xd_register(h, wb));
    ASSERT_EQ(0, qel_dm_watched_boolean_set_id(wb, 42));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_EQ(0, qel_dm_wait(h));
    uint32_t event = 0, id = 0;
    ASSERT_EQ(0, qel_dm_xdispatch(h, &event, &id));
    EXPECT_EQ(uint32_t(QDM_XD_EVENT_WATCHED_BOOLEAN), event);
    EXPECT_EQ(42u, id);

    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 0));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    ASSERT_EQ(0, qel_dm_wait(h));
    EXPECT_EQ(95, qel_dm_dispatch(h));

    // One-shot explicit: one event, then nothing more.
    ASSERT_EQ(0, qel_dm_watched_boolean_deregister(h, wb));
    ASSERT_EQ(0, qel_dm_watched_boolean_xd_register_oneshot(h, wb));
    ASSERT_EQ(0, qel_dm_wait(h));
    event = 0;
    ASSERT_EQ(0, qel_dm_xdispatch(h, &event, &id));
    EXPECT_EQ(uint32_t(QDM_XD_EVENT_WATCHED_BOOLEAN), event);
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 0));
    ASSERT_EQ(0, qel_dm_watched_boolean_set(wb, 1));
    EXPECT_EQ(11, qel_dm_xdispatch(h, &event, &id));
    EXPECT_EQ(22, qel_dm_watched_boolean_deregister(h, wb));

    EXPECT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

TEST(WatchedBooleanArgs, RefusedWithTheirRecords) {
    qel_dm_watched_boolean *wb = nullptr;
    uint32_t id = 0;
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_watched_boolean_create("x", 0, nullptr));
    EXPECT_EQ(1u, mark.count("QDM100 invalid argument \"p\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_destroy(nullptr));
    EXPECT_EQ(22, qel_dm_watched_boolean_destroy(&wb));
    EXPECT_EQ(2u, mark.count("QDM102 invalid argument \"p\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_set(nullptr, 1));
    EXPECT_EQ(1u, mark.count("QDM103 invalid argument \"h\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_get(nullptr, nullptr));
    EXPECT_EQ(1u, mark.count("QDM104 invalid argument \"h\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_xd_register(1, nullptr));
    EXPECT_EQ(1u, mark.count("QDM105 invalid argument \"h\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_get_id(nullptr, &id));
    EXPECT_EQ(22, qel_dm_watched_boolean_set_id(nullptr, 1));
    EXPECT_EQ(1u, mark.count("QDM110 invalid argument \"h\""));
    EXPECT_EQ(1u, mark.count("QDM111 invalid argument \"h\""));
    EXPECT_EQ(nullptr, qel_dm_watched_boolean_get_name(nullptr));

    // A block that is no boolean has no magic.
    alignas(16) unsigned char junk[256] = {};
    EXPECT_EQ(22, qel_dm_watched_boolean_set(reinterpret_cast<qel_dm_watched_boolean *>(junk), 1));

    ASSERT_EQ(0, qel_dm_watched_boolean_create("args", 3, &wb));
    EXPECT_STREQ("args", qel_dm_watched_boolean_get_name(wb));
    ASSERT_EQ(0, qel_dm_watched_boolean_get_id(wb, &id));
    EXPECT_EQ(3u, id);
    EXPECT_EQ(22, qel_dm_watched_boolean_register(1, wb, nullptr, nullptr));
    EXPECT_EQ(1u, mark.count("QDM107 invalid argument \"handler\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_register(0, wb, count, nullptr));
    EXPECT_EQ(1u, mark.count("QDM106 invalid argument \"qdm\""));
    EXPECT_EQ(22, qel_dm_watched_boolean_deregister(0, wb));
    EXPECT_EQ(22, qel_dm_watched_boolean_deregister(1, nullptr));
    EXPECT_EQ(1u, mark.count("QDM108 invalid argument \"h\""));

    // Same QDM: 16; another: 22.
    qel_dm_handle a = 0, b = 0;
    ASSERT_EQ(0, qel_dm_create(&a, "a", QEL_DM_FLAG_PRIVATE));
    ASSERT_EQ(0, qel_dm_create(&b, "b", QEL_DM_FLAG_PRIVATE));
    ASSERT_EQ(0, qel_dm_watched_boolean_register(a, wb, count, nullptr));
    EXPECT_EQ(16, qel_dm_watched_boolean_xd_register(a, wb));
    EXPECT_EQ(1u, mark.count("QDM QDM wb reg: same qdm already registered"));
    EXPECT_EQ(22, qel_dm_watched_boolean_register_oneshot(b, wb, count, nullptr));
    EXPECT_EQ(1u, mark.count("QDM QDM wb reg: other qdm already registered"));
    EXPECT_EQ(22, qel_dm_watched_boolean_deregister(b, wb));
    EXPECT_EQ(0, qel_dm_watched_boolean_deregister(a, wb));

    // A handle that names no QDM is taken; its delivery is refused.
    ASSERT_EQ(0, qel_dm_watched_boolean_register(0xdead, wb, count, nullptr));
    EXPECT_EQ(22, qel_dm_watched_boolean_set(wb, 1));
    EXPECT_EQ(1u, mark.count("\"qel_dm_execute failed\" invalid argument \"rc\""));
    EXPECT_EQ(0, qel_dm_watched_boolean_deregister(0xdead, wb));

    EXPECT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
    EXPECT_EQ(nullptr, wb);
    EXPECT_EQ(0, qel_dm_destroy(&a));
    EXPECT_EQ(0, qel_dm_destroy(&b));
}

// Setters, a thread that deregisters and registers again, and three serving
// threads delivering, then destroy while deliveries are still coming. After
// destroy returns no handler runs, and none ever saw a context it should
// not have.
TEST(WatchedBooleanRace, SetDeregisterDestroyAgainstDeliveries) {
    for (int round = 0; round < 20; ++round) {
        Served loop(3, "wb race");
        ASSERT_EQ(0, loop.create_rc());
        qel_dm_watched_boolean *wb = nullptr;
        ASSERT_EQ(0, qel_dm_watched_boolean_create("race", 1, &wb));
        Seen seen;
        ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count_and_reset, &seen));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                while (!stop) {
                    // 22 only once destroy has run.
                    const int rc = qel_dm_watched_boolean_set(wb, 1);
                    if (rc != 0) {
                        EXPECT_TRUE(stop);
                        return;
                    }
                }
            });
        }
        // Each registration waits for a delivery before the next cycle: a
        // cycle moves the generation on, and a thread that cycled without
        // pause would void every queued job on an idle machine. The next
        // deregistration still meets the handler running and jobs queued.
        threads.emplace_back([&] {
            while (!stop) {
                if (qel_dm_watched_boolean_deregister(loop.handle(), wb) != 0) return;
                const int before = seen.calls.load();
                if (qel_dm_watched_boolean_register(loop.handle(), wb, count_and_reset, &seen) != 0)
                    return;
                while (!stop && seen.calls.load() == before) std::this_thread::yield();
            }
        });
        ASSERT_TRUE(eventually([&] { return seen.calls >= 50; }));
        // The threads keep using the pointer, so it stays valid memory here;
        // operations on it fail once it is destroyed.
        qel_dm_watched_boolean *victim = wb;
        stop = true;
        for (std::thread &t : threads) t.join();
        ASSERT_EQ(0, qel_dm_watched_boolean_set(victim, 1));
        ASSERT_EQ(0, qel_dm_watched_boolean_destroy(&wb));
        seen.alive = 0;
        // Jobs still queued run now and must deliver nothing.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_job(loop.handle(), [] {}));
        EXPECT_EQ(0, seen.after_death);
        EXPECT_EQ(0, loop.stop());
    }
}

// Destroy from another thread while serving threads deliver and setters
// hammer the boolean through a shared pointer that is itself cleared.
TEST(WatchedBooleanRace, DestroyWhileSettersAndDeliveriesRun) {
    for (int round = 0; round < 20; ++round) {
        Served loop(2, "wb destroy");
        ASSERT_EQ(0, loop.create_rc());
        qel_dm_watched_boolean *wb = nullptr;
        ASSERT_EQ(0, qel_dm_watched_boolean_create("victim", 1, &wb));
        Seen seen;
        ASSERT_EQ(0, qel_dm_watched_boolean_register(loop.handle(), wb, count_and_reset, &seen));
        // Setters run only while they hold the gate; destroy takes it
        // exclusively, so no setter touches the record after it is freed.
        std::mutex gate;
        qel_dm_watched_boolean *shared = wb;
        std::vector<std::thread> setters;
        for (int i = 0; i < 2; ++i) {
            setters.emplace_back([&] {
                for (;;) {
                    std::lock_guard lock(gate);
                    if (shared == nullptr) return;
                    (void)qel_dm_watched_boolean_set(shared, 1);
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return seen.calls >= 20; }));
        {
            std::lock_guard lock(gate);
            ASSERT_EQ(0, qel_dm_watched_boolean_destroy(&shared));
        }
        const int at_destroy = seen.calls;
        seen.alive = 0;
        for (std::thread &t : setters) t.join();
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_job(loop.handle(), [] {}));
        EXPECT_EQ(at_destroy, seen.calls);
        EXPECT_EQ(0, seen.after_death);
        EXPECT_EQ(0, loop.stop());
    }
}

}  // namespace
