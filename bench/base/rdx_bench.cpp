// Longest-prefix match over random IPv4 prefixes: the radix tree against what
// a user would build instead, one hash table per prefix length probed from
// /32 down to /0 (lengths that hold no prefix are skipped).
#include <qel/qel_rdx.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

// A prefix of 0 to 32 bits. Masking off the host bits makes equal prefixes compare equal by addr,
// which both the duplicate check and the hash lookup rely on.
struct Prefix {
    uint32_t addr;  // host order, bits after len zero
    uint32_t len;
};

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24 the shift
// is 8 and the mask 0xFFFFFF00.
uint32_t mask_of(uint32_t len) { return len ? ~uint32_t{0} << (32 - len) : 0; }

// Gives the key bytes the tree takes, most significant first whatever the host's byte order:
// 0x0A010203 becomes 10, 1, 2, 3.
std::array<uint8_t, 4> be_bytes(uint32_t a) {
    return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
            static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
}

// Lengths roughly as a route table has them: mostly /24, many /16-/23, a few
// shorter and longer ones.
uint32_t route_len(std::mt19937 &rng) {
    // r is 0 to 99: 55 values give /24, 35 give /16 to /23, 5 give /8 to /15 and 5 give /25 to
    // /32. For instance, r = 70 leads to 16 plus 0 to 7.
    const uint32_t r = rng() % 100;
    if (r < 55) return 24;
    if (r < 90) return 16 + rng() % 8;
    if (r < 95) return 8 + rng() % 8;
    return 25 + rng() % 8;
}

// Draws until n distinct prefixes exist; a repeated address of the same length is dropped and
// drawn again. The same address under two lengths counts as two prefixes, so nested ones occur.
std::vector<Prefix> make_prefixes(size_t n) {
    std::mt19937 rng(42);
    std::vector<Prefix> out;
    std::array<std::unordered_map<uint32_t, bool>, 33> seen;
    while (out.size() < n) {
        const uint32_t len = route_len(rng);
        const uint32_t addr = static_cast<uint32_t>(rng()) & mask_of(len);
        if (seen[len].emplace(addr, true).second) out.push_back({addr, len});
    }
    return out;
}

// Half the probes fall inside a stored prefix, half are random addresses.
std::vector<uint32_t> make_probes(const std::vector<Prefix> &prefixes, size_t n) {
    std::mt19937 rng(7);
    std::vector<uint32_t> out(n);
    for (auto &p : out) {
        // Needs at least one prefix, as the modulo divides by their number.
        const Prefix &in = prefixes[rng() % prefixes.size()];
        p = rng() % 2 ? in.addr | (static_cast<uint32_t>(rng()) & ~mask_of(in.len))
                      : static_cast<uint32_t>(rng());
    }
    return out;
}

constexpr size_t kProbes = 1u << 16;

// Encodes the length as a pointer that is never dereferenced. The added 1 keeps it non-null even
// for /0, so null can mean a miss; /24 gives 25.
void *data_of(const Prefix &p) { return reinterpret_cast<void *>(uintptr_t{p.len} + 1); }

// Bit l of present_ is set once table l holds a prefix. Lengths 0 to 32 need 33 bits, hence the
// 64-bit word.
class HashPerLength {
public:
    void insert(const Prefix &p) {
        tables_[p.len].emplace(p.addr, data_of(p));
        present_ |= uint64_t{1} << p.len;
    }
    void *lookup(uint32_t addr, uint32_t *len) const {
        // Going from the longest length down makes the first hit the longest match. On a miss *len
        // is left as it was.
        for (int l = 32; l >= 0; --l) {
            if (!(present_ & (uint64_t{1} << l))) continue;
            const auto &t = tables_[static_cast<size_t>(l)];
            auto it = t.find(addr & mask_of(static_cast<uint32_t>(l)));
            if (it != t.end()) {
                *len = static_cast<uint32_t>(l);
                return it->second;
            }
        }
        return nullptr;
    }

private:
    std::array<std::unordered_map<uint32_t, void *>, 33> tables_;
    uint64_t present_ = 0;
};

void lpm_qel(benchmark::State &state) {
    const auto prefixes = make_prefixes(static_cast<size_t>(state.range(0)));
    std::vector<std::array<uint8_t, 4>> probes;
    for (uint32_t a : make_probes(prefixes, kProbes)) probes.push_back(be_bytes(a));
    qel_rdx_tree *tree = nullptr;
    if (qel_rdx_tree_create(&tree, nullptr) != 0) std::abort();
    for (const Prefix &p : prefixes)
        if (qel_rdx_insert(tree, be_bytes(p.addr).data(), p.len, data_of(p)) != 0) std::abort();
    // Both sides must answer alike, or the comparison means nothing.
    HashPerLength check;
    for (const Prefix &p : prefixes) check.insert(p);
    // Compares the first 4096 probes, before timing starts.
    for (size_t j = 0; j < 4096; ++j) {
        std::array<uint8_t, 4> key;
        // 99 lies outside 0 to 32, so a hit that fails to set its length shows up as a mismatch.
        uint32_t len = 99, want_len = 99;
        void *d = nullptr;
        // Undoes be_bytes, since the hash tables work on host-order addresses.
        const uint32_t addr = (uint32_t{probes[j][0]} << 24) | (uint32_t{probes[j][1]} << 16) |
                              (uint32_t{probes[j][2]} << 8) | probes[j][3];
        void *want = check.lookup(addr, &want_len);
        const bool hit = qel_rdx_search(tree, probes[j].data(), 32, key.data(), &len, &d) == 0;
        if (hit != (want != nullptr) || (hit && (len != want_len || d != want))) std::abort();
    }

    size_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        std::array<uint8_t, 4> key;
        uint32_t len = 0;
        void *d = nullptr;
        if (qel_rdx_search(tree, probes[i++ % kProbes].data(), 32, key.data(), &len, &d) == 0)
            found += len;
        benchmark::DoNotOptimize(d);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));

    void *d;
    // Empties the tree before destroying it. What comes back in d is an encoded length, so there
    // is nothing to free.
    for (const Prefix &p : prefixes) qel_rdx_delete(tree, be_bytes(p.addr).data(), p.len, &d);
    qel_rdx_tree_destroy(&tree);
}

void lpm_hash_per_length(benchmark::State &state) {
    const auto prefixes = make_prefixes(static_cast<size_t>(state.range(0)));
    const auto probes = make_probes(prefixes, kProbes);
    HashPerLength table;
    for (const Prefix &p : prefixes) table.insert(p);

    size_t i = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        uint32_t len = 0;
        void *d = table.lookup(probes[i++ % kProbes], &len);
        // A non-null result is a reliable sign of a hit because data_of never yields null.
        if (d) found += len;
        benchmark::DoNotOptimize(d);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(lpm_qel)->Name("lpm:qel")->Arg(100000);
BENCHMARK(lpm_hash_per_length)->Name("lpm:hash_per_length")->Arg(100000);

BENCHMARK_MAIN();
