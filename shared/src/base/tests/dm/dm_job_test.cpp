// Jobs: arguments, order, the wake-up rule, several producers and serving
// threads, and jobs that arrive while the job loop runs.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dm_test_util.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

using Log = qel::test::Recorder<uint64_t>;

void log_job(qel_dm_handle, uint64_t arg, uint64_t modifier) {
    reinterpret_cast<Log *>(arg)->add(modifier);
}

TEST(DmJob, RefusesBadArguments) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "jobs", 0));
    {
        ErrorMark mark;
        EXPECT_EQ(22, qel_dm_execute(h, nullptr, 0, 0));
        EXPECT_TRUE(mark.none());
    }
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_execute(0, log_job, 0, 0));
    EXPECT_EQ(1u, mark.count("QDM17 invalid argument \"qdm_or_h\""));
    EXPECT_EQ(22, qel_dm_execute_internal(nullptr, nullptr, 0, 0));
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

// Three jobs queued on an empty queue wake the loop once; one wait and one
// dispatch run all three, oldest first.
TEST(DmJob, OneWakeUpRunsTheQueueInOrder) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "jobs", 0));
    qel::test::DmTraces traces;
    ASSERT_TRUE(traces.ok());
    Log log;
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), i));
    EXPECT_EQ(1u, traces.count("wakeup_needed 1"));
    EXPECT_EQ(2u, traces.count("wakeup_needed 0"));
    ASSERT_EQ(0, qel_dm_wait(h));
    ASSERT_EQ(0, qel_dm_dispatch(h));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), log.items);
    // The pipe was emptied: the next job wakes the loop again.
    ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), 4));
    ASSERT_EQ(0, qel_dm_wait(h));
    ASSERT_EQ(0, qel_dm_dispatch(h));
    EXPECT_EQ(4u, log.size());
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

// An empty job (internal execute without handler) is a plain wake-up.
TEST(DmJob, EmptyJobWakesAWaiter) {
    Loop loop(1);
    const qel_dm_handle h = loop.handle();
    Log log;
    ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), 1));
    ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
    EXPECT_EQ(0, loop.stop());
}

// Producers on two outside threads, 1..4 serving threads: every job runs
// exactly once; with one serving thread each producer's jobs run in order.
class DmJobThreads : public ::testing::TestWithParam<int> {};

TEST_P(DmJobThreads, EveryJobRunsOnce) {
    const int servers = GetParam();
    Loop loop(servers);
    const qel_dm_handle h = loop.handle();
    constexpr uint64_t kPerProducer = 20000;
    Log log;
    std::vector<std::thread> producers;
    for (uint64_t p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < kPerProducer; ++i) {
                ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), p << 32 | i));
            }
        });
    }
    for (std::thread &t : producers) t.join();
    ASSERT_TRUE(eventually([&] { return log.size() == 2 * kPerProducer; }));
    EXPECT_EQ(0, loop.stop());
    std::vector<uint64_t> next(2, 0);
    std::vector<std::vector<bool>> seen(2, std::vector<bool>(kPerProducer, false));
    for (uint64_t v : log.items) {
        const uint64_t p = v >> 32, i = v & 0xffffffffu;
        ASSERT_LT(p, 2u);
        ASSERT_FALSE(seen[p][i]) << "job ran twice";
        seen[p][i] = true;
        if (servers == 1) {
            EXPECT_EQ(next[p], i);
            next[p] = i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DmJobThreads, ::testing::Values(1, 2, 3, 4));

// A job queued from outside while the only serving thread runs a job (so no
// thread waits) is still run, by the loop that is running.
TEST(DmJob, JobQueuedWhileLoopRunsIsServed) {
    Loop loop(1);
    const qel_dm_handle h = loop.handle();
    static Latch started, release;
    Log log;
    ASSERT_EQ(0, qel_dm_execute(h, [](qel_dm_handle, uint64_t, uint64_t) {
        started.open();
        release.wait();
    }, 0, 0));
    ASSERT_TRUE(started.wait());
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), i));
    release.open();
    EXPECT_TRUE(eventually([&] { return log.size() == 3; }));
    EXPECT_EQ(0, loop.stop());
}

// With several serving threads, a job queued while one thread runs a long
// job starts on another thread meanwhile.
TEST(DmJob, OtherThreadTakesJobsDuringLongJob) {
    Loop loop(2);
    const qel_dm_handle h = loop.handle();
    static Latch started, release;
    ASSERT_EQ(0, qel_dm_execute(h, [](qel_dm_handle, uint64_t, uint64_t) {
        started.open();
        release.wait();
    }, 0, 0));
    ASSERT_TRUE(started.wait());
    Log log;
    ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), 7));
    EXPECT_TRUE(eventually([&] { return log.size() == 1; }));
    release.open();
    EXPECT_EQ(0, loop.stop());
}

// A job that queues its successor, and jobs left queued at destroy (freed,
// never run).
std::atomic<int> steps{0};

void step(qel_dm_handle self, uint64_t, uint64_t left) {
    steps.fetch_add(1);
    if (left > 0) {
        ASSERT_EQ(0, qel_dm_execute(self, step, 0, left - 1));
    }
}

TEST(DmJob, JobsFromJobsAndLeftoversAtDestroy) {
    {
        Loop loop(1);
        ASSERT_EQ(0, qel_dm_execute(loop.handle(), step, 0, 99));
        EXPECT_TRUE(eventually([] { return steps.load() == 100; }));
    }
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "leftovers", 0));
    Log log;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), 0));
    const qel_dm_handle old = h;
    EXPECT_EQ(0, qel_dm_destroy(&h));
    EXPECT_EQ(0u, log.size());
    EXPECT_EQ(22, qel_dm_execute(old, log_job, uint64_t(&log), 0));
}

// Descriptors open in this process.
std::set<int> open_fds() {
    std::set<int> fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) fds.insert(fd);
    return fds;
}

// A job whose wake-up byte cannot be written is taken back: the call gives
// the write's error, the job never runs, and the next job wakes the loop
// with a byte of its own.
TEST(DmJob, JobWhoseWakeUpFailsIsTakenBack) {
    const std::set<int> before = open_fds();
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "failing wake-up", 0));
    int pipe_wr = -1;
    for (int fd : open_fds()) {
        struct stat st{};
        if (before.count(fd) != 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
        if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) pipe_wr = fd;
    }
    ASSERT_GE(pipe_wr, 0) << "the QDM's self-pipe";
    // The write end turns read-only for a while, so that writing it fails.
    const int saved = dup(pipe_wr);
    const int read_only = open("/dev/null", O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(pipe_wr, dup2(read_only, pipe_wr));
    Log log;
    {
        ErrorMark mark;
        EXPECT_EQ(EBADF, qel_dm_execute(h, log_job, uint64_t(&log), 1));
        EXPECT_EQ(1u, mark.count("QDM19 dm_execute pf_sched_handler rc=9"));
    }
    ASSERT_EQ(pipe_wr, dup2(saved, pipe_wr));
    close(saved);
    close(read_only);
    ASSERT_EQ(0, qel_dm_execute(h, log_job, uint64_t(&log), 2));
    ASSERT_EQ(0, qel_dm_wait(h));
    ASSERT_EQ(0, qel_dm_dispatch(h));
    EXPECT_EQ((std::vector<uint64_t>{2}), log.items);
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

}  // namespace
