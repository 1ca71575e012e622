// The client API's request frame beside the direct call each request wraps:
// a read (the rate limit) and a list of 100 signature records, so the
// difference is the request object, the handler lookup and the data pak.
// The service behind is the tests' doubles over the real settings record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>

#include <wob/ch_ds.h>
#include <wob/ch_lib.h>

#include "db/mgr/mgr.h"
#include "doubles/service_double.h"

namespace {

bool start_once() {
    static const bool ok = [] {
        if (ch_lib_start() != 0) return false;
        wob::doubles::set_recording(false);
        auto &base = wob::doubles::ds_state().base;
        base.resize(100);
        for (size_t i = 0; i < base.size(); ++i) std::snprintf(base[i].id, 9, "%u", unsigned(i % 1000));
        return true;
    }();
    return ok;
}

void read_qel(benchmark::State &state) {
    if (!start_once()) return state.SkipWithError("start failed");
    int32_t limit = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ch_lib_get_rate_limit(&limit));
        benchmark::DoNotOptimize(limit);
    }
}

void read_direct(benchmark::State &state) {
    if (!start_once()) return state.SkipWithError("start failed");
    for (auto _ : state) benchmark::DoNotOptimize(ch_mgr_get_rate_limit());
}

void list_qel(benchmark::State &state) {
    if (!start_once()) return state.SkipWithError("start failed");
    for (auto _ : state) {
        ds_base_info_t *array = nullptr;
        uint32_t count = 0;
        benchmark::DoNotOptimize(ch_lib_ds_get_all_ds_base_info(&array, &count));
        std::free(array);
    }
}

void list_direct(benchmark::State &state) {
    if (!start_once()) return state.SkipWithError("start failed");
    for (auto _ : state) {
        ds_base_info_t *array = nullptr;
        uint32_t count = 0;
        benchmark::DoNotOptimize(ch_ds_get_all_base_info(&array, &count));
        std::free(array);
    }
}

}  // namespace

BENCHMARK(read_qel)->Name("rate_limit_read:qel");
BENCHMARK(read_direct)->Name("rate_limit_read:direct");
BENCHMARK(list_qel)->Name("base_info_list_100:qel");
BENCHMARK(list_direct)->Name("base_info_list_100:direct");
BENCHMARK_MAIN();
