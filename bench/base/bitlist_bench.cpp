// Walking the set bits of a bit list in order (find first, then find next
// until none) against boost::dynamic_bitset, the set a user would pick
// instead. Both hold the same bits: sparse (one in a thousand) or dense (one
// in two), at random positions from a fixed seed.
#include <qel/qel_bitlist.h>

#include <benchmark/benchmark.h>
#include <boost/dynamic_bitset.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Free {
    void operator()(qel_bitlist *l) const { qel_bitlist_free(l); }
};

// Positions of the set bits: each bit is set with probability 1 / one_in.
std::vector<uint32_t> positions(uint32_t size, uint32_t one_in) {
    std::mt19937 rng(12345);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < size; ++i)
        if (rng() % one_in == 0) out.push_back(i);
    return out;
}

void walk_qel(benchmark::State &state, uint32_t one_in) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const auto bits = positions(size, one_in);
    std::unique_ptr<qel_bitlist, Free> list(qel_bitlist_alloc(size, 0, 0));
    for (uint32_t b : bits) qel_bitlist_set(list.get(), b);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint32_t b = qel_bitlist_find_first(list.get()); b != QEL_BITLIST_NONE;
             b = qel_bitlist_find_after(list.get(), b))
            sum += b;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bits.size()));
}

void walk_boost(benchmark::State &state, uint32_t one_in) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const auto bits = positions(size, one_in);
    boost::dynamic_bitset<> set(size);
    for (uint32_t b : bits) set.set(b);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t b = set.find_first(); b != boost::dynamic_bitset<>::npos; b = set.find_next(b))
            sum += b;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(bits.size()));
}

void find_next_sparse_qel(benchmark::State &state) { walk_qel(state, 1000); }
void find_next_sparse_boost(benchmark::State &state) { walk_boost(state, 1000); }
void find_next_dense_qel(benchmark::State &state) { walk_qel(state, 2); }
void find_next_dense_boost(benchmark::State &state) { walk_boost(state, 2); }

constexpr int64_t kBits = 1000000;

BENCHMARK(find_next_sparse_qel)->Name("find_next_sparse:qel")->Arg(kBits);
BENCHMARK(find_next_sparse_boost)->Name("find_next_sparse:boost_dynamic_bitset")->Arg(kBits);
BENCHMARK(find_next_dense_qel)->Name("find_next_dense:qel")->Arg(kBits);
BENCHMARK(find_next_dense_boost)->Name("find_next_dense:boost_dynamic_bitset")->Arg(kBits);

}  // namespace

BENCHMARK_MAIN();
