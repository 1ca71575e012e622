/*
 * Exercises the life of a thread made through the library: creation with a name, argument and
 * attributes, the record that travels with it, its exit, and the hooks that can take over parts of
 * this path. Most cases have the new thread write what it sees into a structure owned by the
 * creator, which reads it after joining, so the join provides the synchronisation. Cases that set
 * process-wide hooks run in a forked child, so the settings vanish with it. The failure to store a
 * record needs a newly executed process instead, because the key involved is made once per
 * process. The remaining cases cover adopted threads, CPU time, detaching and condition waits.
 */
#include <qel/qel_mem.h>
#include <qel/qel_thread.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <ostream>
#include <utility>
#include <string>
#include <thread>

#include "test_support.h"

// Passed to posix_spawn, so that the new process inherits the marker variable set just before.
extern char **environ;

namespace {

std::string os_thread_name() {
    // Linux thread names take at most 16 bytes with the terminator, so 64 is ample. Zero filling
    // leaves an empty string to return if the call fails.
    char buf[64] = {};
    EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
    return buf;
}

struct SeenNames {
    std::string record;
    std::string os;
};

// Runs on the new thread and takes both names there: the one in the library's record and the one
// the system knows. They differ once a name is longer than 15 characters.
void *record_names(void *arg) {
    auto *seen = static_cast<SeenNames *>(arg);
    seen->record = qel_thread_get_name();
    seen->os = os_thread_name();
    return nullptr;
}

// The thread writes into a local of this function, so it must be joined before the function
// returns. EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
SeenNames names_of_thread(const char *name) {
    SeenNames seen;
    pthread_t tid;
    EXPECT_EQ(qel_thread_create(&tid, nullptr, record_names, &seen, name, 0), 0);
    EXPECT_EQ(pthread_join(tid, nullptr), 0);
    return seen;
}

// --- names ---------------------------------------------------------------

struct NameCase {
    const char *given;
    const char *record;
    const char *os;
};

// gtest calls this to print the parameter. The null case needs its own text, since streaming a
// null char pointer is undefined.
void PrintTo(const NameCase &c, std::ostream *os) { *os << (c.given ? c.given : "(null)"); }

class ThreadNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadNameTest, RecordKeepsFullNameOsKeepsFifteen) {
    const NameCase &c = GetParam();
    SeenNames seen = names_of_thread(c.given);
    EXPECT_EQ(seen.record, c.record);
    EXPECT_EQ(seen.os, c.os);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ThreadNameTest,
    ::testing::Values(NameCase{nullptr, "qel_thread", "qel_thread"},
                      NameCase{"worker", "worker", "worker"},
                      NameCase{"exactly15chars!", "exactly15chars!", "exactly15chars!"},
                      NameCase{"abcdefghijklmnopqrst", "abcdefghijklmnopqrst", "abcdefghijklmno"}));

// Holds the thread back until the creator has overwritten the name, and carries the name it then
// finds back to the creator.
struct CopyProbe {
    std::promise<void> scribbled;
    std::string record;
};

void *name_after_scribble(void *arg) {
    auto *probe = static_cast<CopyProbe *>(arg);
    probe->scribbled.get_future().wait();
    probe->record = qel_thread_get_name();
    return nullptr;
}

TEST(ThreadName, CreatorsTextMayChangeOnceCreateReturns) {
    CopyProbe probe;
    char name[] = "transient-name";
    pthread_t tid;
    ASSERT_EQ(qel_thread_create(&tid, nullptr, name_after_scribble, &probe, name, 0), 0);
    // Overwrites the letters but keeps the terminator. The promise is set afterwards, so the
    // thread cannot read its name before the change; a record that merely pointed at this array
    // would yield a row of x's.
    std::memset(name, 'x', sizeof name - 1);
    probe.scribbled.set_value();
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_EQ(probe.record, "transient-name");
}

TEST(ThreadName, ForeignThreadHasNone) {
    // Starts with a non-empty text so that the empty result must have come from the thread. The
    // name returned for a thread without a record is an empty string, not null, which could not be
    // assigned here.
    std::string name = "unset";
    std::thread([&] { name = qel_thread_get_name(); }).join();
    EXPECT_EQ(name, "");
}

// --- creation, results, exit ---------------------------------------------

void *add_one(void *arg) { return static_cast<char *>(arg) + 1; }

TEST(ThreadCreate, ArgumentReachesRoutineAndResultReachesJoin) {
    // Two elements, so that base + 1 still points inside the array.
    char base[2];
    pthread_t tid;
    ASSERT_EQ(qel_thread_create(&tid, nullptr, add_one, base, "adder", 0), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, base + 1);
}

// Asks for the attributes of the running thread, which show the stack it really got rather than
// the one requested. The attribute object filled in by pthread_getattr_np must be destroyed by the
// caller.
void *own_stack_size(void *arg) {
    pthread_attr_t actual;
    EXPECT_EQ(pthread_getattr_np(pthread_self(), &actual), 0);
    EXPECT_EQ(pthread_attr_getstacksize(&actual, static_cast<size_t *>(arg)), 0);
    pthread_attr_destroy(&actual);
    return nullptr;
}

TEST(ThreadCreate, UsesTheGivenAttributes) {
    qel_thread_attr attr;
    ASSERT_EQ(qel_thread_attr_init(&attr), 0);
    // With a 1 MiB base, 300% asks for 3 MiB + 1 KiB. The system may round a stack up, so the
    // thread's size is compared with "at least" and not for equality.
    attr.base_stack_size = 1 << 20;
    ASSERT_EQ(qel_thread_attr_setstacksize(&attr, 300), 0);
    size_t asked = 0;
    ASSERT_EQ(qel_thread_attr_getstacksize(&attr, &asked), 0);

    size_t got = 0;
    pthread_t tid;
    ASSERT_EQ(qel_thread_create(&tid, &attr, own_stack_size, &got, "big-stack", 0), 0);
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_GE(got, asked);
    EXPECT_EQ(qel_thread_attr_destroy(&attr), 0);
}

void *never_runs(void *) {
    ADD_FAILURE() << "the thread should not have started";
    return nullptr;
}

TEST(ThreadCreate, FailureOfTheSystemIsReturned) {
    // A stack larger than the address space: the system refuses the thread,
    // and the record made for it must be released (the leak checker sees it).
    qel_thread_attr attr;
    ASSERT_EQ(qel_thread_attr_init(&attr), 0);
    // 499% of 2^50 bytes is about 5.6 * 10^15. The product with the percentage still fits in 64
    // bits, so the size is computed without overflow and the refusal comes from thread creation.
    attr.base_stack_size = uint64_t{1} << 50;
    ASSERT_EQ(qel_thread_attr_setstacksize(&attr, 499), 0);
    pthread_t tid;
    EXPECT_EQ(qel_thread_create(&tid, &attr, never_runs, nullptr, "too-big", 0), EAGAIN);
    EXPECT_EQ(qel_thread_create(&tid, nullptr, nullptr, nullptr, "no-routine", 0), EINVAL);
    EXPECT_EQ(qel_thread_attr_destroy(&attr), 0);
}

// The code after the exit call is reached only if that call returns, which it must not do.
void *exit_early(void *arg) {
    qel_thread_exit(arg);
    ADD_FAILURE() << "qel_thread_exit returned";
    return nullptr;
}

TEST(ThreadExit, ResultReachesJoin) {
    int token = 0;
    pthread_t tid;
    ASSERT_EQ(qel_thread_create(&tid, nullptr, exit_early, &token, "exiter", 0), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, &token);
}

// What the exit hook saw. The result and name are plain fields, read by the case only after it has
// joined the thread that wrote them.
struct ExitSeen {
    std::atomic<int> calls{0};
    void *result = nullptr;
    std::string name;
};
ExitSeen g_exit_seen;

// Asks for the name inside the hook, which shows that the thread's record is still in place when
// the hook runs.
void note_exit(void *result) {
    g_exit_seen.result = result;
    g_exit_seen.name = qel_thread_get_name();
    g_exit_seen.calls++;
}

TEST(ThreadExit, HookRunsOnTheEndingThreadWithTheResult) {
    // The hook is process-wide, so the case runs in a child. An ASSERT that fails inside ends just
    // the child's function; the failure reaches this process through the exit code.
    EXPECT_IN_CHILD({
        qel_thread_set_exit_fn(note_exit);
        int token = 0;
        pthread_t tid;
        ASSERT_EQ(qel_thread_create(&tid, nullptr, exit_early, &token, "hooked-exit", 0), 0);
        void *result = nullptr;
        ASSERT_EQ(pthread_join(tid, &result), 0);
        EXPECT_EQ(result, &token);
        EXPECT_EQ(g_exit_seen.calls.load(), 1);
        EXPECT_EQ(g_exit_seen.result, &token);
        EXPECT_EQ(g_exit_seen.name, "hooked-exit");

        // A routine that simply returns does not go through the hook.
        ASSERT_EQ(qel_thread_create(&tid, nullptr, add_one, &token, "returner", 0), 0);
        ASSERT_EQ(pthread_join(tid, nullptr), 0);
        EXPECT_EQ(g_exit_seen.calls.load(), 1);

        qel_thread_set_exit_fn(nullptr);
        ASSERT_EQ(qel_thread_create(&tid, nullptr, exit_early, &token, "plain-exit", 0), 0);
        ASSERT_EQ(pthread_join(tid, nullptr), 0);
        EXPECT_EQ(g_exit_seen.calls.load(), 1);
    });
}

// --- create hook and start function --------------------------------------

struct HookSeen {
    pthread_t *tid = nullptr;
    std::string name;
    qel_thread_attr *attr = nullptr;
    qel_thread_start_fn start = nullptr;
    void *arg = nullptr;
    uint32_t value = 0;
    int calls = 0;
};
HookSeen g_hook_seen;

// Starts no thread and returns a value that the creator must get back unchanged. The fields of the
// record are copied out during the call, so the case does not touch the record afterwards. The old
// count is read before the assignment replaces the structure.
int refusing_hook(pthread_t *tid, const char *name, qel_thread_attr *attr,
                  qel_thread_record *rec) {
    g_hook_seen = {tid, name, attr, rec->start, rec->arg, rec->value, g_hook_seen.calls + 1};
    return 42;
}

// Shows what a hook must do to create the thread itself: start qel_thread_start with the record as
// its argument, which then sets up the name and runs the routine. It ignores the attributes it is
// given.
int starting_hook(pthread_t *tid, const char *, qel_thread_attr *, qel_thread_record *rec) {
    g_hook_seen.calls++;
    return pthread_create(tid, nullptr, qel_thread_start, rec);
}

TEST(ThreadCreateHook, TakesOverCreationAndItsResultIsReturned) {
    // The call count carries over from one hook to the next: two refused creations and one through
    // the starting hook make 3. Removing the hook leaves it at 3, which proves that the last
    // thread was created directly.
    EXPECT_IN_CHILD({
        qel_thread_set_create_fn(refusing_hook);
        qel_thread_attr attr;
        ASSERT_EQ(qel_thread_attr_init(&attr), 0);
        int arg = 0;
        pthread_t tid;
        EXPECT_EQ(qel_thread_create(&tid, &attr, never_runs, &arg, "hooked", 77), 42);
        EXPECT_EQ(g_hook_seen.calls, 1);
        EXPECT_EQ(g_hook_seen.tid, &tid);
        EXPECT_EQ(g_hook_seen.name, "hooked");
        EXPECT_EQ(g_hook_seen.attr, &attr);
        EXPECT_EQ(g_hook_seen.start, &never_runs);
        EXPECT_EQ(g_hook_seen.arg, &arg);
        EXPECT_EQ(g_hook_seen.value, 77u);
        EXPECT_EQ(qel_thread_create(&tid, nullptr, never_runs, nullptr, nullptr, 0), 42);
        EXPECT_EQ(g_hook_seen.name, "qel_thread");
        EXPECT_EQ(qel_thread_attr_destroy(&attr), 0);

        qel_thread_set_create_fn(starting_hook);
        SeenNames seen = names_of_thread("via-hook");
        EXPECT_EQ(g_hook_seen.calls, 3);
        EXPECT_EQ(seen.record, "via-hook");
        EXPECT_EQ(seen.os, "via-hook");

        qel_thread_set_create_fn(nullptr);
        seen = names_of_thread("direct");
        EXPECT_EQ(g_hook_seen.calls, 3);
        EXPECT_EQ(seen.record, "direct");
    });
}

struct StartSeen {
    int calls = 0;
    uint32_t value = 0;
    int32_t sched_mode = 0;
};
StartSeen g_start_seen;

// Stands in for the start function and passes the record on to the real one. The fields are copied
// first, so that the record is not read again once it has been handed over.
void *counting_start(void *record) {
    auto *rec = static_cast<qel_thread_record *>(record);
    g_start_seen = {g_start_seen.calls + 1, rec->value, rec->sched_mode};
    return qel_thread_start(record);
}

TEST(ThreadStartKludge, IsTheFunctionTheSystemStarts) {
    // The start function is a replaceable global pointer. The unsupported scheduling mode is used
    // because the attributes record it despite the error, so it can be followed from there into
    // the thread's record.
    EXPECT_IN_CHILD({
        EXPECT_EQ(thread_start_kludge, &qel_thread_start);
        thread_start_kludge = counting_start;

        qel_thread_attr attr;
        ASSERT_EQ(qel_thread_attr_init(&attr), 0);
        EXPECT_EQ(qel_thread_attr_setsched_mode(&attr, QEL_THREAD_SCHED_UNSUPPORTED), EOPNOTSUPP);
        SeenNames seen;
        pthread_t tid;
        ASSERT_EQ(qel_thread_create(&tid, &attr, record_names, &seen, "kludged", 0xdeadbeef), 0);
        ASSERT_EQ(pthread_join(tid, nullptr), 0);
        EXPECT_EQ(g_start_seen.calls, 1);
        EXPECT_EQ(g_start_seen.value, 0xdeadbeefu);
        EXPECT_EQ(g_start_seen.sched_mode, QEL_THREAD_SCHED_UNSUPPORTED);
        EXPECT_EQ(seen.record, "kludged");
        EXPECT_EQ(qel_thread_attr_destroy(&attr), 0);

        // Without attributes the record carries the default mode.
        ASSERT_EQ(qel_thread_create(&tid, nullptr, add_one, &seen, "plain", 5), 0);
        ASSERT_EQ(pthread_join(tid, nullptr), 0);
        EXPECT_EQ(g_start_seen.calls, 2);
        EXPECT_EQ(g_start_seen.value, 5u);
        EXPECT_EQ(g_start_seen.sched_mode, QEL_THREAD_SCHED_DEFAULT);
        thread_start_kludge = qel_thread_start;
    });
}

TEST(ThreadRecord, AllocatedRecordOwnsItsName) {
    char name[] = "own-copy";
    // The same array serves as argument and as name, which shows the difference: the argument is
    // kept as the pointer given, while the name is copied and survives the change to the array.
    qel_thread_record *rec = qel_thread_alloc_local_data(add_one, name, name, 9, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec->name, name);
    name[0] = 'X';
    EXPECT_STREQ(rec->name, "own-copy");
    EXPECT_EQ(rec->start, &add_one);
    EXPECT_EQ(rec->arg, name);
    EXPECT_EQ(rec->value, 9u);
    // One call releases the record together with its name; the caller owns a record that it
    // allocated and did not pass to a thread.
    qel_named_free(rec);

    rec = qel_thread_alloc_local_data(add_one, nullptr, nullptr, 0, 0);
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(rec->name, "qel_thread");
    qel_named_free(rec);
}

// --- adopt ---------------------------------------------------------------

TEST(ThreadAdopt, GivesAForeignThreadANameButLeavesTheOsName) {
    std::thread([] {
        ASSERT_EQ(pthread_setname_np(pthread_self(), "foreign"), 0);
        EXPECT_STREQ(qel_thread_get_name(), "");
        EXPECT_EQ(qel_thread_adopt("adopted-thread-long-name", 0), 0);
        EXPECT_STREQ(qel_thread_get_name(), "adopted-thread-long-name");
        EXPECT_EQ(os_thread_name(), "foreign");

        // A second adoption replaces the record (the first is freed, which
        // the leak checker verifies at exit).
        EXPECT_EQ(qel_thread_adopt("again", 0), 0);
        EXPECT_STREQ(qel_thread_get_name(), "again");
        EXPECT_EQ(qel_thread_adopt(nullptr, 0), 0);
        EXPECT_STREQ(qel_thread_get_name(), "qel_thread");

        // A refused mode must leave the present record alone, so the name from the previous
        // adoption is still there.
        EXPECT_EQ(qel_thread_adopt("refused", QEL_THREAD_SCHED_UNSUPPORTED), EOPNOTSUPP);
        EXPECT_STREQ(qel_thread_get_name(), "qel_thread");
    }).join();
}

// --- storing the record fails --------------------------------------------

// The record key is made once per process, so this case runs in a freshly
// started copy of this program in which the library has not made it yet; all
// free keys are taken first so that making it fails. Under the sanitizers the
// fresh process checks for leaks when it exits.
constexpr const char *kKeylessEnv = "QEL_THREAD_TEST_KEYLESS";

// Counts runs of the routine. The routine returns a non-null address, so a null result at the join
// cannot have come from it.
std::atomic<int> g_routine_ran{0};
void *mark_ran(void *) {
    g_routine_ran++;
    return &g_routine_ran;
}

// Takes keys until the system has none left and does not give them back, so the process is of no
// use for other thread cases afterwards. It must run before the library first needs its key.
void exhaust_keys() {
    pthread_key_t key;
    int taken = 0;
    while (pthread_key_create(&key, nullptr) == 0) taken++;
    ASSERT_GT(taken, 0);
}

void run_without_keys() {
    exhaust_keys();
    qel_thread_set_exit_fn(note_exit);
    pthread_t tid;
    // Creation still succeeds, because storing the record is done later, on the new thread. That
    // thread then ends with a null result without running the routine, but does pass through the
    // exit hook.
    ASSERT_EQ(qel_thread_create(&tid, nullptr, mark_ran, nullptr, "keyless", 0), 0);
    // Starts as a non-null pointer, so the null expected below must have been written by the join.
    void *result = &tid;
    ASSERT_EQ(pthread_join(tid, &result), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(g_routine_ran.load(), 0);
    EXPECT_EQ(g_exit_seen.calls.load(), 1);
    EXPECT_EQ(g_exit_seen.result, nullptr);

    std::thread([] {
        // Adoption reports the failure to its caller instead of ending the thread, which carries
        // on without a name.
        EXPECT_EQ(qel_thread_adopt("keyless", 0), EFAULT);
        EXPECT_STREQ(qel_thread_get_name(), "");
    }).join();
}

TEST(ThreadRecordStore, FailureFreesTheRecordAndEndsTheThread) {
    // The same case plays both parts: with the variable set it is the fresh process and does the
    // real work, otherwise it starts that process and judges its exit code.
    if (std::getenv(kKeylessEnv)) {
        run_without_keys();
        return;
    }
    std::string filter =
        "--gtest_filter=ThreadRecordStore.FailureFreesTheRecordAndEndsTheThread";
    char self[] = "/proc/self/exe";
    char *argv[] = {self, filter.data(), nullptr};
    ASSERT_EQ(setenv(kKeylessEnv, "1", 1), 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, self, nullptr, nullptr, argv, environ);
    // Removed straight after the spawn and before any check that could return. Left in place, it
    // would make a repeat of this case in this process take the keyless branch.
    unsetenv(kKeylessEnv);
    ASSERT_EQ(rc, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Separates a crash from a failed test: a process ended by a signal has no exit code to
    // compare.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- CPU time -------------------------------------------------------------

TEST(ThreadCpuTime, RefusesBadArguments) {
    timespec out{123, 456};
    EXPECT_EQ(qel_thread_get_cputime(0, nullptr), EINVAL);
    // 0 stands for the process itself and -1 for its children; other values are refused. The
    // output must keep its 123 and 456 in that case.
    EXPECT_EQ(qel_thread_get_cputime(1, &out), EOPNOTSUPP);
    EXPECT_EQ(qel_thread_get_cputime(-2, &out), EOPNOTSUPP);
    EXPECT_EQ(out.tv_sec, 123);
    EXPECT_EQ(out.tv_nsec, 456);
}

// Adds user and system time in nanoseconds. Microseconds above a million need no carry: 1.2 s and
// 0.9 s give 1 * 10^9 + 1100000 * 1000 = 2.1 * 10^9.
int64_t usage_ns(int which) {
    rusage ru{};
    EXPECT_EQ(getrusage(which, &ru), 0);
    return (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000000 +
           (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
}

TEST(ThreadCpuTime, UserPlusSystemOfSelfAndChildren) {
    // A child that used some CPU, so the children's figure is not trivially 0.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // volatile keeps the compiler from dropping the loop. The child leaves through _exit so
        // that it does not go on as a second copy of the test program.
        volatile uint64_t x = 0;
        for (uint64_t i = 0; i < 20000000; i++) x = x + i;
        _exit(0);
    }
    // Waiting is needed for more than tidiness: the children's figure counts a child only once it
    // has been waited for.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

    for (auto [who, which] : {std::pair{0, RUSAGE_SELF}, std::pair{-1, RUSAGE_CHILDREN}}) {
        SCOPED_TRACE(who);
        // CPU time cannot run backwards, so readings taken before and after must enclose the
        // library's figure. No child is reaped in between, so for the children this amounts to
        // equality.
        int64_t before = usage_ns(which);
        timespec t{};
        ASSERT_EQ(qel_thread_get_cputime(who, &t), 0);
        int64_t after = usage_ns(which);
        EXPECT_GE(t.tv_nsec, 0);
        EXPECT_LT(t.tv_nsec, 1000000000);
        int64_t ours = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
        EXPECT_LE(before, ours);
        EXPECT_LE(ours, after);
    }
}

// --- detach and condition waits ------------------------------------------

void *do_nothing(void *) { return nullptr; }

TEST(ThreadDetach, DetachesACreatedThread) {
    pthread_t tid;
    ASSERT_EQ(qel_thread_create(&tid, nullptr, do_nothing, nullptr, "detached", 0), 0);
    // The thread may already have ended or still be running; detaching is valid in both cases, and
    // the thread must not be joined afterwards. It was given no argument, so it cannot outlive
    // data of this case.
    EXPECT_EQ(qel_thread_detach(tid), 0);
}

struct CondFixture {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    bool flag = false;
};

TEST(ThreadCond, WaitReturnsWhenSignalledAndTimedWaitTimesOut) {
    CondFixture f;
    std::thread signaller([&] {
        pthread_mutex_lock(&f.mutex);
        f.flag = true;
        pthread_cond_signal(&f.cond);
        pthread_mutex_unlock(&f.mutex);
    });
    pthread_mutex_lock(&f.mutex);
    // The flag is needed because the signal may come before the wait starts, and a wait without it
    // would then hang. It also covers spurious wakeups. An error leaves the loop instead of
    // spinning.
    while (!f.flag) {
        int rc = qel_thread_cond_wait(&f.cond, &f.mutex);
        EXPECT_EQ(rc, 0);
        if (rc != 0) break;
    }

    timespec past{};
    // The deadline is absolute and measured on the realtime clock, the default for a condition
    // variable. One second in the past makes the wait time out at once. No late signal can
    // interfere, as the signaller sets the flag and signals under one hold of the mutex.
    clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 1;
    EXPECT_EQ(qel_thread_cond_timedwait(&f.cond, &f.mutex, &past), ETIMEDOUT);
    // A timed-out wait still returns with the mutex held, so it has to be unlocked here.
    pthread_mutex_unlock(&f.mutex);
    signaller.join();

    // The mutex is no longer held, so these calls must refuse their null argument before they
    // begin to wait.
    EXPECT_EQ(qel_thread_cond_wait(nullptr, &f.mutex), EINVAL);
    EXPECT_EQ(qel_thread_cond_timedwait(&f.cond, &f.mutex, nullptr), EINVAL);
}

}  // namespace
