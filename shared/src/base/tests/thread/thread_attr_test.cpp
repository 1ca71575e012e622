/*
 * Checks that the thread attribute calls keep two things in step: the fields of the
 * qel_thread_attr record and the pthread attributes behind its posix_attr pointer. The fixture
 * initialises a record before each of its cases and releases it afterwards; a case sets a value,
 * reads it back through the getter and, for detach state and priority, also asks pthread directly.
 * Refused values are tried too, since the setters differ in whether they still record what they
 * refuse. The real-time case does without the fixture and works in a forked child, because it
 * changes the scheduling policy of its own process.
 */
#include <qel/qel_thread.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>

#include "test_support.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

class ThreadAttrTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qel_thread_attr_init(&attr_), 0); }
    // The pointer is tested first because a case may have destroyed the record itself. Destroying
    // sets posix_attr to null, and a second destroy would return EINVAL and fail the case here.
    void TearDown() override {
        if (attr_.posix_attr) {
            EXPECT_EQ(qel_thread_attr_destroy(&attr_), 0);
        }
    }

    // Reads the priority from the pthread attributes, not from the record, so a case can tell a
    // kind that was merely stored from one that was applied.
    int posix_priority() {
        sched_param p{};
        EXPECT_EQ(pthread_attr_getschedparam(attr_.posix_attr, &p), 0);
        return p.sched_priority;
    }

    qel_thread_attr attr_{};
};

TEST_F(ThreadAttrTest, InitSetsTheDefaults) {
    // The system's default stack size is asked for at run time because it can differ between
    // machines and resource limits. A default of 0 would make the record fall back to
    // QEL_THREAD_FALLBACK_STACK.
    pthread_attr_t fresh;
    ASSERT_EQ(pthread_attr_init(&fresh), 0);
    size_t system_default = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&fresh, &system_default), 0);
    pthread_attr_destroy(&fresh);

    EXPECT_NE(attr_.posix_attr, nullptr);
    EXPECT_EQ(attr_.stack_percent, 100u);
    EXPECT_EQ(attr_.detach_state, uint32_t{QEL_THREAD_JOINABLE});
    EXPECT_EQ(attr_.priority_kind, uint32_t{QEL_THREAD_PRIO_LEAVE});
    EXPECT_EQ(attr_.sched_mode, QEL_THREAD_SCHED_DEFAULT);
    EXPECT_EQ(attr_.base_stack_size, system_default ? system_default : QEL_THREAD_FALLBACK_STACK);
    EXPECT_EQ(qel_thread_attr_init(nullptr), EINVAL);
}

TEST_F(ThreadAttrTest, DestroyReleasesOnceAndRefusesUninitialisedRecords) {
    EXPECT_EQ(qel_thread_attr_destroy(&attr_), 0);
    EXPECT_EQ(attr_.posix_attr, nullptr);
    EXPECT_EQ(qel_thread_attr_destroy(&attr_), EINVAL);
    EXPECT_EQ(qel_thread_attr_destroy(nullptr), EINVAL);

    // A zeroed record has a null posix_attr, just like a destroyed one, and each call must refuse
    // it. The three outputs start at 7 so that a getter writing to its output before refusing
    // would be noticed below.
    qel_thread_attr never{};
    uint32_t u32 = 7;
    int32_t i32 = 7;
    size_t size = 7;
    EXPECT_EQ(qel_thread_attr_destroy(&never), EINVAL);
    EXPECT_EQ(qel_thread_attr_setdetachstate(&never, 1), EINVAL);
    EXPECT_EQ(qel_thread_attr_getdetachstate(&never, &u32), EINVAL);
    EXPECT_EQ(qel_thread_attr_setstacksize(&never, 100), EINVAL);
    EXPECT_EQ(qel_thread_attr_getstacksize(&never, &size), EINVAL);
    EXPECT_EQ(qel_thread_attr_setsched_priority(&never, 1), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_priority(&never, &u32), EINVAL);
    EXPECT_EQ(qel_thread_attr_setsched_mode(&never, 0), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_mode(&never, &i32), EINVAL);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(size, 7u);
}

TEST_F(ThreadAttrTest, GettersRefuseANullOut) {
    EXPECT_EQ(qel_thread_attr_getdetachstate(&attr_, nullptr), EINVAL);
    EXPECT_EQ(qel_thread_attr_getstacksize(&attr_, nullptr), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_priority(&attr_, nullptr), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_mode(&attr_, nullptr), EINVAL);
}

TEST_F(ThreadAttrTest, DetachStateReachesThePosixAttributes) {
    uint32_t state = 7;
    int posix = -1;
    ASSERT_EQ(qel_thread_attr_setdetachstate(&attr_, QEL_THREAD_DETACHED), 0);
    EXPECT_EQ(qel_thread_attr_getdetachstate(&attr_, &state), 0);
    EXPECT_EQ(state, uint32_t{QEL_THREAD_DETACHED});
    EXPECT_EQ(pthread_attr_getdetachstate(attr_.posix_attr, &posix), 0);
    EXPECT_EQ(posix, PTHREAD_CREATE_DETACHED);

    // 2 is neither of the two states. After the refusal the record must still say detached, so a
    // bad value does not disturb the earlier setting.
    EXPECT_EQ(qel_thread_attr_setdetachstate(&attr_, 2), EINVAL);
    EXPECT_EQ(qel_thread_attr_getdetachstate(&attr_, &state), 0);
    EXPECT_EQ(state, uint32_t{QEL_THREAD_DETACHED});

    ASSERT_EQ(qel_thread_attr_setdetachstate(&attr_, QEL_THREAD_JOINABLE), 0);
    EXPECT_EQ(pthread_attr_getdetachstate(attr_.posix_attr, &posix), 0);
    EXPECT_EQ(posix, PTHREAD_CREATE_JOINABLE);
}

// --- stack size ----------------------------------------------------------

struct StackCase {
    uint64_t base;
    uint32_t percent;
    int rc;
    // A multiple of 1 KiB, as the rounding works in KiB and not in pages: half of 8 MiB gives 4
    // MiB + 1 KiB, which is not page aligned with 4 KiB pages.
    size_t size;  // expected when rc is 0
};

void PrintTo(const StackCase &c, std::ostream *os) {
    *os << c.percent << "% of " << c.base;
}

class ThreadAttrStackTest : public ThreadAttrTest,
                            public ::testing::WithParamInterface<StackCase> {};

TEST_P(ThreadAttrStackTest, SizeIsPercentOfBasePlusOneKiBRoundedDown) {
    const StackCase &c = GetParam();
    // The base is written straight into the record, so the setter must compute from the field as
    // it stands at the call. Changing the base alone leaves the stack size as it was, which is why
    // the size is read once more before the setter runs.
    attr_.base_stack_size = c.base;
    size_t before = 0;
    ASSERT_EQ(qel_thread_attr_getstacksize(&attr_, &before), 0);

    EXPECT_EQ(qel_thread_attr_setstacksize(&attr_, c.percent), c.rc);
    size_t size = 0;
    ASSERT_EQ(qel_thread_attr_getstacksize(&attr_, &size), 0);
    if (c.rc == 0) {
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(attr_.stack_percent, c.percent);
    } else {
        // A refused percentage changes neither the size nor stack_percent, which keeps the 100
        // that initialisation gave it. For 1% of 128 KiB the sum is 1310 + 1024 = 2334, rounded
        // down to 2048, and that is refused although 1 is a valid percentage.
        EXPECT_EQ(size, before);
        EXPECT_EQ(attr_.stack_percent, 100u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ThreadAttrStackTest,
    ::testing::Values(StackCase{8 * MiB, 50, 0, 4 * MiB + KiB},
                      StackCase{8 * MiB, 33, 0, 2768896},     // 2768240 + 1024, rounded down
                      StackCase{8 * MiB, 499, 0, 41860096},   // 41859153 + 1024, rounded down
                      StackCase{128 * KiB, 100, 0, 128 * KiB + KiB},
                      StackCase{8 * MiB, 500, EINVAL, 0},
                      StackCase{8 * MiB, 0, EINVAL, 0},
                      StackCase{128 * KiB, 1, EINVAL, 0}));   // below the system minimum

// --- priority and scheduling mode ----------------------------------------

TEST_F(ThreadAttrTest, PriorityKindsFollowTheCurrentPolicy) {
    int policy = sched_getscheduler(0);
    ASSERT_GE(policy, 0);
    int lo = sched_get_priority_min(policy);
    int hi = sched_get_priority_max(policy);
    // Indexed by kind, with slot 0 unused by the loop. The highest kind stays 2 below the maximum
    // unless that would fall under the minimum. With Linux's default policy the range is 0 to 0,
    // so hi - 2 is -2 and the expected value becomes 0.
    const int expected[] = {0, lo, (lo + hi) / 2, hi - 2 < lo ? hi : hi - 2};

    uint32_t kind = 99;
    for (uint32_t k = QEL_THREAD_PRIO_MIN; k <= QEL_THREAD_PRIO_HIGH; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(qel_thread_attr_setsched_priority(&attr_, k), 0);
        EXPECT_EQ(posix_priority(), expected[k]);
        EXPECT_EQ(qel_thread_attr_getsched_priority(&attr_, &kind), 0);
        EXPECT_EQ(kind, k);
    }

    // Kind 0 leaves the priority as it was; an invalid kind is refused but kept.
    int last = posix_priority();
    EXPECT_EQ(qel_thread_attr_setsched_priority(&attr_, QEL_THREAD_PRIO_LEAVE), 0);
    EXPECT_EQ(posix_priority(), last);
    EXPECT_EQ(qel_thread_attr_setsched_priority(&attr_, 4), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_priority(&attr_, &kind), 0);
    EXPECT_EQ(kind, 4u);
    EXPECT_EQ(posix_priority(), last);
}

// Exit code by which the child reports that it may not change its policy. It must differ from 0
// and 1, which run_in_child uses for a pass and a failure.
constexpr int kNotPermitted = 77;

TEST(ThreadAttrRealtime, PriorityKindsUnderARealtimePolicy) {
    // Runs in a child, which may switch itself to a real-time policy.
    for (int policy : {SCHED_FIFO, SCHED_RR}) {
        SCOPED_TRACE(policy);
        auto r = qel::test::run_in_child([policy] {
            sched_param low{};
            // A real-time policy needs a priority within its own range; the 0 left by the
            // initialiser would be refused as invalid and be mistaken for a missing permission.
            low.sched_priority = sched_get_priority_min(policy);
            if (sched_setscheduler(0, policy, &low) != 0) _exit(kNotPermitted);
            int lo = sched_get_priority_min(policy);
            int hi = sched_get_priority_max(policy);

            qel_thread_attr attr;
            ASSERT_EQ(qel_thread_attr_init(&attr), 0);
            // No lower clamp is needed here, as the real-time ranges are wide. On Linux they run
            // from 1 to 99, giving 1, 50 and 97.
            const int expected[] = {0, lo, (lo + hi) / 2, hi - 2};
            for (uint32_t k = QEL_THREAD_PRIO_MIN; k <= QEL_THREAD_PRIO_HIGH; k++) {
                SCOPED_TRACE(k);
                EXPECT_EQ(qel_thread_attr_setsched_priority(&attr, k), 0);
                sched_param p{};
                int attr_policy = -1;
                EXPECT_EQ(pthread_attr_getschedparam(attr.posix_attr, &p), 0);
                EXPECT_EQ(pthread_attr_getschedpolicy(attr.posix_attr, &attr_policy), 0);
                EXPECT_EQ(p.sched_priority, expected[k]);
                // The priority only has meaning together with its policy, so the attributes must
                // also have taken on the policy that the child switched to.
                EXPECT_EQ(attr_policy, policy);
            }
            EXPECT_EQ(qel_thread_attr_destroy(&attr), 0);
        });
        // Skipping returns from the whole case, so a refusal of the first policy means the second
        // is not tried.
        if (r.exited && r.exit_code == kNotPermitted) GTEST_SKIP() << "real-time policy not permitted";
        EXPECT_TRUE(r.ok()) << qel::test::describe(r);
    }
}

// Two kinds of refusal behave differently: the unsupported mode returns EOPNOTSUPP yet is
// recorded, while 5 returns EINVAL and leaves the recorded mode alone. This differs from the
// priority setter, which records even an invalid kind.
TEST_F(ThreadAttrTest, SchedModeZeroOrUnsupported) {
    int32_t mode = 7;
    EXPECT_EQ(qel_thread_attr_setsched_mode(&attr_, QEL_THREAD_SCHED_UNSUPPORTED), EOPNOTSUPP);
    EXPECT_EQ(qel_thread_attr_getsched_mode(&attr_, &mode), 0);
    EXPECT_EQ(mode, QEL_THREAD_SCHED_UNSUPPORTED);

    EXPECT_EQ(qel_thread_attr_setsched_mode(&attr_, 5), EINVAL);
    EXPECT_EQ(qel_thread_attr_getsched_mode(&attr_, &mode), 0);
    EXPECT_EQ(mode, QEL_THREAD_SCHED_UNSUPPORTED);

    EXPECT_EQ(qel_thread_attr_setsched_mode(&attr_, QEL_THREAD_SCHED_DEFAULT), 0);
    EXPECT_EQ(qel_thread_attr_getsched_mode(&attr_, &mode), 0);
    EXPECT_EQ(mode, QEL_THREAD_SCHED_DEFAULT);
}

}  // namespace
