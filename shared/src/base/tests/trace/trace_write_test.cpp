// The record writer: record layout, block counts, wraps, one-shot and pause,
// skipped reservations, a record held half written, many writers in many
// processes, and the opening of the process-wide error buffer.
#include <gtest/gtest.h>

#include <qel/qel_trace.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error_record.h"
#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using namespace qel::trace;

using qel::test::trace;
using qel::test::unique_name;
using Buffer = qel::test::TestBuffer;

[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// A record of exactly payload bytes: one string of payload - 1 characters.
int trace_payload(qel_dt_buffer *b, int32_t *id, uint32_t payload, char fill = 'p') {
    std::string s(payload - 1, fill);
    return trace(b, id, "%s", s.c_str());
}

// ---- Layout -----------------------------------------------------------------

TEST(TraceWrite, RecordHoldsHeaderFixedValuesThenStringsAndAddresses) {
    Buffer b(unique_name("layout"));
    ASSERT_EQ(b.rc(), 0);
    const uint8_t v4[4] = {192, 168, 1, 2};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const void *ptr = reinterpret_cast<void *>(uintptr_t(0xdeadbeefcafeULL));
    const char *null_string = nullptr;
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &id, "all %d %lld %s %p{ipv4} %p{ipv6} %p{mac} %u{ipv4} %p %s", -5,
                    0x1122334455667788LL, "str", v4, v6, mac, 0x0a000001u, ptr, null_string),
              0);
    clock_gettime(CLOCK_REALTIME, &after);

    RecordHeader rh = b.record(0);
    EXPECT_EQ(rh.payload_len, 24 + 31);
    EXPECT_EQ(rh.wrap_seq, 0);
    EXPECT_EQ(rh.rec_no, 1u);
    EXPECT_EQ(rh.pid, uint32_t(getpid()));
    EXPECT_EQ(rh.tp_id, uint32_t(id));
    EXPECT_GE(rh.sec, uint32_t(before.tv_sec));
    EXPECT_LE(rh.sec, uint32_t(after.tv_sec));
    EXPECT_LT(rh.nsec, 1000000000u);

    std::vector<uint8_t> expect;
    auto put = [&](const void *p, size_t n) {
        auto *c = static_cast<const uint8_t *>(p);
        expect.insert(expect.end(), c, c + n);
    };
    int32_t i32 = -5;
    int64_t i64 = 0x1122334455667788LL;
    uint32_t v4val = 0x0a000001u;
    uint64_t pval = uint64_t(uintptr_t(ptr));
    put(&i32, 4), put(&i64, 8), put(&v4val, 4), put(&pval, 8);
    put("str", 4), put(v4, 4), put(v6, 16), put(mac, 6), put("", 1);
    ASSERT_EQ(expect.size(), 55u);
    EXPECT_EQ(std::vector<uint8_t>(b.payload(0), b.payload(0) + 55), expect);

    EXPECT_EQ(b.word(0), make_bw(2, kStateUsed, 2));  // reserved, then used
    EXPECT_EQ(b.word(1), make_bw(2, kStateFree, 1));  // reserved, then continuation
    EXPECT_EQ(b.word(2), make_bw(0, kStateFree, 1));
    EXPECT_EQ(b.hdr()->position, make_pos(2, 0));
    EXPECT_EQ(b.hdr()->written_lo, 1u);
    EXPECT_EQ(b.hdr()->written_hi, 0u);
    EXPECT_EQ(b.hdr()->rec_counter, 1u);
    EXPECT_EQ(b.hdr()->dropped, 0u);
}

struct BlocksCase {
    uint32_t payload;
    int rc;
    uint32_t blocks;
};

class BlocksTest : public ::testing::TestWithParam<BlocksCase> {};

TEST_P(BlocksTest, PayloadTakesCeilOfItsLengthPlusHeader) {
    Buffer b(unique_name("blocks"));
    ASSERT_EQ(b.rc(), 0);
    const BlocksCase &c = GetParam();
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace_payload(b.get(), &id, c.payload), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(b.hdr()->dropped, 1u);
        EXPECT_EQ(b.hdr()->position, 0u);
        EXPECT_GE(id, 0);  // the format itself is fine
        return;
    }
    EXPECT_EQ(b.record(0).payload_len, c.payload);
    EXPECT_EQ(bw_count(b.word(0)), c.blocks);
    EXPECT_EQ(bw_state(b.word(0)), kStateUsed);
    for (uint32_t k = 1; k < c.blocks; ++k) EXPECT_EQ(b.word(k), make_bw(2, kStateFree, 1));
    EXPECT_EQ(pos_block(b.hdr()->position), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(Payloads, BlocksTest,
                         ::testing::Values(BlocksCase{1, 0, 1}, BlocksCase{40, 0, 1},
                                           BlocksCase{41, 0, 2}, BlocksCase{104, 0, 2},
                                           BlocksCase{105, 0, 3}, BlocksCase{1000, 0, 16},
                                           BlocksCase{1001, 7, 0}, BlocksCase{5000, 7, 0}));

TEST(TraceWrite, NullAddressIsDroppedButTheCallSiteKeepsItsId) {
    Buffer b(unique_name("nulladdr"));
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    const uint8_t v6[16] = {};
    EXPECT_EQ(trace(b.get(), &id, "addr %p{ipv6}", static_cast<const void *>(nullptr)), 22);
    EXPECT_GE(id, 0);
    EXPECT_EQ(b.hdr()->dropped, 1u);
    EXPECT_EQ(trace(b.get(), &id, "addr %p{ipv6}", v6), 0);
    EXPECT_EQ(b.hdr()->written_lo, 1u);
}

TEST(TraceWrite, UnknownIdOrBadEntryIsDroppedWith14) {
    Buffer b(unique_name("badid"));
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_CAPACITY - 1;  // never registered
    EXPECT_EQ(trace(b.get(), &id, "whatever"), 14);
    int32_t good = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &good, "kinds %d", 1), 0);
    qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, good);
    uint32_t saved = e->kinds_lo;
    e->kinds_lo = 9;  // a kind with bit 3 set
    EXPECT_EQ(trace(b.get(), &good, "kinds %d", 1), 14);
    e->kinds_lo = saved;
    EXPECT_EQ(b.hdr()->dropped, 2u);
    EXPECT_EQ(b.hdr()->written_lo, 1u);
}

// The caller's argument list is read through a copy, so it can be handed
// to another writer (or a sink) afterwards.
TEST(TraceWrite, ArgumentListCanBeWrittenTwice) {
    Buffer one(unique_name("va")), two(unique_name("va"));
    ASSERT_EQ(one.rc(), 0);
    ASSERT_EQ(two.rc(), 0);
    static int32_t id = QEL_DT_TP_INIT;
    auto both = [](qel_dt_buffer *a, qel_dt_buffer *b, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int ra = _qel_dt_vlog_trace(a, 0, 0, &id, 0, fmt, ap);
        int rb = _qel_dt_vlog_trace(b, 0, 0, &id, 0, fmt, ap);
        va_end(ap);
        return ra == 0 && rb == 0;
    };
    ASSERT_TRUE(both(one.get(), two.get(), "twice %d %s %lld", 42, "text", 77LL));
    ASSERT_EQ(one.record(0).payload_len, 4 + 8 + 5);
    EXPECT_EQ(std::memcmp(one.payload(0), two.payload(0), 17), 0);
}

// ---- Ring -------------------------------------------------------------------

TEST(TraceRing, RecordThatDoesNotFitStartsAtBlockZeroAndCountsAWrap) {
    Buffer b(unique_name("wrap"));  // 128 blocks
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    for (int i = 0; i < 42; ++i) ASSERT_EQ(trace_payload(b.get(), &id, 150), 0);  // 3 blocks each
    EXPECT_EQ(b.hdr()->position, make_pos(126, 0));
    EXPECT_EQ(b.hdr()->wraps, 0u);
    ASSERT_EQ(trace_payload(b.get(), &id, 150, 'w'), 0);
    EXPECT_EQ(b.hdr()->wraps, 1u);
    EXPECT_EQ(b.hdr()->position, make_pos(3, 1));
    EXPECT_EQ(b.record(0).wrap_seq, 1);
    EXPECT_EQ(b.payload(0)[0], 'w');
    EXPECT_EQ(b.record(0).rec_no, 43u);
    EXPECT_EQ(b.word(126), make_bw(0, kStateFree, 1));  // left as they were
    EXPECT_EQ(b.word(127), make_bw(0, kStateFree, 1));
}

TEST(TraceRing, RecordEndingAtTheLastBlockMovesThePositionToBlockZero) {
    Buffer b(unique_name("exact"));
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(trace_payload(b.get(), &id, 100), 0);  // 2 blocks each
    EXPECT_EQ(b.hdr()->position, make_pos(0, 1));
    EXPECT_EQ(b.hdr()->wraps, 1u);
    EXPECT_EQ(b.hdr()->written_lo, 64u);
}

TEST(TraceRing, PositionOutsideTheBlocksIsBroughtBackToBlockZero) {
    Buffer b(unique_name("badpos"));
    ASSERT_EQ(b.rc(), 0);
    b.hdr()->position = make_pos(100000, 7);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &id, "after %d", 1), 0);
    EXPECT_EQ(b.record(0).wrap_seq, 8);
    EXPECT_EQ(b.hdr()->position, make_pos(1, 8));
}

TEST(TraceRing, OneShotStopsWhenThePositionComesRoundAndSetsFull) {
    Buffer b(unique_name("oneshot"));
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(trace(b.get(), &id, "one %d", i), 0);
    b.hdr()->one_shot_pos = b.hdr()->position;  // as setting one-shot mode does
    b.hdr()->flags |= kFlagOneShot;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(trace(b.get(), &id, "one %d", i), 0);
    EXPECT_EQ(b.hdr()->written_lo, 5u + 128u);  // exactly one ring since the mode was set
    EXPECT_TRUE(b.hdr()->flags & kFlagOneShotFull);
    EXPECT_EQ(b.hdr()->position, make_pos(5, 1));
    EXPECT_EQ(b.hdr()->dropped, 0u);
}

TEST(TraceRing, OneShotRecordThatWouldReachTheStartBlockIsNotWritten) {
    Buffer b(unique_name("oneshot2"));
    ASSERT_EQ(b.rc(), 0);
    int32_t small = QEL_DT_TP_INIT, large = QEL_DT_TP_INIT;
    b.hdr()->one_shot_pos = make_pos(2, 0);
    b.hdr()->flags |= kFlagOneShot;
    b.hdr()->position = make_pos(1, 1);  // one lap later, one block before the start
    EXPECT_EQ(trace_payload(b.get(), &large, 100), 0);  // needs blocks 1 and 2
    EXPECT_TRUE(b.hdr()->flags & kFlagOneShotFull);
    EXPECT_EQ(b.hdr()->written_lo, 0u);
    b.hdr()->flags &= ~kFlagOneShotFull;
    EXPECT_EQ(trace(b.get(), &small, "fits %d", 1), 0);  // block 1 only
    EXPECT_EQ(b.hdr()->written_lo, 1u);
}

TEST(TraceRing, PausedBufferTakesNothingAndCountsNothing) {
    Buffer b(unique_name("paused"));
    ASSERT_EQ(b.rc(), 0);
    b.hdr()->flags |= kFlagPaused;
    int32_t id = QEL_DT_TP_INIT;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(trace(b.get(), &id, "paused %d", i), 0);
    EXPECT_EQ(b.hdr()->written_lo, 0u);
    EXPECT_EQ(b.hdr()->dropped, 0u);
    EXPECT_EQ(b.hdr()->rec_counter, 0u);
    EXPECT_EQ(b.hdr()->position, 0u);
    EXPECT_EQ(b.word(0), make_bw(0, kStateFree, 1));
    b.hdr()->flags &= ~kFlagPaused;
    EXPECT_EQ(trace(b.get(), &id, "paused %d", 1), 0);
    EXPECT_EQ(b.hdr()->written_lo, 1u);
}

// A writer that died holding a reservation leaves its blocks reserved; the
// others move past them.
TEST(TraceRing, ReservedBlocksOfAnotherWriterAreSkipped) {
    Buffer b(unique_name("skip"));
    ASSERT_EQ(b.rc(), 0);
    int32_t one = QEL_DT_TP_INIT, two = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &one, "a %d", 1), 0);
    ASSERT_EQ(trace(b.get(), &one, "a %d", 2), 0);
    uint32_t stuck = make_bw(7, kStateReserved, 3);
    block_words(b.get()->seg)[2] = stuck;
    ASSERT_EQ(trace(b.get(), &one, "a %d", 3), 0);
    EXPECT_EQ(bw_state(b.word(5)), kStateUsed);
    EXPECT_EQ(b.word(2), stuck);
    EXPECT_EQ(b.hdr()->reserve_retries, 1u);
    EXPECT_EQ(b.hdr()->position, make_pos(6, 0));

    // Also when the reserved block lies inside the span a record needs.
    block_words(b.get()->seg)[7] = make_bw(1, kStateReserved, 1);
    ASSERT_EQ(trace_payload(b.get(), &two, 100), 0);  // 2 blocks: 6 and 7 would be needed
    EXPECT_EQ(bw_state(b.word(8)), kStateUsed);
    EXPECT_EQ(bw_count(b.word(8)), 2u);
    EXPECT_EQ(b.hdr()->reserve_retries, 2u);
    EXPECT_EQ(b.hdr()->position, make_pos(10, 0));
}

// ---- Many writers -----------------------------------------------------------

// Another process may rewrite a tracepoint entry at any time. A peer flips
// the entry's argument count between the true 2 and 200 while records are
// written: a writer that checked the count and then read it again from the
// list would collect 200 arguments into a payload made for 16.
TEST(TraceConcurrency, EntryRewrittenWhileWritingNeverOverrunsThePayload) {
    Buffer b(unique_name("flip"));
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &id, "flip %s %lld", "x", 1LL), 0);
    qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, id);
    ASSERT_NE(e, nullptr);
    std::atomic_ref<uint8_t> argc(e->argc);
    // Arguments 2-15 as 64-bit values, should they be read.
    std::atomic_ref<uint32_t> kinds_lo(e->kinds_lo), kinds_hi(e->kinds_hi);
    const uint32_t saved_lo = kinds_lo.load();
    kinds_lo.store(0x22222200 | saved_lo);
    kinds_hi.store(0x22222222);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        // Each value stays a little while, about as long as a record takes.
        for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            argc.store(i & 1 ? 200 : 2, std::memory_order_relaxed);
            for (uint32_t k = i % 97; k > 0; --k) __builtin_ia32_pause();
        }
    });
    int other = 0;
    for (int i = 0; i < 20000; ++i) {
        int rc = trace(b.get(), &id, "flip %s %lld", "x", 1LL);
        if (rc != 0 && rc != EFAULT) ++other;  // refused as a bad entry, or written
    }
    stop.store(true);
    peer.join();
    argc.store(2);
    kinds_lo.store(saved_lo);
    kinds_hi.store(0);
    EXPECT_EQ(other, 0);
    ASSERT_EQ(trace(b.get(), &id, "flip %s %lld", "x", 1LL), 0);
    EXPECT_EQ(b.hdr()->written_lo + b.hdr()->dropped, 20002u);
}

// Holds a writer in the middle of its record: an address argument points into
// a page without access, and the fault handler keeps the faulting thread
// until the test opens the page (the copy then goes on where it stopped).
class ParkingPage {
public:
    ParkingPage() {
        void *p = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        page_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
        g_parked.store(false);
        g_open.store(false);
        g_page.store(page_);
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous);
    }
    ~ParkingPage() {
        open();
        sigaction(SIGSEGV, &g_previous, nullptr);
        g_page.store(nullptr);
        if (page_ != nullptr) munmap(page_, kSize);
    }
    ParkingPage(const ParkingPage &) = delete;
    ParkingPage &operator=(const ParkingPage &) = delete;

    const void *addr() const { return page_; }
    // Bounded so that a writer that never faults fails the test, not the run.
    bool wait_parked() const {
        for (int i = 0; i < 30000 && !g_parked.load(std::memory_order_acquire); ++i) usleep(1000);
        return g_parked.load(std::memory_order_acquire);
    }
    // Fills the page with bytes and lets the parked writer go on.
    void open(const void *bytes = nullptr, size_t len = 0) {
        if (page_ == nullptr || g_open.load()) return;
        mprotect(page_, kSize, PROT_READ | PROT_WRITE);
        if (bytes != nullptr) std::memcpy(page_, bytes, len);
        g_open.store(true, std::memory_order_release);
    }

private:
    static constexpr size_t kSize = 4096;
    static inline std::atomic<char *> g_page{nullptr};
    static inline std::atomic<bool> g_parked{false};
    static inline std::atomic<bool> g_open{false};
    static inline struct sigaction g_previous {};

    static void on_fault(int, siginfo_t *si, void *) {
        const int saved = errno;
        char *page = g_page.load();
        char *at = static_cast<char *>(si->si_addr);
        if (page == nullptr || at < page || at >= page + kSize) {
            // Not ours: fault again under the previous handler.
            sigaction(SIGSEGV, &g_previous, nullptr);
        } else {
            g_parked.store(true, std::memory_order_release);
            while (!g_open.load(std::memory_order_acquire)) __builtin_ia32_pause();
        }
        errno = saved;
    }
    char *page_ = nullptr;
};

// A writer stopped half way through its record holds every block of it, so
// a writer whose position lies inside the record (a writer that moved the
// position and then lost a continuation block leaves it there) moves past
// it instead of writing over the blocks still being filled.
TEST(TraceConcurrency, RecordInProgressHoldsEveryBlockUntilWritten) {
    Buffer b(unique_name("parked"));
    ASSERT_EQ(b.rc(), 0);
    ParkingPage page;
    ASSERT_NE(page.addr(), nullptr);
    const std::string text(150, 's');  // 151 + 16 payload bytes: 3 blocks
    int slow_rc = -1;
    std::thread slow([&] {
        static int32_t id = QEL_DT_TP_INIT;
        slow_rc = trace(b.get(), &id, "slow %s %p{ipv6}", text.c_str(), page.addr());
    });
    struct Joiner {
        ParkingPage &page;
        std::thread &t;
        ~Joiner() {
            page.open();
            if (t.joinable()) t.join();
        }
    } joiner{page, slow};
    ASSERT_TRUE(page.wait_parked());

    EXPECT_EQ(b.word(0), make_bw(1, kStateReserved, 3));
    EXPECT_EQ(b.word(1), make_bw(1, kStateReserved, 1));
    EXPECT_EQ(b.word(2), make_bw(1, kStateReserved, 1));
    EXPECT_EQ(b.hdr()->position, make_pos(3, 0));
    b.hdr()->position = make_pos(1, 0);
    int32_t fast = QEL_DT_TP_INIT;
    ASSERT_EQ(trace(b.get(), &fast, "fast %d", 7), 0);
    EXPECT_EQ(bw_state(b.word(3)), kStateUsed);
    EXPECT_EQ(b.record(3).tp_id, uint32_t(fast));
    EXPECT_EQ(b.hdr()->reserve_retries, 2u);
    EXPECT_EQ(b.word(1), make_bw(1, kStateReserved, 1));
    EXPECT_EQ(b.word(2), make_bw(1, kStateReserved, 1));

    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    page.open(v6, sizeof v6);
    slow.join();
    ASSERT_EQ(slow_rc, 0);
    EXPECT_EQ(b.word(0), make_bw(2, kStateUsed, 3));
    EXPECT_EQ(b.word(1), make_bw(2, kStateFree, 1));
    EXPECT_EQ(b.word(2), make_bw(2, kStateFree, 1));
    ASSERT_EQ(b.record(0).payload_len, 151 + 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.payload(0))), text);
    EXPECT_EQ(std::memcmp(b.payload(0) + 151, v6, 16), 0);
    EXPECT_EQ(b.hdr()->written_lo, 2u);
}


// Every block of a buffer of 128 blocks, hammered by writers of "hammer %u
// %u %s" (writer, index, index % 131 letters of the writer): nothing left
// reserved, every record whole and numbered once, written by one of pids.
void expect_whole_records(const Buffer &b, int writers, const std::set<uint32_t> &pids) {
    const uint32_t n = b.blocks();
    ASSERT_EQ(n, 128u);
    EXPECT_EQ(*end_marker(b.get()->seg, n), kEndMarker);
    std::set<uint32_t> rec_nos;
    uint32_t used = 0;
    for (uint32_t g = 0; g < n; ++g) {
        uint32_t w = b.word(g);
        ASSERT_NE(bw_state(w), kStateReserved) << "block " << g << " still reserved";
        if (bw_state(w) != kStateUsed) {
            EXPECT_EQ(bw_count(w), 1u) << g;
            continue;
        }
        ++used;
        uint32_t c = bw_count(w);
        ASSERT_GE(c, 1u);
        ASSERT_LE(g + c, n) << g;
        RecordHeader rh = b.record(g);
        ASSERT_EQ(record_blocks(rh.payload_len), c) << "block " << g;
        for (uint32_t k = 1; k < c; ++k) EXPECT_EQ(bw_state(b.word(g + k)), kStateFree) << g + k;
        const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, int32_t(rh.tp_id));
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->format, "hammer %u %u %s");
        EXPECT_TRUE(pids.count(rh.pid)) << rh.pid;
        EXPECT_TRUE(rec_nos.insert(rh.rec_no).second) << "record number twice: " << rh.rec_no;
        uint32_t wv, iv;
        std::memcpy(&wv, b.payload(g), 4);
        std::memcpy(&iv, b.payload(g) + 4, 4);
        ASSERT_LT(wv, uint32_t(writers));
        const char *s = reinterpret_cast<const char *>(b.payload(g) + 8);
        size_t len = iv % 131;
        ASSERT_EQ(rh.payload_len, 8 + len + 1) << "block " << g;
        EXPECT_EQ(std::string(s, len), std::string(len, char('a' + wv))) << "block " << g;
        EXPECT_EQ(s[len], '\0');
    }
    EXPECT_GT(used, 0u);
}

// Writers in several processes, two threads each, hammer one small buffer.
// Afterwards every counter adds up and every record left is whole.
TEST(TraceConcurrency, ForkedWritersLeaveConsistentBlocksAndCounts) {
    constexpr int kProcs = 4, kThreads = 2, kRecords = 20000;
    constexpr int kWriters = kProcs * kThreads;
    Buffer b(unique_name("hammer"), 0x2000);  // 128 blocks
    ASSERT_EQ(b.rc(), 0);
    auto *ok_counts = static_cast<std::atomic<uint32_t> *>(
        mmap(nullptr, sizeof(std::atomic<uint32_t>) * kWriters, PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(ok_counts, MAP_FAILED);
    for (int i = 0; i < kWriters; ++i) new (&ok_counts[i]) std::atomic<uint32_t>(0);

    std::set<uint32_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            static int32_t id = QEL_DT_TP_INIT;
            std::vector<std::thread> threads;
            int bad = 0;
            std::mutex mu;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    const int w = p * kThreads + t;
                    std::string text(130, char('a' + w));
                    for (int i = 0; i < kRecords; ++i) {
                        int rc = trace(b.get(), &id, "hammer %u %u %s", unsigned(w), unsigned(i),
                                       text.c_str() + 130 - i % 131);
                        if (rc == 0) {
                            ok_counts[w].fetch_add(1);
                        } else if (rc != 14) {
                            std::lock_guard lock(mu);
                            ++bad;
                        }
                    }
                });
            }
            for (auto &t : threads) t.join();
            _exit(bad == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        pids.insert(uint32_t(pid));
    }
    for (uint32_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid_t(pid), &status, 0), pid_t(pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    BufferHeader *h = b.hdr();
    uint64_t written = uint64_t(h->written_hi) << 32 | h->written_lo;
    uint64_t ok = 0;
    for (int i = 0; i < kWriters; ++i) ok += ok_counts[i].load();
    EXPECT_EQ(written + h->dropped, uint64_t(kWriters) * kRecords);
    EXPECT_EQ(written, ok);
    EXPECT_EQ(h->rec_counter, written);
    EXPECT_GT(h->wraps, 100u);

    expect_whole_records(b, kWriters, pids);
    munmap(ok_counts, sizeof(std::atomic<uint32_t>) * kWriters);
}

// Eight threads of one process write records of one to three blocks into a
// small buffer, round it again and again, while a reader walks it live:
// every line read is one whole record, and so is every record left.
TEST(TraceConcurrency, ThreadsWritingWhileReadingLeaveWholeRecords) {
    constexpr int kWriters = 8, kRecords = 20000;
    Buffer b(unique_name("threads"), 0x2000);  // 128 blocks
    ASSERT_EQ(b.rc(), 0);
    static int32_t id = QEL_DT_TP_INIT;
    std::atomic<uint64_t> ok{0}, bad{0};
    std::atomic<int> running{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::string text(130, char('a' + w));
            for (int i = 0; i < kRecords; ++i) {
                int rc = trace(b.get(), &id, "hammer %u %u %s", unsigned(w), unsigned(i),
                               text.c_str() + 130 - i % 131);
                (rc == 0 ? ok : bad).fetch_add(1);
            }
            running.fetch_sub(1);
        });
    }
    const std::regex whole("hammer (\\d+) (\\d+) ([a-h]*)");
    int walks = 0;
    for (; running.load() > 0 || walks == 0; ++walks) {
        int rc = 0;
        for (const auto &l : qel::test::lines_of(b.name(), &rc)) {
            std::smatch m;
            const std::string msg = qel::test::message_of(l);
            ASSERT_TRUE(std::regex_match(msg, m, whole)) << msg;
            const unsigned w = unsigned(std::stoul(m[1])), i = unsigned(std::stoul(m[2]));
            EXPECT_EQ(m[3].str(), std::string(i % 131, char('a' + w))) << msg;
        }
        EXPECT_TRUE(rc == 0 || rc == 74) << rc;
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(bad.load(), 0u);
    BufferHeader *h = b.hdr();
    EXPECT_EQ(uint64_t(h->written_hi) << 32 | h->written_lo, ok.load());
    EXPECT_EQ(h->rec_counter, ok.load());
    EXPECT_GT(h->wraps, 100u);
    expect_whole_records(b, kWriters, {uint32_t(getpid())});
}

// ---- The process-wide error buffer ------------------------------------------

TEST(ErrorBuffer, ThreadsFailingTogetherOpenItOnce) {
    std::string name = unique_name("errors");
    qel_dt_buffer *slot = nullptr;
    std::mutex mu;
    std::atomic<int> opens{0};
    auto open = [&](qel_dt_buffer **out) {
        opens.fetch_add(1);
        std::this_thread::yield();  // widen the window for a second opener
        return qel_dt_buffer_init(out, name.c_str(), 0, QEL_DT_ERROR_BUFFER_SIZE);
    };
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<qel_dt_buffer *> got(kThreads, nullptr);
    std::vector<int> rcs(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            rcs[t] = open_once(slot, mu, open, &got[t]);
            static int32_t id = QEL_DT_TP_INIT;
            if (rcs[t] == 0) trace(got[t], &id, "AVL%d invalid argument \"%s\"", 13, "tree->root");
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(opens.load(), 1);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(rcs[t], 0);
        EXPECT_EQ(got[t], slot);
    }
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(valid_blocks(slot->seg), QEL_DT_ERROR_BUFFER_SIZE / 64u);
    // A writer that keeps losing the race for space gives up and counts a
    // drop, which a preempted run can cause: every record is one or the other.
    EXPECT_EQ(header(slot->seg)->written_lo + header(slot->seg)->dropped, uint32_t(kThreads));
    EXPECT_EQ(header(slot->seg)->dropped, header(slot->seg)->excessive_retries);
    EXPECT_EQ(qel_dt_buffer_destroy(&slot), 0);
}

TEST(ErrorBuffer, FailedOpenIsTriedAgainByTheNextFailure) {
    std::string name = unique_name("retry");
    qel_dt_buffer *slot = nullptr, *got = nullptr;
    std::mutex mu;
    int calls = 0;
    auto open = [&](qel_dt_buffer **out) {
        if (++calls == 1) return 28;
        return qel_dt_buffer_init(out, name.c_str(), 0, 0x1000);
    };
    EXPECT_EQ(open_once(slot, mu, open, &got), 28);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(open_once(slot, mu, open, &got), 0);
    EXPECT_EQ(got, slot);
    EXPECT_EQ(open_once(slot, mu, open, &got), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(qel_dt_buffer_destroy(&slot), 0);
}

}  // namespace
