// The merge reader: several buffers in time order, newest-count, following
// with qel_dt_buffer_mst_next, and records overwritten between looks.
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using qel::test::message_of;
using qel::test::next_clock_tick;
using qel::test::TestBuffer;
namespace qt = qel::trace;

// Writes short records into trace buffers and checks which lines a reader over them hands to a
// callback, and in what order. The fixture owns two buffers, the reader handle and a collector; a
// test writes, starts the reader with init() and compares out_.take() with the messages it
// expects. Lines arrive during the init call itself and during qel_dt_buffer_mst_next, so it
// matters whether a record is written before or after those calls. The closing test needs no
// buffers and checks refused arguments.
[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

// The text goes through "%s", so a percent sign in it is not taken as a format. The static id is
// shared by all calls, whichever buffer they write to.
int write(qel_dt_buffer *buf, const std::string &text) {
    static int32_t id = QEL_DT_TP_INIT;
    return _qel_dt_log_filter_adv(nullptr, buf, 0, 0, 0, 0, &id, "%s", text.c_str());
}

struct Lines {
    std::vector<std::string> lines;
    std::vector<qel_dt_rec_info> infos;

    // user must point to a Lines. The text is copied by its length, so it needs no terminator and
    // may go away after the callback.
    static int line(const char *text, uint32_t len, void *user) {
        static_cast<Lines *>(user)->lines.emplace_back(text, len);
        return 0;
    }
    // Pushes to both vectors, so infos[i] describes lines[i] as long as take() has not emptied
    // lines.
    static int message(const qel_dt_rec_info *info, const char *text, uint32_t len, void *user) {
        auto *l = static_cast<Lines *>(user);
        l->infos.push_back(*info);
        l->lines.emplace_back(text, len);
        return 0;
    }
    // Clearing lines makes the next take() return only what was delivered in between.
    std::vector<std::string> take() {
        std::vector<std::string> m;
        for (const auto &l : lines) m.push_back(message_of(l));
        lines.clear();
        return m;
    }
};

class TraceMerge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, a_.rc());
        ASSERT_EQ(0, b_.rc());
    }
    // Runs before the members are destroyed, so the reader goes before the buffers and the
    // collector it was given. A reader kept outside mst_ must be destroyed by its test.
    void TearDown() override {
        if (mst_ != nullptr) {
            EXPECT_EQ(0, qel_dt_buffer_mst_destroy(mst_));
        }
    }
    // a1 b1 a2 b2 ... with distinct times.
    void alternate(int from, int to) {
        for (int i = from; i <= to; ++i) {
            next_clock_tick();
            ASSERT_EQ(0, write(a_.get(), "a" + std::to_string(i)));
            next_clock_tick();
            ASSERT_EQ(0, write(b_.get(), "b" + std::to_string(i)));
        }
    }
    // As the tests show, the first option delivers records already present, the second limits
    // those to the newest so many (0 for no limit), and the third adds a line when records were
    // lost.
    int init(qel_dt_mst_options opts) {
        return qel_dt_buffer_mst_init(names_, 2, &opts, Lines::line, &out_, &mst_);
    }

    // Must stay ahead of a_ and b_, whose initialisers use it, as names_ in turn uses theirs.
    std::string test_name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TestBuffer a_{"merge.a." + test_name_};
    TestBuffer b_{"merge.b." + test_name_};
    const char *names_[2] = {a_.name(), b_.name()};
    Lines out_;
    qel_dt_buffer_mst *mst_ = nullptr;
};

TEST_F(TraceMerge, TwoBuffersComeOutInTimeOrder) {
    // b's first record is older than all of a's.
    next_clock_tick();
    ASSERT_EQ(0, write(b_.get(), "b0"));
    alternate(1, 3);
    ASSERT_EQ(0, init({1, 0, 0}));
    EXPECT_EQ((std::vector<std::string>{"b0", "a1", "b1", "a2", "b2", "a3", "b3"}), out_.take());
}

TEST_F(TraceMerge, NewestCountShowsOnlyTheLatest) {
    alternate(1, 3);
    ASSERT_EQ(0, init({1, 3, 0}));
    // The count of 3 applies to the merged sequence a1 b1 a2 b2 a3 b3, not to each buffer.
    EXPECT_EQ((std::vector<std::string>{"b2", "a3", "b3"}), out_.take());
}

TEST_F(TraceMerge, NextShowsOnlyWhatWasWrittenSince) {
    alternate(1, 2);
    ASSERT_EQ(0, init({0, 0, 0}));
    EXPECT_TRUE(out_.take().empty());
    alternate(3, 4);
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    EXPECT_EQ((std::vector<std::string>{"a3", "b3", "a4", "b4"}), out_.take());
    // The previous call moved the reader past b4; with nothing new, the call still succeeds and
    // delivers nothing.
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    EXPECT_TRUE(out_.take().empty());
    next_clock_tick();
    ASSERT_EQ(0, write(b_.get(), "b5"));
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    EXPECT_EQ(std::vector<std::string>{"b5"}, out_.take());
}

TEST_F(TraceMerge, FollowsAcrossTheEndOfTheRing) {
    // 120 of a's 128 blocks used; the next records wrap to block 0.
    for (int i = 0; i < 120; ++i) ASSERT_EQ(0, write(a_.get(), "old"));
    ASSERT_EQ(0, init({0, 0, 1}));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        next_clock_tick();
        ASSERT_EQ(0, write(a_.get(), "n" + std::to_string(i)));
        expected.push_back("n" + std::to_string(i));
    }
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    // n0 to n7 fill blocks 120 to 127 and n8 to n19 go to blocks 0 to 11. Loss reporting is on, so
    // a wrongly detected loss would show as an extra line.
    EXPECT_EQ(expected, out_.take());
}

TEST_F(TraceMerge, OverwrittenRecordsAreReportedLost) {
    ASSERT_EQ(0, write(a_.get(), "first"));
    ASSERT_EQ(0, init({0, 0, 1}));
    // More than two rounds of the 128-block ring between two looks.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, write(a_.get(), "w" + std::to_string(i)));
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    const auto m = out_.take();
    // 300 writes leave the last 128, so w0 to w171 are gone and w172 is the oldest left; one line
    // for the whole gap makes 129.
    ASSERT_EQ(129u, m.size());
    EXPECT_EQ("..some messages lost..", m[0]);
    EXPECT_EQ("w172", m[1]);
    EXPECT_EQ("w299", m.back());

    // Without the option the loss is silent.
    qel_dt_buffer_mst *quiet = nullptr;
    Lines q;
    const qel_dt_mst_options opts{0, 0, 0};
    // A count of 1 takes only a_ from names_.
    ASSERT_EQ(0, qel_dt_buffer_mst_init(names_, 1, &opts, Lines::line, &q, &quiet));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(0, write(a_.get(), "v" + std::to_string(i)));
    ASSERT_EQ(0, qel_dt_buffer_mst_next(quiet));
    const auto v = q.take();
    ASSERT_EQ(128u, v.size());
    EXPECT_EQ("v172", v[0]);
    EXPECT_EQ(0, qel_dt_buffer_mst_destroy(quiet));
}

TEST_F(TraceMerge, MessageModeHandsOverTheRecordInformation) {
    ASSERT_EQ(0, write(a_.get(), "hello"));
    Lines m;
    const qel_dt_mst_options opts{1, 0, 0};
    ASSERT_EQ(0, qel_dt_buffer_mst_init_pfx(names_, 1, &opts, Lines::message, &m, &mst_));
    // Also guards the infos[0] accesses below, since one line means one info.
    ASSERT_EQ(std::vector<std::string>{"hello"}, m.lines);  // no prefix
    EXPECT_EQ(uint32_t(getpid()), m.infos[0].pid);
    EXPECT_EQ(1u, m.infos[0].rec_no);
}

TEST_F(TraceMerge, ResizedBufferIsReadAnew) {
    alternate(1, 1);
    ASSERT_EQ(0, init({0, 0, 1}));
    // Resizing in another process leaves this process's handle and the reader on the old segment
    // until their next use.
    EXPECT_IN_CHILD({
        qel_dt_buffer *mine = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_open(&mine, a_.name()));
        ASSERT_EQ(0, qel_dt_buffer_resize(mine, 0, 0x8000));
        qel_dt_buffer_close(&mine);
    });
    next_clock_tick();
    ASSERT_EQ(0, write(a_.get(), "after"));
    ASSERT_EQ(0, qel_dt_buffer_mst_next(mst_));
    EXPECT_EQ(std::vector<std::string>{"after"}, out_.take());
}

TEST_F(TraceMerge, CorruptedHeaderStopsTheReader) {
    ASSERT_EQ(0, init({0, 0, 0}));
    ASSERT_EQ(0, write(a_.get(), "x"));
    qt::BufferHeader *h = qt::header(a_.get()->seg);
    const uint32_t n = h->blocks;
    // The header now claims eight times its real block count while "x" is still unread; the reader
    // must return 14 instead of following it.
    h->blocks = n * 8;
    EXPECT_EQ(14, qel_dt_buffer_mst_next(mst_));
    // Restored so that the teardown meets a consistent header.
    h->blocks = n;
}

TEST(TraceMergeArgs, Refusals) {
    qel_dt_buffer_mst *mst = nullptr;
    Lines l;
    const std::string too_long(QEL_DT_NAME_MAX + 1, 'n');
    const char *slash[] = {"a/b"};
    const char *long_name[] = {too_long.c_str()};
    const char *absent[] = {"merge.absent"};
    const char *none[] = {nullptr};
    EXPECT_EQ(22, qel_dt_buffer_mst_init(slash, 1, nullptr, Lines::line, &l, &mst));
    EXPECT_EQ(22, qel_dt_buffer_mst_init(long_name, 1, nullptr, Lines::line, &l, &mst));
    EXPECT_EQ(22, qel_dt_buffer_mst_init(none, 1, nullptr, Lines::line, &l, &mst));
    EXPECT_EQ(22, qel_dt_buffer_mst_init(absent, 1, nullptr, nullptr, &l, &mst));
    // "merge.absent" is well formed, so 22 here and above comes from the other arguments, checked
    // ahead of the lookup.
    EXPECT_EQ(22, qel_dt_buffer_mst_init(absent, 0, nullptr, Lines::line, &l, &mst));
    // With good arguments the same name gives 2, which also shows that null options are accepted.
    EXPECT_EQ(2, qel_dt_buffer_mst_init(absent, 1, nullptr, Lines::line, &l, &mst));
    EXPECT_EQ(nullptr, mst);
    EXPECT_EQ(22, qel_dt_buffer_mst_next(nullptr));
    EXPECT_EQ(22, qel_dt_buffer_mst_destroy(nullptr));
}

}  // namespace
