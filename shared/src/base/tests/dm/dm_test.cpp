// Dispatch manager object: create, names and handles, the default QDM,
// destroy with serving threads, wait and dispatch pairing.
#include <gtest/gtest.h>

#include <qel/qel_dm.h>
#include <qel/qel_ppm.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "dm_internal.h"
#include "dm_test_util.h"
#include "test_support.h"

namespace {

using qel::test::ErrorMark;
using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

// Nothing reads this pointer; calling instance() during static initialization is what matters,
// hence the maybe_unused.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

TEST(DmCreate, RefusesNullOutAndNativeEventManager) {
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_create(nullptr, "x", 0));
    EXPECT_EQ(1u, mark.count("QDM4 invalid argument \"qdmh\""));

    // Starts nonzero so that the check for 0 below shows the refused create overwrote the caller's
    // handle.
    qel_dm_handle h = 77;
    int native = 0;
    EXPECT_EQ(95, qel_dm_create_from_native_dm(&h, "x", 0, &native));
    EXPECT_EQ(0u, h);
    EXPECT_EQ(1u, mark.count("QDM11 qel_dm_pf_init rc=95"));
}

// A refused create gives its id back: once the pool is full, failed creates
// leave the one free place free.
TEST(DmCreate, FailuresLeaveNoQdmBehind) {
    // The first loop creates QDMs until one is refused, with 4096 as a stop in case none is.
    // Destroying the last one opens exactly one place. If any of the five refused native creates
    // kept its id, "last" would fail; the 12 (ENOMEM) after it shows that just one place had been
    // free.
    EXPECT_IN_CHILD({
        std::vector<qel_dm_handle> made;
        qel_dm_handle h = 0;
        while (made.size() < 4096 && qel_dm_create(&h, "filler", 0) == 0) made.push_back(h);
        ASSERT_LT(made.size(), 4096u);
        {
            ErrorMark mark;
            EXPECT_EQ(12, qel_dm_create(&h, "one too many", 0));
            EXPECT_EQ(0u, h);
            EXPECT_EQ(1u, mark.count("QDM qel_dm_create_handle(): "));
        }
        ASSERT_EQ(0, qel_dm_destroy(&made.back()));
        made.pop_back();
        int native = 0;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(95, qel_dm_create_from_native_dm(&h, "x", 0, &native));
        ASSERT_EQ(0, qel_dm_create(&h, "last", 0));
        made.push_back(h);
        EXPECT_EQ(12, qel_dm_create(&h, "one too many", 0));
        for (qel_dm_handle &m : made) EXPECT_EQ(0, qel_dm_destroy(&m));
    });
}

TEST(DmCreate, NamesHandlesAndUnsupportedCalls) {
    qel_dm_handle pub = 0, priv = 0, named = 0;
    ASSERT_EQ(0, qel_dm_create(&pub, nullptr, 0));
    ASSERT_EQ(0, qel_dm_create(&priv, nullptr, QEL_DM_FLAG_PRIVATE));
    ASSERT_EQ(0, qel_dm_create(&named, "worker", 0));
    // Without a name, the flags choose the text: public by default, private with
    // QEL_DM_FLAG_PRIVATE. An unknown handle also yields a printable string, not null.
    EXPECT_STREQ("PUBLIC QDM", qel_dm_get_name(pub));
    EXPECT_STREQ("PRIVATE QDM", qel_dm_get_name(priv));
    EXPECT_STREQ("worker", qel_dm_get_name(named));
    EXPECT_STREQ("Invalid QDM", qel_dm_get_name(0));
    EXPECT_EQ(pub, qel_dm_is_handle(pub));
    EXPECT_EQ(0u, qel_dm_is_handle(0));
    EXPECT_EQ(0u, qel_dm_is_handle(0xffffffffffull));
    EXPECT_EQ(nullptr, qel_dm_get_native_evm());

    ErrorMark mark;
    EXPECT_EQ(95, qel_dm_disconnect_register());
    EXPECT_EQ(95, qel_dm_disconnect_deregister());
    // The text is the tail shared by both messages, so one count covers the two calls.
    EXPECT_EQ(2u, mark.count(" not supported"));

    // Destroy zeroes the variable it is given, so a copy is needed to check that the stale value
    // is no longer accepted as a handle.
    const qel_dm_handle old = named;
    EXPECT_EQ(0, qel_dm_destroy(&named));
    EXPECT_EQ(0u, named);
    EXPECT_EQ(0u, qel_dm_is_handle(old));
    EXPECT_STREQ("Invalid QDM", qel_dm_get_name(old));
    EXPECT_EQ(0, qel_dm_destroy(&pub));
    EXPECT_EQ(0, qel_dm_destroy(&priv));
}

TEST(DmDefault, FirstPublicQdmInCreationOrder) {
    // Needs a process with no public QDM at the start. The private one is skipped, so the default
    // stays 0 and registering an fd on handle 0 is refused with 22. With a and b public, a is the
    // default; destroying a moves it to b, destroying b returns it to 0, and c then takes the
    // place although the older private QDM still exists.
    EXPECT_IN_CHILD({
        EXPECT_EQ(0u, qel_dm_get_handle());
        qel_dm_handle priv = 0, a = 0, b = 0;
        ASSERT_EQ(0, qel_dm_create(&priv, "p", QEL_DM_FLAG_PRIVATE));
        EXPECT_EQ(0u, qel_dm_get_handle());
        {
            ErrorMark mark;
            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            EXPECT_EQ(22, qel_dm_fd_register(0, fds[0], QEL_DM_COND_READ,
                                             [](qel_dm_handle, int, uint32_t, void *) {}, nullptr));
            EXPECT_EQ(1u, mark.count("QDM400 invalid argument \"qdm\""));
            close(fds[0]);
            close(fds[1]);
        }
        ASSERT_EQ(0, qel_dm_create(&a, "a", 0));
        ASSERT_EQ(0, qel_dm_create(&b, "b", 0));
        EXPECT_EQ(a, qel_dm_get_handle());
        const qel_dm_handle b_handle = b;
        EXPECT_EQ(0, qel_dm_destroy(&a));
        EXPECT_EQ(b_handle, qel_dm_get_handle());
        EXPECT_EQ(0, qel_dm_destroy(&b));
        EXPECT_EQ(0u, qel_dm_get_handle());
        qel_dm_handle c = 0;
        ASSERT_EQ(0, qel_dm_create(&c, "c", 0));
        EXPECT_EQ(c, qel_dm_get_handle());
        EXPECT_EQ(0, qel_dm_destroy(&c));
        EXPECT_EQ(0, qel_dm_destroy(&priv));
    });
}

// The two refusals have separate messages: "qdmh" is the pointer to the handle, here null, and
// "qdm" is the handle value, here one that names no QDM.
TEST(DmDestroy, RefusesBadHandles) {
    ErrorMark mark;
    EXPECT_EQ(22, qel_dm_destroy(nullptr));
    qel_dm_handle none = 12345;
    EXPECT_EQ(22, qel_dm_destroy(&none));
    EXPECT_EQ(1u, mark.count("QDM1 invalid argument \"qdmh\""));
    EXPECT_EQ(1u, mark.count("QDM2 invalid argument \"qdm\""));
}

// Destroy from any thread while 1..4 threads serve and an outside thread
// keeps queueing jobs: it returns once every serving thread left, and each of
// their waits ended with 22.
class DmDestroyServed : public ::testing::TestWithParam<int> {};

TEST_P(DmDestroyServed, WaitsOutEveryServingThread) {
    const int n = GetParam();
    // Repeated because each round lets destroy meet the threads at different points of their wait
    // and dispatch.
    for (int round = 0; round < 20; ++round) {
        Loop loop(n);
        ASSERT_EQ(0, loop.create_rc());
        // A copy of the value, which the outside thread goes on passing after the QDM is gone;
        // qel_dm_execute then returns nonzero and its loop breaks.
        const qel_dm_handle h = loop.handle();
        std::atomic<bool> stop{false};
        // Queued jobs carry the address of this counter. It is declared after loop and so
        // destroyed before it, which is why stop() has to be called explicitly while the counter
        // still exists.
        std::atomic<int> ran{0};
        std::thread outside([&] {
            while (!stop.load())
                if (qel_dm_execute(h, [](qel_dm_handle, uint64_t a, uint64_t) {
                        reinterpret_cast<std::atomic<int> *>(a)->fetch_add(1);
                    }, reinterpret_cast<uint64_t>(&ran), 0) != 0)
                    break;
        });
        // More than ten finished jobs prove that serving is under way before the destroy starts.
        ASSERT_TRUE(eventually([&] { return ran.load() > 10; }));
        // Comes before the stop flag is set, so jobs are still being queued while the destroy
        // runs. Setting the flag first would let the queue fall quiet and lose the race under
        // test.
        EXPECT_EQ(0, loop.stop());
        stop = true;
        outside.join();
        const std::vector<int> results = loop.results();
        // One result per serving thread: with n = 3, three entries, each 22 from the wait that
        // ended that thread's loop.
        ASSERT_EQ(size_t(n), results.size());
        for (int rc : results) EXPECT_EQ(22, rc);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DmDestroyServed, ::testing::Values(1, 2, 3, 4));

// Two destroys of the same QDM at once: one wins, the other is refused, and
// the process list stays whole (the default QDM follows it).
TEST(DmDestroy, ConcurrentDestroysChangeTheListOnce) {
    EXPECT_IN_CHILD({
        qel_dm_handle first = 0;
        ASSERT_EQ(0, qel_dm_create(&first, "first", 0));
        for (int round = 0; round < 200; ++round) {
            qel_dm_handle h = 0;
            ASSERT_EQ(0, qel_dm_create(&h, "victim", 0));
            // One copy per thread, since a successful destroy writes 0 through its pointer; a
            // shared variable could hand the second call a 0 instead of the real handle.
            qel_dm_handle copy1 = h, copy2 = h;
            // Start gate: each thread adds one and spins until the count is 2, so neither calls
            // destroy before the other is running.
            std::atomic<int> go{0};
            int rc1 = -1, rc2 = -1;
            std::thread t1([&] {
                go.fetch_add(1);
                while (go.load() < 2) {
                }
                rc1 = qel_dm_destroy(&copy1);
            });
            std::thread t2([&] {
                go.fetch_add(1);
                while (go.load() < 2) {
                }
                rc2 = qel_dm_destroy(&copy2);
            });
            t1.join();
            t2.join();
            // The joins above make the plain ints readable here. The initial -1 matches neither
            // accepted pair, so a result that was not written fails the check.
            EXPECT_TRUE((rc1 == 0 && rc2 == 22) || (rc1 == 22 && rc2 == 0)) << rc1 << " " << rc2;
            // first was created before every victim, so it must stay the default whichever thread
            // won.
            EXPECT_EQ(first, qel_dm_get_handle());
        }
        const qel_dm_handle first_handle = first;
        qel_dm_handle last = 0;
        ASSERT_EQ(0, qel_dm_create(&last, "last", 0));
        EXPECT_EQ(0, qel_dm_destroy(&first));
        EXPECT_NE(first_handle, qel_dm_get_handle());
        EXPECT_EQ(last, qel_dm_get_handle());
        EXPECT_EQ(0, qel_dm_destroy(&last));
        EXPECT_EQ(0u, qel_dm_get_handle());
    });
}

// A pool thread destroying its own QDM would wait for itself: refused.
TEST(DmDestroy, FromOwnPoolThreadIsRefused) {
    // With a single serving thread, the job below is bound to run on the thread whose context it
    // changes.
    Loop loop(1);
    qel_dm_handle h = loop.handle();
    int rc = -1;
    ASSERT_TRUE(qel::test::run_job(h, [&] {
        // What the pool loop does for its threads.
        auto *tc = static_cast<qel_dm_thread_ctx *>(pthread_getspecific(qdm_key));
        ASSERT_NE(nullptr, tc);
        // This mark is what makes the destroy below answer EDEADLK. In FromHandlerOfServingThread
        // nobody sets it, and the same call from a handler succeeds.
        tc->pool_qdm = h;
        qel_dm_handle copy = h;
        rc = qel_dm_destroy(&copy);
        // Cleared before the handler returns, because the thread goes back to serving h until
        // stop().
        tc->pool_qdm = 0;
    }));
    EXPECT_EQ(EDEADLK, rc);
    // The refusal must leave the QDM intact: the handle is still valid, and stop() can end it
    // normally.
    EXPECT_EQ(h, qel_dm_is_handle(h));
    EXPECT_EQ(0, loop.stop());
}

// A serving thread that is not a pool thread may destroy its QDM from a
// handler; its loop then ends.
TEST(DmDestroy, FromHandlerOfServingThread) {
    qel_dm_handle h = 0;
    ASSERT_EQ(0, qel_dm_create(&h, "self", 0));
    // Static because the handler is passed as a plain function pointer and cannot capture; static
    // locals can be used without capturing.
    static qel_dm_handle target;
    static int rc;
    // Assigned here and not in the declarations, as a static initializer would run only once and a
    // repeated run of the test would keep old values.
    target = h;
    rc = -1;
    std::thread server([h] { EXPECT_EQ(22, qel::test::serve(h)); });
    ASSERT_EQ(0, qel_dm_execute(h, [](qel_dm_handle, uint64_t, uint64_t) { rc = qel_dm_destroy(&target); },
                                0, 0));
    // rc and target are written on the server thread, so they may be read only after this join.
    server.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, target);
}

TEST(DmDispatch, RefusesThreadThatDidNotWaitOnIt) {
    qel_dm_handle a = 0, b = 0;
    ASSERT_EQ(0, qel_dm_create(&a, "a", 0));
    ASSERT_EQ(0, qel_dm_create(&b, "b", 0));
    // A fresh thread has no earlier wait behind it, so its first dispatch is refused with 2
    // (ENOENT).
    std::thread([&] {
        ErrorMark mark;
        EXPECT_EQ(2, qel_dm_dispatch(a));
        EXPECT_EQ(1u, mark.count("QDM QDM dm_dispatch thread mismatch tc="));
        // Queued before the wait so that qel_dm_wait finds something and returns instead of
        // blocking.
        ASSERT_EQ(0, qel_dm_execute(a, [](qel_dm_handle, uint64_t, uint64_t) {}, 0, 0));
        ASSERT_EQ(0, qel_dm_wait(a));
        // The refused dispatch of b must not use up the wait made on a; the dispatch of a right
        // after it still succeeds.
        EXPECT_EQ(2, qel_dm_dispatch(b));
        EXPECT_EQ(0, qel_dm_dispatch(a));
    }).join();
    ErrorMark mark;
    // Handle 0 is refused as an argument with 22, not with the 2 of a thread mismatch.
    EXPECT_EQ(22, qel_dm_dispatch(0));
    EXPECT_EQ(22, qel_dm_wait(0));
    EXPECT_EQ(1u, mark.count("QDM22 invalid argument \"qdm\""));
    EXPECT_EQ(1u, mark.count("QDM27 invalid argument \"qdm\""));
    EXPECT_EQ(0, qel_dm_destroy(&a));
    EXPECT_EQ(0, qel_dm_destroy(&b));
}

// A thread whose wait found the jobs' wake-up and that never dispatches it
// gives it back -- when it waits again (here on another QDM) or when it ends
// -- so the jobs run on the QDM's other serving threads.
class DmAbandon : public ::testing::TestWithParam<bool> {};

TEST_P(DmAbandon, UndispatchedWakeUpIsReturned) {
    const bool thread_ends = GetParam();
    qel_dm_handle a = 0, other = 0;
    ASSERT_EQ(0, qel_dm_create(&a, "a", 0));
    ASSERT_EQ(0, qel_dm_create(&other, "other", 0));
    std::atomic<int> ran{0};
    auto count = [](qel_dm_handle, uint64_t arg, uint64_t) {
        reinterpret_cast<std::atomic<int> *>(arg)->fetch_add(1);
    };
    // Queued before any thread serves a, so the deserter's wait is the one that finds this
    // wake-up.
    ASSERT_EQ(0, qel_dm_execute(a, count, reinterpret_cast<uint64_t>(&ran), 0));
    Latch waited, leave;
    std::thread deserter([&] {
        EXPECT_EQ(0, qel_dm_wait(a));  // finds the wake-up, never dispatches it
        waited.open();
        if (!thread_ends) {
            // Gives the wait on other something to find. That second wait is the moment when the
            // wake-up of a has to be handed back.
            ASSERT_EQ(0, qel_dm_execute(other, [](qel_dm_handle, uint64_t, uint64_t) {}, 0, 0));
            EXPECT_EQ(0, qel_dm_wait(other));
            EXPECT_EQ(0, qel_dm_dispatch(other));
            // Keeps the thread alive until both jobs have been seen to run; otherwise its end
            // could return the wake-up and hide a failure of the second wait to do so.
            leave.wait();
        }
    });
    ASSERT_TRUE(waited.wait());
    // Joining first makes sure the thread has really ended before a server appears.
    if (thread_ends) deserter.join();
    std::thread server([a] { qel::test::serve(a); });
    ASSERT_EQ(0, qel_dm_execute(a, count, reinterpret_cast<uint64_t>(&ran), 0));
    // Two means the job queued before the desertion ran as well as the one queued after it; a lost
    // first job would leave the count at 1.
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
    EXPECT_EQ(0, qel_dm_destroy(&a));
    server.join();
    leave.open();
    // In the other case the thread was joined above, and a std::thread cannot be joined twice.
    if (!thread_ends) deserter.join();
    EXPECT_EQ(0, qel_dm_destroy(&other));
}

// false waits again on another QDM, true ends the thread.
INSTANTIATE_TEST_SUITE_P(Leaving, DmAbandon, ::testing::Values(false, true));

TEST(DmDebug, PrintsOnlyWhileEnabled) {
    testing::internal::CaptureStdout();
    qdm_debug_print_("hidden %d\n", 1);
    qdm_debug_enable(1);
    qdm_debug_print_("shown %d\n", 2);
    qdm_debug_enable(0);
    // Comparing the whole output also proves that the line printed before enabling left nothing
    // behind.
    EXPECT_EQ("shown 2\n", testing::internal::GetCapturedStdout());
}

}  // namespace
