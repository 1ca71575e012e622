// The registry and its check timer are process-wide, and so is the interval
// tunable: every case runs in a child process of its own. Clock changes
// come from the one-shot shift of the next wall-clock reading
// (clock_set_time); the machine's clock is never touched.
#include <qel/qel_clock_change.h>
#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>
#include <qel/qel_time.h>
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

struct Notice {
    uint64_t id;
    qel_dm_handle qdm;
    uint64_t arg;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

std::mutex g_mu;
std::vector<Notice> g_notices;

void note(uint64_t id, qel_dm_handle qdm, uint64_t arg) {
    std::lock_guard lock(g_mu);
    g_notices.push_back({id, qdm, arg, std::this_thread::get_id(), std::chrono::steady_clock::now()});
}

std::vector<Notice> notices_of(uint64_t id) {
    std::lock_guard lock(g_mu);
    std::vector<Notice> out;
    for (const Notice &n : g_notices)
        if (n.id == id) out.push_back(n);
    return out;
}

size_t count_of(uint64_t id) { return notices_of(id).size(); }

// Checks every 2 s (the tunable's 1 is taken as 2).
void short_interval() { qel_ppm_set_integer(QEL_PPM_TIME_CLOCK_CHECK_INTERVAL, 1); }

// Counts the arms of the check timer, which every check ends with: the QDM
// traces each start of a timer at level 6, and in these cases the check
// timer is the only timer started. Make the QDMs first (they make the
// buffer).
class CheckArms {
public:
    CheckArms() {
        if (qel_dt_buffer_open(&buf_, "qel.dm.buffer.events") == 0)
            qel_dt_buffer_set_level(buf_, QEL_DT_LEVEL_INFO);
    }
    ~CheckArms() {
        if (buf_ != nullptr) qel_dt_buffer_close(&buf_);
    }
    CheckArms(const CheckArms &) = delete;
    CheckArms &operator=(const CheckArms &) = delete;
    size_t count() const {
        size_t n = 0;
        for (const std::string &l : qel::test::lines_of("qel.dm.buffer.events"))
            n += l.find("starting new QDM timer time") != std::string::npos;
        return n;
    }
    // Waits for the next check to have run.
    bool next_check() const {
        const size_t seen = count();
        return eventually([&] { return count() > seen; });
    }

private:
    qel_dt_buffer *buf_ = nullptr;
};

size_t error_records_with(const std::string &text) {
    std::vector<std::string> lines;
    qel_dt_buffer_get_by_line(
        QEL_DT_ERROR_BUFFER, 0,
        [](const char *line, uint32_t len, void *user) {
            static_cast<std::vector<std::string> *>(user)->emplace_back(line, len);
            return 0;
        },
        &lines);
    size_t n = 0;
    for (const auto &l : lines) n += l.find(text) != std::string::npos;
    return n;
}

TEST(ClockChange, ArgumentsAndIds) {
    EXPECT_IN_CHILD({
        Loop loop;
        uint64_t id = 99;
        EXPECT_EQ(qel_time_clock_change_register(nullptr, loop.handle(), note, 0), 22);
        EXPECT_EQ(qel_time_clock_change_register(&id, 0, note, 0), 22);
        EXPECT_EQ(qel_time_clock_change_register(&id, loop.handle(), nullptr, 0), 22);
        EXPECT_EQ(id, 99u);
        // A QDM that is gone cannot take the check timer: nothing is kept.
        EXPECT_EQ(qel_time_clock_change_register(&id, loop.handle() + 1000, note, 0), 22);

        uint64_t ids[3] = {};
        for (auto &i : ids) ASSERT_EQ(qel_time_clock_change_register(&i, loop.handle(), note, 0), 0);
        EXPECT_EQ(ids[1], ids[0] + 1);
        EXPECT_EQ(ids[2], ids[1] + 1);
        EXPECT_EQ(qel_time_clock_change_deregister(ids[2] + 100), 0);
        for (auto i : ids) EXPECT_EQ(qel_time_clock_change_deregister(i), 0);
        EXPECT_EQ(qel_time_clock_change_deregister(ids[0]), 0);  // twice: ignored
    });
}

// A jump of the wall clock 5 s forward, and later 5 s back, calls every
// handler once each time, on its own QDM, with its id and argument; the
// first check comes one interval after the first registration. Checks with
// no jump call nothing.
TEST(ClockChange, JumpsNotifyEveryRegistrationOnItsQdm) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop q1, q2;
        CheckArms arms;
        uint64_t a = 0, b = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(qel_time_clock_change_register(&a, q1.handle(), note, 11), 0);
        ASSERT_EQ(qel_time_clock_change_register(&b, q2.handle(), note, 22), 0);
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(a) == 1 && count_of(b) == 1; }));
        const Notice na = notices_of(a).front();
        const Notice nb = notices_of(b).front();
        EXPECT_EQ(na.qdm, q1.handle());
        EXPECT_EQ(na.arg, 11u);
        EXPECT_EQ(na.thread, q1.thread_id());
        EXPECT_EQ(nb.qdm, q2.handle());
        EXPECT_EQ(nb.arg, 22u);
        EXPECT_EQ(nb.thread, q2.thread_id());
        EXPECT_GE(na.at - start, 1900ms);

        clock_set_time(-5);
        ASSERT_TRUE(eventually([&] { return count_of(a) == 2 && count_of(b) == 2; }));
        // One more check, without a jump; what it queued has run after it.
        ASSERT_TRUE(arms.next_check());
        q1.settle();
        q2.settle();
        EXPECT_EQ(count_of(a), 2u);
        EXPECT_EQ(count_of(b), 2u);
        qel_time_clock_change_deregister(a);
        qel_time_clock_change_deregister(b);
    });
}

// A check that fires late because its QDM is busy sees both clocks advance
// alike: no clock change. Checks go on afterwards.
TEST(ClockChange, LateCheckIsNoClockChange) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop loop;
        CheckArms arms;
        uint64_t id = 0;
        Latch hold;
        ASSERT_TRUE(qel::test::block_with(loop.handle(), hold));
        const auto due = std::chrono::steady_clock::now() + 2s;
        ASSERT_EQ(qel_time_clock_change_register(&id, loop.handle(), note, 0), 0);
        // The serving thread is kept from the check until it is over a
        // second late; the check runs right after the job.
        std::this_thread::sleep_until(due + 1200ms);
        const size_t before = arms.count();
        hold.open();
        ASSERT_TRUE(eventually([&] { return arms.count() > before; }));
        loop.settle();  // a notice it queued has run
        EXPECT_EQ(count_of(id), 0u);
        clock_set_time(5);
        EXPECT_TRUE(eventually([&] { return count_of(id) == 1; }));
        qel_time_clock_change_deregister(id);
    });
}

// Deregistering the host moves the check timer to another registration's
// QDM, and checks go on there.
TEST(ClockChange, DeregisteringTheHostMovesTheCheck) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop q1, q2;
        uint64_t a = 0, b = 0;
        ASSERT_EQ(qel_time_clock_change_register(&a, q1.handle(), note, 1), 0);
        ASSERT_EQ(qel_time_clock_change_register(&b, q2.handle(), note, 2), 0);
        ASSERT_EQ(qel_time_clock_change_deregister(a), 0);
        q1.stop();  // the old host's QDM cannot be what keeps checking
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(b) == 1; }));
        EXPECT_EQ(notices_of(b).front().thread, q2.thread_id());
        EXPECT_EQ(count_of(a), 0u);
        qel_time_clock_change_deregister(b);
    });
}

// The oldest remaining registration's QDM cannot take the check timer when
// the host goes: the timer moves on to the next one, and no registration is
// dropped. When none is left that can take it, one record says so.
TEST(ClockChange, NoRegistrationIsDroppedWhenTheTimerCannotMove) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop q1, q2, q3;
        uint64_t a = 0, b = 0, c = 0;
        ASSERT_EQ(qel_time_clock_change_register(&a, q1.handle(), note, 1), 0);
        ASSERT_EQ(qel_time_clock_change_register(&b, q2.handle(), note, 2), 0);
        ASSERT_EQ(qel_time_clock_change_register(&c, q3.handle(), note, 3), 0);
        q2.stop();
        ASSERT_EQ(qel_time_clock_change_deregister(a), 0);
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(c) == 1; }));

        const std::string record = "QEL-CLKCHG-ERROR: no dispatch manager takes";
        EXPECT_EQ(error_records_with(record), 0u);
        ASSERT_EQ(qel_time_clock_change_deregister(c), 0);  // b alone remains, on a dead QDM
        EXPECT_EQ(error_records_with(record), 1u);
        // A new registration makes a new check timer; b is still there.
        Loop q4;
        uint64_t d = 0;
        ASSERT_EQ(qel_time_clock_change_register(&d, q4.handle(), note, 4), 0);
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(d) == 1; }));
        qel_time_clock_change_deregister(b);
        qel_time_clock_change_deregister(d);
    });
}

// A host whose QDM was destroyed took the check timer with it; the next
// registration makes a new one, and every registration is told again.
TEST(ClockChange, DestroyedHostQdmIsReplaced) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop q1, q2;
        uint64_t a = 0, b = 0, c = 0;
        ASSERT_EQ(qel_time_clock_change_register(&a, q1.handle(), note, 1), 0);
        ASSERT_EQ(qel_time_clock_change_register(&b, q2.handle(), note, 2), 0);
        q1.stop();
        ASSERT_EQ(qel_time_clock_change_register(&c, q2.handle(), note, 3), 0);
        clock_set_time(-5);
        ASSERT_TRUE(eventually([&] { return count_of(b) == 1 && count_of(c) == 1; }));
        for (auto i : {a, b, c}) qel_time_clock_change_deregister(i);
    });
}

// A notification queued for a registration that is deregistered before it
// runs does nothing; the others are told.
TEST(ClockChange, NotificationForAGoneRegistrationDoesNothing) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop host, busy;
        uint64_t h = 0, gone = 0;
        ASSERT_EQ(qel_time_clock_change_register(&h, host.handle(), note, 1), 0);
        ASSERT_EQ(qel_time_clock_change_register(&gone, busy.handle(), note, 2), 0);
        Latch release;
        std::function<void()> hold = [&] { release.wait(); };
        busy.post(&hold);  // the notification for `gone` waits behind this
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(h) == 1; }));
        ASSERT_EQ(qel_time_clock_change_deregister(gone), 0);
        release.open();
        busy.run([] {});  // jobs run in order: the notification ran before this
        EXPECT_EQ(count_of(gone), 0u);
        qel_time_clock_change_deregister(h);
    });
}

std::atomic<uint64_t> g_temp{UINT64_MAX};
Loop *g_other = nullptr;

// Registers a new temporary registration and deregisters the previous one,
// from inside the notification.
void churn_in_handler(uint64_t id, qel_dm_handle qdm, uint64_t arg) {
    note(id, qdm, arg);
    uint64_t fresh = 0;
    if (qel_time_clock_change_register(&fresh, g_other->handle(), note, 9) == 0) {
        const uint64_t old = g_temp.exchange(fresh);
        if (old != UINT64_MAX) qel_time_clock_change_deregister(old);
    }
}

// Handlers register and deregister from inside their notification while
// other threads register and deregister on other QDMs; the stable
// registration keeps being told of every jump.
TEST(ClockChange, RegistrationsFromHandlersAndThreads) {
    EXPECT_IN_CHILD({
        short_interval();
        Loop q1, q2, q3;
        g_other = &q2;
        uint64_t stable = 0;
        ASSERT_EQ(qel_time_clock_change_register(&stable, q1.handle(), churn_in_handler, 0), 0);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                const qel_dm_handle qdm = (t % 2 ? q2 : q3).handle();
                while (!stop) {
                    uint64_t id = 0;
                    if (qel_time_clock_change_register(&id, qdm, note, 100) == 0)
                        qel_time_clock_change_deregister(id);
                    std::this_thread::sleep_for(100us);
                }
            });
        }
        clock_set_time(5);
        ASSERT_TRUE(eventually([&] { return count_of(stable) == 1; }));
        clock_set_time(-5);
        ASSERT_TRUE(eventually([&] { return count_of(stable) == 2; }));
        stop = true;
        for (auto &t : threads) t.join();
        qel_time_clock_change_deregister(g_temp.load());
        qel_time_clock_change_deregister(stable);
    });
}

}  // namespace
