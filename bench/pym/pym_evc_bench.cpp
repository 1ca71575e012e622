// The expected-event checker against a condition-variable hand-off: one
// cycle is an expectation, an event submitted from another thread and the
// dispatch that sees it. The worker is told to go the same way on both
// sides; only the way back differs.
#include <pym/pym.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bench_shm_root.h"

namespace {

constexpr int kCycles = 100'000;

// A one-way signal through a mutex and a condition variable.
class Signal {
public:
    void post() {
        {
            std::lock_guard lock(mu_);
            ++posted_;
        }
        cv_.notify_one();
    }
    // Waits for the n-th post.
    void wait(uint64_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return posted_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t posted_ = 0;
};

void evc_cycles_qel(benchmark::State &state) {
    pym_evc *evc = nullptr;
    pym_evc_queue *q = nullptr;
    if (pym_evc_create(&evc, "bench", 0) != 0 ||
        pym_evc_queue_create(&q, evc, "q", nullptr, nullptr) != 0) {
        state.SkipWithError("cannot make the checker");
        return;
    }
    uint32_t value = 7;
    pym_evc_event ev{1, sizeof value, &value};
    uint64_t failures = 0;
    for (auto _ : state) {
        Signal go;
        std::thread worker([&] {
            for (uint64_t i = 1; i <= kCycles; ++i) {
                go.wait(i);
                pym_evc_queue_submit("bench", "q", &ev);
            }
        });
        for (int i = 0; i < kCycles; ++i) {
            pym_evc_queue_expect(q, &ev, 1);
            go.post();
            // The timeout only bounds a stall.
            if (pym_evc_dispatch(evc, 10000) != 0) ++failures;
        }
        worker.join();
    }
    pym_evc_destroy(&evc);
    if (failures) state.SkipWithError("a dispatch failed");
    state.SetItemsProcessed(state.iterations() * kCycles);
}

void evc_cycles_condvar(benchmark::State &state) {
    for (auto _ : state) {
        Signal go, back;
        std::thread worker([&] {
            for (uint64_t i = 1; i <= kCycles; ++i) {
                go.wait(i);
                back.post();
            }
        });
        for (uint64_t i = 1; i <= kCycles; ++i) {
            go.post();
            back.wait(i);
        }
        worker.join();
    }
    state.SetItemsProcessed(state.iterations() * kCycles);
}

}  // namespace

BENCHMARK(evc_cycles_qel)->Name("evc_cycle_1e5:qel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(evc_cycles_condvar)->Name("evc_cycle_1e5:condvar")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) { return qel::bench::run_with_shm_root(argc, argv); }
