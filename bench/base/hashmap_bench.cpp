// The hash map against what a user would pick instead: std::unordered_map
// and, when installed, absl::flat_hash_map. Keys are integers (carried in the
// key pointer for qel) and every implementation uses the same cheap mix as its
// hash, so the tables are compared rather than the hash functions.
#include <qel/qel_hash.h>

#include <benchmark/benchmark.h>

#if defined(QEL_BENCH_HAVE_ABSL)
#include <absl/container/flat_hash_map.h>
#endif

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

inline uint32_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return static_cast<uint32_t>(k);
}

struct Mix {
    size_t operator()(uint64_t k) const { return mix(k); }
};

uint32_t qel_key_hash(const void *key, void *) { return mix(reinterpret_cast<uintptr_t>(key)); }
bool qel_key_equal(const void *a, const void *b, void *) { return a == b; }

void *as_key(uint64_t k) { return reinterpret_cast<void *>(static_cast<uintptr_t>(k)); }

// Keys 1..n (never 0, which qel refuses for lookups) in a fixed random order.
std::vector<uint64_t> shuffled_keys(size_t n) {
    std::vector<uint64_t> keys(n);
    std::iota(keys.begin(), keys.end(), uint64_t{1});
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    return keys;
}

// One interface over the three maps so that every case runs the same loop.
class QelMap {
public:
    QelMap() { qel_hashmap_create(&m_, nullptr, qel_key_hash, qel_key_equal, nullptr); }
    ~QelMap() { qel_hashmap_free(&m_); }
    QelMap(const QelMap &) = delete;
    QelMap &operator=(const QelMap &) = delete;
    void insert(uint64_t k, uint64_t v) { qel_hashmap_insert(m_, as_key(k), as_key(v)); }
    uint64_t find(uint64_t k) {
        return reinterpret_cast<uintptr_t>(qel_hashmap_get_value(m_, as_key(k)));
    }
    void erase(uint64_t k) { qel_hashmap_remove(m_, as_key(k)); }

private:
    qel_hashmap *m_ = nullptr;
};

template <typename Map>
class StdLikeMap {
public:
    void insert(uint64_t k, uint64_t v) { m_.emplace(k, v); }
    uint64_t find(uint64_t k) {
        auto it = m_.find(k);
        return it == m_.end() ? 0 : it->second;
    }
    void erase(uint64_t k) { m_.erase(k); }

private:
    Map m_;
};

using StdMap = StdLikeMap<std::unordered_map<uint64_t, uint64_t, Mix>>;
#if defined(QEL_BENCH_HAVE_ABSL)
using AbslMap = StdLikeMap<absl::flat_hash_map<uint64_t, uint64_t, Mix>>;
#endif

// Builds a map of n entries from empty; tearing it down is not timed.
template <typename Map>
void insert_case(benchmark::State &state) {
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto *m = new Map;
        for (uint64_t k : keys) m->insert(k, k);
        benchmark::ClobberMemory();
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Frees maps of n entries; building them is not timed. Each iteration frees
// a batch of maps built together (at least one), and the iterations are
// few, so a case builds about 8 million entries whatever n is instead of a
// map for each of the many iterations a short timed part would get.
constexpr int64_t kFreeEntries = int64_t(1) << 20;  // built per iteration
constexpr int64_t kFreeIterations = 8;

template <typename Map>
void free_case(benchmark::State &state) {
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    const size_t batch = size_t(std::max<int64_t>(1, kFreeEntries / state.range(0)));
    std::vector<Map *> maps(batch);
    for (auto _ : state) {
        state.PauseTiming();
        for (Map *&m : maps) {
            m = new Map;
            for (uint64_t k : keys) m->insert(k, k);
        }
        state.ResumeTiming();
        for (Map *m : maps) delete m;
        benchmark::ClobberMemory();
    }
    // A counter of its own would break the CSV table (every row must have
    // the same counters): the rate counts the entries of every map freed.
    state.SetItemsProcessed(state.iterations() * int64_t(batch) * state.range(0));
}

// One lookup of a present key per iteration, in random order.
template <typename Map>
void lookup_case(benchmark::State &state) {
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    Map m;
    for (uint64_t k : keys) m.insert(k, k);
    auto probes = keys;
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        sum += m.find(probes[i]);
        if (++i == probes.size()) i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Erases a present key and puts it back, so the map stays at n entries.
template <typename Map>
void erase_case(benchmark::State &state) {
    const auto keys = shuffled_keys(static_cast<size_t>(state.range(0)));
    Map m;
    for (uint64_t k : keys) m.insert(k, k);
    auto victims = keys;
    std::shuffle(victims.begin(), victims.end(), std::mt19937_64(9));
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t k = victims[i];
        m.erase(k);
        m.insert(k, k);
        if (++i == victims.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(1000000); }

BENCHMARK(insert_case<QelMap>)->Name("insert:qel")->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(insert_case<StdMap>)
    ->Name("insert:std_unordered_map")
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond);
#if defined(QEL_BENCH_HAVE_ABSL)
BENCHMARK(insert_case<AbslMap>)
    ->Name("insert:absl_flat_hash_map")
    ->Apply(sizes)
    ->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(lookup_case<QelMap>)->Name("lookup:qel")->Apply(sizes);
BENCHMARK(lookup_case<StdMap>)->Name("lookup:std_unordered_map")->Apply(sizes);
#if defined(QEL_BENCH_HAVE_ABSL)
BENCHMARK(lookup_case<AbslMap>)->Name("lookup:absl_flat_hash_map")->Apply(sizes);
#endif

BENCHMARK(erase_case<QelMap>)->Name("erase:qel")->Apply(sizes);
BENCHMARK(erase_case<StdMap>)->Name("erase:std_unordered_map")->Apply(sizes);
#if defined(QEL_BENCH_HAVE_ABSL)
BENCHMARK(erase_case<AbslMap>)->Name("erase:absl_flat_hash_map")->Apply(sizes);
#endif

BENCHMARK(free_case<QelMap>)
    ->Name("free:qel")
    ->Apply(sizes)
    ->Iterations(kFreeIterations)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(free_case<StdMap>)
    ->Name("free:std_unordered_map")
    ->Apply(sizes)
    ->Iterations(kFreeIterations)
    ->Unit(benchmark::kMicrosecond);
#if defined(QEL_BENCH_HAVE_ABSL)
BENCHMARK(free_case<AbslMap>)
    ->Name("free:absl_flat_hash_map")
    ->Apply(sizes)
    ->Iterations(kFreeIterations)
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
