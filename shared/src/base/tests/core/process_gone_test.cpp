// One rule for "the process is gone": no such process, or a zombie whose
// threads have all ended; a zombie leader with a live thread is alive.
#include "process_gone.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// The state letter of pid, waited for until it is want (bounded).
bool wait_for_state(pid_t pid, char want) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (qel::process_detail::stat_state(path) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void *block_on_pipe(void *arg) {
    char c;
    while (::read(*static_cast<int *>(arg), &c, 1) != 0) {
    }
    ::_exit(0);
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ProcessGone, NoProcessAndEndedZombiesAreGoneLiveOnesAreNot) {
    EXPECT_FALSE(qel::process_gone(::getpid()));
    EXPECT_FALSE(qel::process_gone(1)) << "another user's or init's process is alive";
    EXPECT_FALSE(qel::process_gone(0));
    EXPECT_FALSE(qel::process_gone(-5));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // Left a zombie: the exit has been seen but not reaped.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(qel::process_gone(child)) << "a zombie has written its last byte";
    reap(child);
    EXPECT_TRUE(qel::process_gone(child));
}

TEST(ProcessGone, StoppedProcessIsAlive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ASSERT_TRUE(wait_for_state(child, 'T'));
    EXPECT_FALSE(qel::process_gone(child));
    ::kill(child, SIGKILL);
    reap(child);
}

TEST(ProcessGone, LeaderThatCalledPthreadExitIsAliveWhileAThreadRuns) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[1]);
        pthread_t t;
        if (pthread_create(&t, nullptr, block_on_pipe, &fds[0]) != 0) ::_exit(1);
        // pthread_exit's unwinding would pass the test framework's
        // catch-all; ending the main thread alone is what it comes to.
        ::syscall(SYS_exit, 0);
    }
    ::close(fds[0]);
    ASSERT_TRUE(wait_for_state(child, 'Z')) << "the leader reads as a zombie";
    EXPECT_FALSE(qel::process_gone(child));
    ::close(fds[1]);  // the thread ends the process
    reap(child);
    EXPECT_TRUE(qel::process_gone(child));
}

}  // namespace
