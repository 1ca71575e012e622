// Packets: layout, head and tail, layer offsets, duplicates, the Linux glue,
// parameters and trace levels.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace qel::test;

// Nothing reads this pointer. It exists for the call that initialises it, which runs during static
// initialisation, ahead of the test bodies.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

// Gives the packet's own address as a byte pointer, so that positions inside the block can be
// checked in bytes rather than in units of the struct.
uint8_t *block_of(qel_pak *p) { return reinterpret_cast<uint8_t *>(p); }

// What a new packet holds, whatever its block held before.
void expect_fresh(qel_pak *p, uint64_t length) {
    // The datagram starts 113 bytes into the block plus the headroom, which is 96 unless
    // parameters were registered: 113 + 96 = 209. The PakParams cases repeat the sum with
    // headrooms of 200, 0 and 512.
    EXPECT_EQ(block_of(p) + 209, p->datagram_start);
    // last_usable is inclusive. A length of 100 puts it at datagram_start + 99, so a fresh packet
    // has no room at its tail until something is trimmed.
    EXPECT_EQ(p->datagram_start + length - 1, p->last_usable);
    EXPECT_EQ(length, p->datagram_size);
    EXPECT_EQ((std::vector<uint64_t>{0, 0, 0, 0}), offsets_of(p));
    EXPECT_EQ(nullptr, p->next);
    EXPECT_EQ(0u, p->on_queue);
    EXPECT_EQ(0u, p->proto_id);
    EXPECT_EQ(0u, p->priority);
    EXPECT_EQ(0u, p->if_input);
    EXPECT_EQ(0u, p->if_output);
    EXPECT_TRUE(qel_queue_empty(&p->contexts));
    EXPECT_EQ(0u, p->contexts.maximum);
}

TEST(PakBuffer, FreshPacketStartsHeadroomPastTheHeaderFields) {
    PakPtr p = make_pak(100);
    ASSERT_NE(nullptr, p);
    expect_fresh(p.get(), 100);
}

// Returned blocks are taken again by later gets (on this thread or,
// returned there, on another): each comes back as a new packet.
TEST(PakBuffer, ReusedBlocksStartAsNewPackets) {
    // Leaves a trace in the fields a reused block could carry over. The length must be over 50:
    // after 20 bytes are trimmed, a transport offset of 30 still has to lie inside the datagram. A
    // failing ASSERT leaves just this lambda, not the test.
    auto dirty = [](qel_pak *p) {
        // The fill comes before the trim, while datagram_size still covers the whole requested
        // length.
        std::memset(p->datagram_start, 0xA5, p->datagram_size);
        p->proto_id = p->priority = 7;
        p->if_input = p->if_output = 9;
        p->contexts.maximum = 3;
        // This leaves the size 20 short of the length, and the next line leaves a nonzero offset.
        // expect_fresh would catch either one on the next packet from the block.
        ASSERT_EQ(0u, qel_pak_trim_head(p, 20));
        ASSERT_EQ(0u, qel_pak_set_offset(p, QEL_PAK_OFFSET_TRANSPORT, 30));
    };
    for (uint64_t length : {uint64_t(100), uint64_t(1500), uint64_t(65535)}) {
        SCOPED_TRACE(length);
        // The packets in held go back at the end of a round, still dirty, so the second and third
        // rounds can be served from blocks that were really used.
        for (int round = 0; round < 3; ++round) {
            std::vector<PakPtr> held;
            for (int i = 0; i < 8; ++i) {
                held.push_back(make_pak(length));
                expect_fresh(held.back().get(), length);
                dirty(held.back().get());
            }
        }
        // Given back on another thread, taken there.
        std::thread([&] {
            // These four are dirtied without a freshness check; they are here to give this thread
            // used blocks of its own. SCOPED_TRACE works per thread, so a failure in here does not
            // show the length.
            std::vector<PakPtr> held;
            for (int i = 0; i < 4; ++i) {
                held.push_back(make_pak(length));
                dirty(held.back().get());
            }
            // The packets must go back before the next get, otherwise that get could not be served
            // from one of them.
            held.clear();
            PakPtr again = make_pak(length);
            expect_fresh(again.get(), length);
        }).join();
    }
}

TEST(PakBuffer, LengthsOutsideOneTo65535AreRefused) {
    qel_pak *p = nullptr;
    // 0 and 65536 sit just outside the range. UINT64_MAX would wrap to a small number if the
    // block's extra bytes were added to it before the range check.
    for (uint64_t length : {uint64_t(0), uint64_t(65536), UINT64_MAX}) {
        // The record runs the reason and the operation's name together with no space, so "invalid
        // arguments" and "alloc" make "invalid argumentsalloc". Expected texts throughout have
        // this shape.
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsalloc"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_get_buffer(length, &p)); }))
            << length;
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_EQ(kInvalid, qel_pak_get_buffer(10, nullptr));
    PakPtr largest = make_pak(65535);
    EXPECT_EQ(65535u, largest->datagram_size);
}

// One step of a case: an operation with its offset type and two arguments.
enum class Op { AddHead, TrimHead, AddTail, TrimTail, SetOffset, Adjust, Write, Read, U32Get, Checksum, Dup };

// type picks the layer an offset counts from, and a is the amount or offset. b is the byte count
// for Write, Read and Checksum and is ignored by the other operations. A step that names just its
// operation, such as Dup, leaves the rest at 0.
struct Step {
    Op op;
    uint32_t type = 0;
    uint64_t a = 0;
    uint64_t b = 0;
};

// Runs a step; count gets the bytes copied (write, read).
uint32_t apply(qel_pak *p, const Step &s, uint64_t &count) {
    // The source is built once and holds 1, 2, up to 255 and then 0, as the byte wraps. A Write
    // step may ask for at most 256 bytes, or the copy could run past this vector.
    static const std::vector<uint8_t> src = [] {
        std::vector<uint8_t> v(256);
        std::iota(v.begin(), v.end(), uint8_t(1));
        return v;
    }();
    // A Read step has the same limit of 256 bytes, because b is passed on unchecked as the size of
    // this buffer.
    std::vector<uint8_t> dst(256);
    switch (s.op) {
    case Op::AddHead: return qel_pak_add_head(p, s.a);
    case Op::TrimHead: return qel_pak_trim_head(p, s.a);
    case Op::AddTail: return qel_pak_add_tail(p, s.a);
    case Op::TrimTail: return qel_pak_trim_tail(p, s.a);
    case Op::SetOffset: return qel_pak_set_offset(p, s.type, s.a);
    // The table stores a signed move as uint64_t. The cast turns it back, so uint64_t(-10), which
    // is 2^64 - 10, arrives as -10.
    case Op::Adjust: return qel_pak_adjust_offset(p, s.type, int64_t(s.a));
    case Op::Write: return qel_pak_write(p, s.type, s.a, src.data(), s.b, &count);
    case Op::Read: return qel_pak_read(p, s.type, s.a, dst.data(), s.b, &count);
    case Op::U32Get: {
        uint32_t v = 0;
        return qel_pak_uint32_get(p, s.type, s.a, &v);
    }
    case Op::Checksum: {
        uint16_t sum = 0;
        return qel_pak_checksum(p, s.type, s.a, s.b, &sum);
    }
    case Op::Dup: {
        qel_pak *d = nullptr;
        const uint32_t rc = qel_pak_duplicate(p, &d);
        // The copy is given back at once, so a Dup case judges the result code and the state of
        // the original packet. What the copy holds is checked in a test further down.
        if (rc == 0) qel_pak_return_buffer(&d);
        return rc;
    }
    }
    // Each Op has a case that returns, so this line just gives the function a value on its last
    // path.
    return ~0u;
}

// Used to provoke wrapped sums. With a layer at 10, an offset of kNeg - 5 is 2^64 - 6, and the sum
// wraps to 4. That looks like a place inside the datagram, so the operation has to notice the wrap
// and not just compare the sum with the size.
constexpr uint64_t kNeg = UINT64_MAX;  // a step argument of -1, and 2^64 - 1

// One row of the table: make a packet, run the setup, run one step and compare everything after
// it. The rows fill the fields by position, so reordering the fields means reordering the rows.
struct EdgeCase {
    const char *name;
    uint64_t length;
    // These steps must all succeed. One that is refused ends the test before the step under test
    // runs.
    std::vector<Step> setup;
    Step step;
    // kNoMem means the block has no room on that side, kInvalid that the arguments or the
    // resulting size are out of range. A datagram of 65500 has 96 bytes of headroom, so adding 36
    // fails on the size limit (65536), not on room. Adding 2^64 - 1 to 100 must give kNoMem,
    // although the sum would wrap to a harmless-looking 99.
    uint32_t rc;
    // For a refused step, size and offsets repeat the state the setup left, which shows that a
    // refusal changes neither.
    uint64_t size;
    // Indexed by offset type: datagram, network, transport, application. The first entry is 0 in
    // all rows, since the other three are counted from the datagram's start.
    std::vector<uint64_t> offsets;
    // A single step can write more than one record. Duplicating an empty datagram first gives the
    // refusal of a zero-length alloc, then the one from dup itself.
    std::vector<std::string> records;  // "{pak}" stands for the packet
    // A copy is cut at the datagram's end: writing 20 bytes at 90 of 100 copies 10, and reading 20
    // at 39 past a layer at 60 starts at 99 and copies 1.
    uint64_t count = 0;                // bytes a successful write or read copied
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

// The table is built before the packet exists, so a row cannot hold its address. This fills it in
// at run time and adds the common prefix. The 5 is the length of "{pak}", and the first occurrence
// alone is replaced.
std::string with_pak(std::string text, const qel_pak *p) {
    const size_t at = text.find("{pak}");
    if (at != std::string::npos) text.replace(at, 5, ptr(p));
    return "QEL-PAK-ERROR: " + text;
}

class PakEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PakEdge, StepGivesResultSizeOffsetsAndRecords) {
    const EdgeCase &c = GetParam();
    PakPtr p = make_pak(c.length);
    ASSERT_NE(nullptr, p);
    uint64_t count = 0;
    for (const Step &s : c.setup) ASSERT_EQ(0u, apply(p.get(), s, count));
    // Reset after the setup, so that a count left by an earlier step, or never written by this
    // one, cannot pass for the expected number.
    count = ~0ull;
    // The capture wraps the tested step alone, which keeps records from the setup out of the
    // comparison.
    const std::vector<std::string> records =
        errors_of([&] { EXPECT_EQ(c.rc, apply(p.get(), c.step, count)); });
    EXPECT_EQ(c.size, p->datagram_size);
    EXPECT_EQ(c.offsets, offsets_of(p.get()));
    std::vector<std::string> expected;
    for (const std::string &r : c.records) expected.push_back(with_pak(r, p.get()));
    EXPECT_EQ(expected, records);
    // apply hands count to Write and Read alone, and a refused copy promises no value, so other
    // outcomes are not compared.
    if (c.rc == 0 && (c.step.op == Op::Write || c.step.op == Op::Read)) {
        EXPECT_EQ(c.count, count);
    }
}

// Also the result when trimming drops a layer. With the application layer at 90, cutting 10 from
// the tail of 100 leaves a size of 90, so the layer is no longer inside and falls back to 0.
const std::vector<uint64_t> kZero{0, 0, 0, 0};

// Adding at the head moves all three layers, unset ones too: 0 becomes 96. Trimming 20 there turns
// layers at 10 and 50 into 0 and 30. Emptying a datagram and adding 5 at the head puts the layers
// at 5, equal to the size. set_offset refuses such a position, but duplicate must accept it, and
// adjusting by -5 must lead back to 0. The row names become test names, so they must be unique and
// use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PakEdge,
    ::testing::Values(
        EdgeCase{"add_head_whole_headroom", 100, {}, {Op::AddHead, 0, 96}, 0, 196, {0, 96, 96, 96}, {}},
        EdgeCase{"add_head_past_headroom", 100, {{Op::AddHead, 0, 96}}, {Op::AddHead, 0, 1}, kNoMem, 196,
                 {0, 96, 96, 96}, {"memory allocation failurepak add head"}},
        EdgeCase{"add_head_2_64_minus_1", 100, {}, {Op::AddHead, 0, kNeg}, kNoMem, 100, kZero,
                 {"memory allocation failurepak add head"}},
        EdgeCase{"add_head_up_to_65535", 65500, {}, {Op::AddHead, 0, 35}, 0, 65535, {0, 35, 35, 35}, {}},
        EdgeCase{"add_head_past_65535", 65500, {}, {Op::AddHead, 0, 36}, kInvalid, 65500, kZero,
                 {"invalid argumentsadd head"}},
        EdgeCase{"add_tail_fresh", 100, {}, {Op::AddTail, 0, 1}, kNoMem, 100, kZero,
                 {"memory allocation failurepak add tail"}},
        EdgeCase{"add_tail_what_trim_gave", 100, {{Op::TrimTail, 0, 10}}, {Op::AddTail, 0, 10}, 0, 100, kZero, {}},
        EdgeCase{"add_tail_past_trim", 100, {{Op::TrimTail, 0, 10}}, {Op::AddTail, 0, 11}, kNoMem, 90, kZero,
                 {"memory allocation failurepak add tail"}},
        EdgeCase{"add_tail_past_65535", 65535, {{Op::TrimTail, 0, 10}, {Op::AddHead, 0, 10}},
                 {Op::AddTail, 0, 10}, kInvalid, 65535, {0, 10, 10, 10}, {"invalid argumentsadd tail"}},
        EdgeCase{"add_tail_2_64_minus_1", 100, {{Op::TrimTail, 0, 10}}, {Op::AddTail, 0, kNeg}, kNoMem, 90,
                 kZero, {"memory allocation failurepak add tail"}},
        EdgeCase{"trim_head_all", 100, {}, {Op::TrimHead, 0, 100}, 0, 0, kZero, {}},
        EdgeCase{"trim_head_past_size", 100, {}, {Op::TrimHead, 0, 101}, kInvalid, 100, kZero,
                 {"invalid argumentstrim head"}},
        EdgeCase{"trim_head_pulls_passed_layers", 100, {{Op::SetOffset, 1, 10}, {Op::SetOffset, 2, 50}},
                 {Op::TrimHead, 0, 20}, 0, 80, {0, 0, 30, 0}, {}},
        EdgeCase{"trim_tail_below_transport", 100, {{Op::SetOffset, 1, 50}, {Op::SetOffset, 2, 95}},
                 {Op::TrimTail, 0, 10}, 0, 90, {0, 50, 0, 0}, {}},
        EdgeCase{"trim_tail_at_layer", 100, {{Op::SetOffset, 3, 90}}, {Op::TrimTail, 0, 10}, 0, 90, kZero, {}},
        EdgeCase{"trim_tail_past_size", 100, {}, {Op::TrimTail, 0, 101}, kInvalid, 100, kZero,
                 {"invalid argumentstrim tail"}},
        EdgeCase{"write_cut_at_datagram_end", 100, {}, {Op::Write, 0, 90, 20}, 0, 100, kZero, {}, 10},
        EdgeCase{"write_at_datagram_end", 100, {}, {Op::Write, 0, 100, 20}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset to address bounds"}},
        EdgeCase{"write_offset_wrapping_past_2_64", 100, {{Op::SetOffset, 1, 10}},
                 {Op::Write, 1, kNeg - 5, 20}, kInvalid, 100, {0, 10, 0, 0},
                 {"invalid argumentsoffset to address bounds"}},
        EdgeCase{"write_offset_type_4", 100, {}, {Op::Write, 4, 0, 1}, kInvalid, 100, kZero,
                 {"invalid argumentswrite"}},
        EdgeCase{"read_from_a_layer", 100, {{Op::SetOffset, 3, 60}}, {Op::Read, 3, 39, 20}, 0, 100,
                 {0, 0, 0, 60}, {}, 1},
        EdgeCase{"read_empty_datagram", 100, {{Op::TrimTail, 0, 100}}, {Op::Read, 0, 0, 1}, kInvalid, 0, kZero,
                 {"invalid argumentsoffset to address bounds"}},
        EdgeCase{"uint32_get_two_bytes_before_end", 100, {}, {Op::U32Get, 0, 98}, kInvalid, 100, kZero,
                 {"invalid argumentsuint32 get"}},
        EdgeCase{"uint32_get_at_end", 100, {}, {Op::U32Get, 0, 100}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset to address bounds"}},
        EdgeCase{"checksum_past_end", 100, {}, {Op::Checksum, 0, 96, 10}, kInvalid, 100, kZero,
                 {"invalid argumentschecksum"}},
        EdgeCase{"checksum_size_2_64_minus_1", 100, {}, {Op::Checksum, 0, 10, kNeg}, kInvalid, 100, kZero,
                 {"invalid argumentschecksum"}},
        EdgeCase{"set_offset_datagram", 100, {}, {Op::SetOffset, 0, 0}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset set"}},
        EdgeCase{"set_offset_at_size", 100, {}, {Op::SetOffset, 1, 100}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset set"}},
        EdgeCase{"set_offset_last_byte", 100, {}, {Op::SetOffset, 1, 99}, 0, 100, {0, 99, 0, 0}, {}},
        EdgeCase{"adjust_back_to_start", 100, {{Op::SetOffset, 1, 10}}, {Op::Adjust, 1, uint64_t(-10)}, 0, 100,
                 kZero, {}},
        EdgeCase{"adjust_before_start", 100, {{Op::SetOffset, 1, 10}}, {Op::Adjust, 1, uint64_t(-11)}, kInvalid,
                 100, {0, 10, 0, 0}, {"invalid argumentsoffset adjust net"}},
        EdgeCase{"adjust_to_last_byte", 100, {}, {Op::Adjust, 2, 99}, 0, 100, {0, 0, 99, 0}, {}},
        EdgeCase{"adjust_past_end", 100, {}, {Op::Adjust, 3, 100}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset adjust app"}},
        EdgeCase{"adjust_int64_min", 100, {{Op::SetOffset, 2, 10}}, {Op::Adjust, 2, uint64_t(INT64_MIN)},
                 kInvalid, 100, {0, 0, 10, 0}, {"invalid argumentsoffset adjust trans"}},
        EdgeCase{"adjust_datagram", 100, {}, {Op::Adjust, 0, 1}, kInvalid, 100, kZero,
                 {"invalid argumentsoffset adjust"}},
        EdgeCase{"dup_with_layers_at_the_end", 100, {{Op::TrimTail, 0, 100}, {Op::AddHead, 0, 5}}, {Op::Dup}, 0, 5,
                 {0, 5, 5, 5}, {}},
        EdgeCase{"adjust_from_the_end", 100, {{Op::TrimTail, 0, 100}, {Op::AddHead, 0, 5}}, {Op::Adjust, 1, uint64_t(-5)},
                 0, 5, {0, 0, 5, 5}, {}},
        EdgeCase{"dup_empty_datagram", 100, {{Op::TrimTail, 0, 100}}, {Op::Dup}, kInvalid, 0, kZero,
                 {"invalid argumentsalloc", "dup failed due to alloc, pak={pak}"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every operation refuses a missing packet or output with its own record.
TEST(PakBuffer, MissingArgumentsGiveTheOperationsRecord) {
    // A valid packet, for the cases where the output or the offset type is what is wrong.
    PakPtr p = make_pak(10);
    uint64_t u64 = 0;
    uint32_t u32 = 0;
    void *data = nullptr;
    // words is the tail of the expected record, the part that tells which operation refused.
    struct Case {
        const char *words;
        std::function<uint32_t()> call;
    };
    // The offset get row has both its pointers and fails on type 4, one past the last layer. clone
    // is expected to report itself as "dup", the same as duplicate.
    const std::vector<Case> cases{
        {"return", [] { return qel_pak_return_buffer(nullptr); }},
        {"add head", [] { return qel_pak_add_head(nullptr, 1); }},
        {"trim head", [] { return qel_pak_trim_head(nullptr, 1); }},
        {"add tail", [] { return qel_pak_add_tail(nullptr, 1); }},
        {"trim tail", [] { return qel_pak_trim_tail(nullptr, 1); }},
        {"offset get", [&] { return qel_pak_get_offset(p.get(), 4, &u64); }},
        {"offset set", [] { return qel_pak_set_offset(nullptr, 1, 0); }},
        {"offset adjust", [] { return qel_pak_adjust_offset(nullptr, 1, 0); }},
        {"if input get", [&] { return qel_pak_get_if_input(p.get(), nullptr); }},
        {"if input set", [] { return qel_pak_set_if_input(nullptr, 1); }},
        {"if output get", [&] { return qel_pak_get_if_output(nullptr, &u64); }},
        {"if output set", [] { return qel_pak_set_if_output(nullptr, 1); }},
        {"proto id get", [&] { return qel_pak_get_proto_id(nullptr, &u32); }},
        {"proto id set", [] { return qel_pak_set_proto_id(nullptr, 1); }},
        {"priority get", [&] { return qel_pak_get_priority(p.get(), nullptr); }},
        {"priority set", [] { return qel_pak_set_priority(nullptr, 1); }},
        {"dgram size get", [&] { return qel_pak_get_datagram_size(p.get(), nullptr); }},
        {"dup", [] { return qel_pak_duplicate(nullptr, nullptr); }},
        {"dup", [] { return qel_pak_clone(nullptr, nullptr); }},
        {"buf from native", [] { return qel_pak_from_buf_lnx(nullptr, 1, nullptr); }},
        {"data ptr from native", [&] { return qel_pak_get_data_ptr_lnx(p.get(), &data, nullptr); }},
        {"params register", [] { return qel_pak_params_register_lnx(nullptr); }},
    };
    for (const Case &c : cases) {
        // Comparing whole vectors also demands exactly one record, so a refusal reported twice
        // would fail here.
        EXPECT_EQ((std::vector<std::string>{std::string("QEL-PAK-ERROR: invalid arguments") + c.words}),
                  errors_of([&] { EXPECT_EQ(kInvalid, c.call()); }))
            << c.words;
    }
}

TEST(PakBuffer, FieldsAreKeptAsSet) {
    PakPtr p = make_pak(10);
    // The value differs in all eight bytes, so a field or accessor that kept 32 bits would show.
    // The output interface gets a different value, so mixing up the two would show as well.
    ASSERT_EQ(0u, qel_pak_set_if_input(p.get(), 0x1122334455667788ull));
    ASSERT_EQ(0u, qel_pak_set_if_output(p.get(), 7));
    ASSERT_EQ(0u, qel_pak_set_proto_id(p.get(), 0xfffffffe));
    ASSERT_EQ(0u, qel_pak_set_priority(p.get(), 3));
    uint64_t in = 0, out = 0, size = 0;
    uint32_t proto = 0, prio = 0;
    EXPECT_EQ(0u, qel_pak_get_if_input(p.get(), &in));
    EXPECT_EQ(0u, qel_pak_get_if_output(p.get(), &out));
    EXPECT_EQ(0u, qel_pak_get_proto_id(p.get(), &proto));
    EXPECT_EQ(0u, qel_pak_get_priority(p.get(), &prio));
    EXPECT_EQ(0u, qel_pak_get_datagram_size(p.get(), &size));
    EXPECT_EQ(0x1122334455667788ull, in);
    EXPECT_EQ(7u, out);
    EXPECT_EQ(0xfffffffeu, proto);
    EXPECT_EQ(3u, prio);
    EXPECT_EQ(10u, size);
}

TEST(PakBuffer, ReturnClearsThePointerAndRefusesNullOnes) {
    qel_pak *p = nullptr;
    ASSERT_EQ(0u, qel_pak_get_buffer(10, &p));
    // The call takes the address of the pointer so that it can clear it. The second return below
    // is therefore refused for a null pointer, not for a block already given back; PakDoubleReturn
    // covers that case.
    EXPECT_EQ(0u, qel_pak_return_buffer(&p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsreturn"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_return_buffer(&p)); }));
}

// A packet returned again is refused as invalid wherever its block sits
// among the kept ones (last of its size's list, with no link, or ahead of
// others), and the packets taken afterwards are all distinct blocks.
struct DoubleReturn {
    const char *name;
    size_t packets;             // got, then returned in this order
    // Indexes into the packets in the order they were got, so each must be below packets.
    std::vector<size_t> again;  // returned a second time, in this order
};

void PrintTo(const DoubleReturn &c, std::ostream *os) { *os << c.name; }

class PakDoubleReturn : public ::testing::TestWithParam<DoubleReturn> {};

// Returns all the packets, returns them again through saved pointers, then takes more than were
// returned and looks for a repeat.
TEST_P(PakDoubleReturn, IsRefusedAndNoBlockIsHandedOutTwice) {
    const DoubleReturn &c = GetParam();
    std::vector<qel_pak *> paks(c.packets);
    for (qel_pak *&p : paks) ASSERT_EQ(0u, qel_pak_get_buffer(100, &p));
    // Saved before the first return, which sets each entry of paks to null.
    const std::vector<qel_pak *> copies = paks;
    for (qel_pak *&p : paks) ASSERT_EQ(0u, qel_pak_return_buffer(&p));
    for (size_t i : c.again) {
        qel_pak *stale = copies[i];
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsreturn"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_return_buffer(&stale)); }))
            << "packet " << i;
        // A refused return leaves the caller's pointer as it was, unlike a successful one.
        EXPECT_EQ(copies[i], stale);
    }
    std::vector<PakPtr> taken;
    // Three packets returned twice could fill at most six places in a list, and 2 * 3 + 2 = 8 gets
    // go past that. All are held until the end, so a block listed twice would have to turn up
    // twice.
    for (size_t i = 0; i < 2 * c.packets + 2; ++i) {
        taken.push_back(make_pak(100));
        for (size_t j = 0; j < i; ++j)
            ASSERT_NE(taken[j].get(), taken[i].get()) << "packets " << j << " and " << i;
    }
}

// In all rows the first returns run in index order. The order of the repeated returns is what
// differs.
INSTANTIATE_TEST_SUITE_P(Cases, PakDoubleReturn,
                         ::testing::Values(DoubleReturn{"one", 1, {0}},
                                           DoubleReturn{"three_first_returned_first", 3, {0, 1, 2}},
                                           DoubleReturn{"three_last_returned_first", 3, {2, 1, 0}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Two threads returning one packet at once: one return takes it, the other
// is refused, so the block goes to one thread's kept blocks only. Both
// threads live on until both returned: a thread that ends frees its blocks.
TEST(PakBuffer, RacingReturnsOfOnePacketTakeItOnce) {
    // Whether the two calls overlap depends on scheduling, so one round proves little.
    for (int round = 0; round < 200; ++round) {
        qel_pak *p = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(100, &p));
        std::atomic<int> ready{0};
        std::atomic<int> returned{0};
        // Starts at a value other than 0, so that a slot never written cannot count as a
        // successful return.
        uint32_t rc[2] = {~0u, ~0u};
        auto give_back = [&](int i) {
            // Each thread needs its own pointer because a successful return clears the one it is
            // given. Sharing p would be a data race and could get the second call refused merely
            // for a null pointer.
            qel_pak *copy = p;
            // Both threads wait here until the other has arrived, which brings the two returns as
            // close together as possible.
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            rc[i] = qel_pak_return_buffer(&copy);
            returned.fetch_add(1);
            while (returned.load() < 2) std::this_thread::yield();
        };
        std::thread a(give_back, 0), b(give_back, 1);
        a.join();
        b.join();
        // The results are read after both joins, so they need no atomics of their own.
        ASSERT_EQ(1, (rc[0] == 0) + (rc[1] == 0)) << "round " << round;
        EXPECT_EQ(kInvalid, rc[0] == 0 ? rc[1] : rc[0]) << "round " << round;
    }
}

TEST(PakBuffer, DuplicateCopiesDatagramOffsetsProtocolAndInterfaces) {
    PakPtr p = make_pak(50);
    // The largest value is 49 * 3 = 147, which still fits a byte, so the 50 payload bytes are all
    // different and a shifted copy cannot match.
    for (uint8_t i = 0; i < 50; ++i) p->datagram_start[i] = uint8_t(i * 3);
    ASSERT_EQ(0u, qel_pak_add_head(p.get(), 96));  // no headroom left on the original
    // The offsets are set after the head was added because adding it moves the layers. 96 is now
    // the first payload byte, and the other two lie 20 and 28 bytes further on, within the size of
    // 50 + 96 = 146.
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_NETWORK, 96));
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_TRANSPORT, 116));
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_APPLICATION, 124));
    ASSERT_EQ(0u, qel_pak_set_proto_id(p.get(), 17));
    ASSERT_EQ(0u, qel_pak_set_priority(p.get(), 5));
    ASSERT_EQ(0u, qel_pak_set_if_input(p.get(), 0xa));
    ASSERT_EQ(0u, qel_pak_set_if_output(p.get(), 0xb));

    // duplicate and clone have the same signature, and the same result is expected of both: a
    // separate packet, never a second handle on the original.
    for (auto fn : {qel_pak_duplicate, qel_pak_clone}) {
        qel_pak *raw = nullptr;
        ASSERT_EQ(0u, fn(p.get(), &raw));
        // Ownership passes to the smart pointer before the checks, so the copy is given back
        // however the loop body ends.
        PakPtr d(raw);
        ASSERT_NE(p.get(), d.get());
        EXPECT_EQ(146u, d->datagram_size);
        EXPECT_EQ(0, std::memcmp(p->datagram_start, d->datagram_start, 146));
        EXPECT_EQ((std::vector<uint64_t>{0, 96, 116, 124}), offsets_of(d.get()));
        EXPECT_EQ(17u, d->proto_id);
        EXPECT_EQ(0xau, d->if_input);
        EXPECT_EQ(0xbu, d->if_output);
        // The original has priority 5. The copy starts at 0, so priority is the one field set
        // above that is not carried over.
        EXPECT_EQ(0u, d->priority);
        EXPECT_EQ(0u, qel_pak_add_head(d.get(), 96)) << "the copy has a fresh headroom";
    }
}

TEST(PakBuffer, FromBufferCopiesAndDataPointerShowsTheDatagram) {
    const std::string text = "datagram bytes";
    qel_pak *raw = nullptr;
    ASSERT_EQ(0u, qel_pak_from_buf_lnx(text.data(), text.size(), &raw));
    PakPtr p(raw);
    void *data = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(0u, qel_pak_get_data_ptr_lnx(p.get(), &data, &length));
    EXPECT_EQ(p->datagram_start, data);
    // The string is built with the length because the 14 bytes were copied without a terminator.
    EXPECT_EQ(text, std::string(static_cast<char *>(data), length));

    // One byte over the largest datagram. The refusal must carry this function's own name and not
    // that of the alloc behind it.
    std::vector<uint8_t> big(65536);
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsbuf from native"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_from_buf_lnx(big.data(), big.size(), &raw)); }));
    EXPECT_EQ(kInvalid, qel_pak_from_buf_lnx(big.data(), 0, &raw));
}

// The events an operation writes at levels 0, 1 and 2.
TEST(PakBuffer, TraceLevelFiltersEvents) {
    struct Level {
        uint32_t level;
        bool alloc;  // level-1 events
        bool read;   // level-2 events
    };
    for (const Level &l : {Level{0, false, false}, Level{1, true, false}, Level{2, true, true}}) {
        // Declared ahead of both captures and kept for the whole loop body, since the event for
        // the return further down is filtered by the same level.
        TraceLevel level(l.level);
        qel_pak *p = nullptr;
        uint8_t byte = 0;
        uint64_t n = 0;
        const std::vector<std::string> events = events_of([&] {
            ASSERT_EQ(0u, qel_pak_get_buffer(100, &p));
            ASSERT_EQ(0u, qel_pak_read(p, 0, 0, &byte, 1, &n));
        });
        // Built after the calls because the events contain the packet's address, which is not
        // known before the get. Higher levels add to lower ones: level 2 gives the alloc event and
        // then the read event.
        std::vector<std::string> expected;
        if (l.alloc) expected.push_back("QEL-PAK-EVENT: alloc ok, pak=" + ptr(p) + ", len=100");
        if (l.read) expected.push_back("QEL-PAK-EVENT: read ok, pak=" + ptr(p) + ", bytes_read=1");
        EXPECT_EQ(expected, events) << "level " << l.level;
        // The return sets p to null, so the address its event should show has to be saved first.
        const void *gone = p;
        const std::vector<std::string> returned = events_of([&] { ASSERT_EQ(0u, qel_pak_return_buffer(&p)); });
        EXPECT_EQ(l.alloc ? std::vector<std::string>{"QEL-PAK-EVENT: return ok, pak=" + ptr(gone)}
                          : std::vector<std::string>{},
                  returned);
    }
}

// Parameters are registered once per process: each case runs in a child.
struct Calls {
    int allocs = 0;
    int releases = 0;
    uint64_t last_size = 0;
    qel_pak **last_out = nullptr;
    bool fail = false;
};
// Global because the callbacks are plain functions with no context argument. The counts start from
// zero in each child, as nothing in the parent changes them.
Calls g_calls;

// The block is handed back as the return value, and out is recorded but not written. A call made
// to fail is counted too.
void *counting_alloc(uint64_t size, qel_pak **out) {
    ++g_calls.allocs;
    g_calls.last_size = size;
    g_calls.last_out = out;
    return g_calls.fail ? nullptr : std::calloc(1, size);
}

// Pairs std::free with the calloc above. It also receives a block the library allocated before
// registration, so those must come from the malloc family as well.
void counting_free(qel_pak *p) {
    ++g_calls.releases;
    std::free(p);
}

// The block size is 120 + 200 + 100 = 420. The datagram starts at 113 + 200 = 313 and ends at 413,
// inside the block. One packet is taken before registration to show that the new headroom applies
// to later packets alone, while the release callback applies to both.
TEST(PakParams, CallbacksGetTheBlockSizeAndEveryRelease) {
    EXPECT_IN_CHILD({
        qel_pak *before = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(10, &before));
        const qel_pak_params params{counting_alloc, counting_free, 200};
        const std::vector<std::string> events =
            events_of([&] { ASSERT_EQ(0u, qel_pak_params_register_lnx(&params)); });
        char text[128];
        std::snprintf(text, sizeof text,
                      "QEL-PAK-EVENT: params register ok, alloc_cb=%p, free_cb=%p, encap=200",
                      reinterpret_cast<void *>(counting_alloc), reinterpret_cast<void *>(counting_free));
        EXPECT_EQ(std::vector<std::string>{text}, events) << "written at level 0";

        qel_pak *p = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(100, &p));
        EXPECT_EQ(1, g_calls.allocs);
        EXPECT_EQ(120u + 200 + 100, g_calls.last_size);
        EXPECT_EQ(&p, g_calls.last_out);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(p) + 113 + 200, p->datagram_start);
        EXPECT_EQ(0u, qel_pak_add_head(p, 200));
        EXPECT_EQ(kNoMem, qel_pak_add_head(p, 1));
        // The packet made before keeps its headroom of 96.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(before) + 209, before->datagram_start);

        ASSERT_EQ(0u, qel_pak_return_buffer(&p));
        ASSERT_EQ(0u, qel_pak_return_buffer(&before));
        EXPECT_EQ(2, g_calls.releases) << "a block made before registration goes to the callback too";

        g_calls.fail = true;
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: memory allocation failurepak alloc"}),
                  errors_of([&] { EXPECT_EQ(kNoMem, qel_pak_get_buffer(100, &p)); }));
    });
}

// A release callback is accepted without an alloc callback: the library then makes the blocks and
// the callback frees them. An encap of 0 really means no headroom and does not fall back to 96, so
// the datagram starts at 113.
TEST(PakParams, ReleaseCallbackAloneTakesZeroedBlocks) {
    EXPECT_IN_CHILD({
        const qel_pak_params params{nullptr, counting_free, 0};
        ASSERT_EQ(0u, qel_pak_params_register_lnx(&params));
        qel_pak *p = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(8, &p));
        EXPECT_EQ(reinterpret_cast<uint8_t *>(p) + 113, p->datagram_start);
        EXPECT_EQ(kNoMem, qel_pak_add_head(p, 1)) << "headroom 0";
        ASSERT_EQ(0u, qel_pak_return_buffer(&p));
        EXPECT_EQ(1, g_calls.releases);
    });
}

// The second attempt is repeated because a refusal that kept the mutex locked would make the next
// call hang. The packet at the end shows that the first registration, with the largest headroom of
// 512, is still in force.
TEST(PakParams, SecondRegistrationIsBusyAndTheMutexStaysFree) {
    EXPECT_IN_CHILD({
        const qel_pak_params params{nullptr, nullptr, 512};
        ASSERT_EQ(0u, qel_pak_params_register_lnx(&params));
        for (int i = 0; i < 2; ++i) {
            // The record shows the address of the record passed in, even though its contents were
            // not taken.
            EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: params register failed (busy), params=" +
                                                ptr(&params)}),
                      errors_of([&] { EXPECT_EQ(QEL_PAK_ERR_BUSY, qel_pak_params_register_lnx(&params)); }));
        }
        PakPtr p = make_pak(1);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(p.get()) + 113 + 512, p->datagram_start);
    });
}

// An alloc callback without a release callback is refused, and so is a headroom of 513, one over
// the limit. The good record has to succeed afterwards, which shows that a refusal does not use up
// the single registration a process gets.
TEST(PakParams, RefusedRecordsRegisterNothing) {
    EXPECT_IN_CHILD({
        const qel_pak_params no_release{counting_alloc, nullptr, 96};
        const qel_pak_params too_much{nullptr, nullptr, 513};
        for (const qel_pak_params *bad : {&no_release, &too_much}) {
            EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsparams register"}),
                      errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_params_register_lnx(bad)); }));
        }
        const qel_pak_params good{nullptr, nullptr, 10};
        EXPECT_EQ(0u, qel_pak_params_register_lnx(&good));
    });
}

}  // namespace
