#include <qel/qel_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Rec {
    qel_queue_elem link;
    int id;
};

// Walks from the head, stopping after limit steps so that a cycle shows up
// as an over-long walk instead of a hang.
std::vector<Rec *> walk(qel_queue *q, size_t limit) {
    std::vector<Rec *> out;
    for (void *e = qel_queue_peek_head(q); e != nullptr && out.size() <= limit;
         e = qel_queue_get_next(e))
        out.push_back(static_cast<Rec *>(e));
    return out;
}

// The header, the links and the count agree with the expected order.
void expect_queue(qel_queue *q, const std::vector<Rec *> &expected) {
    EXPECT_EQ(walk(q, expected.size()), expected);
    EXPECT_EQ(q->count, expected.size());
    EXPECT_EQ(qel_queue_size(q), static_cast<int>(expected.size()));
    EXPECT_EQ(qel_queue_empty(q), expected.empty());
    if (expected.empty()) {
        EXPECT_EQ(qel_queue_peek_head(q), nullptr);
        EXPECT_EQ(qel_queue_peek_tail(q), nullptr);
    } else {
        EXPECT_EQ(qel_queue_peek_head(q), expected.front());
        EXPECT_EQ(qel_queue_peek_tail(q), expected.back());
        EXPECT_EQ(expected.back()->link.next, nullptr);
    }
}

class QueueTest : public ::testing::Test {
protected:
    static constexpr int kRecs = 8;

    void SetUp() override {
        qel_queue_init(&q, 0);
        for (int i = 0; i < kRecs; ++i) r[i] = Rec{{nullptr}, i};
    }

    // Puts the first n records on q in order.
    void fill(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(qel_queue_enqueue(&q, &r[i]), &r[i]);
    }

    qel_queue q{};
    std::array<Rec, kRecs> r{};
};

TEST_F(QueueTest, NullArgumentsAreRefused) {
    Rec *e = &r[0];
    qel_queue_init(nullptr, 5);
    EXPECT_EQ(qel_queue_enqueue(nullptr, e), nullptr);
    EXPECT_EQ(qel_queue_enqueue(&q, nullptr), nullptr);
    EXPECT_EQ(qel_queue_requeue(nullptr, e), nullptr);
    EXPECT_EQ(qel_queue_requeue(&q, nullptr), nullptr);
    EXPECT_EQ(qel_queue_insert(nullptr, e, nullptr), nullptr);
    EXPECT_EQ(qel_queue_insert(&q, nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_queue_dequeue(nullptr), nullptr);
    EXPECT_EQ(qel_queue_unqueue(nullptr, e), nullptr);
    EXPECT_EQ(qel_queue_unqueue(&q, nullptr), nullptr);
    EXPECT_EQ(qel_queue_remove(nullptr, e, nullptr), nullptr);
    EXPECT_EQ(qel_queue_remove(&q, nullptr, nullptr), nullptr);
    EXPECT_EQ(qel_queue_swapqueue(nullptr, e, &r[1]), nullptr);
    EXPECT_EQ(qel_queue_swapqueue(&q, nullptr, &r[1]), nullptr);
    EXPECT_EQ(qel_queue_swapqueue(&q, e, nullptr), nullptr);
    EXPECT_EQ(qel_queue_entry_exists(nullptr, e), 0);
    EXPECT_EQ(qel_queue_get_next(nullptr), nullptr);
    EXPECT_EQ(qel_queue_peek_head(nullptr), nullptr);
    EXPECT_EQ(qel_queue_peek_tail(nullptr), nullptr);
    // A null queue is neither empty nor full, yet has size 0.
    EXPECT_FALSE(qel_queue_empty(nullptr));
    EXPECT_EQ(qel_queue_size(nullptr), 0);
    EXPECT_FALSE(qel_queue_full(nullptr));
    EXPECT_FALSE(qel_queue_reserve_used(nullptr, 1));
    EXPECT_EQ(qel_queue_max_size(nullptr), 0);
    expect_queue(&q, {});
    EXPECT_EQ(e->link.next, nullptr);
}

TEST_F(QueueTest, EmptyQueueRefusesTakingOut) {
    EXPECT_TRUE(qel_queue_empty(&q));
    EXPECT_EQ(qel_queue_dequeue(&q), nullptr);
    EXPECT_EQ(qel_queue_unqueue(&q, &r[0]), nullptr);
    EXPECT_EQ(qel_queue_remove(&q, &r[0], nullptr), nullptr);
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[0], &r[1]), nullptr);
    EXPECT_EQ(qel_queue_entry_exists(&q, &r[0]), 0);
    // An empty queue has no element to insert behind.
    EXPECT_EQ(qel_queue_insert(&q, &r[0], &r[1]), nullptr);
    expect_queue(&q, {});
}

TEST_F(QueueTest, InitClearsAndSignExtendsTheMaximum) {
    fill(3);
    qel_queue_init(&q, -2);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(q.maximum, UINT64_MAX - 1);
    qel_queue_init(&q, INT_MIN);
    EXPECT_EQ(q.maximum, static_cast<uint64_t>(static_cast<int64_t>(INT_MIN)));
    EXPECT_EQ(qel_queue_max_size(&q), INT_MIN);
}

TEST_F(QueueTest, FifoOrderAndDequeueClearsTheLink) {
    fill(3);
    expect_queue(&q, {&r[0], &r[1], &r[2]});
    EXPECT_EQ(qel_queue_dequeue(&q), &r[0]);
    EXPECT_EQ(r[0].link.next, nullptr);
    expect_queue(&q, {&r[1], &r[2]});
    EXPECT_EQ(qel_queue_dequeue(&q), &r[1]);
    EXPECT_EQ(qel_queue_dequeue(&q), &r[2]);
    expect_queue(&q, {});
    EXPECT_EQ(qel_queue_dequeue(&q), nullptr);
    // The emptied queue is usable again from scratch.
    EXPECT_EQ(qel_queue_enqueue(&q, &r[2]), &r[2]);
    expect_queue(&q, {&r[2]});
}

TEST_F(QueueTest, RequeueAndInsertPlaceElements) {
    EXPECT_EQ(qel_queue_requeue(&q, &r[1]), &r[1]);  // into an empty queue
    expect_queue(&q, {&r[1]});
    EXPECT_EQ(qel_queue_requeue(&q, &r[0]), &r[0]);
    expect_queue(&q, {&r[0], &r[1]});
    EXPECT_EQ(qel_queue_insert(&q, &r[3], &r[1]), &r[3]);  // behind the tail
    expect_queue(&q, {&r[0], &r[1], &r[3]});
    EXPECT_EQ(qel_queue_insert(&q, &r[2], &r[1]), &r[2]);  // in the middle
    expect_queue(&q, {&r[0], &r[1], &r[2], &r[3]});
    EXPECT_EQ(qel_queue_insert(&q, &r[4], nullptr), &r[4]);  // at the head
    expect_queue(&q, {&r[4], &r[0], &r[1], &r[2], &r[3]});
    EXPECT_EQ(qel_queue_enqueue(&q, &r[5]), &r[5]);  // tail kept right by insert
    expect_queue(&q, {&r[4], &r[0], &r[1], &r[2], &r[3], &r[5]});
}

TEST_F(QueueTest, InsertIntoEmptyQueueAtHeadMakesHeadAndTail) {
    EXPECT_EQ(qel_queue_insert(&q, &r[0], nullptr), &r[0]);
    expect_queue(&q, {&r[0]});
}

TEST_F(QueueTest, InsertBehindAnElementPlainlyNotOnTheQueueIsRefused) {
    qel_queue other;
    qel_queue_init(&other, 0);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[6]), &r[6]);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[7]), &r[7]);
    EXPECT_EQ(qel_queue_insert(&q, &r[5], &r[6]), nullptr);  // empty queue, linked after
    expect_queue(&q, {});
    fill(2);
    Rec stranger{{nullptr}, 99};
    EXPECT_EQ(qel_queue_insert(&q, &r[5], &stranger), nullptr);
    EXPECT_EQ(qel_queue_insert(&q, &r[5], &r[7]), nullptr);  // another queue's tail
    expect_queue(&q, {&r[0], &r[1]});
    expect_queue(&other, {&r[6], &r[7]});
    EXPECT_EQ(stranger.link.next, nullptr);
    EXPECT_EQ(r[5].link.next, nullptr);
}

// Putting an element on the queue that is already on it (the tail included,
// whose link is NULL) is refused and leaves the queue as it was.
struct MemberCase {
    const char *name;
    int size;  // records 0..size-1 on the queue
    std::function<void *(qel_queue *, Rec *)> op;
};

void PrintTo(const MemberCase &c, std::ostream *os) { *os << c.name; }

class QueueMemberRefusal : public QueueTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(QueueMemberRefusal, IsRefusedWithoutACycle) {
    const MemberCase &c = GetParam();
    fill(c.size);
    std::vector<Rec *> before;
    for (int i = 0; i < c.size; ++i) before.push_back(&r[i]);
    std::vector<qel_queue_elem> links;
    for (auto &rec : r) links.push_back(rec.link);

    EXPECT_EQ(c.op(&q, r.data()), nullptr);

    expect_queue(&q, before);
    for (int i = 0; i < kRecs; ++i) EXPECT_EQ(r[i].link.next, links[i].next) << "record " << i;
}

const MemberCase kMemberCases[] = {
    {"EnqueueTail", 3, [](qel_queue *q, Rec *r) { return qel_queue_enqueue(q, &r[2]); }},
    {"EnqueueMiddle", 3, [](qel_queue *q, Rec *r) { return qel_queue_enqueue(q, &r[1]); }},
    {"EnqueueOnlyElement", 1, [](qel_queue *q, Rec *r) { return qel_queue_enqueue(q, &r[0]); }},
    {"RequeueTail", 3, [](qel_queue *q, Rec *r) { return qel_queue_requeue(q, &r[2]); }},
    {"RequeueHead", 3, [](qel_queue *q, Rec *r) { return qel_queue_requeue(q, &r[0]); }},
    {"RequeueOnlyElement", 1, [](qel_queue *q, Rec *r) { return qel_queue_requeue(q, &r[0]); }},
    {"InsertTailAtHead", 3, [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[2], nullptr); }},
    {"InsertTailBehindHead", 3, [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[2], &r[0]); }},
    {"InsertTailBehindItself", 3, [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[2], &r[2]); }},
    {"InsertOnlyElementBehindItself", 1,
     [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[0], &r[0]); }},
    {"InsertMiddleBehindTail", 3, [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[1], &r[2]); }},
    {"InsertHeadBehindTail", 3, [](qel_queue *q, Rec *r) { return qel_queue_insert(q, &r[0], &r[2]); }},
    {"SwapInTail", 3, [](qel_queue *q, Rec *r) { return qel_queue_swapqueue(q, &r[2], &r[0]); }},
    {"SwapInMiddle", 3, [](qel_queue *q, Rec *r) { return qel_queue_swapqueue(q, &r[1], &r[2]); }},
    {"SwapTailWithItself", 3, [](qel_queue *q, Rec *r) { return qel_queue_swapqueue(q, &r[2], &r[2]); }},
};

INSTANTIATE_TEST_SUITE_P(Queue, QueueMemberRefusal, ::testing::ValuesIn(kMemberCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueueTest, ElementLinkedOnAnotherQueueIsRefused) {
    qel_queue other;
    qel_queue_init(&other, 0);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[6]), &r[6]);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[7]), &r[7]);
    fill(2);
    EXPECT_EQ(qel_queue_enqueue(&q, &r[6]), nullptr);
    EXPECT_EQ(qel_queue_requeue(&q, &r[6]), nullptr);
    EXPECT_EQ(qel_queue_insert(&q, &r[6], &r[0]), nullptr);
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[6], &r[0]), nullptr);
    expect_queue(&q, {&r[0], &r[1]});
    expect_queue(&other, {&r[6], &r[7]});
}

TEST_F(QueueTest, UnqueueFindsAndUnlinksAnyPosition) {
    fill(4);
    EXPECT_EQ(qel_queue_unqueue(&q, &r[3]), &r[3]);  // tail: predecessor becomes tail
    EXPECT_EQ(r[3].link.next, nullptr);
    expect_queue(&q, {&r[0], &r[1], &r[2]});
    EXPECT_EQ(qel_queue_unqueue(&q, &r[1]), &r[1]);
    EXPECT_EQ(r[1].link.next, nullptr);
    expect_queue(&q, {&r[0], &r[2]});
    EXPECT_EQ(qel_queue_unqueue(&q, &r[0]), &r[0]);
    expect_queue(&q, {&r[2]});
}

TEST_F(QueueTest, UnqueueOfTheOnlyElementEmptiesTheQueue) {
    fill(1);
    EXPECT_EQ(qel_queue_unqueue(&q, &r[0]), &r[0]);
    expect_queue(&q, {});
    EXPECT_EQ(qel_queue_peek_tail(&q), nullptr);
    EXPECT_EQ(qel_queue_enqueue(&q, &r[4]), &r[4]);
    expect_queue(&q, {&r[4]});
}

TEST_F(QueueTest, UnqueueOfANonMemberChangesNothing) {
    qel_queue other;
    qel_queue_init(&other, 0);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[7]), &r[7]);
    fill(3);
    EXPECT_EQ(qel_queue_unqueue(&q, &r[5]), nullptr);  // on no queue
    EXPECT_EQ(qel_queue_unqueue(&q, &r[7]), nullptr);  // on another queue
    expect_queue(&q, {&r[0], &r[1], &r[2]});
    expect_queue(&other, {&r[7]});
}

TEST_F(QueueTest, RemoveWithPredecessor) {
    fill(4);
    EXPECT_EQ(qel_queue_remove(&q, &r[0], nullptr), &r[0]);  // head, null predecessor
    EXPECT_EQ(r[0].link.next, nullptr);
    expect_queue(&q, {&r[1], &r[2], &r[3]});
    EXPECT_EQ(qel_queue_remove(&q, &r[2], &r[1]), &r[2]);  // middle
    expect_queue(&q, {&r[1], &r[3]});
    EXPECT_EQ(qel_queue_remove(&q, &r[3], &r[1]), &r[3]);  // tail: predecessor becomes tail
    EXPECT_EQ(r[3].link.next, nullptr);
    expect_queue(&q, {&r[1]});
    EXPECT_EQ(qel_queue_enqueue(&q, &r[5]), &r[5]);
    expect_queue(&q, {&r[1], &r[5]});
}

TEST_F(QueueTest, RemoveWithTheHeaderAsPredecessorOfTheHead) {
    fill(2);
    EXPECT_EQ(qel_queue_remove(&q, &r[0], &q), &r[0]);
    expect_queue(&q, {&r[1]});
    EXPECT_EQ(qel_queue_remove(&q, &r[1], &q), &r[1]);
    expect_queue(&q, {});
}

TEST_F(QueueTest, RemoveWithWrongPredecessorIsRefused) {
    fill(4);
    EXPECT_EQ(qel_queue_remove(&q, &r[2], nullptr), nullptr);  // not the head
    EXPECT_EQ(qel_queue_remove(&q, &r[2], &r[0]), nullptr);    // link is not the element
    EXPECT_EQ(qel_queue_remove(&q, &r[2], &r[2]), nullptr);
    EXPECT_EQ(qel_queue_remove(&q, &r[3], &r[5]), nullptr);    // predecessor on no queue
    EXPECT_EQ(qel_queue_remove(&q, &r[0], &q), &r[0]);         // sanity: a right call works
    EXPECT_EQ(qel_queue_remove(&q, &r[2], &q), nullptr);       // header is before the head only
    expect_queue(&q, {&r[1], &r[2], &r[3]});
}

TEST_F(QueueTest, SwapqueueReplacesInPlace) {
    fill(3);
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[5], &r[0]), &r[0]);  // head
    EXPECT_EQ(r[0].link.next, nullptr);
    expect_queue(&q, {&r[5], &r[1], &r[2]});
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[6], &r[1]), &r[1]);  // middle
    expect_queue(&q, {&r[5], &r[6], &r[2]});
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[7], &r[2]), &r[2]);  // tail: new becomes tail
    EXPECT_EQ(r[2].link.next, nullptr);
    expect_queue(&q, {&r[5], &r[6], &r[7]});
    EXPECT_EQ(qel_queue_enqueue(&q, &r[0]), &r[0]);
    expect_queue(&q, {&r[5], &r[6], &r[7], &r[0]});
}

TEST_F(QueueTest, SwapqueueOnTheOnlyElement) {
    fill(1);
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[4], &r[0]), &r[0]);
    expect_queue(&q, {&r[4]});
}

TEST_F(QueueTest, SwapqueueOfANonMemberChangesNothing) {
    fill(2);
    EXPECT_EQ(qel_queue_swapqueue(&q, &r[4], &r[5]), nullptr);
    expect_queue(&q, {&r[0], &r[1]});
    EXPECT_EQ(r[4].link.next, nullptr);
}

TEST_F(QueueTest, EntryExistsWalksTheWholeQueue) {
    fill(3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qel_queue_entry_exists(&q, &r[i]), 1) << i;
    EXPECT_EQ(qel_queue_entry_exists(&q, &r[3]), 0);
    qel_queue other;
    qel_queue_init(&other, 0);
    ASSERT_EQ(qel_queue_enqueue(&other, &r[4]), &r[4]);
    EXPECT_EQ(qel_queue_entry_exists(&q, &r[4]), 0);
}

// Limits are advisory: enqueue appends past them, full and reserve_used tell.
struct LimitCase {
    const char *name;
    int maximum;
    int count;
    int reserve;
    bool full;
    bool reserve_used;
    int max_size;
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class QueueLimit : public QueueTest, public ::testing::WithParamInterface<LimitCase> {
protected:
    std::vector<Rec> many;
};

TEST_P(QueueLimit, FullAndReserveUsed) {
    const LimitCase &c = GetParam();
    qel_queue_init(&q, c.maximum);
    many.resize(static_cast<size_t>(c.count));
    for (auto &rec : many) ASSERT_EQ(qel_queue_enqueue(&q, &rec), &rec);
    EXPECT_EQ(qel_queue_size(&q), c.count);
    EXPECT_EQ(qel_queue_full(&q), c.full);
    EXPECT_EQ(qel_queue_reserve_used(&q, c.reserve), c.reserve_used);
    EXPECT_EQ(qel_queue_max_size(&q), c.max_size);
}

const LimitCase kLimitCases[] = {
    {"NoLimit", 0, 5, 1000, false, false, 0},
    {"NoLimitEmpty", 0, 0, 0, false, false, 0},
    {"AllOnesNeverFull", -1, 12, 1, false, false, -1},
    {"AllOnesEmpty", -1, 0, INT_MAX, false, false, -1},
    {"OneBelow", 10, 9, 1, false, true, 10},
    {"OneBelowNoReserve", 10, 9, 0, false, false, 10},
    {"AtLimit", 10, 10, 0, true, true, 10},
    {"PastLimit", 10, 12, 0, true, true, 10},
    {"TwoBelowReserveOne", 10, 8, 1, false, false, 10},
    // A negative reserve is sign-extended and wraps the unsigned sum.
    {"NegativeReserveWraps", 10, 0, -1, false, true, 10},
    {"NegativeReserveReachesNegativeLimit", -2, 0, -2, false, true, -2},
    {"NegativeLimitIsHuge", -5, 3, 1, false, false, -5},
};

INSTANTIATE_TEST_SUITE_P(Queue, QueueLimit, ::testing::ValuesIn(kLimitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Random operations, each checked against a std::deque model: head, tail,
// count and the full walk after every step, and every record off the queue
// keeps a NULL link.
TEST(QueueModel, RandomOperationsMatchTheModel) {
    constexpr int kPool = 24;
    constexpr int kSteps = 4000;
    for (unsigned seed : {1u, 7u, 42u, 2024u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

        std::array<Rec, kPool> pool{};
        for (int i = 0; i < kPool; ++i) pool[i].id = i;
        qel_queue q;
        qel_queue_init(&q, kPool / 2);
        std::deque<Rec *> model;

        auto on_model = [&](Rec *e) { return std::find(model.begin(), model.end(), e) != model.end(); };
        auto any_rec = [&] { return &pool[pick(kPool)]; };
        auto member = [&]() -> Rec * { return model.empty() ? nullptr : model[pick(model.size())]; };

        for (int step = 0; step < kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            Rec *e = any_rec();
            const bool in = on_model(e);
            switch (pick(9)) {
            case 0:
                ASSERT_EQ(qel_queue_enqueue(&q, e), in ? nullptr : e);
                if (!in) model.push_back(e);
                break;
            case 1:
                ASSERT_EQ(qel_queue_requeue(&q, e), in ? nullptr : e);
                if (!in) model.push_front(e);
                break;
            case 2: {
                Rec *after = pick(4) == 0 ? nullptr : member();
                ASSERT_EQ(qel_queue_insert(&q, e, after), in ? nullptr : e);
                if (!in) {
                    auto pos = after == nullptr ? model.begin()
                                                : std::find(model.begin(), model.end(), after) + 1;
                    model.insert(pos, e);
                }
                break;
            }
            case 3: {
                Rec *want = model.empty() ? nullptr : model.front();
                ASSERT_EQ(qel_queue_dequeue(&q), want);
                if (want != nullptr) model.pop_front();
                break;
            }
            case 4:
                ASSERT_EQ(qel_queue_unqueue(&q, e), in ? e : nullptr);
                if (in) model.erase(std::find(model.begin(), model.end(), e));
                break;
            case 5: {
                // Right predecessor most of the time, otherwise any record.
                Rec *target = member();
                if (target == nullptr) break;
                auto pos = std::find(model.begin(), model.end(), target);
                Rec *prev = pos == model.begin() ? nullptr : *(pos - 1);
                const bool right = pick(3) != 0;
                if (!right) prev = pick(2) ? nullptr : any_rec();
                const bool ok = (prev == nullptr && pos == model.begin()) ||
                                (prev != nullptr && pos != model.begin() && *(pos - 1) == prev);
                ASSERT_EQ(qel_queue_remove(&q, target, prev), ok ? target : nullptr);
                if (ok) model.erase(pos);
                break;
            }
            case 6: {
                Rec *old_e = pick(4) == 0 ? any_rec() : member();
                if (old_e == nullptr) break;
                const bool ok = !in && on_model(old_e);
                ASSERT_EQ(qel_queue_swapqueue(&q, e, old_e), ok ? old_e : nullptr);
                if (ok) *std::find(model.begin(), model.end(), old_e) = e;
                break;
            }
            case 7:
                ASSERT_EQ(qel_queue_entry_exists(&q, e), in ? 1 : 0);
                break;
            case 8:
                ASSERT_EQ(qel_queue_full(&q), model.size() >= kPool / 2);
                ASSERT_EQ(qel_queue_reserve_used(&q, 2), model.size() + 2 >= kPool / 2);
                break;
            }

            ASSERT_EQ(walk(&q, model.size()), std::vector<Rec *>(model.begin(), model.end()));
            ASSERT_EQ(q.count, model.size());
            ASSERT_EQ(q.head, model.empty() ? nullptr : model.front());
            ASSERT_EQ(q.tail, model.empty() ? nullptr : model.back());
            for (auto &rec : pool) {
                if (on_model(&rec)) continue;
                ASSERT_EQ(rec.link.next, nullptr) << "record " << rec.id;
            }
        }
    }
}

}  // namespace
