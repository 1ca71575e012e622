/*
 * Tests the qel_idm pool API, in which a pool binds each 32-bit id it issues to a caller's context
 * pointer and counts references to it. An id packs generation, slab and index, and the helpers
 * below build and take apart that encoding so that tests can name exact entries. Single-threaded
 * tests drive a scoped pool wrapper through creation limits, reference counting, withdrawal, walks
 * and reservation, with many of them run for normal and persistent pools alike. The later tests
 * race lookups, releases, pool destroys and forks, and find errors through per-object destroy
 * counts, failure counters or child exit codes.
 */
#include <qel/qel_idm.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Calls that return a cerrno report success as 0, so the tests compare with 0 or with one of these
// four.
constexpr cerrno kInvalid = QEL_IDM_ERR_INVALID;
constexpr cerrno kNoEnt = QEL_IDM_ERR_NOENT;
constexpr cerrno kWithdrawn = QEL_IDM_ERR_WITHDRAWN;
constexpr cerrno kInUse = QEL_IDM_ERR_IN_USE;

// Ids are stored plus one, so the 1 comes off before the fields are split. 0x10002 becomes
// 0x10001: generation 0, slab 1, index 1. Id 0 must not be passed to these helpers, as the
// subtraction wraps to 0xffffffff and gives generation 255.
uint32_t gen_of(qel_idm_id id) { return (id - 1) >> 24; }
uint32_t slab_of(qel_idm_id id) { return ((id - 1) >> 16) & 0xffu; }
uint32_t index_of(qel_idm_id id) { return (id - 1) & 0xffffu; }
// Inverse of the three readers above. The arguments are not masked, so an index above 0xffff or a
// slab above 0xff would spill into the next field. Generation 255, slab 255 and index 65535
// together would wrap to 0, which is why the largest usable index is 65534.
qel_idm_id make_id(uint32_t gen, uint32_t slab, uint32_t index) {
    return ((gen << 24) | (slab << 16) | index) + 1;
}

// A pool destroyed at the end of the scope.
class Pool {
public:
    Pool() = default;
    // Takes over the handle: the pool is destroyed with this object, so the caller must not
    // destroy it through a copy as well.
    explicit Pool(qel_idm_pool_handle h) : h_(h) {}
    ~Pool() { qel_idm_pool_destroy(&h_); }
    // The source is left with handle 0, which the destroy call accepts and ignores, so a
    // moved-from object can be destructed. Declaring the move operations also removes copying,
    // which keeps one owner for each pool.
    Pool(Pool &&o) noexcept : h_(std::exchange(o.h_, 0)) {}
    Pool &operator=(Pool &&o) noexcept {
        // Without this test a self-move would destroy the pool and then keep the dead handle.
        if (this != &o) {
            qel_idm_pool_destroy(&h_);
            h_ = std::exchange(o.h_, 0);
        }
        return *this;
    }

    qel_idm_pool_handle get() const { return h_; }
    // Lets a test destroy the pool before the scope ends. The destroy call sets the handle to 0
    // through this pointer, so the destructor finds nothing left to destroy.
    qel_idm_pool_handle *ptr() { return &h_; }

    // Issues an id that carries one reference, which the caller must release. The checks do not
    // stop the test: on failure it goes on with whatever id holds, 0 if the call wrote nothing.
    qel_idm_id take(void *ctx) const {
        qel_idm_id id = 0;
        EXPECT_EQ(qel_idm_get_id(h_, ctx, &id), 0u);
        EXPECT_NE(id, 0u);
        return id;
    }
    uint32_t count() const {
        // Starts at a value that no test expects, so a call that reports success without writing
        // the count still fails the caller's comparison.
        uint32_t n = 0xdead;
        EXPECT_EQ(qel_idm_get_count(h_, &n), 0u);
        return n;
    }
    uint32_t refs(qel_idm_id id) const {
        uint32_t n = 0xdead;
        EXPECT_EQ(qel_idm_get_id_refcount(h_, id, &n), 0u) << std::hex << id;
        return n;
    }
    bool withdrawn(qel_idm_id id) const {
        // Starts non-zero, so a flag that is never written reads as withdrawn and fails the tests
        // that expect a fresh id not to be.
        uint8_t w = 0xee;
        EXPECT_EQ(qel_idm_is_id_withdrawn(h_, id, &w), 0u) << std::hex << id;
        return w != 0;
    }

private:
    qel_idm_pool_handle h_ = 0;
};

// Leaves the choice of slab count and slab size to the library. A failed creation is recorded and
// gives a wrapper with handle 0.
Pool make_pool(uint32_t max_ids, bool persistent) {
    qel_idm_pool_handle h = 0;
    EXPECT_EQ(qel_idm_pool_create("idm test", max_ids, persistent, &h), 0u);
    return Pool(h);
}

// Fixes the layout instead, for tests that need to know which slab and index an id falls on.
Pool make_slots(uint32_t slab_count, uint32_t slab_size, bool persistent) {
    qel_idm_pool_handle h = 0;
    EXPECT_EQ(qel_idm_pool_create_by_slots("idm test", slab_count, slab_size, persistent, &h), 0u);
    return Pool(h);
}

// What the destructor was called with.
struct DestructorLog {
    // Pairs of context and argument in call order. Nothing guards the vector, so the log suits
    // only tests that drop references from one thread.
    std::vector<std::pair<void *, void *>> calls;
    static void record(void *ctx, void *arg) {
        static_cast<DestructorLog *>(arg)->calls.emplace_back(ctx, arg);
    }
    // The pool keeps the address of this log as the destructor's argument, so the log must not
    // move or be copied elsewhere while ids are being released.
    void install(const Pool &p) {
        // ASSERT returns from install only, not from the test that called it.
        ASSERT_EQ(qel_idm_set_destructor(p.get(), &DestructorLog::record, this), 0u);
    }
    size_t times(void *ctx) const {
        size_t n = 0;
        // Each match adds 1, as the boolean converts to a number.
        for (auto &c : calls) n += c.first == ctx && c.second == this;
        return n;
    }
};

// Only the addresses matter: they are distinct, non-null contexts to compare with, and the ints
// are not read.
int ctx_a, ctx_b, ctx_c;

// ---------------------------------------------------------------- sizing

struct SizingCase {
    // The maximum asked for, and below it the layout expected from the library. The layout may
    // hold more entries than the maximum: 32 ids get 2 slabs of 24, which is 48 entries.
    uint32_t max_ids;
    uint32_t slab_count;
    uint32_t slab_size;
};

class IdmSizing : public ::testing::TestWithParam<SizingCase> {};

// The n-th id of a fresh pool sits at slab n / size, index n % size: slabs
// fill in order and the next is allocated only when the previous is used up.
TEST_P(IdmSizing, IssuesTheMaximumInSlabOrderThenRefuses) {
    const SizingCase c = GetParam();
    Pool p = make_pool(c.max_ids, false);
    std::set<qel_idm_id> seen;
    uint32_t last_slab = 0;
    for (uint32_t n = 0; n < c.max_ids; ++n) {
        qel_idm_id id = p.take(&ctx_a);
        // With 24 entries per slab, n = 23 is slab 0 index 23 and n = 24 is slab 1 index 0.
        ASSERT_EQ(slab_of(id), n / c.slab_size) << n;
        ASSERT_EQ(index_of(id), n % c.slab_size) << n;
        seen.insert(id);
        last_slab = slab_of(id);
    }
    // A set drops duplicates, so a smaller size would mean that an id was issued twice.
    EXPECT_EQ(seen.size(), c.max_ids);
    // Shows that no slab is surplus. For 512 ids in slabs of 88 the last has n = 511, and 511 / 88
    // = 5, the sixth slab.
    EXPECT_EQ(last_slab + 1, c.slab_count);
    qel_idm_id id = 0;
    // With 2 slabs of 24 and a maximum of 32, 16 entries are still free here, so the refusal comes
    // from the maximum and not from a lack of entries.
    EXPECT_EQ(qel_idm_get_id(p.get(), &ctx_a, &id), kNoEnt);
    EXPECT_EQ(p.count(), c.max_ids);
}

TEST_P(IdmSizing, PersistentIndexRangeIsTheLayout) {
    const SizingCase c = GetParam();
    Pool p = make_pool(c.max_ids, true);
    // The range follows the layout and not the maximum. For a maximum of 32 in 2 slabs of 24,
    // index 47 still converts, to ((1 << 16) | 23) + 1 = 0x10018, and 48 is the first one refused.
    // No id has been taken, so the conversion works on a pool without a slab in use.
    const uint32_t last = c.slab_count * c.slab_size - 1;
    qel_idm_id id = 0;
    ASSERT_EQ(qel_idm_index_to_id(p.get(), last, &id), 0u);
    EXPECT_EQ(id, (((c.slab_count - 1) << 16) | (c.slab_size - 1)) + 1);
    EXPECT_EQ(qel_idm_index_to_id(p.get(), last + 1, &id), kInvalid);
}

INSTANTIATE_TEST_SUITE_P(Examples, IdmSizing,
                         ::testing::Values(SizingCase{16, 1, 16}, SizingCase{32, 2, 24},
                                           SizingCase{64, 2, 32}, SizingCase{128, 3, 48},
                                           SizingCase{512, 6, 88}, SizingCase{1, 1, 8}));

// ---------------------------------------------------------------- creation

TEST(IdmCreate, RefusesBadArgumentsAndLayoutsTheIdCannotEncode) {
    struct Case {
        const char *what;
        const char *name;
        uint32_t slab_count, slab_size; // by_slots when slab_size != 0, else create(slab_count)
        // False passes a null pointer for the handle.
        bool out;
        cerrno expect;
    };
    // The limits come from the id's fields. Eight slab bits allow 256 slabs, and 65535 entries per
    // slab keep the highest id from wrapping to 0. A maximum of 2^20 fits as 256 slabs of 4096,
    // while one id more needs a 257th slab.
    const Case cases[] = {
        {"null name", nullptr, 16, 0, true, kInvalid},
        {"empty name", "", 16, 0, true, kInvalid},
        {"no out", "p", 16, 0, false, kInvalid},
        {"maximum 0", "p", 0, 0, true, kInvalid},
        {"zero slabs", "p", 0, 8, true, kInvalid},
        {"257 slabs", "p", 257, 1, true, kInvalid},
        {"65536 per slab", "p", 1, 65536, true, kInvalid},
        {"256 x 65535", "p", 256, 65535, true, 0},
        {"maximum 2^20 (256 x 4096)", "p", 1u << 20, 0, true, 0},
        {"maximum 2^20 + 1 (257 slabs)", "p", (1u << 20) + 1, 0, true, kInvalid},
        {"maximum 2^32 - 1", "p", UINT32_MAX, 0, true, kInvalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to a value other than 0, so that the check below can tell an untouched handle
        // from one that was cleared on failure.
        qel_idm_pool_handle h = 0x5a5a;
        qel_idm_pool_handle *out = c.out ? &h : nullptr;
        cerrno rc = c.slab_size != 0
                        ? qel_idm_pool_create_by_slots(c.name, c.slab_count, c.slab_size, 0, out)
                        : qel_idm_pool_create(c.name, c.slab_count, 0, out);
        EXPECT_EQ(rc, c.expect) << std::hex << rc;
        if (rc == 0) {
            // The low 16 bits are the pool's slot, which is counted from 1, so a valid handle is
            // never 0.
            EXPECT_NE(h & 0xffffu, 0u);
            qel_idm_pool_destroy(&h);
        } else {
            EXPECT_EQ(h, 0x5a5au) << "handle written on failure";
        }
    }
    qel_idm_pool_handle h = 0;
    // Kept out of the table because a slab size of 0 there selects the other creation function.
    EXPECT_EQ(qel_idm_pool_create_by_slots("p", 0, 0, 0, &h), kInvalid);
}

// The top of both encodings: slab 255, index 65534, and in a normal pool
// generation 255, which puts the id at 0xffffffff without wrapping to 0.
TEST(IdmCreate, TopOfTheEncodingIsUsable) {
    Pool normal = make_slots(256, 65535, false);
    const qel_idm_id top = make_id(0xff, 255, 65534);
    ASSERT_EQ(top, 0xffffffffu);
    ASSERT_EQ(qel_idm_reserve_id(normal.get(), top, &ctx_a), 0u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(normal.get(), top), &ctx_a);
    uint32_t index = 0;
    EXPECT_EQ(qel_idm_id_to_index(normal.get(), top, &index), 0u);
    // The flat index is slab * slab size + index, here 255 * 65535 + 65534 = 16776959. The
    // generation plays no part in it.
    EXPECT_EQ(index, 256u * 65535u - 1);
    // Two releases are needed, one for the reference that reserving gave and one for the lookup's.
    EXPECT_EQ(qel_idm_release_id(normal.get(), top), 0u);
    EXPECT_EQ(qel_idm_release_id(normal.get(), top), 0u);
    EXPECT_EQ(normal.count(), 0u);

    // Released at generation 255, an entry's next id has generation 0.
    Pool one = make_slots(1, 1, false);
    // Reserving starts the only entry at generation 255, which saves 255 rounds of take and
    // release to get there.
    ASSERT_EQ(qel_idm_reserve_id(one.get(), make_id(0xff, 0, 0), &ctx_a), 0u);
    ASSERT_EQ(qel_idm_release_id(one.get(), make_id(0xff, 0, 0)), 0u);
    EXPECT_EQ(one.take(&ctx_b), make_id(0, 0, 0));

    Pool persistent = make_slots(256, 65535, true);
    // The persistent top is generation 0, slab 255, index 65534, or 0xfffffe + 1.
    ASSERT_EQ(qel_idm_reserve_id(persistent.get(), 0xffffffu, &ctx_a), 0u);
    qel_idm_id id = 0;
    EXPECT_EQ(qel_idm_index_to_id(persistent.get(), 256u * 65535u - 1, &id), 0u);
    EXPECT_EQ(id, 0xffffffu);
    // One higher still decodes to generation 0 and slab 255, but its index is 65535, equal to the
    // slab size and so out of range.
    EXPECT_EQ(qel_idm_reserve_id(persistent.get(), 0x1000000u, &ctx_a), kInvalid);
}

TEST(IdmCreate, TableHolds127PoolsAndHandlesCarryACreationCounter) {
    EXPECT_IN_CHILD({
        std::vector<qel_idm_pool_handle> pools;
        std::set<uint32_t> slots;
        uint32_t first_gen = 0;
        for (uint32_t i = 0; i < 127; ++i) {
            qel_idm_pool_handle h = 0;
            // The test needs the whole table to itself: a pool left open elsewhere in the process
            // would make one of these 127 creations fail.
            ASSERT_EQ(qel_idm_pool_create("full", 4, 0, &h), 0u) << i;
            uint32_t slot = h & 0xffffu;
            EXPECT_GE(slot, 1u);
            EXPECT_LE(slot, 127u);
            if (i == 0) first_gen = h >> 16;
            // The sum is not wrapped, so this holds only while the counter starts at least 126
            // below 0xffff.
            EXPECT_EQ(h >> 16, first_gen + i) << "counter advances per creation";
            slots.insert(slot);
            pools.push_back(h);
        }
        EXPECT_EQ(slots.size(), 127u);
        qel_idm_pool_handle h = 0;
        EXPECT_EQ(qel_idm_pool_create("one too many", 4, 0, &h), kInvalid);
        qel_idm_pool_handle freed = pools[40];
        qel_idm_pool_destroy(&pools[40]);
        EXPECT_EQ(pools[40], 0u);
        ASSERT_EQ(qel_idm_pool_create("again", 4, 0, &h), 0u);
        EXPECT_EQ(h & 0xffffu, freed & 0xffffu) << "the only free slot";
        EXPECT_NE(h, freed);
        for (auto &p : pools) qel_idm_pool_destroy(&p);
        qel_idm_pool_destroy(&h);
    });
}

TEST(IdmCreate, CreationCounterWrapsPast0xffffTo1) {
    EXPECT_IN_CHILD({
        qel_idm_pool_handle h = 0;
        ASSERT_EQ(qel_idm_pool_create("wrap", 1, 0, &h), 0u);
        uint32_t gen = h >> 16;
        ASSERT_NE(gen, 0u);
        while (gen != 0xffff) {
            // Destroying first keeps a single pool open through up to 65534 rounds. The counter
            // moves on creation, so each round advances it by exactly one.
            qel_idm_pool_destroy(&h);
            ASSERT_EQ(qel_idm_pool_create("wrap", 1, 0, &h), 0u);
            ASSERT_EQ(h >> 16, gen + 1);
            gen = h >> 16;
        }
        const qel_idm_pool_handle last = h;
        qel_idm_pool_destroy(&h);
        ASSERT_EQ(qel_idm_pool_create("wrap", 1, 0, &h), 0u);
        EXPECT_EQ(h >> 16, 1u);
        EXPECT_NE(h, last);
        qel_idm_pool_destroy(&h);
    });
}

TEST(IdmCreate, DestroyedPoolsHandleAndAnotherPoolsIdsAreRefused) {
    Pool first = make_slots(1, 4, false);
    // Kept as a copy because destroying through ptr() sets the wrapper's own handle to 0.
    const qel_idm_pool_handle old = first.get();
    const qel_idm_id id = first.take(&ctx_a);
    const qel_idm_id second_id = first.take(&ctx_b);
    qel_idm_pool_destroy(first.ptr());
    EXPECT_EQ(first.get(), 0u);

    // Non-null at the start, so the null seen after the failed call must have been written by it.
    void *ctx = &ctx_c;
    uint32_t n = 0;
    uint8_t w = 0;
    qel_idm_id out = 0;
    EXPECT_EQ(qel_idm_lookup_and_retain_id(old, id), nullptr);
    EXPECT_EQ(qel_idm_lookup_and_retain_any_id(old, id), nullptr);
    EXPECT_EQ(qel_idm_id_to_ctx(old, id, &ctx), kInvalid);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(qel_idm_release_id(old, id), kInvalid);
    EXPECT_EQ(qel_idm_release_and_withdraw_id(old, id), kInvalid);
    EXPECT_EQ(qel_idm_get_id(old, &ctx_a, &out), kInvalid);
    EXPECT_EQ(qel_idm_reserve_id(old, id, &ctx_a), kInvalid);
    EXPECT_EQ(qel_idm_get_count(old, &n), kInvalid);
    EXPECT_EQ(qel_idm_get_id_refcount(old, id, &n), kInvalid);
    EXPECT_EQ(qel_idm_is_id_withdrawn(old, id, &w), kInvalid);
    EXPECT_EQ(qel_idm_set_destructor(old, &DestructorLog::record, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_lookup_next_and_retain(old, 0, &out), nullptr);

    qel_idm_pool_handle stale = old;
    // A live handle is set to 0 by the destroy call, a stale one keeps its value. The calls after
    // it show that 0 and a null pointer are accepted too.
    qel_idm_pool_destroy(&stale);
    EXPECT_EQ(stale, old) << "an invalid handle is left alone";
    qel_idm_pool_handle zero = 0;
    qel_idm_pool_destroy(&zero);
    qel_idm_pool_destroy(nullptr);

    // A new pool, whatever its slot, refuses ids it did not issue: one
    // whose slab it never allocated, and one of an entry it has free.
    Pool other = make_slots(1, 4, false);
    // Even if the new pool reuses the slot, its upper 16 bits hold a later creation count, so the
    // old handle cannot match it.
    EXPECT_NE(other.get(), old);
    EXPECT_EQ(qel_idm_id_to_ctx(other.get(), id, &ctx), kInvalid);
    // Allocates slab 0 and uses entry 0. second_id names entry 1, which now exists but is free, so
    // the answer changes from kInvalid, used for ids outside the allocated slabs, to kNoEnt.
    other.take(&ctx_c);
    EXPECT_EQ(qel_idm_id_to_ctx(other.get(), second_id, &ctx), kNoEnt);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(other.get(), second_id), nullptr);
}

// ---------------------------------------------------------------- lifecycle

class IdmLifecycle : public ::testing::TestWithParam<bool> {
protected:
    // Selects the expectations where the two kinds of pool differ; the test bodies are otherwise
    // shared.
    bool persistent() const { return GetParam(); }
    // 16 entries in 2 slabs of 8, small enough to cross a slab boundary after a few ids.
    // GetParam() can be used in an initializer because gtest sets the parameter before it
    // constructs the fixture.
    Pool pool_ = make_slots(2, 8, GetParam());
    DestructorLog log_;
};

TEST_P(IdmLifecycle, DestructorRunsOnceWhenTheLastReferenceGoes) {
    log_.install(pool_);
    // The reference count goes 1 on issue, 2 and 3 through the two lookups, 2 after the release, 1
    // after the delete and 0 after the last release. Only that last step may run the destructor.
    const qel_idm_id id = pool_.take(&ctx_a);
    EXPECT_EQ(pool_.refs(id), 1u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), &ctx_a);
    EXPECT_EQ(qel_idm_lookup_and_retain_any_id(pool_.get(), id), &ctx_a);
    EXPECT_EQ(pool_.refs(id), 3u);
    void *ctx = nullptr;
    EXPECT_EQ(qel_idm_id_to_ctx(pool_.get(), id, &ctx), 0u);
    EXPECT_EQ(ctx, &ctx_a);
    EXPECT_EQ(pool_.refs(id), 3u) << "id_to_ctx takes no reference";

    EXPECT_EQ(qel_idm_release_id(pool_.get(), id), 0u);
    qel_idm_id var = id;
    // Deleting drops one reference just as a release does. It takes a pointer but leaves the
    // variable as it was, so a caller must not expect it to be cleared.
    EXPECT_EQ(qel_idm_delete_id(pool_.get(), &var), 0u);
    EXPECT_EQ(var, id);
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ(pool_.count(), 1u);

    EXPECT_EQ(qel_idm_release_id(pool_.get(), id), 0u);
    EXPECT_EQ(log_.times(&ctx_a), 1u);
    EXPECT_EQ(log_.calls.size(), 1u);
    EXPECT_EQ(pool_.count(), 0u);

    // Gone for good: every query refuses it, a further release is ignored.
    uint32_t n = 0;
    uint8_t w = 0;
    // No id is taken in between, which matters for a persistent pool: there the next take could
    // bring the same id back to life.
    EXPECT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), nullptr);
    EXPECT_EQ(qel_idm_lookup_and_retain_any_id(pool_.get(), id), nullptr);
    EXPECT_EQ(qel_idm_id_to_ctx(pool_.get(), id, &ctx), kNoEnt);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(qel_idm_get_id_refcount(pool_.get(), id, &n), kNoEnt);
    EXPECT_EQ(qel_idm_is_id_withdrawn(pool_.get(), id, &w), kNoEnt);
    // Releasing an id whose entry is free returns 0 and does nothing, unlike an id outside the
    // layout, which gives kInvalid.
    EXPECT_EQ(qel_idm_release_id(pool_.get(), id), 0u);
    EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), 0u);
    EXPECT_EQ(log_.calls.size(), 1u);
}

TEST_P(IdmLifecycle, WithdrawnIdAnswersOnlyTheAnyLookupUntilItsLastReference) {
    log_.install(pool_);
    // Sits one entry ahead of the id under test, so that the walk below can start from it and come
    // straight to the withdrawn one.
    const qel_idm_id before = pool_.take(&ctx_b);
    const qel_idm_id id = pool_.take(&ctx_a);
    // References: 3 after these two lookups, 2 after the withdraw, 3 after the any lookup, 2 after
    // the second withdraw, 1 after the release and 0 after the third withdraw, which runs the
    // destructor.
    ASSERT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), &ctx_a);
    ASSERT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), &ctx_a);
    ASSERT_EQ(pool_.refs(id), 3u);

    EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), 0u);
    EXPECT_TRUE(pool_.withdrawn(id));
    EXPECT_EQ(pool_.refs(id), 2u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), nullptr);
    void *ctx = nullptr;
    // Withdrawal does not hide the context from id_to_ctx. Only the plain retaining lookup and the
    // retaining walk refuse the id.
    EXPECT_EQ(qel_idm_id_to_ctx(pool_.get(), id, &ctx), 0u);
    EXPECT_EQ(ctx, &ctx_a);
    EXPECT_EQ(pool_.count(), 2u) << "withdrawn ids still count";

    // The retaining walk passes it over.
    qel_idm_id out = 0;
    EXPECT_EQ(qel_idm_lookup_next_and_retain(pool_.get(), before, &out), nullptr);
    EXPECT_EQ(out, 0u);

    EXPECT_EQ(qel_idm_lookup_and_retain_any_id(pool_.get(), id), &ctx_a);
    EXPECT_EQ(pool_.refs(id), 3u);
    // Only one withdraw succeeds; the second still drops its reference.
    EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), kWithdrawn);
    EXPECT_EQ(pool_.refs(id), 2u);
    EXPECT_EQ(qel_idm_release_id(pool_.get(), id), 0u);
    EXPECT_TRUE(log_.calls.empty());
    // Even when it drops the last reference, a second withdraw says so.
    EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), kWithdrawn);
    EXPECT_EQ(log_.times(&ctx_a), 1u);
    EXPECT_EQ(pool_.count(), 1u);
}

TEST_P(IdmLifecycle, WithdrawOfTheLastReferenceRunsTheDestructor) {
    log_.install(pool_);
    const qel_idm_id id = pool_.take(&ctx_a);
    // A fresh id has one reference, so this call both withdraws the id and frees it. As the first
    // withdraw it returns 0 and not kWithdrawn.
    EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), 0u);
    EXPECT_EQ(log_.times(&ctx_a), 1u);
    EXPECT_EQ(pool_.count(), 0u);
}

TEST_P(IdmLifecycle, FreedEntryComesBackWithTheNextGenerationOrTheSameId) {
    // With one slab of one entry the second take has to reuse the entry that the first one freed.
    Pool one = make_slots(1, 1, persistent());
    const qel_idm_id first = one.take(&ctx_a);
    ASSERT_EQ(qel_idm_release_id(one.get(), first), 0u);
    const qel_idm_id second = one.take(&ctx_b);
    if (persistent()) {
        EXPECT_EQ(second, first) << "persistent ids stay with their slot";
        EXPECT_EQ(qel_idm_lookup_and_retain_id(one.get(), first), &ctx_b);
        return;
    }
    EXPECT_EQ(second & 0xffffffu, first & 0xffffffu) << "same entry";
    // The generation is 8 bits wide, so the one after 255 is 0.
    EXPECT_EQ(gen_of(second), (gen_of(first) + 1) & 0xffu);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(one.get(), first), nullptr);
    EXPECT_EQ(qel_idm_release_id(one.get(), first), 0u) << "a stale id is ignored";
    // If the stale release had reached the entry, the new owner's only reference would be gone and
    // the entry freed beneath it.
    EXPECT_EQ(one.refs(second), 1u);
}

// A free entry has no live id, whatever generation a caller guesses, and
// nothing done with a guessed id changes what the entry is issued with.
TEST_P(IdmLifecycle, GuessedIdOfAFreeEntryIsRefused) {
    log_.install(pool_);
    pool_.take(&ctx_a);  // allocates slab 0; entry 1 stays free
    // A persistent id has no generation, and bits in that place make it out of range (kInvalid)
    // instead of absent (kNoEnt), so only generation 0 is tried there.
    const uint32_t gens = persistent() ? 1 : 256;
    for (uint32_t g = 0; g < gens; ++g) {
        const qel_idm_id guess = make_id(g, 0, 1);
        SCOPED_TRACE(testing::Message() << "guess 0x" << std::hex << guess);
        void *ctx = &ctx_c;
        uint32_t n = 0;
        uint8_t w = 0;
        uint32_t index = 0;
        ASSERT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), guess), nullptr);
        ASSERT_EQ(qel_idm_lookup_and_retain_any_id(pool_.get(), guess), nullptr);
        ASSERT_EQ(qel_idm_id_to_ctx(pool_.get(), guess, &ctx), kNoEnt);
        ASSERT_EQ(ctx, nullptr);
        ASSERT_EQ(qel_idm_get_id_refcount(pool_.get(), guess, &n), kNoEnt);
        ASSERT_EQ(qel_idm_is_id_withdrawn(pool_.get(), guess, &w), kNoEnt);
        ASSERT_EQ(qel_idm_id_to_index(pool_.get(), guess, &index), kNoEnt);
        // Both calls answer 0 because they ignore an id that is not live. The checks after the
        // loop confirm that they changed neither the count nor the entry.
        ASSERT_EQ(qel_idm_release_id(pool_.get(), guess), 0u);
        ASSERT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), guess), 0u);
    }
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ(pool_.count(), 1u);
    // Entry 1 is next in line and must come out as new, with one reference and not withdrawn,
    // after up to 256 rounds of guessed releases and withdraws.
    const qel_idm_id next = pool_.take(&ctx_b);
    EXPECT_EQ(index_of(next), 1u);
    EXPECT_EQ(pool_.refs(next), 1u);
    EXPECT_FALSE(pool_.withdrawn(next));
    EXPECT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), next), &ctx_b);
}

// Slab and index bounds are exclusive: the first value past the layout is
// already out of range, and so is a slab not allocated yet.
TEST_P(IdmLifecycle, IdsOutsideTheLayoutAreBad) {
    pool_.take(&ctx_a);  // slab 0 of 2 allocated, 8 entries each
    // Slab 1 is inside the layout but gets memory only when slab 0 is used up, so its ids are
    // refused as invalid and not as free. For a normal pool the last row uses slab 0x80, far
    // beyond the 2 it has, since generation bits are legal there.
    const std::pair<const char *, qel_idm_id> bad[] = {
        {"id 0", 0},
        {"slab == slab count", make_id(0, 2, 0)},
        {"index == slab size", make_id(0, 0, 8)},
        {"slab not allocated", make_id(0, 1, 0)},
        {"bits above the slab", persistent() ? make_id(1, 0, 0) : make_id(0, 0x80, 0)},
    };
    for (const auto &[what, id] : bad) {
        SCOPED_TRACE(what);
        void *ctx = &ctx_c;
        uint32_t n = 0;
        uint8_t w = 0;
        EXPECT_EQ(qel_idm_lookup_and_retain_id(pool_.get(), id), nullptr);
        EXPECT_EQ(qel_idm_lookup_and_retain_any_id(pool_.get(), id), nullptr);
        EXPECT_EQ(qel_idm_id_to_ctx(pool_.get(), id, &ctx), kInvalid);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(qel_idm_get_id_refcount(pool_.get(), id, &n), kInvalid);
        EXPECT_EQ(qel_idm_is_id_withdrawn(pool_.get(), id, &w), kInvalid);
        EXPECT_EQ(qel_idm_id_to_index(pool_.get(), id, &n), kInvalid);
        EXPECT_EQ(qel_idm_release_id(pool_.get(), id), kInvalid);
        EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), kInvalid);
        qel_idm_id var = id;
        EXPECT_EQ(qel_idm_delete_id(pool_.get(), &var), kInvalid);
    }
}

TEST_P(IdmLifecycle, NullArgumentsAreRefused) {
    const qel_idm_id id = pool_.take(&ctx_a);
    qel_idm_id out = 0;
    EXPECT_EQ(qel_idm_get_id(pool_.get(), &ctx_a, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_get_id(pool_.get(), nullptr, &out), kInvalid);
    // The id is free and within the layout, which leaves the null context as the only reason to
    // refuse it.
    EXPECT_EQ(qel_idm_reserve_id(pool_.get(), make_id(0, 1, 3), nullptr), kInvalid);
    EXPECT_EQ(qel_idm_id_to_ctx(pool_.get(), id, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_delete_id(pool_.get(), nullptr), kInvalid);
    EXPECT_EQ(qel_idm_get_count(pool_.get(), nullptr), kInvalid);
    EXPECT_EQ(qel_idm_get_id_refcount(pool_.get(), id, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_is_id_withdrawn(pool_.get(), id, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_id_to_index(pool_.get(), id, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_index_to_id(pool_.get(), 0, nullptr), kInvalid);
    EXPECT_EQ(qel_idm_set_destructor(pool_.get(), nullptr, nullptr), kInvalid);
    // The walk has a live id to find here. Had it retained that id without a place to report it,
    // the reference count checked below would be 2.
    EXPECT_EQ(qel_idm_lookup_next_and_retain(pool_.get(), 0, nullptr), nullptr);
    EXPECT_EQ(qel_idm_get_next_id(pool_.get(), 0, nullptr), nullptr);
    EXPECT_EQ(pool_.refs(id), 1u);
    EXPECT_EQ(pool_.count(), 1u);
}

// The retaining walk visits live, not withdrawn ids in slab and index
// order across slabs, and can be resumed from an id released meanwhile.
TEST_P(IdmLifecycle, RetainingWalkGoesInSlabOrder) {
    std::vector<qel_idm_id> ids;
    int ctxs[12];
    // Twelve ids fill slab 0 with ids[0] to ids[7] and put ids[8] to ids[11] in slab 1. Each has
    // its own context, so the walk can check that id and context belong together.
    for (int &c : ctxs) ids.push_back(pool_.take(&c));  // slab 0 full, slab 1 half
    ASSERT_EQ(slab_of(ids[8]), 1u);
    ASSERT_EQ(qel_idm_release_id(pool_.get(), ids[2]), 0u);                     // freed
    // The extra reference keeps ids[7] alive after the withdraw. Without it the withdraw would
    // free the entry, and the walk would be skipping a free entry instead of a withdrawn one.
    ASSERT_NE(qel_idm_lookup_and_retain_id(pool_.get(), ids[7]), nullptr);
    ASSERT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), ids[7]), 0u);        // withdrawn

    std::vector<qel_idm_id> walked;
    qel_idm_id cur = 0;
    // cur is both the place to resume from and the place for the id found. A start of 0 means the
    // beginning, and the call sets cur to 0 when nothing is left.
    while (void *ctx = qel_idm_lookup_next_and_retain(pool_.get(), cur, &cur)) {
        size_t k = 0;
        while (ids[k] != cur) ++k;
        EXPECT_EQ(ctx, &ctxs[k]);
        EXPECT_EQ(pool_.refs(cur), 2u) << "walk takes a reference";
        walked.push_back(cur);
        // Releasing the owner's reference of the current id must not stop
        // the walk from resuming after it.
        if (cur == ids[4]) {
            // Together with the release below this frees ids[4], so the next step resumes from an
            // id that is no longer live.
            ASSERT_EQ(qel_idm_release_id(pool_.get(), cur), 0u);
        }
        ASSERT_EQ(qel_idm_release_id(pool_.get(), cur), 0u);
    }
    EXPECT_EQ(cur, 0u);
    std::vector<qel_idm_id> expect = ids;
    // The higher position goes first, since erasing position 2 would shift the element at 7 down
    // to 6.
    expect.erase(expect.begin() + 7);
    expect.erase(expect.begin() + 2);
    EXPECT_EQ(walked, expect);

    // The plain walk is for persistent pools, and also finds withdrawn ids.
    walked.clear();
    cur = 0;
    while (void *ctx = qel_idm_get_next_id(pool_.get(), cur, &cur)) {
        (void)ctx;
        walked.push_back(cur);
    }
    EXPECT_EQ(cur, 0u);
    if (persistent()) {
        expect = ids;
        // ids[4] was freed during the first walk and ids[2] before it. ids[7] stays in, as it is
        // withdrawn but still referenced.
        expect.erase(expect.begin() + 4);
        expect.erase(expect.begin() + 2);
        EXPECT_EQ(walked, expect);
    } else {
        EXPECT_TRUE(walked.empty());
    }
}

TEST_P(IdmLifecycle, IndexConversions) {
    std::vector<qel_idm_id> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(pool_.take(&ctx_a));
    uint32_t index = 0;
    // The tenth id is slab 1 index 1: 1 * 8 + 1 = 9.
    ASSERT_EQ(qel_idm_id_to_index(pool_.get(), ids[9], &index), 0u);
    EXPECT_EQ(index, 9u) << "slab 1 index 1 of 8-entry slabs";
    qel_idm_id id = 0;
    if (persistent()) {
        // Going back, 9 / 8 and 9 % 8 give slab 1 and index 1, so the id is 0x10001 + 1 = 0x10002.
        // Index 15 is the last entry, slab 1 index 7, and 16 is one too many.
        ASSERT_EQ(qel_idm_index_to_id(pool_.get(), 9, &id), 0u);
        EXPECT_EQ(id, ids[9]);
        EXPECT_EQ(id, 0x10002u);
        EXPECT_EQ(qel_idm_index_to_id(pool_.get(), 15, &id), 0u);
        EXPECT_EQ(id, 0x10008u) << "no slab needed for the conversion";
        EXPECT_EQ(qel_idm_index_to_id(pool_.get(), 16, &id), kInvalid);
    } else {
        // An index carries no generation, and a normal pool refuses the conversion.
        EXPECT_EQ(qel_idm_index_to_id(pool_.get(), 9, &id), kInvalid);
    }
}

// The destructor runs after the pool lock is dropped, so it may use the pool.
TEST_P(IdmLifecycle, DestructorMayCallBackIntoThePool) {
    // Passed to the destructor as its argument: the first two fields are its input, the last two
    // record what it managed to do.
    struct Env {
        qel_idm_pool_handle pool;
        qel_idm_id other;
        void *seen = nullptr;
        qel_idm_id fresh = 0;
    } env{pool_.get(), 0};
    // Filled in before the destructor is installed, so the callback finds a valid id to look up.
    env.other = pool_.take(&ctx_b);
    ASSERT_EQ(qel_idm_set_destructor(
                  pool_.get(),
                  [](void *ctx, void *arg) {
                      auto *e = static_cast<Env *>(arg);
                      // Only ctx_a triggers the work, so ending the id of any other context does
                      // not issue more ids.
                      if (ctx != &ctx_a) return;
                      // The lookup and the release cancel out, leaving other with its single
                      // reference, while the new id keeps its own.
                      e->seen = qel_idm_lookup_and_retain_id(e->pool, e->other);
                      qel_idm_release_id(e->pool, e->other);
                      qel_idm_get_id(e->pool, &ctx_c, &e->fresh);
                  },
                  &env),
              0u);
    const qel_idm_id id = pool_.take(&ctx_a);
    ASSERT_EQ(qel_idm_release_id(pool_.get(), id), 0u);
    EXPECT_EQ(env.seen, &ctx_b);
    EXPECT_NE(env.fresh, 0u);
    // The two in use are other and the fresh id from the callback. The released id no longer
    // counts.
    EXPECT_EQ(pool_.count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdmLifecycle, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "persistent" : "normal"; });

// ---------------------------------------------------------------- reserve

TEST(IdmReserve, PersistentIdBindsItsSlotOnce) {
    Pool p = make_slots(1, 8, true);
    // Id 5 is slab 0 index 4. Reserving it allocates the slab and gives the id one reference, as a
    // normal take would.
    ASSERT_EQ(qel_idm_reserve_id(p.get(), 5, &ctx_a), 0u);
    uint32_t index = 0;
    EXPECT_EQ(qel_idm_id_to_index(p.get(), 5, &index), 0u);
    EXPECT_EQ(index, 4u);
    qel_idm_id id = 0;
    EXPECT_EQ(qel_idm_index_to_id(p.get(), 4, &id), 0u);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(p.refs(5), 1u);
    EXPECT_EQ(qel_idm_reserve_id(p.get(), 5, &ctx_b), kInUse);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(p.get(), 5), &ctx_a);

    // The rest of the slab was queued without the reserved entry.
    std::vector<qel_idm_id> taken;
    for (int i = 0; i < 7; ++i) taken.push_back(p.take(&ctx_c));
    EXPECT_EQ(taken, (std::vector<qel_idm_id>{1, 2, 3, 4, 6, 7, 8}));
    EXPECT_EQ(qel_idm_get_id(p.get(), &ctx_c, &id), kNoEnt);

    // A freed reserved id can be reserved again.
    ASSERT_EQ(qel_idm_release_id(p.get(), 5), 0u);
    ASSERT_EQ(qel_idm_release_id(p.get(), 5), 0u);
    EXPECT_EQ(qel_idm_reserve_id(p.get(), 5, &ctx_b), 0u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(p.get(), 5), &ctx_b);
}

TEST(IdmReserve, RefusesIdsOutsideThePool) {
    Pool p = make_slots(2, 8, true);
    const std::pair<const char *, qel_idm_id> bad[] = {
        {"id 0", 0},
        {"generation bits", make_id(1, 0, 0)},
        {"slab == slab count", make_id(0, 2, 0)},
        {"index == slab size", make_id(0, 0, 8)},
    };
    for (const auto &[what, id] : bad) {
        SCOPED_TRACE(what);
        EXPECT_EQ(qel_idm_reserve_id(p.get(), id, &ctx_a), kInvalid);
    }
    EXPECT_EQ(p.count(), 0u);
    // The last entry of the layout is accepted, which shows that the bounds refused above are off
    // by none.
    EXPECT_EQ(qel_idm_reserve_id(p.get(), make_id(0, 1, 7), &ctx_a), 0u);
}

// In a normal pool the chosen id's generation is taken over: by the whole
// slab when reserving allocates it, by the one entry when it exists.
TEST(IdmReserve, NormalPoolTakesTheChosenGeneration) {
    Pool p = make_slots(2, 4, false);
    const qel_idm_id chosen = make_id(0x42, 1, 3);
    ASSERT_EQ(qel_idm_reserve_id(p.get(), chosen, &ctx_a), 0u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(p.get(), chosen), &ctx_a);
    EXPECT_EQ(qel_idm_reserve_id(p.get(), chosen, &ctx_b), kInUse);
    // Another generation does not make it another entry: the entry at slab 1 index 3 is occupied,
    // whatever generation is asked for.
    EXPECT_EQ(qel_idm_reserve_id(p.get(), make_id(0x43, 1, 3), &ctx_b), kInUse);
    // Slab 0 does not exist yet, so the three remaining entries of slab 1 are issued first, with
    // the generation of the chosen id.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(p.take(&ctx_b), make_id(0x42, 1, i));
    // The free queue is empty now: the next id allocates slab 0.
    EXPECT_EQ(slab_of(p.take(&ctx_b)), 0u);

    // Slab 0 exists by now with only entry 0 taken, so entry 2 is free and takes generation 7 by
    // itself.
    const qel_idm_id rechosen = make_id(0x07, 0, 2);
    ASSERT_EQ(qel_idm_reserve_id(p.get(), rechosen, &ctx_c), 0u);
    EXPECT_EQ(qel_idm_lookup_and_retain_id(p.get(), rechosen), &ctx_c);
    // The chosen id, three more from slab 1, one from slab 0 and the one just reserved.
    EXPECT_EQ(p.count(), 6u);
}

// Reserving is not held to the maximum, so the ids in use can pass it; a
// new id is then refused rather than issued past it.
TEST(IdmReserve, IdsInUseAboveTheMaximumBlockNewIds) {
    Pool p = make_pool(32, false);  // 2 slabs of 24: 48 entries for 32 ids
    // Thirty ids use the 24 entries of slab 0 and entries 0 to 5 of slab 1, so entries 20 to 22
    // are free to be reserved next.
    for (int i = 0; i < 30; ++i) p.take(&ctx_a);
    for (uint32_t i = 20; i < 23; ++i)
        ASSERT_EQ(qel_idm_reserve_id(p.get(), make_id(0x11, 1, i), &ctx_b), 0u) << i;
    EXPECT_EQ(p.count(), 33u);
    qel_idm_id id = 0;
    EXPECT_EQ(qel_idm_get_id(p.get(), &ctx_c, &id), kNoEnt);
    // 33 in use drops to 32, which is still no room. The second release makes it 31, and one new
    // id fits.
    ASSERT_EQ(qel_idm_release_id(p.get(), make_id(0x11, 1, 20)), 0u);
    EXPECT_EQ(qel_idm_get_id(p.get(), &ctx_c, &id), kNoEnt) << "32 in use is the maximum";
    ASSERT_EQ(qel_idm_release_id(p.get(), make_id(0x11, 1, 21)), 0u);
    EXPECT_EQ(qel_idm_get_id(p.get(), &ctx_c, &id), 0u);
}

// ---------------------------------------------------------------- threads

// A context that its destructor frees, so a reference that outlives it is
// a use after free under the address sanitizer, besides failing the checks.
struct Shared {
    static constexpr uint32_t kAlive = 0x0b1ec7;
    // Cleared just before the object is deleted, so that a late reader may notice even without a
    // sanitizer.
    uint32_t magic = kAlive;
    // Position of this object's counter in destroyed_. It outlives the object, so a second destroy
    // can be recorded.
    uint32_t serial;
    // Threads that are inside hold() at the moment. The destructor expects 0.
    std::atomic<int> holders{0};
    explicit Shared(uint32_t s) : serial(s) {}
};

class IdmThreads : public ::testing::Test {
protected:
    // Eight workers pick at random among 48 shared slots, each holding the id of a live object.
    // Few slots for many operations make the threads meet on the same id often.
    static constexpr int kThreads = 8;
    static constexpr int kSlotsShared = 48;
    static constexpr int kOpsPerThread = 20000;
    // Upper limit for serials. Each replaced id costs one operation, so at most 48 + 8 * 20000 =
    // 160048 objects are made, below the 262144 counters here.
    static constexpr uint32_t kMaxObjects = 1u << 18;

    IdmThreads() : destroyed_(new std::atomic<uint32_t>[kMaxObjects]) {
        // Before C++20, new[] leaves atomics without a value, so each counter is set to 0 here.
        for (uint32_t i = 0; i < kMaxObjects; ++i) destroyed_[i] = 0;
    }

    void SetUp() override {
        // Room for the shared ids plus the withdrawn ones still held.
        pool_ = make_pool(kSlotsShared + 4 * kThreads, false);
        // Has to come before the first issue(), as the contexts are freed by nothing else once an
        // id is bound to them.
        ASSERT_EQ(qel_idm_set_destructor(pool_.get(), &IdmThreads::destroy, this), 0u);
        for (auto &slot : slots_) slot = issue();
    }

    // Runs on whichever thread drops the last reference. The reads of the object come before the
    // delete, and fetch_add returns the earlier count, so anything but 0 means a second destroy.
    static void destroy(void *ctx, void *arg) {
        auto *self = static_cast<IdmThreads *>(arg);
        auto *obj = static_cast<Shared *>(ctx);
        EXPECT_EQ(obj->magic, Shared::kAlive);
        EXPECT_EQ(obj->holders.load(), 0) << "destroyed while a reference is held";
        EXPECT_EQ(self->destroyed_[obj->serial].fetch_add(1), 0u) << "destroyed twice";
        obj->magic = 0;
        delete obj;
    }

    // Makes an object and binds it to a new id whose single reference belongs to the slot that
    // stores it. Returns 0 if the limit is reached or the pool refuses.
    qel_idm_id issue() {
        // Advances even when the limit then stops the creation, so the final check caps this
        // number before using it.
        uint32_t serial = created_.fetch_add(1);
        if (serial >= kMaxObjects) return 0;
        auto *obj = new Shared(serial);
        qel_idm_id id = 0;
        cerrno rc = qel_idm_get_id(pool_.get(), obj, &id);
        EXPECT_EQ(rc, 0u) << std::hex << rc;
        if (rc != 0) {
            delete obj;
            // The destructor will not run for an object that never got an id, so it is marked here
            // to satisfy the final check of one destroy for each serial.
            destroyed_[serial] = 1;
            return 0;
        }
        return id;
    }

    // Holds a reference while checking the context is alive.
    static void hold(Shared *obj) {
        obj->holders.fetch_add(1);
        EXPECT_EQ(obj->magic, Shared::kAlive);
        obj->holders.fetch_sub(1);
    }

    void worker(unsigned seed) {
        // The seed fixes which operations and slots a thread picks, but not how the threads
        // interleave.
        std::mt19937 rng(seed);
        const qel_idm_pool_handle pool = pool_.get();
        for (int op = 0; op < kOpsPerThread; ++op) {
            auto &slot = slots_[rng() % kSlotsShared];
            // Another thread may replace the slot right after this load, so the id may already be
            // withdrawn or freed. The cases therefore take a null lookup as a normal outcome.
            const qel_idm_id id = slot.load();
            // Values 0 to 3 have one chance in eight each, and 4 to 7 share the default, so half
            // of the operations are nested retains.
            switch (rng() % 8) {
            case 0: {  // the owner's end, raced by every thread: one wins
                auto *obj = static_cast<Shared *>(qel_idm_lookup_and_retain_id(pool, id));
                if (obj == nullptr) break;
                hold(obj);
                cerrno rc = qel_idm_release_and_withdraw_id(pool, id);
                // A loser has nothing more to give back, because the withdraw drops its lookup
                // reference even when it reports kWithdrawn.
                if (rc == kWithdrawn) break;
                ASSERT_EQ(rc, 0u) << std::hex << rc;
                wins_.fetch_add(1);
                // The winner goes from 2 references (owner and lookup) to 1 by the withdraw and to
                // 0 here, unless other threads still hold some. In that case the last of them runs
                // the destructor.
                ASSERT_EQ(qel_idm_release_id(pool, id), 0u);  // the owner's reference
                // Only the winner of the withdraw writes the slot, so a new id cannot be
                // overwritten and lost by a second thread.
                slot.store(issue());
                break;
            }
            case 1: {  // walk a few ids
                // The walk returns what comes after its cursor, so starting one below lets it find
                // id itself. The cursor need not be a live id.
                qel_idm_id cur = id - 1;
                for (int k = 0; k < 4; ++k) {
                    auto *obj =
                        static_cast<Shared *>(qel_idm_lookup_next_and_retain(pool, cur, &cur));
                    if (obj == nullptr) break;
                    hold(obj);
                    // Released before the next step, so the walk may have to resume from an id
                    // that has just been freed.
                    ASSERT_EQ(qel_idm_release_id(pool, cur), 0u);
                }
                break;
            }
            case 2: {  // reaches withdrawn ids too
                auto *obj = static_cast<Shared *>(qel_idm_lookup_and_retain_any_id(pool, id));
                if (obj == nullptr) break;
                hold(obj);
                // A copy, because the call takes a pointer and id is const.
                qel_idm_id var = id;
                ASSERT_EQ(qel_idm_delete_id(pool, &var), 0u);
                break;
            }
            case 3: {
                uint32_t n = 0;
                ASSERT_EQ(qel_idm_get_count(pool, &n), 0u);
                // Nothing is reserved in this test, so the count must stay within the pool's
                // maximum of 80.
                ASSERT_LE(n, static_cast<uint32_t>(kSlotsShared + 4 * kThreads));
                break;
            }
            default: {  // nested retains
                auto *obj = static_cast<Shared *>(qel_idm_lookup_and_retain_id(pool, id));
                if (obj == nullptr) break;
                hold(obj);
                // The first reference keeps the id from being freed, but another thread may
                // withdraw it meanwhile. The any lookup still finds it then, where the plain one
                // would return null.
                if (qel_idm_lookup_and_retain_any_id(pool, id) == obj) {
                    hold(obj);
                    ASSERT_EQ(qel_idm_release_id(pool, id), 0u);
                }
                // After the inner release the first reference must still keep the object alive.
                hold(obj);
                ASSERT_EQ(qel_idm_release_id(pool, id), 0u);
                break;
            }
            }
        }
    }

    Pool pool_;
    // Each slot owns one reference to its id. 0 means that issue() failed.
    std::atomic<qel_idm_id> slots_[kSlotsShared];
    std::atomic<uint32_t> created_{0};
    // Successful withdraws by the workers, each of which led to one replacement object.
    std::atomic<uint32_t> wins_{0};
    std::unique_ptr<std::atomic<uint32_t>[]> destroyed_;
};

TEST_F(IdmThreads, EveryContextIsDestroyedOnceAndNeverWhileHeld) {
    std::vector<std::thread> threads;
    // Different seeds, so the threads do not all follow the same sequence of slots and operations.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([this, t] { worker(1234u + t); });
    // From here on this is the only thread, so a slot's id has just the owner's reference and one
    // withdraw is enough to free it.
    for (auto &th : threads) th.join();

    // The owner ends what is left; each of these was never withdrawn.
    for (auto &slot : slots_) {
        qel_idm_id id = slot.load();
        if (id == 0) continue;
        EXPECT_EQ(qel_idm_release_and_withdraw_id(pool_.get(), id), 0u);
    }
    EXPECT_EQ(pool_.count(), 0u);
    const uint32_t created = std::min(created_.load(), kMaxObjects);
    EXPECT_GT(wins_.load(), 0u);
    // 48 objects from SetUp and one for each win. A difference would mean that two threads won the
    // same withdraw or that a replacement was not made.
    EXPECT_EQ(created, kSlotsShared + wins_.load());
    for (uint32_t s = 0; s < created; ++s) ASSERT_EQ(destroyed_[s].load(), 1u) << "object " << s;
}

// Fresh pools and ids on many threads at once: slots and ids never clash.
TEST(IdmThreadsCreate, ConcurrentPoolsAndIdsStayApart) {
    // Each thread has one pool open at a time, so at most 8 of the table's 127 slots are used by
    // this test.
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    // The threads only count, and the main thread checks the sum once after joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            for (int round = 0; round < 200; ++round) {
                qel_idm_pool_handle h = 0;
                if (qel_idm_pool_create("racing", 16, 0, &h) != 0) {
                    failures.fetch_add(1);
                    continue;
                }
                // Sixteen distinct addresses on this thread's stack. An id mixed up with another
                // thread's pool would give back an address from elsewhere.
                int mine[16];
                std::vector<qel_idm_id> ids;
                for (int &c : mine) {
                    qel_idm_id id = 0;
                    if (qel_idm_get_id(h, &c, &id) != 0) failures.fetch_add(1);
                    ids.push_back(id);
                }
                for (size_t k = 0; k < ids.size(); ++k)
                    if (qel_idm_lookup_and_retain_id(h, ids[k]) != &mine[k]) failures.fetch_add(1);
                uint32_t n = 0;
                if (qel_idm_get_count(h, &n) != 0 || n != 16) failures.fetch_add(1);
                // The ids are still live here, with two references each. Destroying a pool does
                // not require them to be released first.
                qel_idm_pool_destroy(&h);
                if (h != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// Lookups and releases that race with the destroy of their pool and the
// making of the next one: each finds the pool it asked for or nothing, and
// none reaches a slab that was freed (the address sanitizer's part); a
// reference taken before the destroy is answered as a bad pool.
TEST(IdmThreadsCreate, LookupsRacingTheirPoolsDestroyFindItOrNothing) {
    constexpr int kReaders = 4;
    // Far fewer creations than the 16-bit counter needs to come round, so an old handle cannot
    // match a later pool during the test.
    constexpr int kRounds = 2000;
    constexpr uint32_t kSize = 512;  // several slabs, so a destroy frees several
    struct Round {
        qel_idm_pool_handle pool;
        qel_idm_id id;
    };
    // Both halves share one atomic, so a reader cannot pair the handle of one round with the id of
    // another.
    std::atomic<uint64_t> current{0};  // pool << 32 | id of the live round
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    int ctx = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const uint64_t cur = current.load();
                // The shift takes the handle from the upper half, and the narrowing conversion
                // keeps the lower 32 bits as the id.
                const Round round{qel_idm_pool_handle(cur >> 32), qel_idm_id(cur)};
                // Nothing has been published yet.
                if (round.pool == 0) continue;
                void *found = qel_idm_lookup_and_retain_id(round.pool, round.id);
                if (found == nullptr) continue;
                if (found != &ctx) failures.fetch_add(1);
                const cerrno rc = qel_idm_release_id(round.pool, round.id);
                // The pool may be destroyed between the lookup and this release, so kInvalid is as
                // good an answer as 0. Anything else is a failure.
                if (rc != 0 && rc != kInvalid) failures.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < kRounds; ++i) {
        qel_idm_pool_handle h = 0;
        // Odd rounds use a persistent pool, even ones a normal pool.
        ASSERT_EQ(qel_idm_pool_create("racing destroy", kSize, i % 2, &h), 0u);
        // The id in the last slab, which comes to exist only when the rest
        // are taken.
        qel_idm_id id = 0;
        // Each take overwrites id, so the last one issued remains.
        for (uint32_t k = 0; k < kSize; ++k) ASSERT_EQ(qel_idm_get_id(h, &ctx, &id), 0u);
        current.store(uint64_t{h} << 32 | id);
        // Gives the readers a chance to be in the middle of a lookup when the destroy begins. The
        // destroyed pool stays in current until the next store, so lookups after the destroy are
        // covered too.
        std::this_thread::yield();
        qel_idm_pool_destroy(&h);
        ASSERT_EQ(h, 0u);
    }
    done.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// A destroy waits only for lookups that may have found its pool live, not
// for those that come after it began and fail. 64 readers look up and
// release an id of one pool, and go on looking it up once the pool is
// destroyed; that destroy is timed against the destroy of a pool nobody
// looks at, made and destroyed in the same rounds under the same load. The
// medians are compared with a wide bound: a destroy that waits for a moment
// when no reader is inside the pool takes thousands of times longer.
TEST(IdmThreadsCreate, DestroyIsNotHeldByLookupsThatFail) {
    constexpr int kReaders = 64;
    constexpr int kRounds = 15;
    constexpr double kBound = 50;
    // Each reader writes its own entry all the time. The alignment puts the entries in separate
    // 64-byte blocks, so the writes do not disturb one another.
    struct alignas(64) Seen {
        std::atomic<uint64_t> round{0};
    };
    std::vector<Seen> seen(kReaders);
    std::atomic<uint64_t> current{0};  // pool << 32 | id
    std::atomic<bool> done{false};
    int ctx = 0;
    std::vector<std::thread> readers;
    // A failed ASSERT returns from the test early, and destructing a std::thread that is still
    // joinable ends the process. This stops and joins the readers on each way out. It is declared
    // after the flag and the vector it refers to, so it is destructed before them.
    struct Stop {
        std::atomic<bool> &done;
        std::vector<std::thread> &readers;
        ~Stop() {
            done.store(true);
            for (auto &t : readers) t.join();
        }
    } stop{done, readers};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            while (!done.load(std::memory_order_relaxed)) {
                const uint64_t cur = current.load(std::memory_order_relaxed);
                const auto pool = qel_idm_pool_handle(cur >> 32);
                const auto id = qel_idm_id(cur);
                if (qel_idm_lookup_and_retain_id(pool, id) != nullptr)
                    (void)qel_idm_release_id(pool, id);
                // Stored after the lookup, so the value tells the main thread that this reader has
                // completed a lookup for that round.
                seen[r].round.store(cur, std::memory_order_relaxed);
            }
        });
    }
    // Returns the time in seconds, on a clock that is not set back.
    auto timed_destroy = [](qel_idm_pool_handle *h) {
        const auto start = std::chrono::steady_clock::now();
        qel_idm_pool_destroy(h);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> busy, idle;
    for (int round = 0; round < kRounds; ++round) {
        qel_idm_pool_handle looked_up = 0, quiet = 0;
        ASSERT_EQ(qel_idm_pool_create("looked up", 64, 0, &looked_up), 0u);
        ASSERT_EQ(qel_idm_pool_create("quiet", 64, 0, &quiet), 0u);
        qel_idm_id id = 0, quiet_id = 0;
        ASSERT_EQ(qel_idm_get_id(looked_up, &ctx, &id), 0u);
        ASSERT_EQ(qel_idm_get_id(quiet, &ctx, &quiet_id), 0u);
        const uint64_t cur = uint64_t{looked_up} << 32 | id;
        current.store(cur);
        // Waits until all 64 readers have looked up this round's id, so the destroy that follows
        // is timed with the readers at work on that pool.
        for (Seen &s : seen)
            while (s.round.load(std::memory_order_relaxed) != cur) std::this_thread::yield();
        ASSERT_EQ(qel_idm_release_id(quiet, quiet_id), 0u);
        // Either goes first in turn, so neither pays alone for what comes
        // first.
        if (round % 2 == 0) idle.push_back(timed_destroy(&quiet));
        busy.push_back(timed_destroy(&looked_up));
        if (round % 2 != 0) idle.push_back(timed_destroy(&quiet));
        // current still names the destroyed pool, so the readers go on with failing lookups until
        // the next round publishes a new one.
        ASSERT_EQ(looked_up, 0u);
    }
    std::sort(busy.begin(), busy.end());
    std::sort(idle.begin(), idle.end());
    // With 15 sorted values, position 7 is the median, which a few rounds delayed by the scheduler
    // do not move much. If the idle median were 10 microseconds, the busy one would have to stay
    // under 500.
    EXPECT_LT(busy[kRounds / 2] / idle[kRounds / 2], kBound)
        << "median destroy " << busy[kRounds / 2] << " s with readers, " << idle[kRounds / 2]
        << " s without";
}

// A child forked while other threads are inside lookups destroys the pool:
// the lookups it inherited half done belong to threads it does not have, and
// the destroy does not wait for them.
TEST(IdmThreadsCreate, ChildForkedDuringLookupsDestroysThePool) {
    qel_idm_pool_handle h = 0;
    ASSERT_EQ(qel_idm_pool_create("forked lookups", 16, 0, &h), 0u);
    int ctx = 0;
    qel_idm_id id = 0;
    ASSERT_EQ(qel_idm_get_id(h, &ctx, &id), 0u);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Gives back what it takes, so in the parent the owner's reference is the only one
                // left after the join.
                if (qel_idm_lookup_and_retain_id(h, id) != nullptr) (void)qel_idm_release_id(h, id);
            }
        });
    }
    // Where the readers stand at the fork is a matter of chance, so several forks are tried.
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // SIGALRM ends a process that does not handle it, so a hung destroy shows up in the
            // parent as death by signal and not as an exit code.
            alarm(10);  // a destroy that waits for the dead threads ends here
            // The child works on its own copy of memory after the fork, so this destroy leaves the
            // parent's pool and handle as they are for the next round.
            qel_idm_pool_handle mine = h;
            qel_idm_pool_destroy(&mine);
            // Leaves without exit handlers or flushing inherited stdio buffers, which belong to
            // the parent's test run. The code is 0 if the destroy cleared the handle.
            _exit(mine == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child's destroy hung";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    done.store(true);
    for (auto &t : readers) t.join();
    // Succeeds only because the pool is still live in the parent after twenty children destroyed
    // theirs.
    EXPECT_EQ(qel_idm_release_id(h, id), 0u);
    qel_idm_pool_destroy(&h);
}

}  // namespace
