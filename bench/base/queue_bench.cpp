// The intrusive FIFO against what a user would pick instead: a std::deque of
// pointers and a boost::intrusive::slist that keeps its last node and size.
#include <qel/qel_queue.h>

#include <benchmark/benchmark.h>
#include <boost/intrusive/slist.hpp>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

namespace bi = boost::intrusive;

// link comes first because a record goes into the queue by its own address and comes back as a
// void pointer cast straight to QelRec. Moving payload ahead of link would make the queue's link
// overwrite it.
struct QelRec {
    qel_queue_elem link;
    uint64_t payload;
};

// The hook is a base class in Boost's default safe-link mode, which asserts when a record is
// destroyed or inserted while still linked. Records must therefore leave one list before they
// enter another or die.
struct BoostRec : bi::slist_base_hook<> {
    uint64_t payload;
};

using BoostQueue = bi::slist<BoostRec, bi::cache_last<true>, bi::constant_time_size<true>>;

// Records are made once per run, outside the timed loop; every case touches
// the payload so all three pay for reaching the record.

void fifo_qel(benchmark::State &state) {
    // The queue links these very elements, so the vector must not grow or move while any of them
    // is queued.
    std::vector<QelRec> recs(static_cast<size_t>(state.range(0)));
    qel_queue q;
    qel_queue_init(&q, 0);
    for (auto _ : state) {
        // Each iteration fills the queue with all N records and then drains it, so the next one
        // starts empty and no record is ever linked twice.
        for (auto &r : recs) qel_queue_enqueue(&q, &r);
        uint64_t sum = 0;
        while (void *e = qel_queue_dequeue(&q)) sum += static_cast<QelRec *>(e)->payload;
        benchmark::DoNotOptimize(sum);
    }
    // One item is an enqueue plus its dequeue: with N = 1000 an iteration counts 1000 items for
    // 2000 queue operations.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void fifo_std_deque(benchmark::State &state) {
    std::vector<QelRec> recs(static_cast<size_t>(state.range(0)));
    // The deque holds pointers in blocks it allocates itself, so any block allocation falls inside
    // the timed loop; the intrusive lists only write links in the records.
    std::deque<QelRec *> q;
    for (auto _ : state) {
        for (auto &r : recs) q.push_back(&r);
        uint64_t sum = 0;
        while (!q.empty()) {
            sum += q.front()->payload;
            q.pop_front();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void fifo_boost_slist(benchmark::State &state) {
    std::vector<BoostRec> recs(static_cast<size_t>(state.range(0)));
    BoostQueue q;
    for (auto _ : state) {
        // push_back takes the record by reference and links it in place without a copy. It runs in
        // constant time because cache_last keeps the tail at hand.
        for (auto &r : recs) q.push_back(r);
        uint64_t sum = 0;
        while (!q.empty()) {
            sum += q.front().payload;
            q.pop_front();
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The depth is fixed here, so the steady cases take no Arg. It must stay above zero, since they
// use the popped record without an empty check.
constexpr int kSteadyDepth = 1000;

// One pop and one push per iteration on a queue that stays kSteadyDepth deep.
void steady_qel(benchmark::State &state) {
    std::vector<QelRec> recs(kSteadyDepth);
    qel_queue q;
    qel_queue_init(&q, 0);
    for (auto &r : recs) qel_queue_enqueue(&q, &r);
    for (auto _ : state) {
        // The depth drops to 999 here and returns to 1000 with the enqueue below, so dequeue
        // always finds a record. Successive iterations visit the records in turn.
        void *e = qel_queue_dequeue(&q);
        static_cast<QelRec *>(e)->payload++;
        qel_queue_enqueue(&q, e);
    }
    // Uses the queue's final state, so that the work on it counts as observed.
    benchmark::DoNotOptimize(q.count);
    state.SetItemsProcessed(state.iterations());
}

void steady_std_deque(benchmark::State &state) {
    std::vector<QelRec> recs(kSteadyDepth);
    std::deque<QelRec *> q;
    for (auto &r : recs) q.push_back(&r);
    for (auto _ : state) {
        QelRec *e = q.front();
        q.pop_front();
        e->payload++;
        q.push_back(e);
    }
    benchmark::DoNotOptimize(q.size());
    state.SetItemsProcessed(state.iterations());
}

void steady_boost_slist(benchmark::State &state) {
    std::vector<BoostRec> recs(kSteadyDepth);
    BoostQueue q;
    for (auto &r : recs) q.push_back(r);
    for (auto _ : state) {
        // The reference stays valid after pop_front, which only unlinks the record; its storage
        // belongs to recs.
        BoostRec &e = q.front();
        q.pop_front();
        e.payload++;
        q.push_back(e);
    }
    benchmark::DoNotOptimize(q.size());
    state.SetItemsProcessed(state.iterations());
    // Unlinks the records before they are destroyed, as safe-link hooks demand.
    q.clear();
}

// A full walk of a queue holding N records, the way owners iterate them.
void walk_qel(benchmark::State &state) {
    std::vector<QelRec> recs(static_cast<size_t>(state.range(0)));
    qel_queue q;
    qel_queue_init(&q, 0);
    for (auto &r : recs) qel_queue_enqueue(&q, &r);
    for (auto _ : state) {
        uint64_t sum = 0;
        // The walk removes nothing, so every iteration sees the same N records. get_next takes the
        // record itself, again relying on link being its first member, and null ends the walk.
        for (void *e = qel_queue_peek_head(&q); e != nullptr; e = qel_queue_get_next(e))
            sum += static_cast<QelRec *>(e)->payload;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void walk_std_deque(benchmark::State &state) {
    std::vector<QelRec> recs(static_cast<size_t>(state.range(0)));
    std::deque<QelRec *> q;
    for (auto &r : recs) q.push_back(&r);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (QelRec *e : q) sum += e->payload;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void walk_boost_slist(benchmark::State &state) {
    std::vector<BoostRec> recs(static_cast<size_t>(state.range(0)));
    BoostQueue q;
    for (auto &r : recs) q.push_back(r);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (const BoostRec &e : q) sum += e.payload;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    q.clear();
}

BENCHMARK(fifo_qel)->Name("fifo:qel")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(fifo_std_deque)->Name("fifo:std_deque")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(fifo_boost_slist)->Name("fifo:boost_slist")->Arg(16)->Arg(1000)->Arg(100000);
BENCHMARK(steady_qel)->Name("steady:qel");
BENCHMARK(steady_std_deque)->Name("steady:std_deque");
BENCHMARK(steady_boost_slist)->Name("steady:boost_slist");
// The walks count records visited, not queue operations, so their item rate does not compare with
// that of the fifo cases.
BENCHMARK(walk_qel)->Name("walk:qel")->Arg(1000);
BENCHMARK(walk_std_deque)->Name("walk:std_deque")->Arg(1000);
BENCHMARK(walk_boost_slist)->Name("walk:boost_slist")->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
