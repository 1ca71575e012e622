// The red-black tree against what a user would pick instead: std::multiset
// of the keys and boost::intrusive::multiset (also a red-black tree) over
// records that carry their own hook. Keys are random 32-bit values, the same
// for every implementation; each case works on N nodes per iteration.
#include <qel/qel_rbtree.h>

#include <benchmark/benchmark.h>
#include <boost/intrusive/set.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

namespace bi = boost::intrusive;

struct Input {
    std::vector<uint32_t> keys;  // insert order
    // Holds indices, not keys: a permutation of 0 to n-1 that selects nodes, records or iterators
    // by insert position, so each is erased exactly once.
    std::vector<size_t> erase_order;
    std::vector<uint32_t> probes;  // present keys, in another order
};

// The fixed seed gives each case of the same size the same input. All three parts draw from one
// generator in turn, so an extra draw or a changed order here alters everything after it. Keys can
// repeat: among 100000 random 32-bit values about one equal pair is expected (100000 squared /
// 2^33 is roughly 1.2), hence multisets rather than sets.
Input make_input(size_t n) {
    std::mt19937 rng(12345);
    Input in;
    in.keys.resize(n);
    for (auto &k : in.keys) k = static_cast<uint32_t>(rng());
    in.erase_order.resize(n);
    std::iota(in.erase_order.begin(), in.erase_order.end(), size_t{0});
    std::shuffle(in.erase_order.begin(), in.erase_order.end(), rng);
    // The probes are a shuffled copy of the keys, so every search hits, but not in insert order.
    in.probes = in.keys;
    std::shuffle(in.probes.begin(), in.probes.end(), rng);
    return in;
}

// Only its address is used, as the owner handed to qel_rbtree_create.
int g_owner;

// A qel tree over N nodes of its own. Erased nodes are parked on the free
// list and taken back off it before they are inserted again.
class QelSet {
public:
    // Allocates each node on its own and zeroes it, so that a node never inserted already counts
    // as off the tree. nodes_[i] will carry keys[i].
    explicit QelSet(size_t n) : tree_(qel_rbtree_create(&g_owner, "bench", "keys", nullptr)) {
        for (size_t i = 0; i < n; ++i)
            nodes_.push_back(
                static_cast<qel_rbtree_node *>(std::calloc(1, sizeof(qel_rbtree_node))));
    }
    // The order matters: nodes leave the tree, then the free list, and only then are they freed,
    // so that neither structure still links to released memory when the tree is destroyed.
    ~QelSet() {
        erase_all();  // a node off the tree (size 0) is refused, so this is safe
        reclaim();
        for (auto *node : nodes_) std::free(node);
        qel_rbtree_destroy(tree_);
    }
    QelSet(const QelSet &) = delete;
    QelSet &operator=(const QelSet &) = delete;

    // Expects every node to be off the tree and no more keys than nodes. Draining the free list
    // first matters from the second fill on, when the nodes erased since the last one are still
    // parked there.
    void insert_all(const std::vector<uint32_t> &keys) {
        reclaim();
        for (size_t i = 0; i < keys.size(); ++i) qel_rbtree_insert(keys[i], tree_, nodes_[i]);
    }
    // Deletes by handle, without a search by key; i is the key's insert position. The node then
    // stays parked until reclaim.
    void erase(size_t i) { qel_rbtree_delete(tree_, nodes_[i]); }
    void erase_all() {
        for (auto *node : nodes_) qel_rbtree_delete(tree_, node);
    }
    qel_rbtree_node *find(uint32_t key) { return qel_rbtree_search(tree_, key); }

private:
    // Takes nodes off the free list until it reports none. The returned pointers can be dropped
    // because nodes_ still holds each one.
    void reclaim() {
        while (qel_rbtree_get_free_node(tree_) != nullptr) {
        }
    }

    qel_rbtree *tree_;
    // Owns the nodes; the tree and its free list merely link them.
    std::vector<qel_rbtree_node *> nodes_;
};

// With normal_link the hook is neither reset on removal nor checked on destruction, so the records
// carry no cost for such checks, and nothing reports a record that is inserted twice.
struct BoostRec : bi::set_base_hook<bi::link_mode<bi::normal_link>> {
    uint32_t key = 0;
    friend bool operator<(const BoostRec &a, const BoostRec &b) { return a.key < b.key; }
};

// Compares a bare key with a record in both directions, so find needs no dummy BoostRec. It must
// order exactly as BoostRec's operator< does, or searches would go down the wrong branch.
struct BoostKeyLess {
    bool operator()(uint32_t k, const BoostRec &r) const { return k < r.key; }
    bool operator()(const BoostRec &r, uint32_t k) const { return r.key < k; }
};

using BoostSet = bi::multiset<BoostRec, bi::constant_time_size<true>>;

void insert_qel(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    QelSet set(in.keys.size());
    for (auto _ : state) {
        set.insert_all(in.keys);
        // Emptying the tree is not part of the insert cost, so it runs with the clock stopped.
        state.PauseTiming();
        set.erase_all();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void insert_std_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new set for each iteration. It is cleared while the clock is paused, so the destructor
        // that runs at the end of the timed body finds it empty.
        std::multiset<uint32_t> set;
        for (uint32_t k : in.keys) set.insert(k);
        state.PauseTiming();
        set.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void insert_boost_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<BoostRec> recs(in.keys.size());
    for (size_t i = 0; i < recs.size(); ++i) recs[i].key = in.keys[i];
    BoostSet set;
    for (auto _ : state) {
        for (auto &r : recs) set.insert(r);
        state.PauseTiming();
        // Forgets the records without destroying them; recs keeps them, keys included, for the
        // next round.
        set.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void find_qel(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    QelSet set(in.keys.size());
    set.insert_all(in.keys);
    for (auto _ : state) {
        for (uint32_t k : in.probes) benchmark::DoNotOptimize(set.find(k));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void find_std_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    std::multiset<uint32_t> set(in.keys.begin(), in.keys.end());
    for (auto _ : state) {
        for (uint32_t k : in.probes) benchmark::DoNotOptimize(set.find(k));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void find_boost_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<BoostRec> recs(in.keys.size());
    for (size_t i = 0; i < recs.size(); ++i) recs[i].key = in.keys[i];
    BoostSet set(recs.begin(), recs.end());
    for (auto _ : state) {
        // Passes the key and a comparator, so the search reads the records' keys directly.
        for (uint32_t k : in.probes) benchmark::DoNotOptimize(set.find(k, BoostKeyLess{}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    set.clear();
}

// Erase every node, in an order unrelated to insertion, by its handle.
void erase_qel(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    QelSet set(in.keys.size());
    for (auto _ : state) {
        // Refilling, which includes draining the free list of the previous round's nodes, stays
        // outside the measurement.
        state.PauseTiming();
        set.insert_all(in.keys);
        state.ResumeTiming();
        for (size_t i : in.erase_order) set.erase(i);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void erase_std_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    // Multiset iterators stay valid while other elements are erased, so each handle holds until
    // its own turn. Every round overwrites them all, since they belong to that round's set.
    std::vector<std::multiset<uint32_t>::iterator> handles(in.keys.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::multiset<uint32_t> set;
        for (size_t i = 0; i < in.keys.size(); ++i) handles[i] = set.insert(in.keys[i]);
        state.ResumeTiming();
        for (size_t i : in.erase_order) set.erase(handles[i]);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void erase_boost_multiset(benchmark::State &state) {
    const Input in = make_input(static_cast<size_t>(state.range(0)));
    std::vector<BoostRec> recs(in.keys.size());
    for (size_t i = 0; i < recs.size(); ++i) recs[i].key = in.keys[i];
    BoostSet set;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto &r : recs) set.insert(r);
        state.ResumeTiming();
        // iterator_to derives the iterator from the record itself in constant time, so no search
        // is measured. The set ends each round empty, which lets the same records be inserted
        // again.
        for (size_t i : in.erase_order) set.erase(set.iterator_to(recs[i]));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(insert_qel)->Name("insert:qel")->Arg(1000)->Arg(100000);
BENCHMARK(insert_std_multiset)->Name("insert:std_multiset")->Arg(1000)->Arg(100000);
BENCHMARK(insert_boost_multiset)->Name("insert:boost_multiset")->Arg(1000)->Arg(100000);
BENCHMARK(find_qel)->Name("find:qel")->Arg(1000)->Arg(100000);
BENCHMARK(find_std_multiset)->Name("find:std_multiset")->Arg(1000)->Arg(100000);
BENCHMARK(find_boost_multiset)->Name("find:boost_multiset")->Arg(1000)->Arg(100000);
BENCHMARK(erase_qel)->Name("erase:qel")->Arg(1000)->Arg(100000);
BENCHMARK(erase_std_multiset)->Name("erase:std_multiset")->Arg(1000)->Arg(100000);
BENCHMARK(erase_boost_multiset)->Name("erase:boost_multiset")->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
