// Positioned access: copies, scatter-gather lists, integers, the checksum
// and the dump.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"

namespace {

using namespace qel::test;

// Builds small packets with known bytes, works on them through a base and an offset from it, and
// compares the resulting datagram, sum or text in full. Base 0 is the datagram start; the
// transport and network bases are moved with qel_pak_set_offset first. Refusals are checked twice
// over: the code inside errors_of, and the exact list of error records it returns, so wording and
// order count too. The checksum goes from sums worked by hand to a reference loop and then to
// packet ranges, and the dump tests compare text and buffer sizes to the byte.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

// Returns a copy, so a datagram saved before a call can be compared with its state after it.
std::vector<uint8_t> datagram(const qel_pak *p) {
    return {p->datagram_start, p->datagram_start + p->datagram_size};
}

// A new packet's datagram holds whatever its block held: cases that read
// bytes they did not write clear it first.
PakPtr zeroed_pak(uint64_t length) {
    PakPtr p = make_pak(length);
    std::memset(p->datagram_start, 0, length);
    return p;
}

// Byte i holds i (modulo 256), so bytes that turn up in a copy or a dump tell which offset they
// came from.
PakPtr counting_pak(uint64_t length) {
    PakPtr p = make_pak(length);
    for (uint64_t i = 0; i < length; ++i) p->datagram_start[i] = uint8_t(i);
    return p;
}

TEST(PakAccess, BigEndianIntegersRoundTrip) {
    PakPtr p = zeroed_pak(16);
    ASSERT_EQ(0u, qel_pak_uint32_put(p.get(), 0, 0, 0x01020304u));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(p->datagram_start, p->datagram_start + 4));
    // Moves the transport base to 4, so the puts below land at 4 to 11 for the 64-bit value and at
    // 4 + 8 = 12 for the 16-bit one. Byte 14 is not written and keeps its zero.
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_TRANSPORT, 4));
    ASSERT_EQ(0u, qel_pak_uint64_put(p.get(), QEL_PAK_OFFSET_TRANSPORT, 0, 0x1122334455667788ull));
    ASSERT_EQ(0u, qel_pak_uint16_put(p.get(), QEL_PAK_OFFSET_TRANSPORT, 8, 0xa1b2));
    ASSERT_EQ(0u, qel_pak_uint8_put(p.get(), QEL_PAK_OFFSET_DATAGRAM, 15, 0xee));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xa1, 0xb2, 0, 0xee}),
              datagram(p.get()));
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    // Reads back through the same base and offset pairs; no value reads the same with its bytes
    // swapped, so a wrong order would show.
    EXPECT_EQ(0u, qel_pak_uint64_get(p.get(), QEL_PAK_OFFSET_TRANSPORT, 0, &v64));
    EXPECT_EQ(0u, qel_pak_uint32_get(p.get(), QEL_PAK_OFFSET_DATAGRAM, 0, &v32));
    EXPECT_EQ(0u, qel_pak_uint16_get(p.get(), QEL_PAK_OFFSET_TRANSPORT, 8, &v16));
    EXPECT_EQ(0u, qel_pak_uint8_get(p.get(), QEL_PAK_OFFSET_DATAGRAM, 15, &v8));
    EXPECT_EQ(0x1122334455667788ull, v64);
    EXPECT_EQ(0x01020304u, v32);
    EXPECT_EQ(0xa1b2u, v16);
    EXPECT_EQ(0xeeu, v8);
}

TEST(PakAccess, ShortIntegerPutLeavesTheDatagramAlone) {
    PakPtr p = counting_pak(10);
    const std::vector<uint8_t> before = datagram(p.get());
    struct Case {
        const char *record;
        std::function<uint32_t()> put;
    };
    // Each put ends one byte past the 10-byte datagram: 3 + 8, 7 + 4 and 9 + 2 are all 11.
    for (const Case &c : std::vector<Case>{
             {"uint64 put", [&] { return qel_pak_uint64_put(p.get(), 0, 3, ~0ull); }},
             {"uint32 put", [&] { return qel_pak_uint32_put(p.get(), 0, 7, ~0u); }},
             {"uint16 put", [&] { return qel_pak_uint16_put(p.get(), 0, 9, 0xffff); }},
         }) {
        // The operation's name follows "invalid arguments" with no space between them, and the
        // record must match exactly.
        EXPECT_EQ((std::vector<std::string>{std::string("QEL-PAK-ERROR: invalid arguments") + c.record}),
                  errors_of([&] { EXPECT_EQ(kInvalid, c.put()); }));
        // A put that does not fit is refused whole; the bytes that would have fitted are not
        // written either.
        EXPECT_EQ(before, datagram(p.get())) << c.record;
    }
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsread"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_uint8_get(p.get(), 0, 0, nullptr)); }));
    // Base 5 is refused although the offset and the size would fit.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentswrite"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_uint8_put(p.get(), 5, 0, 1)); }));
}

TEST(PakAccess, ScatterGatherSkipsEmptyEntriesAndStopsAtTheEnd) {
    PakPtr p = zeroed_pak(10);
    const std::string a = "abc", b = "defghij", c = "XYZ";
    // 13 bytes in all, for the 9 that remain after offset 1: abc fits, defghij loses its j, and
    // XYZ is not reached.
    std::array<iovec, 4> in{{{const_cast<char *>(a.data()), a.size()},
                             {nullptr, 0},
                             {const_cast<char *>(b.data()), b.size()},
                             {const_cast<char *>(c.data()), c.size()}}};
    uint64_t n = 0;
    // Running out of room is no failure; only the count in n tells the caller that the copy was
    // short.
    ASSERT_EQ(0u, qel_pak_writev(p.get(), 0, 1, in.data(), uint32_t(in.size()), &n));
    EXPECT_EQ(9u, n) << "the datagram ends before XYZ";
    const std::vector<uint8_t> written = datagram(p.get());
    // The explicit length of 10 is needed because the text starts with a zero byte.
    EXPECT_EQ(std::string("\0abcdefghi", 10), std::string(written.begin(), written.end()));

    std::array<char, 4> x{}, y{};
    std::array<iovec, 3> out{{{x.data(), 4}, {nullptr, 0}, {y.data(), 4}}};
    // The datagram holds d at 4, so six bytes remain: four fill x and two go to y.
    ASSERT_EQ(0u, qel_pak_readv(p.get(), 0, 4, out.data(), uint32_t(out.size()), &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ("defg", std::string(x.data(), 4));
    EXPECT_EQ("hi", std::string(y.data(), 2));

    // A NULL base with a length stops the gather; what came before stays copied.
    std::array<iovec, 3> holed{{{const_cast<char *>(c.data()), c.size()}, {nullptr, 1}, {const_cast<char *>(a.data()), 3}}};
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: writev failed, iov_base address NULL, pak=" + ptr(p.get())}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_writev(p.get(), 0, 0, holed.data(), 3, &n)); }));
    // The count covers the XYZ copied before the bad entry, even though the call failed.
    EXPECT_EQ(3u, n);
    EXPECT_EQ('X', p->datagram_start[0]);
    // The c is left from the first gather. Had the entry after the NULL one been copied, its a
    // would stand here.
    EXPECT_EQ('c', p->datagram_start[3]) << "nothing after the NULL entry";
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: readv failed, iov_base address NULL, pak=" + ptr(p.get())}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_readv(p.get(), 0, 0, holed.data(), 3, &n)); }));
    // Room runs out before the NULL entry: nothing is refused.
    std::array<iovec, 2> full{{{x.data(), 4}, {nullptr, 1}}};
    // Four bytes remain from offset 6 and x takes them all, so the NULL entry is not looked at.
    EXPECT_EQ(0u, qel_pak_readv(p.get(), 0, 6, full.data(), 2, &n));
    EXPECT_EQ(4u, n);
}

TEST(PakAccess, ScatterGatherListsAreChecked) {
    PakPtr p = make_pak(10);
    // All entries are valid and of length 0, so only their number can get the list refused.
    std::vector<iovec> list(1024, iovec{p->datagram_start, 0});
    uint64_t n = 0;
    struct Case {
        const char *record;
        std::function<uint32_t()> call;
    };
    // The entry count must lie between 1 and 1023: 0 and 1024 are refused here, and 1023 passes
    // below. Offset 10 is refused because the last byte of this datagram is at 9.
    for (const Case &c : std::vector<Case>{
             {"invalid argumentswritev", [&] { return qel_pak_writev(p.get(), 0, 0, list.data(), 0, &n); }},
             {"invalid argumentswritev", [&] { return qel_pak_writev(p.get(), 0, 0, list.data(), 1024, &n); }},
             {"invalid argumentsreadv", [&] { return qel_pak_readv(p.get(), 0, 0, nullptr, 1, &n); }},
             {"invalid argumentsreadv", [&] { return qel_pak_readv(p.get(), 0, 0, list.data(), 1, nullptr); }},
             {"invalid argumentsoffset name to address", [&] { return qel_pak_readv(p.get(), 4, 0, list.data(), 1, &n); }},
             {"invalid argumentsoffset to address bounds", [&] { return qel_pak_writev(p.get(), 1, 10, list.data(), 1, &n); }},
         }) {
        EXPECT_EQ(std::vector<std::string>{std::string("QEL-PAK-ERROR: ") + c.record},
                  errors_of([&] { EXPECT_EQ(kInvalid, c.call()); }));
    }
    EXPECT_EQ(0u, qel_pak_writev(p.get(), 0, 0, list.data(), 1023, &n));
    EXPECT_EQ(0u, n);
}

// Source bytes 0 to 5 overlap the target 2 to 7, so the copy must behave like memmove. A plain
// forward copy, byte by byte, would give 0 1 0 1 0 1 0 1.
TEST(PakAccess, CopiesWithinTheOwnDatagram) {
    PakPtr p = counting_pak(8);
    uint64_t n = 0;
    ASSERT_EQ(0u, qel_pak_write(p.get(), 0, 2, p->datagram_start, 6, &n));
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 1, 2, 3, 4, 5}), datagram(p.get()));
}

TEST(PakChecksum, SumsHostOrderWordsWithTheOddByteAlone) {
    const uint8_t four[] = {1, 2, 3, 4};
    // On a little-endian host the words are 0x0201 and 0x0403, which add up to 0x0604.
    EXPECT_EQ(0x0604u, qel_pak_crc(four, 4));
    // 0x0201 plus the last byte as it stands, 0x03; the odd byte is not moved to the high half.
    EXPECT_EQ(0x0204u, qel_pak_crc(four, 3));
    EXPECT_EQ(0x01u, qel_pak_crc(four, 1));
    // Length -5 gives what length 1 gives, the first byte alone.
    EXPECT_EQ(0x01u, qel_pak_crc(four, -5));
    EXPECT_EQ(0u, qel_pak_crc(four, 0));
    EXPECT_EQ(0u, qel_pak_crc(nullptr, 4));
    // Carries fold back in: 0xffff + 0x0001 is 0x0001; all ones stays 0xffff.
    const uint8_t carry[] = {0xff, 0xff, 0x01, 0x00};
    EXPECT_EQ(0x0001u, qel_pak_crc(carry, 4));
    const std::vector<uint8_t> ones(1501, 0xff);
    EXPECT_EQ(0xffffu, qel_pak_crc(ones.data(), 1500));
    // 0xffff + 0xff is 0x100fe, and adding the carry to the low half gives 0xfe + 1 = 0xff.
    EXPECT_EQ(0x00ffu, qel_pak_crc(ones.data(), 1501)) << "0xffff + 0xff folds to 0xff";
    // RFC 1071's example: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2 in network order.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0x0100, 0x03f2, 0xf5f4 and 0xf7f6 add up to 0x1f2dc, which folds to 0xf2dd: the
    // RFC's ddf2 with its bytes swapped.
    EXPECT_EQ(0xf2ddu, qel_pak_crc(rfc, 8)) << "host order on a little-endian host";
}

// The sum every length gives, against a word-by-word loop written from the
// definition, for ranges starting at every alignment.
TEST(PakChecksum, MatchesTheWordLoopForEveryLengthAndAlignment) {
    // Enough for the furthest range, which starts at 7, has 279 bytes and so ends before index
    // 286.
    std::vector<uint8_t> bytes(300);
    uint32_t x = 12345;
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The shift
    // takes high bits because the low bits of such a generator repeat after short periods.
    for (uint8_t &b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 23);
    auto reference = [](const uint8_t *b, int32_t n) {
        uint32_t sum = 0;
        for (; n > 1; n -= 2, b += 2) {
            uint16_t w;
            // Copied and not read through a uint16_t pointer, since odd starts leave the words
            // unaligned.
            std::memcpy(&w, b, 2);
            sum += w;
            // Keeps the 32-bit sum from overflowing on long input. The ranges here have at most
            // 139 words and stay far below that.
            if (sum & 0x80000000u) sum = (sum & 0xffff) + (sum >> 16);
        }
        if (n == 1) sum += *b;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        // The folded sum itself, without the final complement that an Internet header checksum
        // takes.
        return uint16_t(sum);
    };
    for (int32_t start = 0; start < 8; ++start)
        for (int32_t n = 1; n < 280; ++n)
            ASSERT_EQ(reference(bytes.data() + start, n), qel_pak_crc(bytes.data() + start, n))
                << "start " << start << " length " << n;
}

TEST(PakChecksum, RangeOfAPacketAndGatherWithChecksum) {
    PakPtr p = zeroed_pak(40);
    const uint8_t four[] = {1, 2, 3, 4};
    ASSERT_EQ(0u, qel_pak_set_offset(p.get(), QEL_PAK_OFFSET_NETWORK, 20));
    uint64_t n = 0;
    // Base 20 plus offset 16 puts the four bytes at 36 to 39, the very end of the packet.
    ASSERT_EQ(0u, qel_pak_write(p.get(), QEL_PAK_OFFSET_NETWORK, 16, four, 4, &n));
    uint16_t sum = 0;
    ASSERT_EQ(0u, qel_pak_checksum(p.get(), QEL_PAK_OFFSET_NETWORK, 16, 4, &sum));
    EXPECT_EQ(0x0604u, sum);
    ASSERT_EQ(0u, qel_pak_checksum(p.get(), QEL_PAK_OFFSET_DATAGRAM, 0, 40, &sum));
    EXPECT_EQ(0x0604u, sum) << "the rest is zero";

    // The first entry has an odd length, so a word spans both entries. Summed as one run of 7
    // bytes they give 0x060a; summing the entries apart would give 0x0204 + 0x0604 = 0x0808.
    iovec iov[2] = {{const_cast<uint8_t *>(four), 3}, {const_cast<uint8_t *>(four), 4}};
    for (auto fn : {qel_pak_writev_and_checksum, qel_pak_writev_and_checksum_cmn}) {
        // A value the call cannot produce, so a count that was not written shows.
        n = 99;
        ASSERT_EQ(0u, fn(p.get(), QEL_PAK_OFFSET_DATAGRAM, 0, iov, 2, &sum, &n));
        EXPECT_EQ(7u, n);
        EXPECT_EQ(qel_pak_crc("\x01\x02\x03\x01\x02\x03\x04", 7), sum);
    }
    // The gather fails: its record, then the checksum's own.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsoffset to address bounds",
                                        "QEL-PAK-ERROR: writev chksum calc, error writing to pak=" + ptr(p.get())}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_writev_and_checksum(p.get(), 0, 40, iov, 2, &sum, &n)); }));
    // The refused gather sets the count back to 0; it does not leave the 7 from the calls above.
    EXPECT_EQ(0u, n);
    // Nothing written: there is no range to sum.
    iovec empty{const_cast<uint8_t *>(four), 0};
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentschecksum",
                                        "QEL-PAK-ERROR: writev chksum calc, calc failed after write, pak=" +
                                            ptr(p.get())}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_writev_and_checksum(p.get(), 0, 0, &empty, 1, &sum, &n)); }));
    // A missing sum pointer is refused up front: there is one record, and none from the gather.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentspak writev and checksum common"}),
              errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_writev_and_checksum(p.get(), 0, 0, iov, 2, nullptr, &n)); }));
}

// The dump against its golden text.
class PakDump : public ::testing::Test {
protected:
    // Gives the input interface and the protocol non-zero values, so that the header text shows
    // them in hex beside fields left at zero.
    void SetUp() override {
        p_ = counting_pak(10);
        qel_pak_set_if_input(p_.get(), 0xabc);
        qel_pak_set_proto_id(p_.get(), 0x11);
    }
    // The golden header, spelling and spacing included, which the dump must match byte for byte.
    // It is built per packet because it contains the packet's address.
    std::string header() const {
        return "Packet Header:\n pak:0x" + ptr(p_.get()) +
               ", datagram size:10\n Datagram offset:0, Network offset:0\n Trasport offset:0, Application "
               "offset:0\n Input if handle 0xabc, Output if handle:0x0\n Proto ID:0x11, Priority:0x0\n";
    }
    // Dumps from the datagram start into a buffer one byte larger than the size it reports, with a
    // # in that last byte to catch a write past the end. The text stays empty on failure or for
    // size 0, when there may be no terminator to stop at.
    uint32_t dump(uint32_t flags, uint64_t length, size_t size, std::string &text, uint64_t &written) {
        std::vector<char> buf(size + 1, '#');
        const qel_pak_dump_request r{flags, 0, 0, length};
        written = 0;
        const uint32_t rc = qel_pak_dump(p_.get(), buf.data(), size, &r, &written);
        text = rc == 0 && size > 0 ? std::string(buf.data()) : std::string();
        EXPECT_EQ('#', buf[size]) << "nothing past the buffer";
        return rc;
    }

    PakPtr p_;
};

TEST_F(PakDump, HeaderAndDataInTheirSmallestBuffers) {
    std::string text;
    uint64_t n = 0;
    // The sizes tested fit a sum per flag: 312 for the header (1), 512 for flag 2, and 60 plus
    // twice the length for the data (4). Here 312 + 60 + 40 = 412. The requested length of 20
    // counts, though the packet has only 10 bytes.
    ASSERT_EQ(0u, dump(5, 20, 412, text, n));
    EXPECT_EQ(header() + "Packet Data Portion:\n 00010203040506070809", text);
    // The count written includes the terminator.
    EXPECT_EQ(text.size() + 1, n);
    ASSERT_EQ(0u, dump(1, 0, 312, text, n));
    EXPECT_EQ(header(), text);
    // Each size is one byte below what its flags need, so all four must be refused.
    for (const auto &[flags, length, size] : {std::tuple{5u, 20u, 411u}, {1u, 0u, 311u}, {7u, 1u, 885u}, {2u, 0u, 511u}}) {
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: dump buffer too small, pak=" + ptr(p_.get())}),
                  errors_of([&] { EXPECT_EQ(QEL_PAK_ERR_NOSPC, dump(flags, length, size, text, n)); }))
            << flags << " " << size;
    }
    // 312 + 512 + 62 = 886. Flag 2 needs its room although it adds nothing to the text here.
    ASSERT_EQ(0u, dump(7, 1, 886, text, n));
    EXPECT_EQ(header() + "Packet Data Portion:\n 00", text);
}

TEST_F(PakDump, DataLinesOfSixteenBytes) {
    PakPtr big = counting_pak(40);
    char buf[200];
    uint64_t n = 0;
    const qel_pak_dump_request r{QEL_PAK_DUMP_DATA, QEL_PAK_OFFSET_DATAGRAM, 3, 20};
    ASSERT_EQ(0u, qel_pak_dump(big.get(), buf, 100, &r, &n));
    // Twenty bytes from offset 3 are 0x03 to 0x16: sixteen on the first line and four on the
    // second.
    EXPECT_EQ("Packet Data Portion:\n 030405060708090a0b0c0d0e0f101112\n 13141516", std::string(buf));
    EXPECT_EQ(std::strlen(buf) + 1, n);
    // The portion cut at the datagram end.
    const qel_pak_dump_request tail{QEL_PAK_DUMP_DATA, QEL_PAK_OFFSET_DATAGRAM, 37, 20};
    ASSERT_EQ(0u, qel_pak_dump(big.get(), buf, 100, &tail, &n));
    // Offset 37 leaves three bytes of the 40, so only 0x25 to 0x27 are printed, and the call still
    // succeeds.
    EXPECT_EQ("Packet Data Portion:\n 252627", std::string(buf));
}

TEST_F(PakDump, LengthsAndArgumentsRefused) {
    std::string text;
    uint64_t n = 0;
    // The nearest lengths outside the accepted range of 1 to 256, in a buffer large enough that
    // only the length can be at fault.
    for (uint64_t length : {uint64_t(0), uint64_t(257)})
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: dump len=" + std::to_string(length) + " out of range"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, dump(4, length, 2000, text, n)); }));
    // The longest portion needs 60 + 2 * 256 = 572 bytes.
    ASSERT_EQ(0u, dump(4, 256, 572, text, n));
    // With no flags even a zero-sized buffer is accepted, and the count still includes the
    // terminator.
    ASSERT_EQ(0u, dump(0, 0, 0, text, n));
    EXPECT_EQ(1u, n);
    ASSERT_EQ(0u, dump(2, 0, 512, text, n));
    EXPECT_EQ("", text);
    EXPECT_EQ(1u, n);
    char buf[600];
    // A bad position of the data portion is refused by the positioned read.
    struct BadPosition {
        qel_pak_offset_type type;
        uint64_t offset;
        // The ending of the positioned read's own record, which comes before the dump's.
        const char *read_record;
    };
    // Offset 10 is one past the last byte of a valid base, while 9 is no valid base at all, so the
    // read refuses them with different records.
    for (const BadPosition &b : {BadPosition{QEL_PAK_OFFSET_DATAGRAM, 10, "offset to address bounds"},
                                 BadPosition{9, 0, "read"}}) {
        const qel_pak_dump_request r{QEL_PAK_DUMP_DATA, b.type, b.offset, 1};
        EXPECT_EQ((std::vector<std::string>{std::string("QEL-PAK-ERROR: invalid arguments") + b.read_record,
                                            "QEL-PAK-ERROR: pak dump common: error reading packet"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, qel_pak_dump(p_.get(), buf, sizeof buf, &r, &n)); }))
            << "type " << b.type;
    }
    // Both entry points refuse a missing request with a single record, so no read was tried.
    for (auto fn : {qel_pak_dump, qel_pak_dump_cmn})
        EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentspak dump common"}),
                  errors_of([&] { EXPECT_EQ(kInvalid, fn(p_.get(), buf, sizeof buf, nullptr, &n)); }));
}

}  // namespace
