// A call-home trace point whose level is off, against the floor: a bare
// relaxed load and bit test of a flag word.
#include <wob/ch_trace.h>

#include <benchmark/benchmark.h>

namespace {

int g_plain_flag = CH_DBG_ERROR;

void trace_off_qel(benchmark::State &state) {
    ch_set_debug_flag(CH_DBG_ERROR);
    int i = 0;
    for (auto _ : state) {
        CH_TRACE(API, DETAIL, "item %d of %s", ++i, "bench");
        benchmark::ClobberMemory();
    }
}

void trace_off_relaxed_load(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        if (__atomic_load_n(&g_plain_flag, __ATOMIC_RELAXED) & CH_DBG_DETAIL) benchmark::DoNotOptimize(++i);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(trace_off_qel)->Name("trace_off:qel");
BENCHMARK(trace_off_relaxed_load)->Name("trace_off:relaxed_load");

}  // namespace

BENCHMARK_MAIN();
