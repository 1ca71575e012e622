// Packet queues: order, the on-queue flag, refusals that keep both queues
// whole, an insert that touches no packet but the previous one, and the
// events.
#include <qel/qel_pak.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "pak_test_util.h"
#include "shm_root.h"
#include "test_support.h"

namespace {

using namespace qel::test;

// Builds queues from packets taken out of the buffer pool and reads them back. The fixture gives a
// case five packets and two empty queues; the case links packets with enqueue, enqueue head or
// insert, and walk() follows the chain and holds it against count, tail and on_queue. A refusal is
// checked by its return code, by the exact record that errors_of collects, and by walking both
// queues once more. The insert case stands outside the fixture, because it registers a page
// allocator for its whole process and so runs in a child.
[[maybe_unused]] auto *const g_env = ShmRootEnvironment::instance();

class PakQueue : public ::testing::Test {
protected:
    void SetUp() override {
        qel_queue_init(&q1, 0);
        qel_queue_init(&q2, 0);
        for (auto &p : raw) ASSERT_EQ(0u, qel_pak_get_buffer(8, &p));
    }
    // Drains both queues first, because a queued packet is refused by qel_pak_return_buffer; a
    // case may thus end with packets still linked. All five slots of raw must hold a live packet
    // here.
    void TearDown() override {
        for (qel_pak_queue *q : {&q1, &q2})
            while (qel_pak_queue_dequeue(q) != nullptr) {
            }
        for (auto &p : raw) EXPECT_EQ(0u, qel_pak_return_buffer(&p));
    }

    // The queue's packets from the head; its count, tail and flags agree.
    std::vector<qel_pak *> walk(qel_pak_queue *q) {
        std::vector<qel_pak *> out;
        // The bound lets out grow to one entry more than the fixture owns: with 5 packets the loop
        // stops at 6. A chain linked into a ring therefore ends in a failed comparison instead of
        // running for ever.
        for (auto *p = static_cast<qel_pak *>(q->head); p != nullptr && out.size() <= raw.size();
             p = qel_pak_queue_get_next(p)) {
            EXPECT_EQ(1u, p->on_queue);
            out.push_back(p);
        }
        EXPECT_EQ(out.size(), q->count);
        // An empty queue must have a null tail, not one left pointing at the packet dequeued last.
        EXPECT_EQ(out.empty() ? nullptr : out.back(), q->tail);
        return out;
    }

    qel_pak_queue q1{}, q2{};
    std::array<qel_pak *, 5> raw{};
    // Names for the slots of raw, not copies: assigning to a replaces raw[0], and TearDown then
    // returns the new packet. raw has to stay declared above them, since members are initialised
    // in declaration order.
    qel_pak *&a = raw[0], *&b = raw[1], *&c = raw[2], *&d = raw[3], *&e = raw[4];
};

TEST_F(PakQueue, EnqueueAtBothEndsAndDequeueInOrder) {
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, a));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, b));
    ASSERT_EQ(0u, qel_pak_queue_enqueue_head(&q1, c));
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<qel_pak *>{c, a, b}), walk(&q1));
    EXPECT_EQ(a, qel_pak_queue_get_next(c));
    EXPECT_EQ(nullptr, qel_pak_queue_get_next(b));
    EXPECT_EQ(c, qel_pak_queue_dequeue(&q1));
    // Dequeue must clear both the flag and the link: a flag left set would make the next enqueue
    // or return of c fail.
    EXPECT_EQ(0u, c->on_queue);
    EXPECT_EQ(nullptr, c->next);
    EXPECT_EQ((std::vector<qel_pak *>{a, b}), walk(&q1));
    // With no packet to link in front of, enqueue head has to set the tail as well; walk()
    // compares it with d.
    ASSERT_EQ(0u, qel_pak_queue_enqueue_head(&q2, d));
    EXPECT_EQ((std::vector<qel_pak *>{d}), walk(&q2)) << "the head of an empty queue is its tail";
}

TEST_F(PakQueue, QueuedPacketIsNotReturned) {
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, a));
    // The return takes the address of a pointer and nulls it on success, so a second pointer shows
    // whether a refusal left it alone.
    qel_pak *held = a;
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: return failed, on queue, pak=" + ptr(a)}),
              errors_of([&] { EXPECT_EQ(QEL_PAK_ERR_BUSY, qel_pak_return_buffer(&held)); }));
    EXPECT_EQ(a, held);
    uint64_t n = 0;
    EXPECT_EQ(0u, qel_pak_write(a, 0, 0, "x", 1, &n)) << "still usable";
    EXPECT_EQ(a, qel_pak_queue_dequeue(&q1));
    // This nulls held but not a, which now names a returned packet until the next get fills the
    // slot again.
    EXPECT_EQ(0u, qel_pak_return_buffer(&held));
    EXPECT_EQ(nullptr, held);
    ASSERT_EQ(0u, qel_pak_get_buffer(8, &a));  // for TearDown
}

// Insert takes the new packet first and the previous one second, so (c, b) turns a b into a b c.
// The enqueue of d then proves that the tail moved to c: had it stayed at b, d would have been
// linked there and c lost. Inserting e after a covers the middle, where the tail must stay at d.
TEST_F(PakQueue, InsertAfterTheLastMakesTheTail) {
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, a));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, b));
    ASSERT_EQ(0u, qel_pak_queue_insert(&q1, c, b));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, d));
    ASSERT_EQ(0u, qel_pak_queue_insert(&q1, e, a));
    EXPECT_EQ((std::vector<qel_pak *>{a, e, b, c, d}), walk(&q1));
}

// A packet on a queue, or a previous packet that is not on the queue, is
// refused; neither queue changes.
TEST_F(PakQueue, RefusalsLeaveBothQueuesWhole) {
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, a));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, b));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q2, c));
    ASSERT_EQ(0u, qel_pak_queue_enqueue(&q2, d));
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        const char *record;
    };
    // The 2 in a record marks a refusal of packets that were given; a null argument is recorded
    // without it. Both ends of the other queue are tried because the last packet, d, has a null
    // next just like a packet on no queue, so next alone cannot tell them apart.
    const std::vector<Case> cases{
        {"enqueue the other queue's last", [&] { return qel_pak_queue_enqueue(&q1, d); }, "enqueue 2"},
        {"enqueue the other queue's first", [&] { return qel_pak_queue_enqueue(&q1, c); }, "enqueue 2"},
        {"enqueue again", [&] { return qel_pak_queue_enqueue(&q1, b); }, "enqueue 2"},
        {"enqueue head of a queued one", [&] { return qel_pak_queue_enqueue_head(&q1, d); }, "enqueue head 2"},
        {"insert a queued one", [&] { return qel_pak_queue_insert(&q1, c, a); }, "queue insert 2"},
        {"insert after the other queue's first", [&] { return qel_pak_queue_insert(&q1, e, c); }, "queue insert 2"},
        {"insert after the other queue's last", [&] { return qel_pak_queue_insert(&q1, e, d); }, "queue insert 2"},
        {"insert after a packet on no queue", [&] { return qel_pak_queue_insert(&q1, e, e); }, "queue insert 2"},
        {"enqueue no packet", [&] { return qel_pak_queue_enqueue(&q1, nullptr); }, "enqueue"},
        {"enqueue head on no queue", [&] { return qel_pak_queue_enqueue_head(nullptr, e); }, "enqueue head"},
        {"insert after nothing", [&] { return qel_pak_queue_insert(&q1, e, nullptr); }, "queue insert"},
    };
    // The rows share both queues with no reset between them, so a refusal that changed a queue
    // would fail its own row and the later ones.
    for (const Case &k : cases) {
        EXPECT_EQ((std::vector<std::string>{std::string("QEL-PAK-ERROR: invalid arguments") + k.record}),
                  errors_of([&] { EXPECT_EQ(kInvalid, k.call()); }))
            << k.name;
        EXPECT_EQ((std::vector<qel_pak *>{a, b}), walk(&q1)) << k.name;
        EXPECT_EQ((std::vector<qel_pak *>{c, d}), walk(&q2)) << k.name;
        EXPECT_EQ(0u, e->on_queue);
    }
    // An empty queue's dequeue gives null too; the record is what tells a null queue from an empty
    // one.
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsdequeue"}),
              errors_of([&] { EXPECT_EQ(nullptr, qel_pak_queue_dequeue(nullptr)); }));
    EXPECT_EQ((std::vector<std::string>{"QEL-PAK-ERROR: invalid argumentsqueue next"}),
              errors_of([&] { EXPECT_EQ(nullptr, qel_pak_queue_get_next(nullptr)); }));
}

// Each packet on a page of its own, so that a case can make the packets an
// operation must not read unreadable.
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Gives each packet a whole page whatever its size, since mprotect acts on pages and two packets
// sharing one could not be sealed apart. Larger sizes are refused with null, and MAP_FAILED, which
// is not null, is turned into null.
void *page_alloc(uint64_t size, qel_pak **) {
    if (size > kPage) return nullptr;
    void *p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void page_free(qel_pak *p) { munmap(p, kPage); }

// A failed ASSERT leaves this helper but not its caller, which goes on with the failure recorded.
void seal(const std::vector<qel_pak *> &paks, int prot) {
    for (qel_pak *p : paks) ASSERT_EQ(0, mprotect(p, kPage, prot));
}

// An insert learns whether the previous packet is on its queue from that
// packet alone: with every other queued packet unreadable it still links
// the new one in, and still refuses a previous packet of another queue.
// (The parameters are the process's: a child of its own.)
TEST(PakQueueInsert, ReadsNoPacketButThePreviousOne) {
    // Both queues hold 64 packets, and all but mine[0] and theirs[0] are sealed, so touching any
    // other queued packet kills the child. The insert has to take the link to mine[1] from mine[0]
    // without reading mine[1]: mine[0], fresh, mine[1]. The pages are opened again before the
    // drain, which reads every packet. The counts end at 65 and 64, as the refused stray is not
    // counted.
    EXPECT_IN_CHILD({
        qel_pak_params params{page_alloc, page_free, QEL_PAK_HEADROOM_DEFAULT};
        ASSERT_EQ(0u, qel_pak_params_register_lnx(&params));
        qel_pak_queue q, other;
        qel_queue_init(&q, 0);
        qel_queue_init(&other, 0);
        std::vector<qel_pak *> mine(64), theirs(64);
        for (auto *list : {&mine, &theirs})
            for (qel_pak *&p : *list) ASSERT_EQ(0u, qel_pak_get_buffer(8, &p));
        for (qel_pak *p : mine) ASSERT_EQ(0u, qel_pak_queue_enqueue(&q, p));
        for (qel_pak *p : theirs) ASSERT_EQ(0u, qel_pak_queue_enqueue(&other, p));
        qel_pak *fresh = nullptr, *stray = nullptr;
        ASSERT_EQ(0u, qel_pak_get_buffer(8, &fresh));
        ASSERT_EQ(0u, qel_pak_get_buffer(8, &stray));

        const std::vector<qel_pak *> behind_mine(mine.begin() + 1, mine.end());
        const std::vector<qel_pak *> behind_theirs(theirs.begin() + 1, theirs.end());
        seal(behind_mine, PROT_NONE);
        seal(behind_theirs, PROT_NONE);
        EXPECT_EQ(0u, qel_pak_queue_insert(&q, fresh, mine[0]));
        EXPECT_EQ(kInvalid, qel_pak_queue_insert(&q, stray, theirs[0]));
        seal(behind_mine, PROT_READ | PROT_WRITE);
        seal(behind_theirs, PROT_READ | PROT_WRITE);

        EXPECT_EQ(65u, q.count);
        EXPECT_EQ(64u, other.count);
        EXPECT_EQ(fresh, qel_pak_queue_get_next(mine[0]));
        EXPECT_EQ(mine[1], qel_pak_queue_get_next(fresh));
        EXPECT_EQ(0u, stray->on_queue);
        for (qel_pak_queue *from : {&q, &other})
            while (qel_pak *p = qel_pak_queue_dequeue(from)) EXPECT_EQ(0u, qel_pak_return_buffer(&p));
        EXPECT_EQ(0u, qel_pak_return_buffer(&stray));
    });
}

TEST_F(PakQueue, EventsAtLevelOne) {
    TraceLevel level(1);
    // The queue is not checked with walk() in here, because its get_next calls would write events
    // of their own.
    const std::vector<std::string> events = events_of([&] {
        ASSERT_EQ(0u, qel_pak_queue_enqueue(&q1, a));
        ASSERT_EQ(0u, qel_pak_queue_enqueue_head(&q1, b));
        ASSERT_EQ(0u, qel_pak_queue_insert(&q1, c, a));
        ASSERT_EQ(a, qel_pak_queue_get_next(b));
        // Four calls for three packets: b, a and c come out, and the fourth finds the queue empty,
        // ends the loop and is written with a null packet.
        while (qel_pak_queue_dequeue(&q1) != nullptr) {
        }
    });
    const std::string q = ptr(&q1);
    EXPECT_EQ((std::vector<std::string>{
                  "QEL-PAK-EVENT: enqueue ok, q=" + q + ", pak=" + ptr(a),
                  "QEL-PAK-EVENT: enqueue head ok, q=" + q + ", pak=" + ptr(b),
                  "QEL-PAK-EVENT: queue insert ok, q=" + q + ", pak=" + ptr(c) + ", prev=" + ptr(a),
                  "QEL-PAK-EVENT: queue next ok, pak=" + ptr(b),
                  "QEL-PAK-EVENT: dequeue ok, q=" + q + ", pak=" + ptr(b),
                  "QEL-PAK-EVENT: dequeue ok, q=" + q + ", pak=" + ptr(a),
                  "QEL-PAK-EVENT: dequeue ok, q=" + q + ", pak=" + ptr(c),
                  "QEL-PAK-EVENT: dequeue ok, q=" + q + ", pak=" + ptr(nullptr),
              }),
              events)
        << "the empty queue's dequeue is written too";
    // Nested in the scope of level, so it is undone first: the level goes from 0 back to 1, then
    // to its value before the case.
    TraceLevel quiet(0);
    EXPECT_TRUE(events_of([&] { qel_pak_queue_dequeue(&q1); }).empty());
}

}  // namespace
