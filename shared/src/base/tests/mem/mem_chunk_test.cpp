/*
 * Exercises a pool that hands out fixed-size elements from sub-chunks, through its public calls
 * and by reading the pool record itself. Tests build a pool with make_pool, move elements through
 * malloc and free, and compare the answer of a return: 1 is accepted, 22 means the element is
 * already free, 0 means the pointer is refused. The list helpers and expect_consistent then
 * compare counters, links and list order with what the calls should have left. Those helpers take
 * no lock, so the threaded tests join their workers before using them. Destroy refuses while an
 * element is out, so elements go back before a pool is expected to go away.
 */
#include "mem_chunk_internal.h"

#include <qel/qel_mem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Subchunk = qel_mem_subchunk_;

// Raw flag values further down combine the same bits: 0x001 growable, 0x010 sub-chunk pointer,
// 0x020 reference count, 0x040 guard, 0x080 drops the sub-chunk pointer, 0x100 zero-fill, 0x400 no
// mutex, 0x800 keep added sub-chunks.
constexpr uint32_t kGrowZero = 0x111;     // growable, sub-chunk pointer, zero-fill
constexpr uint32_t kGrowNoMutex = 0x411;  // growable, sub-chunk pointer, no pool mutex

uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Copies the bytes out instead of dereferencing a typed pointer, because header fields need not be
// aligned for their type: with 4-byte element alignment, the 8-byte word at element - 20 may start
// on any multiple of 4.
template <typename T>
T read_at(uintptr_t a) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
}

// Destroys at scope end; the tests that care check destroy's answer first.
struct PoolDeleter {
    // The answer is dropped here. A test that destroys the pool itself passes p.release(), so that
    // this deleter does not destroy the same pool a second time.
    void operator()(qel_mem_chunk *p) const { qel_mem_chunk_destroy(p); }
};
using Pool = std::unique_ptr<qel_mem_chunk, PoolDeleter>;

// A refused create gives an empty Pool, for which unique_ptr does not call the deleter. Tests
// therefore check the pointer before they read the record.
Pool make_pool(uint32_t size, uint32_t count, uint32_t flags, uint32_t align = 0,
               const char *name = "test") {
    return Pool(qel_mem_chunk_create(size, count, flags, nullptr, align, name));
}

// Copies the list order by following next from the first sub-chunk, so two snapshots can be
// compared as vectors. No lock is taken: other threads must be done with the pool.
std::vector<Subchunk *> subchunks(const qel_mem_chunk *p) {
    std::vector<Subchunk *> v;
    for (Subchunk *sc = p->first; sc; sc = sc->next) v.push_back(sc);
    return v;
}

// Finds the sub-chunk by address alone, so it also works for pools whose elements carry no
// sub-chunk pointer. The range is half open: mem_end itself belongs to no element. Null means that
// no listed sub-chunk covers the address.
Subchunk *owner(const qel_mem_chunk *p, const void *e) {
    for (Subchunk *sc : subchunks(p))
        if (addr(e) >= addr(sc->mem_start) && addr(e) < addr(sc->mem_end)) return sc;
    return nullptr;
}

// The list is the first sub-chunk, then added ones with free elements, then
// the full ones starting at the first-full record; the counts add up.
void expect_consistent(const qel_mem_chunk *p) {
    const auto list = subchunks(p);
    // A failed ASSERT leaves only this helper, not the test that called it; it is here so that
    // front() and back() below are not used on an empty list.
    ASSERT_FALSE(list.empty());
    // The first sub-chunk's record is a member of the pool record, so it has to stay at the head
    // for the whole life of the pool.
    EXPECT_EQ(list.front(), &p->chunk0);
    // The tail of the list is recorded in the first sub-chunk, and must follow every append, move
    // and release.
    EXPECT_EQ(p->first->last, list.back());
    int64_t free_sum = 0;
    bool in_full_section = false;
    for (size_t i = 0; i < list.size(); ++i) {
        const Subchunk *sc = list[i];
        EXPECT_EQ(sc->prev, i ? list[i - 1] : nullptr);
        EXPECT_LE(sc->free_count, sc->carved);
        free_sum += sc->free_count;
        // The first sub-chunk keeps its place whether it is full or not, so the ordering rule
        // below applies from the second entry on.
        if (i == 0) continue;
        // Set before the comparison, because the recorded sub-chunk is itself the first full one.
        // With no record the flag stays false, and then every added sub-chunk must have a free
        // element.
        if (sc == p->first_full) in_full_section = true;
        EXPECT_EQ(sc->free_count == 0, in_full_section)
            << "sub-chunk " << i << " of " << list.size();
    }
    // A record that points to a sub-chunk no longer in the list would leave the flag unset and is
    // caught here.
    if (p->first_full) {
        EXPECT_TRUE(in_full_section);
    }
    EXPECT_EQ(free_sum, p->free_count);
    EXPECT_EQ(p->handed_out - p->returned, p->in_use);
    // The first sub-chunk comes with the pool and does not count as added, hence the minus one.
    EXPECT_EQ(p->chunks_added - p->chunks_released, static_cast<int32_t>(list.size()) - 1);
}

// Sizes run from 1 to 65535 and the count must not be zero. Alignments 6 and 12 fail as they are
// no powers of two, 65536 as too large.
TEST(MemChunkCreate, RefusesOutOfRangeArguments) {
    struct Case {
        uint32_t size, count, align;
    } cases[] = {
        {0, 8, 0},  {65536, 8, 0}, {70000, 1, 0},  {64, 0, 0}, {64, 0x80000000u, 0},
        {64, 8, 6}, {64, 8, 12},   {64, 8, 65536},
    };
    for (const auto &c : cases) {
        // Each case is tried with and without the growable bit, so neither kind of pool may skip
        // the checks.
        for (uint32_t flags : {kGrowZero, 0x110u}) {
            EXPECT_EQ(qel_mem_chunk_create(c.size, c.count, flags, nullptr, c.align, "x"), nullptr)
                << c.size << " x" << c.count << " align " << c.align << " flags " << flags;
        }
    }
    // Anything up to 4 is raised to 4 before the power-of-two rule matters, which is why 3 passes
    // while 6 is refused. At 4 the pool does not need the separate layout that larger alignments
    // switch on.
    for (uint32_t align : {0u, 1u, 3u, 4u}) {
        Pool p = make_pool(64, 4, kGrowZero, align);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->alignment, 4);
        EXPECT_FALSE(p->flags & QEL_MEM_CHUNK_SEPARATE);
    }
    Pool largest = make_pool(65535, 2, kGrowZero);
    ASSERT_TRUE(largest);
    // One below the refused 65536; reading it back in full shows that the record holds the largest
    // size without cutting it.
    EXPECT_EQ(largest->elem_size, 65535);
}

// Distances count backwards from the element, and 0 means the field is absent. The sub-chunk
// pointer takes 8 bytes, the count 4 and the guard 8, stacked in that order: 0x171 gives 8, 12 and
// 20. The header is as long as the largest distance. In the resulting flags 0x200 is set when
// 0x400 was not given, and 0x002 when the alignment exceeds 4.
TEST(MemChunkCreate, DerivesFlagsAndHeaderLayout) {
    struct Case {
        uint32_t given, align, flags, backptr, refcount, guard, hdr;
    } cases[] = {
        {0x111, 0, 0x311, 8, 0, 0, 8},   {0x411, 0, 0x411, 8, 0, 0, 8},
        {0x131, 0, 0x331, 8, 12, 0, 12}, {0x171, 0, 0x371, 8, 12, 20, 20},
        {0x1e1, 0, 0x3e1, 0, 4, 12, 12},  // no sub-chunk pointer: the count moves up
        {0x191, 0, 0x381, 0, 0, 0, 0},   {0x111, 64, 0x313, 8, 0, 0, 8},
        {0x213, 0, 0x211, 8, 0, 0, 8},  // pool-owned bits given by the caller are recomputed
    };
    for (const auto &c : cases) {
        Pool p = make_pool(10, 4, c.given, c.align);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->flags, c.flags) << std::hex << c.given;
        EXPECT_EQ(p->backptr_dist, c.backptr) << std::hex << c.given;
        EXPECT_EQ(p->refcount_dist, c.refcount) << std::hex << c.given;
        EXPECT_EQ(p->guard_dist, c.guard) << std::hex << c.given;
        EXPECT_EQ(p->hdr_bytes, c.hdr) << std::hex << c.given;
        EXPECT_EQ(p->elem_size, 10);
        // A free element uses its first 16 bytes for the pool: marker at 0, stack slot at 4, an
        // 8-byte word at 8. So 10 bytes are spaced as 16 while elem_size keeps the 10 asked for.
        // Header and alignment padding are not part of spacing, as the row with alignment 64
        // shows.
        EXPECT_EQ(p->spacing, 16);
        EXPECT_EQ(p->free_count, 4);
        EXPECT_EQ(p->first->carved, 4u);
    }
}

TEST(MemChunkCreate, LabelsThePoolWithItsName) {
    Pool named = make_pool(32, 4, kGrowZero, 0, "dm.records");
    Pool anonymous = make_pool(32, 4, kGrowZero, 0, nullptr);
    ASSERT_TRUE(named && anonymous);
    EXPECT_STREQ(named->label, "Hdr+Elem_of_CHUNK:dm.records");
    EXPECT_STREQ(named->name, "dm.records");
    // The name is not a second copy but points into the label, behind the 18 characters of
    // "Hdr+Elem_of_CHUNK:".
    EXPECT_EQ(named->name, named->label + 18);
    EXPECT_STREQ(anonymous->label, "Hdr+Elem_of_CHUNK:unknown");
    EXPECT_STREQ(anonymous->name, "unknown");

    // Kept inside the record, and cut at 127 characters.
    const std::string long_name(200, 'n');
    // A 200-character name goes in; 127 characters must remain in the name and, behind the
    // unchanged prefix, in the label.
    Pool inside = make_pool(32, 4, kGrowZero | QEL_MEM_CHUNK_NAME_INSIDE, 64, long_name.c_str());
    ASSERT_TRUE(inside);
    EXPECT_EQ(std::string(inside->name), long_name.substr(0, 127));
    EXPECT_EQ(std::string(inside->label), "Hdr+Elem_of_CHUNK:" + long_name.substr(0, 127));
    EXPECT_GT(addr(inside->label), addr(inside.get()));
    EXPECT_TRUE(qel_mem_chunk_destroy(inside.release()));
}

TEST(MemChunk, CarvesElementsWithTheirHeaders) {
    // 0x171 switches on every header field, so the stride is 64 + 20 = 84. In front of an element
    // at e lie the guard at e - 20, the count at e - 12 and the sub-chunk pointer at e - 8.
    Pool p = make_pool(64, 8, 0x171);
    ASSERT_TRUE(p);
    const Subchunk *sc = p->first;
    ASSERT_EQ(sc->free_count, 8u);
    for (uint32_t i = 0; i < sc->carved; ++i) {
        // The stack holds pointers to the free elements. In a fresh sub-chunk slot 0 is the lowest
        // address, so the first take, from the top, gets the highest.
        const uintptr_t e = addr(sc->stack[i]);
        if (i) {
            EXPECT_EQ(e - addr(sc->stack[i - 1]), 84u) << "pushed in address order";
        }
        // Marker, guard and a zero count must already be there after carving, before any element
        // has been handed out; a return of an unused element relies on the marker.
        EXPECT_EQ(read_at<uint32_t>(e), QEL_MEM_CHUNK_FREE_MARKER);
        EXPECT_EQ(read_at<uint64_t>(e + 8), 0u);
        EXPECT_EQ(read_at<uint64_t>(e - 20), QEL_MEM_CHUNK_GUARD_WORD);
        EXPECT_EQ(read_at<uint32_t>(e - 12), 0u);
        // The header of the lowest element and the last byte of the highest one must both stay
        // within the sub-chunk's memory.
        EXPECT_GE(e - 20, addr(sc->mem_start));
        EXPECT_LE(e + 64, addr(sc->mem_end));
    }
    void *e = qel_mem_chunk_malloc(p.get());
    ASSERT_TRUE(e);
    EXPECT_EQ(read_at<const Subchunk *>(addr(e) - 8), sc);
    // Taking an element raises its count from 0 to 1, so a single free is enough to give it back.
    EXPECT_EQ(read_at<uint32_t>(addr(e) - 12), 1u);
    EXPECT_EQ(qel_mem_chunk_free(p.get(), e), 1);
}

// Poison starts behind the 16 bytes the pool uses itself and covers size - 16, rounded down to a
// multiple of 4 and capped at 256. Size 23 leaves 7, so bytes 16 to 19 turn 0x0D and 20 to 22 keep
// 0xAA. Size 300 leaves 284, so bytes from 272 on are untouched.
TEST(MemChunk, PoisonsReturnedElementsWithAGuard) {
    struct Case {
        uint32_t size, poisoned;
    } cases[] = {{19, 0}, {20, 4}, {23, 4}, {64, 48}, {300, 256}};
    for (const auto &c : cases) {
        Pool p = make_pool(c.size, 2, 0x141);
        ASSERT_TRUE(p);
        auto *e = static_cast<uint8_t *>(qel_mem_chunk_malloc(p.get()));
        std::memset(e, 0xAA, c.size);
        ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
        EXPECT_EQ(read_at<uint32_t>(addr(e)), QEL_MEM_CHUNK_FREE_MARKER);
        for (uint32_t i = 16; i < c.size; ++i)
            ASSERT_EQ(e[i], i < 16 + c.poisoned ? 0x0D : 0xAA)
                << "size " << c.size << " byte " << i;
    }
    Pool plain = make_pool(64, 2, 0x101);
    auto *e = static_cast<uint8_t *>(qel_mem_chunk_malloc(plain.get()));
    std::memset(e, 0xAA, 64);
    ASSERT_EQ(qel_mem_chunk_free(plain.get(), e), 1);
    // Byte 40 lies in the range a guarded pool of this size would poison, so the caller's value
    // surviving there shows that the guard bit controls it.
    EXPECT_EQ(e[40], 0xAA) << "no guard, no poison";
}

TEST(MemChunk, GrowsBySubchunksAndReleasesAddedOnes) {
    Pool p = make_pool(64, 32, kGrowZero);
    ASSERT_TRUE(p);
    std::vector<void *> first, added;
    for (int i = 0; i < 32; ++i) first.push_back(qel_mem_chunk_malloc(p.get()));
    for (void *e : first) EXPECT_EQ(owner(p.get(), e), p->first);
    EXPECT_EQ(p->chunks_added, 0);
    EXPECT_EQ(p->free_count, 0);

    // The first sub-chunk is used up, so the next take grows the pool by another 32 elements, and
    // the rest of this loop is served from that one sub-chunk.
    for (int i = 0; i < 32; ++i) added.push_back(qel_mem_chunk_malloc(p.get()));
    EXPECT_EQ(p->chunks_added, 1);
    Subchunk *grown = owner(p.get(), added[0]);
    ASSERT_NE(grown, p->first);
    for (void *e : added) EXPECT_EQ(owner(p.get(), e), grown);
    // Both sub-chunks are full now, but the record names the added one: the first sub-chunk is not
    // tracked there.
    EXPECT_EQ(p->first_full, grown);
    EXPECT_EQ(p->in_use, 64);
    EXPECT_EQ(p->max_in_use, 64);
    expect_consistent(p.get());

    // The last of these returns empties the added sub-chunk and releases it, so the pointers in
    // added must not be read after the loop.
    for (void *e : added) ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_EQ(p->chunks_released, 1);
    EXPECT_EQ(subchunks(p.get()).size(), 1u);
    // The 32 free elements left with their sub-chunk, and the first one is still fully handed out.
    EXPECT_EQ(p->free_count, 0);
    EXPECT_EQ(p->first_full, nullptr);
    expect_consistent(p.get());

    for (void *e : first) ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_EQ(p->handed_out, 64);
    EXPECT_EQ(p->returned, 64);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
}

TEST(MemChunk, KeepsAddedSubchunksWithKeepFlag) {
    Pool p = make_pool(64, 4, kGrowZero | QEL_MEM_CHUNK_KEEP);
    std::vector<void *> live;
    // Twelve takes at four per sub-chunk fill the first one and two added ones.
    for (int i = 0; i < 12; ++i) live.push_back(qel_mem_chunk_malloc(p.get()));
    EXPECT_EQ(subchunks(p.get()).size(), 3u);
    for (void *e : live) ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_EQ(subchunks(p.get()).size(), 3u);
    EXPECT_EQ(p->chunks_released, 0);
    EXPECT_EQ(p->free_count, 12);
    expect_consistent(p.get());
    // Every element free: the pool can go, kept sub-chunks with it.
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
    // release() hands ownership to this call; with get() the deleter would destroy the pool again.
    EXPECT_TRUE(qel_mem_chunk_destroy(p.release()));
}

TEST(MemChunk, TakesTopOfStack) {
    Pool p = make_pool(64, 8, kGrowZero);
    void *a = qel_mem_chunk_malloc(p.get());
    void *b = qel_mem_chunk_malloc(p.get());
    EXPECT_GT(addr(a), addr(b)) << "fresh takes descend";
    // 72 is the 64-byte element plus the 8 bytes of its sub-chunk pointer.
    EXPECT_EQ(addr(a) - addr(b), 72u);
    ASSERT_EQ(qel_mem_chunk_free(p.get(), a), 1);
    ASSERT_EQ(qel_mem_chunk_free(p.get(), b), 1);
    EXPECT_EQ(qel_mem_chunk_malloc(p.get()), b) << "most recently returned first";
    EXPECT_EQ(qel_mem_chunk_malloc(p.get()), a);
    qel_mem_chunk_free(p.get(), a);
    qel_mem_chunk_free(p.get(), b);
}

// Two elements per sub-chunk make every take and return move sub-chunks
// between the free and the full part of the list.
TEST(MemChunk, OrdersSubchunksFreeBeforeFull) {
    Pool p = make_pool(32, 2, kGrowNoMutex);
    qel_mem_chunk *pool = p.get();
    auto take = [&] { return qel_mem_chunk_malloc(pool); };
    Subchunk *first = pool->first;
    // f0 and f1 fill the first sub-chunk, so a0 forces the first growth and a1 makes the added
    // sub-chunk full.
    void *f0 = take(), *f1 = take();
    void *a0 = take(), *a1 = take();
    Subchunk *a = owner(pool, a0);
    EXPECT_EQ(pool->first_full, a);

    // Only one added sub-chunk: a return clears the record.
    ASSERT_EQ(qel_mem_chunk_free(pool, a1), 1);
    EXPECT_EQ(pool->first_full, nullptr);
    // The first sub-chunk is still full, so the only free element is the one just returned. Taking
    // it must set the record again.
    a1 = take();
    EXPECT_EQ(pool->first_full, a);

    // Everything is full, so this take adds a sub-chunk. It has a free element left and so belongs
    // in front of the full one, directly behind the first.
    void *b0 = take();
    Subchunk *b = owner(pool, b0);
    EXPECT_EQ(subchunks(pool), (std::vector<Subchunk *>{first, b, a})) << "added behind the first";
    void *b1 = take();
    EXPECT_EQ(subchunks(pool), (std::vector<Subchunk *>{first, a, b})) << "full moves to the end";
    EXPECT_EQ(pool->first_full, a);
    expect_consistent(pool);

    // A full one behind the record moves in front of it.
    ASSERT_EQ(qel_mem_chunk_free(pool, b1), 1);
    EXPECT_EQ(subchunks(pool), (std::vector<Subchunk *>{first, b, a}));
    EXPECT_EQ(pool->first_full, a);
    // The recorded one stays and the record moves on.
    ASSERT_EQ(qel_mem_chunk_free(pool, a1), 1);
    EXPECT_EQ(subchunks(pool), (std::vector<Subchunk *>{first, b, a}));
    EXPECT_EQ(pool->first_full, nullptr);
    expect_consistent(pool);

    // At this point b and a each have one free element, and b stands earlier in the list.
    EXPECT_EQ(take(), b1) << "first sub-chunk full: first in list order with a free element";
    // Now the first sub-chunk and both added ones have a free element, which makes the preference
    // visible.
    ASSERT_EQ(qel_mem_chunk_free(pool, f0), 1);
    EXPECT_EQ(take(), f0) << "the first sub-chunk is preferred";
    // a1 is missing from the list because it was already returned above. With a0 and then b0 and
    // b1 the added sub-chunks become empty and are released.
    for (void *e : {f0, f1, a0, b0, b1}) ASSERT_EQ(qel_mem_chunk_free(pool, e), 1);
    expect_consistent(pool);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(pool));
}

TEST(MemChunk, ZeroFillsWhenAsked) {
    for (uint32_t size : {16u, 17u, 64u, 1000u}) {
        // The guard is on so that the fill also has to clear the poison: at size 1000, bytes 16 to
        // 271 hold 0x0D and the rest the 0xA5 written here. Size 17 checks the odd byte behind the
        // first 16.
        Pool p = make_pool(size, 2, kGrowZero | QEL_MEM_CHUNK_GUARD);
        auto *e = static_cast<uint8_t *>(qel_mem_chunk_malloc(p.get()));
        std::memset(e, 0xA5, size);
        ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
        auto *again = static_cast<uint8_t *>(qel_mem_chunk_malloc(p.get()));
        // The stack gives back the element returned last. Without this the zero check might look
        // at memory that was never written.
        ASSERT_EQ(again, e);
        EXPECT_TRUE(std::all_of(e, e + size, [](uint8_t b) { return b == 0; })) << size;
        qel_mem_chunk_free(p.get(), e);
    }
}

// It is the element address that must be aligned, not the header in front of it, so the header
// length and the padding have to be worked into the stride. The rows mix long headers, no header
// and elements smaller than their alignment.
TEST(MemChunk, HonoursAlignment) {
    struct Case {
        uint32_t size, flags, align;
    } cases[] = {
        {24, kGrowZero, 64}, {120, kGrowZero, 64},      {120, 0x171, 64},
        {8, 0x191, 16},      {200, kGrowNoMutex, 4096}, {1, 0x131, 8},
    };
    for (const auto &c : cases) {
        Pool p = make_pool(c.size, 5, c.flags, c.align);
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->flags & QEL_MEM_CHUNK_SEPARATE);
        std::vector<void *> live;
        // Fifteen takes at five per sub-chunk reach two added ones, so alignment is checked in
        // grown memory as well.
        for (int i = 0; i < 15; ++i) {
            void *e = qel_mem_chunk_malloc(p.get());
            ASSERT_TRUE(e);
            EXPECT_EQ(addr(e) % c.align, 0u) << c.size << " align " << c.align;
            // Writes the element to its full size. If elements overlapped a neighbour's header,
            // the returns below would not all be accepted.
            std::memset(e, 0x5A, c.size);
            live.push_back(e);
        }
        EXPECT_EQ(subchunks(p.get()).size(), 3u) << "every sub-chunk holds its full count";
        for (void *e : live) ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
        EXPECT_TRUE(qel_mem_chunk_destroy(p.release()));
    }
}

TEST(MemChunk, NonGrowablePoolRunsDry) {
    Pool p = make_pool(48, 3, 0x110);
    std::vector<void *> live;
    for (int i = 0; i < 3; ++i) live.push_back(qel_mem_chunk_malloc(p.get()));
    EXPECT_EQ(qel_mem_chunk_malloc(p.get()), nullptr);
    EXPECT_EQ(p->chunks_added, 0);
    ASSERT_EQ(qel_mem_chunk_free(p.get(), live[1]), 1);
    // The same element comes back, so live still names exactly the three elements that are out.
    EXPECT_EQ(qel_mem_chunk_malloc(p.get()), live[1]);
    EXPECT_EQ(qel_mem_chunk_malloc(p.get()), nullptr);
    for (void *e : live) qel_mem_chunk_free(p.get(), e);
}

// A take starts the count at 1, each lock adds one and each free drops one. The free that reaches
// 0 puts the element back on the stack; earlier ones also answer 1 but leave in_use alone.
TEST(MemChunk, ReferenceCounts) {
    Pool p = make_pool(64, 4, kGrowZero | QEL_MEM_CHUNK_REFCOUNT);
    void *e = qel_mem_chunk_malloc(p.get());
    EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 1u);
    EXPECT_EQ(qel_mem_chunk_lock(p.get(), e), 1);
    EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 2u);

    EXPECT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 1u);
    EXPECT_EQ(p->in_use, 1) << "still referenced, still in use";
    EXPECT_FALSE(qel_mem_chunk_is_destroyable(p.get()));

    EXPECT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 0u);
    EXPECT_EQ(p->in_use, 0);
    EXPECT_EQ(qel_mem_chunk_lock(p.get(), e), 0) << "a free element takes no reference";
    EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 0u);

    Pool counted_none = make_pool(64, 4, kGrowZero);
    void *n = qel_mem_chunk_malloc(counted_none.get());
    EXPECT_EQ(qel_mem_chunk_lock(counted_none.get(), n), 0);
    // A pool without counts, like a null pool, answers 0xffffffff, which keeps it apart from 0,
    // the count of a free element.
    EXPECT_EQ(qel_mem_chunk_refcount(counted_none.get(), n), 0xffffffffu);
    EXPECT_EQ(qel_mem_chunk_lock(nullptr, n), 0);
    EXPECT_EQ(qel_mem_chunk_refcount(nullptr, n), 0xffffffffu);
    qel_mem_chunk_free(counted_none.get(), n);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
}

TEST(MemChunk, DestroyWaitsForEveryElement) {
    EXPECT_FALSE(qel_mem_chunk_destroy(nullptr));
    EXPECT_FALSE(qel_mem_chunk_is_destroyable(nullptr));
    Pool p = make_pool(64, 2, kGrowZero);
    void *e = qel_mem_chunk_malloc(p.get());
    EXPECT_FALSE(qel_mem_chunk_is_destroyable(p.get()));
    // Uses get() since a refused destroy leaves the pool alive and still owned by p.
    EXPECT_FALSE(qel_mem_chunk_destroy(p.get()));
    // Still usable, also through growth.
    void *more[3];
    // With two elements per sub-chunk and one already out, three more takes need a second
    // sub-chunk.
    for (void *&m : more) ASSERT_TRUE(m = qel_mem_chunk_malloc(p.get()));
    for (void *m : more) ASSERT_EQ(qel_mem_chunk_free(p.get(), m), 1);
    EXPECT_FALSE(qel_mem_chunk_destroy(p.get()));
    ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
    EXPECT_TRUE(qel_mem_chunk_destroy(p.release()));
}

// Destroying a pool that kept its added sub-chunks frees each of them
// exactly once (the sanitizer builds report a leak or a double free), also
// without sub-chunk pointers, where a sub-chunk may sit under two index keys.
TEST(MemChunk, DestroyFreesEveryKeptSubchunk) {
    struct Case {
        // Each row sets 0x800, so nothing is released before destroy. The rows with 0x080 set have
        // no sub-chunk pointers.
        uint32_t flags, align;
    } cases[] = {{0x911, 0}, {0xd11, 0}, {0xc91, 0}, {0xcb1, 0}, {0x991, 16}, {0x911, 64}};
    for (const auto &c : cases) {
        Pool p = make_pool(48, 8, c.flags, c.align);
        ASSERT_TRUE(p);
        std::vector<void *> live;
        // 400 takes at 8 per sub-chunk need 50 sub-chunks, of which 49 are added.
        for (int i = 0; i < 8 * 50; ++i) {
            live.push_back(qel_mem_chunk_malloc(p.get()));
            ASSERT_TRUE(live.back());
        }
        for (void *e : live) ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
        EXPECT_EQ(p->chunks_added, 49) << std::hex << c.flags;
        EXPECT_EQ(p->chunks_released, 0) << std::hex << c.flags;
        EXPECT_TRUE(qel_mem_chunk_destroy(p.release())) << std::hex << c.flags;
    }
}

// Flags under which the returns are checked: mutex or not, sub-chunk
// pointers or address search, counts, guard, kept sub-chunks, alignment.
struct FlagCase {
    uint32_t flags;
    uint32_t align;
};

// Gives each test a fresh pool of four 40-byte elements per sub-chunk, built for the current flag
// case. If create fails, the fatal failure in SetUp keeps googletest from running the test body.
class MemChunkReturn : public ::testing::TestWithParam<FlagCase> {
protected:
    void SetUp() override {
        pool_ = make_pool(40, 4, GetParam().flags, GetParam().align);
        ASSERT_TRUE(pool_);
    }
    qel_mem_chunk *pool() { return pool_.get(); }
    Pool pool_;
};

TEST_P(MemChunkReturn, RefusesADoubleReturn) {
    void *a = qel_mem_chunk_malloc(pool());
    void *b = qel_mem_chunk_malloc(pool());
    ASSERT_EQ(qel_mem_chunk_free(pool(), a), 1);
    const int32_t in_use = pool()->in_use, free_count = pool()->free_count;
    // 22 says that the pool knows the element but it is already free. The counters saved above
    // must not move, or the pool would believe it has more elements than it does.
    EXPECT_EQ(qel_mem_chunk_free(pool(), a), 22);
    EXPECT_EQ(pool()->in_use, in_use);
    EXPECT_EQ(pool()->free_count, free_count);
    if (pool()->flags & QEL_MEM_CHUNK_REFCOUNT) {
        EXPECT_EQ(qel_mem_chunk_refcount(pool(), a), 0u);
    }

    // Handed out once only.
    void *c = qel_mem_chunk_malloc(pool());
    void *d = qel_mem_chunk_malloc(pool());
    // If the refused return had pushed a again, both c and d would be the same address.
    EXPECT_EQ(c, a);
    EXPECT_NE(d, a);

    // A never-used element, and a return into a sub-chunk that is all free.
    void *unused = pool()->first->stack[0];
    // Three of the four elements are out, so slot 0 still holds the one that was never handed out.
    // It carries the marker from carving.
    EXPECT_EQ(qel_mem_chunk_free(pool(), unused), 22);
    for (void *e : {b, c, d}) ASSERT_EQ(qel_mem_chunk_free(pool(), e), 1);
    EXPECT_EQ(qel_mem_chunk_free(pool(), b), 22);
    expect_consistent(pool());
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(pool()));
}

// A returned element keeps the marker and its stack slot behind it; with
// that slot word overwritten the return is still recognised as a double one.
TEST_P(MemChunkReturn, RefusesADoubleReturnAfterTheFreeElementWasWritten) {
    void *a = qel_mem_chunk_malloc(pool());
    void *b = qel_mem_chunk_malloc(pool());
    ASSERT_EQ(qel_mem_chunk_free(pool(), a), 1);
    // After the takes of slots 3 and 2, a was pushed back into slot 2. The values 0 and 1
    // therefore name valid slots that hold other elements, and 0xffffffff lies outside the stack,
    // so the slot word cannot be relied on alone.
    for (uint32_t junk : {0u, 1u, 0xffffffffu}) {
        std::memcpy(static_cast<char *>(a) + 4, &junk, sizeof junk);
        EXPECT_EQ(qel_mem_chunk_free(pool(), a), 22) << junk;
    }
    EXPECT_EQ(pool()->returned, 1);
    ASSERT_EQ(qel_mem_chunk_free(pool(), b), 1);
    expect_consistent(pool());
}

// The last element of an added sub-chunk takes the sub-chunk back to the
// heap: returning it again must not read the freed memory (the sanitizer
// build sees any read) and is refused; a kept sub-chunk still knows it.
TEST_P(MemChunkReturn, RefusesADoubleReturnIntoAReleasedSubchunk) {
    std::vector<void *> first;
    for (uint32_t i = 0; i < pool()->elems_per_chunk; ++i)
        first.push_back(qel_mem_chunk_malloc(pool()));
    // The first sub-chunk is used up, so this is the only element out of a newly added one, and
    // its return empties that sub-chunk.
    void *added = qel_mem_chunk_malloc(pool());
    ASSERT_EQ(pool()->chunks_added, 1);
    ASSERT_EQ(qel_mem_chunk_free(pool(), added), 1);
    const bool kept = pool()->flags & QEL_MEM_CHUNK_KEEP;
    ASSERT_EQ(pool()->chunks_released, kept ? 0 : 1);
    const int32_t returned = pool()->returned, free_count = pool()->free_count;
    // A kept sub-chunk still recognises its free element and answers 22. After a release the
    // address belongs to no sub-chunk, so the answer is 0 as for a foreign pointer.
    EXPECT_EQ(qel_mem_chunk_free(pool(), added), kept ? 22 : 0);
    EXPECT_EQ(pool()->returned, returned);
    EXPECT_EQ(pool()->free_count, free_count);
    for (void *e : first) ASSERT_EQ(qel_mem_chunk_free(pool(), e), 1);
    expect_consistent(pool());
}

TEST_P(MemChunkReturn, AcceptsALiveElementThatLooksFree) {
    auto *e = static_cast<uint32_t *>(qel_mem_chunk_malloc(pool()));
    // The caller may store any value, including the marker word. The marker on its own must
    // therefore not make a live element count as free, or it could not be given back.
    e[0] = QEL_MEM_CHUNK_FREE_MARKER;
    EXPECT_EQ(qel_mem_chunk_free(pool(), e), 1);
    EXPECT_EQ(qel_mem_chunk_free(pool(), e), 22);
}

TEST_P(MemChunkReturn, RefusesForeignAndMisplacedPointers) {
    // Built like the pool under test, so in the cases with sub-chunk pointers the foreign header
    // leads to a real sub-chunk, only one of another pool.
    Pool other = make_pool(40, 4, GetParam().flags, GetParam().align);
    void *theirs = qel_mem_chunk_malloc(other.get());
    void *mine = qel_mem_chunk_malloc(pool());
    // Inside the element, a copy of its own header: a pointer 16 bytes in
    // then claims the right sub-chunk and only the boundary check refuses it.
    auto *forged = static_cast<char *>(mine) + 16;
    std::memcpy(forged - 8, static_cast<char *>(mine) - 8, 8);
    // The probe points at the middle, so the bytes in front of it that may be read as a header,
    // and the element behind it, are still inside the buffer.
    alignas(64) unsigned char buffer[256];
    std::memset(buffer, 0x11, sizeof buffer);

    struct Case {
        const char *what;
        void *ptr;
    } cases[] = {
        {"another pool's element", theirs},
        {"memory of no pool", buffer + 128},
        {"inside an element", static_cast<char *>(mine) + 1},
        {"inside an element at 8", static_cast<char *>(mine) + 8},
        {"inside an element behind a copied header", forged},
        {"between elements", static_cast<char *>(mine) - 4},
    };
    for (const auto &c : cases) {
        // The answer has to be 0 and not 22, as none of these addresses is the start of an element
        // of this pool.
        EXPECT_EQ(qel_mem_chunk_free(pool(), c.ptr), 0) << c.what;
        EXPECT_EQ(pool()->returned, 0) << c.what;
    }
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](unsigned char b) {
        return b == 0x11;
    })) << "nothing written into foreign memory";
    EXPECT_EQ(qel_mem_chunk_free(pool(), nullptr), 0);
    EXPECT_EQ(qel_mem_chunk_free(nullptr, mine), 0);

    EXPECT_EQ(qel_mem_chunk_free(other.get(), theirs), 1);
    EXPECT_EQ(qel_mem_chunk_free(pool(), mine), 1);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(pool()));
}

// Every pointer between two element boundaries is refused, whether the
// stride is a power of two or not, in the first sub-chunk and in an added
// one, also behind a copy of the element's own sub-chunk pointer.
TEST(MemChunk, RefusesEveryOffsetBetweenBoundaries) {
    // The stride is header plus spacing, rounded up to the alignment: 200 + 20 = 220 for 0x471,
    // and 100 + 8 = 108 becomes 128 at alignment 64.
    struct Case {
        uint32_t size, flags, align, stride;
    } cases[] = {
        {40, kGrowNoMutex, 0, 48}, {56, kGrowNoMutex, 0, 64},    {20, kGrowNoMutex, 0, 28},
        {200, 0x471, 0, 220},      {100, kGrowNoMutex, 64, 128}, {72, 0x491, 0, 72},
        {1000, 0x4b1, 0, 1004},    {48, 0x491, 16, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " flags " << std::hex << c.flags
                                        << std::dec << " align " << c.align);
        Pool p = make_pool(c.size, 3, c.flags, c.align);
        ASSERT_TRUE(p);
        const bool backptr = p->flags & QEL_MEM_CHUNK_BACKPTR;
        // Three elements per sub-chunk: e[0] to e[2] come from the first one, e[3] and e[4] from
        // the added one. Takes descend, so e[1] and e[4] are the middle elements.
        void *e[5];
        for (void *&x : e) ASSERT_TRUE(x = qel_mem_chunk_malloc(p.get()));
        ASSERT_EQ(addr(e[0]) - addr(e[1]), c.stride);
        ASSERT_EQ(p->chunks_added, 1);
        // The middle element of each sub-chunk: its neighbours keep every
        // probe (and the 8 bytes read in front of it) inside the sub-chunk.
        for (void *x : {e[1], e[4]}) {
            auto *base = static_cast<unsigned char *>(x);
            for (uint32_t k = 1; k < c.stride; ++k) {
                // Places the true sub-chunk pointer right in front of the probe, so that only the
                // boundary check can refuse it. The copy is limited to offsets 8 to size, where it
                // lands wholly in the element's own bytes and leaves the neighbour's header
                // intact.
                if (backptr && k >= 8 && k <= c.size) std::memcpy(base + k - 8, base - 8, 8);
                ASSERT_EQ(qel_mem_chunk_free(p.get(), base + k), 0) << "offset " << k;
            }
        }
        EXPECT_EQ(p->returned, 0);
        for (void *x : e) ASSERT_EQ(qel_mem_chunk_free(p.get(), x), 1);
        EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
    }
}

// A pool of 20000 sub-chunks gives every element back in random order and
// releases each added sub-chunk with its last element; a return must find
// its sub-chunk without walking the list for this to finish promptly.
class MemChunkLarge : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MemChunkLarge, ReturnsEveryElementOfManySubchunks) {
    // Makes 320000 elements in all. The element size of 16 keeps the sub-chunks small.
    constexpr uint32_t kPer = 16, kSubchunks = 20000;
    Pool p = make_pool(16, kPer, GetParam());
    ASSERT_TRUE(p);
    qel_mem_chunk *pool = p.get();
    std::vector<void *> elems(size_t{kPer} * kSubchunks);
    for (void *&e : elems) ASSERT_TRUE(e = qel_mem_chunk_malloc(pool));
    ASSERT_EQ(pool->chunks_added, static_cast<int32_t>(kSubchunks - 1));
    const bool backptr = pool->flags & QEL_MEM_CHUNK_BACKPTR;
    // Saved while the element is still live. Later the sub-chunk is released and the value serves
    // only as a stale pointer, which the test copies but does not follow.
    const Subchunk *last_added = backptr ? read_at<Subchunk *>(addr(elems.back()) - 8) : nullptr;

    // Growth fills one sub-chunk at a time: element i comes from sub-chunk i / kPer.
    std::vector<uint32_t> live(kSubchunks, kPer);
    std::vector<uint32_t> order(elems.size());
    std::iota(order.begin(), order.end(), 0u);
    // The fixed seed repeats the same order on each run, so a failing return number can be
    // reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    int32_t released = 0;
    for (size_t n = 0; n < order.size(); ++n) {
        const uint32_t i = order[n], group = i / kPer;
        ASSERT_EQ(qel_mem_chunk_free(pool, elems[i]), 1) << "return " << n;
        // Group 0 is the first sub-chunk, which stays even when all its elements are back. Any
        // other group must be released by exactly this return.
        if (--live[group] == 0 && group != 0) {
            ++released;
        } else if (n % 101 == 0) {
            // Tried only while the sub-chunk is still present; after its release the answer would
            // be 0 instead of 22. Sampling every 101st return limits the extra work.
            ASSERT_EQ(qel_mem_chunk_free(pool, elems[i]), 22) << "return " << n;
        }
        ASSERT_EQ(pool->chunks_released, released) << "return " << n;
    }
    EXPECT_EQ(pool->in_use, 0);
    EXPECT_EQ(subchunks(pool).size(), 1u);
    expect_consistent(pool);

    // A header naming a released sub-chunk is refused without following it.
    if (backptr) {
        // forged + 8 plays the element, which puts the stale pointer in the 8 bytes where the pool
        // expects the sub-chunk pointer.
        alignas(16) unsigned char forged[32] = {};
        std::memcpy(forged, &last_added, sizeof last_added);
        EXPECT_EQ(qel_mem_chunk_free(pool, forged + 8), 0);
    }
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(pool));
}

INSTANTIATE_TEST_SUITE_P(Flags, MemChunkLarge,
                         ::testing::Values(kGrowNoMutex, 0x491u,
                                           kGrowZero | QEL_MEM_CHUNK_REFCOUNT),
                         [](const auto &info) {
                             char buf[16];
                             std::snprintf(buf, sizeof buf, "f%x", info.param);
                             return std::string(buf);
                         });

// A random run of takes, returns and double returns against a model of the
// live elements. Kept sub-chunks make a double return always safe to try.
TEST_P(MemChunkReturn, MatchesAModelOverARandomRun) {
    const uint32_t flags = GetParam().flags;
    Pool p =
        make_pool(40, 7, flags | QEL_MEM_CHUNK_GROWABLE | QEL_MEM_CHUNK_KEEP, GetParam().align);
    // The second pool runs with the keep bit cleared, so sub-chunks come and go during the run.
    // Double returns are left out for it, since a released address may answer 0.
    Pool released =
        make_pool(40, 7, (flags | QEL_MEM_CHUNK_GROWABLE) & ~QEL_MEM_CHUNK_KEEP, GetParam().align);
    for (qel_mem_chunk *pool : {p.get(), released.get()}) {
        const bool keep = pool->flags & QEL_MEM_CHUNK_KEEP;
        // The flags are part of the seed, so the kept and the released pool run through different
        // sequences, each of them repeatable in its choices.
        std::mt19937 rng(0x5eed + pool->flags);
        std::set<void *> live;
        std::vector<void *> dead;
        uint64_t next_id = 1;
        for (int step = 0; step < 20000; ++step) {
            const unsigned op = rng() % 10;
            // Half of the steps try to take. At 200 live elements such a step falls through to the
            // return below, which bounds the pool at that many.
            if (op < 5 && live.size() < 200) {
                void *e = qel_mem_chunk_malloc(pool);
                ASSERT_TRUE(e);
                // The set refuses a second insert, so an element handed out while still live shows
                // up at once.
                ASSERT_TRUE(live.insert(e).second) << "handed out twice at step " << step;
                const uint64_t id = next_id++;
                std::memcpy(e, &id, sizeof id);
                // The id goes into bytes 0 to 7 and 32 to 39, the two ends of a 40-byte element.
                // If a neighbour or the pool writes over either end, the two copies differ when
                // the element is returned.
                std::memcpy(static_cast<char *>(e) + 32, &id, sizeof id);
                // An element that is live again must leave dead, or the double-return step would
                // give it back for real and get 1.
                std::erase(dead, e);
            } else if (op < 9 && !live.empty()) {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                uint64_t head, tail;
                std::memcpy(&head, *it, sizeof head);
                std::memcpy(&tail, static_cast<char *>(*it) + 32, sizeof tail);
                ASSERT_EQ(head, tail) << "element overwritten at step " << step;
                ASSERT_EQ(qel_mem_chunk_free(pool, *it), 1);
                dead.push_back(*it);
                live.erase(it);
            } else if (keep && !dead.empty()) {
                ASSERT_EQ(qel_mem_chunk_free(pool, dead[rng() % dead.size()]), 22);
            }
            ASSERT_EQ(pool->in_use, static_cast<int32_t>(live.size()));
            if (step % 97 == 0) expect_consistent(pool);
        }
        for (void *e : live) ASSERT_EQ(qel_mem_chunk_free(pool, e), 1);
        expect_consistent(pool);
        if (!keep) {
            EXPECT_EQ(pool->chunks_added, pool->chunks_released);
        }
        // Guards against a run that stayed in the first sub-chunk and so tested nothing about
        // growth.
        EXPECT_GT(pool->chunks_added, 5);
        EXPECT_TRUE(qel_mem_chunk_is_destroyable(pool));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, MemChunkReturn,
    ::testing::Values(FlagCase{0x111, 0}, FlagCase{0x411, 0}, FlagCase{0x131, 0},
                      FlagCase{0x171, 0}, FlagCase{0x191, 0}, FlagCase{0x1b1, 0},
                      FlagCase{0x911, 0}, FlagCase{0x111, 64}, FlagCase{0x1f1, 32}),
    [](const auto &info) {
        char buf[32];
        // The alignment is part of the name because 0x111 appears twice, and googletest requires
        // unique names within a suite.
        std::snprintf(buf, sizeof buf, "f%x_a%u", info.param.flags, info.param.align);
        return std::string(buf);
    });

// Up to 47 elements per thread in 8 threads far exceed the 32 of the first sub-chunk, so growth
// and release happen while other threads take and return. Workers count failures in an atomic, and
// the main thread checks it after the join.
TEST(MemChunkThreads, TakeAndReturnFromManyThreads) {
    Pool p = make_pool(64, 32, kGrowZero);
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<uint64_t *> mine;
            for (int round = 0; round < 2000; ++round) {
                const size_t want = rng() % 48;
                while (mine.size() < want) {
                    auto *e = static_cast<uint64_t *>(qel_mem_chunk_malloc(p.get()));
                    // Relies on zero-fill: a first word other than 0 means the element was not
                    // cleared, or another thread is writing to it too. The null test comes first,
                    // so e[0] is not read on failure.
                    if (!e || e[0] != 0) ++failures;
                    if (!e) break;
                    // Fills all 64 bytes with the thread number plus one in the upper half and the
                    // index in mine below. Thread 2 writes 0x0000000300000005 into its element
                    // with index 5.
                    std::fill(e, e + 8, static_cast<uint64_t>(t + 1) << 32 | mine.size());
                    mine.push_back(e);
                }
                // Keeps half of the wanted number for the next round, so elements of different
                // ages share sub-chunks.
                while (mine.size() > want / 2) {
                    uint64_t *e = mine.back();
                    mine.pop_back();
                    // After pop_back the size equals the index the element had when it was filled,
                    // so the expected value needs no extra storage.
                    const uint64_t v = static_cast<uint64_t>(t + 1) << 32 | mine.size();
                    if (!std::all_of(e, e + 8, [v](uint64_t w) { return w == v; })) ++failures;
                    if (qel_mem_chunk_free(p.get(), e) != 1) ++failures;
                }
            }
            for (uint64_t *e : mine)
                if (qel_mem_chunk_free(p.get(), e) != 1) ++failures;
        });
    }
    // The helpers and the plain counter reads below are unsynchronised, so all workers must have
    // ended.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    expect_consistent(p.get());
    EXPECT_GT(p->chunks_added, 0);
    EXPECT_EQ(p->chunks_added, p->chunks_released);
    EXPECT_TRUE(qel_mem_chunk_is_destroyable(p.get()));
    EXPECT_TRUE(qel_mem_chunk_destroy(p.release()));
}

TEST(MemChunkThreads, ReferencesFromManyThreads) {
    Pool p = make_pool(32, 16, kGrowZero | QEL_MEM_CHUNK_REFCOUNT);
    std::vector<void *> shared;
    // Forty elements at 16 per sub-chunk spread the counts over the first sub-chunk and two added
    // ones.
    for (int i = 0; i < 40; ++i) shared.push_back(qel_mem_chunk_malloc(p.get()));
    constexpr int kThreads = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each worker adds one reference to every element before it drops one. With the
            // reference from the take still held, a count stays between 1 and 7, so no free in
            // these loops gives an element back.
            for (int round = 0; round < 500; ++round) {
                for (void *e : shared)
                    if (qel_mem_chunk_lock(p.get(), e) != 1) ++failures;
                for (void *e : shared)
                    if (qel_mem_chunk_free(p.get(), e) != 1) ++failures;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (void *e : shared) {
        // Equal numbers of locks and frees must cancel out; a lost update would leave another
        // value here. The free that follows drops the last reference.
        EXPECT_EQ(qel_mem_chunk_refcount(p.get(), e), 1u);
        ASSERT_EQ(qel_mem_chunk_free(p.get(), e), 1);
    }
    EXPECT_EQ(p->in_use, 0);
    EXPECT_TRUE(qel_mem_chunk_destroy(p.release()));
}

}  // namespace
