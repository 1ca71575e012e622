// Reading buffers back: rendering of every argument kind, the line prefix,
// the console dump, statistics, the raw dump, the tracepoint-list dump, and
// records that other processes corrupted.
#include <qel/qel_cerrno.h>
#include <qel/qel_time.h>
#include <qel/qel_trace_admin.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using qel::test::capture_stdout;
using qel::test::lines_of;
using qel::test::message_of;
using qel::test::messages_of;
using qel::test::TestBuffer;
namespace qt = qel::trace;

// Nothing reads this pointer; it is defined for its initializer, which runs before main and so
// before the first test makes a buffer.
[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

// A newline at the very end adds no empty last element, so a dump of three records and its count
// line splits into exactly four strings.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Builds the line a reader shows in place of a record it cannot render. The reason is an error
// number: the tests below meet 74 for a tracepoint that is not there and 14 for a payload or entry
// that does not fit its format.
std::string lost_text(int reason, int id) {
    return std::string("Message lost: ") + cerr_strerror(static_cast<cerrno>(reason)) +
           " tp_id: " + std::to_string(id);
}

// The first record of a fresh buffer starts at block 0.
qt::RecordHeader *record_at(qel_dt_buffer *buf, uint32_t block) {
    // The pointer returned leads into the mapped segment itself, so a store through it changes the
    // record that the next reader will meet.
    const uint32_t n = qt::valid_blocks(buf->seg);
    return reinterpret_cast<qt::RecordHeader *>(qt::block_data(buf->seg, n, block));
}

// ---- Argument kinds ----------------------------------------------------------

struct KindCase {
    // Serves twice, as the end of the buffer name and as the name of the generated test, so it has
    // to be unique and made of letters, digits and underscores.
    const char *name;
    // Returns the result of the log call, 0 on success; the caller supplies the tracepoint id.
    std::function<int(qel_dt_buffer *, int32_t *)> write;
    const char *expected;
};

// Wraps one log call in a lambda without captures, so the table can hold calls whose argument
// counts and types differ. The arguments pass through the ordinary variadic promotions, and
// whatever a case points to must live at namespace scope.
#define WRITER(...) [](qel_dt_buffer *b, int32_t *id) { \
    return _qel_dt_log_filter_adv(nullptr, b, 0, 0, 0, 0, id, __VA_ARGS__); }

const uint8_t kV4[4] = {10, 1, 2, 3};
const uint8_t kMac[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
// Filled by the initializer of kV6Ready, not by its own. The case table keeps just the address, so
// the bytes need to be there when a test runs, and the test asserts kV6Ready first.
uint8_t kV6[16];
const bool kV6Ready = inet_pton(AF_INET6, "2001:db8::1", kV6) == 1;
const char *volatile kNoString = nullptr;  // hidden from the format checker

// Narrow conversions cut the value as printf does: 300 - 256 = 44 for %hhd and 70000 - 65536 =
// 4464 for %hu. A pointer with {ipv4} reads four bytes in memory order, while an integer with
// {ipv4} is read from its highest byte down: 0xC0A80001 gives 192, 168, 0, 1. The MAC address
// comes out as three groups of four hex digits. A null string renders as nothing, not as "(null)".
const KindCase kKindCases[] = {
    {"int32", WRITER("%d|%i|%u|%x|%X|%o", -5, 7, 4000000000u, 0xabu, 0xcdu, 8), "-5|7|4000000000|ab|CD|10"},
    {"flags_width", WRITER("[%5d|%-4x|%05u|%+d|% d]", 42, 0xab, 7u, 3, 4), "[   42|ab  |00007|+3| 4]"},
    {"short", WRITER("%hhd %hu", 300, 70000), "44 4464"},
    {"int64", WRITER("%lld %llx %lu", -(1LL << 40), 0xdeadbeefcafeULL, 123UL), "-1099511627776 deadbeefcafe 123"},
    {"pointer", WRITER("%p", reinterpret_cast<void *>(0x1234)), "0x1234"},
    {"string", WRITER("<%s|%.3s|%6s>", "abc", "abcdef", "xy"), "<abc|abc|    xy>"},
    {"null_string", WRITER("[%s]", kNoString), "[]"},
    {"percent", WRITER("100%% %d%%", 1), "100% 1%"},
    {"ipv4_ptr", WRITER("%p{ipv4}", static_cast<const void *>(kV4)), "10.1.2.3"},
    {"ipv6_ptr", WRITER("%p{ipv6}", static_cast<const void *>(kV6)), "2001:db8::1"},
    {"mac_ptr", WRITER("%p{mac}", static_cast<const void *>(kMac)), "001b.2c3d.4e5f"},
    {"ipv4_value", WRITER("%u{ipv4}/%i{ipv4}", 0xC0A80001u, 0x0A000001), "192.168.0.1/10.0.0.1"},
    {"mixed", WRITER("%s %d %p{mac} %s %llu %p{ipv4}", "a", 1, static_cast<const void *>(kMac), "b",
                     2ULL, static_cast<const void *>(kV4)),
     "a 1 001b.2c3d.4e5f b 2 10.1.2.3"},
};

class TraceRenderKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(TraceRenderKind, RendersAsPrintfWould) {
    ASSERT_TRUE(kV6Ready);
    const KindCase &c = GetParam();
    TestBuffer b(std::string("dump.kind.") + c.name);
    ASSERT_EQ(0, b.rc());
    // Not static, unlike the ids in most other tests: this body runs once per case with a
    // different format, and a static id would carry the first case's tracepoint into the next.
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(0, c.write(b.get(), &id));
    EXPECT_EQ(std::vector<std::string>{c.expected}, messages_of(b.name()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, TraceRenderKind, ::testing::ValuesIn(kKindCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A long format is stored cut at 115 characters plus "<truncated>": a
// conversion that ends within the cut renders, one that the cut splits
// stays text, and its argument is not looked for.
TEST(TraceRender, TruncatedFormat) {
    TestBuffer b("dump.truncated");
    ASSERT_EQ(0, b.rc());
    // "n=%d " takes 5 characters. With 108 of padding, "%s" fills places 114 and 115 and just
    // fits; with 109, the "%" is character 115 and the "s" falls away. The pair pins the cut to
    // one exact place.
    for (size_t pad : {108, 109}) {
        const std::string format = "n=%d " + std::string(pad, 'a') + "%s" + std::string(80, 'b');
        // Each round has its own format, so it starts with an unregistered id.
        int32_t id = QEL_DT_TP_INIT;
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, format.c_str(), 5, "cut"));
    }
    EXPECT_EQ((std::vector<std::string>{"n=5 " + std::string(108, 'a') + "cut<truncated>",
                                        "n=5 " + std::string(109, 'a') + "%<truncated>"}),
              messages_of(b.name()));
}

// ---- The prefix ----------------------------------------------------------------

TEST(TracePrefix, Format) {
    // The time zone is changed in a child so that the other tests keep theirs. 86400 + 3661
    // seconds is one day, one hour, one minute and one second after the epoch, and 7000000 ns
    // gives .007. The last two fields print in reverse order, 0x1f in hex before 42. With room for
    // 10 bytes the result is 9, the characters stored and not the length wanted, as snprintf would
    // give. A zone name that is left out still leaves its space, hence the two blanks.
    EXPECT_IN_CHILD({
        setenv("TZ", "UTC", 1);
        tzset();
        const qel_dt_rec_info info{86400 + 3661, 7000000, 42, 0x1f};
        char out[64];
        const std::string expected = "[01/02/70 01:01:01.007 UTC 1f 42] ";
        EXPECT_EQ(int(expected.size()), qel_dt_pfx_format_default(out, sizeof out, &info));
        EXPECT_EQ(expected, out);
        EXPECT_EQ(9, qel_dt_pfx_format_default(out, 10, &info));
        EXPECT_EQ(expected.substr(0, 9), out);

        // A zone name longer than 4 characters is left out.
        setenv("TZ", "ABCDE-1", 1);
        tzset();
        qel_dt_pfx_format_default(out, sizeof out, &info);
        EXPECT_STREQ("[01/02/70 02:01:01.007  1f 42] ", out);

        const qel_dt_rec_info widest{0, 999999999, 2147483647u, 0xffffffffu};
        EXPECT_LE(qel_dt_pfx_format_default(out, sizeof out, &widest), QEL_DT_PREFIX_MAX);
    });
    const qel_dt_rec_info info{};
    char out[8];
    // Errors come back negative here because a result of zero or more is a length; the dump
    // functions below return theirs as positive numbers.
    EXPECT_EQ(-22, qel_dt_pfx_format_default(nullptr, 8, &info));
    EXPECT_EQ(-22, qel_dt_pfx_format_default(out, 8, nullptr));
    // A length above INT_MAX could not be returned as an int. The array has just 8 bytes, so the
    // size has to be refused before anything is written.
    EXPECT_EQ(-75, qel_dt_pfx_format_default(out, size_t(INT_MAX) + 1, &info));
}

// ---- Console dump and line callback ----------------------------------------

TEST(TraceConsoleDump, PrintsEveryLineThenTheCount) {
    TestBuffer b("dump.console");
    ASSERT_EQ(0, b.rc());
    for (int i = 1; i <= 3; ++i) {
        // Static, so the three rounds log through one tracepoint, as a single call site in a
        // program does.
        static int32_t id = QEL_DT_TP_INIT;
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "line %d", i));
    }
    // Taken before the child starts: the dump runs there, yet each line must carry the process
    // that wrote the record, not the one that reads it.
    const int writer = getpid();
    EXPECT_IN_CHILD({
        const auto out = split_lines(capture_stdout([&] { EXPECT_EQ(0, qel_dt_buffer_dump_console(b.name(), 0)); }));
        ASSERT_EQ(4u, out.size());
        for (int i = 1; i <= 3; ++i) {
            // The number before the process id is the record's sequence number, which starts at 1
            // in a fresh buffer. It prints in hex, which looks the same as decimal up to 9. The
            // zone may be empty, since names over four characters are dropped.
            const std::regex line("\\[\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\S{0,4} " +
                                  std::to_string(i) + " " + std::to_string(writer) + "\\] line " +
                                  std::to_string(i));
            EXPECT_TRUE(std::regex_match(out[size_t(i - 1)], line)) << out[size_t(i - 1)];
        }
        EXPECT_EQ("3 entries printed", out[3]);

        ASSERT_EQ(0, qel_dt_buffer_clear(b.get()));
        EXPECT_EQ("0 entries printed\n", capture_stdout([&] { qel_dt_buffer_dump_console(b.name(), 0); }));
    });
    EXPECT_EQ(22, qel_dt_buffer_dump_console("", 0));
    EXPECT_EQ(22, qel_dt_buffer_get_by_line(b.name(), 0, nullptr, nullptr));
    // A name with no buffer behind it gives 2, "no such file", apart from the 22 for arguments
    // that are invalid in themselves.
    EXPECT_EQ(2, qel_dt_buffer_dump_console("dump.absent", 0));
}

TEST(TraceConsoleDump, RingShowsNewestRecordsOldestFirst) {
    TestBuffer b("dump.ring");
    ASSERT_EQ(0, b.rc());
    // 128 one-block records fill the ring; 300 wrap it twice.
    for (int i = 0; i < 300; ++i) {
        static int32_t id = QEL_DT_TP_INIT;
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "r%d", i));
    }
    const auto m = messages_of(b.name());
    ASSERT_EQ(128u, m.size());
    // 300 written less the 128 that fit leaves r172 as the oldest survivor and r299 as the newest.
    for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ("r" + std::to_string(172 + i), m[i]);
}

TEST(TraceConsoleDump, WalkRunningPastTheBlockCountGives74) {
    TestBuffer b("dump.overrun");
    ASSERT_EQ(0, b.rc());
    static int32_t id = QEL_DT_TP_INIT;
    const std::string text(140, 'x');  // three blocks
    ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "%s", text.c_str()));
    // The walk starts inside that record and meets it again at the end.
    qt::header(b.get()->seg)->position = qt::make_pos(1, 0);
    int rc = 0;
    lines_of(b.name(), &rc);
    // From block 1 there are 127 blocks up to the end of the ring. Block 0 then claims three more,
    // which makes 130 against the 128 that exist, so the walk has to stop with an error instead of
    // going round again.
    EXPECT_EQ(74, rc);
}

// Reading while another process writes: every line is one whole record,
// and a walk either completes or reports 74.
TEST(TraceConsoleDump, LiveBufferWrittenByAnotherProcess) {
    TestBuffer b("dump.live");
    ASSERT_EQ(0, b.rc());
    // The mapping is shared across the fork, so the child writes into the very buffer that the
    // parent reads.
    const pid_t writer = fork();
    ASSERT_NE(-1, writer);
    if (writer == 0) {
        static int32_t id = QEL_DT_TP_INIT;
        for (int i = 0; i < 20000; ++i)
            _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "w %d %s", i, i % 2 ? "odd" : "even");
        // Leaves without running destructors or exit handlers; otherwise the child would tear down
        // the parent's buffer object and go on as a second test run.
        _exit(0);
    }
    const std::regex whole("w (\\d+) (odd|even)");
    int reads = 0;
    // waitpid gives 0 while the writer still runs, so reading goes on as long as it does. The
    // second condition forces one read even if the writer was done before the loop began.
    for (int status = 0; waitpid(writer, &status, WNOHANG) == 0 || reads == 0; ++reads) {
        int rc = 0;
        for (const auto &l : lines_of(b.name(), &rc)) {
            std::smatch m;
            const std::string msg = message_of(l);
            ASSERT_TRUE(std::regex_match(msg, m, whole)) << msg;
            // The word follows from the number's parity, so a line put together from two records
            // can be told by a mismatch even when its shape is right.
            EXPECT_EQ(std::stoi(m[1]) % 2 ? "odd" : "even", m[2].str());
        }
        EXPECT_TRUE(rc == 0 || rc == 74) << rc;
    }
    // With the writer gone the ring is at rest: each of its records fits one block, so all 128
    // blocks deliver a line.
    EXPECT_EQ(128u, lines_of(b.name()).size());
}

// ---- Corrupted shared memory -----------------------------------------------

class TraceCorrupt : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, b_.rc()); }
    // Writes "%s|%d" and a second record behind it.
    void write_pair(const char *first) {
        // Static ids outlive the fixture, so the tests of this class share the same two
        // tracepoints. A test that alters an entry must put it back.
        static int32_t id1 = QEL_DT_TP_INIT, id2 = QEL_DT_TP_INIT;
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b_.get(), 0, 0, 0, 0, &id1, "%s|%d", first, 7));
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b_.get(), 0, 0, 0, 0, &id2, "next %s", "record"));
        id_ = id1;
    }
    // A reference into the live list, not a copy. It is valid only after write_pair has set id_,
    // which is -1 until then.
    qel_dt_tp_entry &entry() { return qel_dt_tp_list_get()->entries[id_]; }

    // Built while the test is already running, so its name is known and each test gets a buffer of
    // its own.
    TestBuffer b_{std::string("dump.corrupt.") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    int32_t id_ = -1;
};

TEST_F(TraceCorrupt, MissingTracepointShowsTheLostLine) {
    write_pair("a");
    // Points the record at the last slot of the list, which has no tracepoint. The record behind
    // it must still come out, so one bad id costs one line and does not end the walk.
    record_at(b_.get(), 0)->tp_id = QEL_DT_TP_CAPACITY - 1;
    EXPECT_EQ((std::vector<std::string>{lost_text(74, QEL_DT_TP_CAPACITY - 1), "next record"}),
              messages_of(b_.name()));
}

TEST_F(TraceCorrupt, PayloadShorterThanItsFixedValues) {
    write_pair("a");
    // The integer alone needs 4 bytes. The next record is found all the same, because the walk
    // steps by block count and not by this length.
    record_at(b_.get(), 0)->payload_len = 2;
    EXPECT_EQ((std::vector<std::string>{lost_text(14, id_), "next record"}), messages_of(b_.name()));
}

TEST_F(TraceCorrupt, PayloadLongerThanItsBlocksIsSkipped) {
    write_pair("a");
    // A block has 64 bytes and the record holds one, so 200 would reach into its neighbours. Such
    // a record gives no line at all, not even a lost one.
    record_at(b_.get(), 0)->payload_len = 200;
    EXPECT_EQ(std::vector<std::string>{"next record"}, messages_of(b_.name()));
}

TEST_F(TraceCorrupt, StringWithoutNulEndsAtThePayload) {
    write_pair("abcdefgh");
    // Overwrite the string's NUL and the rest of the block: the string now
    // runs into the next record's block unless the payload length bounds it.
    qt::RecordHeader *r = record_at(b_.get(), 0);
    auto *payload = reinterpret_cast<char *>(r) + sizeof *r;
    // The payload starts with the 4-byte integer, then the 8 letters. Filling from offset 12 to
    // 40, the end of the block, adds 28 characters and leaves no NUL. The integer lies in front,
    // so "|7" still renders.
    std::memset(payload + 4 + 8, 'Z', 40 - 4 - 8);
    r->payload_len = 40;
    const auto m = messages_of(b_.name());
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ("abcdefgh" + std::string(28, 'Z') + "|7", m[0]);
}

TEST_F(TraceCorrupt, KindsThatDisagreeWithTheFormat) {
    write_pair("a");
    qel_dt_tp_entry &e = entry();
    // Restored before each further change so that one fault is tested at a time, and once more at
    // the end for the tests that share this entry.
    const qel_dt_tp_entry saved = e;
    // Kinds take four bits each, the first argument in the lowest; two 4-byte integers make up the
    // 8 fixed bytes below.
    e.kinds_lo = QEL_DT_KIND_INT32 | QEL_DT_KIND_INT32 << 4;  // "%s" stored as an integer
    e.fixed_bytes = 8;
    EXPECT_EQ(lost_text(14, id_), messages_of(b_.name()).at(0));

    // A format rewritten to one that takes a pointer to write through.
    e = saved;
    // As long as the format it replaces, so the copy stays within the stored string. %n would make
    // a printf-style call store through its argument, so the reader must refuse it before
    // rendering.
    std::strcpy(e.format, "%s|%n");
    EXPECT_EQ(lost_text(14, id_), messages_of(b_.name()).at(0));

    // An entry that fails its own check.
    e = saved;
    e.argc = 17;
    EXPECT_EQ(lost_text(14, id_), messages_of(b_.name()).at(0));
    e = saved;
}

TEST_F(TraceCorrupt, BlockCountBeyondTheMappingIsRefused) {
    write_pair("a");
    qt::BufferHeader *h = qt::header(b_.get()->seg);
    // Kept so that the true count is back in the header before the fixture releases the buffer.
    const uint32_t n = h->blocks;
    h->blocks = n * 4;
    int rc = 0;
    EXPECT_TRUE(lines_of(b_.name(), &rc).empty());
    EXPECT_EQ(9, rc);  // opening refuses the header
    EXPECT_EQ(9, qel_dt_dump_stats(b_.name()));
    // The raw dump returns the number of records delivered, so failure is -1 and not an error
    // number.
    EXPECT_EQ(-1, qel_dt_dump_file(b_.name(), nullptr, nullptr, 1));
    h->blocks = n;
}

// ---- Statistics --------------------------------------------------------------

TEST(TraceStats, Text) {
    TestBuffer b("dump.stats");
    ASSERT_EQ(0, b.rc());
    static int32_t id = QEL_DT_TP_INIT;
    // Three one-block records account for the figures below: 3 x 64 = 192 bytes used, 125 x 64 =
    // 8000 free, and the next offset is 3.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "s%d", i));
    ASSERT_EQ(0, qel_dt_buffer_pause(b.get()));
    // The time of the last clear differs on each run, so the expected text is built from the
    // buffer's own attributes.
    const qel_dt_buffer_attr a = b.attr();
    EXPECT_IN_CHILD({
        const std::string out = capture_stdout([&] { EXPECT_EQ(0, qel_dt_dump_stats(b.name())); });
        struct timespec cleared {a.cleared_sec, a.cleared_nsec};
        char when[QEL_TIME_SYSTEM_DEFAULT_SIZE + 4] = "";
        qel_time_format_system_default(&cleared, QEL_TIME_LOCAL, when);
        EXPECT_EQ(std::string("Trace buffer name: dump.stats\n"
                              "QDT Version: 6\n"
                              "Size (blocks): 128 \t Wraps: 0 \t Count: 3 \t Dropped: 0\n"
                              "Size (bytes): 1000 \t Original size (bytes): 1000\n"
                              "Memory usage by block type, in bytes:  Used: 192\tReserved: 0\tFree: 8000\tTotal: 8192\n"
                              "Paused: true \t Oneshot: false \t Oneshot full: false\n"
                              "Buffer was last cleared at ") +
                      when +
                      "\n"
                      "Next offset: 0x3 (Seq: 0x0)\n"
                      "Excessive retries: 0 \t Reserve retries: 0\n"
                      "CAS failures: R->U=0 U/F->F=0\n"
                      "High Watermarks: Lock-free retries: 1 \t Reserve CAS failures: 0\n"
                      "Current level: warning\n",
                  out);
    });
    EXPECT_EQ(22, qel_dt_dump_stats(""));
}

// ---- Raw dump ------------------------------------------------------------------

TEST(TraceRawDump, CallsBackWithPayloadsAndCountsErrors) {
    TestBuffer b("dump.raw");
    ASSERT_EQ(0, b.rc());
    static int32_t id = QEL_DT_TP_INIT;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "raw %d", i));
    EXPECT_IN_CHILD({
        std::vector<uint32_t> seen;
        auto cb = [](const void *payload, uint32_t len, void *user) {
            uint32_t v = 0;
            // The payload holds just the integer, since the text "raw " belongs to the format.
            // Another length pushes 0, which breaks the expected 0, 1, 2 from the second record
            // on.
            if (len == 4) std::memcpy(&v, payload, 4);
            static_cast<std::vector<uint32_t> *>(user)->push_back(v);
            return 0;
        };
        for (int copy : {0, 1}) {
            // Without this the second mode would append to the first one's values and six would be
            // found.
            seen.clear();
            const std::string out = capture_stdout([&] { EXPECT_EQ(3, qel_dt_dump_file(b.name(), cb, &seen, copy)); });
            EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), seen);
            EXPECT_NE(std::string::npos, out.find("Trace buffer name=dump.raw\n"));
            EXPECT_NE(std::string::npos, out.find("size=128 blocks wrap=0 count=3 dropped=0\n"));
            EXPECT_NE(std::string::npos, out.find("[ofs=x0000 st=U blocks=1 seq=x"));
            EXPECT_NE(std::string::npos, out.find("\nReserved entries=0\n\nErrors=0\n"));
        }
        // A free block that claims three blocks.
        qt::block_words(b.get()->seg)[50] = qt::make_bw(0, qt::kStateFree, 3);
        const std::string out = capture_stdout([&] { qel_dt_dump_file(b.name(), nullptr, nullptr, 1); });
        EXPECT_NE(std::string::npos, out.find("\n===> Error: Free entry invalid length 3\n"));
        EXPECT_NE(std::string::npos, out.find("\nErrors=1\n"));

        ASSERT_EQ(0, qel_dt_buffer_clear(b.get()));
        capture_stdout([&] { EXPECT_EQ(0, qel_dt_dump_file(b.name(), cb, &seen, 0)); });
    });
    EXPECT_EQ(-1, qel_dt_dump_file("dump.absent", nullptr, nullptr, 0));
}

// A record whose second block a later writer has taken is neither shown nor
// handed on, from the live buffer or from a copy; the record behind it is.
TEST(TraceRawDump, RecordWithATakenContinuationIsSkipped) {
    TestBuffer b("dump.raw.taken");
    ASSERT_EQ(0, b.rc());
    static int32_t id = QEL_DT_TP_INIT;
    // 60 characters and the NUL, behind a 24-byte header, come to 85 bytes: over one block of 64,
    // within two.
    const std::string two_blocks(60, 't');
    ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "%s", two_blocks.c_str()));
    ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "%s", "after"));
    ASSERT_EQ(2u, qt::bw_count(b.word(0)));
    // Marks block 1 the way a writer on its next round would leave it: a newer sequence number and
    // the reserved state. Block 0 still claims two blocks, so only a check of the continuation can
    // tell that the record is gone.
    qt::block_words(b.get()->seg)[1] = qt::make_bw(qt::bw_seq(b.word(1)) + 1, qt::kStateReserved, 1);
    for (int copy : {0, 1}) {
        SCOPED_TRACE(copy);
        std::vector<std::string> seen;
        auto cb = [](const void *payload, uint32_t len, void *user) {
            // The length bounds the search for the NUL, so a payload without one is not read past
            // its end.
            static_cast<std::vector<std::string> *>(user)->emplace_back(
                static_cast<const char *>(payload), strnlen(static_cast<const char *>(payload), len));
            return 0;
        };
        const std::string out = capture_stdout([&] { EXPECT_EQ(1, qel_dt_dump_file(b.name(), cb, &seen, copy)); });
        EXPECT_EQ(std::vector<std::string>{"after"}, seen);
        // The entry's header line is still printed, with its old count of two, and the marker
        // stands where the payload would be.
        EXPECT_TRUE(std::regex_search(
            out, std::regex("\\[ofs=x0000 st=U blocks=2 seq=x[0-9a-f]+\\] \\*+ OVERWRITTEN ENTRY \\*+\n")))
            << out;
    }
}

// ---- Tracepoint list -------------------------------------------------------

TEST(TraceTpListDump, ListsEntriesAndHistograms) {
    TestBuffer b("dump.tplist");
    ASSERT_EQ(0, b.rc());
    static int32_t id = QEL_DT_TP_INIT;
    // The format is 12 characters long and takes 2 arguments, the numbers looked for below. The
    // mask 31 reads from the right, one hex digit per argument: 1 for the integer, 3 for the
    // string.
    ASSERT_EQ(0, _qel_dt_log_filter_adv(nullptr, b.get(), 0, 0, 0, 0, &id, "tpdump %d %s", 1, "x"));
    EXPECT_IN_CHILD({
        const std::string out = capture_stdout([] { qel_dt_tp_list_dump(); });
        char line[96];
        std::snprintf(line, sizeof line, "\n%04d  12  2 0000000000000031 tpdump %%d %%s\n", id);
        EXPECT_NE(std::string::npos, out.find(line)) << out;
        EXPECT_EQ(0u, out.find("TPID LEN A#       MASK*      Format-string\n"));
        EXPECT_NE(std::string::npos, out.find("--- End dump ---\n"));
        EXPECT_NE(std::string::npos, out.find("Max tracepoint definitions capacity: 5000\n"));
        EXPECT_NE(std::string::npos, out.find("Format string length distribution\n  0.. 31:"));
        EXPECT_NE(std::string::npos, out.find("Argument count distribution\n  0..  3:"));
    });
}

}  // namespace
