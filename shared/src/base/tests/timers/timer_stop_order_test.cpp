// Every order of up to four calls made on a timer while its handler runs,
// some by that handler, some by a handler of another wheel on another thread
// (whose stops do not wait) and, for a wheel timer, some by plain threads
// (whose stops wait), held against a small model of the rule. A wheel timer
// may be moved to a second wheel meanwhile, and a leaf made afresh in its
// storage on a second tree; the rule holds wherever the handler runs. A stop
// finds the running handler: from another handler it voids that handler's
// later starts of the timer, until a start from anyone else counts, a new
// timer is made in the storage, or the handler returns; from a plain thread
// it also waits for the handler and, once it has returned, stops what was
// started meanwhile. A stop is never void, and otherwise the later call wins.
// After each call the timer runs for the start the model says (or not at
// all); once every call and the handler have returned it is called once, at
// that start's delay and by the wheel or tree the model says, and then never
// again; started again after that, its next handler's restart counts; and a
// final stop from a plain thread, then a free of the record, leaves nothing
// that reads it. A leaf made afresh on the second tree is no longer the first
// tree's: that tree's stops, made while the handler still runs, read nothing
// of the storage, and a stop of the tree still waits for the handler. The
// rows run in child processes, one for each kind and first call, which name
// the row they were in when they died.
#include <qel/qel_mgd_timer.h>
#include <qel/qel_tw.h>

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_root.h"
#include "test_support.h"
#include "timer_sides.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Latch;
using namespace qel::test::timers;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

enum class Call {
    kOtherStop,
    kOtherStart,
    kOtherStartThere,  // on the second wheel
    kOwnStop,
    kOwnStart,
    kOwnStartThere,  // on the second wheel
    kOwnRenew,       // a new timer in the storage
    kOwnRenewThere,  // a new leaf in the storage, on the second tree
    kPlainStop,
};
constexpr size_t kLongestRow = 4;

const char *name_of(Call c) {
    switch (c) {
    case Call::kOtherStop: return "other stop";
    case Call::kOtherStart: return "other start";
    case Call::kOtherStartThere: return "other start there";
    case Call::kOwnStop: return "own stop";
    case Call::kOwnStart: return "own start";
    case Call::kOwnStartThere: return "own start there";
    case Call::kOwnRenew: return "own renew";
    case Call::kOwnRenewThere: return "own renew there";
    case Call::kPlainStop: return "plain stop";
    }
    return "?";
}

const char *id_of(Call c) {
    switch (c) {
    case Call::kOtherStop: return "OtherStop";
    case Call::kOtherStart: return "OtherStart";
    case Call::kOtherStartThere: return "OtherStartThere";
    case Call::kOwnStop: return "OwnStop";
    case Call::kOwnStart: return "OwnStart";
    case Call::kOwnStartThere: return "OwnStartThere";
    case Call::kOwnRenew: return "OwnRenew";
    case Call::kOwnRenewThere: return "OwnRenewThere";
    case Call::kPlainStop: return "PlainStop";
    }
    return "Unknown";
}

// The start the timer runs for: whose, and on which wheel or tree (0 the
// first, 1 the second).
struct Pending {
    enum Who { kNone, kOther, kOwn } who = kNone;
    int place = 0;
    bool operator==(const Pending &) const = default;
};

std::string name_of(Pending p) {
    if (p.who == Pending::kNone) return "stopped";
    const std::string who = p.who == Pending::kOther ? "other's" : "own";
    return who + (p.place == 1 ? " there" : "");
}

struct Model {
    explicit Model(bool is_leaf) : leaf(is_leaf) {}

    bool leaf;
    Pending pending;
    bool voided = false;
    // A stop finds the handler running. A wheel's tick names the record
    // until the handler returns; a tree's walk names the leaf, and a new leaf
    // in its storage ends that.
    bool delivering = true;
    int place = 0;             // a leaf's tree
    bool plain_waits = false;  // a plain thread's stop waits for the handler

    void apply(Call c) {
        switch (c) {
        case Call::kOtherStop:
            pending = {};
            voided = delivering;
            break;
        case Call::kOtherStart:
            pending = {Pending::kOther, place};
            voided = false;
            break;
        case Call::kOtherStartThere:
            pending = {Pending::kOther, 1};
            voided = false;
            break;
        case Call::kOwnStop: pending = {}; break;
        case Call::kOwnStart:
            if (!voided) pending = {Pending::kOwn, place};
            break;
        case Call::kOwnStartThere:
            if (!voided) pending = {Pending::kOwn, 1};
            break;
        case Call::kOwnRenew:
        case Call::kOwnRenewThere:
            pending = {};
            voided = false;
            if (leaf) {
                delivering = false;
                place = c == Call::kOwnRenewThere ? 1 : 0;
            }
            break;
        case Call::kPlainStop:
            pending = {};
            if (delivering) voided = plain_waits = true;
            break;
        }
    }
    // Once the handler and every call have returned: a plain thread's stop
    // that waited for the handler then stopped the record again.
    Pending last() const { return plain_waits ? Pending{} : pending; }
};

// The timer, sides[0], given a second wheel or tree; and a wheel timer,
// sides[1], whose handler makes the other thread's calls.
struct Kind {
    const char *name;
    void (*make)(Pair &);
    std::vector<Call> calls;
    uint32_t ms[2][2];  // [place][other's, own]: the delays of the starts
    uint32_t delay(Pending p) const { return ms[p.place][p.who == Pending::kOwn ? 1 : 0]; }
};

// One kind with the calls its rows begin with.
struct Shard {
    const Kind *kind;
    Call first;
};

std::string shard_name(const ::testing::TestParamInfo<Shard> &info) {
    return std::string(info.param.kind->name) + "_" + id_of(info.param.first);
}
void PrintTo(const Shard &s, std::ostream *os) { *os << s.kind->name << " " << name_of(s.first); }

// The start a running timer was last started with: the one whose delay is
// nearest to what is left, read through the first wheel (the second one is
// a tick behind it) or on the leaf's tree.
Pending pending_of(Side &timer, const Kind &k) {
    if (!timer.running()) return {};
    auto *tree = dynamic_cast<TreeSide *>(&timer);
    const uint64_t left = timer.remaining_ms();
    Pending best;
    uint64_t best_off = UINT64_MAX;
    for (int place : {0, 1}) {
        if (tree != nullptr && place != tree->leaf_place()) continue;
        for (Pending::Who who : {Pending::kOther, Pending::kOwn}) {
            const Pending p{who, place};
            const uint64_t expect = k.delay(p) - (tree != nullptr ? 0 : place);
            const uint64_t off = left > expect ? left - expect : expect - left;
            if (off < best_off) {
                best = p;
                best_off = off;
            }
        }
    }
    return best;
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

constexpr int kWheelTicks = 12;  // past every delay of the wheel's rows

// A leaf made afresh on the second tree is no longer the first tree's: with
// its storage poisoned, a plain thread stops another leaf of the first tree
// (at once) and the first tree (which waits for the handler, as it would
// after an uninit). Made from the handler, which goes on once both stops
// have been made; the tree stop's return is stamped in seq.
std::unique_ptr<Unawaited> stop_the_first_tree(TreeSide &side, std::atomic<uint64_t> &seq) {
    qel_mgd_timer *storage = side.leaf();
    ASAN_POISON_MEMORY_REGION(storage, sizeof(qel_mgd_timer_leaf));
    auto stops = std::make_unique<Unawaited>(seq, [&side] {
        EXPECT_EQ(qel_mgd_timer_leaf_start(side.bystander(), 60000), 0);
        EXPECT_EQ(qel_mgd_timer_leaf_stop(side.bystander()), 0);
        side.stop_tree();
    });
    ASAN_UNPOISON_MEMORY_REGION(storage, sizeof(qel_mgd_timer_leaf));
    return stops;
}

void run_row(const Kind &k, const std::vector<Call> &row) {
    SCOPED_TRACE(row_name(row));
    Pair p;
    k.make(p);
    Side &timer = *p.sides[0];
    Side &other = *p.sides[1];
    auto *wheel = dynamic_cast<WheelSide *>(&timer);
    auto *tree = dynamic_cast<TreeSide *>(&timer);
    Model model{tree != nullptr};
    std::vector<Pending> expected, seen;
    Errands errands;
    Latch inside, returned;
    std::atomic<uint64_t> seq{0}, handler_returned{0};
    std::vector<std::pair<std::unique_ptr<Unawaited>, bool>> plain_stops;  // and whether it waits
    std::unique_ptr<Unawaited> tree_stop;
    int tick = 0;  // the wheels' ticks from the main thread
    std::vector<std::pair<int, int>> late;  // the handler's later calls: place, tick
    std::atomic<bool> restart_late{false};  // the next later call restarts the timer
    std::atomic<int> late_returned{0};
    timer.restart_ms = k.ms[0][1];
    const auto start_there = [&](int who) { wheel->start_there(k.ms[1][who]); };
    timer.on_fire = [&] {
        if (timer.calls.load() > 1) {
            late.emplace_back(timer.place.load(), tick);
            if (restart_late.exchange(false)) timer.restart();
            ++late_returned;
            return;
        }
        inside.open();
        for (Call c : row) {
            switch (c) {
            case Call::kOwnStop: timer.stop(); break;
            case Call::kOwnStart: timer.restart(); break;
            case Call::kOwnStartThere: start_there(1); break;
            case Call::kOwnRenew: timer.renew_storage(); break;
            case Call::kOwnRenewThere: tree->renew_there(); break;
            case Call::kPlainStop:
                plain_stops.emplace_back(
                    std::make_unique<Unawaited>(seq, [wheel] { wheel->stop_there(); }),
                    model.delivering);
                break;
            default: errands.make(c); break;
            }
            model.apply(c);
            expected.push_back(model.pending);
            seen.push_back(pending_of(timer, k));
        }
        if (tree != nullptr && model.place == 1) tree_stop = stop_the_first_tree(*tree, seq);
        errands.finish();
        handler_returned = ++seq;
        returned.open();
    };
    other.on_fire = [&] {
        errands.serve([&](Call c) {
            switch (c) {
            case Call::kOtherStop: timer.stop(); break;
            case Call::kOtherStartThere: start_there(0); break;
            default: timer.start_in(k.ms[model.place][0]); break;
            }
        });
    };
    timer.go();
    exit_unless(inside.wait(kBound), "the timer's handler never began");
    other.go();
    exit_unless(returned.wait(kBound), "the timer's handler never returned");
    EXPECT_EQ(states(seen), states(expected));
    for (auto &[stop, waits] : plain_stops) {
        const uint64_t at = stop->join();
        EXPECT_EQ(at > handler_returned.load(), waits)
            << "a plain thread's stop returned " << (waits ? "before" : "after") << " the handler";
    }
    if (tree_stop != nullptr) {
        EXPECT_GT(tree_stop->join(), handler_returned.load())
            << "the first tree's stop returned before the handler";
    }

    const Pending last = model.last();
    if (wheel != nullptr) {
        wheel->join();
        for (tick = 1; tick <= kWheelTicks; ++tick) {
            wheel->tick();
            wheel->tick_second();
        }
        std::vector<std::pair<int, int>> due;
        if (last.who != Pending::kNone) due.emplace_back(last.place, int(k.delay(last)));
        EXPECT_EQ(late, due) << "the wheels (0, 1) and ticks that called the handler";
    } else if (last.who == Pending::kOwn) {
        EXPECT_TRUE(timer.served_to(2));
        EXPECT_EQ(timer.place.load(), last.place) << "the tree that called the handler";
    }
    // A leaf's start from the other thread is far off: the final stop ends it.
    const int seen_calls =
        last.who != Pending::kNone && (wheel != nullptr || last.who == Pending::kOwn) ? 2 : 1;
    EXPECT_EQ(timer.calls.load(), seen_calls);
    EXPECT_TRUE(qel::test::eventually([&] { return late_returned.load() == seen_calls - 1; }));
    // The voiding ended with the handler: started again from this thread, the
    // timer's next handler restarts it, and that start counts.
    restart_late = true;
    timer.start_in(k.ms[0][1]);
    if (wheel != nullptr)
        for (uint32_t i = 0; i < 2 * k.ms[0][1]; ++i) wheel->tick();
    EXPECT_TRUE(timer.served_to(seen_calls + 2)) << "the restart after the handler returned";
    // A final stop from a plain thread, and the record goes.
    timer.stop();
    EXPECT_FALSE(timer.running());
    timer.free_record();
    if (wheel != nullptr)
        for (int i = 0; i < kWheelTicks; ++i) {
            wheel->tick();
            wheel->tick_second();
        }
    else
        timer.serve_on();
    EXPECT_EQ(timer.calls.load(), seen_calls + 2);
}

// Every row of up to kLongestRow of the kind's calls that begins with first.
std::vector<std::vector<Call>> rows_of(const Shard &s) {
    std::vector<std::vector<Call>> rows{{s.first}};
    for (size_t from = 0; rows.back().size() < kLongestRow;) {
        const size_t to = rows.size();
        for (size_t i = from; i < to; ++i)
            for (Call c : s.kind->calls) {
                rows.push_back(rows[i]);
                rows.back().push_back(c);
            }
        from = to;
    }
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

class TimerStopOrder : public ::testing::TestWithParam<Shard> {};

TEST_P(TimerStopOrder, EveryOrderOfCallsInsideTheHandlerFollowsTheRule) {
    RowUnderWay under_way;
    const qel::test::ChildResult child = qel::test::run_in_child(
        [&under_way] {
            for (const std::vector<Call> &row : rows_of(GetParam())) {
                under_way.set(row_name(row));
                run_row(*GetParam().kind, row);
            }
        },
        100s);
    EXPECT_TRUE(child.ok()) << qel::test::describe(child) << "\nrow under way: " << under_way.text;
}

const Kind kWheel{"Wheel",
                  [](Pair &p) {
                      auto timer = std::make_unique<WheelSide>();
                      timer->add_second();
                      p.sides[0] = std::move(timer);
                      p.sides[1] = std::make_unique<WheelSide>();
                  },
                  {Call::kOtherStop, Call::kOtherStart, Call::kOtherStartThere, Call::kOwnStop,
                   Call::kOwnStart, Call::kOwnStartThere, Call::kOwnRenew, Call::kPlainStop},
                  {{3, 5}, {8, 11}}};

const Kind kLeaf{"Leaf",
                 [](Pair &p) {
                     auto timer = std::make_unique<TreeSide>(p.loop());
                     timer->add_second();
                     p.sides[0] = std::move(timer);
                     p.sides[1] = std::make_unique<WheelSide>();
                 },
                 {Call::kOtherStop, Call::kOtherStart, Call::kOwnStop, Call::kOwnStart,
                  Call::kOwnRenew, Call::kOwnRenewThere},
                 {{60000, 1}, {60000, 1}}};

std::vector<Shard> shards() {
    std::vector<Shard> out;
    for (const Kind *k : {&kWheel, &kLeaf})
        for (Call c : k->calls) out.push_back({k, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerStopOrder, ::testing::ValuesIn(shards()), shard_name);

}  // namespace
