// Readers that copy the area while writers go on: the raw dump in both of its
// modes and the merge reader hand out only whole records. Three threads
// write records whose text follows from their number, over several blocks,
// round a small ring; every record a reader delivers is checked against its
// number, so one cut at a block boundary and filled with another record's
// bytes shows.
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trace_test_util.h"

namespace {

using qel::test::TestBuffer;
using qel::test::unique_name;

[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

constexpr int kWriters = 3;
// Records each reader must deliver; the rounds bound only a reader that
// delivers far too little.
constexpr uint64_t kWanted = 150000;
constexpr int kMaxRounds = 200000;

// The text of record number seq: 20 to 199 characters (one to four blocks
// with the number in front), each character following from seq and its place.
std::string text_of(uint32_t seq) {
    std::string s(20 + (seq * 37u) % 180u, ' ');
    for (size_t k = 0; k < s.size(); ++k) s[k] = char('a' + (seq * 7u + k) % 26u);
    return s;
}

struct Tally {
    uint64_t delivered = 0;
    uint64_t torn = 0;
    std::string first_torn;

    void check(bool whole, const std::string &what) {
        ++delivered;
        if (whole) return;
        if (torn++ == 0) first_torn = what;
    }
};

// A 128-block buffer that kWriters threads write round and round until the
// object goes.
class Hammered {
public:
    Hammered() : buf_(unique_name("hammered"), 0x2000) {
        if (buf_.rc() != 0) return;
        for (int w = 0; w < kWriters; ++w) {
            threads_.emplace_back([this, w] {
                static int32_t id = QEL_DT_TP_INIT;
                for (uint32_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
                    const uint32_t seq = uint32_t(w) << 24 | (i & 0xffffff);
                    qel::test::trace(buf_.get(), &id, "%u %s", seq, text_of(seq).c_str());
                }
            });
        }
    }
    ~Hammered() {
        stop_.store(true);
        for (auto &t : threads_) t.join();
    }
    Hammered(const Hammered &) = delete;
    Hammered &operator=(const Hammered &) = delete;

    const TestBuffer &buffer() const { return buf_; }

private:
    TestBuffer buf_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Standard output goes to /dev/null while the raw dump prints its pages.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

int check_payload(const void *payload, uint32_t len, void *user) {
    uint32_t seq = 0;
    if (len >= 4) std::memcpy(&seq, payload, 4);
    const std::string expected = text_of(seq);
    const char *text = static_cast<const char *>(payload) + 4;
    const bool whole = len == 4 + expected.size() + 1 &&
                       std::memcmp(text, expected.data(), expected.size() + 1) == 0;
    static_cast<Tally *>(user)->check(
        whole, std::to_string(seq) + ": " +
                   std::string(text, len > 4 ? strnlen(text, len - 4) : 0));
    return 0;
}

int check_message(const qel_dt_rec_info *, const char *text, uint32_t len, void *user) {
    const std::string msg(text, len);
    const uint32_t seq = uint32_t(std::strtoul(msg.c_str(), nullptr, 10));
    const bool whole = msg == std::to_string(seq) + " " + text_of(seq);
    static_cast<Tally *>(user)->check(whole, msg);
    return 0;
}

struct DumpMode {
    const char *label;
    int copy;
    // A live walk meets the writers at every block and delivers a few
    // records a dump where a copy delivers a ring's worth.
    uint64_t wanted;
};

void PrintTo(const DumpMode &m, std::ostream *os) { *os << m.label; }

class TraceCopyingReader : public ::testing::TestWithParam<DumpMode> {};

TEST_P(TraceCopyingReader, RawDumpDeliversOnlyWholeRecords) {
    const DumpMode &m = GetParam();
    Hammered h;
    ASSERT_EQ(0, h.buffer().rc());
    Tally t;
    {
        QuietStdout quiet;
        for (int round = 0; round < kMaxRounds && t.delivered < m.wanted; ++round)
            qel_dt_dump_file(h.buffer().name(), check_payload, &t, m.copy);
    }
    EXPECT_EQ(0u, t.torn) << "of " << t.delivered << ", first: " << t.first_torn;
    EXPECT_GE(t.delivered, m.wanted);
}

INSTANTIATE_TEST_SUITE_P(DumpModes, TraceCopyingReader,
                         ::testing::Values(DumpMode{"copy", 1, kWanted},
                                           DumpMode{"live", 0, kWanted / 8}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(TraceCopyingReader, MergeReaderDeliversOnlyWholeRecords) {
    Hammered h;
    ASSERT_EQ(0, h.buffer().rc());
    Tally t;
    const char *names[] = {h.buffer().name()};
    const qel_dt_mst_options opts{1, 0, 0};
    // A merge meets far fewer records in the making than a dump: more rounds.
    const uint64_t wanted = kWanted * 4;
    for (int round = 0; round < kMaxRounds && t.delivered < wanted; ++round) {
        qel_dt_buffer_mst *mst = nullptr;
        ASSERT_EQ(0, qel_dt_buffer_mst_init_pfx(names, 1, &opts, check_message, &t, &mst));
        for (int k = 0; k < 8; ++k) ASSERT_EQ(0, qel_dt_buffer_mst_next(mst));
        ASSERT_EQ(0, qel_dt_buffer_mst_destroy(mst));
    }
    EXPECT_EQ(0u, t.torn) << "of " << t.delivered << ", first: " << t.first_torn;
    EXPECT_GE(t.delivered, wanted);
}

}  // namespace
