// Timers of either kind whose handler runs on a serving thread of its own
// (a wheel's ticking thread, a QDM's serving thread), for the tests of stops
// made while a handler runs. A deadlock ends the case's child process by a
// bound.
#pragma once

#include <qel/qel_dm.h>
#include <qel/qel_mgd_timer.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "dm_test_util.h"
#include "test_support.h"

namespace qel::test::timers {

using namespace std::chrono_literals;

// Far beyond what the cases take when nothing deadlocks.
inline constexpr auto kBound = 20s;

// Ends the child process at once when ok is false: threads stuck in a
// deadlock would keep the destructors waiting for ever.
inline void exit_unless(bool ok, const char *what) {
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
    // Starts it again, ms from now (from its handler, or from another
    // thread while that handler runs).
    virtual void start_in(uint32_t ms) = 0;
    // From its handler: starts it again, restart_ms from now.
    void restart() { start_in(restart_ms); }
    // The stop that waits for a handler under way: stop_r or a leaf stop.
    virtual void stop() = 0;
    void reschedule(uint32_t ms) {
        stop();
        start_in(ms);
    }
    // From its handler: lets the timer go and makes a new one, stopped, in
    // the same storage (a wheel record stopped and zero-filled again, a leaf
    // uninitialised and initialised afresh).
    virtual void renew_storage() = 0;
    // The same, the new timer then started restart_ms from now.
    void renew() {
        renew_storage();
        restart();
    }
    virtual bool running() = 0;
    // Milliseconds left until it is due; 0 when stopped.
    virtual uint64_t remaining_ms() = 0;
    // The caller frees the timer's record: the wheel timer's own, or the
    // leaf (qel_mgd_timer_leaf_free).
    virtual void free_record() = 0;
    // Serves the timer's wheel or tree on past a restart's expiry and
    // expects none of its timers to be left running.
    virtual void serve_on() = 0;
    // Serves the timer until its handler has run n times in all, a start of
    // 1 ms being due: false when it never does.
    virtual bool served_to(int n) = 0;
    // Releases the timer without waiting for a thread that serves it (in a
    // child that has no such thread): destroy the wheel, free leaf and tree.
    virtual void release() = 0;

    std::function<void()> on_fire;
    std::atomic<int> calls{0};
    // Where the last call came from: 0 the side's own wheel or tree, 1 its
    // second one (add_second).
    std::atomic<int> place{-1};
    uint32_t restart_ms = 60000;  // far off unless a case needs it due soon

protected:
    void fired(int from) {
        ++calls;
        place = from;
        on_fire();
    }
};

// A callback wheel of 1 ms ticks, ticked once per go() on a thread of its
// own; or a timer on the wheel of another side, which go() then ticks on one
// more thread. The record is the side's until free_record(). add_second()
// gives the timer a second wheel to be moved to, ticked only by tick_second().
class WheelSide : public Side {
public:
    // How go() ticks: plainly, or from a destructor that runs while an
    // exception unwinds the ticking thread.
    enum class Tick { kPlain, kWhileUnwinding };

    explicit WheelSide(WheelSide *share = nullptr, Tick tick = Tick::kPlain)
        : own_(share == nullptr), tick_(tick) {
        if (own_)
            EXPECT_EQ(qel_tw_init_wheel(&w_, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
        else
            w_ = share->w_;
    }
    ~WheelSide() override {
        join();
        release();
    }
    void go() override {
        ASSERT_EQ(qel_tw_timer_start(w_, t_.get(), 1, callback, this), 0);
        if (tick_ == Tick::kPlain) {
            ticker_ = std::thread([w = w_] { qel_tw_tick(w); });
            return;
        }
        ticker_ = std::thread([w = w_] {
            struct TickOnUnwind {
                qel_tw *w;
                ~TickOnUnwind() { qel_tw_tick(w); }
            };
            try {
                TickOnUnwind tick{w};
                throw std::runtime_error("unwinding the ticking thread");
            } catch (const std::runtime_error &) {
            }
        });
    }
    void start_in(uint32_t ms) override {
        EXPECT_EQ(qel_tw_timer_start(w_, t_.get(), ms, callback, this), 0);
    }
    // Starts the timer on the other side's wheel, which it then runs in.
    void start_on(WheelSide &other, uint32_t ms) {
        EXPECT_EQ(qel_tw_timer_start(other.w_, t_.get(), ms, callback, this), 0);
    }
    void stop() override { qel_tw_timer_stop_r(w_, t_.get()); }
    void renew_storage() override {
        stop();
        *t_ = qel_tw_timer{};
    }
    bool running() override { return qel_tw_timer_running(t_.get()); }
    uint64_t remaining_ms() override { return qel_tw_timer_remaining(w_, t_.get()); }
    void free_record() override { t_.reset(); }
    // Ticks past a restart of 1 ms: a record left linked would be read.
    void serve_on() override {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(qel_tw_tick(w_), 0);
    }
    bool served_to(int n) override {
        for (int i = 0; i < 2 && calls.load() < n; ++i) EXPECT_EQ(qel_tw_tick(w_), 0);
        return calls.load() == n;
    }
    void release() override {
        if (own_ && w_ != nullptr) qel_tw_destroy_wheel(&w_);
        if (second_ != nullptr) qel_tw_destroy_wheel(&second_);
    }
    // One tick of the wheel on the calling thread.
    void tick() { EXPECT_EQ(qel_tw_tick(w_), 0); }
    void add_second() {
        EXPECT_EQ(qel_tw_init_wheel(&second_, 1, 63, 0, QEL_TW_MODE_CALLBACK, nullptr, 0), 0);
    }
    // Starts the timer on the second wheel, which it then runs in.
    void start_there(uint32_t ms) {
        EXPECT_EQ(qel_tw_timer_start(second_, t_.get(), ms, callback, this), 0);
    }
    // The stop that waits, naming the second wheel.
    void stop_there() { qel_tw_timer_stop_r(second_, t_.get()); }
    void tick_second() { EXPECT_EQ(qel_tw_tick(second_), 0); }
    void join() {
        if (ticker_.joinable()) ticker_.join();
    }

private:
    static void callback(qel_tw *w, qel_tw_timer *, void *ctx) {
        auto *side = static_cast<WheelSide *>(ctx);
        side->fired(w != nullptr && w == side->second_ ? 1 : 0);
    }

    bool own_;
    Tick tick_;
    qel_tw *w_ = nullptr;
    qel_tw *second_ = nullptr;
    std::unique_ptr<qel_tw_timer> t_ = std::make_unique<qel_tw_timer>();
    std::thread ticker_;
};

// A tree with one leaf, attached to a QDM that others serve. add_second()
// gives it a second tree on the same QDM, for a leaf made afresh there in the
// leaf's storage, and a second leaf on the first tree.
class TreeSide : public Side {
public:
    explicit TreeSide(qel_dm_handle qdm) : qdm_(qdm) {
        tree_ = qel_mgd_timer_tree_alloc();
        leaf_ = qel_mgd_timer_leaf_alloc(tree_, nullptr, 0, this);
        EXPECT_EQ(qel_mgd_timer_attach_qdm(tree_, qdm, handler), 0);
    }
    ~TreeSide() override { release(); }
    void go() override { ASSERT_EQ(qel_mgd_timer_leaf_start(leaf_, 1), 0); }
    // The leaf the handler was called for: leaf_ may be freed (and cleared)
    // by another thread meanwhile.
    void start_in(uint32_t ms) override { EXPECT_EQ(qel_mgd_timer_leaf_start(fired_leaf_, ms), 0); }
    void stop() override { EXPECT_EQ(qel_mgd_timer_leaf_stop(leaf_), 0); }
    void renew_storage() override {
        EXPECT_EQ(qel_mgd_timer_leaf_uninit(leaf_), 0);
        EXPECT_EQ(qel_mgd_timer_leaf_init(tree_, nullptr,
                                          reinterpret_cast<qel_mgd_timer_leaf *>(leaf_), 0, this),
                  0);
    }
    bool running() override { return qel_mgd_timer_leaf_running(leaf_); }
    uint64_t remaining_ms() override { return qel_mgd_timer_leaf_remaining(leaf_); }
    void add_second() {
        second_ = qel_mgd_timer_tree_alloc();
        EXPECT_EQ(qel_mgd_timer_attach_qdm(second_, qdm_, handler), 0);
        bystander_ = qel_mgd_timer_leaf_alloc(tree_, nullptr, 0, nullptr);
    }
    // From its handler: a new leaf, stopped, in the leaf's storage on the
    // second tree. The leaf is only stopped first (an init refuses a running
    // one), not uninitialised.
    void renew_there() {
        stop();
        EXPECT_EQ(qel_mgd_timer_leaf_init(second_, nullptr,
                                          reinterpret_cast<qel_mgd_timer_leaf *>(leaf_), 0, this),
                  0);
    }
    void free_leaf() { EXPECT_EQ(qel_mgd_timer_leaf_free(&leaf_), 0); }
    void free_record() override { free_leaf(); }
    // Once the walk under way has ended (a job queued behind it ran on the
    // one serving thread), nothing of the tree runs.
    void serve_on() override {
        EXPECT_TRUE(qel::test::run_job(qdm_, [] {}));
        EXPECT_FALSE(qel_mgd_timer_tree_running(tree_));
        if (second_ != nullptr) {
            EXPECT_FALSE(qel_mgd_timer_tree_running(second_));
        }
    }
    bool served_to(int n) override {
        return qel::test::eventually([&] { return calls.load() >= n; }) && calls.load() == n;
    }
    qel_mgd_timer *tree() const { return tree_; }
    qel_mgd_timer *leaf() const { return leaf_; }
    qel_mgd_timer *bystander() const { return bystander_; }
    // The tree the leaf in the storage belongs to: 0 the first, 1 the second.
    int leaf_place() const {
        return reinterpret_cast<const qel_mgd_timer_leaf *>(leaf_)->tree == second_ ? 1 : 0;
    }
    void stop_tree() { EXPECT_EQ(qel_mgd_timer_tree_stop(tree_), 0); }
    void release() override {
        for (qel_mgd_timer **leaf : {&leaf_, &bystander_}) {
            if (*leaf != nullptr) {
                EXPECT_EQ(qel_mgd_timer_leaf_free(leaf), 0);
            }
        }
        for (qel_mgd_timer **tree : {&second_, &tree_}) {
            if (*tree != nullptr) {
                EXPECT_EQ(qel_mgd_timer_tree_free(tree), 0);
            }
        }
    }

private:
    // The handler keeps the leaf it was called for: leaf_ may be freed (and
    // cleared) by another thread while it runs.
    static void handler(qel_mgd_timer *tree, qel_mgd_timer *leaf, void *ctx) {
        auto *side = static_cast<TreeSide *>(ctx);
        side->fired_leaf_ = leaf;
        side->fired(tree == side->second_ ? 1 : 0);
    }

    qel_dm_handle qdm_;
    qel_mgd_timer *tree_ = nullptr;
    qel_mgd_timer *second_ = nullptr;
    qel_mgd_timer *leaf_ = nullptr;
    qel_mgd_timer *bystander_ = nullptr;
    qel_mgd_timer *fired_leaf_ = nullptr;  // the serving thread's own
};

// A call made on a thread of its own and not awaited (a stop that may wait
// for a handler): made once it has returned or waits in a futex; its return
// is stamped in the sequence seq.
class Unawaited {
public:
    Unawaited(std::atomic<uint64_t> &seq, std::function<void()> call)
        : thread_([this, &seq, call = std::move(call)] {
              tid_ = qel::test::thread_tid();
              call();
              returned_ = ++seq;
          }) {
        exit_unless(qel::test::eventually([this] {
                        return returned_.load() != 0 ||
                               (tid_.load() != 0 && qel::test::blocked_on_futex(tid_.load()));
                    }),
                    "an unawaited call neither returned nor waited");
    }
    ~Unawaited() { join(); }
    // When it returned, once joined.
    uint64_t join() {
        if (thread_.joinable()) thread_.join();
        return returned_.load();
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<uint64_t> returned_{0};
    std::thread thread_;  // last: it reads the fields above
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

}  // namespace qel::test::timers
