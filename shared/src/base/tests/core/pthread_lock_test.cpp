/*
 * Checks that a wrapper around a caller's pthread mutex works with the standard lock guards and
 * passes lock errors to a callback. Whether the mutex is held is judged from outside, by a
 * try-lock on another thread.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "pthread_lock.h"

namespace {

// A successful try-lock is undone at once, so the probe leaves the mutex as it found it. The join
// comes before held is read.
bool held_elsewhere(pthread_mutex_t *mu) {
    bool held = false;
    std::thread([&] {
        const int rc = pthread_mutex_trylock(mu);
        held = rc == EBUSY;
        if (rc == 0) pthread_mutex_unlock(mu);
    }).join();
    return held;
}

TEST(PthreadMutexRef, GuardsHoldTheMutexForTheirScope) {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    qel::PthreadMutexRef ref(&mu);
    {
        std::lock_guard lock(ref);
        EXPECT_TRUE(held_elsewhere(&mu));
    }
    EXPECT_FALSE(held_elsewhere(&mu));
    std::unique_lock lock(ref, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    EXPECT_TRUE(held_elsewhere(&mu));
    lock.unlock();
    EXPECT_FALSE(held_elsewhere(&mu));
}

// The error callback captures nothing, so it hands its arguments to the test through these two
// globals.
int g_rc = 0;
bool g_locking = false;

TEST(PthreadMutexRef, ReportsAFailedLock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // This type makes a second lock by the owner return EDEADLK; a normal mutex would block the
    // test forever.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mu;
    ASSERT_EQ(pthread_mutex_init(&mu, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    qel::PthreadMutexRef ref(&mu, [](int rc, bool locking) noexcept {
        g_rc = rc;
        g_locking = locking;
    });
    ref.lock();
    ref.lock();  // already held by this thread: an error-checking mutex refuses
    EXPECT_EQ(g_rc, EDEADLK);
    EXPECT_TRUE(g_locking);
    // One unlock is enough, as the refused second lock acquired nothing; the mutex must be free
    // before it is destroyed.
    ref.unlock();
    pthread_mutex_destroy(&mu);
}

}  // namespace
