// IPC rings: allocation and the free pool, production and lock-free
// consumption, release out of order, replies, freezing, corrupt entries, a
// random run against a model of the positions, and producer peers that die.
#include <qel/qel_ipc.h>
#include <qel/qel_ipc_ring.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "dm_test_util.h"
#include "ipc_test_util.h"
#include "ring_internal.h"
#include "trace_test_util.h"

namespace {

using qel::ipc::ctrl;

// The pointer is not read here. It exists so that its initialiser calls instance() while the
// program's globals are set up.
[[maybe_unused]] auto *const shm_env = qel::test::ShmRootEnvironment::instance();

// The message size passed for both rings, and to the peers, which must name the same shape. The
// tests write at most 8 bytes of a message, a Payload.
constexpr uint32_t kMsgSize = 64;

// Ring 0 of slots0 entries and ring 1 of slots1, named after the test.
class Rings : public ::testing::Test {
protected:
    // Ring 0 must come first, because ring 1 is opened with r0_ as the store its messages come
    // from. A test name such as X/1 becomes X_1, giving the rings X_1.0 and X_1.1. An ASSERT that
    // fails here ends only open(), not the test that called it.
    void open(uint32_t slots0, uint32_t slots1) {
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::replace(name_.begin(), name_.end(), '/', '_');  // parameterised names
        ASSERT_EQ(qel_ring_open((name_ + ".0").c_str(), 0, slots0, kMsgSize, nullptr, &r0_), 0u);
        ASSERT_EQ(qel_ring_open((name_ + ".1").c_str(), 1, slots1, kMsgSize, r0_, &r1_), 0u);
    }
    // Takes the rings down in the reverse order of open(), so ring 1 is gone before the ring 0
    // that stores its messages. Tests that loop over cases also call this themselves, to start the
    // next case on new rings under the same names; the framework then calls it once more at the
    // end.
    void TearDown() override {
        qel_ring_close(&r1_);
        qel_ring_close(&r0_);
        qel_ring_destroy((name_ + ".1").c_str());
        qel_ring_destroy((name_ + ".0").c_str());
    }
    // Uses EXPECT because the ASSERT macros return without a value and only fit void functions.
    // After a failure the test goes on with whatever m holds, null if the call left it alone.
    qel_ring_msg *alloc(qel_ring *r) {
        qel_ring_msg *m = nullptr;
        EXPECT_EQ(qel_ring_msg_alloc(r, &m), 0u);
        return m;
    }
    qel_ring_msg *consume(qel_ring *r) {
        qel_ring_msg *m = nullptr;
        EXPECT_EQ(qel_ring_msg_consume(r, &m), 0u);
        return m;
    }
    // The payload starts directly behind the message header, at m + 1. memcpy asks nothing of its
    // alignment.
    static void stamp(qel_ring_msg *m, uint32_t v) { std::memcpy(m + 1, &v, sizeof v); }
    static uint32_t stamp_of(const qel_ring_msg *m) {
        uint32_t v;
        std::memcpy(&v, m + 1, sizeof v);
        return v;
    }

    std::string name_;
    qel_ring *r0_ = nullptr;
    qel_ring *r1_ = nullptr;
};

// Ring 1 has no messages of its own: it allocates from the pool of ring 0, so the effects of its
// calls show in r0_'s free count.
TEST_F(Rings, AllocationAndHandles) {
    open(8, 8);
    EXPECT_EQ(qel_ring_get_size(r0_), 8u);
    EXPECT_EQ(qel_ring_get_num(r1_), 1u);
    std::vector<qel_ring_msg *> ms;
    for (int i = 0; i < 8; ++i) ms.push_back(alloc(r1_));
    qel_ring_msg *none = nullptr;
    // The 8 allocations above emptied the pool of 8 slots, so a ninth is refused.
    EXPECT_EQ(qel_ring_msg_alloc(r1_, &none), QEL_IPC_E(28));
    EXPECT_EQ(ms[3]->state, QEL_RING_MSG_ALLOCATED);
    // The owner is the number of the ring the message was allocated through, not of the one that
    // stores it.
    EXPECT_EQ(ms[3]->owner, 1);
    EXPECT_EQ(ms[3]->ring, 1);
    // The low 16 bits of a handle are the slot, the high 16 bits a sequence that grows when the
    // slot is allocated again. This is what lets an old handle be told from the current one.
    const uint32_t old = ms[3]->handle;
    qel_ring_msg *found = nullptr;
    EXPECT_EQ(qel_ring_msg_handle_to_addr(r1_, old, &found), 0u);
    EXPECT_EQ(found, ms[3]);
    ASSERT_EQ(qel_ring_msg_free(r1_, ms[3]), 0u);  // never produced: straight to the pool
    EXPECT_EQ(qel_ring_get_free_count(r0_), 1u);
    EXPECT_EQ(qel_ring_msg_free(r1_, ms[3]), QEL_IPC_E(22)) << "second free";
    // The refused second free must not count the slot twice.
    EXPECT_EQ(qel_ring_get_free_count(r0_), 1u);
    // The pool holds just the slot freed above, so this allocation has to return it, under a new
    // sequence.
    qel_ring_msg *again = alloc(r1_);
    EXPECT_EQ(again, ms[3]);
    EXPECT_EQ(again->handle & 0xffff, old & 0xffff);
    EXPECT_GT(again->handle >> 16, old >> 16);
    EXPECT_EQ(qel_ring_msg_handle_to_addr(r1_, old, &found), QEL_IPC_E(22)) << "stale sequence";
    // Handle 8 names slot 8 with sequence 0, while the slots run from 0 to 7.
    EXPECT_EQ(qel_ring_msg_handle_to_addr(r1_, 8, &found), QEL_IPC_E(22)) << "slot out of range";
}

// With 16 slots in the pool and 8 positions in ring 1, ring 1 fills up while messages can still be
// allocated. That separates a full ring from an empty pool.
TEST_F(Rings, ProduceConsumeReleaseOutOfOrder) {
    open(16, 8);
    EXPECT_EQ(qel_ring_msg_consume(r1_, nullptr), QEL_IPC_E(22));
    qel_ring_msg *m = nullptr;
    EXPECT_EQ(qel_ring_msg_consume(r1_, &m), QEL_IPC_AGAIN);
    for (uint32_t i = 0; i < 8; ++i) {
        qel_ring_msg *a = alloc(r1_);
        stamp(a, i);
        ASSERT_EQ(qel_ring_msg_produce(r1_, a), 0u);
        EXPECT_EQ(qel_ring_msg_free(r1_, a), QEL_IPC_E(22)) << "produced, not consumed";
    }
    // The ninth message is refused by the ring but stays allocated, so it can be offered again
    // below, once while the ring is still full and once after the releases.
    qel_ring_msg *extra = alloc(r1_);
    EXPECT_EQ(qel_ring_msg_produce(r1_, extra), QEL_IPC_E(28)) << "ring 1 is full";
    EXPECT_EQ(qel_ring_get_produced_count(r1_), 8u);
    std::vector<qel_ring_msg *> got;
    for (uint32_t i = 0; i < 8; ++i) {
        got.push_back(consume(r1_));
        EXPECT_EQ(stamp_of(got.back()), i);
        EXPECT_EQ(got.back()->state, QEL_RING_MSG_CONSUMED);
    }
    EXPECT_EQ(qel_ring_get_consumed_count(r1_), 8u);
    // Produced and consumed entries share the positions: 0 produced and 8 consumed still fill all
    // 8.
    EXPECT_EQ(qel_ring_msg_produce(r1_, extra), QEL_IPC_E(28)) << "consumed slots still count";
    // Released in another order than consumed; each goes back to ring 0.
    for (int i : {5, 0, 7, 2, 1, 6, 3, 4}) {
        // Release from ring 1 takes two calls. The first takes the message out of ring 1, the
        // second puts its slot into ring 0's pool. On ring 0 itself the first call is enough.
        ASSERT_EQ(qel_ring_msg_free(r1_, got[i]), 0u);
        ASSERT_EQ(qel_ring_msg_add_to_free_pool(r1_, got[i]), 0u);
        for (qel_ring_msg *g : got)  // positions follow the exchanges
            if (g->state == QEL_RING_MSG_CONSUMED) {
                // R moves on by one position for each release, whichever message is freed. When
                // message 5 goes first, the seven others must fit in positions 1 to 7, so the one
                // at position 0 has to move. Its pos must then name the entry that holds its slot,
                // or a later free would release the wrong one.
                ASSERT_EQ(r1_->index[g->pos], qel::ipc::slot_of(r1_, g));
            }
    }
    EXPECT_EQ(qel_ring_get_consumed_count(r1_), 0u);
    // All 16 slots but the one held by extra.
    EXPECT_EQ(qel_ring_get_free_count(r0_), 15u);
    EXPECT_EQ(qel_ring_msg_add_to_free_pool(r1_, got[0]), QEL_IPC_E(22)) << "already in the pool";
    EXPECT_EQ(qel_ring_msg_produce(r1_, extra), 0u);
}

// A slot makes the round trip of a call: allocated through ring 1, sent on ring 0, taken back
// there, sent as the reply on ring 1 and released by its allocator.
TEST_F(Rings, ReplyTakesTheRequestBack) {
    open(8, 8);
    qel_ring_msg *req = alloc(r1_);
    ASSERT_EQ(qel_ring_msg_produce(r0_, req), 0u);  // client to server
    qel_ring_msg *got = consume(r0_);
    ASSERT_EQ(got, req);
    // Takes the message out of the consumed part of ring 0 and makes it Allocated again without
    // passing through the pool, so no other allocation can get it in between. The free count
    // therefore stays at 7.
    ASSERT_EQ(qel_ring_msg_realloc(r0_, got), 0u);
    EXPECT_EQ(got->state, QEL_RING_MSG_ALLOCATED);
    EXPECT_EQ(qel_ring_get_consumed_count(r0_), 0u);
    EXPECT_EQ(qel_ring_get_free_count(r0_), 7u);
    ASSERT_EQ(qel_ring_msg_produce(r1_, got), 0u);  // the reply
    qel_ring_msg *reply = consume(r1_);
    ASSERT_EQ(reply, req);
    EXPECT_EQ(reply->owner, 1) << "the allocator keeps the credit";
    ASSERT_EQ(qel_ring_msg_free(r1_, reply), 0u);
    ASSERT_EQ(qel_ring_msg_add_to_free_pool(r1_, reply), 0u);
    EXPECT_EQ(qel_ring_get_free_count(r0_), 8u);
    // Every slot can be taken again, once each.
    std::set<qel_ring_msg *> all;
    // The set drops repeated pointers, so its size is 8 only if no slot is in the pool twice.
    for (int i = 0; i < 8; ++i) all.insert(alloc(r0_));
    EXPECT_EQ(all.size(), 8u);
}

TEST_F(Rings, FreezeRefusesProductionAndReturnsConsumed) {
    open(8, 8);
    for (uint32_t i = 0; i < 3; ++i) {
        qel_ring_msg *a = alloc(r0_);
        stamp(a, i);
        ASSERT_EQ(qel_ring_msg_produce(r1_, a), 0u);
    }
    consume(r1_);
    consume(r1_);
    // Freezing moves the two consumed entries back to the produced part: 1 + 2 = 3 produced and 0
    // consumed.
    ASSERT_EQ(qel_ring_freeze(r1_), 0u);
    EXPECT_EQ(qel_ring_get_produced_count(r1_), 3u);
    EXPECT_EQ(qel_ring_get_consumed_count(r1_), 0u);
    // Allocation still works, since the pool belongs to ring 0 and only ring 1 is frozen.
    qel_ring_msg *late = alloc(r0_);
    EXPECT_EQ(qel_ring_msg_produce(r1_, late), QEL_IPC_E(32));
    // Consumption goes on after the freeze and begins again with message 0, so the returned
    // entries kept their order.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(stamp_of(consume(r1_)), i);
}

TEST_F(Rings, ProduceAtHeadOnlyOnTheOwnRing) {
    open(8, 8);
    qel_ring_msg *a = alloc(r0_), *b = alloc(r0_), *urgent = alloc(r0_);
    stamp(a, 1);
    stamp(b, 2);
    stamp(urgent, 9);
    ASSERT_EQ(qel_ring_msg_produce(r1_, a), 0u);
    ASSERT_EQ(qel_ring_msg_produce(r1_, b), 0u);
    EXPECT_EQ(qel_ring_msg_produce_at_head(r1_, urgent), QEL_IPC_E(1));
    // Set by hand to make this process the ring's owner. Without it the call above is refused,
    // since putting a message in front changes the end that the consumer works on.
    r1_->own = 1;
    ASSERT_EQ(qel_ring_msg_produce_at_head(r1_, urgent), 0u);
    // The urgent message takes the position at C and the two waiting ones follow it in their old
    // order, which gives 9, 1, 2.
    for (uint32_t want : {9u, 1u, 2u}) {
        qel_ring_msg *m = consume(r1_);
        EXPECT_EQ(stamp_of(m), want);
        // Making room at the head moves entries, so each message's pos must still lead back to its
        // own slot.
        EXPECT_EQ(r1_->index[m->pos], qel::ipc::slot_of(r1_, m));
        ASSERT_EQ(qel_ring_msg_free(r1_, m), 0u);
        ASSERT_EQ(qel_ring_msg_add_to_free_pool(r1_, m), 0u);
    }
    EXPECT_EQ(qel_ring_get_free_count(r0_), 8u);
}

TEST_F(Rings, ExistingRingOfOtherShapeIsLeftAlone) {
    open(8, 8);
    // A copy of the whole mapped segment, control block included, to show that the refused opens
    // below write nothing to it.
    const std::vector<uint8_t> before(static_cast<uint8_t *>(r0_->seg.addr),
                                      static_cast<uint8_t *>(r0_->seg.addr) + r0_->seg.length);
    const struct {
        uint16_t num;
        uint32_t slots, msg_size;
    } bad[] = {{0, 16, kMsgSize}, {0, 8, kMsgSize + 8}, {0, 8, kMsgSize + 1}, {2, 8, kMsgSize}};
    for (const auto &b : bad) {
        qel_ring *r = nullptr;
        EXPECT_EQ(qel_ring_open((name_ + ".0").c_str(), b.num, b.slots, b.msg_size,
                                b.num ? r0_ : nullptr, &r),
                  QEL_IPC_E(17))
            << b.num << " " << b.slots << " " << b.msg_size;
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), static_cast<uint8_t *>(r0_->seg.addr)));
    qel_ring *r = nullptr;
    // This test has created no x.0 or x.1, so these refusals come from the arguments: ring 1
    // without a store, 7 slots, and a message one byte over the maximum.
    EXPECT_EQ(qel_ring_open("x.1", 1, 8, kMsgSize, nullptr, &r), QEL_IPC_E(22)) << "no store";
    EXPECT_EQ(qel_ring_open("x.0", 0, 7, kMsgSize, nullptr, &r), QEL_IPC_E(22));
    EXPECT_EQ(qel_ring_open("x.0", 0, 8, QEL_IPC_MSG_SIZE_MAX + 1, nullptr, &r), QEL_IPC_E(22));
}

TEST_F(Rings, RingLeftByADeadCreatorIsInitialised) {
    // Set here because open() is not used, so that TearDown destroys the rings under the names
    // this test gives them.
    name_ = "deadcreator";
    // A creator that died after sizing the segment left it all zeros.
    const uint32_t length = QEL_RING_CTRL_SIZE + 16 + 8 * (kMsgSize + 48);
    qel_shm_segment seg{};
    int existed = 0;
    // Opening and closing the segment without setting up a ring leaves what such a creator left:
    // the name and the size, with no contents.
    ASSERT_EQ(qel_shm_open("deadcreator.0", length, &seg, &existed), 0);
    qel_shm_close(&seg);
    ASSERT_EQ(qel_ring_open("deadcreator.0", 0, 8, kMsgSize, nullptr, &r0_), 0u);
    // The zeros must not pass for a finished ring with an empty pool: all 8 slots have to be free.
    EXPECT_EQ(qel_ring_get_free_count(r0_), 8u);
    EXPECT_EQ(qel_ring_get_size(r0_), 8u);
    ASSERT_EQ(qel_ring_open("deadcreator.1", 1, 8, kMsgSize, r0_, &r1_), 0u);
    qel_ring_msg *m = alloc(r0_);
    EXPECT_EQ(qel_ring_msg_produce(r1_, m), 0u);
}

TEST_F(Rings, BadEntriesAreRecordedAndSkipped) {
    open(16, 8);
    qel_ring_msg *a = alloc(r0_), *b = alloc(r0_);
    stamp(b, 7);
    ASSERT_EQ(qel_ring_msg_produce(r1_, a), 0u);
    ASSERT_EQ(qel_ring_msg_produce(r1_, b), 0u);
    // C is the next position to be consumed, here the one of message a. Consumption has to step
    // over it and return b, stamped 7.
    r1_->index[ctrl(r1_)->C] = 999;  // a peer wrote a slot number out of range
    qel_ring_msg *m = consume(r1_);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(stamp_of(m), 7u);
    // The skipped entry leaves the produced part but is not counted as consumed, so only b is.
    EXPECT_EQ(qel_ring_get_consumed_count(r1_), 1u);
    EXPECT_EQ(qel_ring_get_produced_count(r1_), 0u);
    ASSERT_EQ(qel_ring_msg_free(r1_, m), 0u);
    ASSERT_EQ(qel_ring_msg_add_to_free_pool(r1_, m), 0u);
    const auto errors = qel::test::error_messages();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
        // The record keeps the low nine bits of the slot number: 999 - 512 = 487.
        return e.find("slot err=487") != std::string::npos;  // 999 & 0x1ff
    }));
    // A corrupt position is refused, not followed.
    qel_ring_msg *c = alloc(r0_);
    // Positions of this ring run from 0 to 7, so using 5000 as an index would reach far outside
    // the entries.
    ctrl(r1_)->P = 5000;
    EXPECT_EQ(qel_ring_msg_produce(r1_, c), QEL_IPC_E(22));
}

TEST_F(Rings, DumpListsPositions) {
    open(8, 8);
    qel_ring_msg *a = alloc(r0_);
    a->req_len = 3;
    std::memcpy(a + 1, "\x01\x02\x03", 3);
    ASSERT_EQ(qel_ring_msg_produce(r0_, a), 0u);
    // Tells the dump where a message's payload is and how long. The length comes from req_len,
    // which gives L=3 and the bytes 010203 below.
    auto payload = [](void *, const qel_ring_msg *m, uint32_t *len) -> const void * {
        *len = m->req_len;
        return m + 1;
    };
    const std::string out = qel::test::capture_stdout([&] { qel_ring_dump(r0_, 3, payload, nullptr); });
    EXPECT_NE(out.find("     ring in-process context size=64\n"), std::string::npos) << out;
    // The counts stand in brackets behind the positions: 7 free from position 1, 1 produced, 0
    // consumed.
    EXPECT_NE(out.find("     F=1 (7), P=1 (1), C=0 (0), R=0\n"), std::string::npos) << out;
    // The handle is in hexadecimal: sequence 1 in the high half, slot 0 in the low half. Slot 1 in
    // the next check still shows 0, as a slot gets its handle only when it is allocated.
    EXPECT_NE(out.find("000: owner=0, H=10000 S=Produced T=AsyncReq L=3 010203\n"), std::string::npos) << out;
    EXPECT_NE(out.find("---- FREE messages (oldest to newest)\n001: owner=0, H=0 S=Free"),
              std::string::npos)
        << out;
    // At level 2 the line with the context size is left out.
    const std::string none = qel::test::capture_stdout([&] { qel_ring_dump(r1_, 2, nullptr, nullptr); });
    EXPECT_EQ(none.find("ring in-process"), std::string::npos);
}

// A model of both rings: the messages in each ring's order, the positions,
// and the free count.
TEST_F(Rings, RandomRunMatchesModel) {
    constexpr uint32_t kSlots = 16;
    open(kSlots, kSlots);
    // Makes this process the owner of both rings, so that production at the head is allowed on
    // either.
    r0_->own = r1_->own = 1;
    qel_ring *rings[2] = {r0_, r1_};
    struct Model {
        std::deque<qel_ring_msg *> produced;
        std::deque<qel_ring_msg *> consumed;  // any order
        uint32_t P = 0, C = 0, R = 0;
    } model[2];
    // The free count belongs to ring 0 alone, whichever ring a message passes through. The steps
    // below keep R of ring 0 equal to F + free_count modulo 16: the free entries run from F up to
    // R.
    uint32_t F = 0, free_count = kSlots;
    std::vector<qel_ring_msg *> allocated;
    // The fixed seed makes a failing step number repeatable.
    std::mt19937 rng(99);
    // v must not be empty, or the remainder would divide by zero; each use checks this first.
    auto pick = [&rng](auto &v) { return v.begin() + long(rng() % v.size()); };
    for (int step = 0; step < 20000; ++step) {
        const int r = int(rng() % 2);
        Model &m = model[r];
        qel_ring *ring = rings[r];
        switch (rng() % 6) {
        case 0: {
            qel_ring_msg *msg = nullptr;
            const uint32_t rc = qel_ring_msg_alloc(ring, &msg);
            if (free_count == 0) {
                ASSERT_EQ(rc, QEL_IPC_E(28));
                break;
            }
            ASSERT_EQ(rc, 0u);
            allocated.push_back(msg);
            --free_count;
            // An allocation takes the entry at F, the oldest free one, whichever ring asks for it.
            F = (F + 1) % kSlots;
            break;
        }
        case 1:
        // Two of the six numbers lead to production, as a message must be produced before the
        // steps on consumed ones have work.
        case 2: {
            if (allocated.empty()) break;
            auto it = pick(allocated);
            const bool head = rng() % 4 == 0;
            const bool full = r == 1 && m.produced.size() + m.consumed.size() == kSlots;
            const uint32_t rc = head ? qel_ring_msg_produce_at_head(ring, *it)
                                     : qel_ring_msg_produce(ring, *it);
            if (full) {
                ASSERT_EQ(rc, QEL_IPC_E(28));
                break;
            }
            ASSERT_EQ(rc, 0u);
            // Production at the head changes the order of the messages, but the position that
            // moves is still P. C stays, because the waiting entries make room behind it.
            head ? m.produced.push_front(*it) : m.produced.push_back(*it);
            allocated.erase(it);
            m.P = (m.P + 1) % kSlots;
            break;
        }
        case 3: {
            qel_ring_msg *msg = nullptr;
            const uint32_t rc = qel_ring_msg_consume(ring, &msg);
            if (m.produced.empty()) {
                ASSERT_EQ(rc, QEL_IPC_AGAIN);
                break;
            }
            ASSERT_EQ(rc, 0u);
            ASSERT_EQ(msg, m.produced.front());
            m.produced.pop_front();
            m.consumed.push_back(msg);
            m.C = (m.C + 1) % kSlots;
            break;
        }
        case 4: {
            if (m.consumed.empty()) break;
            auto it = pick(m.consumed);
            ASSERT_EQ(qel_ring_msg_free(ring, *it), 0u);
            if (r == 1) {
                ASSERT_EQ(qel_ring_msg_add_to_free_pool(ring, *it), 0u);
                // A slot coming from ring 1 goes in just before F. With F = 0 that is position 15;
                // adding kSlots first keeps the unsigned value from wrapping. On ring 0 F stays,
                // because the step of R alone adds the released entry to the free part.
                F = (F + kSlots - 1) % kSlots;
            }
            ++free_count;
            m.consumed.erase(it);
            m.R = (m.R + 1) % kSlots;
            break;
        }
        case 5: {
            if (rng() % 2 && !allocated.empty()) {  // never sent: back to the pool
                auto it = pick(allocated);
                ASSERT_EQ(qel_ring_msg_free(ring, *it), 0u);
                allocated.erase(it);
                ++free_count;
                // An unsent message has no position in either ring to release, so it too goes back
                // in front of F and no R moves.
                F = (F + kSlots - 1) % kSlots;
            } else if (!m.consumed.empty()) {  // taken back for a reply
                auto it = pick(m.consumed);
                ASSERT_EQ(qel_ring_msg_realloc(ring, *it), 0u);
                allocated.push_back(*it);
                m.consumed.erase(it);
                m.R = (m.R + 1) % kSlots;
                // On ring 0 the step of R adds an entry to the free part, so F must move as well
                // to keep the count. With F = 4, R = 14 and 10 free, the step gives F = 5, R = 15
                // and still 10 free. On ring 1 the pool is not touched.
                if (r == 0) F = (F + 1) % kSlots;
            }
            break;
        }
        }
        // Checked after each step, so the number printed is the step that went wrong and not a
        // later one that suffers from it.
        ASSERT_EQ(qel_ring_get_free_count(r0_), free_count) << "step " << step;
        ASSERT_EQ(ctrl(r0_)->F, F) << "step " << step;
        for (int i = 0; i < 2; ++i) {
            const qel::ipc::RingCtrl *c = ctrl(rings[i]);
            ASSERT_EQ(c->produced, model[i].produced.size()) << "step " << step;
            ASSERT_EQ(c->consumed, model[i].consumed.size()) << "step " << step;
            ASSERT_EQ(c->P, model[i].P) << "step " << step;
            ASSERT_EQ(c->C, model[i].C) << "step " << step;
            ASSERT_EQ(c->R, model[i].R) << "step " << step;
        }
    }
}

// The start of the payload the producers write: who sent the message, and its place in that
// producer's sequence.
struct Payload {
    uint32_t producer;
    uint32_t seq;
};

// Consumes and frees what peers produce into ring 0 until want messages came
// or the producers are gone; checks each producer's order.
class Collector {
public:
    explicit Collector(qel_ring *r0) : r0_(r0) {}
    // One message, false when the ring is empty.
    bool take() {
        qel_ring_msg *m = nullptr;
        // Every result but 0 ends the take, so callers see an error as an empty ring.
        if (qel_ring_msg_consume(r0_, &m) != 0) return false;
        Payload p;
        std::memcpy(&p, m + 1, sizeof p);
        // A producer's first number is taken as it comes. Later ones must grow, which catches
        // doubled and swapped messages but not gaps; those show only in the counts.
        auto [it, fresh] = last_.try_emplace(p.producer, p.seq);
        if (!fresh) {
            EXPECT_GT(p.seq, it->second) << "producer " << p.producer << " out of order or doubled";
            it->second = p.seq;
        }
        ++counts_[p.producer];
        EXPECT_EQ(qel_ring_msg_free(r0_, m), 0u);
        return true;
    }
    uint32_t count(uint32_t producer) const {
        auto it = counts_.find(producer);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    // Borrowed from the fixture, which closes it.
    qel_ring *r0_;
    std::map<uint32_t, uint32_t> last_, counts_;
};

// Builds the peer's arguments in the order ring, slots, message size, producer, count. Slots and
// size must be those the ring was opened with, as a ring of another shape is refused.
std::vector<std::string> produce_args(const std::string &name, uint32_t slots, uint32_t id,
                                      uint32_t count) {
    return {"ring-produce", name, std::to_string(slots), std::to_string(kMsgSize),
            std::to_string(id), std::to_string(count)};
}

TEST_F(Rings, FourProducerPeersKeepOrder) {
    // 12000 messages go through 64 slots, so each slot is used about 187 times and the producers
    // depend on the collector to free them.
    constexpr uint32_t kSlots = 64, kEach = 3000;
    open(kSlots, 8);
    const std::string ring0 = name_ + ".0";
    std::vector<std::unique_ptr<qel::test::Peer>> peers;
    for (uint32_t id = 0; id < 4; ++id)
        peers.push_back(std::make_unique<qel::test::Peer>(produce_args(ring0, kSlots, id, kEach)));
    Collector col(r0_);
    uint32_t total = 0;
    while (total < 4 * kEach) {
        if (col.take()) ++total;
        // A lost message would keep the total below its goal; leaving at the first failure avoids
        // spinning on after an order check has failed.
        if (::testing::Test::HasFailure()) break;
    }
    for (uint32_t id = 0; id < 4; ++id) {
        EXPECT_EQ(peers[id]->wait(), 0);
        // With strictly growing numbers, the exact count means that each producer's messages came
        // once each.
        EXPECT_EQ(col.count(id), kEach);
    }
    EXPECT_EQ(qel_ring_get_free_count(r0_), kSlots);
}

TEST_F(Rings, ProducersKilledAtAnyInstantLoseNothingProduced) {
    constexpr uint32_t kSlots = 32;
    open(kSlots, 8);
    const std::string ring0 = name_ + ".0";
    Collector col(r0_);
    std::mt19937 rng(5);
    for (uint32_t round = 0; round < 20; ++round) {
        // The producer numbers differ from round to round, 100 to 119 here and 0 to 19 for the
        // victims. The collector lives through all rounds and would take a sequence that starts
        // again as out of order.
        qel::test::Peer steady(produce_args(ring0, kSlots, 100 + round, 200));
        // Far more messages than the round takes, so that the victim is still producing when it is
        // killed.
        qel::test::Peer victim(produce_args(ring0, kSlots, round, 1000000));
        ASSERT_EQ(victim.line(), "ready");
        const uint32_t before_kill = 50 + rng() % 200;
        // Only messages really taken count, from either producer, so the kill comes after 50 to
        // 249 of them.
        for (uint32_t n = 0; n < before_kill;) n += col.take() ? 1 : 0;
        victim.kill9();
        // The victim must be gone before the ring is drained and counted, or it could still add to
        // it.
        victim.wait();
        while (col.count(100 + round) < 200) col.take();
        EXPECT_EQ(steady.wait(), 0);
        while (col.take()) {
        }
        // What the victim held is Allocated under its ring number (0 here):
        // reclaimed, it goes back to the pool.
        qel_ring_msg *m = nullptr;
        while (qel_ring_msg_reclaim_alloc(r0_, &m) == 0) ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u);
        ASSERT_EQ(qel_ring_get_free_count(r0_), kSlots) << "round " << round;
        ASSERT_EQ(qel_ring_get_produced_count(r0_), 0u);
    }
}

// The producer dies holding the mutex once its message stood at P, made
// visible (0) or not yet (1).
class RingsHeld : public Rings, public ::testing::WithParamInterface<int> {};

TEST_P(RingsHeld, ProducerKilledHoldingTheMutexIsFinished) {
    open(16, 8);
    const std::string ring0 = name_ + ".0";
    {
        // The peer marks its message as producer 42. The parameter picks how far it gets before it
        // reports that it holds the mutex.
        qel::test::Peer peer({"ring-hold", ring0, "16", std::to_string(kMsgSize), "42", std::to_string(GetParam())});
        ASSERT_EQ(peer.line(), "held");
        peer.kill9();
        peer.wait();
    }
    // The dead producer had made its message visible at P: the next producer
    // finishes that step, the owner counts the message, and both arrive in
    // order.
    qel_ring_msg *mine = alloc(r0_);
    Payload p{7, 0};
    std::memcpy(mine + 1, &p, sizeof p);
    // This call is the next to lock the production mutex, so the repair happens inside it, before
    // the new message gets its position.
    ASSERT_EQ(qel_ring_msg_produce(r0_, mine), 0u);
    Payload got;
    // The order is the same for both parameters: the dead producer's message had its place at P,
    // so it comes before this one.
    for (uint32_t want : {42u, 7u}) {
        qel_ring_msg *m = consume(r0_);
        ASSERT_NE(m, nullptr) << want;
        std::memcpy(&got, m + 1, sizeof got);
        EXPECT_EQ(got.producer, want);
    }
    // An empty ring now shows that the repair did not leave the dead producer's message in twice.
    qel_ring_msg *none = nullptr;
    EXPECT_EQ(qel_ring_msg_consume(r0_, &none), QEL_IPC_AGAIN);
    EXPECT_EQ(qel_ring_get_produced_count(r0_), 0u);
    const auto errors = qel::test::error_messages();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &e) {
        return e.find("production: ring repaired") != std::string::npos;
    }));
}

INSTANTIATE_TEST_SUITE_P(Rings, RingsHeld, ::testing::Values(0, 1));

// A request that its replier took back for the reply is the replier's until
// it is produced: the allocator's reclaim takes only what the allocator's
// own ring still holds.
TEST_F(Rings, ReclaimTakesOnlyWhatTheOwnRingStillHolds) {
    open(8, 8);
    qel_ring_msg *unsent = alloc(r1_);
    // Both messages have owner 1, and after the realloc both are Allocated. What tells them apart
    // is the ring that holds them, so a reclaim by owner alone would take the reply from the
    // server.
    qel_ring_msg *req = alloc(r1_);
    ASSERT_EQ(qel_ring_msg_produce(r0_, req), 0u);
    ASSERT_EQ(consume(r0_), req);
    ASSERT_EQ(qel_ring_msg_realloc(r0_, req), 0u);  // the server's reply, not yet produced
    qel_ring_msg *m = nullptr;
    ASSERT_EQ(qel_ring_msg_reclaim_alloc(r1_, &m), 0u);
    EXPECT_EQ(m, unsent);
    ASSERT_EQ(qel_ring_msg_free(r1_, m), 0u);
    EXPECT_EQ(qel_ring_msg_reclaim_alloc(r1_, &m), QEL_IPC_AGAIN);
    EXPECT_EQ(m, nullptr);
    // The reply arrives, and neither ring is left holding an allocated message.
    ASSERT_EQ(qel_ring_msg_produce(r1_, req), 0u);
    EXPECT_EQ(consume(r1_), req);
    EXPECT_EQ(qel_ring_msg_reclaim_alloc(r0_, &m), QEL_IPC_AGAIN);
}

// A producer dies holding the production mutex while the owner is in the
// middle of a consume (its count taken, C not yet moved) or idle, with or
// without having counted its own message: the next producer's repair and
// the owner count every message once, and each arrives once, in order.
TEST_F(Rings, ProducerDeadWhileTheOwnerConsumesIsCountedOnce) {
    struct Case {
        bool owner_mid_consume, left_uncounted;
    };
    for (const Case k : {Case{true, false}, Case{true, true}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(::testing::Message() << "mid consume " << k.owner_mid_consume << ", uncounted "
                                          << k.left_uncounted);
        open(16, 8);
        for (uint32_t i = 1; i <= 3; ++i) {
            qel_ring_msg *a = alloc(r0_);
            stamp(a, i);
            ASSERT_EQ(qel_ring_msg_produce(r0_, a), 0u);
        }
        qel::ipc::RingCtrl *c = ctrl(r0_);
        // Stands for an owner stopped after the first step of a consume: 2 are counted while 3
        // entries still lie between C and P. A repair must not take that difference for an
        // uncounted message.
        if (k.owner_mid_consume) c->produced -= 1;
        qel_ring_msg *dead = alloc(r0_);
        stamp(dead, 4);
        const pid_t child = fork();
        if (child == 0) {
            // The child ends without unlocking, and the next locker finds the mutex left by a dead
            // holder. The ring is shared memory, so what the child writes is seen here.
            pthread_mutex_lock(&c->prod_mutex);
            if (k.left_uncounted) {  // made visible at P, which moved on
                // The steps of a production up to moving P, but without raising the produced
                // count. In the mid-consume case 4 entries then lie between C and P with 2
                // counted: one is being consumed, one was not counted.
                r0_->index[c->P] = uint16_t(qel::ipc::slot_of(r0_, dead));
                dead->ring = 0;
                dead->pos = uint16_t(c->P);
                dead->state = QEL_RING_MSG_PRODUCED;
                c->P = qel::ipc::next_pos(r0_, c->P);
            }
            // Leaves without running the exit handlers and test teardown copied from the parent.
            _exit(0);
        }
        ASSERT_EQ(qel::test::wait_status(child), 0);
        if (!k.left_uncounted) {
            // In this case the child only took the mutex. The message was never put on the ring
            // and goes back to the pool, which is why 4 is not expected below.
            ASSERT_EQ(qel_ring_msg_free(r0_, dead), 0u);
        }
        qel_ring_msg *next = alloc(r0_);
        stamp(next, 5);
        // Locks the mutex after the dead child, so the repair runs here, while the owner may still
        // be in the middle of its consume.
        ASSERT_EQ(qel_ring_msg_produce(r0_, next), 0u);
        std::vector<uint32_t> got;
        if (k.owner_mid_consume) {  // the owner's consume goes on
            // Finishes by hand the consume begun above: C moves, the consumed count rises, and the
            // entry at the old C is marked. That entry must still be message 1 after the repair.
            const uint32_t at = c->C;
            c->C = qel::ipc::next_pos(r0_, at);
            c->consumed += 1;
            qel_ring_msg *m = qel::ipc::slot_msg(r0_, r0_->index[at]);
            m->state = QEL_RING_MSG_CONSUMED;
            got.push_back(stamp_of(m));
            ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u);
        }
        qel_ring_msg *m = nullptr;
        while (qel_ring_msg_consume(r0_, &m) == 0) {
            got.push_back(stamp_of(m));
            ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u);
        }
        const std::vector<uint32_t> want =
            k.left_uncounted ? std::vector<uint32_t>{1, 2, 3, 4, 5} : std::vector<uint32_t>{1, 2, 3, 5};
        EXPECT_EQ(got, want);
        EXPECT_EQ(qel_ring_get_produced_count(r0_), 0u);
        // The ring is empty and nothing is held: R, C and P have met again.
        EXPECT_EQ(c->C, c->P);
        EXPECT_EQ(c->R, c->C);
        EXPECT_EQ(qel_ring_get_free_count(r0_), 16u);
        TearDown();
    }
}

// A holder of ring 0's release mutex dies half-way through a step; the next
// locker finishes or undoes it, and every slot is then handed out once.
TEST_F(Rings, ReleaseHolderKilledMidStepIsRepaired) {
    using qel::ipc::RingCtrl;
    struct Case {
        const char *what;
        uint32_t out_after;  // slots not in the pool once repaired: the request, or not
        bool owner;          // a step of the ring's owner: its successor finishes it
        void (*dead_step)(qel_ring *r0, qel_ring *r1, qel_ring_msg *m);
    };
    const Case cases[] = {
        {"allocation took the free entry but never marked the slot", 1, false,
         [](qel_ring *r0, qel_ring *, qel_ring_msg *) {
             // At this point F is 4 and 7 slots are free; the step leaves F at 5 and 6 free, with
             // the slot still marked Free. Only the request may be out afterwards, so the repair
             // has to undo the step.
             ctrl(r0)->F = qel::ipc::next_pos(r0, ctrl(r0)->F);
             ctrl(r0)->free -= 1;
         }},
        {"release marked the slot free and stopped", 0, true,
         [](qel_ring *, qel_ring *, qel_ring_msg *m) { m->state = QEL_RING_MSG_FREE; }},
        {"re-allocation for a reply marked the slot and stopped", 1, true,
         [](qel_ring *, qel_ring *, qel_ring_msg *m) { m->state = QEL_RING_MSG_ALLOCATED; }},
        {"the free pool took the entry back but not the count", 0, false,
         [](qel_ring *r0, qel_ring *, qel_ring_msg *m) {
             // Everything is written but the free count, which stays at 7 though all 8 slots are
             // back.
             m->state = QEL_RING_MSG_FREE;
             m->ring = 0;
             RingCtrl *c = ctrl(r0);
             c->consumed = 0;
             c->R = qel::ipc::next_pos(r0, c->R);
             const uint32_t f = qel::ipc::prev_pos(r0, c->F);
             r0->index[f] = uint16_t(qel::ipc::slot_of(r0, m));
             m->pos = uint16_t(f);
             c->F = f;
         }},
    };
    // Counts the repairs recorded so far by this process. The records pile up over cases and
    // earlier tests, so each case is checked against a running total.
    auto repairs = [] {
        const auto errors = qel::test::error_messages();
        return std::count_if(errors.begin(), errors.end(), [](const std::string &e) {
            return e.find("release: ring repaired") != std::string::npos;
        });
    };
    long expected_repairs = repairs();
    for (const Case &k : cases) {
        open(8, 8);
        // Slot traffic first, so that F and R are not at 0.
        for (int i = 0; i < 3; ++i) {
            qel_ring_msg *t = alloc(r0_);
            ASSERT_EQ(qel_ring_msg_produce(r0_, t), 0u);
            ASSERT_EQ(qel_ring_msg_free(r0_, consume(r0_)), 0u);
        }
        // Allocated through ring 1 and consumed on ring 0, this is the request that the dead steps
        // work on.
        qel_ring_msg *m = alloc(r1_);
        ASSERT_EQ(qel_ring_msg_produce(r0_, m), 0u);
        ASSERT_EQ(consume(r0_), m);
        const pid_t child = fork();
        if (child == 0) {
            // Held until the child exits, so the next to lock it learns that its holder died.
            pthread_mutex_lock(&ctrl(r0_)->rel_mutex);
            k.dead_step(r0_, r1_, m);
            _exit(0);
        }
        ASSERT_EQ(qel::test::wait_status(child), 0) << k.what;
        if (k.owner) {
            // Steps of the owner are settled by its successor before anyone allocates. For the
            // other cases the first allocation below is the next locker and makes the repair.
            ASSERT_EQ(qel_ring_settle_consumer(r0_), 0u) << k.what;
        }
        std::set<qel_ring_msg *> all;
        qel_ring_msg *n = nullptr;
        while (qel_ring_msg_alloc(r0_, &n) == 0) ASSERT_TRUE(all.insert(n).second) << k.what;
        // Exactly one more repair per case: the step is noticed, and not repaired again by the
        // later calls.
        EXPECT_EQ(repairs(), ++expected_repairs) << k.what;
        EXPECT_EQ(all.size(), 8u - k.out_after) << k.what;
        // Only the interrupted allocation leaves the request consumed; the other three steps end
        // with it free or allocated.
        EXPECT_EQ(qel_ring_get_consumed_count(r0_), m->state == QEL_RING_MSG_CONSUMED ? 1u : 0u)
            << k.what;
        for (qel_ring_msg *a : all) ASSERT_EQ(qel_ring_msg_free(r0_, a), 0u) << k.what;
        if (k.out_after) {
            ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u) << k.what;  // consumed or allocated
        }
        EXPECT_EQ(qel_ring_get_free_count(r0_), 8u) << k.what;
        TearDown();
    }
}

// The owner killed at each point of a lock-free consume: its successor
// settles the ring, reclaims what the dead one had taken and receives the
// rest, and every slot comes back.
TEST_F(Rings, ConsumerKilledMidConsumeIsSettled) {
    struct Case {
        const char *what;
        // A message counts as taken once C has moved past it. Before that it is still in the ring
        // and must be received as usual.
        uint32_t taken;  // messages the dead consumer had taken out
        void (*dead_step)(qel_ring *r0);
    };
    const Case cases[] = {
        {"counted out of the produced part", 0, [](qel_ring *r0) { ctrl(r0)->produced -= 1; }},
        {"moved C", 1,
         [](qel_ring *r0) {
             ctrl(r0)->produced -= 1;
             ctrl(r0)->C = qel::ipc::next_pos(r0, ctrl(r0)->C);
         }},
        {"counted it consumed", 1,
         [](qel_ring *r0) {
             // None of the steps marks the message Consumed, so its state does not show that it
             // was taken.
             ctrl(r0)->produced -= 1;
             ctrl(r0)->C = qel::ipc::next_pos(r0, ctrl(r0)->C);
             ctrl(r0)->consumed += 1;
         }},
    };
    for (const Case &k : cases) {
        open(8, 8);
        for (int i = 0; i < 3; ++i) {  // F, R and C away from 0
            qel_ring_msg *t = alloc(r0_);
            ASSERT_EQ(qel_ring_msg_produce(r0_, t), 0u);
            ASSERT_EQ(qel_ring_msg_free(r0_, consume(r0_)), 0u);
        }
        for (uint32_t i = 1; i <= 2; ++i) {
            qel_ring_msg *a = alloc(r1_);
            stamp(a, i);
            ASSERT_EQ(qel_ring_msg_produce(r0_, a), 0u);
        }
        // Runs in this process: a consume takes no mutex, so there is no dead holder to imitate
        // and no child is needed.
        k.dead_step(r0_);
        ASSERT_EQ(qel_ring_settle_consumer(r0_), 0u) << k.what;
        uint32_t reclaimed = 0;
        qel_ring_msg *m = nullptr;
        while (qel_ring_msg_reclaim_consumed(r0_, &m) == 0) {
            // The dead consumer was at the first message, so message 2 must not turn up here.
            ASSERT_EQ(stamp_of(m), 1u) << k.what;
            ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u) << k.what;
            ++reclaimed;
        }
        EXPECT_EQ(reclaimed, k.taken) << k.what;
        EXPECT_EQ(qel_ring_get_produced_count(r0_), 2u - k.taken) << k.what;
        // With nothing taken messages 1 and 2 are received; with one taken, only message 2.
        for (uint32_t i = 1 + k.taken; i <= 2; ++i) {
            m = nullptr;
            ASSERT_EQ(qel_ring_msg_consume(r0_, &m), 0u) << k.what;
            EXPECT_EQ(stamp_of(m), i) << k.what;
            ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u) << k.what;
        }
        EXPECT_EQ(qel_ring_get_free_count(r0_), 8u) << k.what;
        TearDown();
    }
}

// Clients killed at random points while they allocate from ring 0, produce
// into it or give slots back to its pool, holding one of its mutexes, while
// the owner consumes and releases in a loop: the next locker's repair never
// takes an entry the owner is in the middle of consuming, and once a last
// client has taken both mutexes and the owner has drained the ring, every
// slot is back in the pool.
TEST_F(Rings, ReleaseHoldersKilledDuringConsumesLoseNoSlot) {
    constexpr uint32_t kSlots = 64;
    open(kSlots, 8);
    // pause asks the owner thread to stand still and idle is its answer; stop ends it.
    std::atomic<bool> stop{false}, pause{false}, idle{false};
    std::atomic<uint64_t> consumed{0};
    std::atomic<uint32_t> bad{0};
    std::thread owner([&] {
        while (!stop.load()) {
            // The answer is given only here, between two messages, so idle means that no consume
            // or release is under way.
            idle.store(pause.load());
            if (idle.load()) {
                sched_yield();
                continue;
            }
            qel_ring_msg *m = nullptr;
            if (qel_ring_msg_consume(r0_, &m) != 0) {
                sched_yield();
                continue;
            }
            // Counted here and checked by the test's own thread at the end.
            if (qel_ring_msg_free(r0_, m) != 0) bad.fetch_add(1);
            consumed.fetch_add(1);
        }
    });
    std::mt19937 rng(33);
    const std::string ring0 = name_ + ".0";
    for (int round = 0; round < 300; ++round) {
        qel::test::Peer churn({"ring-churn", ring0, std::to_string(kSlots), std::to_string(kMsgSize)});
        ASSERT_EQ(churn.line(), "ready");
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));  // the kill point
        churn.kill9();
        churn.wait();
        // What the dead client held unsent its successor would give back
        // (while the owner waits: this thread is no ring user of its own).
        idle.store(false);
        pause.store(true);
        while (!idle.load()) sched_yield();
        for (uint32_t s = 0; s < kSlots; ++s) {
            qel_ring_msg *m = qel::ipc::slot_msg(r0_, s);
            // With the client dead and the owner waiting, a slot still marked Allocated was held
            // by that client. Slots in other states belong to the pool or the ring and must be
            // left alone.
            if (std::atomic_ref<uint32_t>(m->state).load() == QEL_RING_MSG_ALLOCATED) {
                ASSERT_EQ(qel_ring_msg_free(r0_, m), 0u) << round;
            }
        }
        pause.store(false);
    }
    // What the last one left half done waits for the next locker of each
    // mutex: a client that sends one message.
    qel::test::Peer last(produce_args(ring0, kSlots, 1, 1));
    const int last_status = last.wait();
    qel::ipc::RingCtrl *c = ctrl(r0_);
    const auto load = [](uint32_t &v) { return std::atomic_ref<uint32_t>(v).load(); };
    const bool drained = qel::test::eventually([&] {
        // The counts alone are not enough: a consume lowers produced before it moves C and raises
        // consumed, so both can be 0 in the middle of one. C equal to P rules that out.
        return load(c->produced) == 0 && load(c->consumed) == 0 && load(c->C) == load(c->P);
    });
    stop.store(true);
    // After the join nothing else changes the ring, so the checks below can read its fields
    // directly.
    owner.join();
    ASSERT_EQ(last_status, 0);
    EXPECT_TRUE(drained) << "P=" << c->P << " C=" << c->C << " produced=" << c->produced
                         << " consumed=" << c->consumed;
    EXPECT_EQ(bad.load(), 0u);
    // Without this the test would also pass if no client had ever got a message through.
    EXPECT_GT(consumed.load(), 0u);
    EXPECT_EQ(c->R, c->C);
    // Follows the free entries from F. A slot listed twice collapses in the set, so 64 members
    // mean that each slot is in the pool exactly once, which the free count alone would not show.
    std::set<uint32_t> in_pool;
    for (uint32_t i = 0, p = c->F; i < c->free; ++i, p = qel::ipc::next_pos(r0_, p))
        in_pool.insert(r0_->index[p]);
    EXPECT_EQ(qel_ring_get_free_count(r0_), kSlots);
    EXPECT_EQ(in_pool.size(), kSlots);
    for (uint32_t s = 0; s < kSlots; ++s)
        EXPECT_EQ(std::atomic_ref<uint32_t>(qel::ipc::slot_msg(r0_, s)->state).load(), QEL_RING_MSG_FREE) << "slot " << s;
}

}  // namespace
