// The expected-event checker through its C interface: sequences of expect,
// submit and dispatch as a table, the event log, names, the trace buffers'
// life, and events from several threads at once.
#include <pym/pym.h>

#include <qel/qel_dm.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "trace_test_util.h"

namespace {

// Each test makes a checker by name, gives its queues the events to expect, delivers events by
// checker and queue name, and lets a dispatch or flush turn what arrived into a return code. Most
// setup goes through small helpers: one ties an event to its byte, one owns a checker with a
// single queue, and one reads the shared trace buffers back as lines. Those buffers outlive a
// checker, so tests that count records clear them first or compare with an earlier count. Checker
// names are what submits look up, so two live checkers cannot share one.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

using ::testing::HasSubstr;

// Events 'A', 'B', ... of one byte each, type = the letter.
struct Letter {
    uint8_t byte;
    pym_evc_event ev;
    // The event points into this same object, so a Letter must stay alive and in place for as long
    // as its event is in use. That is why copying is deleted below: a copied event would still
    // point at the source's byte.
    explicit Letter(char c) : byte(static_cast<uint8_t>(c)), ev{static_cast<uint32_t>(c), 1, &byte} {}
    Letter(const Letter &) = delete;
};

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t count_containing(const std::vector<std::string> &lines, const std::string &text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(text) != std::string::npos;
    }));
}

std::vector<std::string> event_log() { return qel::test::lines_of(PYM_EVC_BUFFER_EVENTS); }

// Empties a buffer that earlier tests wrote into (the segment outlives the
// checkers), so that a test counts only its own records.
void clear_buffer(const char *name) {
    qel_dt_buffer *b = nullptr;
    // A buffer that does not open is passed over without a failure.
    if (qel_dt_buffer_open(&b, name) != 0) return;
    // Records are kept by time: none may share the clear's.
    qel::test::next_clock_tick();
    qel_dt_buffer_clear(b);
    // The first tick sets the clear apart from older records, this one from the records the test
    // is about to write.
    qel::test::next_clock_tick();
    qel_dt_buffer_close(&b);
}

// A checker with one queue "q", destroyed with the test unless it was first.
struct OneQueue {
    pym_evc *evc = nullptr;
    pym_evc_queue *q = nullptr;
    explicit OneQueue(const char *name, pym_evc_cmp_fn cmp = nullptr, uint64_t dm = 0) {
        // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and
        // cannot be used in a constructor. When the create fails evc stays null, the queue is
        // skipped, and a test that needs the checker has to look at evc itself.
        EXPECT_EQ(pym_evc_create(&evc, name, dm), 0u);
        if (evc) {
            EXPECT_EQ(pym_evc_queue_create(&q, evc, "q", cmp, nullptr), 0u);
        }
    }
    ~OneQueue() {
        // A successful pym_evc_destroy sets the caller's pointer to null, so a test that has
        // already destroyed c.evc gets no second destroy here.
        if (evc) {
            EXPECT_EQ(pym_evc_destroy(&evc), 0u);
        }
    }
    // The struct owns its checker: a copy would destroy it a second time.
    OneQueue(const OneQueue &) = delete;
    OneQueue &operator=(const OneQueue &) = delete;
};

enum class Op { kExpect, kExpectTimeout, kSubmit, kDispatch, kFlush, kReset };

// One call and the code it must return. Fields that an operation does not use are 0; a queue of 0
// becomes a null queue pointer and an event of 0 a placeholder letter.
struct Step {
    Op op;
    char queue;     // 'a' or 'b'
    char event;     // kExpect, kSubmit
    uint32_t count; // kExpect; the timeout of kDispatch and kFlush
    uint32_t rc;
};

struct Row {
    const char *name;
    const char *queues;  // the queues the checker has
    std::vector<Step> steps;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// For dispatches expected to run until their timeout, which the test really sits through. Rows
// that should end earlier, by a met expectation or a mismatch, use 5000, which only bounds a hang.
constexpr uint32_t kShort = 30;

// A wrong event shows twice: its submit returns WRONG_EVENT at once, and the next dispatch returns
// MISMATCH. A queue without expectations counts as waiting for the timeout, so a dispatch with one
// such queue ends with 0 after kShort, while a checker without queues gets UNEXPECTED_TIMEOUT. In
// OtherQueueWaitsForItsTimeout, 'a' is met but 'b' expects nothing, so the dispatch still runs to
// its timeout and returns 0.
const Row kRows[] = {
    {"EventTwiceBeforeDispatch", "a",
     {{Op::kExpect, 'a', 'A', 2, 0}, {Op::kSubmit, 'a', 'A', 0, 0}, {Op::kSubmit, 'a', 'A', 0, 0},
      {Op::kDispatch, 0, 0, 5000, 0}}},
    {"WrongEventEndsTheWait", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kSubmit, 'a', 'B', 0, PYM_EVC_RC_WRONG_EVENT},
      {Op::kDispatch, 0, 0, 5000, PYM_EVC_RC_MISMATCH}}},
    {"OutOfOrderIsWrong", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kExpect, 'a', 'B', 1, 0},
      {Op::kSubmit, 'a', 'B', 0, PYM_EVC_RC_WRONG_EVENT},
      {Op::kDispatch, 0, 0, 5000, PYM_EVC_RC_MISMATCH}}},
    {"NothingSubmittedTimesOut", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kDispatch, 0, 0, kShort, PYM_EVC_RC_TIMEOUT}}},
    {"OnlyATimeoutExpected", "a", {{Op::kDispatch, 0, 0, kShort, 0}}},
    {"EventsThenTimeout", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kExpectTimeout, 'a', 0, 0, 0},
      {Op::kSubmit, 'a', 'A', 0, 0}, {Op::kDispatch, 0, 0, kShort, 0}}},
    {"ExpectationAfterTimeoutRefused", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kExpectTimeout, 'a', 0, 0, 0},
      {Op::kExpect, 'a', 'B', 1, PYM_EVC_RC_AFTER_TIMEOUT},
      {Op::kExpectTimeout, 'a', 0, 0, PYM_EVC_RC_AFTER_TIMEOUT}}},
    {"EventOnAQueueExpectingNone", "a",
     {{Op::kSubmit, 'a', 'A', 0, PYM_EVC_RC_WRONG_EVENT},
      {Op::kDispatch, 0, 0, 5000, PYM_EVC_RC_MISMATCH}}},
    {"OtherQueueWaitsForItsTimeout", "ab",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kSubmit, 'a', 'A', 0, 0}, {Op::kDispatch, 0, 0, kShort, 0}}},
    {"TwoQueuesBothMet", "ab",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kExpect, 'b', 'B', 1, 0}, {Op::kSubmit, 'b', 'B', 0, 0},
      {Op::kSubmit, 'a', 'A', 0, 0}, {Op::kDispatch, 0, 0, 5000, 0}}},
    {"NoQueueExpectsTheTimeout", "", {{Op::kDispatch, 0, 0, kShort, PYM_EVC_RC_UNEXPECTED_TIMEOUT}}},
    {"DispatchEmptiesTheQueues", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kDispatch, 0, 0, kShort, PYM_EVC_RC_TIMEOUT},
      {Op::kDispatch, 0, 0, kShort, 0}}},
    {"ResetDropsExpectations", "a",
     {{Op::kExpect, 'a', 'A', 1, 0}, {Op::kReset, 'a', 0, 0, 0}, {Op::kDispatch, 0, 0, kShort, 0}}},
    {"FlushDropsLateEvents", "a",
     {{Op::kSubmit, 'a', 'A', 0, PYM_EVC_RC_WRONG_EVENT}, {Op::kFlush, 0, 0, kShort, 0},
      {Op::kDispatch, 0, 0, kShort, 0}}},
    {"ZeroTimeoutRefused", "a",
     {{Op::kDispatch, 0, 0, 0, PYM_EVC_RC_BAD_ARG}, {Op::kFlush, 0, 0, 0, PYM_EVC_RC_BAD_ARG}}},
};

class Sequence : public ::testing::TestWithParam<Row> {};

// Plays one row against a fresh checker named after the row. Codes are compared with EXPECT, so a
// wrong one is reported with its step number and the later steps still run.
TEST_P(Sequence, Codes) {
    const Row &row = GetParam();
    pym_evc *evc = nullptr;
    ASSERT_EQ(pym_evc_create(&evc, row.name, 0), 0u);
    pym_evc_queue *queues[2] = {};
    for (const char *q = row.queues; *q; ++q) {
        const char name[2] = {*q, 0};
        // The letter is both name and index: 'b' makes the queue "b" in queues[1]. A row can
        // therefore use only 'a' and 'b'.
        ASSERT_EQ(pym_evc_queue_create(&queues[*q - 'a'], evc, name, nullptr, nullptr), 0u);
    }
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step &s = row.steps[i];
        const char queue[2] = {s.queue, 0};
        pym_evc_queue *q = s.queue ? queues[s.queue - 'a'] : nullptr;
        // Steps without an event still need a Letter to be built; '?' fills it and their calls do
        // not read it.
        Letter e(s.event ? s.event : '?');
        uint32_t rc = 0;
        switch (s.op) {
        case Op::kExpect: rc = pym_evc_queue_expect(q, &e.ev, s.count); break;
        // No event with a count of 0 is how a timeout is expected. No event with a count of 1 is
        // refused, as the Arguments test checks.
        case Op::kExpectTimeout: rc = pym_evc_queue_expect(q, nullptr, 0); break;
        // Submitting takes names, not handles, so a sender needs no pointer to the checker.
        case Op::kSubmit: rc = pym_evc_queue_submit(row.name, queue, &e.ev); break;
        case Op::kDispatch: rc = pym_evc_dispatch(evc, s.count); break;
        case Op::kFlush: rc = pym_evc_flush(evc, s.count); break;
        case Op::kReset: rc = pym_evc_queue_reset(q); break;
        }
        EXPECT_EQ(rc, s.rc) << "step " << i;
    }
    // Destroying must succeed whatever state the steps left, including unmet expectations or a
    // refused dispatch.
    EXPECT_EQ(pym_evc_destroy(&evc), 0u);
    EXPECT_EQ(evc, nullptr);
}

// The row's name becomes part of the test's name, so gtest needs it to be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Sequence, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EventLog, ReceivedCountsOfTheExpected) {
    clear_buffer(PYM_EVC_BUFFER_EVENTS);
    OneQueue c("log");
    Letter a('A');
    ASSERT_EQ(pym_evc_queue_expect(c.q, &a.ev, 2), 0u);
    EXPECT_EQ(pym_evc_queue_submit("log", "q", &a.ev), 0u);
    EXPECT_EQ(pym_evc_queue_submit("log", "q", &a.ev), 0u);
    EXPECT_EQ(pym_evc_queue_submit("log", "nosuch", &a.ev), PYM_EVC_RC_NO_QUEUE);
    EXPECT_EQ(pym_evc_queue_submit("nosuch", "q", &a.ev), PYM_EVC_RC_NO_QUEUE);
    EXPECT_EQ(pym_evc_dispatch(c.evc, 5000), 0u);
    // Destroyed by hand so that the two "destroyed" records are in the log before it is read.
    ASSERT_EQ(pym_evc_destroy(&c.evc), 0u);

    const auto log = event_log();
    // 'A' appears as 65 in the type, printed in decimal, and as 41 in the value, printed in hex
    // after the address of its byte.
    const std::string text = "Type 65; Len 1; Val (" + qel::test::ptr_text(&a.byte) + ") 41";
    // Each text must appear exactly once, which relies on the clear at the start. The Expect text
    // stops at the bracket, so the address printed there is not checked.
    for (const std::string &line : std::vector<std::string>{
             "[log:q] Expect 2 Type 65; Len 1; Val (", "[log:q] Received 1 of expected 2 " + text,
          "[log:q] Received 2 of expected 2 " + text, "[log:q] EVC Done",
          "[log:nosuch] Submit Q not found " + text, "[nosuch:q] Submit Q not found " + text,
          "[log:q] destroyed", "[log] destroyed"})
        EXPECT_EQ(count_containing(log, line), 1u) << line;
}

TEST(EventText, DefaultIsCutAtTheBufferSize) {
    OneQueue c("text");
    // At three characters a byte (" ab") the values alone would take 600 characters.
    std::vector<uint8_t> bytes(200, 0xab);
    pym_evc_event big{7, static_cast<uint32_t>(bytes.size()), bytes.data()};
    ASSERT_EQ(pym_evc_queue_expect(c.q, &big, 1), 0u);
    const auto log = event_log();
    const auto it = std::find_if(log.begin(), log.end(), [](const std::string &l) {
        return l.find("[text:q] Expect 1 Type 7; Len 200;") != std::string::npos;
    });
    ASSERT_NE(it, log.end());
    // Drops the record's prefix, so that only the event's own text is measured.
    const std::string text = it->substr(it->find("Type 7"));
    // One less than the buffer size, which leaves room for the terminating zero.
    EXPECT_EQ(text.size(), PYM_EVC_TEXT_SIZE - 1u) << text;
    // The cut has to fall inside a byte's three characters, after its blank or after its first
    // digit.
    EXPECT_THAT(text, ::testing::MatchesRegex("Type 7; Len 200; Val \\(0x[0-9a-f]+\\)( ab)+ a?"));
}

TEST(Arguments, RefusedWithTheirCodes) {
    pym_evc *evc = nullptr;
    pym_evc *other = nullptr;
    pym_evc_queue *q = nullptr;
    pym_evc_queue *dup = nullptr;
    EXPECT_EQ(pym_evc_create(nullptr, "x", 0), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_create(&evc, nullptr, 0), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_create(&evc, "x", 12345), PYM_EVC_RC_BAD_ARG);  // not a dispatch manager
    ASSERT_EQ(pym_evc_create(&evc, "x", 0), 0u);
    EXPECT_EQ(pym_evc_create(&other, "x", 0), PYM_EVC_RC_EXISTS);
    ASSERT_EQ(pym_evc_queue_create(&q, evc, "q", nullptr, nullptr), 0u);
    EXPECT_EQ(pym_evc_queue_create(&dup, evc, "q", nullptr, nullptr), PYM_EVC_RC_EXISTS);
    EXPECT_EQ(pym_evc_queue_create(&dup, nullptr, "q", nullptr, nullptr), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_create(&dup, evc, nullptr, nullptr, nullptr), PYM_EVC_RC_BAD_ARG);

    Letter a('A');
    // Length and pointer must agree: a length of 1 without bytes is refused, and so is a pointer
    // with a length of 0.
    pym_evc_event no_bytes{1, 1, nullptr};
    pym_evc_event stray_bytes{1, 0, &a.byte};
    EXPECT_EQ(pym_evc_queue_expect(nullptr, &a.ev, 1), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_expect(q, nullptr, 1), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_expect(q, &a.ev, 0), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_expect(q, &no_bytes, 1), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_expect(q, &stray_bytes, 1), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_submit("x", "q", &no_bytes), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_queue_submit("x", "q", nullptr), PYM_EVC_RC_BAD_ARG);
    EXPECT_EQ(pym_evc_dispatch(nullptr, 10), PYM_EVC_RC_BAD_ARG);

    // An event of no bytes is an event like any other.
    pym_evc_event empty{9, 0, nullptr};
    EXPECT_EQ(pym_evc_queue_expect(q, &empty, 1), 0u);
    EXPECT_EQ(pym_evc_queue_submit("x", "q", &empty), 0u);
    EXPECT_EQ(pym_evc_dispatch(evc, 5000), 0u);

    // After a checker reset the queue's name is free again.
    EXPECT_EQ(pym_evc_reset(evc), 0u);
    // The reset removed the queue itself, not just its expectations. The old q is therefore not
    // destroyed, only overwritten by the create that follows.
    EXPECT_EQ(pym_evc_queue_submit("x", "q", &a.ev), PYM_EVC_RC_NO_QUEUE);
    ASSERT_EQ(pym_evc_queue_create(&q, evc, "q", nullptr, nullptr), 0u);
    EXPECT_EQ(pym_evc_queue_destroy(&q), 0u);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(pym_evc_destroy(&evc), 0u);
    // The first destroy left evc null, so this one is refused as a bad argument instead of
    // touching a freed checker.
    EXPECT_EQ(pym_evc_destroy(&evc), PYM_EVC_RC_BAD_ARG);
}

// A compare function that calls back into the checker finds the mutex held:
// the call fails and the lock error is traced, instead of a hang.
pym_evc_queue *g_reentrant_queue;
// Globals carry the queue in and the code out, since a compare function receives nothing but the
// two events.
uint32_t g_reentrant_rc;
int reentrant_cmp(const pym_evc_event *, const pym_evc_event *) {
    g_reentrant_rc = pym_evc_queue_reset(g_reentrant_queue);
    // Zero means equal, so the event being submitted matches and its submit succeeds despite the
    // failed call inside.
    return 0;
}

TEST(Lock, CallFromACompareFunctionIsTracedAsALockError) {
    clear_buffer(PYM_EVC_BUFFER_ERRORS);
    OneQueue c("reentrant", reentrant_cmp);
    g_reentrant_queue = c.q;
    Letter a('A');
    ASSERT_EQ(pym_evc_queue_expect(g_reentrant_queue, &a.ev, 1), 0u);
    EXPECT_EQ(pym_evc_queue_submit("reentrant", "q", &a.ev), 0u);
    // A failed lock is returned as the base code plus the error number. EDEADLK is what an
    // error-checking mutex gives a thread that already holds it; on Linux it is the 35 looked for
    // in the trace below.
    EXPECT_EQ(g_reentrant_rc, PYM_EVC_RC_BASE + EDEADLK);
    const auto errors = qel::test::lines_of(PYM_EVC_BUFFER_ERRORS);
    EXPECT_EQ(count_containing(errors, "pym_evc_queue_reset():"), 1u);
    EXPECT_EQ(count_containing(errors, ":Error locking pym_evc_glb_mutex: err=35"), 1u);
}

// The three buffers open with the first checker and close with the last;
// the next first checker opens them again.
TEST(Buffers, LastDestroyClosesNextCreateRemakes) {
    // The creation of all three buffers is recorded in the traces buffer, so this one count covers
    // them.
    const auto created = [] {
        return count_containing(qel::test::lines_of(PYM_EVC_BUFFER_TRACES), "Buffer created, size");
    };
    clear_buffer(PYM_EVC_BUFFER_TRACES);
    clear_buffer(PYM_EVC_BUFFER_EVENTS);
    const size_t before = created();
    pym_evc *one = nullptr;
    pym_evc *two = nullptr;
    ASSERT_EQ(pym_evc_create(&one, "one", 0), 0u);
    // One record for each of the three buffers; the second checker below finds them open and adds
    // none.
    EXPECT_EQ(created(), before + 3);
    ASSERT_EQ(pym_evc_create(&two, "two", 0), 0u);
    EXPECT_EQ(created(), before + 3);
    ASSERT_EQ(pym_evc_destroy(&one), 0u);
    ASSERT_EQ(pym_evc_destroy(&two), 0u);
    ASSERT_EQ(pym_evc_create(&one, "one", 0), 0u);
    EXPECT_EQ(created(), before + 6);
    const auto events = qel::test::lines_of(PYM_EVC_BUFFER_EVENTS);
    // The events buffer records its own creation once per opening. Finding two shows that the
    // first record was kept when the last destroy closed the buffer.
    EXPECT_EQ(count_containing(events, "():Buffer created, size 32767"), 2u);
    ASSERT_EQ(pym_evc_destroy(&one), 0u);
}

// Four threads deliver 1000 events each to queues of their own, one of them
// through jobs of another dispatch manager, while the test dispatches.
TEST(Threads, FourSubmittersCountsExact) {
    constexpr uint32_t kEach = 1000;
    qel::test::Loop producer(1, "evc producer");
    ASSERT_EQ(producer.create_rc(), 0);
    pym_evc *evc = nullptr;
    ASSERT_EQ(pym_evc_create(&evc, "threads", 0), 0u);
    pym_evc_queue *queues[4] = {};
    // Static because the job given to the producer is a lambda without captures, which cannot use
    // the function's local variables.
    static uint8_t bytes[4] = {'0', '1', '2', '3'};
    static pym_evc_event events[4];
    for (int i = 0; i < 4; ++i) {
        events[i] = {static_cast<uint32_t>(i), 1, &bytes[i]};
        const std::string name = "q" + std::to_string(i);
        ASSERT_EQ(pym_evc_queue_create(&queues[i], evc, name.c_str(), nullptr, nullptr), 0u);
        // All 1000 are expected before any thread starts, so an early event cannot be a wrong one.
        ASSERT_EQ(pym_evc_queue_expect(queues[i], &events[i], kEach), 0u);
    }
    static std::atomic<uint32_t> failures{0};
    // A static keeps its value when the test is repeated within one process.
    failures = 0;
    std::vector<std::thread> threads;
    // Three threads feed q0 to q2 and the producer's jobs feed q3, 4000 events in all.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([i] {
            const std::string name = "q" + std::to_string(i);
            for (uint32_t n = 0; n < kEach; ++n)
                if (pym_evc_queue_submit("threads", name.c_str(), &events[i]) != 0) ++failures;
        });
    for (uint32_t n = 0; n < kEach; ++n)
        ASSERT_EQ(qel_dm_execute(
                      producer.handle(),
                      [](qel_dm_handle, uint64_t, uint64_t) {
                          if (pym_evc_queue_submit("threads", "q3", &events[3]) != 0) ++failures;
                      },
                      0, 0),
                  0);
    // The timeout only bounds a hang: each event restarts it.
    EXPECT_EQ(pym_evc_dispatch(evc, 20000), 0u);
    // Joined before failures is read, so that every count from these threads is in.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u);
    // Every expectation was used up exactly: one more is a wrong event.
    EXPECT_EQ(pym_evc_queue_submit("threads", "q0", &events[0]), PYM_EVC_RC_WRONG_EVENT);
    // Drops the wrong event just submitted, as in the FlushDropsLateEvents row.
    EXPECT_EQ(pym_evc_flush(evc, 10), 0u);
    EXPECT_EQ(pym_evc_destroy(&evc), 0u);
}

// A checker on the caller's dispatch manager leaves it alive when destroyed.
TEST(CallersDm, UsedAndKept) {
    qel_dm_handle dm = 0;
    ASSERT_EQ(qel_dm_create(&dm, "callers", QEL_DM_FLAG_PRIVATE), 0);
    {
        OneQueue c("callers", nullptr, dm);
        // The constructor reports a failed create but does not stop the test, and the next lines
        // read through the pointer.
        ASSERT_TRUE(c.evc);
        EXPECT_EQ(c.evc->dm, dm);
        EXPECT_FALSE(c.evc->own_dm);
        Letter a('A');
        ASSERT_EQ(pym_evc_queue_expect(c.q, &a.ev, 1), 0u);
        std::thread t([&] { EXPECT_EQ(pym_evc_queue_submit("callers", "q", &a.ev), 0u); });
        EXPECT_EQ(pym_evc_dispatch(c.evc, 20000), 0u);
        // The thread uses a and c by reference, so it must end before this block does.
        t.join();
    }
    // The block's end has destroyed the checker. The manager's handle must still be valid, and the
    // caller must still be able to destroy it.
    EXPECT_EQ(qel_dm_is_handle(dm), dm);
    EXPECT_EQ(qel_dm_destroy(&dm), 0);
}

}  // namespace
