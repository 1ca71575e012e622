// Administration of trace buffers: pause, one-shot mode, clear, attributes,
// resize (also by another process), and the exclusion between administrators.
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crash_points.h"
#include "start_gate.h"
#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using qel::test::messages_of;
using qel::test::TestBuffer;
namespace qt = qel::trace;

[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

int write_one(qel_dt_buffer *buf, int i) {
    static int32_t id = QEL_DT_TP_INIT;
    return _qel_dt_log_filter_adv(nullptr, buf, 0, 0, 0, 0, &id, "rec %d", i);
}

int directory_count(const char *name) {
    struct Count {
        const char *name;
        int n;
    } c{name, 0};
    qel_dt_buffer_get_names(
        [](const char (*names)[QEL_DT_NAME_MAX], uint32_t count, void *user) {
            auto *c = static_cast<Count *>(user);
            for (uint32_t i = 0; i < count; ++i) c->n += std::strncmp(names[i], c->name, QEL_DT_NAME_MAX) == 0;
            return 0;
        },
        &c);
    return c.n;
}

int segment_count(const char *name) {
    const auto e = g_env->root().entries();
    return int(std::count(e.begin(), e.end(), std::string(name) + ".qdt"));
}

// Entries under the root that belong to the buffer's segment: itself and
// anything made on its way.
std::vector<std::string> segment_entries(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &e : g_env->root().entries())
        if (e.compare(0, name.size() + 4, name + ".qdt") == 0) out.push_back(e);
    return out;
}

// ---- Refusals of every administration call -------------------------------

struct AdminCall {
    const char *name;
    std::function<int(qel_dt_buffer *)> call;
};

const AdminCall kCalls[] = {
    {"pause", qel_dt_buffer_pause},
    {"unpause", qel_dt_buffer_unpause},
    {"set_one_shot", qel_dt_buffer_set_one_shot_mode},
    {"unset_one_shot", qel_dt_buffer_unset_one_shot_mode},
    {"clear", qel_dt_buffer_clear},
    {"resize", [](qel_dt_buffer *b) { return qel_dt_buffer_resize(b, 0, 0x8000); }},
};

class TraceAdminRefusal : public ::testing::TestWithParam<AdminCall> {};

TEST_P(TraceAdminRefusal, NullBusyAndBadHeader) {
    const auto &call = GetParam().call;
    EXPECT_EQ(22, call(nullptr));
    TestBuffer b(std::string("admin.refusal.") + GetParam().name);
    ASSERT_EQ(0, b.rc());
    qt::BufferHeader *h = qt::header(b.get()->seg);

    h->admin_pid = uint32_t(getppid());  // another process administers
    h->flags |= qt::kFlagAdmin;
    EXPECT_EQ(11, call(b.get()));
    h->flags &= ~qt::kFlagAdmin;
    h->admin_pid = 0;

    b.get()->busy |= qt::kExclusiveBit;  // this process re-maps
    EXPECT_EQ(11, call(b.get()));
    b.get()->busy &= ~qt::kExclusiveBit;

    h->magic = 0;
    EXPECT_EQ(14, call(b.get()));
    h->magic = qt::kBufferMagic;

    EXPECT_EQ(0, call(b.get()));
    EXPECT_EQ(0u, qt::header(b.get()->seg)->flags & qt::kFlagAdmin);
}

INSTANTIATE_TEST_SUITE_P(Calls, TraceAdminRefusal, ::testing::ValuesIn(kCalls),
                         [](const auto &info) { return std::string(info.param.name); });

// A process killed while it holds the admin bit, here half way through a
// clear of a buffer it had paused, leaves nothing stuck: the next call of
// another process takes the bit over and completes the clear; the pause
// stays until somebody lifts it, and every call works.
TEST(TraceAdminTakeover, HolderKilledMidClearLeavesEveryCallWorking) {
    TestBuffer b("admin.takeover");
    ASSERT_EQ(0, b.rc());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    const auto r = qel::test::run_in_child([&] {
        ASSERT_EQ(0, qel_dt_buffer_pause(b.get()));
        qel::test::crash::arm(1);  // at the clock read of the clear
        qel_dt_buffer_clear(b.get());
    });
    ASSERT_EQ(SIGKILL, r.signal) << qel::test::describe(r);
    ASSERT_NE(0u, b.hdr()->flags & qt::kFlagAdmin);  // died holding it

    qel_dt_buffer_attr a{};
    ASSERT_EQ(0, qel_dt_buffer_get_attr(b.get(), &a));
    EXPECT_EQ(0u, a.written);
    EXPECT_EQ(1, a.paused);
    EXPECT_TRUE(messages_of(b.name()).empty());
    EXPECT_EQ(0, write_one(b.get(), 3));  // paused: taken by nobody
    EXPECT_EQ(0u, b.attr().written);

    for (const AdminCall &c : kCalls) EXPECT_EQ(0, c.call(b.get())) << c.name;
    EXPECT_EQ(0u, b.hdr()->flags & (qt::kFlagAdmin | qt::kFlagPaused));
    ASSERT_EQ(0, write_one(b.get(), 4));
    EXPECT_EQ(std::vector<std::string>{"rec 4"}, messages_of(b.name()));
}

// ---- Pause, one-shot, clear, attributes -----------------------------------------

TEST(TraceAdmin, PausedBufferTakesNothing) {
    TestBuffer b("admin.pause");
    ASSERT_EQ(0, b.rc());
    ASSERT_EQ(0, write_one(b.get(), 1));
    ASSERT_EQ(0, qel_dt_buffer_pause(b.get()));
    EXPECT_EQ(1, b.attr().paused);
    EXPECT_EQ(0, write_one(b.get(), 2));
    EXPECT_EQ(1u, b.attr().written);
    ASSERT_EQ(0, qel_dt_buffer_unpause(b.get()));
    EXPECT_EQ(0, write_one(b.get(), 3));
    EXPECT_EQ((std::vector<std::string>{"rec 1", "rec 3"}), messages_of(b.name()));
}

TEST(TraceAdmin, OneShotStopsWhenTheRingComesRound) {
    TestBuffer b("admin.oneshot");
    ASSERT_EQ(0, b.rc());
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    ASSERT_EQ(0, qel_dt_buffer_set_one_shot_mode(b.get()));
    qel_dt_buffer_attr a = b.attr();
    EXPECT_EQ(1, a.one_shot);
    EXPECT_EQ(0, a.one_shot_full);
    EXPECT_EQ(0u, a.written);  // setting the mode clears
    for (int i = 100; i < 400; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    EXPECT_EQ(1, b.attr().one_shot_full);
    // The one round that was taken is kept: the first records after the mode was set.
    const auto m = messages_of(b.name());
    ASSERT_FALSE(m.empty());
    EXPECT_EQ("rec 100", m.front());

    ASSERT_EQ(0, qel_dt_buffer_unset_one_shot_mode(b.get()));
    a = b.attr();
    EXPECT_EQ(0, a.one_shot);
    EXPECT_EQ(0, a.one_shot_full);
    ASSERT_EQ(0, write_one(b.get(), 999));
    EXPECT_EQ("rec 999", messages_of(b.name()).back());
}

TEST(TraceAdmin, ClearHidesOlderRecordsAndResetsCounts) {
    TestBuffer b("admin.clear");
    ASSERT_EQ(0, b.rc());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    const qel_dt_buffer_attr before = b.attr();
    ASSERT_EQ(0, qel_dt_buffer_clear(b.get()));
    const qel_dt_buffer_attr after = b.attr();
    EXPECT_EQ(0u, after.written);
    EXPECT_EQ(0u, after.dropped);
    EXPECT_EQ(0u, qt::header(b.get()->seg)->wraps);
    EXPECT_GT(std::make_pair(after.cleared_sec, after.cleared_nsec),
              std::make_pair(before.cleared_sec, before.cleared_nsec));
    EXPECT_TRUE(messages_of(b.name()).empty());
    qel::test::next_clock_tick();
    ASSERT_EQ(0, write_one(b.get(), 7));
    EXPECT_EQ(std::vector<std::string>{"rec 7"}, messages_of(b.name()));
}

TEST(TraceAdmin, Attributes) {
    TestBuffer b("admin.attr", 3000);
    ASSERT_EQ(0, b.rc());
    ASSERT_EQ(0, write_one(b.get(), 1));
    const qel_dt_buffer_attr a = b.attr();
    EXPECT_STREQ("admin.attr", a.name);
    EXPECT_EQ(3000u, a.first_size);
    EXPECT_EQ(3000u, a.size);
    EXPECT_EQ(1u, a.written);
    EXPECT_EQ(0u, a.reserved);
    qel_dt_buffer_attr out{};
    EXPECT_EQ(22, qel_dt_buffer_get_attr(nullptr, &out));
    EXPECT_EQ(22, qel_dt_buffer_get_attr(b.get(), nullptr));
    // A bad header is reported after the record was filled in.
    qt::header(b.get()->seg)->version = 5;
    EXPECT_EQ(14, qel_dt_buffer_get_attr(b.get(), &out));
    EXPECT_EQ(3000u, out.size);
    qt::header(b.get()->seg)->version = qt::kBufferVersion;
}

// ---- Resize -------------------------------------------------------------------

TEST(TraceResize, SameSizeChangesNothing) {
    TestBuffer b("admin.resize.same");
    ASSERT_EQ(0, b.rc());
    ASSERT_EQ(0, write_one(b.get(), 1));
    void *addr = b.get()->seg.addr;
    EXPECT_EQ(0, qel_dt_buffer_resize(b.get(), 0, 1000));
    EXPECT_EQ(addr, b.get()->seg.addr);
    EXPECT_EQ(std::vector<std::string>{"rec 1"}, messages_of(b.name()));
    EXPECT_EQ(22, qel_dt_buffer_resize(b.get(), 0, 0));
    EXPECT_EQ(22, qel_dt_buffer_resize(b.get(), 0, QEL_DT_MAX_SIZE + 1));
}

TEST(TraceResize, ByAnotherProcessIsFollowedOnTheNextAccess) {
    TestBuffer b("admin.resize.child");
    ASSERT_EQ(0, b.rc());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    EXPECT_IN_CHILD({
        qel_dt_buffer *mine = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_open(&mine, "admin.resize.child"));
        ASSERT_EQ(0, qel_dt_buffer_set_level(mine, QEL_DT_LEVEL_DEBUG));
        ASSERT_EQ(0, qel_dt_buffer_set_one_shot_mode(mine));
        qt::header(mine->seg)->flags |= qt::kFlagOneShotFull;
        ASSERT_EQ(0, qel_dt_buffer_resize(mine, 0, 0x8000));
        EXPECT_EQ(0x8000u, qt::header(mine->seg)->size);
        qel_dt_buffer_close(&mine);
    });

    // The parent's handle still maps the old segment until it is used.
    const qel_dt_buffer_attr a = b.attr();
    EXPECT_EQ(0x8000u, a.size);
    EXPECT_EQ(1000u, a.first_size);
    EXPECT_EQ(0u, a.written);
    EXPECT_EQ(1, a.one_shot);
    EXPECT_EQ(0, a.one_shot_full);
    EXPECT_EQ(512u, qt::valid_blocks(b.get()->seg));
    EXPECT_EQ(0u, qt::header(b.get()->seg)->flags & (qt::kFlagAdmin | qt::kFlagReplaced));
    int level = 0;
    EXPECT_EQ(0, qel_dt_buffer_get_level(b.get(), &level));
    EXPECT_EQ(QEL_DT_LEVEL_DEBUG, level);

    ASSERT_EQ(0, write_one(b.get(), 9));
    EXPECT_EQ(std::vector<std::string>{"rec 9"}, messages_of(b.name()));
    EXPECT_EQ(1, directory_count(b.name()));
    EXPECT_EQ(1, segment_count(b.name()));
}

// A resize whose new segment cannot be made leaves the old buffer in place:
// listed once, openable by name, its records kept, its handle usable.
TEST(TraceResize, FailureHalfWayLeavesTheOldBuffer) {
    TestBuffer b("admin.resize.fail");
    ASSERT_EQ(0, b.rc());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, write_one(b.get(), i));
    EXPECT_IN_CHILD({
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{64 * 1024, 64 * 1024};  // room for the old buffer, not the new one
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
        EXPECT_NE(0, qel_dt_buffer_resize(b.get(), 0, 4 * 1024 * 1024));
        EXPECT_EQ(0u, qt::header(b.get()->seg)->flags & qt::kFlagAdmin);
        ASSERT_EQ(0, write_one(b.get(), 3));
        EXPECT_EQ((std::vector<std::string>{"rec 0", "rec 1", "rec 2", "rec 3"}), messages_of(b.name()));
    });
    EXPECT_EQ(1, directory_count(b.name()));
    EXPECT_EQ(1, segment_count(b.name()));
    EXPECT_EQ(1000u, b.attr().size);
    EXPECT_EQ(4u, messages_of(b.name()).size());
}

// Another process opens the buffer and resizes it to 0x8000, killed at the
// point-th crash point on the way (or finishing before it).
qel::test::ChildResult resize_killed_at(const std::string &name, int point) {
    return qel::test::run_in_child([&] {
        qel_dt_buffer *mine = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_open(&mine, name.c_str()));
        qel::test::crash::arm(point);
        EXPECT_EQ(0, qel_dt_buffer_resize(mine, 0, 0x8000));
    });
}

// A resizer killed at any instant leaves the buffer under its name, old or
// new, and every handle follows it: a record written through a handle made
// before lands where a new process reads, and the buffer can be made,
// administered and resized again; nothing the resizer made on its way is
// left behind once the next resize ran.
TEST(TraceResize, ResizerKilledAtEveryCrashPointLeavesAUsableBuffer) {
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 500) << "the resize never finished";
        const std::string name = "admin.resize.killed." + std::to_string(point);
        TestBuffer b(name);
        ASSERT_EQ(0, b.rc());
        const auto r = resize_killed_at(name, point);
        const bool finished = r.ok();
        ASSERT_TRUE(finished || r.signal == SIGKILL) << qel::test::describe(r);

        qel_dt_buffer_attr a{};
        ASSERT_EQ(0, qel_dt_buffer_get_attr(b.get(), &a)) << point;
        EXPECT_TRUE(a.size == 1000 || a.size == 0x8000) << point << ": " << a.size;
        if (finished) {
            EXPECT_EQ(0x8000u, a.size);
        }
        ASSERT_EQ(0, write_one(b.get(), point)) << point;
        EXPECT_IN_CHILD({
            qel_dt_buffer *fresh = nullptr;
            ASSERT_EQ(0, qel_dt_buffer_init(&fresh, name.c_str(), 0, 1000)) << point;
            EXPECT_EQ(0, write_one(fresh, -point));
            qel_dt_buffer_close(&fresh);
        });
        EXPECT_EQ((std::vector<std::string>{"rec " + std::to_string(point),
                                            "rec " + std::to_string(-point)}),
                  messages_of(name.c_str()))
            << point;

        ASSERT_EQ(0, qel_dt_buffer_resize(b.get(), 0, 0x4000)) << point;
        EXPECT_EQ(std::vector<std::string>{name + ".qdt"}, segment_entries(name)) << point;
        EXPECT_EQ(1, directory_count(name.c_str())) << point;
        if (finished) break;
    }
}

// ---- What stagers leave --------------------------------------------------

// The private segments made for the buffer's segment that are there now.
std::vector<std::string> private_entries(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &e : segment_entries(name))
        if (e.find(".~staged.") != std::string::npos) out.push_back(e);
    return out;
}

// Fresh processes use the buffer as components do, every administration
// but a resize included; the last one destroys it. Nothing under its name
// and no directory entry may be left.
void use_and_destroy(const std::string &name, int point) {
    EXPECT_IN_CHILD({
        qel_dt_buffer *b = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_init(&b, name.c_str(), 0, 1000));
        EXPECT_EQ(0, write_one(b, 1));
        for (const AdminCall &c : kCalls) {
            if (std::strcmp(c.name, "resize") == 0) continue;
            EXPECT_EQ(0, c.call(b)) << c.name;
        }
        qel_dt_buffer_attr a{};
        EXPECT_EQ(0, qel_dt_buffer_get_attr(b, &a));
        qel_dt_buffer_close(&b);
    });
    EXPECT_IN_CHILD({
        qel_dt_buffer *b = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_open(&b, name.c_str()));
        EXPECT_EQ(0, write_one(b, 2));
        EXPECT_EQ(0, qel_dt_buffer_destroy(&b));
    });
    EXPECT_EQ(std::vector<std::string>{}, segment_entries(name)) << point;
    EXPECT_EQ(0, directory_count(name.c_str())) << point;
}

// A resizer killed while its new segment stands under its private name
// leaves it; it goes once fresh processes have used the buffer and one
// destroyed it.
TEST(TraceStaged, ResizerKilledAtEveryCrashPointLeavesNothingOnceTheBufferIsDestroyed) {
    int left_behind = 0;
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 500) << "the resize never finished";
        const std::string name = "staged.resizer." + std::to_string(point);
        qel_dt_buffer *b = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_init(&b, name.c_str(), 0, 1000));
        qel_dt_buffer_close(&b);
        const auto r = resize_killed_at(name, point);
        const bool finished = r.ok();
        ASSERT_TRUE(finished || r.signal == SIGKILL) << point << ": " << qel::test::describe(r);
        left_behind += !private_entries(name).empty();
        use_and_destroy(name, point);
        if (finished) break;
    }
    EXPECT_GT(left_behind, 0) << "no crash point left a private segment";
}

std::string g_made;
qel::test::Standby *g_racer = nullptr;

// The last words of a buffer's maker standing at a crash point: unless its
// segment has the name already (the racer would wait for this one to
// initialise it), a racing maker in another process makes the buffer
// meanwhile, and leaves this live maker's private segment alone; then this
// one dies (exit 3 when the racer failed).
void racing_maker_wins() {
    struct stat st;
    if (stat(g_env->root().path(g_made + ".qdt").c_str(), &st) != 0 && g_racer->run() != 0)
        _exit(3);
    raise(SIGKILL);
}

// The same for a buffer's maker killed while a racing maker wins.
TEST(TraceStaged, MakerKilledWhileARacingMakerWinsLeavesNothingOnceTheBufferIsDestroyed) {
    int left_behind = 0;
    for (int point = 1;; ++point) {
        ASSERT_LT(point, 500) << "the maker never finished";
        g_made = "staged.maker." + std::to_string(point);
        const auto r = qel::test::run_in_child([&] {
            qel::test::Standby racer([] {
                const auto before = private_entries(g_made);
                qel_dt_buffer *b = nullptr;
                if (qel_dt_buffer_init(&b, g_made.c_str(), 0, 1000) != 0) return 1;
                qel_dt_buffer_close(&b);
                return private_entries(g_made) == before ? 0 : 2;
            });
            g_racer = &racer;
            qel::test::crash::arm(point, racing_maker_wins);
            qel_dt_buffer *mine = nullptr;
            EXPECT_EQ(0, qel_dt_buffer_init(&mine, g_made.c_str(), 0, 1000));
        });
        const bool finished = r.ok();
        ASSERT_TRUE(finished || r.signal == SIGKILL) << point << ": " << qel::test::describe(r);
        left_behind += !private_entries(g_made).empty();
        use_and_destroy(g_made, point);
        if (finished) break;
    }
    EXPECT_GT(left_behind, 0) << "no crash point left a private segment";
}

// A dead stager's private segment beside a buffer: here a zombie's (ended,
// not reaped), next to a live stager's, which stays.
struct Sweep {
    const char *what;
    void (*run)(qel_dt_buffer **buf, const std::string &name, pid_t dead);
};

void PrintTo(const Sweep &s, std::ostream *os) { *os << s.what; }

std::string entry_path(const std::string &entry) {
    return "/dev/shm/" + g_env->root().prefix().substr(1) + entry;
}

void plant(const std::string &entry) {
    const std::string path = entry_path(entry);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(0, ftruncate(fd, 4096));
    close(fd);
}

class TraceDeadStager : public ::testing::TestWithParam<Sweep> {};

TEST_P(TraceDeadStager, PrivateSegmentIsRemoved) {
    const std::string name = std::string("staged.swept.") + GetParam().what;
    qel_dt_buffer *b = nullptr;
    ASSERT_EQ(0, qel_dt_buffer_init(&b, name.c_str(), 0, 1000));
    const pid_t dead = qel::test::spawn([] { return 0; });
    siginfo_t info{};
    waitid(P_PID, dead, &info, WEXITED | WNOWAIT);
    const std::string live = name + ".qdt.~staged." + std::to_string(getppid()) + ".0";
    plant(name + ".qdt.~staged." + std::to_string(dead) + ".0");
    plant(live);

    GetParam().run(&b, name, dead);
    EXPECT_EQ(std::vector<std::string>{live}, private_entries(name));
    EXPECT_EQ(0, qel::test::wait_status(dead));
    if (b != nullptr) qel_dt_buffer_destroy(&b);
    unlink(entry_path(live).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    By, TraceDeadStager,
    ::testing::Values(
        Sweep{"init",
              [](qel_dt_buffer **, const std::string &name, pid_t) {
                  EXPECT_IN_CHILD({
                      qel_dt_buffer *b = nullptr;
                      ASSERT_EQ(0, qel_dt_buffer_init(&b, name.c_str(), 0, 1000));
                      qel_dt_buffer_close(&b);
                  });
              }},
        Sweep{"destroy",
              [](qel_dt_buffer **b, const std::string &, pid_t) {
                  EXPECT_EQ(0, qel_dt_buffer_destroy(b));
              }},
        // A resizer that died holding the admin bit is taken over by the next
        // administration, which sweeps what it staged.
        Sweep{"admin_takeover",
              [](qel_dt_buffer **b, const std::string &, pid_t dead) {
                  qt::BufferHeader *h = qt::header((*b)->seg);
                  h->admin_pid = uint32_t(dead);
                  h->admin_step = qt::kAdminResize;
                  h->flags |= qt::kFlagAdmin;
                  EXPECT_EQ(0, qel_dt_buffer_pause(*b));
                  EXPECT_EQ(0u, h->flags & qt::kFlagAdmin);
                  EXPECT_EQ(0u, h->admin_pid);
              }}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
