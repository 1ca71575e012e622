/*
 * Exercises the qel state machine library by building small definitions, posting events to them
 * and comparing three results: return codes, the calls the actions logged, and the records left in
 * the trace buffers. A test describes states and transitions to a Machine, which assembles the
 * tables and creates and runs an instance with its Log as user data. The actions append their
 * names to that Log, so its order is the order of execution. Records are found by text search in
 * the error and event buffers, and for that reason machines or their infos carry the test's name.
 * States and transitions have to be added before the definition is first built.
 */
#include <qel/qel_sm.h>
#include <qel/qel_trace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_root.h"
#include "trace_test_util.h"

namespace {

// Every segment this process opens lives under a root of its own.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// What the actions did, in order; the instance's user data.
struct Log {
    std::vector<std::string> calls;
    std::string info = "inst";
};

// Serves as the info callback in start. The pointer is into Log's own string, so it holds only
// until info is assigned again or the Log goes away.
const char *info_of(void *user) { return static_cast<Log *>(user)->info.c_str(); }

// Actions log their own name; each one is a function of its own.
enum Act { kEnterA, kExitA, kEnterB, kExitB, kEnterC, kGo, kBack, kStay, kIdle, kIdle2, kPers };
// Indexed by Act, so both lists must keep the same order: kGo is 5 and kActNames[5] is "go".
constexpr const char *kActNames[] = {"enter A", "exit A", "enter B", "exit B", "enter C", "go",
                                     "back",    "stay",   "idle",    "idle2",  "pers"};
// An action is a plain function pointer with no room for a label, so the name is fixed at compile
// time through the template argument. The cast requires the instance's user data to be a Log;
// tests that pass something else must not let an action run.
template <Act A>
void act(qel_sm_instance *, void *user) {
    static_cast<Log *>(user)->calls.push_back(kActNames[A]);
}

// The values double as indexes into the event table that Machine's constructor fills. kNumEvents
// is the table's length, 5, and therefore also the first number that is out of range.
enum Ev : uint32_t { kEvGo, kEvBack, kEvIgnored, kEvStrict, kEvPers, kNumEvents };

// A definition under construction: states by number, their transitions,
// and the tables the library reads.
class Machine {
public:
    // The rows must stay in the order of Ev, because an event finds its name and flags by
    // position: kEvIgnored is 2 and row 2 carries the ignore flag.
    explicit Machine(std::string name) : name_(std::move(name)) {
        events_ = {{"go", 0},
                   {"back", 0},
                   {"ignored", QEL_SM_EVENT_IGNORE},
                   {"strict", 0},
                   {"pers", QEL_SM_EVENT_PERSISTENT}};
    }

    // The number handed out is the state's index, and states_ and tables_ grow together, so one
    // number serves both. The transitions pointer stays null until def fills it in. The flags
    // declare which enter, exit or idle actions the state has; the entries themselves are added
    // with on.
    uint32_t state(const char *name, uint32_t flags = 0) {
        uint32_t n = uint32_t(states_.size());
        states_.push_back(qel_sm_state{n, name, nullptr, flags, nullptr, nullptr, nullptr});
        tables_.emplace_back();
        return n;
    }
    // A negative target becomes a null state, which is what enter and exit entries use as they
    // lead nowhere. A target that is given must already have been added with state, since its
    // address is taken here.
    void on(uint32_t from, uint32_t event, qel_sm_action_fn action, int to = -1) {
        tables_[from].push_back({to < 0 ? nullptr : &states_[size_t(to)], event, action});
    }

    // The finished definition; the tables stay put from here on.
    qel_sm_def *def() {
        // Builds once and then returns the same object, so a test can edit the finished definition
        // and later calls, including the one in start, see the edit. Calling on after this point
        // would put the entry behind the terminator and could move the array that transitions
        // points to.
        if (!built_) {
            for (size_t i = 0; i < states_.size(); ++i) {
                // Ends the table. Event 0 is also kEvGo, so only the null action tells this row
                // from a real one.
                tables_[i].push_back({nullptr, 0, nullptr});
                states_[i].transitions = tables_[i].data();
                ptrs_.push_back(&states_[i]);
            }
            ptrs_.push_back(nullptr);
            // The trailing null and 0 are the initial state and the flags. With no initial state
            // named, the machines here begin in state 0.
            def_ = {name_.c_str(), kNumEvents, events_.data(), uint32_t(states_.size()),
                    ptrs_.data(), nullptr, 0};
            built_ = true;
        }
        return &def_;
    }
    // Gives write access to the very record the definition points to, so a change made after def
    // still reaches the library.
    qel_sm_state &at(uint32_t n) { return states_[n]; }

    // A running (or, with run = false, a stopped) instance.
    qel_sm_instance *start(bool run = true, uint32_t trace = 0) {
        // Meant to be called once per Machine, because sm_ holds a single instance and the
        // destructor destroys just that one. If create fails, the result is null and run is
        // skipped.
        qel_sm_attr attr;
        EXPECT_EQ(qel_sm_attr_init(&attr), 0u);
        attr.info = info_of;
        attr.trace = trace;
        // EXPECT is used because gtest's ASSERT macros need a function that returns void. Callers
        // that cannot go on without an instance assert on the result themselves.
        EXPECT_EQ(qel_sm_create(def(), &log, &attr, &sm_), 0u);
        if (sm_ != nullptr && run) {
            EXPECT_EQ(qel_sm_run(sm_), 0u);
        }
        return sm_;
    }
    // The body runs before the members are destroyed, so the definition, its tables and the log
    // still exist while the instance is taken down.
    ~Machine() {
        if (sm_ != nullptr) qel_sm_destroy(&sm_);
    }

    Log log;

private:
    std::string name_;
    std::vector<qel_sm_event> events_;
    // A deque keeps the addresses of its elements when it grows at the end. Transitions store
    // &states_[n] while more states may still follow; in a vector those pointers could dangle.
    std::deque<qel_sm_state> states_;
    std::deque<std::vector<qel_sm_transition>> tables_;
    // Filled in one go by def and closed with a null entry, which is not part of the state count.
    std::vector<qel_sm_state *> ptrs_;
    qel_sm_def def_{};
    bool built_ = false;
    qel_sm_instance *sm_ = nullptr;
};

// Messages of a buffer that mention text (each test names its machine).
std::vector<std::string> lines_with(const char *buffer, const std::string &text) {
    // The whole buffer is read on each call, including what earlier tests wrote. The match is by
    // substring, so a search text must not occur in another machine's records.
    std::vector<std::string> out;
    for (std::string &m : qel::test::messages_of(buffer))
        if (m.find(text) != std::string::npos) out.push_back(std::move(m));
    return out;
}
// Keeps the buffer's order, so back() is the newest error for that machine. Calling back() needs
// at least one record to be there.
std::vector<std::string> errors_of(const std::string &name) {
    return lines_with(QEL_DT_ERROR_BUFFER, name);
}

// Already set when a fixture's constructor runs, so SmTwoStates can use it to name its machine.
// The suite is not part of the name: two tests of equal name in different suites would find each
// other's records.
std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

using Calls = std::vector<std::string>;

// A -go-> B with exit on A and enter on B; B -back-> A; B -strict-> B.
struct SmTwoStates : ::testing::Test {
    SmTwoStates() : m(test_name()) {
        // B declares no exit flag, so leaving B logs nothing of its own. That is why "exit B"
        // never shows up in the expected calls.
        a = m.state("A", QEL_SM_STATE_ENTER | QEL_SM_STATE_EXIT);
        b = m.state("B", QEL_SM_STATE_ENTER);
        m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
        m.on(a, QEL_SM_EVENT_EXIT, act<kExitA>);
        m.on(a, kEvGo, act<kGo>, int(b));
        m.on(b, QEL_SM_EVENT_ENTER, act<kEnterB>);
        m.on(b, kEvBack, act<kBack>, int(a));
        m.on(b, kEvStrict, act<kStay>, int(b));
    }
    Machine m;
    uint32_t a = 0, b = 0;
};

TEST_F(SmTwoStates, ActionsRunExitEnterTransition) {
    // Created but not run, so the initial state and the refusal of events can be seen before the
    // first enter action.
    qel_sm_instance *sm = m.start(false);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(qel_sm_is_running(sm), 0);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(a));

    // Stopped: refused with its record, nothing runs.
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), QEL_SM_ERR_FAILED);
    EXPECT_EQ(errors_of(test_name()).back(),
              "Event 'go' ignored because the state machine is stopped: " + test_name() +
                  " inst");
    EXPECT_TRUE(m.log.calls.empty());

    EXPECT_EQ(qel_sm_run(sm), 0u);
    EXPECT_EQ(qel_sm_is_running(sm), 1);
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), 0u);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(b));
    EXPECT_EQ(sm->last_event, uint32_t(kEvGo));
    // A transition to its own state runs only its own action.
    EXPECT_EQ(qel_sm_post_event(sm, kEvStrict), 0u);
    EXPECT_EQ(qel_sm_post_event(sm, kEvBack), 0u);
    // Traced by step: run logs "enter A"; go logs "exit A", "enter B", "go"; strict logs "stay";
    // back logs "enter A", "back". The action of a transition comes after the exit of the old
    // state and the enter of the new one.
    EXPECT_EQ(m.log.calls, (Calls{"enter A", "exit A", "enter B", "go", "stay", "enter A", "back"}));

    // Back to the start, stopped, no action run.
    m.log.calls.clear();
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), 0u);
    // Called while running in B. A has an enter action, so the lack of a second entry after "go"
    // shows that the way back to A is silent.
    EXPECT_EQ(qel_sm_reinit(sm), 0u);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(a));
    EXPECT_EQ(qel_sm_is_running(sm), 0);
    EXPECT_EQ(m.log.calls, (Calls{"exit A", "enter B", "go"}));
}

TEST_F(SmTwoStates, EventsWithoutTransition) {
    qel_sm_instance *sm = m.start();
    // Drops the "enter A" that run logged, so that an empty log below means that none of the
    // posted events ran an action.
    m.log.calls.clear();
    // Counted first because the ignored event must leave this number unchanged, whatever the
    // buffer held before.
    const size_t errors = errors_of(test_name()).size();
    // Flag bit 14: ignored quietly.
    EXPECT_EQ(qel_sm_post_event(sm, kEvIgnored), 0u);
    EXPECT_EQ(errors_of(test_name()).size(), errors);
    // The idle event where there is no idle transition has nothing to do.
    EXPECT_EQ(qel_sm_post_event(sm, QEL_SM_EVENT_IDLE), 0u);
    // Without the flag: invalid, with a record.
    EXPECT_EQ(qel_sm_post_event(sm, kEvStrict), QEL_SM_ERR_FAILED);
    EXPECT_EQ(errors_of(test_name()).back(),
              "Event 'strict' is invalid for the current state 'A': " + test_name() + " inst");
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(a));
    EXPECT_TRUE(m.log.calls.empty());

    // Numbers the tables do not hold are refused before any lookup.
    for (uint32_t ev : {uint32_t(kNumEvents), QEL_SM_EVENT_ENTER, QEL_SM_EVENT_EXIT, 0xffffffffu})
        EXPECT_EQ(qel_sm_post_event(sm, ev), QEL_SM_ERR_INVALID) << ev;
    EXPECT_EQ(qel_sm_set_state(sm, 2), QEL_SM_ERR_INVALID);  // = number of states
    // A declares an exit action and B an enter action, so an ordinary transition between them
    // would log both.
    EXPECT_EQ(qel_sm_set_state(sm, b), 0u);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(b));
    EXPECT_TRUE(m.log.calls.empty());  // set_state runs nothing
}

// A -pers-> B -pers-> C; C has no transition for it. A -go-> D, D -pers-> D.
TEST(SmPersistent, FollowsTheEventAndRefusesToStay) {
    Machine m(test_name());
    uint32_t a = m.state("A", QEL_SM_STATE_EXIT), b = m.state("B", QEL_SM_STATE_ENTER),
             c = m.state("C", QEL_SM_STATE_ENTER), d = m.state("D");
    m.on(a, QEL_SM_EVENT_EXIT, act<kExitA>);
    m.on(a, kEvPers, act<kPers>, int(b));
    m.on(a, kEvGo, act<kGo>, int(d));
    m.on(b, QEL_SM_EVENT_ENTER, act<kEnterB>);
    m.on(b, kEvPers, act<kPers>, int(c));
    m.on(c, QEL_SM_EVENT_ENTER, act<kEnterC>);
    m.on(d, kEvPers, act<kStay>, int(d));
    qel_sm_instance *sm = m.start();
    // One post, two transitions. In A the event logs "exit A", "enter B", "pers"; it is then
    // offered to B, which logs "enter C", "pers". C has no entry for it, and that ends the walk
    // with success, not with an invalid event.
    EXPECT_EQ(qel_sm_post_event(sm, kEvPers), 0u);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(c));
    EXPECT_EQ(m.log.calls, (Calls{"exit A", "enter B", "pers", "enter C", "pers"}));

    // Goes straight to D without posting go. The rest of the test is about D, hence the ASSERT.
    ASSERT_EQ(qel_sm_set_state(sm, d), 0u);
    m.log.calls.clear();
    // The target equals the current state, so the event could never end by moving on. It is
    // refused before the action runs, which the empty log shows.
    EXPECT_EQ(qel_sm_post_event(sm, kEvPers), QEL_SM_ERR_STAYED);
    EXPECT_TRUE(m.log.calls.empty());
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(d));
    EXPECT_EQ(errors_of(test_name()).back(),
              "Persistent event 'pers' did not leave the current state 'D': " + test_name() +
                  " inst");
}

// A (enter, idle) -idle-> B (idle) -idle-> C; C -go-> B starts the chain again.
TEST(SmIdle, ChainsEndInTheFirstStateWithoutIdle) {
    Machine m(test_name());
    uint32_t a = m.state("A", QEL_SM_STATE_ENTER | QEL_SM_STATE_IDLE),
             b = m.state("B", QEL_SM_STATE_IDLE), c = m.state("C", QEL_SM_STATE_ENTER);
    m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
    m.on(a, QEL_SM_EVENT_IDLE, act<kIdle>, int(b));
    m.on(b, QEL_SM_EVENT_IDLE, act<kIdle2>, int(c));
    m.on(c, QEL_SM_EVENT_ENTER, act<kEnterC>);
    m.on(c, kEvGo, act<kGo>, int(b));
    qel_sm_instance *sm = m.start();
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(c));
    // Run logs "enter A", then follows A's idle transition to B, which logs just "idle" since B
    // has no enter action. B's own idle transition leads to C and logs "enter C", "idle2". C
    // declares no idle, so the chain stops there.
    EXPECT_EQ(m.log.calls, (Calls{"enter A", "idle", "enter C", "idle2"}));
    m.log.calls.clear();
    // An ordinary transition into a state with idle sets off the chain too: C to B logs "go", then
    // B to C logs "enter C", "idle2", all within this one post.
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), 0u);
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(c));
    EXPECT_EQ(m.log.calls, (Calls{"go", "enter C", "idle2"}));
    (void)a;
}

// Idle transitions and persistent events that lead round in a circle end
// with QEL_SM_ERR_LOOP and a record after a bounded number of steps.
TEST(SmCycle, IdleCircleEndsWithError) {
    Machine m(test_name());
    uint32_t a = m.state("A"), b = m.state("B", QEL_SM_STATE_IDLE),
             c = m.state("C", QEL_SM_STATE_IDLE);
    m.on(a, kEvGo, act<kGo>, int(b));
    m.on(b, QEL_SM_EVENT_IDLE, act<kIdle>, int(c));
    m.on(c, QEL_SM_EVENT_IDLE, act<kIdle2>, int(b));
    qel_sm_instance *sm = m.start();
    // go lands in B, and from there idle leads B to C to B without end. The limit is the number of
    // states, 3, and counts A although the circle never passes through it.
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), QEL_SM_ERR_LOOP);
    EXPECT_LE(m.log.calls.size(), 1u + 3u);  // go, then at most one idle step per state
    // The state where the walk stopped is asked from the instance, so the expected text does not
    // depend on which side of the circle it ends.
    EXPECT_EQ(errors_of(test_name()).back(),
              "Idle transitions did not end after 3 steps, now in state '" +
                  std::string(qel_sm_get_state_name(m.def(), uint32_t(qel_sm_get_state(sm)))) +
                  "': " + test_name() + " inst");
    (void)a;
}

TEST(SmCycle, IdleToItselfEndsWithError) {
    Machine m(test_name());
    uint32_t a = m.state("A", QEL_SM_STATE_IDLE);
    m.on(a, QEL_SM_EVENT_IDLE, act<kIdle>, int(a));
    // qel_sm_run reports 0 whatever the idle event gives; the record says why.
    qel_sm_instance *sm = m.start();
    // With one state the limit is one step: the idle action runs once, and the machine is then
    // found to be idle again.
    EXPECT_EQ(m.log.calls, Calls{"idle"});
    EXPECT_EQ(errors_of(test_name()).size(), 1u);
    m.log.calls.clear();
    // Posting the idle event by hand takes the same path as run did, but here the error reaches
    // the caller.
    EXPECT_EQ(qel_sm_post_event(sm, QEL_SM_EVENT_IDLE), QEL_SM_ERR_LOOP);
    EXPECT_EQ(m.log.calls, Calls{"idle"});
    EXPECT_EQ(errors_of(test_name()).back(),
              "Idle transitions did not end after 1 steps, now in state 'A': " + test_name() +
                  " inst");
}

TEST(SmCycle, PersistentCircleEndsWithError) {
    Machine m(test_name());
    uint32_t a = m.state("A"), b = m.state("B"), c = m.state("C");
    m.on(a, kEvPers, act<kPers>, int(b));
    m.on(b, kEvPers, act<kPers>, int(c));
    m.on(c, kEvPers, act<kPers>, int(a));
    qel_sm_instance *sm = m.start();
    // The circle has three transitions, A to B to C to A, after which the event would start over.
    // Three is also the number of states, and so the limit named in the record.
    EXPECT_EQ(qel_sm_post_event(sm, kEvPers), QEL_SM_ERR_LOOP);
    EXPECT_LE(m.log.calls.size(), 1u + 3u);
    ASSERT_FALSE(errors_of(test_name()).empty());
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the name of the final state open.
    EXPECT_EQ(errors_of(test_name()).back().rfind("Persistent event 'pers' did not end after 3 "
                                                  "transitions, now in state '",
                                                  0),
              0u);
    (void)b;
    (void)c;
}

// ---- Definition check -------------------------------------------------------

struct Fault {
    const char *label;
    const char *state;  // the state the record names
    const char *why;
    // Called before the test itself asks for the definition, so it may still add transitions. A
    // fault in the finished tables calls def first and edits the result, which the test then gets
    // back from its own def call.
    void (*spoil)(Machine &);  // breaks a sound two-state definition
    uint32_t cleared;          // the flag bit of state B the check clears, or 0
};
// gtest finds this by argument lookup and prints the label for a failing case instead of the raw
// bytes of the struct.
void PrintTo(const Fault &f, std::ostream *os) { *os << f.label; }

class SmCheckTest : public ::testing::TestWithParam<Fault> {};

// Only its address matters: it differs from null and from each real table entry, so a cached
// pointer that was overwritten can be told from one left alone.
const qel_sm_transition kSentinel{nullptr, 0, nullptr};

// A declared action without its entry loses its flag bit, so the next
// create passes without it; any other fault fails every time and writes
// nothing into the caller's tables.
TEST_P(SmCheckTest, FailureClearsOnlyAMissingActionsBit) {
    const Fault &f = GetParam();
    // One name per fault, so the record counts below cover this case alone.
    const std::string name = std::string("check_") + f.label;
    Machine m(name);
    uint32_t a = m.state("A", QEL_SM_STATE_ENTER), b = m.state("B");
    m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
    m.on(a, kEvGo, act<kGo>, int(b));
    m.on(b, kEvBack, act<kBack>, int(a));
    f.spoil(m);
    qel_sm_def *def = m.def();
    std::vector<uint32_t> flags;
    for (uint32_t i = 0; i < 2; ++i) {
        qel_sm_state &st = m.at(i);
        // Set after the fault and before the create, so that a failing check which writes to these
        // fields would be noticed. The flags are noted in the same loop and include the bit the
        // fault may have added.
        st.idle_entry = st.enter_entry = st.exit_entry = &kSentinel;
        flags.push_back(st.flags);
    }
    // Turns the noted flags into the expected ones. For "idle", B holds only the idle bit and is
    // left with 0; where cleared is 0 the mask changes nothing.
    flags[1] &= ~f.cleared;
    // Deliberately a non-null value that is no instance and is never used as one: the failing
    // create has to replace it with null.
    qel_sm_instance *sm = reinterpret_cast<qel_sm_instance *>(&m);
    EXPECT_EQ(qel_sm_create(def, nullptr, nullptr, &sm), QEL_SM_ERR_FAILED);
    EXPECT_EQ(sm, nullptr);
    // Without the checked flag the definition counts as unchecked, so the next create runs the
    // check again.
    EXPECT_EQ(def->flags, 0u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(m.at(i).flags, flags[i]);
        EXPECT_EQ(m.at(i).enter_entry, &kSentinel);
        EXPECT_EQ(m.at(i).idle_entry, &kSentinel);
    }
    EXPECT_EQ(errors_of(name).back(), "Internal error while initializing state machine '" +
                                          name + "', state '" + f.state + "': " + f.why);

    const size_t records = errors_of(name).size();
    // With its bit gone, B no longer claims the action, and the same definition passes. Now the
    // sentinels must be gone as well: B declares neither enter nor idle, so both cached entries
    // become null.
    if (f.cleared != 0) {
        ASSERT_EQ(qel_sm_create(def, nullptr, nullptr, &sm), 0u);
        EXPECT_EQ(def->flags, QEL_SM_DEF_CHECKED);
        EXPECT_EQ(m.at(b).enter_entry, nullptr);
        EXPECT_EQ(m.at(b).idle_entry, nullptr);
        EXPECT_EQ(errors_of(name).size(), records);
        EXPECT_EQ(qel_sm_destroy(&sm), 0u);
    } else {
        // Nothing was repaired, so the second create finds the same definition and fails alike.
        EXPECT_EQ(qel_sm_create(def, nullptr, nullptr, &sm), QEL_SM_ERR_FAILED);
        EXPECT_EQ(def->flags, 0u);
        EXPECT_EQ(m.at(1).flags, flags[1]);
        EXPECT_EQ(errors_of(name).size(), 2 * records);  // the same faults again
    }
}

// State 1 is B in each of these. The first three set a flag with no matching entry and name that
// flag as the one to be cleared. "no_target" relies on the default target of on, which stores a
// null state beside a real action. "number" puts 7 where the index is 1. "short_table" removes the
// record while the count stays 2, so the error has no name to print and gives the index, "#1".
INSTANTIATE_TEST_SUITE_P(
    Table, SmCheckTest,
    ::testing::Values(
        Fault{"idle", "B", "missing idle action",
              [](Machine &m) { m.at(1).flags |= QEL_SM_STATE_IDLE; }, QEL_SM_STATE_IDLE},
        Fault{"enter", "B", "missing enter action",
              [](Machine &m) { m.at(1).flags |= QEL_SM_STATE_ENTER; }, QEL_SM_STATE_ENTER},
        Fault{"exit", "B", "missing exit action",
              [](Machine &m) { m.at(1).flags |= QEL_SM_STATE_EXIT; }, QEL_SM_STATE_EXIT},
        Fault{"no_target", "B", "transition to a state outside the state table",
              [](Machine &m) { m.on(1, kEvGo, act<kGo>); }, 0},
        Fault{"number", "B", "state number differs from its place in the state table",
              [](Machine &m) { m.at(1).number = 7; }, 0},
        Fault{"short_table", "#1", "missing state record",
              [](Machine &m) { m.def()->states[1] = nullptr; }, 0},
        Fault{"initial", "X", "initial state outside the state table", [](Machine &m) {
                  // Static because the definition keeps its address after the lambda returns. Its
                  // number, 0, is a valid index, yet the record is not one of those in the state
                  // table.
                  static qel_sm_state stray{0, "X", nullptr, 0, nullptr, nullptr, nullptr};
                  m.def()->initial = &stray;
              }, 0}));

// The first creates of one definition race for its check: it runs once,
// and every create sees the cached entries it filled.
TEST(SmCheck, FirstCreatesFromManyThreadsCheckOnce) {
    constexpr int kThreads = 8;
    // A definition is checked only until it passes, so each round needs a fresh Machine to have a
    // race at all.
    for (int round = 0; round < 20; ++round) {
        Machine m(test_name());
        uint32_t a = m.state("A", QEL_SM_STATE_ENTER), b = m.state("B");
        m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
        m.on(a, kEvGo, act<kGo>, int(b));
        // Built here, before the threads start, because def itself does no locking; the threads
        // share only the finished result.
        qel_sm_def *def = m.def();
        // Holds the threads until all eight have arrived, so that their creates overlap instead of
        // following thread start-up.
        std::latch gate(kThreads);
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, so no lock is needed, and the joins come before
        // the reads. A slot stays null if its create failed.
        std::vector<const qel_sm_transition *> seen(kThreads);
        std::atomic<int> created{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                gate.arrive_and_wait();
                qel_sm_instance *sm = nullptr;
                if (qel_sm_create(def, nullptr, nullptr, &sm) != 0) return;
                ++created;
                seen[size_t(t)] = def->states[a]->enter_entry;
                qel_sm_destroy(&sm);
            });
        }
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(created.load(), kThreads);
        // Entry 0 is the enter action, the first one added for A.
        for (const qel_sm_transition *e : seen) EXPECT_EQ(e, &def->states[a]->transitions[0]);
        (void)b;
    }
}

TEST(SmCheck, PassingCheckFillsCachedEntriesOnce) {
    Machine m(test_name());
    uint32_t a = m.state("A", QEL_SM_STATE_ENTER | QEL_SM_STATE_EXIT | QEL_SM_STATE_IDLE),
             b = m.state("B");
    // The order matters for the indexes below: go is entry 0, exit 1, enter 2, the first idle 3
    // and the second idle 4. Enter, exit and idle stand behind an ordinary event to show that they
    // are searched for, not expected in front.
    m.on(a, kEvGo, act<kGo>, int(b));
    m.on(a, QEL_SM_EVENT_EXIT, act<kExitA>);
    m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
    m.on(a, QEL_SM_EVENT_IDLE, act<kIdle>, int(b));
    m.on(a, QEL_SM_EVENT_IDLE, act<kIdle2>, int(a));  // only the first counts
    qel_sm_def *def = m.def();
    m.at(b).enter_entry = &kSentinel;  // cleared: B declares no enter action
    // Left stopped so that the cached entries can be compared before an action runs.
    qel_sm_instance *sm = m.start(false);
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(def->flags, QEL_SM_DEF_CHECKED);
    EXPECT_EQ(m.at(a).exit_entry, &def->states[a]->transitions[1]);
    EXPECT_EQ(m.at(a).enter_entry, &def->states[a]->transitions[2]);
    EXPECT_EQ(m.at(a).idle_entry, &def->states[a]->transitions[3]);
    EXPECT_EQ(m.at(b).enter_entry, nullptr);
    EXPECT_EQ(qel_sm_run(sm), 0u);
    // Run logs "enter A", then the idle transition to B logs "exit A", "idle". Had the second idle
    // entry been used, "idle2" would appear and the machine would not be in B.
    EXPECT_EQ(m.log.calls, (Calls{"enter A", "exit A", "idle"}));
    EXPECT_EQ(qel_sm_get_state(sm), int32_t(b));
}

// ---- Queries, arguments and trace lines -------------------------------------

TEST(SmQueries, NamesContextAndBadArguments) {
    Machine m(test_name());
    uint32_t a = m.state("A");
    m.on(a, kEvGo, act<kGo>, int(a));
    qel_sm_def *def = m.def();
    // A std::string, so that EXPECT_EQ compares the text; two plain char pointers would be
    // compared by address.
    const std::string bad = QEL_SM_INVALID_REQUEST;
    EXPECT_EQ(qel_sm_get_name(def), test_name());
    EXPECT_EQ(qel_sm_get_name(nullptr), bad);
    EXPECT_STREQ(qel_sm_get_event_name(def, kEvPers), "pers");
    EXPECT_EQ(qel_sm_get_event_name(def, kNumEvents), bad);
    EXPECT_EQ(qel_sm_get_event_name(nullptr, 0), bad);
    EXPECT_STREQ(qel_sm_get_state_name(def, a), "A");
    EXPECT_EQ(qel_sm_get_state_name(def, 1), bad);
    EXPECT_EQ(qel_sm_get_state_name(nullptr, 0), bad);

    qel_sm_attr attr;
    EXPECT_EQ(qel_sm_attr_init(nullptr), QEL_SM_ERR_INVALID);
    EXPECT_EQ(qel_sm_attr_init(&attr), 0u);
    EXPECT_EQ(attr.info, nullptr);
    EXPECT_EQ(attr.trace, 0u);
    qel_sm_instance *sm = nullptr;
    // The attributes were just initialized, so this value is the only thing that can make the
    // create fail.
    attr.trace = 2;
    EXPECT_EQ(qel_sm_create(def, nullptr, &attr, &sm), QEL_SM_ERR_INVALID);
    EXPECT_EQ(qel_sm_create(nullptr, nullptr, nullptr, &sm), QEL_SM_ERR_INVALID);
    EXPECT_EQ(qel_sm_create(def, nullptr, nullptr, nullptr), QEL_SM_ERR_INVALID);

    // Serves only as an address to get back. The instance is never run, as an action would take
    // this int for a Log.
    int user = 0;
    ASSERT_EQ(qel_sm_create(def, &user, nullptr, &sm), 0u);
    void *ctx = nullptr;
    EXPECT_EQ(qel_sm_get_context(sm, &ctx), 0u);
    EXPECT_EQ(ctx, &user);
    EXPECT_EQ(qel_sm_get_context(nullptr, &ctx), QEL_SM_ERR_INVALID);
    EXPECT_STREQ(qel_sm_get_info(sm, nullptr), "");  // the default info
    EXPECT_EQ(qel_sm_get_info(nullptr, nullptr), bad);

    for (qel_sm_instance *none : {static_cast<qel_sm_instance *>(nullptr)}) {
        EXPECT_EQ(qel_sm_run(none), QEL_SM_ERR_INVALID);
        EXPECT_EQ(qel_sm_post_event(none, 0), QEL_SM_ERR_INVALID);
        EXPECT_EQ(qel_sm_reinit(none), QEL_SM_ERR_INVALID);
        EXPECT_EQ(qel_sm_set_state(none, 0), QEL_SM_ERR_INVALID);
        // The return value is a state number, where 0 is valid, so -1 marks the missing instance.
        EXPECT_EQ(qel_sm_get_state(none), -1);
        EXPECT_EQ(qel_sm_is_running(none), 0);
    }
    EXPECT_EQ(qel_sm_destroy(&sm), 0u);
    EXPECT_EQ(sm, nullptr);
    // The first destroy set sm to null, so a repeated call is refused and does not touch the freed
    // instance.
    EXPECT_EQ(qel_sm_destroy(&sm), QEL_SM_ERR_INVALID);
    EXPECT_EQ(qel_sm_destroy(nullptr), QEL_SM_ERR_INVALID);
}

// A definition without an event table names its events "unknown" (and the
// idle event "idle") instead of reading past a table.
TEST(SmQueries, NoEventTable) {
    Machine m(test_name());
    uint32_t a = m.state("A");
    m.on(a, kEvGo, act<kGo>, int(a));
    qel_sm_def *def = m.def();
    // The event count stays at 5, so back still passes the range check and reaches the lookup of
    // its name. start calls def again and gets this edited definition.
    def->events = nullptr;
    qel_sm_instance *sm = m.start();
    EXPECT_EQ(qel_sm_post_event(sm, kEvBack), QEL_SM_ERR_FAILED);
    EXPECT_EQ(errors_of(test_name()).back(),
              "Event 'unknown' is invalid for the current state 'A': " + test_name() + " inst");
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), 0u);
    // Transitions work without the table, but the public query reports an invalid request where
    // the error record says "unknown".
    EXPECT_EQ(qel_sm_get_event_name(def, kEvGo), std::string(QEL_SM_INVALID_REQUEST));
}

TEST(SmTrace, WritesEveryStepWhenTracing) {
    Machine m(test_name());
    // Set before start, because the lines written during create and run already carry the info and
    // are searched by it.
    m.log.info = "unit-" + test_name();
    uint32_t a = m.state("A", QEL_SM_STATE_ENTER | QEL_SM_STATE_IDLE), b = m.state("B");
    m.on(a, QEL_SM_EVENT_ENTER, act<kEnterA>);
    m.on(a, QEL_SM_EVENT_IDLE, act<kIdle>, int(b));
    m.on(b, kEvGo, act<kGo>, int(a));
    qel_sm_instance *sm = m.start(true, QEL_SM_TRACE);
    ASSERT_NE(sm, nullptr);
    // B -go-> A, whose idle leads back to B.
    EXPECT_EQ(qel_sm_post_event(sm, kEvGo), 0u);
    EXPECT_EQ(qel_sm_post_event(sm, kEvIgnored), 0u);
    const std::string p = test_name() + " " + m.log.info + ": ";
    std::vector<std::string> lines = lines_with(QEL_DT_EVENT_BUFFER, m.log.info);
    ASSERT_FALSE(lines.empty());
    // The start line ends in a newline that the reader may keep.
    EXPECT_EQ(lines.front().substr(0, lines.front().find('\n')),
              "sm_start " + test_name() + " " + m.log.info);
    lines.erase(lines.begin());
    // The idle step shows up in two forms. During run it is a posted event, 16383, while after go
    // it is a follow-up step, "idle during state A"; both are followed by 0(A) -> 1(B). The
    // ignored event is traced although it moves nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         p + "initial state A has enter",
                         p + "initial state A has idle",
                         p + "during state A, got event 16383(idle)",
                         p + "state: 0(A) -> 1(B)",
                         p + "during state B, got event 0(go)",
                         p + "state: 1(B) -> 0(A)",
                         p + "idle during state A",
                         p + "state: 0(A) -> 1(B)",
                         p + "during state B, got event 2(ignored)",
                     }));
    // " (ignored)" has no name in it: it is the last line of the buffer.
    std::vector<std::string> all = qel::test::lines_of(QEL_DT_EVENT_BUFFER);
    // Holds only while nothing else has written to the event buffer since the ignored event, so it
    // is read before the second machine is started.
    EXPECT_EQ(qel::test::message_of(all.back()), " (ignored)");

    // Without the flag nothing is written.
    Machine quiet("quiet-" + test_name());
    // The quiet machine's name contains the test's name, so the search goes by this info, which
    // does not occur in the lines of the first machine.
    quiet.log.info = "unit-quiet";
    uint32_t q = quiet.state("Q");
    quiet.on(q, kEvGo, act<kGo>, int(q));
    qel_sm_instance *qsm = quiet.start();
    EXPECT_EQ(qel_sm_post_event(qsm, kEvGo), 0u);
    EXPECT_TRUE(lines_with(QEL_DT_EVENT_BUFFER, "unit-quiet").empty());
}

}  // namespace
