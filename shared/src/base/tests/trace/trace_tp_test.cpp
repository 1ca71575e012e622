// The tracepoint list: format analysis, registration, lookups, tags, and
// entries shared between processes.
#include <gtest/gtest.h>

#include <qel/qel_shm.h>
#include <qel/qel_trace.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "shm_root.h"
#include "test_support.h"
#include "trace_buffer.h"
#include "trace_test_util.h"

namespace {

using namespace qel::trace;

using qel::test::TestBuffer;
using qel::test::unique_name;

// Sends formats through the trace writer and checks what lands in the tracepoint list, the call
// site's id and the buffer's counters. A call site starts with QEL_DT_TP_INIT in its id; the first
// write replaces that with the index of a list entry, or with QEL_DT_TP_REFUSED, and later writes
// go by the id. The list is reached through an open buffer, so a test opens one before it looks at
// entries. Tests that leave the list full or half updated run in a child with a root of its own,
// and the last ones share one list between several processes.
[[maybe_unused]] auto *const g_env = qel::test::ShmRootEnvironment::instance();

// Room to spare for every record these tests write.
constexpr uint32_t kRoomy = 0x4000;

// Stands in for a call site: id is read and updated through the pointer, so passing the same
// variable again repeats the same site, and a variable reset to QEL_DT_TP_INIT acts as a new one.
// rec_word is the number of conversions the format must at least have; 0 asks for none.
int vtrace(qel_dt_buffer *b, uint32_t rec_word, int32_t *id, int extended, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = _qel_dt_vlog_trace(b, rec_word, 0, id, extended, fmt, ap);
    va_end(ap);
    return rc;
}

// Calls the writer with 17 arguments that fit every kind: on x86-64 each
// one takes an 8-byte slot, so a 32-bit or 64-bit read takes its low bits,
// and as a string or address it points at zeros.
alignas(16) const char g_zeros[32] = {};
int trace_any(qel_dt_buffer *b, int32_t *id, int extended, const char *fmt) {
    // The longest format in the table has 17 conversions, so 17 pointers cover it. The 32 zero
    // bytes are enough for the widest thing read through one of them, a 16-byte IPv6 address, and
    // a string ends at its first byte.
    const void *p = g_zeros;
    return vtrace(b, 0, id, extended, fmt, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p, p);
}

// Needs an open buffer: without one qel_dt_tp_list_get() may return null, which is dereferenced
// here.
uint32_t in_use() { return load_word(qel_dt_tp_list_get()->in_use); }

// Packs the kind of argument i into bits 4i to 4i+3, so {a, b, c} becomes a | b << 4 | c << 8. At
// most 16 kinds fit; a 17th would shift by 64, which is undefined.
constexpr uint64_t kinds(std::initializer_list<uint32_t> k) {
    uint64_t v = 0;
    int i = 0;
    for (uint32_t x : k) v |= uint64_t(x) << (4 * i++);
    return v;
}

// ---- Format analysis ------------------------------------------------------

struct FormatCase {
    const char *format;
    int extended;
    // The writer's return code. When it is not 0 no entry is made, and the three values below are
    // not compared.
    int rc;
    uint32_t argc;
    uint64_t kinds;  // arguments 0-15, 4 bits each
    // Bytes of the values stored directly: 4 for a 32-bit value or an IPv4 address passed by
    // value, 8 for a 64-bit value, none for strings and for addresses behind a pointer. "%s %d %s
    // %lu" gives 0 + 4 + 0 + 8 = 12.
    uint32_t fixed;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, AnalysedAsTheEntryDescribes) {
    TestBuffer b(unique_name("fmt"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    const FormatCase &c = GetParam();
    int32_t id = QEL_DT_TP_INIT;
    uint32_t dropped = b.hdr()->dropped;
    EXPECT_EQ(trace_any(b.get(), &id, c.extended, c.format), c.rc);
    // A refusal has to mark the call site and count one drop; there is no entry to look at after
    // that.
    if (c.rc != 0) {
        EXPECT_EQ(id, QEL_DT_TP_REFUSED);
        EXPECT_EQ(b.hdr()->dropped, dropped + 1);
        return;
    }
    ASSERT_GE(id, 0);
    // A null list means the list this process has mapped.
    const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, id);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(qel_dt_check_int_tp(e));
    EXPECT_STREQ(e->format, c.format);
    EXPECT_EQ(e->fmt_len, strlen(c.format));
    EXPECT_EQ(e->argc, c.argc);
    // The low word holds arguments 0-7 and the high word 8-15, so only the case with 16
    // conversions reaches the last bits of both.
    EXPECT_EQ(e->kinds_lo, uint32_t(c.kinds));
    EXPECT_EQ(e->kinds_hi, uint32_t(c.kinds >> 32));
    EXPECT_EQ(e->fixed_bytes, c.fixed);
    EXPECT_EQ(e->extended, c.extended);
    EXPECT_EQ(e->reserved, 0);
}

// V4P and V4 differ in how the address is passed: "%p{ipv4}" takes a pointer to its bytes,
// "%u{ipv4}" the 32-bit value itself.
constexpr uint32_t I32 = QEL_DT_KIND_INT32, I64 = QEL_DT_KIND_INT64, STR = QEL_DT_KIND_STRING,
                   V4P = QEL_DT_KIND_IPV4_PTR, V6P = QEL_DT_KIND_IPV6_PTR,
                   MAC = QEL_DT_KIND_MAC_PTR, V4 = QEL_DT_KIND_IPV4_VAL;

// Only l and ll make an integer 64 bits wide; hh, h, j, t and z are all expected as 4-byte values.
// The extended flag turns a bare %i into an IPv4 value and admits %P and %e, which are refused
// without it. Too many conversions give 7, a conversion that cannot be handled gives 22, and one
// bad conversion refuses the whole format even after good ones.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(
        FormatCase{"no conversions", 0, 0, 0, 0, 0},
        FormatCase{"100%% done %%", 0, 0, 0, 0, 0},
        FormatCase{"%d %u %x %X %o %i", 0, 0, 6, kinds({I32, I32, I32, I32, I32, I32}), 24},
        FormatCase{"%ld %lld %lu %llx", 0, 0, 4, kinds({I64, I64, I64, I64}), 32},
        FormatCase{"%hhd %hd %jd %td %zu", 0, 0, 5, kinds({I32, I32, I32, I32, I32}), 20},
        FormatCase{"%-08.3d|%+d|%#x|% d|%'d|%/d", 0, 0, 6, kinds({I32, I32, I32, I32, I32, I32}), 24},
        FormatCase{"%p %s", 0, 0, 2, kinds({I64, STR}), 8},
        FormatCase{"%p{ipv4} %p{ipv6} %p{mac} %u{ipv4} %i{ipv4}", 0, 0, 5,
                   kinds({V4P, V6P, MAC, V4, V4}), 8},
        FormatCase{"%s %d %s %lu", 0, 0, 4, kinds({STR, I32, STR, I64}), 12},
        FormatCase{"ext %i %P %e %d", 1, 0, 4, kinds({V4, V6P, MAC, I32}), 8},
        FormatCase{"%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 0, 0, 16,
                   kinds({I32, I32, I32, I32, I32, I32, I32, I32, I32, I32, I32, I32, I32, I32,
                          I32, I32}),
                   64},
        FormatCase{"%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 0, 7, 0, 0, 0},
        FormatCase{"", 0, 22, 0, 0, 0},
        FormatCase{"%f", 0, 22, 0, 0, 0},
        FormatCase{"%Lf", 0, 22, 0, 0, 0},
        FormatCase{"%c", 0, 22, 0, 0, 0},
        FormatCase{"%n", 0, 22, 0, 0, 0},
        FormatCase{"%*d", 0, 22, 0, 0, 0},
        FormatCase{"%1$d", 0, 22, 0, 0, 0},
        FormatCase{"%ls", 0, 22, 0, 0, 0},
        FormatCase{"%lp", 0, 22, 0, 0, 0},
        FormatCase{"%P", 0, 22, 0, 0, 0},
        FormatCase{"%e", 0, 22, 0, 0, 0},
        FormatCase{"%u{mac}", 0, 22, 0, 0, 0},
        FormatCase{"%i{ipv6}", 1, 22, 0, 0, 0},
        FormatCase{"dangling %", 0, 22, 0, 0, 0},
        FormatCase{"dangling %l", 0, 22, 0, 0, 0},
        FormatCase{"fine %d then %q", 0, 22, 0, 0, 0}));

// ---- Long formats -----------------------------------------------------------

struct LongCase {
    const char *what;
    std::string format;
    uint32_t argc;
    uint32_t kinds_lo;
};

class LongFormatTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongFormatTest, StoredAsItsHeadAndTruncatedTag) {
    TestBuffer b(unique_name("long"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    const LongCase &c = GetParam();
    // A shorter format would be stored whole and would not reach the truncation under test.
    ASSERT_GT(c.format.size(), 127u);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(trace_any(b.get(), &id, 0, c.format.c_str()), 0);
    const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, id);
    ASSERT_NE(e, nullptr);
    // 115 characters of the format plus the 11 of the tag make the 126 expected as length.
    EXPECT_EQ(std::string(e->format), c.format.substr(0, 115) + "<truncated>");
    EXPECT_EQ(e->fmt_len, 126u);
    // Only conversions complete within the kept head are arguments.
    EXPECT_EQ(e->argc, c.argc);
    EXPECT_EQ(e->kinds_lo, c.kinds_lo);
}

// The cases are built around the cut after character 115. In head_only, 2 + 110 + 3 = 115, so %lu
// just fits and the later %s is lost. In cut_in_conversion %lu starts at offset 113, only "%l" is
// kept, and it is not counted. In cut_in_tag "%p" ends exactly at the cut and its tag is gone, so
// the argument becomes a plain 64-bit pointer value instead of an IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Long, LongFormatTest,
    ::testing::Values(
        LongCase{"plain", std::string(200, 'a'), 0, 0},
        LongCase{"head_only", "%d" + std::string(110, 'a') + "%lu" + std::string(85, 'b') + "%s", 2,
                 uint32_t(kinds({I32, I64}))},
        LongCase{"cut_in_conversion", "%d" + std::string(111, 'a') + "%lu" + std::string(30, 'b'),
                 1, uint32_t(kinds({I32}))},
        LongCase{"cut_in_tag", "%d" + std::string(111, 'a') + "%p{ipv6}" + std::string(30, 'b'), 2,
                 uint32_t(kinds({I32, I64}))}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- Registration -----------------------------------------------------------

TEST(TpRegistration, RefusedFormatStaysRefusedAtItsCallSite) {
    TestBuffer b(unique_name("refused"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    uint32_t used = in_use();
    qel_dt_tracepoint_id id = QEL_DT_TP_INIT;
    EXPECT_EQ(vtrace(b.get(), 0, &id, 0, "%f", 1.5), 22);
    EXPECT_EQ(id, QEL_DT_TP_REFUSED);
    EXPECT_EQ(vtrace(b.get(), 0, &id, 0, "%f", 1.5), 22);
    EXPECT_EQ(vtrace(b.get(), 0, &id, 0, "now fine %d", 1), 22);  // the id decides
    // Each of the three calls counts as a drop, also those turned away by the id alone.
    EXPECT_EQ(b.hdr()->dropped, 3u);
    EXPECT_EQ(b.hdr()->written_lo, 0u);
    EXPECT_EQ(in_use(), used);
}

TEST(TpRegistration, FewerConversionsThanTheRecordWordAsksAreRefused) {
    TestBuffer b(unique_name("recword"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    EXPECT_EQ(vtrace(b.get(), 3, &id, 0, "two %d %d", 1, 2), 7);
    EXPECT_EQ(id, QEL_DT_TP_REFUSED);
    // Without the reset the id would still say refused, and the next call would fail whatever its
    // record word.
    id = QEL_DT_TP_INIT;
    EXPECT_EQ(vtrace(b.get(), 2, &id, 0, "two %d %d", 1, 2), 0);
    EXPECT_GE(id, 0);
}

TEST(TpRegistration, SameTextSharesAnIdAndExtendedFlagSeparates) {
    TestBuffer b(unique_name("same"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    int32_t a = QEL_DT_TP_INIT, again = QEL_DT_TP_INIT, ext = QEL_DT_TP_INIT;
    ASSERT_EQ(vtrace(b.get(), 0, &a, 0, "shared %i", 5), 0);
    // Taken after the first registration, so that any entry added by the second call shows up.
    uint32_t used = in_use();
    // A second id variable makes this a new call site, so the match has to come from the text and
    // not from a remembered id.
    ASSERT_EQ(vtrace(b.get(), 0, &again, 0, "shared %i", 6), 0);
    EXPECT_EQ(again, a);
    EXPECT_EQ(in_use(), used);
    // The flag has to be part of the comparison because it changes what the same text means: %i is
    // a plain integer in one entry and an IPv4 address in the other.
    ASSERT_EQ(vtrace(b.get(), 0, &ext, 1, "shared %i", 7), 0);
    EXPECT_NE(ext, a);
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, ext)->kinds_lo, V4);
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, a)->kinds_lo, I32);
}

TEST(TpLookup, IdsOutsideThoseInUseGiveNull) {
    TestBuffer b(unique_name("bounds"), kRoomy);
    ASSERT_EQ(b.rc(), 0);
    int32_t id = QEL_DT_TP_INIT;
    ASSERT_EQ(vtrace(b.get(), 0, &id, 0, "bounds %d", 1), 0);
    qel_dt_tp_list *list = qel_dt_tp_list_get();
    ASSERT_NE(list, nullptr);
    const int32_t n = int32_t(in_use());
    ASSERT_GT(n, id);
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, n - 1), &list->entries[n - 1]);
    EXPECT_EQ(qel_dt_get_int_tp(list, id), &list->entries[id]);
    for (int32_t bad : {n, n + 1, -1, -2, QEL_DT_TP_CAPACITY, QEL_DT_TP_CAPACITY + 1, INT32_MIN})
        EXPECT_EQ(qel_dt_get_int_tp(nullptr, bad), nullptr) << bad;

    // An entry in use count that another process wrote too large is bounded
    // by the capacity; an entry claimed but not yet published is not handed out.
    uint32_t saved = list->in_use;
    // With the count this high, id n passes the count check, and only the state of the entry
    // itself can keep it from being handed out.
    list->in_use = 0xffffffff;
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, QEL_DT_TP_CAPACITY), nullptr);
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, n), nullptr);  // free entry
    list->entries[n].fmt_len = 0xffffffff;               // being filled
    EXPECT_EQ(qel_dt_get_int_tp(nullptr, n), nullptr);
    // The list outlives this test, so the entry is made free again and the count put back.
    list->entries[n].fmt_len = 0;
    list->in_use = saved;
}

// The good entry sits on every upper limit at once, and each case then breaks one rule by one
// step. The limit on fixed_bytes follows argc at 8 bytes an argument: 16 arguments allow 128,
// while 2 allow 16, so 17 fails.
TEST(TpLookup, CheckIntTpBoundsEveryField) {
    qel_dt_tp_entry good{};
    good.fmt_len = 128;
    good.argc = 16;
    good.fixed_bytes = 128;
    EXPECT_TRUE(qel_dt_check_int_tp(&good));
    EXPECT_FALSE(qel_dt_check_int_tp(nullptr));
    struct {
        const char *what;
        void (*spoil)(qel_dt_tp_entry &);
    } cases[] = {
        {"length", [](qel_dt_tp_entry &e) { e.fmt_len = 129; }},
        {"argc", [](qel_dt_tp_entry &e) { e.argc = 17; }},
        {"reserved", [](qel_dt_tp_entry &e) { e.reserved = 1; }},
        {"fixed", [](qel_dt_tp_entry &e) { e.argc = 2, e.fixed_bytes = 17; }},
    };
    for (auto &c : cases) {
        qel_dt_tp_entry e = good;
        c.spoil(e);
        EXPECT_FALSE(qel_dt_check_int_tp(&e)) << c.what;
    }
}

// The kind reported for {ipv4} is the by-value one, although the same tag after %p gives the
// pointer kind. The kind pointer may be null, and an index equal to the count gives null.
TEST(TpTags, ThreeTagsWithTheirKinds) {
    EXPECT_EQ(qel_dt_tag_count(), 3u);
    uint32_t kind = 0;
    EXPECT_STREQ(qel_dt_get_tag(0, &kind), "{ipv4}");
    EXPECT_EQ(kind, V4);
    EXPECT_STREQ(qel_dt_get_tag(1, &kind), "{ipv6}");
    EXPECT_EQ(kind, V6P);
    EXPECT_STREQ(qel_dt_get_tag(2, nullptr), "{mac}");
    EXPECT_EQ(qel_dt_get_tag(3, &kind), nullptr);
}

// The list is machine-wide: a test that fills it or writes it by hand runs
// in a child under a root of its own, with a buffer there.
template <class Body>
void with_own_list(const char *buffer_name, Body &&body) {
    // The root is set up before the buffer so that buffer and list are created under it, and it is
    // destroyed after the buffer. A list already mapped when the child starts would belong to the
    // old root, hence the first check.
    EXPECT_IN_CHILD({
        ASSERT_EQ(qel_dt_tp_list_get(), nullptr) << "a handle of an earlier test is still open";
        qel::test::ShmRoot own_root;
        TestBuffer b(buffer_name, kRoomy);
        ASSERT_EQ(b.rc(), 0);
        body(b);
    });
}

TEST(TpList, FullListRefusesNewFormatsWith28) {
    with_own_list("full", [](TestBuffer &b) {
        // Zeroed, so argc and the kinds describe a format without conversions; that is what lets
        // the writer match "full4321" further down.
        qel_dt_tp_entry e{};
        for (int i = 0; i < QEL_DT_TP_CAPACITY; ++i) {
            e.fmt_len = uint32_t(snprintf(e.format, sizeof e.format, "full%d", i));
            // Index and id agree only because the list starts out empty.
            ASSERT_EQ(qel_dt_add_tp_to_list(&e), i);
        }
        EXPECT_EQ(in_use(), uint32_t(QEL_DT_TP_CAPACITY));
        e.fmt_len = uint32_t(snprintf(e.format, sizeof e.format, "one more"));
        EXPECT_EQ(qel_dt_add_tp_to_list(&e), -1);
        int32_t id = QEL_DT_TP_INIT;
        // The failed add reaches the caller as 28, and the call site is marked refused just as for
        // a malformed format.
        EXPECT_EQ(vtrace(b.get(), 0, &id, 0, "new %d", 1), 28);
        EXPECT_EQ(id, QEL_DT_TP_REFUSED);
        EXPECT_EQ(b.hdr()->dropped, 1u);
        int32_t known = QEL_DT_TP_INIT;
        EXPECT_EQ(vtrace(b.get(), 0, &known, 0, "full4321"), 0);  // found, not added
        EXPECT_EQ(known, 4321);
    });
}

// A writer that published an entry and was stopped before counting it
// (preempted, or killed there) leaves an entry that the next writer of the
// same format is handed: that id resolves, and the record is written.
TEST(TpList, EntryPublishedButNotYetCountedIsUsable) {
    with_own_list("uncounted", [](TestBuffer &b) {
        // The other writer's two steps, the second left out: the entry of
        // a format without conversions, published but not counted.
        const char text[] = "uncounted entry";
        qel_dt_tp_list *list = qel_dt_tp_list_get();
        const uint32_t next = in_use();
        qel_dt_tp_entry &slot = list->entries[next];
        std::memcpy(slot.format, text, sizeof text);
        // The length is what publishes the entry, so it is stored last and with release order: a
        // reader that sees it also sees the text.
        shared_word(slot.fmt_len).store(uint32_t(sizeof text - 1), std::memory_order_release);
        ASSERT_EQ(in_use(), next);
        int32_t id = QEL_DT_TP_INIT;
        EXPECT_EQ(vtrace(b.get(), 0, &id, 0, text), 0);
        EXPECT_EQ(id, int32_t(next));
        // Ids at or past the count give null, so this also shows that the second writer moved the
        // count past the entry.
        EXPECT_NE(qel_dt_get_int_tp(nullptr, id), nullptr);
        EXPECT_EQ(b.hdr()->dropped, 0u);
        EXPECT_EQ(b.hdr()->rec_counter, 1u);
    });
}

// ---- Across processes -------------------------------------------------------

TEST(TpList, IdsWrittenByOneProcessResolveInAnother) {
    ASSERT_EQ(qel_dt_tp_list_get(), nullptr);  // the child maps the list itself
    std::string name = unique_name("xproc");
    const char *formats[] = {"child one %d", "child two %s %s", "child three %p{mac}"};
    EXPECT_IN_CHILD({
        qel_dt_buffer *h = nullptr;
        ASSERT_EQ(qel_dt_buffer_init(&h, name.c_str(), 0, 1000), 0);
        int32_t ids[3] = {QEL_DT_TP_INIT, QEL_DT_TP_INIT, QEL_DT_TP_INIT};
        const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(vtrace(h, 0, &ids[0], 0, formats[0], 1), 0);
        ASSERT_EQ(vtrace(h, 0, &ids[1], 0, formats[1], "a", "b"), 0);
        ASSERT_EQ(vtrace(h, 0, &ids[2], 0, formats[2], mac), 0);
        ASSERT_EQ(qel_dt_buffer_close(&h), 0);
    });
    qel_dt_buffer *h = nullptr;
    ASSERT_EQ(qel_dt_buffer_open(&h, name.c_str()), 0);
    // Each of the three records is small enough for one 64-byte block (payloads of 4, 4 and 6
    // bytes), so record number and block number are the same.
    for (uint32_t block = 0; block < 3; ++block) {
        RecordHeader rh;
        std::memcpy(&rh, block_data(h->seg, valid_blocks(h->seg), block), sizeof rh);
        const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, int32_t(rh.tp_id));
        ASSERT_NE(e, nullptr) << block;
        EXPECT_STREQ(e->format, formats[block]);
    }
    EXPECT_EQ(qel_dt_buffer_destroy(&h), 0);
}

// Writers in several processes register formats while this process reads
// the list: every entry it is handed is complete.
TEST(TpList, ConcurrentRegistrationNeverShowsHalfWrittenEntries) {
    TestBuffer b(unique_name("race"), 0x10000);
    ASSERT_EQ(b.rc(), 0);
    constexpr int kProcs = 4, kFormats = 400;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint32_t n = std::min(in_use(), uint32_t(QEL_DT_TP_CAPACITY));
            for (uint32_t id = 0; id < n; ++id) {
                const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, int32_t(id));
                // Null means an entry not yet published; entries of other tests are told apart by
                // their first letter.
                if (e == nullptr || e->format[0] != 'w') continue;
                seen.fetch_add(1);
                // A half-written entry would show as a length that disagrees with the text or as
                // missing argument data. The formats take one %d and one %s, hence 2 arguments and
                // 4 fixed bytes.
                if (!qel_dt_check_int_tp(e) || strnlen(e->format, 128) != e->fmt_len ||
                    e->argc != 2 || e->kinds_lo != uint32_t(kinds({I32, STR})) ||
                    e->fixed_bytes != 4)
                    bad.fetch_add(1);
            }
        }
    });
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kFormats; ++i) {
                char fmt[64];
                // The process number keeps the texts of different writers apart, so every call has
                // to add an entry.
                snprintf(fmt, sizeof fmt, "w%d-%d value %%d name %%s", p, i);
                // A fresh id for each format; a kept one would send later formats to the first
                // entry.
                int32_t id = QEL_DT_TP_INIT;
                if (vtrace(b.get(), 0, &id, 0, fmt, i, "x") != 0) ++failures;
            }
            // Leaves without running exit handlers or flushing output buffers copied from the
            // parent.
            _exit(failures == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Set only after all writers have ended, so the reader runs alongside the whole registration.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Guards against a reader that met no entry and so found nothing wrong.
    EXPECT_GT(seen.load(), 0);
    // Every format got its own entry, each published with its text.
    std::vector<std::string> texts;
    for (uint32_t id = 0; id < in_use(); ++id) {
        const qel_dt_tp_entry *e = qel_dt_get_int_tp(nullptr, int32_t(id));
        if (e != nullptr && e->format[0] == 'w') texts.emplace_back(e->format);
    }
    // Sorting puts equal texts side by side, which std::unique needs to find them. The total must
    // be 4 * 400 = 1600: a lost entry lowers it, a doubled one raises it.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts.size(), size_t(kProcs * kFormats));
    EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace
