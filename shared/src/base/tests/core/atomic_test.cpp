/*
 * Exercises the atomic word operations and the lock built on a 32-bit word. Single-threaded tests
 * pin down return values and wraparound, while the concurrent ones compare a final count with the
 * exact product of workers and iterations, so one lost update fails them. The lock is tried
 * between threads and then between forked processes that share a mapping.
 */
#include <qel/qel_atomic.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

TEST(Atomic, CasSucceedsOnlyOnExpectedValue) {
    volatile uint32_t w = 5;
    // A mismatch returns 0 and leaves the word at 5; a match returns 1 and stores the new value.
    EXPECT_EQ(qel_atomic_cas(&w, 4, 9), 0);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(qel_atomic_cas(&w, 5, 9), 1);
    EXPECT_EQ(w, 9u);

    int a = 0, b = 0;
    void *volatile p = &a;
    EXPECT_EQ(qel_atomic_cas_vptr(&p, &b, &b), 0);
    EXPECT_EQ(p, &a);
    EXPECT_EQ(qel_atomic_cas_vptr(&p, &a, &b), 1);
    EXPECT_EQ(p, &b);
}

TEST(Atomic, ArithmeticReturnsNewValueAndWraps) {
    volatile uint32_t w = 1;
    EXPECT_EQ(qel_atomic_decr_and_fetch(&w), 0u);
    // Unsigned wraparound: 0 minus 1 gives 0xffffffff, and the next increment brings it back to 0.
    EXPECT_EQ(qel_atomic_decr_and_fetch_mb(&w), 0xffffffffu);
    EXPECT_EQ(qel_atomic_incr_and_fetch(&w), 0u);
    EXPECT_EQ(qel_atomic_incr_and_fetch_mb(&w), 1u);
    EXPECT_EQ(qel_atomic_add_and_fetch(&w, 10), 11u);
    EXPECT_EQ(qel_atomic_add_and_fetch_mb(&w, 4), 15u);
    EXPECT_EQ(qel_atomic_sub_and_fetch(&w, 5), 10u);
    EXPECT_EQ(qel_atomic_sub_and_fetch_mb(&w, 3), 7u);
    // These forms are checked by their sum: 7 + 3 + 3 - 2 - 2 + 1 + 1 - 1 = 10.
    qel_atomic_add(&w, 3);
    qel_atomic_add_mb(&w, 3);
    qel_atomic_sub(&w, 2);
    qel_atomic_sub_mb(&w, 2);
    qel_atomic_incr(&w);
    qel_atomic_incr_mb(&w);
    qel_atomic_decr(&w);
    EXPECT_EQ(w, 10u);
    qel_atomic_decr_mb(&w);
    EXPECT_EQ(w, 9u);
}

TEST(Atomic, ConcurrentIncrementsAreNotLost) {
    volatile uint32_t w = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) qel_atomic_incr(&w);
        });
    // The threads hold w by reference, so they must end before it is read or leaves scope.
    for (auto &t : threads) t.join();
    EXPECT_EQ(w, 800000u);
}

TEST(AtomicLock, UnlockOfAFreeWordFailsInsteadOfSpinning) {
    volatile uint32_t lock = 0;
    // The word is already 0, so unlock returns 0 at once and changes nothing; releasing a held
    // lock returns 1.
    EXPECT_EQ(qel_atomic_unlock(&lock), 0);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(qel_atomic_lock(&lock), 1);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(qel_atomic_unlock(&lock), 1);
    EXPECT_EQ(lock, 0u);
}

TEST(AtomicLock, ExcludesThreads) {
    volatile uint32_t lock = 0;
    uint64_t counter = 0;  // guarded by lock, deliberately not atomic
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                qel_atomic_lock(&lock);
                // A plain read, add and write: two threads inside together could lose a step, and
                // the total would fall short of 6 * 50000 = 300000.
                counter = counter + 1;
                qel_atomic_unlock(&lock);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 300000u);
}

TEST(AtomicLock, ExcludesProcessesThroughSharedMemory) {
    struct Shared {
        volatile uint32_t lock;
        uint64_t counter;
    };
    // MAP_SHARED keeps the page common across fork; with a private mapping each child would count
    // in its own copy and the parent would still read 0.
    void *mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto *s = new (mem) Shared{0, 0};
    constexpr int kProcs = 4, kIters = 20000;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kIters; ++i) {
                qel_atomic_lock(&s->lock);
                s->counter = s->counter + 1;
                qel_atomic_unlock(&s->lock);
            }
            // Ends the child here, so it neither forks further children nor runs the test
            // framework's remaining code and exit handlers.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        // Waiting for each child also ensures its increments are finished before the counter is
        // read.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(s->counter, uint64_t(kProcs) * kIters);
    munmap(mem, sizeof(Shared));
}
