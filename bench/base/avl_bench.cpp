// The intrusive AVL tree against what a user would pick instead: std::set of
// the keys (one allocation per element) and boost::intrusive::avl_set over
// the same kind of record. Keys are random 64-bit values; every case
// touches N distinct keys in random order.
#include <qel/qel_avl.h>

#include <benchmark/benchmark.h>
#include <boost/intrusive/avl_set.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "bench_shm_root.h"

namespace {

namespace bi = boost::intrusive;

struct QelRec {
    qel_avl_node node;
    uint64_t key;
};

struct BoostRec : bi::avl_set_base_hook<bi::optimize_size<false>> {
    uint64_t key;
    friend bool operator<(const BoostRec &a, const BoostRec &b) { return a.key < b.key; }
};

using BoostSet = bi::avl_set<BoostRec>;

struct BoostKeyLess {
    bool operator()(uint64_t k, const BoostRec &r) const { return k < r.key; }
    bool operator()(const BoostRec &r, uint64_t k) const { return r.key < k; }
};

// 1 before, 0 after, 2 equal, without a branch: the peers' operator< is
// branch-free as well, and on random keys a branch here mispredicts at every
// other level.
int qel_compare(qel_avl_node *a, qel_avl_node *b) {
    uint64_t ka = reinterpret_cast<QelRec *>(a)->key, kb = reinterpret_cast<QelRec *>(b)->key;
    return int(ka < kb) | int(ka == kb) << 1;
}

// N distinct random keys in random order, the same for every case.
std::vector<uint64_t> make_keys(size_t n) {
    std::mt19937_64 rng(0x5eed + n);
    std::unordered_set<uint64_t> seen;
    std::vector<uint64_t> keys;
    while (keys.size() < n) {
        uint64_t k = rng();
        if (seen.insert(k).second) keys.push_back(k);
    }
    return keys;
}

// The same keys in another random order, for look-ups and erases.
std::vector<uint64_t> shuffled(std::vector<uint64_t> keys) {
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(0xfeed));
    return keys;
}

template <typename Rec>
std::vector<Rec> make_recs(const std::vector<uint64_t> &keys) {
    std::vector<Rec> recs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) recs[i].key = keys[i];
    return recs;
}

void fill_qel(qel_avl_tree &tree, std::vector<QelRec> &recs) {
    qel_avl_tree_init(&tree, qel_compare, nullptr);
    for (auto &r : recs) qel_avl_insert(&tree, &r.node);
}

// ---- insert: N keys into an empty container ---------------------------------

void insert_qel(benchmark::State &state) {
    auto recs = make_recs<QelRec>(make_keys(state.range(0)));
    qel_avl_tree tree;
    for (auto _ : state) {
        state.PauseTiming();
        qel_avl_tree_init(&tree, qel_compare, nullptr);
        state.ResumeTiming();
        for (auto &r : recs) qel_avl_insert(&tree, &r.node);
        benchmark::DoNotOptimize(tree.root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void insert_std_set(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    std::set<uint64_t> set;
    for (auto _ : state) {
        state.PauseTiming();
        set.clear();
        state.ResumeTiming();
        for (uint64_t k : keys) set.insert(k);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void insert_boost_avl_set(benchmark::State &state) {
    auto recs = make_recs<BoostRec>(make_keys(state.range(0)));
    BoostSet set;
    for (auto _ : state) {
        state.PauseTiming();
        set.clear();
        state.ResumeTiming();
        for (auto &r : recs) set.insert(r);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    set.clear();
}

// ---- find: every key once in a container that holds all N --------------------

void find_qel(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    auto recs = make_recs<QelRec>(keys);
    qel_avl_tree tree;
    fill_qel(tree, recs);
    auto probes = make_recs<QelRec>(shuffled(keys));
    for (auto _ : state) {
        uint64_t sum = 0;
        for (auto &p : probes) {
            qel_avl_node *found = nullptr;
            qel_avl_search(&tree, &p.node, &found);
            sum += reinterpret_cast<QelRec *>(found)->key;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void find_std_set(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    std::set<uint64_t> set(keys.begin(), keys.end());
    auto probes = shuffled(keys);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : probes) sum += *set.find(k);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void find_boost_avl_set(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    auto recs = make_recs<BoostRec>(keys);
    BoostSet set(recs.begin(), recs.end());
    auto probes = shuffled(keys);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t k : probes) sum += set.find(k, BoostKeyLess{})->key;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    set.clear();
}

// ---- erase: every key, in random order, from a container that holds all N ---

void erase_qel(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    auto recs = make_recs<QelRec>(keys);
    auto probes = make_recs<QelRec>(shuffled(keys));
    qel_avl_tree tree;
    for (auto _ : state) {
        state.PauseTiming();
        fill_qel(tree, recs);
        state.ResumeTiming();
        for (auto &p : probes) qel_avl_delete(&tree, &p.node, nullptr);
        benchmark::DoNotOptimize(tree.root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void erase_std_set(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    auto probes = shuffled(keys);
    std::set<uint64_t> set;
    for (auto _ : state) {
        state.PauseTiming();
        set.insert(keys.begin(), keys.end());
        state.ResumeTiming();
        for (uint64_t k : probes) set.erase(k);
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void erase_boost_avl_set(benchmark::State &state) {
    auto keys = make_keys(state.range(0));
    auto recs = make_recs<BoostRec>(keys);
    auto probes = shuffled(keys);
    BoostSet set;
    for (auto _ : state) {
        state.PauseTiming();
        set.insert(recs.begin(), recs.end());
        state.ResumeTiming();
        for (uint64_t k : probes) set.erase(k, BoostKeyLess{});
        benchmark::DoNotOptimize(set.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(insert_qel)->Name("insert:qel")->Arg(1000)->Arg(100000);
BENCHMARK(insert_std_set)->Name("insert:std_set")->Arg(1000)->Arg(100000);
BENCHMARK(insert_boost_avl_set)->Name("insert:boost_avl_set")->Arg(1000)->Arg(100000);
BENCHMARK(find_qel)->Name("find:qel")->Arg(1000)->Arg(100000);
BENCHMARK(find_std_set)->Name("find:std_set")->Arg(1000)->Arg(100000);
BENCHMARK(find_boost_avl_set)->Name("find:boost_avl_set")->Arg(1000)->Arg(100000);
BENCHMARK(erase_qel)->Name("erase:qel")->Arg(1000)->Arg(100000);
BENCHMARK(erase_std_set)->Name("erase:std_set")->Arg(1000)->Arg(100000);
BENCHMARK(erase_boost_avl_set)->Name("erase:boost_avl_set")->Arg(1000)->Arg(100000);

}  // namespace

int main(int argc, char **argv) {
    // Tree initialisation opens the process's event buffer: keep it, and the
    // trace segments that come with it, under a root of this run's own.
    return qel::bench::run_with_shm_root(argc, argv);
}
