// Signal end points: merged signals, redundant signals that skip the lock,
// the job on the QDM or on the signal thread, destroy from outside and from
// the job, no lost wake-up under concurrent senders, and a restarted owner
// taking over from one that died waiting or holding the shared mutex, and
// message signals routed to a thread waiting for its reply.
#include <qel/qel_ipc.h>
#include <qel/qel_thread.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "sep_layout.h"
#include "ipc_test_util.h"

namespace {

using qel::test::eventually;
using qel::test::Latch;
using qel::test::Loop;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// What the jobs saw; reached through the channel-handle argument.
struct Jobs {
    qel_sep_shm *shared = nullptr;
    std::mutex mu;
    std::vector<uint32_t> flags;   // non-zero takes, in order
    std::vector<std::string> threads;
    std::atomic<uint64_t> seen{0};  // the counter below, read after each take
    std::atomic<uint64_t> *counter = nullptr;
    qel_sep *destroy_me = nullptr;

    std::vector<uint32_t> taken() {
        std::lock_guard lock(mu);
        return flags;
    }
    uint32_t all() {
        uint32_t f = 0;
        for (uint32_t x : taken()) f |= x;
        return f;
    }
};

void job(qel_dm_handle, uint64_t arg, uint64_t) {
    auto *j = reinterpret_cast<Jobs *>(arg);
    if (j->destroy_me != nullptr) {
        qel_sep_destroy(j->destroy_me);
        std::lock_guard lock(j->mu);
        j->flags.push_back(0xdead);
        return;
    }
    const uint32_t f = qel_sep_get_signals(j->shared);
    if (j->counter != nullptr) j->seen.store(j->counter->load());
    if (f == 0) return;
    std::lock_guard lock(j->mu);
    j->flags.push_back(f);
    j->threads.emplace_back(qel_thread_get_name());
}

// A shared part in memory that forked children share.
class Sep : public ::testing::Test {
protected:
    void SetUp() override {
        void *p = mmap(nullptr, sizeof(qel_sep_shm), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        shm_ = static_cast<qel_sep_shm *>(p);
        ASSERT_EQ(qel_sep_shm_init_once(shm_), 0);
        ASSERT_EQ(qel_sep_init_once(&sep_), 0);
        jobs_.shared = shm_;
    }
    void TearDown() override {
        qel_sep_destroy(&sep_);
        munmap(shm_, sizeof(qel_sep_shm));
    }
    int start(qel_dm_handle qdm) {
        return qel_sep_init(3, &sep_, &attached_, shm_, qdm, job, reinterpret_cast<uint64_t>(&jobs_));
    }

    qel_sep_shm *shm_ = nullptr;
    qel_sep_shm *attached_ = nullptr;
    qel_sep sep_{};
    Jobs jobs_;
};

TEST_F(Sep, SignalsSentBeforeTheJobRunsReachItAsOneCallOnTheQdm) {
    Loop loop(0);
    ASSERT_EQ(start(loop.handle()), 0);
    EXPECT_EQ(attached_, shm_);
    EXPECT_EQ(shm_->state, QEL_SEP_STATE_SERVED);
    qel_sep_shm *peer = nullptr;
    ASSERT_EQ(qel_sep_open(nullptr, &peer, shm_), 0);
    ASSERT_EQ(qel_sep_signal(peer, QEL_IPC_SIG_MSG), 0);
    ASSERT_EQ(qel_sep_signal(peer, QEL_IPC_SIG_EP_UPDATE), 0);
    loop.add_thread();
    ASSERT_TRUE(eventually([&] { return jobs_.all() == 0x4001; }));
    EXPECT_EQ(jobs_.taken(), std::vector<uint32_t>{0x4001});
    {
        std::lock_guard lock(jobs_.mu);
        EXPECT_NE(jobs_.threads.front(), "QEL IPC Condvar Thread");
    }
    qel_sep_close(nullptr, &peer);
    EXPECT_EQ(peer, nullptr);
    EXPECT_EQ(qel_sep_signal(peer, QEL_IPC_SIG_MSG), 0);
    EXPECT_EQ(qel_sep_get_signals(nullptr), 0u);
}

TEST_F(Sep, AFlagAlreadyPendingSkipsTheLock) {
    Loop loop(0);  // nobody takes the flags
    ASSERT_EQ(start(loop.handle()), 0);
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
    Latch held, release;
    std::thread holder([&] {
        pthread_mutex_lock(&shm_->mutex);
        held.open();
        release.wait();
        pthread_mutex_unlock(&shm_->mutex);
    });
    ASSERT_TRUE(held.wait());
    auto repeat = std::async(std::launch::async, [&] { return qel_sep_signal(shm_, QEL_IPC_SIG_MSG); });
    const bool done = repeat.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.open();
    holder.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(repeat.get(), 0);
}

// A thread of the owner waiting for a synchronous reply, counted as the
// channel layer counts it: a message signal alone moves the reply word and
// stays pending for that thread; other flags still reach the job; a new
// owner starts without the old one's count.
TEST_F(Sep, AMessageSignalGoesToACountedTakerOtherFlagsToTheJob) {
    Loop loop(1);
    ASSERT_EQ(start(loop.handle()), 0);
    std::atomic_ref<uint32_t> reply(shm_->cond.reply_seq), flags(shm_->flags);
    auto count_taker = [&] {
        pthread_mutex_lock(&shm_->mutex);
        shm_->cond.takers = 1;
        pthread_mutex_unlock(&shm_->mutex);
    };
    count_taker();
    const uint32_t seq = reply.load();
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
    EXPECT_NE(reply.load(), seq);
    EXPECT_EQ(flags.load(), QEL_IPC_SIG_MSG);
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_EP_UPDATE), 0);
    ASSERT_TRUE(eventually([&] { return jobs_.all() == 0x4001; }));

    qel_sep_destroy(&sep_);
    count_taker();
    ASSERT_EQ(start(loop.handle()), 0);
    const uint32_t later = reply.load();
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
    ASSERT_TRUE(eventually([&] { return jobs_.taken().size() == 2; }));
    EXPECT_EQ(jobs_.taken().back(), QEL_IPC_SIG_MSG);
    EXPECT_EQ(reply.load(), later);
}

TEST_F(Sep, WithoutAQdmTheJobRunsOnTheSignalThread) {
    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(qel_sep_signal(shm_, 0x0100), 0);
    ASSERT_TRUE(eventually([&] { return jobs_.all() == 0x0100; }));
    std::lock_guard lock(jobs_.mu);
    EXPECT_EQ(jobs_.threads.front(), "QEL IPC Condvar Thread");
}

TEST_F(Sep, DestroyEndsTheWaitingThreadAndDropsLaterSignals) {
    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
    ASSERT_TRUE(eventually([&] { return jobs_.all() == QEL_IPC_SIG_MSG; }));
    qel_sep_destroy(&sep_);
    EXPECT_EQ(shm_->state, QEL_SEP_STATE_IDLE);
    EXPECT_EQ(sep_.running, 0u);

    qel::test::ErrorMark mark;
    EXPECT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_EP_UPDATE), 0);
    EXPECT_EQ(shm_->flags, 0u);
    qel_sep_shm *peer = nullptr;
    EXPECT_EQ(qel_sep_open(nullptr, &peer, shm_), 11);
    EXPECT_EQ(peer, nullptr);
    EXPECT_EQ(mark.count("SEP shm state=0"), 1u);
    qel_sep_destroy(&sep_);  // a second destroy finds nothing to stop
}

TEST_F(Sep, TheJobMayDestroyItsOwnEndPoint) {
    jobs_.destroy_me = &sep_;
    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_CLOSING), 0);
    ASSERT_TRUE(eventually([&] { return !jobs_.taken().empty(); }));
    EXPECT_EQ(shm_->state, QEL_SEP_STATE_IDLE);
}

int fail_create(pthread_t *, const char *, qel_thread_attr *, qel_thread_record *) { return 11; }

TEST_F(Sep, AThreadThatCannotStartLeavesTheStateAsItWas) {
    qel::test::ErrorMark mark;
    qel_thread_set_create_fn(fail_create);
    const int rc = start(0);
    qel_thread_set_create_fn(nullptr);
    EXPECT_EQ(rc, 11);
    EXPECT_EQ(shm_->state, QEL_SEP_STATE_IDLE);
    EXPECT_EQ(mark.count("qel_thread_create condvar thread failed"), 1u);
}

// Senders bump a counter, then signal; the job takes the flags, then reads
// the counter. Whatever the interleaving, the last job sees the last bump.
TEST_F(Sep, ConcurrentSendersLoseNoWakeUp) {
    std::atomic<uint64_t> produced{0};
    jobs_.counter = &produced;
    Loop loop(2);
    ASSERT_EQ(start(loop.handle()), 0);
    constexpr int kSenders = 4, kEach = 3000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                produced.fetch_add(1);
                ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
            }
        });
    for (std::thread &t : senders) t.join();
    EXPECT_TRUE(eventually([&] { return jobs_.seen.load() == uint64_t(kSenders) * kEach; }));
}

// All of a process's threads asleep in the kernel.
bool all_asleep(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(task.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t end = stat.rfind(") ");
        if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
    }
    return true;
}

enum class Death { Waiting, HoldingMutex };

class SepRestart : public Sep, public ::testing::WithParamInterface<Death> {};

// A previous owner served the end point in a child and was killed: its
// thread waiting on the condition, or holding the shared mutex. The new
// owner drops the flags left pending and gets every new signal.
TEST_P(SepRestart, ANewOwnerTakesOverFromADeadOne) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qel_sep child;
        qel_sep_shm *att = nullptr;
        if (qel_sep_init_once(&child) != 0 ||
            qel_sep_init(3, &child, &att, shm_, 0, [](qel_dm_handle, uint64_t, uint64_t) {}, 0) != 0)
            _exit(1);
        if (GetParam() == Death::HoldingMutex) pthread_mutex_lock(&shm_->mutex);
        (void)!write(pipefd[1], "r", 1);
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    close(pipefd[0]);
    close(pipefd[1]);
    ASSERT_TRUE(eventually([&] { return all_asleep(pid); }));
    kill(pid, SIGKILL);
    ASSERT_EQ(qel::test::wait_status(pid), 128 + SIGKILL);
    EXPECT_EQ(shm_->state, QEL_SEP_STATE_SERVED);
    ASSERT_EQ(qel_sep_signal(shm_, 0x0800), 0);  // pending for the dead owner

    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_MSG), 0);
    ASSERT_TRUE(eventually([&] { return jobs_.all() != 0; }));
    EXPECT_EQ(jobs_.taken(), std::vector<uint32_t>{QEL_IPC_SIG_MSG});
    ASSERT_EQ(qel_sep_signal(shm_, QEL_IPC_SIG_EP_UPDATE), 0);
    EXPECT_TRUE(eventually([&] { return jobs_.taken().size() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Deaths, SepRestart, ::testing::Values(Death::Waiting, Death::HoldingMutex));

}  // namespace
