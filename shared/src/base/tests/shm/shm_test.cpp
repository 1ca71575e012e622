#include <qel/qel_shm.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crash_points.h"
#include "shm_root.h"
#include "start_gate.h"
#include "test_support.h"

namespace {

using qel::test::race;
using qel::test::ShmRoot;
using qel::test::spawn;
using qel::test::Standby;
using qel::test::StartGate;
using qel::test::wait_status;

class ShmTest : public ::testing::Test {
protected:
    ShmRoot root_;
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST_F(ShmTest, NameWithoutSlashGetsTheRootAndNameWithSlashIsUsedAsIs) {
    qel_shm_segment seg{};
    int existed = -1;
    ASSERT_EQ(qel_shm_open("rel", 64, &seg, &existed), 0);
    EXPECT_EQ(existed, 0);
    EXPECT_TRUE(exists(root_.path("rel")));
    qel_shm_close(&seg);
    EXPECT_EQ(seg.addr, nullptr);

    // An absolute name that happens to start like the root, so the fixture
    // still removes it; were the root put in front it would hold a second
    // slash and fail.
    const std::string absolute = root_.prefix() + "abs";
    ASSERT_EQ(qel_shm_open(absolute.c_str(), 64, &seg, &existed), 0);
    EXPECT_TRUE(exists(root_.path("abs")));
    qel_shm_close(&seg);

    EXPECT_EQ(qel_shm_unlink("rel"), 0);
    EXPECT_EQ(qel_shm_unlink(absolute.c_str()), 0);
    EXPECT_EQ(root_.entries(), std::vector<std::string>{});
    EXPECT_EQ(qel_shm_unlink("rel"), ENOENT);
}

struct NameCase {
    const char *what;
    bool absolute;
    size_t length;  // of the prefixed name, or of the name itself when absolute
    int expected;
};

class ShmNameLength : public ShmTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ShmNameLength, PrefixedNameMustStayUnder128) {
    const NameCase &c = GetParam();
    std::string name;
    if (c.absolute)
        name = root_.prefix() + std::string(c.length - root_.prefix().size(), 'a');
    else
        name = std::string(c.length - root_.prefix().size(), 'r');
    qel_shm_segment seg{};
    int existed = 0;
    EXPECT_EQ(qel_shm_open(name.c_str(), 64, &seg, &existed), c.expected);
    qel_shm_close(&seg);
    EXPECT_EQ(qel_shm_unlink(name.c_str()), c.expected == 0 ? 0 : c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShmNameLength,
                         ::testing::Values(NameCase{"prefixed127", false, 127, 0},
                                           NameCase{"prefixed128", false, 128, ENAMETOOLONG},
                                           NameCase{"absolute127", true, 127, 0},
                                           NameCase{"absolute128", true, 128, ENAMETOOLONG}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(ShmTest, NullArgumentsAreRefused) {
    qel_shm_segment seg{};
    int existed = 0;
    EXPECT_EQ(qel_shm_open(nullptr, 8, &seg, &existed), EINVAL);
    EXPECT_EQ(qel_shm_open("x", 8, nullptr, &existed), EINVAL);
    EXPECT_EQ(qel_shm_open("x", 8, &seg, nullptr), EINVAL);
    EXPECT_EQ(qel_shm_unlink(nullptr), EINVAL);
    EXPECT_EQ(qel_shm_safe_open(nullptr, 1, 8, 1, nullptr, nullptr, 1, &seg), EINVAL);
    EXPECT_EQ(qel_shm_safe_open("x", 1, 8, 1, nullptr, nullptr, 1, nullptr), EINVAL);
    qel_shm_close(nullptr);
    qel_shm_close(&seg);
    EXPECT_EQ(root_.entries(), std::vector<std::string>{});
}

TEST_F(ShmTest, ExistingSegmentIsSharedAndMustFitTheRequest) {
    qel_shm_segment a{};
    int existed = -1;
    EXPECT_EQ(qel_shm_open("seg", 0, &a, &existed), ENOENT);
    ASSERT_EQ(qel_shm_open("seg", 4096, &a, &existed), 0);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(a.hdr_offset, 0u);
    EXPECT_EQ(a.length, 4096u);
    std::memcpy(a.addr, "shared", 7);

    qel_shm_segment b{};
    EXPECT_EQ(qel_shm_open("seg", 8192, &b, &existed), EINVAL);  // larger
    EXPECT_EQ(qel_shm_open("seg", 1024, &b, &existed), EINVAL);  // smaller: never mapped short
    EXPECT_EQ(qel_shm_open_int("seg", 4096, &b, &existed, QEL_SHM_OPEN_EXCL), EEXIST);

    ASSERT_EQ(qel_shm_open("seg", 0, &b, &existed), 0);
    EXPECT_EQ(existed, 1);
    EXPECT_EQ(b.length, 4096u);
    EXPECT_NE(b.addr, a.addr);
    EXPECT_STREQ(static_cast<char *>(b.addr), "shared");
    qel_shm_close(&b);
    qel_shm_close(&a);
}

TEST_F(ShmTest, OfRacingCreatorsExactlyOneReportsCreated) {
    constexpr int kProcs = 8;
    for (int round = 0; round < 5; ++round) {
        const std::string name = "race" + std::to_string(round);
        const std::vector<int> statuses = race(kProcs, [&](int, const StartGate &gate) {
            gate.wait();
            qel_shm_segment seg{};
            int existed = -1;
            const int rc = qel_shm_open(name.c_str(), 4096, &seg, &existed);
            if (rc != 0) return 100 + rc;
            auto *word = static_cast<uint32_t *>(seg.addr);
            __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
            return existed;  // 0 created, 1 existed
        });
        int created = 0;
        for (const int st : statuses) {
            ASSERT_TRUE(st == 0 || st == 1) << "child status " << st;
            created += st == 0;
        }
        EXPECT_EQ(created, 1) << "round " << round;

        qel_shm_segment seg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open(name.c_str(), 4096, &seg, &existed), 0);
        EXPECT_EQ(*static_cast<uint32_t *>(seg.addr), static_cast<uint32_t>(kProcs));
        qel_shm_close(&seg);
    }
}

TEST_F(ShmTest, SegmentsAreOwnerOnlyAndTheUmaskIsLeftAlone) {
    EXPECT_IN_CHILD({
        // A umask that would take the owner's write bit away.
        umask(0277);
        qel_shm_segment seg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open("mode", 128, &seg, &existed), 0);
        qel_shm_close(&seg);
        ASSERT_EQ(
            qel_shm_safe_open("safemode", QEL_SHM_SAFE_CREATE, 128, 1, nullptr, nullptr, 1, &seg),
            0);
        qel_shm_close(&seg);
        EXPECT_EQ(umask(0277), 0277u);
        for (const char *n : {"mode", "safemode"}) {
            struct stat st;
            ASSERT_EQ(stat(root_.path(n).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << n;
        }
    });
}

// A maker killed between creating a name and sizing it (as makers that
// size after creating do) leaves a zero-length segment. It is waited for,
// then taken for dead: an opener with a length makes the segment anew, one
// without finds nothing there.
TEST_F(ShmTest, UnsizedSegmentIsTakenForDeadAfterTheWait) {
    const auto leave_unsized = [&] {
        const int fd = open(root_.path("unsized").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    };
    leave_unsized();
    qel_shm_segment seg{};
    int existed = -1;
    EXPECT_EQ(qel_shm_open("unsized", 0, &seg, &existed), ENOENT);
    EXPECT_FALSE(exists(root_.path("unsized")));

    leave_unsized();
    ASSERT_EQ(qel_shm_open("unsized", 64, &seg, &existed), 0);
    EXPECT_EQ(existed, 0);
    EXPECT_EQ(seg.length, 64u);
    qel_shm_close(&seg);
}

struct Maker {
    const char *what;
    int (*make)();
};

class MakerKilledTest : public ShmTest, public ::testing::WithParamInterface<Maker> {};

// A maker killed at any instant leaves the name absent or whole: the next
// maker gets a usable segment at once, and nothing the dead one made on its
// way is left once the name is made.
TEST_P(MakerKilledTest, AtEveryCrashPointLeavesTheNameAbsentOrWhole) {
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 200) << "the maker never finished";
        root_.remove_all();
        const auto r = qel::test::run_in_child([&] {
            qel::test::crash::arm(point);
            EXPECT_EQ(GetParam().make(), 0);
        });
        const bool finished = r.ok();
        ASSERT_TRUE(finished || r.signal == SIGKILL) << qel::test::describe(r);
        EXPECT_EQ(GetParam().make(), 0) << point;
        EXPECT_EQ(root_.entries(), std::vector<std::string>{"made"}) << point;
        if (finished) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Makers, MakerKilledTest,
    ::testing::Values(Maker{"plain",
                            [] {
                                qel_shm_segment seg{};
                                int existed = 0;
                                const int rc = qel_shm_open("made", 4096, &seg, &existed);
                                qel_shm_close(&seg);
                                return rc;
                            }},
                      Maker{"safe",
                            [] {
                                qel_shm_segment seg{};
                                const int rc = qel_shm_safe_open("made", QEL_SHM_SAFE_CREATE, 4096,
                                                                 7, nullptr, nullptr, 5, &seg);
                                qel_shm_close(&seg);
                                return rc;
                            }}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- What makers leave under their private names ---------------------------

std::vector<std::string> private_entries(const ShmRoot &root) {
    std::vector<std::string> out;
    for (const auto &e : root.entries())
        if (e.find(".~staged.") != std::string::npos) out.push_back(e);
    return out;
}

// A file under the root as a maker leaves it when killed before its rename.
void plant(const ShmRoot &root, const std::string &name) {
    const int fd = open(root.path(name).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
}

// A child that has ended and is not reaped yet: gone by the libraries'
// rule. The caller reaps it.
pid_t zombie() {
    const pid_t pid = spawn([] { return 0; });
    siginfo_t info{};
    waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    return pid;
}

const ShmRoot *g_root = nullptr;
Standby *g_racer = nullptr;

// The last words of a maker standing at a crash point: a racing maker in
// another process makes the name meanwhile, and leaves this live maker's
// private segment alone; then this one dies (exit 3 when the racer failed).
void racing_maker_wins() {
    if (g_racer->run() != 0) _exit(3);
    raise(SIGKILL);
}

// A maker killed while a racing maker wins may leave its private segment
// behind; once fresh processes have opened and used the segment and one
// removed its name, nothing of either maker is left.
TEST_F(ShmTest, MakerKilledWhileARacingMakerWinsLeavesNothingOnceTheNameIsRemoved) {
    g_root = &root_;
    int left_behind = 0;
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 200) << "the maker never finished";
        const auto r = qel::test::run_in_child([&] {
            Standby racer([] {
                const auto before = private_entries(*g_root);
                qel_shm_segment seg{};
                int existed = 0;
                if (qel_shm_open("won", 4096, &seg, &existed) != 0) return 1;
                qel_shm_close(&seg);
                return private_entries(*g_root) == before ? 0 : 2;
            });
            g_racer = &racer;
            qel::test::crash::arm(point, racing_maker_wins);
            qel_shm_segment seg{};
            int existed = 0;
            EXPECT_EQ(qel_shm_open("won", 4096, &seg, &existed), 0);
        });
        const bool finished = r.ok();
        ASSERT_TRUE(finished || r.signal == SIGKILL) << point << ": " << qel::test::describe(r);
        left_behind += !private_entries(root_).empty();

        EXPECT_IN_CHILD({
            qel_shm_segment seg{};
            int existed = 0;
            ASSERT_EQ(qel_shm_open("won", 4096, &seg, &existed), 0);
            EXPECT_EQ(existed, 1);
            ++*static_cast<uint32_t *>(seg.addr);
            qel_shm_close(&seg);
        });
        EXPECT_IN_CHILD({
            qel_shm_segment seg{};
            int existed = 0;
            ASSERT_EQ(qel_shm_open("won", 0, &seg, &existed), 0);
            EXPECT_EQ(*static_cast<uint32_t *>(seg.addr), 1u);
            qel_shm_close(&seg);
            EXPECT_EQ(qel_shm_unlink("won"), 0);
        });
        EXPECT_EQ(root_.entries(), std::vector<std::string>{}) << point;
        root_.remove_all();
        if (finished) break;
    }
    EXPECT_GT(left_behind, 0) << "no crash point left a private segment";
}

bool g_reached = false;

// The last words of a maker standing at a crash point that lets it go on: a
// sweep of the name by its own process (a removal of the name while the
// name is not there yet).
void sweep_beside_own_maker() {
    g_reached = true;
    struct stat st;
    if (stat(g_root->path("mine").c_str(), &st) != 0) qel_shm_unlink("mine");
}

// A sweep by the maker's own process (another thread of it) while the maker
// stands between making its private segment and renaming it keeps it: the
// maker finishes, whatever the instant.
TEST_F(ShmTest, OwnProcessKeepsItsMakersPrivateSegment) {
    g_root = &root_;
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 200) << "the maker never finished";
        const auto r = qel::test::run_in_child([&] {
            qel::test::crash::arm(point, sweep_beside_own_maker);
            qel_shm_segment seg{};
            int existed = -1;
            EXPECT_EQ(qel_shm_open("mine", 4096, &seg, &existed), 0);
            EXPECT_EQ(existed, 0);
            qel_shm_close(&seg);
            if (!g_reached) _exit(4);
        });
        ASSERT_TRUE(r.ok() || (r.exited && r.exit_code == 4)) << point << ": " << qel::test::describe(r);
        EXPECT_EQ(root_.entries(), std::vector<std::string>{"mine"}) << point;
        root_.remove_all();
        if (r.exited && r.exit_code == 4) break;
    }
}

// A process with the pid of a predecessor that was killed while making
// segments (a daemon that is always pid 1 in its container) finds its
// private names. They are no segment's names: exclusive creates go ahead,
// and 17 means a segment under the name itself. It runs in a fresh process
// of this program, which has made nothing under its pid yet.
constexpr const char *kFreshProcess = "QEL_SHM_TEST_FRESH_PROCESS";

TEST_F(ShmTest, ExclusiveCreatesBesideAPredecessorsPrivateNamesOfThisPid) {
    if (!qel::test::in_fresh_process(kFreshProcess)) return;
    const std::string own = ".~staged." + std::to_string(getpid()) + ".";
    for (int n = 0; n < 3; ++n) {
        plant(root_, "plain" + own + std::to_string(n));
        plant(root_, "safe" + own + std::to_string(n));
    }
    qel_shm_segment seg{};
    int existed = -1;
    ASSERT_EQ(qel_shm_open_int("plain", 4096, &seg, &existed, QEL_SHM_OPEN_EXCL), 0);
    EXPECT_EQ(existed, 0);
    qel_shm_close(&seg);
    EXPECT_EQ(qel_shm_open_int("plain", 4096, &seg, &existed, QEL_SHM_OPEN_EXCL), EEXIST);
    const uint32_t create_excl = QEL_SHM_SAFE_CREATE | QEL_SHM_SAFE_EXCL;
    ASSERT_EQ(qel_shm_safe_open("safe", create_excl, 64, 1, nullptr, nullptr, 5, &seg), 0);
    qel_shm_close(&seg);
    EXPECT_EQ(qel_shm_safe_open("safe", create_excl, 64, 1, nullptr, nullptr, 5, &seg), EEXIST);
    // The numbers this process had not reached yet cannot be its own.
    const auto left = private_entries(root_);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string &e) { return e.rfind("plain", 0) == 0; }),
              0);
}

// Only names of exactly "<name>.~staged.<pid>.<n>" are makers' private
// names, and only a gone maker's (here a zombie's) are removed: live
// segments whose own names merely look like one, and a live maker's, stay
// beside a maker of the short name and the removal of it.
TEST_F(ShmTest, OnlyExactPrivateNamesOfGoneMakersAreRemoved) {
    const pid_t dead = zombie();
    const std::string d = std::to_string(dead);
    const std::vector<std::string> look_alikes = {
        "cfg.~staged." + d + ".bak", "cfg.~staged." + d + ".3x",  "cfg.~staged." + d + ".3.4",
        "cfg.~staged." + d + ".",    "cfg.~staged.+" + d + ".3", "cfg.~staged. " + d + ".3",
        "cfg.~staged." + d + "x.3",  "cfg.~staged." + d};
    for (const std::string &n : look_alikes) {
        qel_shm_segment seg{};
        int existed = 0;
        ASSERT_EQ(qel_shm_open(n.c_str(), 64, &seg, &existed), 0) << n;
        qel_shm_close(&seg);
    }
    const std::string live = "cfg.~staged." + std::to_string(getpid()) + ".3";
    plant(root_, live);
    plant(root_, "cfg.~staged." + d + ".3");

    EXPECT_IN_CHILD({
        qel_shm_segment seg{};
        int existed = -1;
        ASSERT_EQ(qel_shm_open("cfg", 64, &seg, &existed), 0);
        EXPECT_EQ(existed, 0);
        qel_shm_close(&seg);
    });
    std::vector<std::string> expected = look_alikes;
    expected.push_back("cfg");
    expected.push_back(live);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(root_.entries(), expected);

    plant(root_, "cfg.~staged." + d + ".4");
    EXPECT_IN_CHILD({ EXPECT_EQ(qel_shm_unlink("cfg"), 0); });
    expected.erase(std::find(expected.begin(), expected.end(), "cfg"));
    EXPECT_EQ(root_.entries(), expected);
    EXPECT_EQ(wait_status(dead), 0);
}

struct Fill {
    std::atomic<int> calls{0};
    uint32_t seen_offset = 0;
    uint32_t seen_length = 0;
    bool area_was_zero = true;
    int result = 0;
};

int fill_area(qel_shm_segment *view, void *arg, uint32_t length, uint32_t flags) {
    auto *f = static_cast<Fill *>(arg);
    f->calls++;
    f->seen_offset = view->hdr_offset;
    f->seen_length = length;
    auto *p = static_cast<unsigned char *>(view->addr);
    for (uint32_t i = 0; i < length; ++i) f->area_was_zero = f->area_was_zero && p[i] == 0;
    if (f->result == 0) std::memset(view->addr, 0x5a, length);
    return f->result != 0 ? f->result : static_cast<int>(flags);
}

TEST_F(ShmTest, SafeOpenInitialisesOnceAndChecksVersionAndSize) {
    Fill f;
    qel_shm_segment a{};
    ASSERT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE, 100, 7, fill_area, &f, 5, &a), 0);
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.seen_offset, 12u);
    EXPECT_EQ(f.seen_length, 100u);
    EXPECT_TRUE(f.area_was_zero);
    EXPECT_EQ(a.hdr_offset, 12u);
    EXPECT_EQ(a.length, 100u);
    const auto *hdr =
        reinterpret_cast<const qel_shm_safe_header *>(static_cast<char *>(a.addr) - 12);
    EXPECT_EQ(hdr->state, QEL_SHM_STATE_READY);
    EXPECT_EQ(hdr->version, 7u);

    struct stat st;
    ASSERT_EQ(stat(root_.path("safe").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 112);

    qel_shm_segment b{};
    ASSERT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE | QEL_SHM_SAFE_EXACT, 100, 7, fill_area,
                                &f, 5, &b),
              0);
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(static_cast<unsigned char *>(b.addr)[99], 0x5a);
    qel_shm_close(&b);
    ASSERT_EQ(qel_shm_safe_open("safe", 0, 0, 7, nullptr, nullptr, 5, &b), 0);  // maps all
    EXPECT_EQ(b.length, 100u);
    qel_shm_close(&b);
    ASSERT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE, 60, 7, nullptr, nullptr, 5, &b), 0);
    EXPECT_EQ(b.length, 100u);  // larger than asked is fine without the exact flag
    qel_shm_close(&b);

    EXPECT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE, 100, 8, fill_area, &f, 5, &b), EFAULT);
    EXPECT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_EXACT, 60, 7, nullptr, nullptr, 5, &b),
              EINVAL);
    EXPECT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE, 200, 7, nullptr, nullptr, 5, &b),
              EINVAL);
    EXPECT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE | QEL_SHM_SAFE_EXCL, 100, 7, nullptr,
                                nullptr, 5, &b),
              EEXIST);
    EXPECT_EQ(qel_shm_safe_open("safe", QEL_SHM_SAFE_CREATE, 0, 7, nullptr, nullptr, 5, &b),
              EINVAL);
    EXPECT_EQ(qel_shm_safe_open("absent", 0, 0, 7, nullptr, nullptr, 5, &b), ENOENT);
    EXPECT_EQ(f.calls, 1);
    qel_shm_close(&a);
    EXPECT_EQ(qel_shm_safe_resize(), ENOSYS);
}

TEST_F(ShmTest, FailedInitialiserLeavesNoSegmentAndALaterOpenStartsAgain) {
    Fill f;
    f.result = 77;
    qel_shm_segment seg{};
    EXPECT_EQ(qel_shm_safe_open("fails", QEL_SHM_SAFE_CREATE, 64, 1, fill_area, &f, 5, &seg), 77);
    EXPECT_EQ(seg.addr, nullptr);
    EXPECT_FALSE(exists(root_.path("fails")));

    f.result = 0;
    ASSERT_EQ(qel_shm_safe_open("fails", QEL_SHM_SAFE_CREATE, 64, 1, fill_area, &f, 5, &seg), 0);
    EXPECT_EQ(f.calls, 2);
    EXPECT_TRUE(f.area_was_zero);
    qel_shm_close(&seg);
}

TEST_F(ShmTest, FailedStateIsReportedToOpeners) {
    qel_shm_segment raw{};
    int existed = 0;
    ASSERT_EQ(qel_shm_open("dead", 12 + 32, &raw, &existed), 0);
    static_cast<qel_shm_safe_header *>(raw.addr)->state = QEL_SHM_STATE_FAILED;
    qel_shm_segment seg{};
    EXPECT_EQ(qel_shm_safe_open("dead", QEL_SHM_SAFE_CREATE, 32, 1, nullptr, nullptr, 5, &seg),
              EFAULT);
    static_cast<qel_shm_safe_header *>(raw.addr)->state = 0x12345678;
    EXPECT_EQ(qel_shm_safe_open("dead", QEL_SHM_SAFE_CREATE, 32, 1, nullptr, nullptr, 5, &seg),
              EINVAL);
    qel_shm_close(&raw);
}

// A segment left "initialising" by a live process (this one), as a slow
// creator would.
class StuckSegment : public ShmTest {
protected:
    void SetUp() override {
        int existed = 0;
        ASSERT_EQ(qel_shm_open("stuck", 12 + 32, &raw_, &existed), 0);
        auto *hdr = static_cast<qel_shm_safe_header *>(raw_.addr);
        hdr->state = QEL_SHM_STATE_INIT;
        hdr->reserved = static_cast<uint32_t>(getpid());
    }
    void TearDown() override { qel_shm_close(&raw_); }
    qel_shm_segment raw_{};
};

TEST_F(StuckSegment, RetriesRunOutWith110) {
    Fill f;
    qel_shm_segment seg{};
    EXPECT_EQ(qel_shm_safe_open("stuck", QEL_SHM_SAFE_CREATE, 32, 1, fill_area, &f, 5, &seg),
              ETIMEDOUT);
    EXPECT_EQ(seg.addr, nullptr);
    EXPECT_EQ(f.calls, 0);
    // An initialiser whose pid is not yet recorded is waited for as well.
    static_cast<qel_shm_safe_header *>(raw_.addr)->reserved = 0;
    EXPECT_EQ(qel_shm_safe_open("stuck", QEL_SHM_SAFE_CREATE, 32, 1, fill_area, &f, 5, &seg),
              ETIMEDOUT);
    EXPECT_EQ(f.calls, 0);
}

TEST_F(StuckSegment, NoRetryLimitStillEnds) {
    qel_shm_segment seg{};
    EXPECT_EQ(qel_shm_safe_open("stuck", 0, 0, 1, nullptr, nullptr, 0, &seg), ETIMEDOUT);
}

TEST_F(ShmTest, InitialiserKilledMidwayIsTakenOverByTheNextOpener) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = spawn([&] {
        close(ready[0]);
        auto block = +[](qel_shm_segment *view, void *arg, uint32_t length, uint32_t) -> int {
            std::memset(view->addr, 0xee, length);  // debris for the next opener
            const int fd = *static_cast<int *>(arg);
            (void)!write(fd, "i", 1);
            for (;;) pause();
        };
        qel_shm_segment seg{};
        return qel_shm_safe_open("orphan", QEL_SHM_SAFE_CREATE, 256, 3, block, &ready[1], 0, &seg);
    });
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    // Still initialising, by a live process: an opener waits.
    qel_shm_segment seg{};
    Fill f;
    EXPECT_EQ(qel_shm_safe_open("orphan", QEL_SHM_SAFE_CREATE, 256, 3, fill_area, &f, 5, &seg),
              ETIMEDOUT);

    kill(child, SIGKILL);
    EXPECT_EQ(wait_status(child), 128 + SIGKILL);

    // Without the right to create, nobody takes it over.
    EXPECT_EQ(qel_shm_safe_open("orphan", 0, 0, 3, nullptr, nullptr, 5, &seg), ETIMEDOUT);
    ASSERT_EQ(qel_shm_safe_open("orphan", QEL_SHM_SAFE_CREATE, 256, 3, fill_area, &f, 0, &seg), 0);
    EXPECT_EQ(f.calls, 1);
    EXPECT_TRUE(f.area_was_zero);
    EXPECT_EQ(static_cast<unsigned char *>(seg.addr)[255], 0x5a);
    qel_shm_close(&seg);
    ASSERT_EQ(qel_shm_safe_open("orphan", 0, 0, 3, nullptr, nullptr, 5, &seg), 0);
    qel_shm_close(&seg);
}

TEST_F(ShmTest, RacingSafeOpenersInitialiseExactlyOnce) {
    constexpr int kProcs = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string name = "saferace" + std::to_string(round);
        const std::vector<int> statuses = race(kProcs, [&](int, const StartGate &gate) {
            gate.wait();
            auto count = +[](qel_shm_segment *view, void *, uint32_t, uint32_t) -> int {
                __atomic_add_fetch(static_cast<uint32_t *>(view->addr), 1, __ATOMIC_SEQ_CST);
                return 0;
            };
            qel_shm_segment seg{};
            const int rc = qel_shm_safe_open(name.c_str(), QEL_SHM_SAFE_CREATE, 64, 9, count,
                                             nullptr, 0, &seg);
            if (rc != 0) return rc;
            return *static_cast<uint32_t *>(seg.addr) == 1 ? 0 : 99;
        });
        for (const int st : statuses) EXPECT_EQ(st, 0) << "round " << round;
    }
}

TEST_F(ShmTest, SharedMutexIsRobustAndCanBeRevived) {
    qel_shm_segment seg{};
    int existed = 0;
    ASSERT_EQ(qel_shm_open("mutex", 4096, &seg, &existed), 0);
    auto *m = static_cast<pthread_mutex_t *>(seg.addr);
    auto *cv = reinterpret_cast<pthread_cond_t *>(static_cast<char *>(seg.addr) + 256);
    ASSERT_EQ(qel_init_shared_mutex(m), 0);
    ASSERT_EQ(qel_init_shared_condvar(cv), 0);
    EXPECT_EQ(qel_init_shared_mutex(nullptr), EINVAL);
    EXPECT_EQ(qel_init_shared_condvar(nullptr), EINVAL);
    EXPECT_EQ(qel_revive_and_monitor_mutex(nullptr), EINVAL);

    // A child in another process dies holding it.
    const pid_t child = spawn([&] { return pthread_mutex_lock(m); });
    ASSERT_EQ(wait_status(child), 0);

    ASSERT_EQ(pthread_mutex_lock(m), EOWNERDEAD);
    EXPECT_EQ(qel_revive_and_monitor_mutex(m), 0);
    EXPECT_EQ(pthread_mutex_unlock(m), 0);
    EXPECT_EQ(pthread_mutex_lock(m), 0);
    EXPECT_EQ(qel_revive_and_monitor_mutex(m), EINVAL);  // consistent already
    EXPECT_EQ(pthread_mutex_unlock(m), 0);

    // The condition variable works across processes.
    const pid_t signaller = spawn([&] {
        pthread_mutex_lock(m);
        static_cast<uint32_t *>(seg.addr)[1000] = 1;
        pthread_cond_signal(cv);
        pthread_mutex_unlock(m);
        return 0;
    });
    pthread_mutex_lock(m);
    while (static_cast<volatile uint32_t *>(seg.addr)[1000] == 0) pthread_cond_wait(cv, m);
    pthread_mutex_unlock(m);
    EXPECT_EQ(wait_status(signaller), 0);
    qel_shm_close(&seg);
}

TEST(ShmRound, RoundsUpToTheWordSize) {
    const struct {
        size_t n, r64, r32;
    } cases[] = {{0, 0, 0}, {1, 8, 4},   {4, 8, 4},         {5, 8, 8},
                 {8, 8, 8}, {9, 16, 12}, {4095, 4096, 4096}};
    for (const auto &c : cases) {
        EXPECT_EQ(qel_round64bit(c.n), c.r64) << c.n;
        EXPECT_EQ(qel_round32bit(c.n), c.r32) << c.n;
    }
}

}  // namespace
