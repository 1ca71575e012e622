// The timer wheel against libuv's heap timers: start then stop N timers, and
// start N timers then expire them all.
//
// Both get the same delays, uniform over 1..10000 ms. The wheel has a 1 ms
// granularity and 2048 slots, so most timers wait on level 1 and come down
// in a cascade; it is ticked by hand through the whole span. libuv's clock
// cannot be stepped (every uv_run reads the real clock), so its loop time is
// moved back by the span before the timers start: one uv_run(UV_RUN_NOWAIT)
// then finds them all due and runs them in expiry order.
#include <qel/qel_tw.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#ifdef QEL_BENCH_HAVE_LIBUV
#include <uv.h>
#endif

#include "bench_shm_root.h"

namespace {

constexpr uint32_t kSpanMs = 10000;

const std::vector<uint32_t> &delays(size_t n) {
    static std::vector<uint32_t> d;
    if (d.size() < n) {
        std::mt19937 rng(42);
        d.resize(n);
        for (auto &v : d) v = 1 + rng() % kSpanMs;
    }
    return d;
}

struct Wheel {
    qel_tw *w = nullptr;
    Wheel() { qel_tw_init_wheel(&w, 1, 2047, 0, QEL_TW_MODE_CALLBACK, nullptr, 0); }
    ~Wheel() { qel_tw_destroy_wheel(&w); }
    Wheel(const Wheel &) = delete;
    Wheel &operator=(const Wheel &) = delete;
};

void count_qel(qel_tw *, qel_tw_timer *, void *ctx) { ++*static_cast<uint64_t *>(ctx); }

void start_stop_qel(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const auto &d = delays(n);
    std::vector<qel_tw_timer> timers(n);
    Wheel wheel;
    uint64_t fired = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            qel_tw_timer_start(wheel.w, &timers[i], d[i], count_qel, &fired);
        for (auto &t : timers) qel_tw_timer_stop(&t);
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void expire_qel(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const auto &d = delays(n);
    std::vector<qel_tw_timer> timers(n);
    Wheel wheel;
    uint64_t fired = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i)
            qel_tw_timer_start(wheel.w, &timers[i], d[i], count_qel, &fired);
        for (uint32_t t = 0; t < kSpanMs; ++t) qel_tw_tick(wheel.w);
    }
    if (fired != uint64_t(state.iterations()) * n) state.SkipWithError("not every timer fired");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

BENCHMARK(start_stop_qel)
    ->Name("start_stop:qel")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(expire_qel)
    ->Name("expire:qel")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

#ifdef QEL_BENCH_HAVE_LIBUV

struct Loop {
    uv_loop_t loop{};
    std::vector<uv_timer_t> timers;
    explicit Loop(size_t n) : timers(n) {
        uv_loop_init(&loop);
        for (auto &t : timers) uv_timer_init(&loop, &t);
    }
    ~Loop() {
        for (auto &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
};

void count_uv(uv_timer_t *t) { ++*static_cast<uint64_t *>(t->data); }

void start_stop_libuv(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const auto &d = delays(n);
    Loop l(n);
    uint64_t fired = 0;
    for (auto &t : l.timers) t.data = &fired;
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) uv_timer_start(&l.timers[i], count_uv, d[i], 0);
        for (auto &t : l.timers) uv_timer_stop(&t);
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

void expire_libuv(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const auto &d = delays(n);
    Loop l(n);
    uint64_t fired = 0;
    for (auto &t : l.timers) t.data = &fired;
    for (auto _ : state) {
        uv_update_time(&l.loop);
        l.loop.time -= kSpanMs;  // every delay has passed by the next uv_run
        for (size_t i = 0; i < n; ++i) uv_timer_start(&l.timers[i], count_uv, d[i], 0);
        uv_run(&l.loop, UV_RUN_NOWAIT);
    }
    if (fired != uint64_t(state.iterations()) * n) state.SkipWithError("not every timer fired");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}

BENCHMARK(start_stop_libuv)
    ->Name("start_stop:libuv")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(expire_libuv)
    ->Name("expire:libuv")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

int main(int argc, char **argv) {
    // Wheel initialisation opens the error and time-event trace buffers: keep
    // them, and the segments that come with them, under a root of this run's own.
    return qel::bench::run_with_shm_root(argc, argv);
}
