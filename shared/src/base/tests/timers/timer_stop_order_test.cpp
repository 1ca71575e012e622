// Every order of up to four calls made on a timer while its handler runs,
// some by that handler and some by a handler of another wheel on another
// thread (whose stops do not wait), held against a small model of the rule:
// a stop from the other thread finds the handler running and voids that
// handler's later starts of the timer, until a start from anyone else
// counts, a new timer is made in the storage, or the handler returns; a stop
// is never void, so the timer is stopped whenever a stop returns; and
// otherwise the later call wins. After each call the timer runs for the
// start the model says (or not at all); after the handler returns it is
// called once at that start's delay and then never again; started again
// after that, its next handler's restart counts; and a final stop
// from a plain thread, then a free of the record, leaves nothing that reads
// it. Each kind runs its rows in one child process, which names the row it
// was in when it died.
#include <qel/qel_mgd_timer.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shm_root.h"
#include "test_support.h"
#include "timer_sides.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Latch;
using namespace qel::test::timers;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

enum class Call { kOtherStop, kOtherStart, kOwnStop, kOwnStart, kOwnRenew };
constexpr Call kCalls[] = {Call::kOtherStop, Call::kOtherStart, Call::kOwnStop, Call::kOwnStart,
                           Call::kOwnRenew};
constexpr size_t kLongestRow = 4;

const char *name_of(Call c) {
    switch (c) {
    case Call::kOtherStop: return "other stop";
    case Call::kOtherStart: return "other start";
    case Call::kOwnStop: return "own stop";
    case Call::kOwnStart: return "own start";
    case Call::kOwnRenew: return "own renew";
    }
    return "?";
}

// The start the timer runs for.
enum class Pending { kNone, kOther, kOwn };

const char *name_of(Pending p) {
    switch (p) {
    case Pending::kNone: return "stopped";
    case Pending::kOther: return "other's";
    case Pending::kOwn: return "own";
    }
    return "?";
}

struct Model {
    // A leaf: once the handler has made a new leaf in the storage, the walk
    // no longer names it, and a stop does not find the old handler running.
    // A wheel's tick names the record until the handler returns.
    bool renew_ends_delivery;
    Pending pending = Pending::kNone;
    bool voided = false;
    bool delivering = true;

    void apply(Call c) {
        switch (c) {
        case Call::kOtherStop:
            pending = Pending::kNone;
            voided = delivering;
            break;
        case Call::kOtherStart:
            pending = Pending::kOther;
            voided = false;
            break;
        case Call::kOwnStop: pending = Pending::kNone; break;
        case Call::kOwnStart:
            if (!voided) pending = Pending::kOwn;
            break;
        case Call::kOwnRenew:
            pending = Pending::kNone;
            voided = false;
            if (renew_ends_delivery) delivering = false;
            break;
        }
    }
};

// The timer, sides[0], and a wheel timer, sides[1], whose handler makes the
// other thread's calls.
struct Kind {
    const char *name;
    void (*make)(Pair &);
    bool renew_ends_delivery;
    uint32_t other_ms;  // the other thread's start
    uint32_t own_ms;    // the handler's
};

std::string kind_name(const ::testing::TestParamInfo<Kind> &info) { return info.param.name; }
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// The start a running timer was last started with: the one whose delay is
// nearer to what is left (the two are far apart or, on a wheel inside a
// tick, exact).
Pending pending_of(Side &timer, const Kind &k) {
    if (!timer.running()) return Pending::kNone;
    const uint64_t left = timer.remaining_ms();
    const auto off = [left](uint32_t ms) { return left > ms ? left - ms : ms - left; };
    return off(k.other_ms) < off(k.own_ms) ? Pending::kOther : Pending::kOwn;
}

// The other thread's calls, handed one at a time to the other handler, which
// makes each before the next is handed over.
class Errands {
public:
    // Has the other handler make c; returns once it has.
    void make(Call c) {
        std::unique_lock lock(mu_);
        call_ = c;
        changed_.notify_all();
        exit_unless(changed_.wait_for(lock, kBound, [this] { return !call_; }),
                    "the other handler never made its call");
    }
    void finish() {
        std::lock_guard lock(mu_);
        finished_ = true;
        changed_.notify_all();
    }
    // The other handler: makes the calls handed over until finish.
    template <class Make>
    void serve(Make &&make_call) {
        std::unique_lock lock(mu_);
        for (;;) {
            exit_unless(changed_.wait_for(lock, kBound, [this] { return call_ || finished_; }),
                        "the timer's handler never handed over a call");
            if (!call_) return;
            make_call(*call_);
            call_.reset();
            changed_.notify_all();
        }
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<Call> call_;
    bool finished_ = false;
};

std::string row_name(const std::vector<Call> &row) {
    std::string s;
    for (Call c : row) s += std::string(s.empty() ? "" : ", ") + name_of(c);
    return s;
}

std::string states(const std::vector<Pending> &v) {
    std::string s;
    for (Pending p : v) s += std::string(s.empty() ? "" : ", ") + name_of(p);
    return s;
}

constexpr int kWheelTicks = 8;  // past every delay of the wheel's rows

void run_row(const Kind &k, const std::vector<Call> &row) {
    SCOPED_TRACE(row_name(row));
    Pair p;
    k.make(p);
    Side &timer = *p.sides[0];
    Side &other = *p.sides[1];
    auto *wheel = dynamic_cast<WheelSide *>(&timer);
    Model model{k.renew_ends_delivery};
    std::vector<Pending> expected, seen;
    Errands errands;
    Latch inside, returned;
    int tick = 0;  // the wheel's ticks from the main thread
    std::vector<int> late_ticks;
    std::atomic<bool> restart_late{false};  // the next later call restarts the timer
    std::atomic<int> late_returned{0};
    timer.restart_ms = k.own_ms;
    timer.on_fire = [&] {
        if (timer.calls.load() > 1) {
            late_ticks.push_back(tick);
            if (restart_late.exchange(false)) timer.restart();
            ++late_returned;
            return;
        }
        inside.open();
        for (Call c : row) {
            switch (c) {
            case Call::kOwnStop: timer.stop(); break;
            case Call::kOwnStart: timer.restart(); break;
            case Call::kOwnRenew: timer.renew_storage(); break;
            default: errands.make(c); break;
            }
            model.apply(c);
            expected.push_back(model.pending);
            seen.push_back(pending_of(timer, k));
        }
        errands.finish();
        returned.open();
    };
    other.on_fire = [&] {
        errands.serve([&](Call c) {
            if (c == Call::kOtherStop)
                timer.stop();
            else
                timer.start_in(k.other_ms);
        });
    };
    timer.go();
    exit_unless(inside.wait(kBound), "the timer's handler never began");
    other.go();
    exit_unless(returned.wait(kBound), "the timer's handler never returned");
    EXPECT_EQ(states(seen), states(expected));

    const Pending last = model.pending;
    if (wheel != nullptr) {
        wheel->join();
        for (tick = 1; tick <= kWheelTicks; ++tick) wheel->tick();
        std::vector<int> due;
        if (last != Pending::kNone)
            due.push_back(int(last == Pending::kOther ? k.other_ms : k.own_ms));
        EXPECT_EQ(late_ticks, due) << "the ticks that called the handler";
    } else if (last == Pending::kOwn) {
        EXPECT_TRUE(timer.served_to(2));
    }
    // A leaf's start from the other thread is far off: the final stop ends it.
    const int seen_calls = last != Pending::kNone && (wheel != nullptr || last == Pending::kOwn) ? 2 : 1;
    EXPECT_EQ(timer.calls.load(), seen_calls);
    EXPECT_TRUE(qel::test::eventually([&] { return late_returned.load() == seen_calls - 1; }));
    // The voiding ended with the handler: started again from this thread, the
    // timer's next handler restarts it, and that start counts.
    restart_late = true;
    timer.start_in(k.own_ms);
    if (wheel != nullptr)
        for (uint32_t i = 0; i < 2 * k.own_ms; ++i) wheel->tick();
    EXPECT_TRUE(timer.served_to(seen_calls + 2)) << "the restart after the handler returned";
    // A final stop from a plain thread, and the record goes.
    timer.stop();
    EXPECT_FALSE(timer.running());
    timer.free_record();
    if (wheel != nullptr)
        for (int i = 0; i < kWheelTicks; ++i) wheel->tick();
    else
        timer.serve_on();
    EXPECT_EQ(timer.calls.load(), seen_calls + 2);
}

// Every row of up to kLongestRow calls.
std::vector<std::vector<Call>> all_rows() {
    std::vector<std::vector<Call>> rows{{}};
    for (size_t from = 0; rows.back().size() < kLongestRow;) {
        const size_t to = rows.size();
        for (size_t i = from; i < to; ++i)
            for (Call c : kCalls) {
                rows.push_back(rows[i]);
                rows.back().push_back(c);
            }
        from = to;
    }
    rows.erase(rows.begin());
    return rows;
}

// The name of the row under way, shared with the parent, which reports it
// when the child dies.
struct RowUnderWay {
    static constexpr size_t kSize = 256;
    char *text = static_cast<char *>(
        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    RowUnderWay() { EXPECT_NE(text, MAP_FAILED); }
    ~RowUnderWay() { munmap(text, kSize); }
    void set(const std::string &s) { std::strncpy(text, s.c_str(), kSize - 1); }
};

class TimerStopOrder : public ::testing::TestWithParam<Kind> {};

TEST_P(TimerStopOrder, EveryOrderOfCallsInsideTheHandlerFollowsTheRule) {
    RowUnderWay under_way;
    const qel::test::ChildResult child = qel::test::run_in_child(
        [&under_way] {
            for (const std::vector<Call> &row : all_rows()) {
                under_way.set(row_name(row));
                run_row(GetParam(), row);
            }
        },
        100s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child) << "\nrow under way: " << under_way.text;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TimerStopOrder,
    ::testing::Values(Kind{"Wheel",
                           [](Pair &p) {
                               p.sides[0] = std::make_unique<WheelSide>();
                               p.sides[1] = std::make_unique<WheelSide>();
                           },
                           false, 3, 5},
                      Kind{"Leaf",
                           [](Pair &p) {
                               p.sides[0] = std::make_unique<TreeSide>(p.loop());
                               p.sides[1] = std::make_unique<WheelSide>();
                           },
                           true, 60000, 1}),
    kind_name);

}  // namespace
