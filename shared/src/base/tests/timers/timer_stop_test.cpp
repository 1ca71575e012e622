// Stops of wheel timers and managed-timer leaves across wheels and trees:
// handlers of two wheels, two trees (on two QDMs, or on one QDM with two
// serving threads) or a wheel and a tree that stop each other's timers once
// both are inside all return; such a stop, which does not wait, is final all
// the same (the running handler's own restarts are dropped, the record may
// be freed once it has returned), while a new timer made in the stopped
// one's storage, or the handler's start after one from another thread,
// stands; a
// handler that throws or ends its thread ends the process, with a record
// that says which; and in a forked child a stop, a destroy, a free and a walk
// return although the timer's handler was running on a thread the child
// does not have. A deadlock ends the case's child process by a bound.
#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "test_support.h"
#include "timer_sides.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Latch;
using qel::test::Loop;
using namespace qel::test::timers;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

struct Crossing {
    const char *name;
    void (*make)(Pair &);
    bool moves = false;  // two wheel timers, each restarted on the other's wheel
};

std::string crossing_name(const ::testing::TestParamInfo<Crossing> &info) { return info.param.name; }
void PrintTo(const Crossing &c, std::ostream *os) { *os << c.name; }

class TimerStopCrossing : public ::testing::TestWithParam<Crossing> {};

// Each handler restarts its own timer (on its own wheel, or on the other's,
// so that each wheel holds the timer whose handler the other runs), waits
// until the other handler is inside too, and stops the other's timer:
// neither stop waits for the other handler (which waits in its own stop),
// so both handlers return and both timers end stopped.
TEST_P(TimerStopCrossing, HandlersStoppingEachOtherBothReturn) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            GetParam().make(p);
            Latch inside[2], stopped[2];
            for (int i = 0; i < 2; ++i) {
                p.sides[i]->on_fire = [&p, &inside, &stopped, i] {
                    if (GetParam().moves)
                        static_cast<WheelSide &>(*p.sides[i])
                            .start_on(static_cast<WheelSide &>(*p.sides[1 - i]),
                                      p.sides[i]->restart_ms);
                    else
                        p.sides[i]->restart();
                    inside[i].open();
                    exit_unless(inside[1 - i].wait(kBound), "the other handler never began");
                    p.sides[1 - i]->stop();
                    stopped[i].open();
                };
            }
            p.sides[0]->go();
            p.sides[1]->go();
            for (Latch &s : stopped)
                exit_unless(s.wait(kBound), "a handler's stop of the other's timer never returned");
            for (auto &s : p.sides) {
                EXPECT_FALSE(s->running());
                EXPECT_EQ(s->calls.load(), 1);
            }
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TimerStopCrossing,
    ::testing::Values(
        Crossing{"TwoWheels",
                 [](Pair &p) {
                     p.sides[0] = std::make_unique<WheelSide>();
                     p.sides[1] = std::make_unique<WheelSide>();
                 }},
        Crossing{"TwoWheelsMovingTheirTimersToEachOther",
                 [](Pair &p) {
                     p.sides[0] = std::make_unique<WheelSide>();
                     p.sides[1] = std::make_unique<WheelSide>();
                 },
                 true},
        Crossing{"TwoTreesOnTwoQdms",
                 [](Pair &p) {
                     p.sides[0] = std::make_unique<TreeSide>(p.loop());
                     p.sides[1] = std::make_unique<TreeSide>(p.loop());
                 }},
        Crossing{"TwoTreesOnOneQdmWithTwoThreads",
                 [](Pair &p) {
                     const qel_dm_handle qdm = p.loop(2);
                     p.sides[0] = std::make_unique<TreeSide>(qdm);
                     p.sides[1] = std::make_unique<TreeSide>(qdm);
                 }},
        Crossing{"WheelAndTree",
                 [](Pair &p) {
                     p.sides[0] = std::make_unique<WheelSide>();
                     p.sides[1] = std::make_unique<TreeSide>(p.loop());
                 }}),
    crossing_name);

// ---- A stop or free inside a handler is final -------------------------------

// What a handler on another thread does to the timer while its handler runs.
// kMovesHere: a reschedule onto the stopper's own wheel.
enum class Stopper { kStops, kFrees, kReschedules, kMovesHere };
// What the timer's handler does to it once that has returned.
enum class Own { kRestarts, kRenews, kReschedules };

// The start that stands in a case is for this long, as is a restart that
// must be dropped (so that one left standing would soon show); a start that
// a later one replaces is far off.
constexpr uint32_t kStandingMs = 1;
constexpr uint32_t kReplacedMs = 60000;

struct FinalCase {
    const char *name;
    // sides[0]: the timer stopped while its handler runs; sides[1]: a wheel
    // timer whose handler, on another thread, stops, frees or reschedules it.
    void (*make)(Pair &);
    Stopper stopper;
    Own own;
    // A start of the handler's stands: after the stopper's reschedule (the
    // later start wins), or of its new timer.
    bool stands() const {
        return stopper == Stopper::kReschedules || stopper == Stopper::kMovesHere ||
               own == Own::kRenews;
    }
};

std::string final_name(const ::testing::TestParamInfo<FinalCase> &info) { return info.param.name; }
void PrintTo(const FinalCase &c, std::ostream *os) { *os << c.name; }

class TimerStopIsFinal : public ::testing::TestWithParam<FinalCase> {};

void two_wheels(Pair &p) {
    p.sides[0] = std::make_unique<WheelSide>();
    p.sides[1] = std::make_unique<WheelSide>();
}

void leaf_and_wheel(Pair &p) {
    p.sides[0] = std::make_unique<TreeSide>(p.loop());
    p.sides[1] = std::make_unique<WheelSide>();
}

// A handler on another thread stops, frees or reschedules the timer while
// the timer's own handler runs: that does not wait. The timer's handler, let
// go only once the other has returned, then restarts its timer, which does
// nothing after a stop or free, as a stop that waited would have undone it;
// or it makes a new timer in the same storage, which is not the stopped one
// and runs; or, after the other's reschedule, it reschedules the timer
// itself, and that later start wins. Where nothing stands, the stopping
// handler frees the record right after the timer's handler is done (a freed
// leaf is released by the walk itself); served on, the wheel or tree
// neither runs the timer again nor touches the record. Where a start
// stands, the timer is running when its handler returns, and is called
// once more at that start's delay.
TEST_P(TimerStopIsFinal, RestartByTheRunningHandlerIsDropped) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            const FinalCase &c = GetParam();
            Pair p;
            c.make(p);
            Side &stopped = *p.sides[0];
            Side &stopper = *p.sides[1];
            stopped.restart_ms = kStandingMs;
            Latch inside, stop_returned, returning, done;
            std::atomic<bool> still_running{false};
            stopped.on_fire = [&] {
                if (stopped.calls.load() > 1) return;  // the start that stood
                inside.open();
                exit_unless(stop_returned.wait(kBound), "the stop never returned");
                switch (c.own) {
                case Own::kRestarts: stopped.restart(); break;
                case Own::kRenews: stopped.renew(); break;
                case Own::kReschedules: stopped.reschedule(kStandingMs); break;
                }
                // No other thread serves the timer while this handler runs.
                still_running = stopped.running();
                returning.open();
            };
            stopper.on_fire = [&] {
                switch (c.stopper) {
                case Stopper::kStops: stopped.stop(); break;
                case Stopper::kFrees: stopped.free_record(); break;
                case Stopper::kReschedules: stopped.reschedule(kReplacedMs); break;
                case Stopper::kMovesHere:
                    stopped.stop();
                    static_cast<WheelSide &>(stopped).start_on(static_cast<WheelSide &>(stopper),
                                                               kReplacedMs);
                    break;
                }
                stop_returned.open();
                exit_unless(returning.wait(kBound), "the stopped timer's handler never went on");
                if (c.stopper == Stopper::kStops && !c.stands()) stopped.free_record();
                done.open();
            };
            stopped.go();
            exit_unless(inside.wait(kBound), "the timer's handler never began");
            stopper.go();
            exit_unless(done.wait(kBound), "the stopping handler never ended");
            EXPECT_EQ(still_running.load(), c.stands());
            if (c.stands()) {
                EXPECT_TRUE(stopped.served_to(2));
            }
            stopper.serve_on();
            stopped.serve_on();
            EXPECT_EQ(stopped.calls.load(), c.stands() ? 2 : 1);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TimerStopIsFinal,
    ::testing::Values(
        FinalCase{"TwoWheels", two_wheels, Stopper::kStops, Own::kRestarts},
        FinalCase{"OneWheelTickedByTwoThreads",
                  [](Pair &p) {
                      auto wheel = std::make_unique<WheelSide>();
                      p.sides[1] = std::make_unique<WheelSide>(wheel.get());
                      p.sides[0] = std::move(wheel);
                  },
                  Stopper::kStops, Own::kRestarts},
        FinalCase{"LeafStoppedFromAWheelHandler", leaf_and_wheel, Stopper::kStops, Own::kRestarts},
        FinalCase{"LeafFreedFromAWheelHandler", leaf_and_wheel, Stopper::kFrees, Own::kRestarts},
        FinalCase{"NewWheelTimerInTheStoppedOnesStorage", two_wheels, Stopper::kStops,
                  Own::kRenews},
        FinalCase{"NewLeafInTheStoppedOnesStorage", leaf_and_wheel, Stopper::kStops,
                  Own::kRenews},
        FinalCase{"WheelRescheduledByTheStopperThenByItsHandler", two_wheels,
                  Stopper::kReschedules, Own::kReschedules},
        FinalCase{"LeafRescheduledByTheStopperThenByItsHandler", leaf_and_wheel,
                  Stopper::kReschedules, Own::kReschedules},
        // The handler's reschedule brings the timer back to its own wheel.
        FinalCase{"WheelMovedByTheStopperThenRescheduledByItsHandler", two_wheels,
                  Stopper::kMovesHere, Own::kReschedules}),
    final_name);

// A leaf freed from a wheel handler while its own handler starts it again
// and again, in no set order: each start comes before the free (which then
// stops the leaf) or does nothing. Under ThreadSanitizer every read a start
// makes of the leaf before taking its tree's lock is ordered with the free.
TEST(TimerStopIsFinalUnordered, LeafFreedWhileItsHandlerRestartsIt) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            leaf_and_wheel(p);
            Side &stopped = *p.sides[0];
            Side &stopper = *p.sides[1];
            stopped.restart_ms = 1;
            Latch inside, done;
            std::atomic<bool> freed{false};  // relaxed: orders nothing
            stopped.on_fire = [&] {
                inside.open();
                for (int after = 0; after < 200;) {
                    stopped.restart();
                    if (freed.load(std::memory_order_relaxed)) ++after;
                }
            };
            stopper.on_fire = [&] {
                stopped.free_record();
                freed.store(true, std::memory_order_relaxed);
                done.open();
            };
            stopped.go();
            exit_unless(inside.wait(kBound), "the timer's handler never began");
            stopper.go();
            exit_unless(done.wait(kBound), "the freeing handler never ended");
            stopper.serve_on();
            stopped.serve_on();
            EXPECT_EQ(stopped.calls.load(), 1);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// ---- Handlers that do not return ---------------------------------------------

struct EscapeCase {
    const char *name;
    bool tree;
    bool ends_thread;  // pthread_exit; else a throw
    bool unwinding;    // a wheel ticked while an exception unwinds its thread
    const char *what() const { return ends_thread ? "ended its thread" : "threw"; }
};

std::string escape_name(const ::testing::TestParamInfo<EscapeCase> &info) { return info.param.name; }
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class TimerHandlerEscape : public ::testing::TestWithParam<EscapeCase> {};

// A handler that throws or ends its thread would leave its tick's or walk's
// frame behind on a stack that is gone, for a later stop to read: the
// process ends at the handler's boundary instead, with a record that says
// which, also where an exception from outside was already unwinding.
TEST_P(TimerHandlerEscape, EndsTheProcessWithARecord) {
    const qel::test::ErrorMark mark;
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            if (GetParam().tree)
                p.sides[0] = std::make_unique<TreeSide>(p.loop());
            else
                p.sides[0] = std::make_unique<WheelSide>(
                    nullptr, GetParam().unwinding ? WheelSide::Tick::kWhileUnwinding
                                                  : WheelSide::Tick::kPlain);
            Side &side = *p.sides[0];
            Latch entered;
            side.on_fire = [&entered] {
                entered.open();
                if (GetParam().ends_thread) pthread_exit(nullptr);
                throw std::runtime_error("out of a timer handler");
            };
            side.go();
            exit_unless(entered.wait(kBound), "the handler never began");
            // Waits for the serving thread to be past the handler: reached
            // only when the process outlived it.
            side.serve_on();
            side.stop();
        },
        30s);
    EXPECT_EQ(child.signal, SIGABRT) << qel::test::describe(child);
    EXPECT_EQ(mark.count("handlers must return"), 1u);
    EXPECT_EQ(mark.count(GetParam().what()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerHandlerEscape,
                         ::testing::Values(
                             EscapeCase{"WheelThrows", false, false, false},
                             EscapeCase{"WheelEndsItsThread", false, true, false},
                             EscapeCase{"TreeThrows", true, false, false},
                             EscapeCase{"TreeEndsItsThread", true, true, false},
                             EscapeCase{"WheelThrowsWhileUnwinding", false, false, true},
                             EscapeCase{"WheelEndsItsThreadWhileUnwinding", false, true, true}),
                         escape_name);

// A leaf freed from inside another tree's handler while its own handler
// runs: the free does not wait, and a later stop of its tree from an
// ordinary thread still waits for that handler (and reads nothing freed).
TEST(TimerStopFromAnotherTree, FreedLeafStillHoldsBackAStopOfItsTree) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            auto *held = new TreeSide(p.loop());
            auto *freeing = new TreeSide(p.loop());
            p.sides[0].reset(held);
            p.sides[1].reset(freeing);
            Latch entered, release, freed;
            std::atomic<uint64_t> seq{0}, handler_returned{0}, stop_returned{0};
            held->on_fire = [&] {
                entered.open();
                release.wait(3 * kBound);  // longer than a free that waits is given
                handler_returned = ++seq;
            };
            freeing->on_fire = [&] {
                held->free_leaf();
                freed.open();
            };
            held->go();
            exit_unless(entered.wait(kBound), "the held handler never began");
            freeing->go();
            exit_unless(freed.wait(kBound), "the free waited for the other tree's handler");
            std::atomic<pid_t> tid{0};
            std::thread stopper([&] {
                tid = qel::test::thread_tid();
                held->stop_tree();
                stop_returned = ++seq;
            });
            EXPECT_TRUE(qel::test::eventually([&] {
                return stop_returned.load() != 0 ||
                       (tid.load() != 0 && qel::test::blocked_on_futex(tid.load()));
            }));
            release.open();
            stopper.join();
            p.loops[0]->settle();  // the walk is over
            EXPECT_LT(handler_returned.load(), stop_returned.load());
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// ---- A node made afresh on another tree while a walk names it ---------------

// A handler destroys its own wheel, makes a new one and starts its timer
// there. A plain thread's stop of the timer waits for that handler all the
// same, whether it began before the destroy (naming the old wheel, in which
// it waited until the destroy began) or after the new start (naming the new
// wheel); the handler's later start of the timer does nothing, and once both
// have returned the record may be freed.
class TimerStopAfterItsWheelIsRemade : public ::testing::TestWithParam<bool> {};

TEST_P(TimerStopAfterItsWheelIsRemade, WaitsForTheHandlerAndDropsItsStart) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            struct State {
                bool stop_first = GetParam();
                qel_tw *first = nullptr;
                qel_tw *second = nullptr;
                std::unique_ptr<qel_tw_timer> timer = std::make_unique<qel_tw_timer>();
                std::atomic<int> calls{0};
                std::atomic<uint64_t> seq{0}, handler_returned{0};
                std::unique_ptr<Unawaited> stop;
                void stop_on(qel_tw *w) {
                    stop = std::make_unique<Unawaited>(
                        seq, [this, w] { qel_tw_timer_stop_r(w, timer.get()); });
                }
            } st;
            const qel_tw_callback handler = [](qel_tw *, qel_tw_timer *t, void *ctx) {
                auto &s = *static_cast<State *>(ctx);
                if (++s.calls > 1) return;
                qel_tw_callback self = t->callback;
                if (s.stop_first) s.stop_on(s.first);
                qel_tw_destroy_wheel(&s.first);
                EXPECT_EQ(
                    qel_tw_init_wheel(&s.second, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
                EXPECT_EQ(qel_tw_timer_start(s.second, t, 200, self, ctx), 0);
                if (!s.stop_first) s.stop_on(s.second);
                EXPECT_EQ(qel_tw_timer_start(s.second, t, 1, self, ctx), 0);
                s.handler_returned = ++s.seq;
            };
            ASSERT_EQ(qel_tw_init_wheel(&st.first, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
            ASSERT_EQ(qel_tw_timer_start(st.first, st.timer.get(), 1, handler, &st), 0);
            std::thread([w = st.first] { qel_tw_tick(w); }).join();
            ASSERT_NE(st.stop, nullptr);
            EXPECT_GT(st.stop->join(), st.handler_returned.load());
            EXPECT_FALSE(qel_tw_timer_running(st.timer.get()));
            st.timer.reset();
            for (int i = 0; i < 4; ++i) EXPECT_EQ(qel_tw_tick(st.second), 0);
            EXPECT_EQ(st.calls.load(), 1);
            qel_tw_destroy_wheel(&st.second);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

INSTANTIATE_TEST_SUITE_P(Orders, TimerStopAfterItsWheelIsRemade, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "StopBeforeTheDestroy"
                                                           : "StopAfterTheNewStart");
                         });

// A stop naming a wheel that does not hold the timer waits in the timer's own
// wheel for its handler; the named wheel, destroyed meanwhile (the stop is
// not in flight there), is not touched again.
TEST(TimerStopNamingAnotherWheel, DoesNotTouchItAfterWaiting) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            qel_tw *named = nullptr;
            qel_tw *own = nullptr;
            ASSERT_EQ(qel_tw_init_wheel(&named, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
            ASSERT_EQ(qel_tw_init_wheel(&own, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
            struct State {
                Latch inside, release;
                std::atomic<uint64_t> seq{0}, handler_returned{0};
            } st;
            qel_tw_timer timer{};
            ASSERT_EQ(qel_tw_timer_start(
                          own, &timer, 1,
                          [](qel_tw *, qel_tw_timer *, void *ctx) {
                              auto &s = *static_cast<State *>(ctx);
                              s.inside.open();
                              exit_unless(s.release.wait(kBound), "never released");
                              s.handler_returned = ++s.seq;
                          },
                          &st),
                      0);
            std::thread ticker([own] { qel_tw_tick(own); });
            exit_unless(st.inside.wait(kBound), "the handler never began");
            Unawaited stop(st.seq, [named, &timer] { qel_tw_timer_stop_r(named, &timer); });
            qel_tw_destroy_wheel(&named);
            st.release.open();
            ticker.join();
            EXPECT_GT(stop.join(), st.handler_returned.load());
            EXPECT_FALSE(qel_tw_timer_running(&timer));
            qel_tw_destroy_wheel(&own);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// A plain thread's stop of a leaf waits for the leaf's handler, which makes
// a new leaf in its storage on another tree and starts it there. Once the
// handler has returned, the stop does not stop again what the storage now
// holds: a leaf of the other tree, which that tree runs.
TEST(TimerStopOfANodeMadeAfresh, WaitingStopLeavesTheNewLeafOfAnotherTreeAlone) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            auto *side = new TreeSide(p.loop());
            p.sides[0].reset(side);
            side->add_second();
            Latch inside, go_on;
            std::atomic<uint64_t> seq{0}, handler_returned{0};
            side->on_fire = [&] {
                if (side->calls.load() > 1) return;
                inside.open();
                exit_unless(go_on.wait(kBound), "the stop never began");
                side->renew_there();
                side->start_in(50);
                handler_returned = ++seq;
            };
            side->go();
            exit_unless(inside.wait(kBound), "the handler never began");
            Unawaited stop(seq, [side] { side->stop(); });
            go_on.open();
            EXPECT_GT(stop.join(), handler_returned.load());
            EXPECT_TRUE(side->running());
            EXPECT_EQ(side->leaf_place(), 1);
            EXPECT_TRUE(side->served_to(2));
            EXPECT_EQ(side->place.load(), 1);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// A leaf's handler frees it (its tree's walk then names the leaf's parent)
// and makes a new parent in the parent's storage on another tree, which it
// then frees. A stop of the first tree from a plain thread reads nothing of
// that storage and still waits for the handler.
TEST(TimerStopOfANodeMadeAfresh, StopOfTheFirstTreeReadsNothingOfTheParent) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Loop loop;
            qel_mgd_timer *first = qel_mgd_timer_tree_alloc();
            qel_mgd_timer *second = qel_mgd_timer_tree_alloc();
            qel_mgd_timer *parent = qel_mgd_timer_parent_alloc(first, nullptr);
            qel_mgd_timer *leaf = qel_mgd_timer_leaf_alloc(first, parent, 0, nullptr);
            exit_unless(first != nullptr && second != nullptr && parent != nullptr &&
                            leaf != nullptr,
                        "no tree");
            std::atomic<uint64_t> seq{0}, handler_returned{0};
            std::unique_ptr<Unawaited> stop;
            static std::function<void()> on_fire;
            on_fire = [&] {
                EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf), 0);
                auto *storage = reinterpret_cast<qel_mgd_timer_parent *>(parent);
                EXPECT_EQ(qel_mgd_timer_parent_init(second, nullptr, storage), 0);
                EXPECT_EQ(qel_mgd_timer_parent_free(&parent), 0);
                stop = std::make_unique<Unawaited>(
                    seq, [first] { EXPECT_EQ(qel_mgd_timer_tree_stop(first), 0); });
                handler_returned = ++seq;
            };
            EXPECT_EQ(qel_mgd_timer_attach_qdm(first, loop.handle(),
                                               [](qel_mgd_timer *, qel_mgd_timer *, void *) {
                                                   on_fire();
                                               }),
                      0);
            EXPECT_EQ(qel_mgd_timer_leaf_start(leaf, 1), 0);
            exit_unless(qel::test::eventually([&] { return handler_returned.load() != 0; }),
                        "the handler never returned");
            EXPECT_GT(stop->join(), handler_returned.load());
            loop.settle();
            EXPECT_EQ(qel_mgd_timer_tree_free(&second), 0);
            EXPECT_EQ(qel_mgd_timer_tree_free(&first), 0);
        },
        60s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// ---- fork() while a handler runs -------------------------------------------

struct ForkCase {
    const char *name;
    bool tree;
    bool stop_waiting;  // another thread waits in a stop of the timer at the fork
    bool moved = false;  // the handler moved its wheel timer to a second wheel
};

std::string fork_name(const ::testing::TestParamInfo<ForkCase> &info) { return info.param.name; }
void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class TimerStopAfterFork : public ::testing::TestWithParam<ForkCase> {};

// The process forks while the timer's handler (which restarted it, on its
// wheel or on a second one) holds its serving thread. The child has no such
// thread: there its stop unlinks the timer and returns, and destroying the
// wheels or freeing the tree returns too. The parent's handler, released
// afterwards, ends as usual.
TEST_P(TimerStopAfterFork, StopInTheChildReturns) {
    Pair p;
    std::unique_ptr<Side> &side = p.sides[0];
    WheelSide *wheel = nullptr;
    if (GetParam().tree) {
        side = std::make_unique<TreeSide>(p.loop());
    } else {
        side = std::make_unique<WheelSide>();
        wheel = static_cast<WheelSide *>(side.get());
        wheel->add_second();
    }
    Latch entered, release;
    side->on_fire = [&] {
        if (GetParam().moved)
            wheel->start_there(side->restart_ms);
        else
            side->restart();
        entered.open();
        release.wait();
    };
    side->go();
    ASSERT_TRUE(entered.wait());
    std::atomic<pid_t> stopper_tid{0};
    std::thread stopper;
    if (GetParam().stop_waiting) {
        stopper = std::thread([&] {
            stopper_tid = qel::test::thread_tid();
            side->stop();
        });
        ASSERT_TRUE(qel::test::eventually([&] {
            return stopper_tid.load() != 0 && qel::test::blocked_on_futex(stopper_tid.load());
        }));
    }
    const qel::test::ChildResult child = qel::test::run_in_child(
        [&] {
            // A stop waiting in the parent has unlinked the restart already.
            EXPECT_EQ(side->running(), !GetParam().stop_waiting);
            side->stop();
            EXPECT_FALSE(side->running());
            side->release();
        },
        30s);
    release.open();
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
    EXPECT_EQ(side->calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerStopAfterFork,
                         ::testing::Values(ForkCase{"Wheel", false, false},
                                           ForkCase{"WheelWithAStopWaiting", false, true},
                                           ForkCase{"WheelMovedAway", false, false, true},
                                           ForkCase{"WheelMovedAwayWithAStopWaiting", false,
                                                    true, true},
                                           ForkCase{"Tree", true, false},
                                           ForkCase{"TreeWithAStopWaiting", true, true}),
                         fork_name);

// A tree free waits for its tree's firing on a condition all trees share; a
// child forked meanwhile has that waiter counted but not its thread. There,
// frees that wait for a firing of their own tree, one after another, all
// return: a broadcast that waits for the missing waiter never would.
TEST(TimerTreeFreeAfterFork, FreesWaitingForAFiringReturnInTheChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    // A tree whose handler has freed its leaf and holds the firing; a free
    // of the tree on another thread waits for that firing to end.
    struct HeldFree {
        Pair p;
        TreeSide *side;
        Latch inside, release, freed;
        std::atomic<pid_t> tid{0};
        std::thread freeing;

        HeldFree() : side(new TreeSide(p.loop())) {
            p.sides[0].reset(side);
            side->on_fire = [this] {
                side->free_leaf();
                inside.open();
                release.wait(kBound);
            };
        }
        // True once the free waits for the handler.
        bool hold() {
            side->go();
            if (!inside.wait(kBound)) return false;
            freeing = std::thread([this] {
                tid = qel::test::thread_tid();
                side->release();
                freed.open();
            });
            return qel::test::eventually(
                [this] { return tid.load() != 0 && qel::test::blocked_on_futex(tid.load()); });
        }
        ~HeldFree() {
            release.open();
            if (freeing.joinable()) freeing.join();
        }
    };
    HeldFree parent;
    ASSERT_TRUE(parent.hold());
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            for (int round = 0; round < 2; ++round) {
                HeldFree held;
                exit_unless(held.hold(), "a free in the child never waited");
                held.release.open();
                exit_unless(held.freed.wait(kBound), round == 0 ? "the first free never returned"
                                                                : "the second free never returned");
            }
        },
        60s);
    parent.release.open();
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
}

// A leaf freed from a wheel handler while its own handler holds the walk is
// left for that walk to free. A child forked meanwhile has no such walk: a
// walk of the same tree there frees nothing it delivers, and the leaf it
// ran stays the child's to free.
TEST(TimerTreeWalkAfterFork, FreesNoLeafOfTheWalkTheChildLacks) {
    Pair p;
    auto *held = new TreeSide(p.loop());
    auto *freeing = new WheelSide();
    p.sides[0].reset(held);
    p.sides[1].reset(freeing);
    Latch entered, release, freed;
    held->on_fire = [&] {
        entered.open();
        release.wait(kBound);
    };
    freeing->on_fire = [&] {
        held->free_leaf();
        freed.open();
    };
    held->go();
    ASSERT_TRUE(entered.wait(kBound));
    freeing->go();
    ASSERT_TRUE(freed.wait(kBound));
    const qel::test::ChildResult child = qel::test::run_in_child(
        [held] {
            held->on_fire = [] {};
            qel_mgd_timer *tree = held->tree();
            qel_mgd_timer *leaf = qel_mgd_timer_leaf_alloc(tree, nullptr, 0, held);
            exit_unless(leaf != nullptr, "no leaf");
            ASSERT_EQ(qel_mgd_timer_leaf_start(leaf, 1), 0);
            ASSERT_TRUE(qel::test::eventually(
                [leaf] { return !qel_mgd_timer_leaf_running_and_sleeping(leaf); }));
            // The child serves no QDM: its firing is called as the QDM would.
            auto *t = reinterpret_cast<qel_mgd_timer_tree *>(tree);
            qdm_timer_handler(t->qdm, t->qdm_timer, tree);
            EXPECT_EQ(held->calls.load(), 2);
            EXPECT_FALSE(qel_mgd_timer_leaf_running(leaf));
            EXPECT_EQ(qel_mgd_timer_leaf_get_context(leaf), held);
            EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf), 0);
        },
        30s);
    release.open();
    EXPECT_TRUE(child.ok()) << qel::test::describe(child);
    p.loops[0]->settle();  // the parent's walk is over
    EXPECT_EQ(held->calls.load(), 1);
}

class TimerStopForkInHandler : public ::testing::TestWithParam<bool> {};

// A fork from inside the timer's handler: the child goes on in that handler
// on the forking thread, which the child has, so there a stop on another
// thread still waits until the handler has returned. The stopping thread
// ends the child: 0 when its stop returned after the handler.
TEST_P(TimerStopForkInHandler, StopInTheChildWaitsForTheForkingThread) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
    Pair p;
    std::unique_ptr<Side> &side = p.sides[0];
    if (GetParam())
        side = std::make_unique<TreeSide>(p.loop());
    else
        side = std::make_unique<WheelSide>();
    const pid_t parent = getpid();
    std::atomic<pid_t> child{0};
    std::atomic<bool> handler_returning{false};
    Latch forked;
    side->on_fire = [&] {
        const pid_t pid = fork();
        if (pid != 0) {
            child = pid;
            forked.open();
            return;
        }
        std::atomic<pid_t> tid{0};
        std::thread([&] {
            tid = qel::test::thread_tid();
            side->stop();
            _exit(handler_returning.load() ? 0 : 1);
        }).detach();
        // A stop that does not wait ends the child with 1 meanwhile.
        if (!qel::test::eventually([&] {
                return tid.load() != 0 && qel::test::blocked_on_futex(tid.load());
            }))
            _exit(2);
        handler_returning = true;
    };
    side->go();
    ASSERT_TRUE(forked.wait());
    ASSERT_EQ(getpid(), parent);
    int status = 0;
    ASSERT_TRUE(qel::test::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }))
        << "the child's stop never returned";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerStopForkInHandler, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Tree" : "Wheel");
                         });

}  // namespace
