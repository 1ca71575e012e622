// Element pools against malloc/free and Boost.Pool: one get/return, and a
// burst of 1000 gets then 1000 returns (which makes the pool grow and give
// its added sub-chunks back). The mutex pool (0x111) zero-fills, so its peers
// zero their elements too and take a mutex where they are not thread-safe;
// the no-mutex pool (0x411) is compared with the unlocked peers. The last
// case returns (and takes again) random elements of a pool that holds 1e6
// live ones in sub-chunks of 64, as a large hash map's tuple pool does.
#include <qel/qel_mem.h>

#include <benchmark/benchmark.h>
#include <boost/pool/pool.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kMutexPool = 0x111;
constexpr uint32_t kNoMutexPool = 0x411;
constexpr uint32_t kPerSubchunk = 256;
constexpr int kBurst = 1000;
constexpr uint32_t kLargePerSubchunk = 64;
constexpr size_t kLargeElemSize = 64;

struct QelPool {
    QelPool(size_t size, uint32_t flags, uint32_t per_subchunk = kPerSubchunk)
        : pool(qel_mem_chunk_create(static_cast<uint32_t>(size), per_subchunk, flags, nullptr, 0,
                                    "bench")) {}
    ~QelPool() { qel_mem_chunk_destroy(pool); }
    void *get() { return qel_mem_chunk_malloc(pool); }
    void put(void *p) { qel_mem_chunk_free(pool, p); }
    qel_mem_chunk *pool;
};

template <bool Zero>
struct Malloc {
    explicit Malloc(size_t size) : size(size) {}
    void *get() {
        void *p = std::malloc(size);
        if (Zero) std::memset(p, 0, size);
        return p;
    }
    void put(void *p) { std::free(p); }
    size_t size;
};

template <bool Locked>
struct BoostPool {
    explicit BoostPool(size_t size) : size(size), pool(size, kPerSubchunk) {}
    void *get() {
        if (!Locked) return pool.malloc();
        std::lock_guard<std::mutex> g(mu);
        void *p = pool.malloc();
        std::memset(p, 0, size);
        return p;
    }
    void put(void *p) {
        if (!Locked) return pool.free(p);
        std::lock_guard<std::mutex> g(mu);
        pool.free(p);
    }
    size_t size;
    std::mutex mu;
    boost::pool<> pool;
};

template <typename Impl, typename... A>
void single(benchmark::State &state, A... a) {
    Impl impl(static_cast<size_t>(state.range(0)), a...);
    for (auto _ : state) {
        void *p = impl.get();
        benchmark::DoNotOptimize(p);
        impl.put(p);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Impl, typename... A>
void burst(benchmark::State &state, A... a) {
    Impl impl(static_cast<size_t>(state.range(0)), a...);
    std::vector<void *> live(kBurst);
    for (auto _ : state) {
        for (auto &p : live) p = impl.get();
        benchmark::DoNotOptimize(live.data());
        for (void *p : live) impl.put(p);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// Keeps state.range(0) elements live and, per iteration, returns one at
// random and takes a replacement, so each return lands in a pool of that size.
template <typename Impl, typename... A>
void return_large(benchmark::State &state, A... a) {
    const auto live_count = static_cast<size_t>(state.range(0));
    Impl impl(kLargeElemSize, a...);
    std::vector<void *> live(live_count);
    for (auto &p : live) p = impl.get();
    std::vector<uint32_t> order(live_count);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    size_t i = 0;
    for (auto _ : state) {
        void *&slot = live[order[i]];
        impl.put(slot);
        slot = impl.get();
        benchmark::DoNotOptimize(slot);
        if (++i == live_count) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    for (void *p : live) impl.put(p);
}

void register_all() {
    auto reg = [](const char *name, auto fn) { benchmark::RegisterBenchmark(name, fn)->Arg(64); };
    reg("get_return_1_mutex:qel", [](benchmark::State &s) { single<QelPool>(s, kMutexPool); });
    reg("get_return_1_mutex:malloc", [](benchmark::State &s) { single<Malloc<true>>(s); });
    reg("get_return_1_mutex:boost_pool", [](benchmark::State &s) { single<BoostPool<true>>(s); });
    reg("get_return_1_nomutex:qel", [](benchmark::State &s) { single<QelPool>(s, kNoMutexPool); });
    reg("get_return_1_nomutex:malloc", [](benchmark::State &s) { single<Malloc<false>>(s); });
    reg("get_return_1_nomutex:boost_pool",
        [](benchmark::State &s) { single<BoostPool<false>>(s); });
    reg("burst_1000_mutex:qel", [](benchmark::State &s) { burst<QelPool>(s, kMutexPool); });
    reg("burst_1000_mutex:malloc", [](benchmark::State &s) { burst<Malloc<true>>(s); });
    reg("burst_1000_mutex:boost_pool", [](benchmark::State &s) { burst<BoostPool<true>>(s); });
    reg("burst_1000_nomutex:qel", [](benchmark::State &s) { burst<QelPool>(s, kNoMutexPool); });
    reg("burst_1000_nomutex:malloc", [](benchmark::State &s) { burst<Malloc<false>>(s); });
    reg("burst_1000_nomutex:boost_pool", [](benchmark::State &s) { burst<BoostPool<false>>(s); });
    auto large = [](const char *name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Arg(1000000);
    };
    large("return_large_pool:qel",
          [](benchmark::State &s) { return_large<QelPool>(s, kNoMutexPool, kLargePerSubchunk); });
    large("return_large_pool:malloc", [](benchmark::State &s) { return_large<Malloc<false>>(s); });
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
