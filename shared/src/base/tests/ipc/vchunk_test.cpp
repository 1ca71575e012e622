// The chunk heap: the allocator's sizes, splits and merges, handles, bad
// frees, a random run against a model, peers sharing a heap, and the repair
// after a peer died holding the region mutex.
#include <qel/qel_mem_vchunk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "vchunk_layout.h"
#include "dm_test_util.h"
#include "ipc_test_util.h"
#include "trace_test_util.h"

namespace {

using qel::ipc::VchunkHeader;
using qel::ipc::VchunkRegion;

// Initialised with the program's other namespace-scope objects, before main runs a test; the
// pointer itself is not read again here.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

constexpr uint32_t kHdr = QEL_MEM_VCHUNK_HEADER_SIZE;

// A process heap of one test.
class Heap {
public:
    // An unnamed heap gets a fresh name from the counter, because creating a heap under a name
    // already open returns the existing one and tests would then share state. The result is kept
    // in rc_ so that a test can assert it before it uses the handle.
    Heap(uint32_t min, uint32_t size, uint32_t flags = 0, const char *name = nullptr) {
        static int n = 0;
        name_ = name ? name : "heap" + std::to_string(++n);
        rc_ = qel_mem_vchunk_create(name_.c_str(), min, size, flags, &h_);
    }
    // The result is not checked: a process heap with chunks still allocated refuses its last close
    // with 16, so tests free what they take if the heap is to go away.
    ~Heap() {
        if (h_ != 0) qel_mem_vchunk_close(&h_);
    }
    // A copy would close the same handle a second time.
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;

    int rc() const { return rc_; }
    uint32_t h() const { return h_; }
    void *alloc(uint32_t n) const { return qel_mem_vchunk_malloc(h_, n); }
    int free(void *p) const { return qel_mem_vchunk_free(h_, p); }
    // The region, found through a chunk's handle.
    VchunkRegion *region() const {
        // A handle is the payload's offset from the region start, so address minus handle is the
        // base. This needs a free unit and a heap that is not delegated, whose handles are 0. The
        // free merges the blocks back, but the order's allocs and frees each stay one higher,
        // which is why header_bytes clears them.
        void *p = alloc(1);
        auto *r = reinterpret_cast<VchunkRegion *>(static_cast<char *>(p) -
                                                   qel_mem_vchunk_addr_to_handle(h_, p));
        free(p);
        return r;
    }
    static const VchunkHeader *header(const void *p) {
        // The chunk header is the 24 bytes right before the payload.
        return reinterpret_cast<const VchunkHeader *>(static_cast<const char *>(p) - 24);
    }

private:
    std::string name_;
    // Zero means no heap is open, and the destructor then skips the close.
    uint32_t h_ = 0;
    int rc_ = 0;
};

// The header bytes without the per-order allocation and free counters.
std::vector<uint8_t> header_bytes(const VchunkRegion *r) {
    // Works on a copy, so clearing the counters does not touch the live region. What remains, such
    // as used, overhead and the list links, can be compared byte for byte between two quiet
    // moments.
    std::vector<uint8_t> b(reinterpret_cast<const uint8_t *>(r),
                           reinterpret_cast<const uint8_t *>(r) + kHdr);
    auto *copy = reinterpret_cast<VchunkRegion *>(b.data());
    for (auto &l : copy->lists) l.allocs = l.frees = 0;
    return b;
}

TEST(VchunkTest, CreateRefusesBadArguments) {
    uint32_t h = 0;
    EXPECT_EQ(qel_mem_vchunk_create("x", 0, 4096, 4, &h), 22);
    // The size includes the region header, so exactly kHdr leaves nothing for chunks.
    EXPECT_EQ(qel_mem_vchunk_create("x", 0, kHdr, 0, &h), 22);
    EXPECT_EQ(qel_mem_vchunk_create("", 0, 4096, 0, &h), 22);
    EXPECT_EQ(qel_mem_vchunk_create(nullptr, 0, 4096, 0, &h), 22);
    EXPECT_EQ(qel_mem_vchunk_shm_create("x", 0, 4096, 2, &h), 22);
    EXPECT_EQ(qel_mem_vchunk_create("x", 200, kHdr + 100, 0, &h), 12);  // no chunk fits
    // A refused create leaves the caller's handle as it was.
    EXPECT_EQ(h, 0u);
}

// A minimum of 100 is rounded up to 128-byte units. Ten units split into powers of two, 8 + 2, so
// the highest order is 3 and the lists of orders 3 and 1 hold one block each.
TEST(VchunkTest, SizesFollowTheMinimumChunk) {
    Heap heap(100, kHdr + 10 * 128);
    ASSERT_EQ(heap.rc(), 0);
    const VchunkRegion *r = heap.region();
    EXPECT_EQ(r->min_chunk, 128u);
    EXPECT_EQ(r->highest_order, 3u);
    EXPECT_EQ(r->lists[3].free_chunks, 1u);  // 10 units: one block of 8 and one of 2
    EXPECT_EQ(r->lists[1].free_chunks, 1u);
    void *p = heap.alloc(105);  // 129 bytes with the header: two units
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Heap::header(p)->units, 2u);
    EXPECT_EQ(heap.free(p), 0);
    // The request plus its 24-byte header is exactly 9 units, which would need a block of 16,
    // order 4.
    EXPECT_EQ(heap.alloc(9 * 128 - 24), nullptr);  // 9 units: above the highest order
    EXPECT_EQ(heap.alloc(UINT32_MAX - 10), nullptr);  // the header must not wrap the length
    // Subtracting 24 makes payload and header fill the block exactly; one byte more would need the
    // next order.
    void *eight = heap.alloc(8 * 128 - 24);
    void *two = heap.alloc(2 * 128 - 24);
    EXPECT_NE(eight, nullptr);
    EXPECT_NE(two, nullptr);
    EXPECT_EQ(heap.alloc(1), nullptr);
    EXPECT_EQ(r->used, kHdr + 10 * 128);
    // Overhead is the region header plus 24 bytes for each live chunk, while used counts whole
    // chunks, headers included.
    EXPECT_EQ(r->overhead, kHdr + 2 * 24);
    heap.free(eight);
    heap.free(two);
}

TEST(VchunkTest, UnitChunksMergeBackInAnyOrder) {
    Heap heap(100, kHdr + 10 * 128);
    ASSERT_EQ(heap.rc(), 0);
    // Taken before the first round, so every later round is compared with the untouched heap and a
    // slow drift over rounds would show too.
    const std::vector<uint8_t> fresh = header_bytes(heap.region());
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // Allocates single units until the heap returns null, which splits both top-level blocks
        // completely.
        std::vector<void *> ps;
        while (void *p = heap.alloc(1)) ps.push_back(p);
        ASSERT_EQ(ps.size(), 10u);
        // The shuffle varies which buddy is freed first; the fixed seed keeps the run repeatable
        // with the same library.
        std::shuffle(ps.begin(), ps.end(), rng);
        for (void *p : ps) ASSERT_EQ(heap.free(p), 0);
        EXPECT_EQ(header_bytes(heap.region()), fresh) << "round " << round;
    }
    // Whole blocks again: the two top-level blocks stayed apart.
    void *eight = heap.alloc(8 * 128 - 24);
    void *two = heap.alloc(2 * 128 - 24);
    EXPECT_NE(eight, nullptr);
    EXPECT_NE(two, nullptr);
    heap.free(eight);
    heap.free(two);
}

TEST(VchunkTest, HandlesNameOnlyAllocatedChunks) {
    Heap heap(40, kHdr + 64 * 64, QEL_MEM_VCHUNK_ZERO);
    ASSERT_EQ(heap.rc(), 0);
    const VchunkRegion *r = heap.region();
    // Four units of 64 bytes, so there are unit boundaries inside the payload to probe with false
    // handles.
    auto *p = static_cast<uint8_t *>(heap.alloc(4 * 64 - 24));
    ASSERT_NE(p, nullptr);
    const uint32_t handle = qel_mem_vchunk_addr_to_handle(heap.h(), p);
    EXPECT_GE(handle, kHdr);
    EXPECT_EQ(qel_mem_vchunk_handle_to_addr(heap.h(), handle), p);
    // A magic word inside the payload, where a chunk header would stand.
    const uint32_t magic = QEL_MEM_VCHUNK_MAGIC;
    // p lies 24 bytes into its chunk, so p + 64 - 24 is the start of the second unit. With the
    // magic word there, handle + 64 looks like the payload of a real chunk, and a check of the
    // magic alone would accept it.
    std::memcpy(p + 64 - 24, &magic, sizeof magic);
    // The cases cover range, alignment and allocation: handle + 8 is off the unit grid, while
    // handle + 64 and handle + 2 * 64 are on it but lie inside the one four-unit chunk.
    const struct {
        uint32_t handle;
        const char *what;
    } bad[] = {
        {0, "zero"},
        {kHdr - 8, "below the header"},
        {r->capacity, "at the capacity"},
        {handle + 8, "inside the data"},
        {handle + 64, "a magic word in the payload"},
        {handle + 2 * 64, "an unallocated unit boundary"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(qel_mem_vchunk_handle_to_addr(heap.h(), b.handle), nullptr) << b.what;
        // The same positions are tried the other way round, as addresses counted from the region
        // start; 0 means no chunk.
        EXPECT_EQ(qel_mem_vchunk_addr_to_handle(heap.h(), reinterpret_cast<const char *>(r) + b.handle), 0u)
            << b.what;
    }
    EXPECT_EQ(heap.free(p), 0);
    EXPECT_EQ(qel_mem_vchunk_handle_to_addr(heap.h(), handle), nullptr);  // freed
}

TEST(VchunkTest, BadFreesChangeNothing) {
    Heap heap(40, kHdr + 64 * 64);
    Heap other(40, kHdr + 64 * 64);
    ASSERT_EQ(heap.rc(), 0);
    // 200 + 24 bytes take a four-unit block, so p + 64 used below still lies inside this chunk.
    auto *p = static_cast<uint8_t *>(heap.alloc(200));
    auto *freed = static_cast<uint8_t *>(heap.alloc(10));
    void *foreign = other.alloc(10);
    // Freed before the snapshot, so the later attempt on the same pointer is a second free and the
    // snapshot already holds the effect of the first.
    ASSERT_EQ(heap.free(freed), 0);
    const uint32_t magic = QEL_MEM_VCHUNK_MAGIC;
    std::memcpy(p + 64 - 24, &magic, sizeof magic);
    int local = 0;
    const std::vector<uint8_t> before = header_bytes(heap.region());
    const struct {
        void *addr;
        const char *what;
    } bad[] = {
        {nullptr, "null"},
        {&local, "a pointer outside the region"},
        {foreign, "a chunk of another heap"},
        {p + 8, "inside the data"},
        {p - 24, "the chunk header"},
        {p + 64, "behind a magic word in the payload"},
        {freed, "a second free"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(heap.free(b.addr), 22) << b.what;
        // region() allocates and frees one byte for each comparison, so this also shows that the
        // heap still works after the bad free.
        EXPECT_EQ(header_bytes(heap.region()), before) << b.what;
    }
    EXPECT_EQ(qel_mem_vchunk_free(0, p), 22);
    // The chunk survived all the refused attempts and can still be freed once.
    EXPECT_EQ(heap.free(p), 0);
    // Without this the other heap's last close would be refused, as it would have a chunk in use.
    other.free(foreign);
}

TEST(VchunkTest, BrokenLinksAndHeaderAreNotFollowed) {
    Heap heap(40, kHdr + 64 * 64);
    ASSERT_EQ(heap.rc(), 0);
    VchunkRegion *r = heap.region();
    void *p = heap.alloc(100);
    // Overwrites the tail link of every order, so whichever list the free must touch is broken.
    // The free still succeeds, and the heap reports that it rebuilt its lists.
    for (auto &l : r->lists) l.prev = 0x7ffffff0;  // a peer wrote over the tails
    EXPECT_EQ(heap.free(p), 0);
    EXPECT_TRUE(qel::test::error_messages().back().find("heap lists rebuilt") != std::string::npos);
    std::vector<void *> ps;
    while (void *q = heap.alloc(40)) ps.push_back(q);
    // 40 + 24 bytes is exactly one unit, so getting 64 chunks shows that the rebuild lost no unit,
    // the one just freed included.
    EXPECT_EQ(ps.size(), 64u);
    for (void *q : ps) ASSERT_EQ(heap.free(q), 0);
    const uint32_t min_chunk = r->min_chunk;
    r->min_chunk = 0;  // would divide by zero
    EXPECT_EQ(heap.alloc(40), nullptr);
    r->capacity = 1u << 30;  // beyond what is mapped
    // The minimum chunk is put back while the capacity is wrong, so that the next refusal can only
    // come from the capacity.
    r->min_chunk = min_chunk;
    EXPECT_EQ(heap.alloc(40), nullptr);
    r->capacity = kHdr + 64 * 64;
    // With both words restored the process heap serves again, unlike the shared heaps in
    // CorruptHeader, which are recorded as frozen.
    EXPECT_NE(heap.alloc(40), nullptr);
}

TEST(VchunkTest, RandomRunMatchesModel) {
    constexpr uint32_t kSize = kHdr + 256 * 64;
    Heap heap(40, kSize);
    ASSERT_EQ(heap.rc(), 0);
    VchunkRegion *r = heap.region();
    const std::vector<uint8_t> fresh = header_bytes(r);
    // len is the requested size, chunk the whole block with its header, and tag the number whose
    // low byte fills the payload.
    struct Live {
        uint32_t len, chunk, tag;
    };
    std::map<uint8_t *, Live> live;  // by address, to find overlaps
    std::mt19937 rng(12345);
    uint32_t tag = 0;
    auto check_counts = [&] {
        uint64_t used = kHdr;
        uint32_t per_order[32] = {};
        for (auto &[p, l] : live) {
            used += l.chunk;
            // The order is the base-two logarithm of the units: a 256-byte chunk is 4 units, so
            // order 2.
            ++per_order[std::countr_zero(l.chunk / 64)];
        }
        ASSERT_EQ(r->used, used);
        ASSERT_EQ(r->overhead, kHdr + 24 * live.size());
        for (int k = 0; k < 32; ++k)
            ASSERT_EQ(r->lists[k].allocs - r->lists[k].frees, per_order[k]) << "order " << k;
    };
    for (int step = 0; step < 20000; ++step) {
        // An empty model forces an allocation, as there is nothing to free; otherwise 55 of 100
        // draws allocate, which lets the heap fill up.
        if (live.empty() || rng() % 100 < 55) {
            const uint32_t len = 1 + rng() % 3000;
            auto *p = static_cast<uint8_t *>(heap.alloc(len));
            // Null is a normal result here when no block is large enough, and the model stays
            // unchanged.
            if (p == nullptr) continue;
            const uint32_t chunk = Heap::header(p)->units * 64;
            ASSERT_GE(chunk, len + 24);
            // Half the chunk must be too small for the request. For len 100, 124 bytes get 128,
            // and 64 is less than 124. For len 5, 29 bytes get the smallest unit of 64, whose
            // half, 32, is not below 29; the max with 64 allows that.
            ASSERT_LT(chunk / 2, std::max<uint32_t>(len + 24, 64));  // the smallest that fits
            // Live chunks are ordered by address, so only the two neighbours need checking. If the
            // heap handed out a live address again, next would be that same entry and the check
            // below would fail.
            auto next = live.lower_bound(p);
            if (next != live.end()) {
                // Both sides step back 24 bytes to compare whole chunks: the end of this one with
                // the header of the next.
                ASSERT_LE(p + chunk - 24, next->first - 24) << "overlap";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.chunk - 24, p - 24) << "overlap";
            }
            std::memset(p, uint8_t(++tag), len);
            live[p] = {len, chunk, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const Live l = it->second;
            // The fill must be intact until the free, which catches the allocator or another
            // chunk's fill writing into this payload.
            for (uint32_t i = 0; i < l.len; ++i) ASSERT_EQ(it->first[i], uint8_t(l.tag));
            ASSERT_EQ(heap.free(it->first), 0);
            live.erase(it);
        }
        if (step % 97 == 0) check_counts();
    }
    check_counts();
    for (auto &[p, l] : live) ASSERT_EQ(heap.free(p), 0);
    // With all chunks freed, the blocks must have merged into the same lists as at the start.
    EXPECT_EQ(header_bytes(r), fresh);
}

TEST(VchunkTest, OpenCountAndLastClose) {
    Heap heap(40, kHdr + 16 * 64, 0, "shared-name");
    ASSERT_EQ(heap.rc(), 0);
    uint32_t again = 0, mismatch = 0;
    // Same name and same geometry open the existing heap again: the handle is equal and one more
    // close is needed.
    EXPECT_EQ(qel_mem_vchunk_create("shared-name", 40, kHdr + 16 * 64, 0, &again), 0);
    EXPECT_EQ(again, heap.h());
    // The name exists with a minimum chunk of 64, and 200 asks for another, so the open is
    // refused.
    EXPECT_EQ(qel_mem_vchunk_create("shared-name", 200, kHdr + 16 * 64, 0, &mismatch), 22);
    // A name held by a process heap cannot be opened as a shared one, and this gets its own
    // result, 14.
    EXPECT_EQ(qel_mem_vchunk_shm_create("shared-name", 40, kHdr + 16 * 64, 0, &mismatch), 14);
    uint32_t prefix = 0;  // names match exactly, not by prefix
    // The different minimum of 200 would be refused with 22 if this matched the longer name.
    EXPECT_EQ(qel_mem_vchunk_create("shared", 200, kHdr + 16 * 64, 0, &prefix), 0);
    EXPECT_NE(prefix, heap.h());
    EXPECT_EQ(qel_mem_vchunk_close(&prefix), 0);

    EXPECT_EQ(qel_mem_vchunk_close(&again), 0);  // one open left
    EXPECT_EQ(again, 0u);
    uint32_t h = heap.h();
    void *p = heap.alloc(10);
    // This is the last open and p is still allocated, so the close is refused with 16 and the
    // handle is not cleared.
    EXPECT_EQ(qel_mem_vchunk_close(&h), 16);
    EXPECT_EQ(h, heap.h());
    EXPECT_NE(heap.alloc(10), nullptr) << "a refused close changes no flag";
    // An open heap and a number past the table both give 22, and handle 0 gives 1; CloseResults
    // shows 0 for a slot that has been closed.
    EXPECT_EQ(qel_mem_vchunk_iszero(heap.h()), 22);
    EXPECT_EQ(qel_mem_vchunk_iszero(0), 1);
    EXPECT_EQ(qel_mem_vchunk_iszero(QEL_MEM_VCHUNK_HEAPS), 22);
    (void)p;
}

TEST(VchunkTest, CloseResults) {
    uint32_t h = 0;
    EXPECT_EQ(qel_mem_vchunk_close(nullptr), 22);
    EXPECT_EQ(qel_mem_vchunk_close(&h), 1);
    h = QEL_MEM_VCHUNK_HEAPS;
    EXPECT_EQ(qel_mem_vchunk_close(&h), 22);
    // The last valid slot number, but with no heap open in it: 1, as for handle 0, rather than the
    // 22 of a number out of range.
    h = QEL_MEM_VCHUNK_HEAPS - 1;
    EXPECT_EQ(qel_mem_vchunk_close(&h), 1);
    ASSERT_EQ(qel_mem_vchunk_create("closing", 40, kHdr + 16 * 64, 0, &h), 0);
    // A successful close zeroes the caller's variable, so the old number is copied first to try it
    // after the close.
    const uint32_t stale = h;
    EXPECT_EQ(qel_mem_vchunk_close(&h), 0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(qel_mem_vchunk_iszero(stale), 0);
    h = stale;
    EXPECT_EQ(qel_mem_vchunk_close(&h), 1);
    EXPECT_EQ(qel_mem_vchunk_malloc(stale, 10), nullptr);
}

TEST(VchunkTest, DelegatedHeapUsesTheProcessAllocator) {
    Heap heap(40, 1 << 20, QEL_MEM_VCHUNK_DELEGATE | QEL_MEM_VCHUNK_ZERO);
    ASSERT_EQ(heap.rc(), 0);
    auto *p = static_cast<uint8_t *>(heap.alloc(5000));
    ASSERT_NE(p, nullptr);
    // The sum over all 5000 bytes is 0 only if each is 0, since the bytes are unsigned.
    EXPECT_EQ(std::accumulate(p, p + 5000, 0), 0);
    // The chunk does not lie in the region, so it has no offset to serve as a handle.
    EXPECT_EQ(qel_mem_vchunk_addr_to_handle(heap.h(), p), 0u);
    EXPECT_EQ(heap.free(p), 0);
    const std::string out = qel::test::capture_stdout([&] { qel_mem_vchunk_dump(heap.h()); });
    EXPECT_NE(out.find("min_chunk_size=64\t"), std::string::npos) << out;
    // The capacity is the region header alone, 1368 bytes, although 1 << 20 was asked for.
    EXPECT_NE(out.find("mem_heap_capacity=1368\t"), std::string::npos) << out;
}

TEST(VchunkTest, DumpShowsOrders) {
    Heap heap(100, kHdr + 10 * 128);
    void *p = heap.alloc(105);
    const std::string out = qel::test::capture_stdout([&] { qel_mem_vchunk_dump(heap.h()); });
    // With a header of 1368 bytes, the capacity is 1368 + 10 * 128 = 2648, used is 1368 + 256 =
    // 1624 for the two-unit chunk, and overhead is 1368 + 24 = 1392. The maximum chunk size is
    // printed in units: 8, not 1024 bytes.
    EXPECT_NE(out.find("min_chunk_size=128\tmax_chunk_size=8\tmem_heap_capacity=2648\t"
                       "mem_heap_used=1624\tmem_heap_overhead=1392\t"),
              std::string::npos)
        << out;
    // Five columns of 15 characters, the newline and the terminator need 77 bytes.
    char row[80];
    std::snprintf(row, sizeof row, "\n%15u%15u%15u%15u%15u", 256u, 1u, 0u, 1u, 0u);
    EXPECT_NE(out.find(row), std::string::npos) << out;
    heap.free(p);
}

// A shared heap for one test: the destructor first closes this process's open, then removes the
// name, so that a later run does not find the segment.
class SharedHeap {
public:
    SharedHeap(const char *name, uint32_t min, uint32_t size) : name_(name) {
        rc_ = qel_mem_vchunk_shm_create(name, min, size, 0, &h_);
    }
    ~SharedHeap() {
        if (h_ != 0) qel_mem_vchunk_close(&h_);
        qel_mem_vchunk_destroy(name_);
    }
    SharedHeap(const SharedHeap &) = delete;
    SharedHeap &operator=(const SharedHeap &) = delete;
    int rc() const { return rc_; }
    uint32_t h() const { return h_; }
    // Works like Heap::region and, on a shared heap too, needs a free unit and a heap that still
    // serves requests.
    VchunkRegion *region() const {
        void *p = qel_mem_vchunk_malloc(h_, 1);
        auto *r = reinterpret_cast<VchunkRegion *>(static_cast<char *>(p) -
                                                   qel_mem_vchunk_addr_to_handle(h_, p));
        qel_mem_vchunk_free(h_, p);
        return r;
    }

private:
    // Only the pointer is kept, so the caller's string must outlive this object, as the destructor
    // uses it again.
    const char *name_;
    uint32_t h_ = 0;
    int rc_ = 0;
};

TEST(VchunkShmTest, PeersPassChunksByHandle) {
    constexpr uint32_t kSize = kHdr + 1024 * 64;
    SharedHeap heap("peer-heap", 40, kSize);
    ASSERT_EQ(heap.rc(), 0);
    // Peers open the heap with the same name and sizes as the creator.
    const std::vector<std::string> geometry{"peer-heap", "40", std::to_string(kSize)};
    std::vector<std::unique_ptr<qel::test::Peer>> allocators, checkers;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> a{"heap-alloc"};
        a.insert(a.end(), geometry.begin(), geometry.end());
        a.push_back("400");
        allocators.push_back(std::make_unique<qel::test::Peer>(a));
        std::vector<std::string> c{"heap-check"};
        c.insert(c.end(), geometry.begin(), geometry.end());
        // Each checker is given the output of the allocator just started, so the allocator must be
        // created first; the two form one pair, and four pairs work on the heap at once.
        checkers.push_back(std::make_unique<qel::test::Peer>(c, allocators.back()->out()));
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(allocators[i]->wait(), 0) << "allocator " << i;
        EXPECT_EQ(checkers[i]->line(), "400") << "checker " << i;
        EXPECT_EQ(checkers[i]->wait(), 0) << "checker " << i;
    }
    // Nothing is left allocated once all pairs have finished: used and overhead are back to the
    // region header alone.
    EXPECT_EQ(heap.region()->used, kHdr);
    EXPECT_EQ(heap.region()->overhead, kHdr);
}

TEST(VchunkShmTest, PeerKilledHoldingTheMutexIsRepaired) {
    constexpr uint32_t kSize = kHdr + 64 * 64;
    SharedHeap heap("dead-heap", 40, kSize);
    ASSERT_EQ(heap.rc(), 0);
    {
        qel::test::Peer peer({"heap-hold", "dead-heap", "40", std::to_string(kSize)});
        // Waiting for this line makes sure that the peer holds the mutex before it is killed.
        ASSERT_EQ(peer.line(), "held");
        peer.kill9();
        peer.wait();
    }
    // The lists were left broken; the next call rebuilds them from the
    // chunk headers and keeps the dead peer's chunk allocated.
    std::vector<void *> ps;
    while (void *p = qel_mem_vchunk_malloc(heap.h(), 40)) ps.push_back(p);
    EXPECT_EQ(ps.size(), 64u - 2);  // the peer's 100 bytes took two units
    const auto errors = qel::test::error_messages();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
        return e.find("heap lists rebuilt") != std::string::npos;
    }));
    for (void *p : ps) ASSERT_EQ(qel_mem_vchunk_free(heap.h(), p), 0);
    // The two units of the dead peer are still counted, as nobody freed them; all the others were
    // given back.
    EXPECT_EQ(heap.region()->used, kHdr + 2 * 64);
}

// A process's last close of a shared heap unmaps it whatever other
// processes still hold in it, and a name removed and made again names
// another segment: it is mapped afresh, not taken for the old one.
TEST(VchunkShmTest, TheLastCloseUnmapsAndANameMadeAgainIsMappedAfresh) {
    constexpr uint32_t kSize = kHdr + 64 * 64;
    uint32_t old = 0, fresh = 0, again = 0;
    ASSERT_EQ(qel_mem_vchunk_shm_create("again-heap", 40, kSize, 0, &old), 0);
    void *held = qel_mem_vchunk_malloc(old, 10);
    ASSERT_NE(held, nullptr);
    // Removing the name leaves this process's mapping in place: the old handle still frees its
    // chunk below.
    ASSERT_EQ(qel_mem_vchunk_destroy("again-heap"), 0);
    ASSERT_EQ(qel_mem_vchunk_shm_create("again-heap", 40, kSize, 0, &fresh), 0);
    EXPECT_NE(fresh, old);
    void *p = qel_mem_vchunk_malloc(fresh, 10);
    ASSERT_NE(p, nullptr);
    // The old pointer lies outside the new segment, so the new heap does not know it.
    EXPECT_EQ(qel_mem_vchunk_addr_to_handle(fresh, held), 0u) << "the old segment's chunk";
    EXPECT_EQ(qel_mem_vchunk_free(old, held), 0);
    ASSERT_EQ(qel_mem_vchunk_shm_create("again-heap", 40, kSize, 0, &again), 0);
    EXPECT_EQ(again, fresh) << "the name still names the new segment";
    // The second open of the new segment goes first, so that the close below is the last one.
    EXPECT_EQ(qel_mem_vchunk_close(&again), 0);
    const uint32_t stale = fresh;
    // The chunk at p is still allocated, yet this returns 0, where a process heap would refuse
    // with 16.
    EXPECT_EQ(qel_mem_vchunk_close(&fresh), 0) << "a chunk in use stays the segment's";
    EXPECT_EQ(fresh, 0u);
    EXPECT_EQ(qel_mem_vchunk_iszero(stale), 0);
    EXPECT_EQ(qel_mem_vchunk_close(&old), 0);
    // Removes the second segment's name; the first destroy removed only the old one.
    qel_mem_vchunk_destroy("again-heap");
}

// Header words a peer overwrote, also when it then died holding the
// region mutex: nothing walks the region by them, the heap is frozen and
// recorded, and every call refuses.
struct HeaderWord {
    // Also becomes part of the heap's name, so each case works on a segment of its own.
    const char *what;
    // Counted in bytes from the start of the region.
    uint32_t offset;
    uint32_t value;
};
// The bool tells whether the peer is killed while holding the region mutex or ends by itself after
// the write.
class CorruptHeader : public ::testing::TestWithParam<std::tuple<HeaderWord, bool>> {};

TEST_P(CorruptHeader, TheHeapIsFrozen) {
    const auto [word, dead_holder] = GetParam();
    constexpr uint32_t kSize = kHdr + 64 * 64;
    const std::string name = std::string("hdr-") + word.what + (dead_holder ? "-dead" : "");
    SharedHeap heap(name.c_str(), 40, kSize);
    ASSERT_EQ(heap.rc(), 0);
    // Allocated while the header is still intact, so the free and the handle lookup below get
    // arguments that would otherwise be accepted.
    void *p = qel_mem_vchunk_malloc(heap.h(), 40);
    ASSERT_NE(p, nullptr);
    const uint32_t chunk = qel_mem_vchunk_addr_to_handle(heap.h(), p);
    qel::test::ErrorMark mark;
    {
        qel::test::Peer peer({"heap-corrupt", name, "40", std::to_string(kSize), std::to_string(word.offset),
                              std::to_string(word.value), dead_holder ? "1" : "0"});
        if (dead_holder) {
            ASSERT_EQ(peer.line(), "held");
            peer.kill9();
        }
        peer.wait();
    }
    EXPECT_EQ(qel_mem_vchunk_malloc(heap.h(), 40), nullptr);
    EXPECT_EQ(qel_mem_vchunk_free(heap.h(), p), 22);
    EXPECT_EQ(qel_mem_vchunk_handle_to_addr(heap.h(), chunk), nullptr);
    // Three calls were refused but the freeze is recorded once.
    EXPECT_EQ(mark.count("heap frozen"), 1u);
}

// Nine words, each with a peer that ends and one that is killed, make 18 cases. Among the values,
// 3 is not a power of two, 1u << 30 and 0x7fffffff are far larger than the heap of 64 units, and
// 40 is above the 32 orders the random run counts.
INSTANTIATE_TEST_SUITE_P(
    VchunkShmTest, CorruptHeader,
    ::testing::Combine(::testing::Values(HeaderWord{"magic", 0, 0}, HeaderWord{"min0", 56, 0},
                                         HeaderWord{"min3", 56, 3}, HeaderWord{"minbig", 56, 1u << 30},
                                         HeaderWord{"capbig", 60, 0x7fffffff}, HeaderWord{"cap0", 60, 0},
                                         HeaderWord{"order", 76, 40}, HeaderWord{"kind", 8, 2},
                                         HeaderWord{"delegate", 64, QEL_MEM_VCHUNK_DELEGATE}),
                       ::testing::Bool()));

}  // namespace
