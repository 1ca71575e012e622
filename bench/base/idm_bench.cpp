// Lookup-and-retain followed by release, the id manager's hot path, against
// what a user would write instead: a generational slot map (a vector of
// {generation, refcount, ctx} slots) behind one std::mutex. Both check the
// generation and that the slot is live, and both run on ids that every
// thread shares.
#include <qel/qel_idm.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kIds = 64;  // a power of two: ids are picked by mask

class MutexSlotMap {
public:
    explicit MutexSlotMap(uint32_t capacity) : slots_(capacity) {}

    uint32_t insert(void *ctx) {
        std::lock_guard<std::mutex> lock(mu_);
        for (uint32_t i = 0; i < slots_.size(); ++i) {
            Slot &s = slots_[i];
            if (s.refcount != 0) continue;
            s.ctx = ctx;
            s.refcount = 1;
            return (s.generation << 16 | i) + 1;
        }
        return 0;
    }

    void *retain(uint32_t id) {
        std::lock_guard<std::mutex> lock(mu_);
        Slot *s = find(id);
        if (s == nullptr) return nullptr;
        ++s->refcount;
        return s->ctx;
    }

    void release(uint32_t id) {
        std::lock_guard<std::mutex> lock(mu_);
        Slot *s = find(id);
        if (s == nullptr || --s->refcount != 0) return;
        s->ctx = nullptr;
        s->generation = (s->generation + 1) & 0xffffu;
    }

private:
    struct Slot {
        uint32_t generation = 0;
        int32_t refcount = 0;
        void *ctx = nullptr;
    };

    Slot *find(uint32_t id) {
        uint32_t raw = id - 1;
        uint32_t index = raw & 0xffffu;
        if (id == 0 || index >= slots_.size()) return nullptr;
        Slot &s = slots_[index];
        return s.refcount > 0 && s.generation == raw >> 16 ? &s : nullptr;
    }

    std::mutex mu_;
    std::vector<Slot> slots_;
};

int g_ctx[kIds];

// Made once and shared by every thread and run.
struct QelIds {
    qel_idm_pool_handle pool = 0;
    qel_idm_id ids[kIds] = {};
    QelIds() {
        if (qel_idm_pool_create("idm bench", kIds, 0, &pool) != 0) std::abort();
        for (uint32_t i = 0; i < kIds; ++i)
            if (qel_idm_get_id(pool, &g_ctx[i], &ids[i]) != 0) std::abort();
    }
};

struct SlotMapIds {
    MutexSlotMap map{kIds};
    uint32_t ids[kIds] = {};
    SlotMapIds() {
        for (uint32_t i = 0; i < kIds; ++i)
            if ((ids[i] = map.insert(&g_ctx[i])) == 0) std::abort();
    }
};

QelIds &qel_ids() {
    static QelIds ids;
    return ids;
}

SlotMapIds &slot_map_ids() {
    static SlotMapIds ids;
    return ids;
}

void retain_release_qel(benchmark::State &state) {
    QelIds &q = qel_ids();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        qel_idm_id id = q.ids[i++ & (kIds - 1)];
        void *ctx = qel_idm_lookup_and_retain_id(q.pool, id);
        benchmark::DoNotOptimize(ctx);
        qel_idm_release_id(q.pool, id);
    }
    state.SetItemsProcessed(state.iterations());
}

void retain_release_mutex_slot_map(benchmark::State &state) {
    SlotMapIds &m = slot_map_ids();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        uint32_t id = m.ids[i++ & (kIds - 1)];
        void *ctx = m.map.retain(id);
        benchmark::DoNotOptimize(ctx);
        m.map.release(id);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(retain_release_qel)->Name("retain_release:qel")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(retain_release_mutex_slot_map)
    ->Name("retain_release:mutex_slot_map")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
