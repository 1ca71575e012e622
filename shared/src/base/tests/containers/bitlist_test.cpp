/*
 * Checks the qel_bitlist C interface, a fixed-size set of bits numbered from a base and stored as
 * a small header, which includes a scan cursor, followed by 32-bit words. A randomised test
 * applies operations to two real lists and to std::vector<bool> mirrors, and compares both pairs
 * after each step. The remaining tests pin exact headers, words, return codes and text for chosen
 * shapes, mainly at word edges and near the top of the 32-bit range. Helpers own the lists, copy
 * out the whole block for comparison and capture printed output. Scans move the cursor inside the
 * list, so the order of a scan and a block comparison matters.
 */
#include <qel/qel_bitlist.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr cerrno kInvalid = QEL_BITLIST_ERR_INVALID;
// The searches return this when no bit is found, size and count return it for a null list, and the
// text writer returns it when asked to start exactly one past the last bit.
constexpr uint32_t kNone = QEL_BITLIST_NONE;
// A 32-bit list here has base + size equal to UINT32_MAX, so its last bit is UINT32_MAX - 1.
// Allocation is expected to refuse a list that would contain UINT32_MAX itself.
constexpr uint32_t kTopBase = UINT32_MAX - 32;  // bits 4294967263..4294967294

struct Free {
    void operator()(qel_bitlist *l) const { qel_bitlist_free(l); }
};
using List = std::unique_ptr<qel_bitlist, Free>;

// Uses EXPECT because the ASSERT macros cannot return from a function that yields a value. A
// failed allocation is therefore recorded and a null List handed back.
List make(uint32_t size, uint32_t base) {
    List l(qel_bitlist_alloc(size, base, 0));
    EXPECT_NE(l, nullptr) << "size " << size << " base " << base;
    return l;
}

// Takes bit numbers that include the base, not indexes: with base 10, the numbers 10 and 45 land
// on indexes 0 and 35.
List make_with(uint32_t size, uint32_t base, std::initializer_list<uint32_t> bits) {
    List l = make(size, base);
    for (uint32_t b : bits) EXPECT_EQ(qel_bitlist_set(l.get(), b), 0u) << b;
    return l;
}

// The whole block, header and words, for "nothing changed" checks.
std::vector<uint32_t> snapshot(const qel_bitlist *l) {
    // Expected vectors in the tests follow this field order. {2, 40, 7, 0, 0, 0, 0} means two
    // words, 40 bits, base 7, cursor at word 0 bit 0, then two clear words. The cursor is
    // included, so a scan between two snapshots can make them differ.
    std::vector<uint32_t> v{l->word_count, l->size, l->base, l->cursor_word, l->cursor_bit};
    v.insert(v.end(), l->words, l->words + l->word_count);
    return v;
}

// The text a list of these bits should print, from index `from` on, written
// the obvious way.
std::string reference_text(const std::vector<bool> &bits, uint32_t base, uint32_t from = 0) {
    // `from` is an index, not a bit number. Each pass takes one run: with indexes 1, 2, 3 and 5
    // set and base 0, i stops at 1, j moves on to 3 and "1-3" is written, then i resumes at 4 and
    // reaches 5. A start inside a run prints just the rest of it, such as "2-3".
    std::string out;
    for (size_t i = from; i < bits.size();) {
        if (!bits[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < bits.size() && bits[j + 1]) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(base + i);
        if (j > i) out += '-' + std::to_string(base + j);
        i = j + 1;
    }
    return out;
}

std::string text_of(const qel_bitlist *l) {
    // A bit needs at most 10 digits and one separator, so 12 characters per bit plus 16 leave room
    // for the terminator. Widening to size_t first keeps the product out of 32-bit arithmetic.
    std::string buf(size_t{l->size} * 12 + 16, '\0');
    cerrno rc = qel_bitlist_to_string(l, buf.size(), l->base, buf.data());
    // A list with no bits set yields an empty text together with kInvalid, so that code is
    // accepted here.
    EXPECT_TRUE(rc == 0 || rc == kInvalid) << std::hex << rc;
    // Converting through c_str() stops at the terminator and drops the unused padding of the
    // buffer.
    return buf.c_str();
}

// Everything qel_bitlist_dump writes to stdout, through the real descriptor.
std::string dump_of(const qel_bitlist *l) {
    std::FILE *tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    // Text already waiting in the stdio buffer must go to the real stdout now, or it would end up
    // in the temporary file and be taken for dump output.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    qel_bitlist_dump(l);
    // This flush has to come before the descriptor is restored. Otherwise buffered dump text would
    // go to the real stdout and the capture would miss it.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with tmp, so the dump has moved it to the
    // end. Reading has to start over from the beginning.
    std::rewind(tmp);
    // c is an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
    std::fclose(tmp);
    return out;
}

// ---- randomised sequences against std::vector<bool> ----------------------

struct Shape {
    uint32_t size;
    uint32_t base;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter in failure messages.
void PrintTo(const Shape &s, std::ostream *os) { *os << "size " << s.size << " base " << s.base; }

// Keeps lists a and b in step with the mirrors ma and mb, which are indexed from 0 whatever the
// base is. An operation that changes a list must make the same change to its mirror, or the next
// expect_matches fails.
class BitlistModelTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        size = GetParam().size;
        base = GetParam().base;
        // The seed depends only on the shape, so a failing step number can be reproduced by
        // running the same shape again. The unsigned product may wrap, which is well defined.
        rng.seed(size * 2654435761u ^ base);
        a = make(size, base);
        b = make(size, base);
        ma.assign(size, false);
        mb.assign(size, false);
    }

    // Mostly bit numbers inside the list, sometimes just outside it.
    uint32_t pick_bit() {
        // Thirteen of sixteen draws fall inside the list. For base 0, base - 1 wraps to
        // UINT32_MAX, which is still outside. For the shapes at the top of the range, base + size
        // is UINT32_MAX, so it does not wrap back into the list.
        switch (rng() % 16) {
        case 0: return base - 1;
        case 1: return base + size;
        case 2: return UINT32_MAX;
        default: return base + static_cast<uint32_t>(rng() % size);
        }
    }

    // The first comparison guards the subtraction, which would wrap for a bit below the base.
    // Comparing the offset with size also avoids computing base + size.
    bool inside(uint32_t bit) const { return bit >= base && bit - base < size; }

    void randomise(qel_bitlist *l, std::vector<bool> &m) {
        uint32_t density = static_cast<uint32_t>(rng() % 4);  // 0, 1/4, 1/2, 3/4 set
        // Every index is either set or cleared, so the outcome does not depend on what the list
        // held before. Return codes are left unchecked here, as the expect_matches calls at the
        // end of the step compare the contents.
        for (uint32_t i = 0; i < size; ++i) {
            bool on = rng() % 4 < density;
            m[i] = on;
            if (on) qel_bitlist_set(l, base + i);
            else qel_bitlist_clear(l, base + i);
        }
    }

    // Bits, count, emptiness, the clear tail, and a full cursor scan.
    void expect_matches(qel_bitlist *l, const std::vector<bool> &m) {
        ASSERT_EQ(l->size, size);
        ASSERT_EQ(l->base, base);
        // Rounds up to whole words: 32 bits take one word and 33 take two.
        ASSERT_EQ(l->word_count, (size + 31) / 32);
        uint32_t n = 0;
        for (uint32_t i = 0; i < size; ++i) {
            ASSERT_EQ(qel_bitlist_get(l, base + i), m[i] ? 1 : 0) << "index " << i;
            n += m[i];
        }
        EXPECT_EQ(qel_bitlist_count(l), n);
        EXPECT_EQ(qel_bitlist_anybit_set(l), n != 0);
        // With 40 bits, the last word uses 8, and shifting those out must leave zero. A size that
        // is a multiple of 32 has no tail: the shift would be 0 and real bits would be mistaken
        // for stray ones, hence the guard.
        if (size % 32) {
            EXPECT_EQ(l->words[l->word_count - 1] >> (size % 32), 0u) << "tail bits";
        }

        std::vector<uint32_t> want, got;
        for (uint32_t i = 0; i < size; ++i)
            if (m[i]) want.push_back(base + i);
        for (uint32_t bit = qel_bitlist_find_first(l); bit != kNone;
             bit = qel_bitlist_find_after(l, bit)) {
            // The cursor must name the bit just returned. With base 100, bit 131 has index 31, so
            // word 0 and bit 31.
            EXPECT_EQ(uint64_t{l->cursor_word} * 32 + l->cursor_bit, bit - base);
            got.push_back(bit);
            // Stops a scan that returns too many bits and might never report kNone. The comparison
            // below then fails because the lengths differ.
            if (got.size() > want.size()) break;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(l->cursor_word, l->word_count) << "a scan that finds nothing ends past the list";
        EXPECT_EQ(l->cursor_bit, 0u);
    }

    uint32_t size = 0, base = 0;
    std::mt19937 rng;
    List a, b;
    std::vector<bool> ma, mb;
};

TEST_P(BitlistModelTest, RandomSequencesMatchVectorOfBool) {
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        uint32_t bit = pick_bit();
        switch (rng() % 12) {
        case 0:
        case 1:
            EXPECT_EQ(qel_bitlist_set(a.get(), bit), inside(bit) ? 0u : kInvalid);
            if (inside(bit)) ma[bit - base] = true;
            break;
        case 2:
            EXPECT_EQ(qel_bitlist_clear(a.get(), bit), inside(bit) ? 0u : kInvalid);
            if (inside(bit)) ma[bit - base] = false;
            break;
        case 3: {
            // The first set bit strictly after `bit` (0: after the first
            // bit of the list), or none.
            if (rng() % 8 == 0) bit = 0;
            // Models the search: 0 is replaced by the base, and the loop starts one index later
            // because the starting bit itself is never a result. A start outside the list leaves
            // want at kNone.
            uint32_t from = bit == 0 ? base : bit, want = kNone;
            if (inside(from))
                for (uint32_t i = from - base + 1; i < size && want == kNone; ++i)
                    if (ma[i]) want = base + i;
            EXPECT_EQ(qel_bitlist_find_after(a.get(), bit), want) << "after " << bit;
            break;
        }
        case 4: randomise(b.get(), mb); break;
        case 5:
            // One time in eight this sets the whole list, and one in eight of the remaining draws
            // clears it. Otherwise it gets fresh random contents.
            if (rng() % 8 == 0) {
                EXPECT_EQ(qel_bitlist_setall(a.get()), 0u);
                ma.assign(size, true);
            } else if (rng() % 8 == 0) {
                EXPECT_EQ(qel_bitlist_clearall(a.get()), 0u);
                ma.assign(size, false);
            } else {
                randomise(a.get(), ma);
            }
            break;
        case 6:
        case 7: {
            // A word-by-word operation into a, into b, or into a third list
            // of another base that must take a's header.
            int op = static_cast<int>(rng() % 4);
            int target = static_cast<int>(rng() % 3);
            // Forty extra bits give c at least one word more than a, and its base is chosen to
            // differ from a's. The result matches only if size, base and word count are all
            // rewritten.
            List c = make(size + 40, base == 0 ? 3 : 0);
            qel_bitlist *out = target == 0 ? a.get() : target == 1 ? b.get() : c.get();
            cerrno rc = op == 0   ? qel_bitlist_and(a.get(), b.get(), out)
                        : op == 1 ? qel_bitlist_or(a.get(), b.get(), out)
                        : op == 2 ? qel_bitlist_xor(a.get(), b.get(), out)
                                  : qel_bitlist_not(a.get(), out);
            ASSERT_EQ(rc, 0u);
            // The result is worked out in a separate vector because the target may also be an
            // input: ma and mb must keep their old values until every index is done.
            std::vector<bool> r(size);
            for (uint32_t i = 0; i < size; ++i) {
                bool x = ma[i], y = mb[i];
                r[i] = op == 0 ? x && y : op == 1 ? x || y : op == 2 ? x != y : !x;
            }
            if (target == 2) {
                // The cursor has to be compared before expect_matches, whose scan moves the one in
                // c to the end.
                EXPECT_EQ(c->cursor_word, a->cursor_word);
                EXPECT_EQ(c->cursor_bit, a->cursor_bit);
                expect_matches(c.get(), r);
            }
            if (target == 0) ma = r;
            if (target == 1) mb = r;
            break;
        }
        case 8: {
            List c = make(size, base);
            ASSERT_EQ(qel_bitlist_copy(a.get(), c.get()), 0u);
            // Equal snapshots mean that the copy carries the cursor as well as the bits.
            EXPECT_EQ(snapshot(c.get()), snapshot(a.get()));
            bool with_bits = rng() % 2;
            qel_bitlist *cl = nullptr;
            ASSERT_EQ(qel_bitlist_clone(a.get(), with_bits, &cl), 0u);
            // The clone arrives through a raw out pointer, and this List takes over freeing it.
            List clone(cl);
            if (with_bits) {
                EXPECT_TRUE(qel_bitlist_equal(clone.get(), a.get()));
            } else {
                expect_matches(clone.get(), std::vector<bool>(size));
            }
            break;
        }
        case 9: {
            // Text both ways: the exact form, and parsing it back.
            std::string text = text_of(a.get());
            // An empty list takes part too: its text is "", and parsing "" succeeds without
            // setting anything.
            EXPECT_EQ(text, reference_text(ma, base));
            List c = make(size, base);
            EXPECT_EQ(qel_bitlist_from_string(c.get(), text.c_str()), 0u) << text;
            EXPECT_TRUE(qel_bitlist_equal(c.get(), a.get())) << text;
            break;
        }
        case 10: {
            // Text from a random first bit on.
            uint32_t from = base + static_cast<uint32_t>(rng() % size);
            // Filled with 'x' instead of zeros so that the terminator has to come from the writer,
            // even when it finds nothing to print and returns kInvalid.
            std::string buf(size_t{size} * 12 + 16, 'x');
            // The writer takes a bit number while reference_text takes an index, hence from -
            // base.
            std::string want = reference_text(ma, base, from - base);
            EXPECT_EQ(qel_bitlist_to_string(a.get(), buf.size(), from, buf.data()),
                      want.empty() ? kInvalid : 0u);
            EXPECT_EQ(std::string(buf.c_str()), want) << "from " << from;
            break;
        }
        // The condition groups as (inside && set) ? 1 : 0, and the short circuit keeps ma from
        // being indexed with a bit outside the list.
        default: EXPECT_EQ(qel_bitlist_get(a.get(), bit), inside(bit) && ma[bit - base] ? 1 : 0);
        }
        // Both lists are checked after every step, so an operation that writes to the wrong one is
        // caught at once.
        expect_matches(a.get(), ma);
        expect_matches(b.get(), mb);
        // A fatal assertion inside expect_matches leaves only that helper. This check ends the
        // test at the first bad step, before later steps pile up failures that follow from it.
        if (HasFailure()) return;
    }
}

// Sizes 31, 32 and 33 straddle a word edge, and 1 is the smallest list allowed. The last two
// shapes both end at bit UINT32_MAX - 1, where careless index arithmetic would wrap.
INSTANTIATE_TEST_SUITE_P(Shapes, BitlistModelTest,
                         ::testing::Values(Shape{1, 0}, Shape{31, 0}, Shape{32, 0}, Shape{33, 100},
                                           Shape{40, 7}, Shape{64, 0}, Shape{95, 1},
                                           Shape{1000, 5}, Shape{32, kTopBase},
                                           Shape{100, UINT32_MAX - 100}),
                         [](const auto &info) {
                             // GoogleTest permits only letters, digits and underscores in these
                             // names, giving for example "size33_base100".
                             return "size" + std::to_string(info.param.size) + "_base" +
                                    std::to_string(info.param.base);
                         });

// ---- allocation, single bits, whole lists --------------------------------

TEST(BitlistShape, AllocRefusesEmptyAndOverflowingLists) {
    EXPECT_EQ(qel_bitlist_alloc(0, 0, 0), nullptr);
    // The 32nd bit would be UINT32_MAX - 16 + 31, which wraps around to 14.
    EXPECT_EQ(qel_bitlist_alloc(32, UINT32_MAX - 16, 0), nullptr);
    EXPECT_EQ(qel_bitlist_alloc(1, UINT32_MAX, 0), nullptr);
    List top = make(32, kTopBase);  // the last bit is 4294967294
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(qel_bitlist_set(top.get(), UINT32_MAX - 1), 0u);

    List l = make(40, 7);
    EXPECT_EQ(snapshot(l.get()), (std::vector<uint32_t>{2, 40, 7, 0, 0, 0, 0}));
    EXPECT_EQ(qel_bitlist_size(l.get()), 40u);
    // Null gives kNone instead of 0, so a missing list cannot be mistaken for one with no bits
    // set.
    EXPECT_EQ(qel_bitlist_size(nullptr), kNone);
    EXPECT_EQ(qel_bitlist_count(nullptr), kNone);
    qel_bitlist_free(nullptr);
}

TEST(BitlistBits, NumbersStartAtTheBase) {
    List l = make(10, 100);
    EXPECT_EQ(qel_bitlist_set(l.get(), 109), 0u);
    EXPECT_EQ(qel_bitlist_set(l.get(), 110), kInvalid);
    EXPECT_EQ(qel_bitlist_set(l.get(), 99), kInvalid);
    EXPECT_EQ(qel_bitlist_clear(l.get(), 110), kInvalid);
    EXPECT_EQ(qel_bitlist_get(l.get(), 99), 0);
    EXPECT_EQ(qel_bitlist_get(l.get(), 109), 1);
    EXPECT_EQ(l->words[0], 1u << 9);
    // Unlike set, clear and get, this call takes an index from 0: in a list of ten bits, 9 is
    // accepted and 10 is not, although the bit numbers run from 100 to 109.
    EXPECT_TRUE(qel_bitlist_valid(l.get(), 9));
    EXPECT_FALSE(qel_bitlist_valid(l.get(), 10));

    EXPECT_EQ(qel_bitlist_set(nullptr, 0), kInvalid);
    EXPECT_EQ(qel_bitlist_clear(nullptr, 0), kInvalid);
    EXPECT_EQ(qel_bitlist_get(nullptr, 0), 0);
    EXPECT_FALSE(qel_bitlist_valid(nullptr, 0));
    EXPECT_FALSE(qel_bitlist_anybit_set(nullptr));
    EXPECT_FALSE(qel_bitlist_equal(l.get(), nullptr));
    EXPECT_EQ(qel_bitlist_setall(nullptr), kInvalid);
    EXPECT_EQ(qel_bitlist_clearall(nullptr), kInvalid);
}

TEST(BitlistWhole, SetallAndNotStayWithinTheSize) {
    List l = make(40, 0);
    ASSERT_EQ(qel_bitlist_setall(l.get()), 0u);
    EXPECT_EQ(qel_bitlist_count(l.get()), 40u);
    // Forty bits fill the first word and 8 bits of the second, so the unused 24 stay clear.
    EXPECT_EQ(l->words[1], 0xffu);

    List empty = make(40, 0), out = make(40, 0);
    ASSERT_EQ(qel_bitlist_not(empty.get(), out.get()), 0u);
    EXPECT_EQ(qel_bitlist_count(out.get()), 40u);
    EXPECT_TRUE(qel_bitlist_equal(out.get(), l.get()));
    // Input and output are the same list here. Inverting 40 set bits must leave nothing, which
    // also fails if the inversion turns on bits beyond the size.
    ASSERT_EQ(qel_bitlist_not(out.get(), out.get()), 0u);
    EXPECT_FALSE(qel_bitlist_anybit_set(out.get()));
}

TEST(BitlistWhole, EqualComparesSizeBaseAndWordsNotTheCursor) {
    List a = make_with(40, 0, {3, 39}), b = make_with(40, 0, {3, 39});
    // Moves the cursor of a to bit 3 while b stays at its start, so the headers differ in the
    // cursor alone.
    qel_bitlist_find_first(a.get());
    EXPECT_TRUE(qel_bitlist_equal(a.get(), b.get()));
    EXPECT_FALSE(qel_bitlist_equal(a.get(), make_with(40, 1, {3, 39}).get()));
    // 40 and 41 bits both take two words, and the words are identical, so only the size can make
    // these lists unequal.
    EXPECT_FALSE(qel_bitlist_equal(a.get(), make_with(41, 0, {3, 39}).get()));
    EXPECT_FALSE(qel_bitlist_equal(a.get(), make_with(40, 0, {3}).get()));
}

TEST(BitlistInPlace, InitialisesACallersBlock) {
    constexpr uint32_t kSize = 70;
    // The header is five 32-bit fields, 20 bytes, and 70 bits need three words.
    static_assert(QEL_BITLIST_BYTES(kSize) == 20 + 3 * 4);
    constexpr uint32_t kGuard = 0x5a5a5a5a;
    // One element more than the block needs. It keeps the guard value unless a call writes past
    // the end. The rest starts as the guard value too, so the initialising call must fill in every
    // field itself.
    std::vector<uint32_t> storage(QEL_BITLIST_BYTES(kSize) / 4 + 1, kGuard);
    auto *l = reinterpret_cast<qel_bitlist *>(storage.data());

    ASSERT_EQ(qel_bitlist_setall_d(l, kSize, 1000), 0u);
    // The third word holds 70 - 64 = 6 bits, which is 0x3f.
    EXPECT_EQ(snapshot(l), (std::vector<uint32_t>{3, kSize, 1000, 0, 0, ~0u, ~0u, 0x3fu}));
    EXPECT_EQ(storage.back(), kGuard);
    EXPECT_EQ(qel_bitlist_find_first(l), 1000u);

    // Initialising the same block again must replace the header, here base 1000 by base 5, as well
    // as the words.
    ASSERT_EQ(qel_bitlist_clearall_d(l, kSize, 5), 0u);
    EXPECT_EQ(snapshot(l), (std::vector<uint32_t>{3, kSize, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(storage.back(), kGuard);

    auto before = snapshot(l);
    EXPECT_EQ(qel_bitlist_setall_d(nullptr, kSize, 0), kInvalid);
    EXPECT_EQ(qel_bitlist_setall_d(l, 0, 0), kInvalid);
    EXPECT_EQ(qel_bitlist_clearall_d(l, 0, 0), kInvalid);
    EXPECT_EQ(qel_bitlist_setall_d(l, 32, UINT32_MAX - 16), kInvalid);
    EXPECT_EQ(snapshot(l), before);
}

// ---- set operations into a caller's output list --------------------------

TEST(BitlistSetOps, OutputWithFewerWordsThanTheInputsIsRefused) {
    // 200 bits need seven words and the small list has one. The snapshot covers its header too, so
    // a refused call may not touch even the size or base.
    List a = make(200, 0), b = make(200, 0), small = make(8, 0);
    qel_bitlist_setall(a.get());
    qel_bitlist_setall(b.get());
    auto before = snapshot(small.get());
    EXPECT_EQ(qel_bitlist_and(a.get(), b.get(), small.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_or(a.get(), b.get(), small.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_xor(a.get(), b.get(), small.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_not(a.get(), small.get()), kInvalid);
    EXPECT_EQ(snapshot(small.get()), before);

    // One word short is still too small.
    List short_by_one = make(160, 0);
    EXPECT_EQ(qel_bitlist_or(a.get(), b.get(), short_by_one.get()), kInvalid);
}

TEST(BitlistSetOps, SeparateOutputTakesTheFirstInputsHeader) {
    List a = make_with(40, 10, {10, 45}), b = make_with(40, 10, {45, 49});
    ASSERT_EQ(qel_bitlist_find_after(a.get(), 10), 45u);  // cursor at word 1, bit 3
    // This output starts with ten words and base 77, all of which the operation must replace.
    List out = make(300, 77);
    ASSERT_EQ(qel_bitlist_xor(a.get(), b.get(), out.get()), 0u);
    // The inputs hold indexes 0, 35 and 35, 39. The shared index 35 cancels, leaving bit 0 of word
    // 0 and index 39, which is bit 7 of word 1. The cursor (1, 3) comes from a.
    EXPECT_EQ(snapshot(out.get()), (std::vector<uint32_t>{2, 40, 10, 1, 3, 1u, 1u << 7}));

    // b as the output keeps its own base; only sizes must agree.
    List c = make_with(40, 500, {500});
    // Operations combine by index, not by bit number: 500 in c and 10 in a are both index 0 and
    // meet in the same bit.
    ASSERT_EQ(qel_bitlist_or(a.get(), c.get(), c.get()), 0u);
    EXPECT_EQ(c->base, 500u);
    EXPECT_EQ(c->words[0], 1u);
    EXPECT_EQ(c->words[1], 1u << 3);
}

TEST(BitlistSetOps, RefusesNullAndUnequalInputs) {
    // 40 and 41 bits both take two words, so refusing them shows that exact sizes are compared.
    // The output is large enough, which leaves the mismatch as the only reason to refuse.
    List a = make(40, 0), b = make(41, 0), out = make(64, 0);
    auto before = snapshot(out.get());
    EXPECT_EQ(qel_bitlist_and(a.get(), b.get(), out.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_or(nullptr, a.get(), out.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_xor(a.get(), nullptr, out.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_and(a.get(), a.get(), nullptr), kInvalid);
    EXPECT_EQ(qel_bitlist_not(nullptr, out.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_not(a.get(), nullptr), kInvalid);
    EXPECT_EQ(snapshot(out.get()), before);
}

TEST(BitlistCopy, CopyTakesTheWholeBlockAndCloneANewList) {
    List src = make_with(50, 3, {4, 52});
    // Puts the cursor on bit 52, index 49, which is word 1 bit 17. A copy that dropped the cursor
    // would then show in the snapshots.
    qel_bitlist_find_after(src.get(), 4);
    List dst = make(50, 0);
    ASSERT_EQ(qel_bitlist_copy(src.get(), dst.get()), 0u);
    EXPECT_EQ(snapshot(dst.get()), snapshot(src.get()));

    List other = make(49, 3);
    auto before = snapshot(other.get());
    EXPECT_EQ(qel_bitlist_copy(src.get(), other.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_copy(nullptr, other.get()), kInvalid);
    EXPECT_EQ(qel_bitlist_copy(src.get(), nullptr), kInvalid);
    EXPECT_EQ(snapshot(other.get()), before);

    qel_bitlist *raw = nullptr;
    ASSERT_EQ(qel_bitlist_clone(src.get(), true, &raw), 0u);
    List full(raw);
    EXPECT_TRUE(qel_bitlist_equal(full.get(), src.get()));
    // A clone starts with its cursor at the beginning, unlike a copy, which repeats the source's
    // position.
    EXPECT_EQ(full->cursor_word, 0u);
    ASSERT_EQ(qel_bitlist_clone(src.get(), false, &raw), 0u);
    List blank(raw);
    EXPECT_EQ(snapshot(blank.get()), (std::vector<uint32_t>{2, 50, 3, 0, 0, 0, 0}));

    // Reset so that the check after the failing call would notice a pointer written by it. The
    // earlier clones are already owned by full and blank.
    raw = nullptr;
    EXPECT_EQ(qel_bitlist_clone(nullptr, true, &raw), kInvalid);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(qel_bitlist_clone(src.get(), true, nullptr), kInvalid);
}

// ---- cursor scans ---------------------------------------------------------

TEST(BitlistScan, FindsInOrderAndReportsNone) {
    List l = make(100, 100);
    EXPECT_EQ(qel_bitlist_find_first(l.get()), kNone);
    // Indexes 0, 31, 32 and 99: the first bit of the list, the two sides of a word edge, and the
    // last bit.
    for (uint32_t b : {100u, 131u, 132u, 199u}) qel_bitlist_set(l.get(), b);

    EXPECT_EQ(qel_bitlist_find_first(l.get()), 100u);
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 100), 131u);
    EXPECT_EQ(l->cursor_word, 0u);
    EXPECT_EQ(l->cursor_bit, 31u);
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 131), 132u);
    EXPECT_EQ(l->cursor_word, 1u);
    EXPECT_EQ(l->cursor_bit, 0u);
    // The starting bit need not be set; 133 is clear.
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 133), 199u);
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 199), kNone);

    // 0 stands for the list's first bit, which the search then passes over.
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 0), 131u);

    // Numbers outside the list find nothing and leave the cursor alone.
    auto before = snapshot(l.get());
    // The cursor still marks bit 131 from the search above, so any movement would show. A start
    // inside the list that finds nothing does move it, to one past the last word.
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 99), kNone);
    EXPECT_EQ(qel_bitlist_find_after(l.get(), 200), kNone);
    EXPECT_EQ(snapshot(l.get()), before);
    EXPECT_EQ(qel_bitlist_find_first(nullptr), kNone);
    EXPECT_EQ(qel_bitlist_find_after(nullptr, 0), kNone);
}

// ---- text form, written ---------------------------------------------------

struct PrintCase {
    const char *name;
    uint32_t size;
    uint32_t base;
    std::vector<uint32_t> bits;
    // Counts the terminator: "1-3,5,7-8" has nine characters and needs 10.
    size_t bufsize;
    // A bit number, so it includes the base. One past the last bit gives kNone and an empty text,
    // while anything further out, or below the base, gives kInvalid and leaves the buffer alone.
    uint32_t first;
    cerrno rc;
    const char *text;  // NULL: the buffer is left untouched
};

void PrintTo(const PrintCase &c, std::ostream *os) { *os << c.name; }

class BitlistPrintTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(BitlistPrintTest, WritesTheTextAndNeverPastTheBuffer) {
    const PrintCase &c = GetParam();
    List l = make(c.size, c.base);
    for (uint32_t b : c.bits) ASSERT_EQ(qel_bitlist_set(l.get(), b), 0u) << b;
    constexpr size_t kSlack = 16;
    // The buffer is really 16 characters longer than the size passed on, so a write past the
    // stated size lands in the '#' filling, where it can be seen.
    std::string buf(c.bufsize + kSlack, '#');
    EXPECT_EQ(qel_bitlist_to_string(l.get(), c.bufsize, c.first, buf.data()), c.rc) << std::hex;
    if (c.text) {
        EXPECT_STREQ(buf.c_str(), c.text);
        EXPECT_EQ(buf.substr(c.bufsize), std::string(kSlack, '#')) << "written past the buffer";
    } else {
        EXPECT_EQ(buf, std::string(c.bufsize + kSlack, '#'));
    }
}

const std::vector<uint32_t> kSample{1, 2, 3, 5, 7, 8};
const std::vector<uint32_t> kTopTwo{UINT32_MAX - 2, UINT32_MAX - 1};

std::vector<uint32_t> run_of(uint32_t first, uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = first + i;
    return v;
}

// When space runs out the text stops at a whole number, and the result is still 0 if at least one
// was written. In 8 bytes the sample becomes "1-3,5,7": the start of the last run fits, "-8" does
// not. In 5 bytes "1-3" stays alone, since ",5" would need 6. One byte holds only the terminator,
// which gives kInvalid and "". The longest range takes 10 + 1 + 10 characters and a terminator, so
// 22 bytes fit it and 21 leave only its start.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitlistPrintTest,
    ::testing::Values(
        PrintCase{"runs_and_singles", 16, 0, kSample, 64, 0, 0, "1-3,5,7-8"},
        PrintCase{"from_inside_a_run", 16, 0, kSample, 64, 2, 0, "2-3,5,7-8"},
        PrintCase{"from_a_clear_bit", 16, 0, kSample, 64, 4, 0, "5,7-8"},
        PrintCase{"runs_across_words", 96, 0, {31, 32, 63, 64, 95}, 64, 0, 0, "31-32,63-64,95"},
        PrintCase{"with_a_base", 10, 100, {100, 101, 109}, 64, 100, 0, "100-101,109"},
        PrintCase{"exact_fit", 16, 0, kSample, 10, 0, 0, "1-3,5,7-8"},
        PrintCase{"range_fits_next_item_not", 8, 0, {1, 2, 3, 5}, 4, 0, 0, "1-3"},
        PrintCase{"comma_item_needs_its_room", 8, 0, {1, 2, 3, 5}, 5, 0, 0, "1-3"},
        PrintCase{"range_end_does_not_fit", 8, 0, {1, 2, 3, 5}, 2, 0, 0, "1"},
        PrintCase{"range_end_short_by_one", 16, 0, {10, 11}, 5, 0, 0, "10"},
        PrintCase{"later_range_cut_to_its_start", 16, 0, kSample, 8, 0, 0, "1-3,5,7"},
        PrintCase{"first_item_does_not_fit", 8, 0, {1, 2, 3, 5}, 1, 0, kInvalid, ""},
        PrintCase{"nothing_set", 40, 0, {}, 64, 0, kInvalid, ""},
        PrintCase{"nothing_from_first_on", 16, 0, kSample, 64, 9, kInvalid, ""},
        PrintCase{"first_just_past_the_end", 10, 100, {109}, 64, 110, kNone, ""},
        PrintCase{"first_below_the_base", 10, 100, {109}, 64, 99, kInvalid, nullptr},
        PrintCase{"first_beyond_the_end", 10, 100, {109}, 64, 111, kInvalid, nullptr},
        PrintCase{"longest_range", 32, kTopBase, kTopTwo, 64, kTopBase, 0, "4294967293-4294967294"},
        PrintCase{"longest_range_after_an_item", 32, kTopBase,
                  {kTopBase, UINT32_MAX - 2, UINT32_MAX - 1}, 64, kTopBase, 0,
                  "4294967263,4294967293-4294967294"},
        PrintCase{"whole_top_list_exact_fit", 32, kTopBase, run_of(kTopBase, 32), 22, kTopBase, 0,
                  "4294967263-4294967294"},
        PrintCase{"whole_top_list_one_short", 32, kTopBase, run_of(kTopBase, 32), 21, kTopBase, 0,
                  "4294967263"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BitlistPrint, RefusesNullAndAnEmptyBuffer) {
    List l = make_with(8, 0, {1});
    char buf[8] = "keep";
    EXPECT_EQ(qel_bitlist_to_string(nullptr, sizeof buf, 0, buf), kInvalid);
    EXPECT_EQ(qel_bitlist_to_string(l.get(), sizeof buf, 0, nullptr), kInvalid);
    // A size of 0 leaves no room even for a terminator, so the call must refuse without writing.
    EXPECT_EQ(qel_bitlist_to_string(l.get(), 0, 0, buf), kInvalid);
    EXPECT_STREQ(buf, "keep");
}

// ---- text form, read ------------------------------------------------------

struct ParseCase {
    const char *name;
    uint32_t size;
    uint32_t base;
    const char *text;
    cerrno rc;
    // Checked on failure as well, because items before the error stay set.
    const char *bits;  // the list's text afterwards
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name << " \"" << c.text << '"'; }

class BitlistParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(BitlistParseTest, SetsTheNamedBitsUpToTheFirstError) {
    const ParseCase &c = GetParam();
    List l = make(c.size, c.base);
    EXPECT_EQ(qel_bitlist_from_string(l.get(), c.text), c.rc) << std::hex;
    EXPECT_EQ(text_of(l.get()), c.bits);
}

// Items take effect one at a time: "1-3-5" keeps 1-3, and "0x1" sets bit 0 before stopping at the
// x. A refused range sets nothing, so "105-110" leaves 105 to 109 clear in a list that ends at
// 109. Ranges must rise, which rules out "3-3". 4294967296 would wrap to 0 in 32 bits, a valid bit
// of that list, so the empty result shows that it is rejected and not truncated.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitlistParseTest,
    ::testing::Values(
        ParseCase{"empty", 16, 0, "", 0, ""},
        ParseCase{"range_and_single", 16, 0, "1-3,5", 0, "1-3,5"},
        ParseCase{"any_order_and_overlap", 16, 0, "9,1-4,3-6,0", 0, "0-6,9"},
        ParseCase{"leading_zeros", 16, 0, "007,010", 0, "7,10"},
        ParseCase{"across_words", 200, 0, "30-170", 0, "30-170"},
        ParseCase{"whole_list_with_a_base", 10, 100, "100-109", 0, "100-109"},
        ParseCase{"longest_range", 32, kTopBase, "4294967293-4294967294", 0,
                  "4294967293-4294967294"},
        ParseCase{"equal_ends", 16, 0, "3-3", kInvalid, ""},
        ParseCase{"falling_range", 16, 0, "5-3", kInvalid, ""},
        ParseCase{"trailing_comma_keeps_bits", 16, 0, "1,", kInvalid, "1"},
        ParseCase{"error_keeps_earlier_items", 16, 0, "1-2,4,x", kInvalid, "1-2,4"},
        ParseCase{"leading_comma", 16, 0, ",1", kInvalid, ""},
        ParseCase{"double_comma", 16, 0, "1,,2", kInvalid, "1"},
        ParseCase{"leading_letter", 16, 0, "a", kInvalid, ""},
        ParseCase{"leading_hyphen", 16, 0, "-1", kInvalid, ""},
        ParseCase{"leading_plus", 16, 0, "+1", kInvalid, ""},
        ParseCase{"blank_before", 16, 0, " 1", kInvalid, ""},
        ParseCase{"blank_after", 16, 0, "1 ", kInvalid, "1"},
        ParseCase{"blank_after_comma", 16, 0, "1, 2", kInvalid, "1"},
        ParseCase{"open_range", 16, 0, "1-", kInvalid, ""},
        ParseCase{"double_hyphen", 16, 0, "1--3", kInvalid, ""},
        ParseCase{"chained_range", 16, 0, "1-3-5", kInvalid, "1-3"},
        ParseCase{"hex_is_not_decimal", 16, 0, "0x1", kInvalid, "0"},
        ParseCase{"below_the_base", 10, 100, "99", kInvalid, ""},
        ParseCase{"last_bit", 10, 100, "109", 0, "109"},
        ParseCase{"past_the_end", 10, 100, "110", kInvalid, ""},
        ParseCase{"range_past_the_end", 10, 100, "105-110", kInvalid, ""},
        ParseCase{"range_from_below_the_base", 10, 100, "99-101", kInvalid, ""},
        ParseCase{"above_the_last_bit_number", 32, kTopBase, "4294967294-4294967295", kInvalid,
                  ""},
        ParseCase{"beyond_32_bits", 16, 0, "4294967296", kInvalid, ""},
        ParseCase{"far_beyond_32_bits", 16, 0, "99999999999999999999", kInvalid, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BitlistParse, AddsToBitsAlreadySetAndRefusesNull) {
    List l = make_with(16, 0, {15});
    // Parsing adds to the list without clearing it first, so bit 15 survives.
    EXPECT_EQ(qel_bitlist_from_string(l.get(), "2"), 0u);
    EXPECT_EQ(text_of(l.get()), "2,15");
    EXPECT_EQ(qel_bitlist_from_string(l.get(), nullptr), kInvalid);
    EXPECT_EQ(qel_bitlist_from_string(nullptr, "1"), kInvalid);
    EXPECT_EQ(text_of(l.get()), "2,15");
}

// ---- hexadecimal dump -----------------------------------------------------

TEST(BitlistDump, PrintsRunsInHexWithoutNewline) {
    EXPECT_EQ(dump_of(make_with(8, 0, {0, 1, 2, 5}).get()), "0x0-0x2,0x5");
    EXPECT_EQ(dump_of(make_with(64, 0, {31, 32, 63}).get()), "0x1f-0x20,0x3f");
    // 0x22b is index 299, the last bit of this list. The dump prints bit numbers with the base
    // included.
    EXPECT_EQ(dump_of(make_with(300, 0x100, {0x100, 0x102, 0x103, 0x22b}).get()),
              "0x100,0x102-0x103,0x22b");
    EXPECT_EQ(dump_of(make_with(32, kTopBase, {UINT32_MAX - 2, UINT32_MAX - 1}).get()),
              "0xfffffffd-0xfffffffe");
    // An empty list and a null one both print nothing.
    EXPECT_EQ(dump_of(make(40, 0).get()), "");
    EXPECT_EQ(dump_of(nullptr), "");
}

}  // namespace
