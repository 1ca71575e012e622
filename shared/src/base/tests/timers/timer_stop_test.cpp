// Stops of wheel timers and managed-timer leaves across wheels and trees:
// handlers of two wheels, two trees (on two QDMs, or on one QDM with two
// serving threads) or a wheel and a tree that stop each other's timers once
// both are inside all return; and in a forked child a stop, a destroy and a
// free return although the timer's handler was running on a thread the
// child does not have. A deadlock ends the case's child process by a bound.
#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Latch;
using qel::test::Loop;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// Far beyond what the cases take when nothing deadlocks.
constexpr auto kBound = 20s;

// Ends the child process at once when ok is false: threads stuck in a
// deadlock would keep the destructors waiting for ever.
void exit_unless(bool ok, const char *what) {
    if (ok) return;
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

// One timer of either kind whose handler runs on a thread of its own
// serving (a wheel's ticking thread, a QDM's serving thread) and calls
// on_fire.
class Side {
public:
    virtual ~Side() = default;
    // Starts the timer to be due at once and lets it be served.
    virtual void go() = 0;
    // Starts it again, far off.
    virtual void restart() = 0;
    // The stop that waits for a handler under way: stop_r or a leaf stop.
    virtual void stop() = 0;
    virtual bool running() = 0;
    // Releases the timer without waiting for a thread that serves it (in a
    // child that has no such thread): destroy the wheel, free leaf and tree.
    virtual void release() = 0;

    std::function<void()> on_fire;
    std::atomic<int> calls{0};

protected:
    void fired() {
        ++calls;
        on_fire();
    }
};

// A callback wheel of 1 ms ticks, ticked once per go() on a thread of its own.
class WheelSide : public Side {
public:
    WheelSide() { EXPECT_EQ(qel_tw_init_wheel(&w_, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0); }
    ~WheelSide() override {
        if (ticker_.joinable()) ticker_.join();
        release();
    }
    void go() override {
        ASSERT_EQ(qel_tw_timer_start(w_, &t_, 1, callback, this), 0);
        ticker_ = std::thread([w = w_] { qel_tw_tick(w); });
    }
    void restart() override { EXPECT_EQ(qel_tw_timer_start(w_, &t_, 60000, callback, this), 0); }
    void stop() override { qel_tw_timer_stop_r(w_, &t_); }
    bool running() override { return qel_tw_timer_running(&t_); }
    void release() override {
        if (w_ != nullptr) qel_tw_destroy_wheel(&w_);
    }

private:
    static void callback(qel_tw *, qel_tw_timer *, void *ctx) { static_cast<WheelSide *>(ctx)->fired(); }

    qel_tw *w_ = nullptr;
    qel_tw_timer t_{};
    std::thread ticker_;
};

// A tree with one leaf, attached to a QDM that others serve.
class TreeSide : public Side {
public:
    explicit TreeSide(qel_dm_handle qdm) {
        tree_ = qel_mgd_timer_tree_alloc();
        leaf_ = qel_mgd_timer_leaf_alloc(tree_, nullptr, 0, this);
        EXPECT_EQ(qel_mgd_timer_attach_qdm(tree_, qdm, handler), 0);
    }
    ~TreeSide() override { release(); }
    void go() override { ASSERT_EQ(qel_mgd_timer_leaf_start(leaf_, 1), 0); }
    void restart() override { EXPECT_EQ(qel_mgd_timer_leaf_start(leaf_, 60000), 0); }
    void stop() override { EXPECT_EQ(qel_mgd_timer_leaf_stop(leaf_), 0); }
    bool running() override { return qel_mgd_timer_leaf_running(leaf_); }
    void free_leaf() { EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf_), 0); }
    void stop_tree() { EXPECT_EQ(qel_mgd_timer_tree_stop(tree_), 0); }
    void release() override {
        if (leaf_ != nullptr) {
            EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf_), 0);
        }
        if (tree_ != nullptr) {
            EXPECT_EQ(qel_mgd_timer_tree_free(&tree_), 0);
        }
    }

private:
    static void handler(qel_mgd_timer *, qel_mgd_timer *, void *ctx) {
        static_cast<TreeSide *>(ctx)->fired();
    }

    qel_mgd_timer *tree_ = nullptr;
    qel_mgd_timer *leaf_ = nullptr;
};

// The QDMs (destroyed last) and the two sides of a case.
struct Pair {
    std::vector<std::unique_ptr<Loop>> loops;
    std::unique_ptr<Side> sides[2];

    qel_dm_handle loop(int threads = 1) {
        loops.push_back(std::make_unique<Loop>(threads));
        return loops.back()->handle();
    }
    ~Pair() {
        for (auto &s : sides) s.reset();
    }
};

struct Crossing {
    const char *name;
    void (*make)(Pair &);
};

std::string crossing_name(const ::testing::TestParamInfo<Crossing> &info) { return info.param.name; }
void PrintTo(const Crossing &c, std::ostream *os) { *os << c.name; }

class TimerStopCrossing : public ::testing::TestWithParam<Crossing> {};

// Each handler restarts its own timer, waits until the other handler is
// inside too, and stops the other's timer: neither stop waits for the
// other handler (which waits in its own stop), so both handlers return and
// both timers end stopped.
TEST_P(TimerStopCrossing, HandlersStoppingEachOtherBothReturn) {
    const qel::test::ChildResult child = qel::test::run_in_child(
        [] {
            Pair p;
            GetParam().make(p);
            Latch inside[2], stopped[2];
            for (int i = 0; i < 2; ++i) {
                p.sides[i]->on_fire = [&p, &inside, &stopped, i] {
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

// ---- fork() while a handler runs -------------------------------------------

struct ForkCase {
    const char *name;
    bool tree;
    bool stop_waiting;  // another thread waits in a stop of the timer at the fork
};

std::string fork_name(const ::testing::TestParamInfo<ForkCase> &info) { return info.param.name; }
void PrintTo(const ForkCase &c, std::ostream *os) { *os << c.name; }

class TimerStopAfterFork : public ::testing::TestWithParam<ForkCase> {};

// The process forks while the timer's handler (which restarted it) holds its
// serving thread. The child has no such thread: there its stop unlinks the
// timer and returns, and destroying the wheel or freeing the tree returns
// too. The parent's handler, released afterwards, ends as usual.
TEST_P(TimerStopAfterFork, StopInTheChildReturns) {
    Pair p;
    std::unique_ptr<Side> &side = p.sides[0];
    if (GetParam().tree)
        side = std::make_unique<TreeSide>(p.loop());
    else
        side = std::make_unique<WheelSide>();
    Latch entered, release;
    side->on_fire = [&] {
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
                                           ForkCase{"Tree", true, false},
                                           ForkCase{"TreeWithAStopWaiting", true, true}),
                         fork_name);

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
