// Random sequences of packet operations against a model of the usable area
// (headroom and datagram), the datagram's place in it and the four layer
// starts. Arguments lean towards the edges: offsets near 2^64, sizes near
// 65535, lengths around the room left.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"

namespace {

using namespace qel::test;

// Each run gives a packet and a model the same bytes, applies the same random operations to both
// and compares them after every step. The model holds positions as indexes and checks ranges in
// plain or 128-bit arithmetic, so it shows what the packet should do at the edges where 64-bit
// sums would wrap. A step compares the return code and any data handed out; the comparison after
// it covers the state. One seeded generator supplies every draw, so a seed repeats its whole
// sequence.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

using i128 = __int128;

constexpr uint64_t kHeadroom = QEL_PAK_HEADROOM_DEFAULT;
// One more than the largest datagram, 65535 bytes, so a read that is cut at the end of the
// datagram fits into a target of this size.
constexpr size_t kBufSize = 65536;

// The expected packet, in indexes of the usable area.
struct Model {
    // The area keeps its length for the whole run; operations move start and size within it, and
    // start + size never passes its end.
    std::vector<uint8_t> area;
    uint64_t start = 0;
    uint64_t size = 0;
    // Indexes of the area and not offsets from start, so types 1 to 3 stay on the same byte when
    // the start moves. Type 0 is always equal to start, and none is below it.
    std::array<uint64_t, 4> layer{};

    // The area is the headroom and the datagram and nothing behind it, so adding at the tail has
    // no room until something has been trimmed there.
    explicit Model(uint64_t length) : area(kHeadroom + length, 0), start(kHeadroom), size(length) {
        layer.fill(start);
    }

    // The position of a layer plus an offset, or -1 outside the datagram.
    i128 position(uint32_t type, uint64_t offset) const {
        if (type > 3) return -1;
        // 128 bits keep the sum from wrapping. A layer 10 bytes into the datagram and an offset of
        // 2^64 - 4 would give 6 in 64 bits, a valid position; here the sum stays huge and is
        // refused.
        const i128 pos = i128(layer[type]) - i128(start) + i128(offset);
        return pos < 0 || pos >= i128(size) ? -1 : pos;
    }
    uint8_t *at(i128 pos) { return area.data() + start + uint64_t(pos); }

    uint32_t add_head(uint64_t b) {
        // The order decides which code is returned: when both the headroom and the limit of 65535
        // are exceeded, it is the one for memory. It also keeps size + b from wrapping, since b is
        // at most start by then.
        if (b > start) return kNoMem;
        if (size + b > 65535) return kInvalid;
        start -= b;
        size += b;
        layer[0] = start;
        return 0;
    }
    uint32_t trim_head(uint64_t b) {
        if (b > size) return kInvalid;
        // A layer that the new start has passed is pulled along to it. With start 100, layers at
        // 100, 114 and 134 and a trim of 20, they end at 120, 120 and 134.
        for (int t = 1; t < 4; ++t) layer[t] = std::max(layer[t], start + b);
        start += b;
        size -= b;
        layer[0] = start;
        return 0;
    }
    uint32_t add_tail(uint64_t b) {
        if (b > area.size() - (start + size)) return kNoMem;
        if (size + b > 65535) return kInvalid;
        size += b;
        return 0;
    }
    uint32_t trim_tail(uint64_t b) {
        if (b > size) return kInvalid;
        size -= b;
        // A layer at or behind the new end falls back to the start, not to the end. With start
        // 100, size 50 and a layer at 134, a trim of 20 puts the end at 130 and the layer at 100.
        for (int t = 1; t < 4; ++t)
            if (layer[t] >= start + size) layer[t] = start;
        return 0;
    }
    uint32_t set_offset(uint32_t type, uint64_t off) {
        // Type 0 cannot be set, as it follows the start. An offset equal to size is refused too,
        // so an empty datagram takes none.
        if (type < 1 || type > 3 || off >= size) return kInvalid;
        layer[type] = start + off;
        return 0;
    }
    uint32_t adjust(uint32_t type, int64_t change) {
        if (type < 1 || type > 3) return kInvalid;
        const i128 now = i128(layer[type]) - i128(start) + change;
        if (now < 0 || now >= i128(size)) return kInvalid;
        layer[type] = start + uint64_t(now);
        return 0;
    }
    // Adds byte pairs with the first byte low, an odd last byte counting as the low half, then
    // folds the carries back in. The bytes 01 02 03 give 0x0201 + 0x03 = 0x0204. The result is not
    // complemented. 32 bits are enough, as 65535 bytes add up to less than 2^31.
    uint16_t sum(i128 pos, uint64_t n) {
        uint32_t s = 0;
        const uint8_t *b = at(pos);
        for (; n > 1; n -= 2, b += 2) s += uint32_t(b[0]) | uint32_t(b[1]) << 8;  // little-endian host
        if (n == 1) s += *b;
        while (s >> 16) s = (s & 0xffff) + (s >> 16);
        return uint16_t(s);
    }
};

// Drives one packet and its model through a sequence. Each operation draws its arguments,
// describes itself in last_, calls the library and brings the model to the state expected after
// that call.
class Runner {
public:
    // The extra 1024 bytes let source() start at any of the first 1024 and still leave more than
    // the largest datagram behind it.
    Runner(uint64_t seed) : rng_(seed), src_(kBufSize + 1024) {
        for (uint8_t &b : src_) b = uint8_t(rng_());
        for (auto &d : dst_) d.resize(kBufSize);
    }

    void run(int steps) {
        const uint64_t lengths[] = {1, 2, 3, 64, 100, 1500, 65000, 65535};
        const uint64_t length = rng_() % 4 == 0 ? 1 + rng_() % 65535 : lengths[rng_() % 8];
        qel_pak *raw = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(length, &raw));
        PakPtr p(raw);
        Model m(length);
        // A new packet's area holds what its block held: the model starts
        // from those bytes, and every operation must keep the rest of them.
        std::memcpy(m.area.data(), reinterpret_cast<uint8_t *>(raw) + QEL_PAK_HEADER_END, m.area.size());
        for (int i = 0; i < steps; ++i) {
            step(p.get(), m);
            // Once the two disagree, each later difference would only follow from the first, so
            // the run ends at the step that caused it.
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "step " << i << ": " << last_;
                return;
            }
            compare(p.get(), m);
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "after step " << i << ": " << last_;
                return;
            }
        }
    }

private:
    // A value near one of the interesting edges around n.
    uint64_t near(uint64_t n) {
        // Unsigned wrapping is part of the draw: n + 0 - 1 with n = 0 gives 2^64 - 1. The other
        // draws reach from 0 to 2n + 1, around 65535, the last four values below 2^64, or
        // anywhere.
        switch (rng_() % 8) {
        case 0: return rng_() % (n + 2);
        case 1: return n + rng_() % 3 - 1;
        case 2: return UINT64_MAX - rng_() % 4;
        case 3: return rng_();
        case 4: return 65535 + rng_() % 3 - 1;
        case 5: return rng_() % 16;
        default: return rng_() % (2 * n + 2);
        }
    }
    // One draw in ten gives a type from 4 to 6, which no layer has, so the refusal of unknown
    // types is met in every operation that takes one.
    uint32_t type() { return rng_() % 10 == 0 ? uint32_t(4 + rng_() % 3) : uint32_t(rng_() % 4); }
    const uint8_t *source() { return src_.data() + rng_() % 1024; }

    void step(qel_pak *p, Model &m) {
        const uint64_t room = m.area.size();
        // Drawn even when the chosen operation has no use for it. Adding or removing a draw
        // anywhere changes all the steps that a seed leads to afterwards.
        const uint32_t t = type();
        switch (rng_() % 14) {
        case 0: {
            // start is also the headroom that is left, so the draws fall on both sides of the
            // point where the call is refused.
            const uint64_t b = near(m.start);
            last_ = "add head " + std::to_string(b);
            EXPECT_EQ(m.add_head(b), qel_pak_add_head(p, b));
            break;
        }
        case 1: {
            const uint64_t b = near(m.size);
            last_ = "trim head " + std::to_string(b);
            EXPECT_EQ(m.trim_head(b), qel_pak_trim_head(p, b));
            break;
        }
        case 2: {
            const uint64_t b = near(room - m.start - m.size);
            last_ = "add tail " + std::to_string(b);
            EXPECT_EQ(m.add_tail(b), qel_pak_add_tail(p, b));
            break;
        }
        case 3: {
            const uint64_t b = near(m.size) / (1 + rng_() % 4);
            last_ = "trim tail " + std::to_string(b);
            EXPECT_EQ(m.trim_tail(b), qel_pak_trim_tail(p, b));
            break;
        }
        case 4: {
            const uint64_t off = near(m.size);
            last_ = "set offset " + std::to_string(t) + " " + std::to_string(off);
            EXPECT_EQ(m.set_offset(t, off), qel_pak_set_offset(p, t, off));
            break;
        }
        case 5: {
            const int64_t change = rng_() % 2 ? int64_t(near(m.size)) : -int64_t(near(m.size));
            last_ = "adjust " + std::to_string(t) + " " + std::to_string(change);
            EXPECT_EQ(m.adjust(t, change), qel_pak_adjust_offset(p, t, change));
            break;
        }
        case 6: copy(p, m, t, true); break;
        case 7: copy(p, m, t, false); break;
        case 8: vector_copy(p, m, t, true); break;
        case 9: vector_copy(p, m, t, false); break;
        case 10: integer(p, m, t, true); break;
        case 11: integer(p, m, t, false); break;
        case 12: checksum(p, m, t); break;
        default: {
            // A copy keeps the datagram and offsets in a fresh packet.
            last_ = "dup";
            qel_pak *d = nullptr;
            const uint32_t rc = qel_pak_duplicate(p, &d);
            // An empty datagram cannot be duplicated, and trims of the full size do lead to one.
            EXPECT_EQ(m.size == 0 ? kInvalid : 0u, rc);
            if (rc == 0) {
                EXPECT_EQ(0, std::memcmp(d->datagram_start, p->datagram_start, m.size));
                EXPECT_EQ(offsets_of(p), offsets_of(d));
                qel_pak_return_buffer(&d);
            }
        }
        }
    }

    // The offset has to lie in the datagram, but the length is only cut to fit. With size 100,
    // position 90 and length 65535, 10 bytes are copied and the call succeeds. A write is repeated
    // in the model and shows in the comparison after the step; a read is checked here.
    void copy(qel_pak *p, Model &m, uint32_t t, bool into) {
        const uint64_t off = near(m.size), len = near(m.size);
        last_ = std::string(into ? "write " : "read ") + std::to_string(t) + " " + std::to_string(off) + " " +
                std::to_string(len);
        const uint8_t *src = source();
        // A value that no copy can return, so a count that the call never wrote does not pass as a
        // correct one.
        uint64_t n = ~0ull;
        const i128 pos = m.position(t, off);
        const uint32_t rc = into ? qel_pak_write(p, t, off, src, len, &n)
                                 : qel_pak_read(p, t, off, dst_[0].data(), len, &n);
        if (pos < 0) {
            EXPECT_EQ(kInvalid, rc);
            return;
        }
        ASSERT_EQ(0u, rc);
        const uint64_t want = std::min<uint64_t>(len, m.size - uint64_t(pos));
        EXPECT_EQ(want, n);
        if (into)
            std::memcpy(m.at(pos), src, want);
        else
            EXPECT_EQ(0, std::memcmp(m.at(pos), dst_[0].data(), want));
    }

    // Entries are used in turn until the datagram is used up. Empty ones are skipped, even with a
    // null base. A null base with a length ends the call with an error, but the entries before it
    // stay copied and counted: lengths 4, then 3 at null, give the error and n = 4. A null entry
    // behind the end of the datagram is never reached and does no harm.
    void vector_copy(qel_pak *p, Model &m, uint32_t t, bool gather) {
        const uint64_t off = near(m.size);
        const uint32_t entries = 1 + uint32_t(rng_() % dst_.size());
        std::array<iovec, 4> iov{};
        for (uint32_t i = 0; i < entries; ++i) {
            const uint64_t len = rng_() % 3 == 0 ? 0 : near(m.size / 2);
            void *base = gather ? const_cast<uint8_t *>(source()) : dst_[i].data();
            iov[i] = {rng_() % 16 == 0 ? nullptr : base, len};
        }
        uint32_t count = entries;
        // The count is replaced while iov still has its four entries, so the call must refuse
        // either value before it goes through them.
        if (rng_() % 20 == 0) count = rng_() % 2 ? 0 : QEL_PAK_IOV_MAX + 1;
        last_ = std::string(gather ? "writev " : "readv ") + std::to_string(t) + " " + std::to_string(off) +
                " count " + std::to_string(count);
        uint64_t n = ~0ull;
        const uint32_t rc = gather ? qel_pak_writev(p, t, off, iov.data(), count, &n)
                                   : qel_pak_readv(p, t, off, iov.data(), count, &n);
        const i128 pos = m.position(t, off);
        if (count == 0 || count > QEL_PAK_IOV_MAX || pos < 0) {
            EXPECT_EQ(kInvalid, rc);
            return;
        }
        uint64_t at = uint64_t(pos), total = 0;
        uint32_t want = 0;
        for (uint32_t i = 0; i < entries && at < m.size; ++i) {
            if (iov[i].iov_len == 0) continue;
            if (iov[i].iov_base == nullptr) {
                want = kInvalid;
                break;
            }
            const uint64_t k = std::min<uint64_t>(iov[i].iov_len, m.size - at);
            if (gather)
                std::memcpy(m.at(at), iov[i].iov_base, k);
            else
                EXPECT_EQ(0, std::memcmp(m.at(at), iov[i].iov_base, k)) << "entry " << i;
            at += k;
            total += k;
        }
        EXPECT_EQ(want, rc);
        // Checked after an error too, unlike in copy(), because a partly finished call still
        // reports what it moved.
        EXPECT_EQ(total, n);
    }

    void integer(qel_pak *p, Model &m, uint32_t t, bool put) {
        const uint64_t widths[] = {1, 2, 4, 8};
        const uint64_t w = widths[rng_() % 4];
        // Half of the draws fall at the last place where w bytes fit, one before it or one behind
        // it, counted from the start of the datagram. When the datagram is shorter than w this can
        // wrap to a huge offset, which has to be refused.
        const uint64_t off = rng_() % 2 ? near(m.size) : m.size - w + rng_() % 3 - 1;
        last_ = std::string(put ? "put " : "get ") + std::to_string(w) + " " + std::to_string(t) + " " +
                std::to_string(off);
        const i128 pos = m.position(t, off);
        // An integer is moved whole or not at all. The subtraction cannot wrap, since a position
        // that is not negative is below size.
        const bool fits = pos >= 0 && m.size - uint64_t(pos) >= w;
        // Shifting a 64-bit value by 64 is undefined, so the full width has its own mask; w = 2
        // gives 0xffff.
        const uint64_t value = rng_() & (w == 8 ? ~0ull : (1ull << (8 * w)) - 1);
        uint64_t got = 0;
        uint32_t rc = 0;
        if (put) {
            switch (w) {
            case 1: rc = qel_pak_uint8_put(p, t, off, uint8_t(value)); break;
            case 2: rc = qel_pak_uint16_put(p, t, off, uint16_t(value)); break;
            case 4: rc = qel_pak_uint32_put(p, t, off, uint32_t(value)); break;
            default: rc = qel_pak_uint64_put(p, t, off, value);
            }
        } else {
            uint8_t v8 = 0;
            uint16_t v16 = 0;
            uint32_t v32 = 0;
            switch (w) {
            case 1: rc = qel_pak_uint8_get(p, t, off, &v8), got = v8; break;
            case 2: rc = qel_pak_uint16_get(p, t, off, &v16), got = v16; break;
            case 4: rc = qel_pak_uint32_get(p, t, off, &v32), got = v32; break;
            default: rc = qel_pak_uint64_get(p, t, off, &got);
            }
        }
        if (!fits) {
            EXPECT_EQ(kInvalid, rc);
            return;
        }
        ASSERT_EQ(0u, rc);
        uint8_t *b = m.at(pos);
        if (put) {
            // Integers lie in the packet with the high byte first: 0x1122 is stored as 11 22, and
            // the get below has to build it up again in that order.
            for (uint64_t i = 0; i < w; ++i) b[i] = uint8_t(value >> (8 * (w - 1 - i)));
        } else {
            uint64_t want = 0;
            for (uint64_t i = 0; i < w; ++i) want = want << 8 | b[i];
            EXPECT_EQ(want, got);
        }
    }

    void checksum(qel_pak *p, Model &m, uint32_t t) {
        const uint64_t off = near(m.size), size = near(m.size);
        last_ = "checksum " + std::to_string(t) + " " + std::to_string(off) + " " + std::to_string(size);
        uint16_t sum = 0;
        const uint32_t rc = qel_pak_checksum(p, t, off, size, &sum);
        const i128 pos = m.position(t, off);
        // Unlike a read, a checksum is not cut to fit: a size past the end of the datagram is
        // refused, and so is a size of 0.
        if (pos < 0 || size == 0 || size > m.size - uint64_t(pos)) {
            EXPECT_EQ(kInvalid, rc);
            return;
        }
        ASSERT_EQ(0u, rc);
        EXPECT_EQ(m.sum(pos, size), sum);
    }

    // The packet shows the model: place and size of the datagram, every
    // layer offset, and every byte of the usable area.
    void compare(qel_pak *p, Model &m) {
        const uint8_t *area = reinterpret_cast<uint8_t *>(p) + QEL_PAK_HEADER_END;
        ASSERT_EQ(area + m.start, p->datagram_start);
        ASSERT_EQ(m.size, p->datagram_size);
        // last_usable points at the last byte of the area, not behind it.
        ASSERT_EQ(area + m.area.size() - 1, p->last_usable);
        for (uint32_t t = 0; t < 4; ++t) {
            uint64_t off = 0;
            ASSERT_EQ(0u, qel_pak_get_offset(p, t, &off));
            ASSERT_EQ(m.layer[t] - m.start, off) << "type " << t;
        }
        // The headroom and the trimmed tail are compared as well, so a write that strays outside
        // the datagram shows at the step that made it.
        ASSERT_EQ(0, std::memcmp(area, m.area.data(), m.area.size()));
    }

    std::mt19937_64 rng_;
    std::vector<uint8_t> src_;
    // One target for each entry of a scattered read, so no entry overwrites another before the
    // check; copy() uses the first.
    std::array<std::vector<uint8_t>, 4> dst_;
    std::string last_;
};

class PakModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(PakModel, OperationsAgreeWithTheModel) {
    // Every level, so the events are formatted with edge values too.
    TraceLevel level(uint32_t(GetParam() % 3));
    for (uint64_t round = 0; round < 8; ++round) {
        // Parameter 1 gives the seeds 8 to 15, parameter 2 gives 16 to 23, and so on, so no two
        // runs share a seed.
        Runner(GetParam() * 8 + round).run(400);
        if (HasFailure()) return;
    }
}

// The end of the range is not included: 32 parameters with 8 rounds each make 256 sequences.
INSTANTIATE_TEST_SUITE_P(Seeds, PakModel, ::testing::Range<uint64_t>(1, 33));

}  // namespace
