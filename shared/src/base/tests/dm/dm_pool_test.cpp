// Dispatch-manager thread pool: how many threads start for given numbers and
// tunables (counted by name in /proc/self/task), growth and shrinking around
// long handlers, the caller that joins, destroy with pool and outside
// threads, destroy from a pool thread, and creation that fails half-way.
// Tunables and thread hooks are per process, so those cases run in children.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>
#include <qel/qel_thread.h>

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "test_support.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::run_job;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// Threads of this process, and those among them whose name is name.
std::vector<std::string> task_names() {
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        if (std::getline(in, n)) names.push_back(n);
    }
    closedir(d);
    return names;
}

int threads_named(const std::string &name) {
    int n = 0;
    for (const std::string &t : task_names()) n += t == name ? 1 : 0;
    return n;
}

void set_tunable(const char *key, int value) {
    if (value != 0) {
        ASSERT_EQ(0, qel_ppm_set_integer(key, value));
    }
}

// ---- How many threads a creation starts ----

struct Count {
    const char *label;
    bool with_attr;          // pass a record (else NULL)
    int16_t min_wait, max_wait, max_threads;
    int tun_min, tun_max_wait, tun_max, tun_enforce;  // 0: unset
    bool join;
    int started;             // threads the creation starts besides the caller
    int16_t filled[3];       // the record afterwards (with_attr only)
};

const Count kCounts[] = {
    {"defaults", false, 0, 0, 0, 0, 0, 0, 0, false, 3, {}},
    {"defaults_join", false, 0, 0, 0, 0, 0, 0, 0, true, 2, {}},
    {"one_thread_worker", true, 1, 1, 1, 0, 0, 0, 0, false, 1, {1, 1, 1}},
    {"one_thread_join", true, 1, 1, 1, 0, 0, 0, 0, true, 0, {1, 1, 1}},
    {"zeros_filled", true, 0, 0, 0, 0, 0, 0, 0, false, 3, {2, 4, 10}},
    {"enforce_max_1", true, 0, 0, 0, 0, 0, 0, 1, false, 1, {2, 4, 10}},
    {"max_wait_raised", true, 5, 3, 0, 0, 0, 0, 0, false, 5, {5, 3, 10}},
    {"tunables", false, 0, 0, 0, 3, 5, 7, 0, false, 4, {}},
    {"enforce_caps", true, 6, 8, 9, 0, 0, 0, 5, false, 5, {6, 8, 9}},
};

class DmPoolCount : public ::testing::TestWithParam<Count> {};

TEST_P(DmPoolCount, StartsTheThreadsItShould) {
    const Count c = GetParam();
    EXPECT_IN_CHILD({
        set_tunable(QEL_PPM_DM_THREADS_MIN_WAIT, c.tun_min);
        set_tunable(QEL_PPM_DM_THREADS_MAX_WAIT, c.tun_max_wait);
        set_tunable(QEL_PPM_DM_THREADS_MAX, c.tun_max);
        set_tunable(QEL_PPM_DM_THREADS_ENFORCE_MAX, c.tun_enforce);
        // Longer than the system keeps: threads carry its first 15 characters.
        const std::string name = std::string("pool ") + c.label + " with a long name";
        const std::string comm = name.substr(0, QEL_THREAD_OS_NAME_MAX);
        qel_dm_handle h = 0;
        ASSERT_EQ(0, qel_dm_create(&h, name.c_str(), QEL_DM_FLAG_PRIVATE));
        qel_dm_threadpool_attr attr{};
        attr.min_wait = c.min_wait;
        attr.max_wait = c.max_wait;
        attr.max_threads = c.max_threads;
        qel_dm_threadpool_attr *a = c.with_attr ? &attr : nullptr;

        std::atomic<int> join_rc{-1};
        std::atomic<pthread_t> joiner{};
        std::thread caller;
        if (c.join) {
            caller = std::thread([&] {
                joiner = pthread_self();
                join_rc = qel_dm_threadpool_create(h, QEL_DM_THREADPOOL_JOIN, a, nullptr);
            });
        } else {
            ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, a, nullptr));
        }
        ASSERT_TRUE(eventually([&] { return threads_named(comm) == c.started; }))
            << threads_named(comm) << " threads named " << comm;
        if (c.with_attr) {
            EXPECT_EQ(c.filled[0], attr.min_wait);
            EXPECT_EQ(c.filled[1], attr.max_wait);
            EXPECT_EQ(c.filled[2], attr.max_threads);
        }
        if (c.join && c.started == 0) {
            // The caller alone serves the QDM (it may not have joined yet).
            pthread_t ran{};
            ASSERT_TRUE(run_job(h, [&] { ran = pthread_self(); }));
            EXPECT_TRUE(pthread_equal(ran, joiner.load()));
        }
        EXPECT_EQ(0, qel_dm_destroy(&h));
        if (caller.joinable()) caller.join();
        if (c.join) {
            EXPECT_EQ(0, join_rc);
        }
        EXPECT_TRUE(eventually([&] { return threads_named(comm) == 0; }));
    });
}

INSTANTIATE_TEST_SUITE_P(Numbers, DmPoolCount, ::testing::ValuesIn(kCounts),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Growth and shrinking ----

// One thread waits (1, 1, 3). Each long job takes the waiting thread, which
// first starts another, until three threads run jobs; when the jobs end,
// the threads that find one already waiting end too.
TEST(DmPoolSize, GrowsForLongHandlersAndShrinksAfter) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "pool grow", QEL_DM_FLAG_PRIVATE));
    qel_dm_threadpool_attr attr{};
    attr.min_wait = 1;
    attr.max_wait = 1;
    attr.max_threads = 3;
    ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, &attr, nullptr));
    ASSERT_TRUE(eventually([&] { return threads_named("pool grow") == 1; }));

    struct Long {
        Latch entered;
        Latch *release;
    };
    Latch release;
    std::vector<std::unique_ptr<Long>> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(std::make_unique<Long>());
        jobs.back()->release = &release;
        ASSERT_EQ(0, qel_dm_execute(
                         h,
                         [](qel_dm_handle, uint64_t arg, uint64_t) {
                             auto *j = reinterpret_cast<Long *>(arg);
                             j->entered.open();
                             j->release->wait();
                         },
                         uint64_t(jobs.back().get()), 0));
        ASSERT_TRUE(jobs.back()->entered.wait()) << "job " << i;
    }
    // Three run jobs; the third found the pool at its maximum.
    ASSERT_TRUE(eventually([&] { return threads_named("pool grow") == 3; }));
    release.open();
    ASSERT_TRUE(eventually([&] { return threads_named("pool grow") == 1; }));
    EXPECT_TRUE(run_job(h, [] {}));
    EXPECT_EQ(0, qel_dm_destroy(&h));
    EXPECT_TRUE(eventually([&] { return threads_named("pool grow") == 0; }));
}

// ---- Destroy ----

// Two pool threads and one outside serving thread: destroy returns once all
// three have left, and the outside thread's wait answered 22.
TEST(DmPoolDestroy, EndsPoolAndOutsideServers) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "pool destroy", QEL_DM_FLAG_PRIVATE));
    qel_dm_threadpool_attr attr{};
    attr.min_wait = attr.max_wait = attr.max_threads = 2;
    ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, &attr, nullptr));
    std::atomic<int> outside_rc{-1};
    std::thread outside([&] { outside_rc = qel::test::serve(h); });
    ASSERT_TRUE(eventually([&] { return threads_named("pool destroy") == 2; }));
    // Keep all three busy for a while so destroy meets them in and out of
    // their waits.
    const qel_dm_exec_handler nothing = [](qel_dm_handle, uint64_t, uint64_t) {};
    for (int i = 0; i < 200; ++i) ASSERT_EQ(0, qel_dm_execute(h, nothing, 0, 0));
    EXPECT_EQ(0, qel_dm_destroy(&h));
    EXPECT_EQ(0u, h);
    outside.join();
    EXPECT_EQ(22, outside_rc);
    EXPECT_TRUE(eventually([&] { return threads_named("pool destroy") == 0; }));
}

// A handler on a pool thread that destroys its own QDM is refused instead of
// waiting for itself; destroy from outside then works.
TEST(DmPoolDestroy, FromItsOwnPoolThreadIsRefused) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "pool self", QEL_DM_FLAG_PRIVATE));
    qel_dm_threadpool_attr attr{};
    attr.min_wait = attr.max_wait = attr.max_threads = 1;
    ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, &attr, nullptr));
    int rc = -1;
    qel_dm_handle copy = h;
    ASSERT_TRUE(run_job(h, [&] { rc = qel_dm_destroy(&copy); }));
    EXPECT_EQ(EDEADLK, rc);
    EXPECT_EQ(h, copy);
    EXPECT_EQ(0, qel_dm_destroy(&h));
    EXPECT_TRUE(eventually([] { return threads_named("pool self") == 0; }));
}

// ---- The joining caller ----

int g_exits = 0;

// The calling thread serves in the pool and gets its call back when the QDM
// is destroyed; no thread of the pool ends through qel_thread_exit.
TEST(DmPoolJoin, CallerReturnsWhenThePoolEnds) {
    EXPECT_IN_CHILD({
        qel_thread_set_exit_fn([](void *) { ++g_exits; });
        const pthread_t self = pthread_self();
        // A pool of the caller and two threads, then one of the caller alone.
        for (int16_t n : {3, 1}) {
            qel_dm_handle h = 0;
            ASSERT_EQ(0, qel_dm_create(&h, "pool join", QEL_DM_FLAG_PRIVATE));
            qel_dm_threadpool_attr attr{};
            attr.min_wait = attr.max_wait = attr.max_threads = n;
            std::thread destroyer([h, n, self] {
                qel_dm_handle d = h;
                if (n == 1) {
                    pthread_t ran{};
                    ASSERT_TRUE(run_job(d, [&] { ran = pthread_self(); }));
                    EXPECT_TRUE(pthread_equal(ran, self));
                } else {
                    ASSERT_TRUE(eventually([] { return threads_named("pool join") == 2; }));
                }
                EXPECT_EQ(0, qel_dm_destroy(&d));
            });
            EXPECT_EQ(0, qel_dm_threadpool_create(h, QEL_DM_THREADPOOL_JOIN, &attr, nullptr));
            destroyer.join();
            EXPECT_TRUE(eventually([] { return threads_named("pool join") == 0; }));
        }
        EXPECT_EQ(0, g_exits);
    });
}

// A failing wait function makes its thread leave the pool; the joined caller
// gets the failure back.
int failing_wait(qel_dm_handle) { return 5; }

TEST(DmPoolJoin, WaitFailureEndsTheCallersService) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "pool waitfail", QEL_DM_FLAG_PRIVATE));
    qel_dm_threadpool_attr attr{};
    attr.min_wait = attr.max_wait = attr.max_threads = 1;
    attr.wait_fn = failing_wait;
    ErrorMark mark;
    EXPECT_EQ(5, qel_dm_threadpool_create(h, QEL_DM_THREADPOOL_JOIN, &attr, nullptr));
    EXPECT_EQ(1u, mark.count("QDM16 thread pool wait handler rc=5"));
    EXPECT_EQ(0, qel_dm_destroy(&h));
}

// ---- Creation failures ----

// Fails the nth thread creation made through the hook.
std::atomic<int> g_creations{0};
int g_fail_at = 0;

int failing_create(pthread_t *tid, const char *, qel_thread_attr *attr, qel_thread_record *rec) {
    if (++g_creations == g_fail_at) return EAGAIN;
    pthread_t local;
    const pthread_attr_t *posix = attr != nullptr ? attr->posix_attr : nullptr;
    return pthread_create(tid != nullptr ? tid : &local, posix, qel_thread_start, rec);
}

struct Abort {
    const char *label;
    uint32_t flags;
    int fail_at;
    int joined;  // threads started before the failure
};

class DmPoolAbort : public ::testing::TestWithParam<Abort> {};

// A thread that does not start aborts the creation: the threads started so
// far are joined, no pool is left (a new creation works) and nothing keeps
// destroy waiting.
TEST_P(DmPoolAbort, LeavesNoPoolBehind) {
    const Abort c = GetParam();
    EXPECT_IN_CHILD({
        qel_dm_handle h = 0;
        ASSERT_EQ(0, qel_dm_create(&h, "pool abort", QEL_DM_FLAG_PRIVATE));
        g_fail_at = c.fail_at;
        qel_thread_set_create_fn(failing_create);
        ErrorMark mark;
        EXPECT_EQ(11, qel_dm_threadpool_create(h, c.flags, nullptr, nullptr));
        qel_thread_set_create_fn(nullptr);
        EXPECT_EQ(1u, mark.count("QDM15 qel_thread_create rc=11"));
        EXPECT_EQ(1u, mark.count("QDM threadpool aborting, joining " + std::to_string(c.joined) +
                                 " threads"));
        EXPECT_EQ(0u, mark.count("QDM threadpool unexpected"));
        // The threads started were joined, so they are gone already.
        EXPECT_EQ(0, threads_named("pool abort"));
        ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, nullptr, nullptr));
        EXPECT_TRUE(run_job(h, [] {}));
        EXPECT_EQ(0, qel_dm_destroy(&h));
    });
}

const Abort kAborts[] = {
    {"third_of_three", 0, 3, 2},
    {"first_of_three", 0, 1, 0},
    {"joining_second_of_two", QEL_DM_THREADPOOL_JOIN, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Failures, DmPoolAbort, ::testing::ValuesIn(kAborts),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Arguments and attributes ----

TEST(DmPoolArgs, AttributesAndRefusals) {
    EXPECT_IN_CHILD({
        ErrorMark mark;
        EXPECT_EQ(22, qel_dm_threadpool_attr_init(nullptr));
        EXPECT_EQ(1u, mark.count("QDM12 invalid argument \"attr\""));
        EXPECT_EQ(22, qel_dm_threadpool_create(0xdead, 0, nullptr, nullptr));
        EXPECT_EQ(1u, mark.count("QDM13 invalid argument \"qdm\""));

        // From the tunables, not capped.
        ASSERT_EQ(0, qel_ppm_set_integer(QEL_PPM_DM_THREADS_MIN_WAIT, 3));
        ASSERT_EQ(0, qel_ppm_set_integer(QEL_PPM_DM_THREADS_MAX, 7));
        ASSERT_EQ(0, qel_ppm_set_integer(QEL_PPM_DM_THREADS_ENFORCE_MAX, 2));
        qel_dm_threadpool_attr attr;
        attr.wait_fn = failing_wait;
        attr.dispatch_fn = failing_wait;
        ASSERT_EQ(0, qel_dm_threadpool_attr_init(&attr));
        EXPECT_EQ(3, attr.min_wait);
        EXPECT_EQ(4, attr.max_wait);
        EXPECT_EQ(7, attr.max_threads);
        EXPECT_EQ(nullptr, attr.wait_fn);
        EXPECT_EQ(nullptr, attr.dispatch_fn);

        // The thread-attribute record is copied and may go; the POSIX
        // attributes it refers to stay until the pool has ended. 1, 1, 3 is
        // capped to 1, 1, 2.
        qel_thread_attr ta;
        ASSERT_EQ(0, qel_thread_attr_init(&ta));
        qel_dm_handle h = 0;
        ASSERT_EQ(0, qel_dm_create(&h, "pool args", QEL_DM_FLAG_PRIVATE));
        attr.min_wait = attr.max_wait = 1;
        attr.max_threads = 3;
        {
            qel_thread_attr record = ta;
            ASSERT_EQ(0, qel_dm_threadpool_create(h, 0, &attr, &record));
            std::memset(&record, 0xff, sizeof record);
        }
        EXPECT_EQ(16, qel_dm_threadpool_create(h, 0, nullptr, nullptr));
        EXPECT_EQ(1u, mark.count("QDM QDM thread pool create - already created"));
        // A long job makes the pool start its second thread, from the copy;
        // that thread serves the next job meanwhile.
        Latch entered, release;
        ASSERT_EQ(0, qel_dm_execute(
                         h,
                         [](qel_dm_handle, uint64_t a, uint64_t b) {
                             reinterpret_cast<Latch *>(a)->open();
                             reinterpret_cast<Latch *>(b)->wait();
                         },
                         uint64_t(&entered), uint64_t(&release)));
        ASSERT_TRUE(entered.wait());
        EXPECT_TRUE(run_job(h, [] {}));
        EXPECT_TRUE(eventually([] { return threads_named("pool args") == 2; }));
        release.open();
        EXPECT_EQ(0, qel_dm_destroy(&h));
        EXPECT_TRUE(eventually([] { return threads_named("pool args") == 0; }));
        EXPECT_EQ(0, qel_thread_attr_destroy(&ta));
    });
}

}  // namespace
