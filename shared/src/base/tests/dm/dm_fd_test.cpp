// Descriptor registrations: arguments, one-shot arming, condition bits,
// stale events, and several threads serving many descriptors.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "test_support.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;

// Drives descriptor registrations against real pipes and sockets. A test registers a handler,
// makes the descriptor ready through its peer, then lets a wait collect the event and a dispatch
// call the handler, which notes its arguments in a Seen. The fixture does both steps on the test's
// own thread, so a test can act between them, while the echo tests leave them to the threads of a
// Loop. An event uses up its registration, so a further call needs a new one.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// What the handler was last called with. The fields are plain, so read them on the thread that
// dispatches, and keep the object alive as long as its registration.
struct Seen {
    int calls = 0;
    int fd = -1;
    uint32_t cond = 0;
    void *ctx = nullptr;
};

void record(qel_dm_handle, int fd, uint32_t cond, void *ctx) {
    auto *s = static_cast<Seen *>(ctx);
    ++s->calls;
    s->fd = fd;
    s->cond = cond;
    s->ctx = ctx;
}

void no_op(qel_dm_handle, int, uint32_t, void *) {}

// A QDM served by the test's own thread, one wait and dispatch at a time.
class DmFd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, qel_dm_create(&h_, "fd test", 0)); }
    void TearDown() override { EXPECT_EQ(0, qel_dm_destroy(&h_)); }
    // The wait blocks until something is ready, so call this only when an event is due. A failed
    // ASSERT leaves this helper, not the calling test.
    void pump() {
        ASSERT_EQ(0, qel_dm_wait(h_));
        ASSERT_EQ(0, qel_dm_dispatch(h_));
    }
    // Pumps until the sentinel timer fired: everything ready before it ran.
    void pump_until_sentinel() {
        // Static because the timer handler is a plain function pointer, so its lambda cannot
        // capture a local. The value outlives the call and is therefore cleared each time.
        static bool fired;
        fired = false;
        qel_dm_timer *t = nullptr;
        ASSERT_EQ(0, qel_dm_timer_register(h_, &t, [](qel_dm_handle, qel_dm_timer *, void *) { fired = true; },
                                           nullptr));
        // 20 * 1000 * 1000 ns is 20 ms, which gives a descriptor that is wrongly still armed time
        // to report first.
        const timespec delay{0, 20 * 1000 * 1000};
        ASSERT_EQ(0, qel_dm_timer_settime(h_, t, &delay));
        while (!fired) pump();
        // A null handler removes the timer, so no sentinel is left behind for later waits.
        ASSERT_EQ(0, qel_dm_timer_register(h_, &t, nullptr, nullptr));
    }
    qel_dm_handle h_ = 0;
};

TEST_F(DmFd, RefusesBadArguments) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    struct Case {
        int fd;
        uint32_t cond;
        const char *record;
    };
    // 65536 is one past the 16-bit range. Condition 0 asks for a removal, which is refused here
    // because p[0] was never registered.
    const Case cases[] = {
        {65536, 1, "QDM401 invalid argument \"fd\""},
        {-1, 1, "QDM401 invalid argument \"fd\""},
        {p[0], 16, "QDM402 invalid argument \"cond\""},
        {p[0], 0, "QDM404 invalid argument \"fd\""},
    };
    for (const Case &c : cases) {
        ErrorMark mark;
        EXPECT_EQ(22, qel_dm_fd_register(h_, c.fd, c.cond, no_op, nullptr)) << c.record;
        EXPECT_EQ(22, qel_dm_io_register(h_, c.fd, c.cond, no_op, nullptr)) << c.record;
        // Each case has its own mark, so the 2 is one record from the fd call and one from the io
        // call.
        EXPECT_EQ(2u, mark.count(c.record));
    }
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_fd_register(12345, p[0], 1, no_op, nullptr));
    EXPECT_EQ(1u, mark.count("QDM400 invalid argument \"qdm\""));
    // The kernel refuses regular files; the registration is not kept.
    const int file = open("/proc/self/stat", O_RDONLY);
    ASSERT_GE(file, 0);
    // This code is epoll_ctl's own error passed through, unlike the 22 of the argument checks.
    EXPECT_EQ(EPERM, qel_dm_fd_register(h_, file, 1, no_op, nullptr));
    EXPECT_EQ(1u, mark.count("QDM405 epoll_ctl rc="));
    // A removal finds nothing, which proves that the failed registration left no entry.
    EXPECT_EQ(22, qel_dm_fd_register(h_, file, 0, nullptr, nullptr));
    close(file);
    close(p[0]);
    close(p[1]);
}

// Descriptor numbers beyond 16 bits are refused by both calls: an io
// registration of 65536 + n must not arm n.
TEST_F(DmFd, DescriptorsBeyondSixteenBitsAreRefused) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ErrorMark mark;
    // With p[0] = 5 this passes 65541, whose low 16 bits are 5 again. Cut to 16 bits before the
    // range check, it would arm p[0].
    EXPECT_EQ(22, qel_dm_io_register(h_, 65536 + p[0], 1, no_op, nullptr));
    EXPECT_EQ(22, qel_dm_fd_register(h_, 65536 + p[0], 1, no_op, nullptr));
    EXPECT_EQ(2u, mark.count("QDM401 invalid argument \"fd\""));
    EXPECT_EQ(22, qel_dm_fd_register(h_, p[0], 0, nullptr, nullptr));  // nothing armed there
    EXPECT_EQ(1u, mark.count("QDM404 invalid argument \"fd\""));
    close(p[0]);
    close(p[1]);
}

// 65535 is the last descriptor taken (where the limits allow opening it).
TEST(DmFdRange, LastSixteenBitDescriptorWorks) {
    rlimit lim{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    // Descriptor numbers stay below the limit, so 65535 needs a limit of at least 65536.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 65536) GTEST_SKIP() << "descriptor limit";
    // The limit is process-wide, and setting both values to 65536 also lowers a higher hard limit,
    // which an unprivileged process cannot raise again. That must not reach the other tests.
    EXPECT_IN_CHILD({
        const rlimit raised{65536, 65536};
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
        qel_dm_handle h = 0;
        ASSERT_EQ(0, qel_dm_create(&h, "range", 0));
        int q[2];
        ASSERT_EQ(0, pipe(q));
        ASSERT_EQ(65535, dup2(q[0], 65535));
        Seen seen;
        ASSERT_EQ(0, qel_dm_io_register(h, 65535, 1, record, &seen));
        ASSERT_EQ(1, write(q[1], "x", 1));
        ASSERT_EQ(0, qel_dm_wait(h));
        ASSERT_EQ(0, qel_dm_dispatch(h));
        EXPECT_EQ(1, seen.calls);
        EXPECT_EQ(65535, seen.fd);
        EXPECT_EQ(0, qel_dm_destroy(&h));
    });
}

TEST_F(DmFd, FiresOnceUntilRegisteredAgain) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    Seen seen;
    ASSERT_EQ(0, qel_dm_fd_register(h_, sv[0], QEL_DM_COND_READ, record, &seen));
    ASSERT_EQ(1, write(sv[1], "a", 1));
    pump();
    EXPECT_EQ(1, seen.calls);
    EXPECT_EQ(sv[0], seen.fd);
    EXPECT_EQ(QEL_DM_COND_READ, seen.cond);
    EXPECT_EQ(&seen, seen.ctx);
    // Still readable, but disarmed.
    ASSERT_EQ(1, write(sv[1], "b", 1));
    // Nothing was read, so sv[0] is still readable and only the disarming keeps the handler quiet.
    // A bare pump could block for good here; the sentinel makes sure that a wait returns.
    pump_until_sentinel();
    EXPECT_EQ(1, seen.calls);
    // Registering again re-arms it, here through the io slot.
    ASSERT_EQ(0, qel_dm_io_register(h_, sv[0], QEL_DM_COND_READ, record, &seen));
    pump();
    EXPECT_EQ(2, seen.calls);
    // Condition 0 removes it.
    ASSERT_EQ(0, qel_dm_fd_register(h_, sv[0], 0, record, &seen));
    EXPECT_EQ(22, qel_dm_fd_register(h_, sv[0], QEL_DM_COND_READ, nullptr, nullptr));
    close(sv[0]);
    close(sv[1]);
}

// What each kind of readiness reports.
struct CondCase {
    // For the reader only: gtest does not allow spaces in parameter names, so the suite names its
    // cases by index.
    const char *name;
    uint32_t registered;
    // May hold bits that were not registered: epoll reports a hang-up whether or not it was asked
    // for.
    uint32_t expected;
    void (*provoke)(int &peer);  // may close peer (then -1)
    bool socket;
};

// DmFd already derives from Test, so only the parameter interface is added; TestWithParam would
// bring in Test a second time.
class DmFdCond : public DmFd, public ::testing::WithParamInterface<CondCase> {};

TEST_P(DmFdCond, ReportsConditionBits) {
    const CondCase &c = GetParam();
    int fds[2];
    // With a pipe, fds[0] is the read end and can never become writable, so the writable case
    // needs a socketpair.
    if (c.socket) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds));
    } else {
        ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    }
    int mine = fds[0], peer = fds[1];
    Seen seen;
    ASSERT_EQ(0, qel_dm_fd_register(h_, mine, c.registered, record, &seen));
    c.provoke(peer);
    pump();
    EXPECT_EQ(1, seen.calls);
    // Compared as a whole, not masked, so an extra bit fails the test too.
    EXPECT_EQ(c.expected, seen.cond);
    EXPECT_EQ(0, qel_dm_fd_register(h_, mine, 0, nullptr, nullptr));
    close(mine);
    if (peer >= 0) close(peer);
}

void close_peer(int &peer) {
    close(peer);
    peer = -1;
}

// A pipe whose writer is gone gives a hang-up alone. A socket whose peer is gone also reads as end
// of file, so the read bit comes with it. Registered for the hang-up only, the same socket must
// not report the read bit, even with a byte waiting.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DmFdCond,
    ::testing::Values(
        CondCase{"readable", QEL_DM_COND_READ, QEL_DM_COND_READ,
                 [](int &peer) { ASSERT_EQ(1, write(peer, "x", 1)); }, false},
        CondCase{"writable", QEL_DM_COND_WRITE, QEL_DM_COND_WRITE, [](int &) {}, true},
        CondCase{"pipe writer gone", QEL_DM_COND_READ, QEL_DM_COND_HUP, close_peer, false},
        CondCase{"socket peer gone", QEL_DM_COND_READ, QEL_DM_COND_READ | QEL_DM_COND_HUP, close_peer,
                 true},
        CondCase{"hang-up only ignores data", QEL_DM_COND_HUP, QEL_DM_COND_HUP,
                 [](int &peer) {
                     ASSERT_EQ(1, write(peer, "x", 1));
                     close_peer(peer);
                 },
                 true}),
    [](const auto &info) { return std::to_string(info.index); });

// An event of a registration that was removed and added again between the
// wait and the dispatch belongs to the old registration: it is dropped, and
// the new one reports on its own.
TEST_F(DmFd, StaleEventOfReplacedRegistrationIsDropped) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv));
    Seen old_seen, new_seen;
    ASSERT_EQ(0, qel_dm_fd_register(h_, sv[0], QEL_DM_COND_READ, record, &old_seen));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    qel::test::DmTraces traces;
    ASSERT_TRUE(traces.ok());
    // The event is now collected for the old registration but not yet delivered; the two calls
    // below fall into that gap.
    ASSERT_EQ(0, qel_dm_wait(h_));
    ASSERT_EQ(0, qel_dm_fd_register(h_, sv[0], 0, nullptr, nullptr));
    // Same QDM, same number, same condition: the descriptor number alone could not tell the
    // collected event from one of this registration.
    ASSERT_EQ(0, qel_dm_fd_register(h_, sv[0], QEL_DM_COND_READ, record, &new_seen));
    ASSERT_EQ(0, qel_dm_dispatch(h_));
    EXPECT_EQ(0, old_seen.calls);
    EXPECT_EQ(0, new_seen.calls);
    EXPECT_EQ(1u, traces.count("dropping event, mismatch"));
    // The byte was never read, so sv[0] is still readable and the new registration gets its own
    // event from this wait.
    pump();
    EXPECT_EQ(1, new_seen.calls);
    close(sv[0]);
    close(sv[1]);
}

// A descriptor closed while registered leaves epoll by itself; registering
// the number again (now another file) arms the new file.
TEST_F(DmFd, ReusedDescriptorNumberCanBeRegisteredAgain) {
    int a[2];
    ASSERT_EQ(0, pipe(a));
    ASSERT_EQ(0, qel_dm_fd_register(h_, a[0], QEL_DM_COND_READ, no_op, nullptr));
    close(a[0]);
    close(a[1]);
    int b[2];
    ASSERT_EQ(0, pipe(b));
    // The kernel hands out the lowest free number, so b takes the numbers a just gave up. The test
    // means nothing unless they match.
    ASSERT_EQ(a[0], b[0]);
    Seen seen;
    // Nobody withdrew the registration made for a[0], so this call must succeed over it and put
    // record in the place of no_op.
    ASSERT_EQ(0, qel_dm_fd_register(h_, b[0], QEL_DM_COND_READ, record, &seen));
    ASSERT_EQ(1, write(b[1], "x", 1));
    pump();
    EXPECT_EQ(1, seen.calls);
    close(b[0]);
    close(b[1]);
}

// Many socketpairs echoed by 1..4 serving threads; each handler re-arms its
// descriptor, and every round trip completes.
class DmFdEcho : public ::testing::TestWithParam<int> {};

struct Echo {
    qel_dm_handle h;
    int fd;
};

// Serves one event and arms the descriptor again as its last step. Until then the descriptor is
// disarmed, so no second thread reads it at the same time and the bytes keep their order.
void echo(qel_dm_handle h, int fd, uint32_t cond, void *ctx) {
    char buf[64];
    // The sockets of this test block, so a read without reported data could hold up a serving
    // thread.
    if (cond & QEL_DM_COND_READ) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            ASSERT_EQ(n, write(fd, buf, size_t(n)));
        }
    }
    // Refused only once the test has started destroying the QDM.
    if (qel_dm_fd_register(h, fd, QEL_DM_COND_READ, echo, ctx) != 0) {
        // A handler may still be running when the loop stops. The handle is no longer valid once
        // the destroy is pending, so a refusal at any other time fails here.
        EXPECT_EQ(0u, qel_dm_is_handle(h));
    }
}

TEST_P(DmFdEcho, EveryRoundTripCompletes) {
    qel::test::Loop loop(GetParam(), "echo");
    const qel_dm_handle h = loop.handle();
    constexpr int kPairs = 8, kRounds = 300;
    std::vector<std::array<int, 2>> pairs(kPairs);
    for (auto &p : pairs) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()));
        ASSERT_EQ(0, qel_dm_fd_register(h, p[0], QEL_DM_COND_READ, echo, nullptr));
    }
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (auto &p : pairs) {
        clients.emplace_back([&, fd = p[1]] {
            for (int i = 0; i < kRounds; ++i) {
                // Runs through a to z and starts over: i = 25 sends z, i = 26 sends a.
                // Neighbouring rounds differ, so a late or repeated echo is noticed.
                const char out = char('a' + i % 26);
                char in = 0;
                ASSERT_EQ(1, write(fd, &out, 1));
                ASSERT_EQ(1, read(fd, &in, 1));
                ASSERT_EQ(out, in);
            }
            // A failed ASSERT only returns from this lambda, so the count shows whether every
            // client got through all its rounds.
            done.fetch_add(1);
        });
    }
    // The clients need the serving threads for their echoes, so they are joined before the loop
    // stops.
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(kPairs, done.load());
    EXPECT_EQ(0, loop.stop());
    // Closed only after the loop has stopped, when no handler can still use these numbers.
    for (auto &p : pairs) {
        close(p[0]);
        close(p[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DmFdEcho, ::testing::Values(1, 2, 3, 4));

// The registration names handle 0 but the wait and dispatch name h, so the recorded call shows
// that 0 led to the QDM created here.
TEST(DmFdDefault, HandleZeroMeansDefaultQdm) {
    EXPECT_IN_CHILD({
        qel_dm_handle h = 0;
        ASSERT_EQ(0, qel_dm_create(&h, "default", 0));
        int p[2];
        ASSERT_EQ(0, pipe(p));
        Seen seen;
        ASSERT_EQ(0, qel_dm_fd_register(0, p[0], QEL_DM_COND_READ, record, &seen));
        ASSERT_EQ(1, write(p[1], "x", 1));
        ASSERT_EQ(0, qel_dm_wait(h));
        ASSERT_EQ(0, qel_dm_dispatch(h));
        EXPECT_EQ(1, seen.calls);
        EXPECT_EQ(0, qel_dm_destroy(&h));
    });
}

}  // namespace
